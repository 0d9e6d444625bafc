"""Whole slides as scanners write them, made here with libvips, libtiff's tiffset and tifffile: Aperio
with JPEG and with JPEG 2000 tiles, Philips TIFF, Trestle, MIRAX with a missing data file. Each is
read by arrayconv, its pixel size and levels checked against OpenSlide's own reading, and a QuPath
table in µm of dark discs at known places must mark the discs."""
import csv
import json
import os
import subprocess

import numpy as np
import openslide
import pytest
import tifffile
from PIL import Image

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")
WIDTH, HEIGHT = 3000, 2000
DISCS = [(500, 400), (2500, 1500), (1210, 1730), (2990, 10)]  # level-0 pixels
BACKGROUND = (230, 220, 235)
STAIN = (90, 40, 120)


def run(*args, expect=None, env=None):
    r = subprocess.run([ARRAYCONV, *map(str, args)], capture_output=True, stdin=subprocess.DEVNULL,
                       env={**os.environ, **(env or {})})
    if expect is not None:
        assert r.returncode == expect, r.stderr.decode()
    return r


def picture():
    a = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    a[:] = BACKGROUND
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    for cx, cy in DISCS:
        a[(xx - cx) ** 2 + (yy - cy) ** 2 < 25 ** 2] = STAIN
    return a


def vips_pyramid(folder, name, compression, tile=240):
    png = folder / "picture.png"
    if not png.exists():
        Image.fromarray(picture()).save(png)
    path = folder / name
    subprocess.run(["vips", "tiffsave", png, path, "--tile", "--pyramid", "--compression", compression,
                    "--tile-width", str(tile), "--tile-height", str(tile), "-Q", "90"], check=True)
    return path


def tiffset(path, tag, value):
    subprocess.run(["tiffset", "-s", str(tag), value, path], check=True)


def aperio_description(mpp, mag, codec="JPEG/RGB"):
    return (f"Aperio Image Library v10.0.50\r\n{WIDTH}x{HEIGHT} [0,100 {WIDTH}x{HEIGHT}] (240x240) {codec} Q=90"
            f"|AppMag = {mag}|MPP = {mpp}")


def aperio_jpeg(folder):
    path = vips_pyramid(folder, "jpeg.svs", "jpeg")
    tiffset(path, 270, aperio_description(0.252, 40))
    return path


def aperio_jpeg2000(folder):
    # vips writes 33004; OpenSlide decodes 33003 (YCbCr codestreams) and 33005 (RGB).
    path = vips_pyramid(folder, "jpeg2000.svs", "jp2k")
    with tifffile.TiffFile(path, mode="r+b") as tif:
        for page in tif.pages:
            page.tags["Compression"].overwrite(33003)
    tiffset(path, 270, aperio_description(0.499, 20, "J2K/YUV16"))
    return path


def philips(folder):
    path = vips_pyramid(folder, "philips.tiff", "jpeg", tile=256)
    attribute = '<Attribute Name="{}" Group="0x0028" Element="0x0030" PMSVR="{}">{}</Attribute>'
    levels = "".join(
        '<DataObject ObjectType="PixelDataRepresentation">' +
        attribute.format("DICOM_PIXEL_SPACING", "IDoubleArray", f"&quot;{0.00025 * 2 ** k:g}&quot; &quot;{0.00025 * 2 ** k:g}&quot;") +
        attribute.format("PIIM_PIXEL_DATA_REPRESENTATION_NUMBER", "IUInt16", k) + "</DataObject>" for k in range(5))
    xml = ('<?xml version="1.0" encoding="UTF-8" ?><DataObject ObjectType="DPUfsImport">'
           '<Attribute Name="PIM_DP_SCANNED_IMAGES" Group="0x1001" Element="0x0003" PMSVR="IDataObjectArray"><Array>'
           '<DataObject ObjectType="DPScannedImage">' + attribute.format("PIM_DP_IMAGE_TYPE", "IString", "WSI") +
           attribute.format("DICOM_PIXEL_SPACING", "IDoubleArray", "&quot;0.00025&quot; &quot;0.00025&quot;") +
           attribute.format("PIIM_PIXEL_DATA_REPRESENTATION_SEQUENCE", "IDataObjectArray", "<Array>" + levels + "</Array>") +
           "</DataObject></Array></Attribute></DataObject>")
    tiffset(path, 305, "Philips DP v1.0")
    tiffset(path, 270, xml)
    return path


def trestle(folder):
    # Trestle keeps its microns a pixel in XResolution and YResolution, with no pixel size otherwise.
    path = vips_pyramid(folder, "trestle.tif", "jpeg")
    tiffset(path, 305, "MedScan 1.0")
    tiffset(path, 270, "Background Color=F0E0D0;Objective Power=10;JPEG Quality=90;OverlapsXY= 0 0")
    tiffset(path, 282, "1.0")
    tiffset(path, 283, "1.0")
    return path


