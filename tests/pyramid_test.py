"""Pyramidal TIFFs of arrayconv mark, read back by the slide tools: tifffile reads the OME pyramid
(.ome.tif: SubIFDs, OME-XML), OpenSlide the generic one (.tif --pyramid). Level 0 is the review PNG
of the same run; each reduced level is the 2 x 2 mean of the picture with every mark kept."""
import os
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import openslide
import pytest
import tifffile
from PIL import Image

from zoom_test import ARRAYCONV, COLOUR_KIND, max_2x2, mean_2x2, mark

PALETTE = {kind: colour for colour, kind in COLOUR_KIND.items()}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    d = tmp_path_factory.mktemp("pyramid")
    rng = np.random.default_rng(3)
    width, height = 1500, 1100  # three levels of 512-pixel tiles, odd halves on the way
    pixels = rng.integers(30, 220, (height, width, 3), dtype=np.uint8)  # no mark colour in it
    Image.fromarray(pixels).save(d / "picture.png")
    with open(d / "table.csv", "w") as f:
        f.write("x,y,angle\n")
        for k in range(300):
            f.write(f"{(k * 397) % width + 0.5},{(k * 211) % height + 0.5},{k * 7 % 360}\n")
    (d / "empty.csv").write_text("x,y,angle\n")
    common = [d / "picture.png", d / "table.csv", "--centre-colour", "yellow"]
    mark(common[0], common[1], d / "review.png", *common[2:], expect=0)
    mark(common[0], common[1], d / "review.ome.tif", *common[2:], expect=0)
    mark(common[0], common[1], d / "review.tif", "--pyramid", *common[2:], expect=0)
    with Image.open(d / "review.png") as im:
        review = np.asarray(im.convert("RGB"))
    kinds = np.zeros(review.shape[:2], np.uint8)
    for colour, kind in COLOUR_KIND.items():
        kinds[np.all(review == colour, axis=-1)] = kind
    # The expected levels: the picture's means, painted with the marks reduced by their highest kind.
    levels, picture = [], pixels
    while True:
        painted = picture.copy()
        for kind, colour in PALETTE.items():
            painted[kinds == kind] = colour
        levels.append(painted)
        if max(picture.shape[:2]) <= 512:
            break
        picture, kinds = mean_2x2(picture), max_2x2(kinds)
    return d, review, levels


def generic_levels(levels, tile=512):
    """A generic pyramid stops before a level narrower or shorter than its tiles."""
    return [l for k, l in enumerate(levels) if k == 0 or min(l.shape[:2]) >= tile]


def test_the_ome_pyramid_through_tifffile(run):
    d, review, levels = run
    with tifffile.TiffFile(d / "review.ome.tif") as tif:
        assert tif.is_ome and tif.is_bigtiff
        series = tif.series[0]
        assert [l.shape for l in series.levels] == [l.shape for l in levels]
        for k, level in enumerate(series.levels):
            np.testing.assert_array_equal(level.asarray(), levels[k], err_msg=f"level {k}")
        np.testing.assert_array_equal(series.levels[0].asarray(), review)
        page = tif.pages[0]
        assert page.is_tiled and page.tilewidth == 512 and page.compression == tifffile.COMPRESSION.ADOBE_DEFLATE
        assert page.predictor == tifffile.PREDICTOR.HORIZONTAL  # as libvips' tiffsave writes it
        assert len(page.subifds) == len(levels) - 1 and len(tif.pages) == 1
        pixels = ET.fromstring(tif.ome_metadata).find(".//{*}Pixels")
        assert (pixels.get("SizeX"), pixels.get("SizeY"), pixels.get("SizeC"), pixels.get("Type")) == ("1500", "1100", "3", "uint8")


def test_the_generic_pyramid_through_openslide(run):
    d, review, levels = run
    levels = generic_levels(levels)
    assert len(levels) == 2
    assert openslide.OpenSlide.detect_format(str(d / "review.tif")) == "generic-tiff"
    slide = openslide.OpenSlide(str(d / "review.tif"))
    assert slide.level_count == len(levels)
    assert slide.level_dimensions == tuple((l.shape[1], l.shape[0]) for l in levels)
    region = np.asarray(slide.read_region((700, 300), 0, (400, 500)).convert("RGB"))
    np.testing.assert_array_equal(region, review[300:800, 700:1100])
    for k in range(1, len(levels)):
        h, w = levels[k].shape[:2]
        whole = np.asarray(slide.read_region((0, 0), k, (w, h)).convert("RGB"))
        np.testing.assert_array_equal(whole, levels[k], err_msg=f"level {k}")
    with tifffile.TiffFile(d / "review.tif") as tif:
        assert [p.subfiletype for p in tif.pages] == [0] + [1] * (len(levels) - 1)
        assert not tif.is_ome


