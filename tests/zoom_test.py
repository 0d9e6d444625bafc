"""arrayconv mark PICTURE TABLE OUT.zoom: the folder's Deep Zoom pyramids against pictures made
here, tile by tile: the picture layer is the picture, the marks layer composed over it is the
review PNG, and each reduced level is the 2 x 2 mean (picture) and the any-mark rule (marks) of
the level above."""
import base64
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
from lxml import etree
from PIL import Image

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")

# The Deep Zoom descriptor's schema (Image with Format, Overlap, TileSize and one Size).
DZI_SCHEMA = b"""<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
           targetNamespace="http://schemas.microsoft.com/deepzoom/2008"
           xmlns="http://schemas.microsoft.com/deepzoom/2008" elementFormDefault="qualified">
  <xs:element name="Image">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="Size">
          <xs:complexType>
            <xs:attribute name="Width" type="xs:unsignedInt" use="required"/>
            <xs:attribute name="Height" type="xs:unsignedInt" use="required"/>
          </xs:complexType>
        </xs:element>
        <xs:element name="DisplayRects" minOccurs="0"/>
      </xs:sequence>
      <xs:attribute name="Format" type="xs:string" use="required"/>
      <xs:attribute name="Overlap" type="xs:unsignedInt" use="required"/>
      <xs:attribute name="TileSize" type="xs:unsignedInt" use="required"/>
    </xs:complexType>
  </xs:element>
</xs:schema>"""

NS = "{http://schemas.microsoft.com/deepzoom/2008}"
COLOUR_KIND = {(255, 0, 0): 1, (0, 255, 255): 2, (255, 255, 0): 3}  # cross, axis, centre pixel