def aperio_with_label(folder):
    """Aperio's pages as a scanner orders them: level 0, the stripped thumbnail, level 1, label, macro."""
    path = folder / "labelled.svs"
    full = picture()
    label = np.zeros((80, 120, 3), np.uint8)
    label[:, :60] = (250, 250, 250)  # left half white, right half black
    named = "Aperio Image Library v10.0.50\n{}".format  # OpenSlide finds the name after a line feed
    with tifffile.TiffWriter(path) as tif:
        page = dict(photometric="rgb", metadata=None)
        tif.write(full, tile=(256, 256), description=aperio_description(0.252, 40), **page)
        tif.write(full[::10, ::10], description=named("300x200"), **page)
        tif.write(np.ascontiguousarray(full[::4, ::4]), tile=(256, 256), description=named("750x500"), **page)
        tif.write(label, description=named("label 120x80"), **page)
        tif.write(full[::20, ::20], description=named("macro 150x100"), **page)
    return path


SLIDES = {  # maker: (make, OpenSlide's vendor, µm a pixel, objective power, read by)
    "aperio-jpeg": (aperio_jpeg, "aperio", 0.252, 40, "TIFF"),
    "aperio-jpeg2000": (aperio_jpeg2000, "aperio", 0.499, 20, "slide"),
    "philips": (philips, "philips", 0.25, None, "slide"),
    "trestle": (trestle, "trestle", 1.0, 10, "slide"),
}


