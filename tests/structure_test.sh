#!/bin/bash
# The layering of src/, checked on the sources: arrows point down only, and what one place decides
# is not decided again elsewhere. Prints each breach; fails when there is one.
set -u
src=${1:?usage: structure_test.sh SOURCE_DIR}/src
status=0
breach() {
    echo "structure: $1:"
    echo "$2" | sed 's/^/  /'
    status=1
}
check() {  # WHAT PATTERN FILES...
    local what=$1 pattern=$2
    shift 2
    local hits
    hits=$(grep -nE "$pattern" "$@" 2>/dev/null)
    [ -z "$hits" ] || breach "$what" "$hits"
}
shopt -s nullglob
check "the table library is no command: no CLI11 under src/table/" '#include *[<"]CLI/' "$src"/table/*
check "the review path does not reach into the centremark program (src/driver/)" '#include *"driver/' "$src"/review/*
check "mark's manifest reads records through table/records.h, not the tokenizer" '#include *"table/fields.h"' "$src"/review/* "$src"/convert/mark.cpp
check "an output's kind is decided by choose_output alone (review/output_kind.cpp)" 'format_of_name|writer_accepts|create_image_writer' "$src"/review/* "$src"/convert/mark.cpp
check "the detections reader is no command: no CLI11 under src/detections/" '#include *[<"]CLI/' "$src"/detections/*
check "detections are read by src/detections/ alone: no table reader or JSON parser called from review or the commands" \
    'read_table\(|rapidjson' "$src"/review/* "$src"/convert/*
check "the pyramids do not reach up into the review path: marks and their colours are in src/marks/" \
    '#include *"review/' "$src"/pyramid/*
check "the marks layer stands on the drawing alone: nothing from the layers above it" \
    '#include *"(review|pyramid|convert|detections|table|imageio|driver)/' "$src"/marks/*
check "marks are ordered by higher_mark alone: a mark's code is compared nowhere" \
    'code\(\) *(<|>|==|!=)' "$src"/*/*
check "a mark's kind and colour are read through the type (marks/mark.h), not from its bits" \
    'kKindBits|>> *3\b' $(ls "$src"/*/* | grep -v '/marks/')
# The floors, from the bottom: an include may go down or stay in its own folder, never up and
# never sideways to another folder of its floor. A folder missing here is a breach too.
floor() {
    case $1 in
    platform) echo 1 ;;
    arrayfile) echo 2 ;;
    annotate | imageio | table) echo 3 ;;
    detections | marks | verdicts) echo 4 ;;
    pyramid | compare) echo 5 ;;
    review) echo 6 ;;
    convert | driver) echo 7 ;;
    esac
}
for dir in "$src"/*/; do
    from=$(basename "$dir")
    [ -n "$(floor "$from")" ] || { breach "src/$from/ has no floor in tests/structure_test.sh" "$from"; continue; }
    hits=$(grep -nE '#include *"[a-z_]+/' "$dir"* 2>/dev/null | while IFS= read -r line; do
        to=$(echo "$line" | sed -E 's/.*#include *"([a-z_]+)\/.*/\1/')
        [ "$to" = "$from" ] && continue
        t=$(floor "$to")
        if [ -z "$t" ] || [ "$t" -ge "$(floor "$from")" ]; then echo "$line"; fi
    done)
    [ -z "$hits" ] || breach "src/$from/ (floor $(floor "$from")) includes only from the floors below it" "$hits"
done
check "the comparison is no command: no CLI11 under src/compare/" '#include *[<"]CLI/' "$src"/compare/*
exit $status
