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
