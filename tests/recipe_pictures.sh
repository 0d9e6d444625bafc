# Sourced by the workflow recipes' tests. recipe_pictures ARRAYCONV N makes pics/ in the working
# folder: N gray pictures of 40 x 30, p1.png to pN.png with a table of two centres beside each, where
# picture 3 is named "p 3" (a blank in its name) and has a third centre outside it.
recipe_pictures() {
  local bin=$1 count=$2 i name
  mkdir -p pics
  for i in $(seq "$count"); do
    name="p$i"; [ "$i" = 3 ] && name="p 3"
    { printf 'P5\n40 30\n255\n'; head -c 1200 /dev/zero | tr '\0' "\\$((100 + i))"; } >"$name.pgm"
    "$bin" image-to-array "$name.pgm" "$name.arr"
    "$bin" array-to-image "$name.arr" "pics/$name.png"
    printf 'x,y,angle\n%d,10,%d\n20,20,90\n' "$((5 * i))" "$((30 * i))" >"pics/$name.csv"
  done
  printf '50,10,0\n' >>"pics/p 3.csv"
}