def mark(*args, expect=None):
    r = subprocess.run([ARRAYCONV, "mark", *map(str, args)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if expect is not None:
        assert r.returncode == expect, r.stderr
    return r


@pytest.fixture
def inputs(tmp_path):
    rng = np.random.default_rng(7)
    width, height = 301, 173  # odd both ways: every level has a half-covered last column and row
    pixels = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
    Image.fromarray(pixels).save(tmp_path / "picture.png")
    rows = [(10.5, 10.5, 0), (63.5, 63.5, 45), (64.2, 20.7, 90), (150, 100, 30), (299.5, 171.5, 135),
            (127.5, 128.5, 10), (500, 20, 0)]  # the last outside
    with open(tmp_path / "table.csv", "w") as f:
        f.write("x,y,angle\n" + "".join(f"{x},{y},{a}\n" for x, y, a in rows))
    return tmp_path, pixels, rows


def read_js(path, name):
    text = open(path).read()
    body = re.search(r"window\." + name + r" = (\{.*\});\s*$", text, re.S).group(1)
    return json.loads(body)


def dzi(path):
    schema = etree.XMLSchema(etree.fromstring(DZI_SCHEMA))
    doc = etree.parse(str(path))
    schema.assertValid(doc)
    image = doc.getroot()
    size = image.find(NS + "Size")
    return (image.get("Format"), int(image.get("TileSize")), int(image.get("Overlap")),
            int(size.get("Width")), int(size.get("Height")))


def level_sizes(width, height):
    """Deep Zoom levels from 0 (1 x 1) to the full picture."""
    sizes = [(width, height)]
    while sizes[-1] != (1, 1):
        w, h = sizes[-1]
        sizes.append(((w + 1) // 2, (h + 1) // 2))
    return sizes[::-1]


def mean_2x2(a):
    h, w = a.shape[:2]
    hh, hw = (h + 1) // 2, (w + 1) // 2
    total = np.zeros((hh * 2, hw * 2) + a.shape[2:], np.uint32)
    count = np.zeros((hh * 2, hw * 2), np.uint32)
    total[:h, :w] = a
    count[:h, :w] = 1
    s = total.reshape(hh, 2, hw, 2, *a.shape[2:]).sum(axis=(1, 3))
    n = count.reshape(hh, 2, hw, 2).sum(axis=(1, 3))
    if a.ndim == 3:
        n = n[..., None]
    return ((s + n // 2) // n).astype(np.uint8)


def max_2x2(a):
    h, w = a.shape
    padded = np.zeros(((h + 1) // 2 * 2, (w + 1) // 2 * 2), a.dtype)
    padded[:h, :w] = a
    return padded.reshape(padded.shape[0] // 2, 2, padded.shape[1] // 2, 2).max(axis=(1, 3))


def kinds_of(rgba):
    kinds = np.zeros(rgba.shape[:2], np.uint8)
    for colour, kind in COLOUR_KIND.items():
        kinds[(rgba[..., 3] == 255) & np.all(rgba[..., :3] == colour, axis=-1)] = kind
    assert np.all((rgba[..., 3] == 0) | (kinds > 0)), "a marks pixel that is neither transparent nor a mark colour"
    assert np.all(rgba[rgba[..., 3] == 0][..., :3] == 0)
    return kinds


def tile_box(c, r, size, tile, overlap):
    w, h = size
    x0, y0 = max(0, c * tile - overlap), max(0, r * tile - overlap)
    return x0, y0, min(w, (c + 1) * tile + overlap), min(h, (r + 1) * tile + overlap)


def check_tiles(folder, layer, ext, expected_levels, tile, overlap, listed=None):
    """Every tile of every level equals its box of the expected level; returns the tiles found."""
    found = {}
    for level, expected in enumerate(expected_levels):
        h, w = expected.shape[:2]
        names = sorted(os.listdir(folder / f"{layer}_files" / str(level)))
        columns, rows = -(-w // tile), -(-h // tile)
        found[level] = set()
        for name in names:
            c, r = map(int, re.fullmatch(r"(\d+)_(\d+)\." + ext, name).groups())
            assert c < columns and r < rows, (layer, level, name)
            found[level].add((c, r))
            x0, y0, x1, y1 = tile_box(c, r, (w, h), tile, overlap)
            with Image.open(folder / f"{layer}_files" / str(level) / name) as im:
                got = np.asarray(im.convert("RGBA" if layer == "marks" else "RGB"))
            assert got.shape[:2] == (y1 - y0, x1 - x0), (layer, level, name)
            want = expected[y0:y1, x0:x1]
            if layer == "marks":
                got = kinds_of(got)
                assert want.any(), f"marks tile {level}/{name} holds no mark"
            np.testing.assert_array_equal(got, want, err_msg=f"{layer} {level}/{name}")
        if layer == "picture":
            assert len(names) == columns * rows, (level, len(names))
        else:  # a marks tile exists exactly where a mark falls
            for c in range(columns):
                for r in range(rows):
                    x0, y0, x1, y1 = tile_box(c, r, (w, h), tile, overlap)
                    assert ((c, r) in found[level]) == bool(expected[y0:y1, x0:x1].any()), (level, c, r)
    return found


def test_png_tiles_compose_to_the_review_and_reduce_by_mean_and_any_mark(inputs):
    d, pixels, rows = inputs
    tile, overlap = 64, 1
    common = [d / "picture.png", d / "table.csv"]
    options = ["--centre-colour", "yellow", "-L", "6"]
    mark(*common, d / "review.png", *options, expect=3)
    mark(*common, d / "out.zoom", *options, "--tile-format", "png", "--tile-size", tile, "--report", d / "r.csv", expect=3)
    out = d / "out.zoom"
    h, w = pixels.shape[:2]
    for layer, fmt in (("picture", "png"), ("marks", "png")):
        assert dzi(out / f"{layer}.dzi") == (fmt, tile, overlap, w, h)
    sizes = level_sizes(w, h)
    assert sorted(int(n) for n in os.listdir(out / "picture_files")) == list(range(len(sizes)))

    # The full level composed: the picture, then the marks where they are opaque.
    full = len(sizes) - 1
    canvas = np.zeros((h, w, 3), np.uint8)
    marks = np.zeros((h, w, 4), np.uint8)
    for layer, target in (("picture", canvas), ("marks", marks)):
        for name in os.listdir(out / f"{layer}_files" / str(full)):
            c, r = map(int, name.split(".")[0].split("_"))
            x0, y0, x1, y1 = tile_box(c, r, (w, h), tile, overlap)
            with Image.open(out / f"{layer}_files" / str(full) / name) as im:
                target[y0:y1, x0:x1] = np.asarray(im.convert("RGBA" if layer == "marks" else "RGB"))
    np.testing.assert_array_equal(canvas, pixels)
    composed = np.where(marks[..., 3:] == 255, marks[..., :3], canvas)
    with Image.open(d / "review.png") as im:
        np.testing.assert_array_equal(composed, np.asarray(im.convert("RGB")))

    # Every level against the reductions of the level above, computed here.
    pictures, kinds = [pixels], [kinds_of(marks)]
    while len(pictures) < len(sizes):
        pictures.append(mean_2x2(pictures[-1]))
        kinds.append(max_2x2(kinds[-1]))
    pictures, kinds = pictures[::-1], kinds[::-1]
    assert [p.shape[1::-1] for p in pictures] == sizes
    check_tiles(out, "picture", "png", pictures, tile, overlap)
    found = check_tiles(out, "marks", "png", kinds, tile, overlap)
    assert found[0] == {(0, 0)} and kinds[0].item() == 3  # the centre pixel shows at 1 x 1

    # The page is told exactly the marks tiles that exist.
    data = read_js(out / "review-data.js", "reviewData")
    listed = {int(l): {(v[i], v[i + 1]) for i in range(0, len(v), 2)} for l, v in data["marksTiles"].items()}
    assert {l: t for l, t in found.items() if t} == listed
    assert data["marks"]["Image"]["Size"] == {"Width": str(w), "Height": str(h)}
    assert data["picture"]["Image"]["Format"] == "png"

    # The detections in report order, the outside one listed; the report beside it.
    det = read_js(out / "detections.js", "reviewDetections")
    assert det["count"] == len(rows) and det["outside"] == [len(rows) - 1]
    column = lambda name, t: np.frombuffer(base64.b64decode(det[name]), dtype=t).tolist()
    assert column("x", "<f4") == [np.float32(x) for x, _, _ in rows]
    assert column("angle", "<f4") == [np.float32(a) for _, _, a in rows]
    report = open(d / "r.csv").read().splitlines()
    assert len(report) == len(rows) + 1
    for k, line in enumerate(report[1:]):
        fields = line.split(",")
        assert int(fields[0]) == k and (int(fields[4]), int(fields[5])) == (column("column", "<i4")[k], column("row", "<i4")[k])
    assert os.path.isfile(out / "openseadragon" / "openseadragon.min.js")
    assert os.path.isfile(out / "openseadragon" / "LICENSE.txt")


@pytest.mark.parametrize("fmt, ext, quality", [("jpeg", "jpeg", 90), ("webp", "webp", 80), ("webp", "webp", 100)])
def test_lossy_and_webp_tiles(inputs, fmt, ext, quality):
    d, pixels, _ = inputs
    y, x = np.mgrid[0:pixels.shape[0], 0:pixels.shape[1]]
    pixels = np.stack([x * 255 // x.max(), y * 255 // y.max(), (x + y) % 256], axis=-1).astype(np.uint8)
    Image.fromarray(pixels).save(d / "smooth.png")
    mark(d / "smooth.png", d / "table.csv", d / "out.zoom", "--tile-format", fmt, "--quality", quality, expect=3)
    out = d / "out.zoom"
    h, w = pixels.shape[:2]
    assert dzi(out / "picture.dzi") == (ext, 254, 1, w, h)
    assert dzi(out / "marks.dzi")[0] == "png"
    full = len(level_sizes(w, h)) - 1
    names = sorted(os.listdir(out / "picture_files" / str(full)))
    assert names == ["0_0." + ext, "1_0." + ext]
    with Image.open(out / "picture_files" / str(full) / names[1]) as im:
        assert im.size == (w - 253, h)
        got = np.asarray(im.convert("RGB")).astype(int)
    error = np.abs(got - pixels[:, 253:].astype(int)).mean()
    assert error == 0 if quality == 100 else error < 3


def test_a_review_replaces_only_a_review(tmp_path, inputs):
    d, _, _ = inputs
    out = d / "out.zoom"
    mark(d / "picture.png", d / "table.csv", out, "--tile-size", 32, expect=3)
    assert os.path.isdir(out / "picture_files" / "9" / ".." / "9")
    mark(d / "picture.png", d / "table.csv", out, "--tile-size", 512, expect=3)
    assert dzi(out / "picture.dzi")[1] == 512
    assert sorted(os.listdir(out / "picture_files" / "9")) == ["0_0.jpeg"]
    assert sorted(os.listdir(d)) == ["out.zoom", "picture.png", "table.csv"]  # no folder left beside it
    assert os.path.isfile(out / ".centremark-output")

    other = d / "mine.zoom"
    other.mkdir()
    (other / "notes.txt").write_text("keep")
    r = mark(d / "picture.png", d / "table.csv", other, expect=2)
    assert "no review wrote" in r.stderr
    assert os.listdir(other) == ["notes.txt"]
    (d / "file.zoom").write_text("keep")
    r = mark(d / "picture.png", d / "table.csv", d / "file.zoom", expect=2)
    assert "not a folder" in r.stderr and (d / "file.zoom").read_text() == "keep"


def test_a_failure_leaves_the_old_review(inputs):
    d, _, _ = inputs
    out = d / "out.zoom"
    mark(d / "picture.png", d / "table.csv", out, expect=3)
    before = sorted(os.listdir(out))
    (d / "broken.png").write_bytes(open(d / "picture.png", "rb").read()[:5000])  # cut short
    listing = sorted(os.listdir(d))
    r = mark(d / "broken.png", d / "table.csv", out, expect=1)
    assert "broken.png" in r.stderr
    assert sorted(os.listdir(out)) == before
    assert sorted(os.listdir(d)) == listing
    r = mark(d / "broken.png", d / "table.csv", d / "new.zoom", expect=1)
    assert sorted(os.listdir(d)) == listing


def test_without_openseadragon_the_set_up_command_is_named(inputs):
    d, _, _ = inputs
    shutil.copy(ARRAYCONV, d / "arrayconv")  # nothing installed beside this copy
    r = subprocess.run([d / "arrayconv", "mark", d / "picture.png", d / "table.csv", d / "out.zoom"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and "npm ci" in r.stderr and "make install" in r.stderr
    assert not os.path.exists(d / "out.zoom")


def test_classes_reach_the_page(inputs):
    """A QuPath table's Class: the names once, an index a detection (0 for none)."""
    d, _, _ = inputs
    (d / "cells.tsv").write_text("Image\tName\tClass\tCentroid X px\tCentroid Y px\n"
                                 "p.png\tCell\tTumor\t10\t10\np.png\tCell\tStroma\t20\t20\n"
                                 "p.png\tCell\tTumor\t30\t30\np.png\tCell\t\t40\t40\n")
    mark(d / "picture.png", d / "cells.tsv", d / "out.zoom", expect=0)
    det = read_js(d / "out.zoom" / "detections.js", "reviewDetections")
    assert det["classNames"] == ["Tumor", "Stroma"]
    assert np.frombuffer(base64.b64decode(det["class"]), dtype="<i4").tolist() == [1, 2, 1, 0]
    mark(d / "picture.png", d / "table.csv", d / "plain.zoom", expect=3)
    assert "class" not in read_js(d / "plain.zoom" / "detections.js", "reviewDetections")