@pytest.fixture(scope="module")
def slides(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slides")
    return folder, {name: make(folder) for name, (make, *_) in SLIDES.items()}


def qupath_table(path, mpp, discs=DISCS):
    with open(path, "w", encoding="utf-8") as f:
        f.write("Image\tName\tClass\tCentroid X µm\tCentroid Y µm\n")
        for k, (x, y) in enumerate(discs):
            f.write(f"slide\tcell {k}\tTumor\t{(x + 0.5) * mpp:.6f}\t{(y + 0.5) * mpp:.6f}\n")
    return path


def report_rows(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def info_lines(path, *options):
    r = run("info", path, *options, expect=0)
    return r.stdout.decode()


@pytest.mark.parametrize("maker", SLIDES)
def test_each_maker_is_read_with_its_pixel_size_and_levels(slides, maker):
    folder, paths = slides
    _, vendor, mpp, objective, reader = SLIDES[maker]
    path = paths[maker]
    slide = openslide.OpenSlide(str(path))
    assert slide.properties["openslide.vendor"] == vendor
    text = info_lines(path)
    assert f"format        {'TIFF' if reader == 'TIFF' else 'slide, ' + vendor}" in text
    if reader == "slide":
        assert f"pixel size    {mpp:g} x {mpp:g} µm" in text
        if objective:
            assert f"objective     {objective}x" in text
        for k, ((w, h), ds) in enumerate(zip(slide.level_dimensions, slide.level_downsamples)):
            assert f"level {k:<5} {w} x {h} pixels, downsample {ds:.6g}" in text, text

    # The pixels: level 0 as OpenSlide reads it (JPEG in both, so equal but for rounding).
    review = folder / f"{maker}.png"
    table = qupath_table(folder / f"{maker}.tsv", mpp)
    r = run("mark", path, table, review, "--report", folder / f"{maker}.csv", expect=0)
    rows = report_rows(folder / f"{maker}.csv")
    assert [(int(row["pixel_column"]), int(row["pixel_row"])) for row in rows] == DISCS
    if reader == "slide":
        assert "divided by the picture's pixel size" in r.stderr.decode()
    shown = np.asarray(Image.open(review).convert("RGB")).astype(int)
    truth = np.asarray(slide.read_region((0, 0), 0, slide.dimensions).convert("RGB")).astype(int)
    marked = np.any(shown != truth, axis=-1)
    # Only the marks differ, and every disc carries one at its centre.
    for cx, cy in DISCS:
        assert marked[cy, cx]
        marked[max(cy - 13, 0):cy + 14, max(cx - 13, 0):cx + 14] = False
    assert not marked.any()


@pytest.mark.parametrize("maker", ["aperio-jpeg", "philips"])
def test_a_level_is_the_picture_with_the_table_in_its_pixels(slides, maker):
    """Through the TIFF reader (Aperio's JPEG slide) and through OpenSlide (Philips) alike."""
    folder, paths = slides
    path = paths[maker]
    folder = folder / maker
    folder.mkdir()
    slide = openslide.OpenSlide(str(path))
    mpp = SLIDES[maker][2]
    table = folder / "level2.csv"
    table.write_text("x,y,angle\n" + "".join(f"{x // 4 + 0.5},{y // 4 + 0.5},0\n" for x, y in DISCS))
    run("mark", path, table, folder / "level2.png", "--level", "2", "--report", folder / "level2-report.csv", expect=0)
    shown = np.asarray(Image.open(folder / "level2.png").convert("RGB"))
    assert shown.shape[:2] == slide.level_dimensions[2][::-1]
    rows = report_rows(folder / "level2-report.csv")
    assert [(int(r["pixel_column"]), int(r["pixel_row"])) for r in rows] == [(x // 4, y // 4) for x, y in DISCS]
    # A µm table at level 2: its pixels are four times level 0's.
    qupath_table(folder / "level2.tsv", mpp)
    run("mark", path, folder / "level2.tsv", folder / "level2-um.png", "--level", "2", "--report",
        folder / "level2-um.csv", expect=0)
    assert [(int(r["pixel_column"]), int(r["pixel_row"])) for r in report_rows(folder / "level2-um.csv")] == [
        (x // 4, y // 4) for x, y in DISCS]
    r = run("mark", path, table, folder / "level9.png", "--level", "9", expect=1)
    assert b"there is no level 9: the pyramid has 5 (0 to 4)" in r.stderr
    r = run("mark", path, table, folder / "page1.png", "--page", "1", expect=1)
    assert b"--level" in r.stderr and not (folder / "page1.png").exists()
    # A pyramid, not a stack: its levels listed, no pages announced, a .tif review one picture.
    text = info_lines(path)
    assert "levels        5 (reading level 0)" in text and "pages" not in text
    assert f"level 2     750 x 500 pixels, downsample 4" in text
    r = run("mark", path, table, folder / "review.tif", expect=0)
    assert b"page 0 of" not in r.stderr
    with tifffile.TiffFile(folder / "review.tif") as tif:
        assert len(tif.pages) == 1 and tif.pages[0].shape == (HEIGHT, WIDTH, 3)


def test_associated_images_are_pictures_only_when_asked_for(tmp_path):
    path = aperio_with_label(tmp_path)
    text = info_lines(path, "--associated", "label")
    assert "size          120 x 80 pixels" in text and "associated    label, macro, thumbnail" in text
    # The TIFF reader reads the slide itself, and names the same associated images.
    text = info_lines(path)
    assert "format        TIFF" in text and "associated    thumbnail, label, macro" in text and "levels        2" in text
    run("image-to-array", path, tmp_path / "label.arr", "--associated", "label", expect=0)
    run("mark", path, os.devnull, tmp_path / "label.png", "--associated", "label", expect=0)
    label = np.asarray(Image.open(tmp_path / "label.png").convert("RGB"))
    assert label.shape == (80, 120, 3)
    assert (label[:, :60] > 240).all() and (label[:, 60:] < 15).all()
    r = run("mark", path, os.devnull, tmp_path / "none.png", "--associated", "barcode", expect=1)
    assert b'no associated image "barcode" (it has label, macro, thumbnail)' in r.stderr
    Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(tmp_path / "plain.png")
    r = run("info", tmp_path / "plain.png", "--associated", "label", expect=1)
    assert b"no slide" in r.stderr


def test_openslide_and_glib_logs_never_reach_standard_output(slides, tmp_path):
    """OPENSLIDE_DEBUG=detection makes OpenSlide log every format it tries with g_message, which
    glib prints on standard output unless a handler takes it."""
    folder, paths = slides
    plain = tmp_path / "plain.tif"
    tifffile.imwrite(plain, np.full((20, 30), 77, np.uint8))
    for picture_path in (plain, paths["philips"]):
        r = run("mark", picture_path, os.devnull, "-", "--format", "png", "--max-size", "64",
                env={"OPENSLIDE_DEBUG": "detection"}, expect=0)
        assert r.stdout.startswith(b"\x89PNG\r\n\x1a\n") and b"Openslide" not in r.stdout
        assert b"Openslide" not in r.stderr
    r = run("info", plain, env={"OPENSLIDE_DEBUG": "detection"}, expect=0)
    assert r.stdout.decode().splitlines()[1].startswith("  format        TIFF")


def test_a_slide_openslide_cannot_open_fails_with_its_reason(tmp_path):
    # MIRAX: the index names a data file that is not there.
    (tmp_path / "slide.mrxs").write_text("")
    (tmp_path / "slide").mkdir()
    (tmp_path / "slide" / "Slidedat.ini").write_text(
        "[GENERAL]\nSLIDE_VERSION=01.02\nSLIDE_ID=1\nIMAGENUMBER_X=1\nIMAGENUMBER_Y=1\nOBJECTIVE_MAGNIFICATION=20\n"
        "CameraImageDivisionsPerSide=1\n[HIERARCHICAL]\nHIER_COUNT=1\nHIER_0_NAME=Slide zoom level\nHIER_0_COUNT=1\n"
        "HIER_0_VAL_0=ZoomLevel_0\nHIER_0_VAL_0_SECTION=LAYER_0_LEVEL_0_SECTION\nNONHIER_COUNT=0\nINDEXFILE=Index.dat\n"
        "[DATAFILE]\nFILE_COUNT=1\nFILE_0=Data0000.dat\n"
        "[LAYER_0_LEVEL_0_SECTION]\nOVERLAP_X=0\nOVERLAP_Y=0\nMICROMETER_PER_PIXEL_X=0.25\nMICROMETER_PER_PIXEL_Y=0.25\n"
        "IMAGE_FORMAT=JPEG\nIMAGE_FILL_COLOR_BGR=16777215\nDIGITIZER_WIDTH=256\nDIGITIZER_HEIGHT=256\n")
    (tmp_path / "old.png").write_bytes(b"kept")
    for args in (["info", tmp_path / "slide.mrxs"], ["mark", tmp_path / "slide.mrxs", os.devnull, tmp_path / "old.png"]):
        r = run(*args, expect=1)
        text = r.stderr.decode()
        assert text.startswith(f"arrayconv: {tmp_path / 'slide.mrxs'}: ") and "OpenSlide: " in text, text
        assert r.stdout == b""
    assert (tmp_path / "old.png").read_bytes() == b"kept"


def geojson(path, discs=DISCS):
    """QuPath's export: a square around each disc, in level-0 pixels (a pixel's corner at integers)."""
    features = [{"type": "Feature", "properties": {"objectType": "detection"},
                 "geometry": {"type": "Polygon", "coordinates": [[[x - 9.5, y - 9.5], [x + 10.5, y - 9.5], [x + 10.5, y + 10.5],
                                                                  [x - 9.5, y + 10.5], [x - 9.5, y - 9.5]]]}}
                for x, y in discs]
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    return path


@pytest.mark.parametrize("maker", ["aperio-jpeg", "philips"])
@pytest.mark.parametrize("max_size", [3000, 1600, 1000, 751, 400, 180])
def test_max_size_reads_the_smallest_level_at_least_that_size(slides, maker, max_size):
    """The level read is the smallest whose longer side is at least N; a GeoJSON and a µm table in
    level-0 coordinates land on the discs, and the report gives level-0 coordinates."""
    folder, paths = slides
    path = paths[maker]
    out = folder / f"max-{maker}-{max_size}"
    out.mkdir()
    slide = openslide.OpenSlide(str(path))
    level = max(k for k, (w, h) in enumerate(slide.level_dimensions) if max(w, h) >= max_size)
    (lw, lh), ds = slide.level_dimensions[level], slide.level_downsamples[level]
    for table in (geojson(out / "cells.geojson"), qupath_table(out / "cells.tsv", SLIDES[maker][2])):
        review = out / (table.stem + table.suffix[1:] + ".png")
        run("mark", path, table, review, "--max-size", max_size, "--report", out / "report.csv", expect=0)
        shown = np.asarray(Image.open(review).convert("RGB"))
        scale = max_size / max(lw, lh)
        assert shown.shape[:2] == (round(lh * min(scale, 1)), round(lw * min(scale, 1)))
        rows = report_rows(out / "report.csv")
        for (cx, cy), row in zip(DISCS, rows):
            assert abs(float(row["x"]) - (cx + 0.5)) < 0.01 and abs(float(row["y"]) - (cy + 0.5)) < 0.01, row
            column, line = int(row["pixel_column"]), int(row["pixel_row"])
            assert (column, line) == (int((cx + 0.5) / ds), int((cy + 0.5) / ds)), (row, ds)
            # The mark is where the disc is in the picture shown.
            i, j = int(column * shown.shape[1] / lw), int(line * shown.shape[0] / lh)
            near = shown[max(j - 1, 0):j + 2, max(i - 1, 0):i + 2].reshape(-1, 3).tolist()
            assert [255, 0, 0] in near or [0, 255, 255] in near, (cx, cy, near)
    run("mark", path, out / "cells.geojson", out / "review.zoom", "--max-size", max_size, expect=0)


def test_a_slide_without_a_pixel_size_says_so_once_for_a_table_in_microns(slides, tmp_path):
    folder, paths = slides
    path = tmp_path / "bare.tif"
    path.write_bytes(paths["trestle"].read_bytes())
    subprocess.run(["tiffset", "-u", "282", path], check=True)
    subprocess.run(["tiffset", "-u", "283", path], check=True)
    assert "openslide.mpp-x" not in openslide.OpenSlide(str(path)).properties
    assert "pixel size    not recorded" in info_lines(path)
    r = run("mark", path, qupath_table(tmp_path / "um.tsv", 1.0), tmp_path / "r.png", "--max-size", "500", expect=0)
    text = r.stderr.decode()
    assert text.count("read as pixels") == 1, text