def test_jpeg_tiles_on_request(run):
    d, review, _ = run
    mark(d / "picture.png", d / "table.csv", d / "jpeg.tif", "--pyramid", "--compression", "jpeg", "--quality", "95", expect=0)
    slide = openslide.OpenSlide(str(d / "jpeg.tif"))
    region = np.asarray(slide.read_region((0, 0), 0, (1500, 1100)).convert("RGB")).astype(int)
    assert np.abs(region - review).mean() < 8  # noise is JPEG's worst case
    with tifffile.TiffFile(d / "jpeg.tif") as tif:
        assert tif.pages[0].compression == tifffile.COMPRESSION.JPEG


def test_a_generic_pyramid_smaller_than_a_tile(run):
    d, _, _ = run
    small = np.random.default_rng(5).integers(30, 220, (90, 200, 3), dtype=np.uint8)
    Image.fromarray(small).save(d / "small.png")
    mark(d / "small.png", d / "table.csv", d / "small-review.png", expect=3)
    mark(d / "small.png", d / "table.csv", d / "small.tif", "--pyramid", expect=3)
    slide = openslide.OpenSlide(str(d / "small.tif"))
    assert slide.level_dimensions == ((200, 90),)
    with Image.open(d / "small-review.png") as im:
        np.testing.assert_array_equal(np.asarray(slide.read_region((0, 0), 0, (200, 90)).convert("RGB")), np.asarray(im.convert("RGB")))
    with tifffile.TiffFile(d / "small.tif") as tif:
        assert tif.pages[0].tilewidth == 80


@pytest.mark.parametrize("args, says", [
    (["--pyramid"], "--pyramid goes with a .tif output"),
    (["--compression", "lzw"], "not one of deflate, jpeg"),
])
def test_usage_errors(run, args, says):
    d, _, _ = run
    out = d / "out.png"
    r = mark(d / "picture.png", d / "table.csv", out, *args, expect=2)
    assert says in r.stderr and not os.path.exists(out)


def test_levels_read_back(run):
    """--level N of image-to-array and mark: an OME file's SubIFDs, a generic pyramid's reduced
    pages, and an SVS-like file whose thumbnail, label and macro pages are stripped."""
    d, review, levels = run
    svs = d / "slide.svs.tif"
    with tifffile.TiffWriter(svs, bigtiff=True) as tif:  # the layout of an Aperio slide, uncompressed
        tif.write(levels[0], tile=(256, 256), description="Aperio Image Library")
        tif.write(levels[2][::2, ::2].copy())  # the thumbnail: stripped
        tif.write(levels[1], tile=(256, 256), subfiletype=0)
        tif.write(levels[2], tile=(256, 256), subfiletype=0)
        tif.write(levels[2][:50, :80].copy(), subfiletype=1)  # the label: stripped
    cases = [("review.ome.tif", levels), ("review.tif", generic_levels(levels)), ("slide.svs.tif", levels)]
    for name, expected in cases:
        for k, level in enumerate(expected):
            out = d / f"{name}-{k}.png"
            r = subprocess.run([ARRAYCONV, "mark", d / name, d / "empty.csv", out, "--level", str(k)],
                               capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            with Image.open(out) as im:
                np.testing.assert_array_equal(np.asarray(im.convert("RGB")), level, err_msg=f"{name} level {k}")
        r = subprocess.run([ARRAYCONV, "image-to-array", d / name, d / "x.arr", "--level", str(len(expected))],
                           capture_output=True, text=True)
        assert r.returncode == 1 and f"there is no level {len(expected)}" in r.stderr, r.stderr
    r = subprocess.run([ARRAYCONV, "image-to-array", d / "review.ome.tif", d / "x.arr", "--level", "1"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    r = subprocess.run([ARRAYCONV, "image-to-array", d / "picture.png", d / "x.arr", "--level", "1"], capture_output=True, text=True)
    assert r.returncode == 1 and "has one level" in r.stderr


def test_jpeg_2000_tiles_are_refused_with_the_reason(run):
    d, _, levels = run
    path = d / "jp2k.svs"
    with tifffile.TiffWriter(path) as tif:  # tile bytes that are never decoded: the compression is refused first
        tif.write(np.zeros((512, 512, 3), np.uint8), tile=(256, 256), compression=None)
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages[0].tags["Compression"]
        offset = tag.valueoffset
    data[offset:offset + 2] = (33003).to_bytes(2, "little")
    path.write_bytes(bytes(data))
    r = subprocess.run([ARRAYCONV, "image-to-array", path, d / "x.arr"], capture_output=True, text=True)
    assert r.returncode == 1 and "Aperio JPEG 2000" in r.stderr and "is not read" in r.stderr, r.stderr


def test_a_large_review_picture_names_the_outputs_that_hold_it(run):
    d, _, _ = run
    Image.fromarray(np.full((1, 32768), 128, np.uint8)).save(d / "wide.png")
    r = mark(d / "wide.png", d / "empty.csv", d / "wide-review.png", expect=0)
    hint = [l for l in r.stderr.splitlines() if "32767" in l]
    assert len(hint) == 1 and ".zoom" in hint[0] and ".ome.tif" in hint[0]
    r = mark(d / "wide.png", d / "empty.csv", d / "wide.ome.tif", expect=0)
    assert "32767" not in r.stderr
