"""Stacks and time-lapse through arrayconv mark, proven on geometry.

A bright square moves along a known path through the frames of a stack that tifffile writes as
ImageJ does; TrackMate-style tables and XML give its positions. Every output is read back by other
tools (tifffile, Pillow, ffprobe and ffmpeg) and each frame's cross must sit on its own frame's
square: the row of the horizontal bar and the column of the vertical bar are the square's centre.

Run by CTest with ARRAYCONV set to the binary under test.
"""

import csv
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")

FRAMES, HEIGHT, WIDTH = 7, 61, 83  # odd sizes: movies must pad them to even
PIXEL = 0.5  # microns a pixel, for the calibrated TrackMate tables


def path(t):
    """The square's centre pixel in frame t."""
    return 12 + 8 * t, 14 + 5 * t


def frames(channels=1, shape_channel=0):
    """(T, C, Y, X) of uint8: the square on channel `shape_channel`, the others dark."""
    a = np.full((FRAMES, channels, HEIGHT, WIDTH), 30, np.uint8)
    for t in range(FRAMES):
        x, y = path(t)
        a[t, shape_channel, y - 3 : y + 4, x - 3 : x + 4] = 220
    return a


def trackmate_csv(file, rows, micron=False):
    """TrackMate's spot table: four header lines, positions at pixel centres, in microns or pixels."""
    s = PIXEL if micron else 1.0
    with open(file, "w") as f:
        f.write("LABEL,ID,TRACK_ID,QUALITY,POSITION_X,POSITION_Y,POSITION_Z,POSITION_T,FRAME\n")
        f.write("Label,Spot ID,Track ID,Quality,X,Y,Z,T,Frame\n")
        f.write("Label,Spot ID,Track ID,Quality,X,Y,Z,T,Frame\n")
        unit = "(micron)" if micron else "(pixel)"
        f.write(f",,,(quality),{unit},{unit},{unit},(sec),\n")
        for i, (t, x, y) in enumerate(rows):
            f.write(f"ID{i},{i},0,1.0,{x * s},{y * s},0,{t * 2.0},{t}\n")


def trackmate_xml(file, rows):
    """TrackMate's XML export, calibrated in microns, one track linking every spot."""
    spots = "\n".join(
        f'    <SpotsInFrame frame="{t}">\n      <Spot ID="{100 + i}" name="ID{i}" VISIBILITY="1" '
        f'POSITION_X="{x * PIXEL}" POSITION_Y="{y * PIXEL}" POSITION_Z="0.0" POSITION_T="{t * 2.0}" '
        f'FRAME="{t}" RADIUS="2.0" QUALITY="1.0" />\n    </SpotsInFrame>'
        for i, (t, x, y) in enumerate(rows)
    )
    edges = "\n".join(
        f'      <Edge SPOT_SOURCE_ID="{100 + i}" SPOT_TARGET_ID="{101 + i}" LINK_COST="1.0" />'
        for i in range(len(rows) - 1)
    )
    Path(file).write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<TrackMate version="7.11.1">\n'
        '  <Model spatialunits="micron" timeunits="sec">\n'
        f'    <AllSpots nspots="{len(rows)}">\n{spots}\n    </AllSpots>\n'
        f'    <AllTracks>\n      <Track name="Track_0" TRACK_ID="3" NUMBER_SPOTS="{len(rows)}">\n{edges}\n'
        "      </Track>\n    </AllTracks>\n"
        '    <FilteredTracks>\n      <TrackID TRACK_ID="3" />\n    </FilteredTracks>\n  </Model>\n'
        '  <Settings>\n    <ImageData filename="stack.tif" folder="" width="83" height="61" nslices="1" '
        f'nframes="{FRAMES}" pixelwidth="{PIXEL}" pixelheight="{PIXEL}" voxeldepth="1.0" timeinterval="2.0" />\n'
        "  </Settings>\n</TrackMate>\n"
    )


def spots():
    """The square's centre a frame, as TrackMate gives it: pixel centres at integers."""
    return [(t, *path(t)) for t in range(FRAMES)]


def mark(*args, expect=0):
    r = subprocess.run([ARRAYCONV, "mark", *map(str, args)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert r.returncode == expect, r.stderr
    return r.stderr


def cross_centre(rgb, tolerance=0):
    """(column, row) of the red cross: the column and the row that hold most of its pixels (the mean
    of those within `tolerance` of the most, for thick or smeared bars)."""
    r, g, b = (rgb[..., k].astype(int) for k in range(3))
    red = (r > 150) & (g < 100) & (b < 100)
    assert red.any(), "no red pixel"
    def peak(counts):
        best = counts.max()
        chosen = np.nonzero(counts >= best - tolerance)[0] if tolerance else [int(np.argmax(counts))]
        return float(np.mean(chosen))
    return peak(red.sum(axis=0)), peak(red.sum(axis=1))


@pytest.fixture
def stack(tmp_path):
    file = tmp_path / "stack.tif"
    tifffile.imwrite(file, frames()[:, 0], imagej=True, metadata={"axes": "TYX", "finterval": 2.0})
    return file


@pytest.mark.parametrize("table", ["csv", "csv-micron", "xml"])
def test_every_frame_cross_on_its_own_square(tmp_path, stack, table):
    source = tmp_path / ("spots.xml" if table == "xml" else "spots.csv")
    if table == "xml":
        trackmate_xml(source, spots())
        extra = []
    else:
        trackmate_csv(source, spots(), micron=table == "csv-micron")
        extra = ["--pixel-size", PIXEL] if table == "csv-micron" else []
    out, report = tmp_path / "marked.tif", tmp_path / "report.csv"
    message = mark(stack, source, out, "--report", report, *extra)
    assert f"marked {FRAMES} of {FRAMES} detections on {FRAMES} frames" in message
    with tifffile.TiffFile(out) as tif:
        assert len(tif.pages) == FRAMES
        assert tif.imagej_metadata["frames"] == FRAMES and tif.imagej_metadata["finterval"] == 2.0
        pages = tif.asarray()
    for t in range(FRAMES):
        assert cross_centre(pages[t]) == path(t), f"frame {t}"
    rows = list(csv.DictReader(open(report)))
    assert [int(r["frame"]) for r in rows] == list(range(FRAMES))
    assert {r["status"] for r in rows} == {"marked"}
    if table == "xml":
        assert {r["track"] for r in rows} == {"3"}


def test_two_channel_hyperstack(tmp_path):
    file = tmp_path / "hyper.tif"
    tifffile.imwrite(file, frames(channels=2, shape_channel=1), imagej=True, metadata={"axes": "TCYX"})
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    # Every page kept, each marked with its frame's detections; the hyperstack's layout kept.
    mark(file, table, tmp_path / "all.tif")
    with tifffile.TiffFile(tmp_path / "all.tif") as tif:
        assert len(tif.pages) == 2 * FRAMES
        assert tif.imagej_metadata["channels"] == 2 and tif.imagej_metadata["frames"] == FRAMES
        pages = tif.asarray().reshape(FRAMES, 2, HEIGHT, WIDTH, 3)
    # One channel alone: its pages, its picture under the marks.
    mark(file, table, tmp_path / "one.tif", "--channel", 1)
    with tifffile.TiffFile(tmp_path / "one.tif") as tif:
        assert len(tif.pages) == FRAMES and "channels" not in tif.imagej_metadata
        one = tif.asarray()
    for t in range(FRAMES):
        x, y = path(t)
        assert cross_centre(pages[t, 0]) == cross_centre(pages[t, 1]) == cross_centre(one[t]) == (x, y)
        assert one[t][y + 2, x + 2, 0] == 220 and pages[t, 0][y + 2, x + 2, 0] == 30
    message = mark(file, table, tmp_path / "bad.tif", "--channel", 2, expect=1)
    assert "--channel 2: it has 2 channels (0 to 1)" in message


def test_swapped_z_and_t(tmp_path):
    # The time-lapse saved as a Z-stack; TrackMate then sees one frame of many slices.
    file = tmp_path / "zstack.tif"
    tifffile.imwrite(file, frames()[:, 0], imagej=True, metadata={"axes": "ZYX"})
    table = tmp_path / "spots.csv"
    trackmate_csv(table, [(0, x, y) for (_, x, y) in spots()])
    message = mark(file, table, tmp_path / "out.tif")
    assert "every detection is in frame 0" in message and "Z and T look swapped" in message
    assert f"slices={FRAMES}" in message


def test_frames_counted_from_one(tmp_path, stack):
    table = tmp_path / "spots.csv"
    trackmate_csv(table, [(t + 1, x, y) for (t, x, y) in spots()])
    report = tmp_path / "report.csv"
    message = mark(stack, table, tmp_path / "out.tif", "--report", report, expect=3)
    assert "the frames look counted from 1; give --frame-column NAME-1" in message
    assert "1 in frames the stack lacks" in message
    assert [r["status"] for r in csv.DictReader(open(report))][-1] == "outside"
    # The offset mends it.
    mark(stack, table, tmp_path / "mended.tif", "--frame-column", "FRAME-1")
    with tifffile.TiffFile(tmp_path / "mended.tif") as tif:
        assert cross_centre(tif.pages[3].asarray()) == path(3)


def test_frame_range_to_folder(tmp_path, stack):
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    folder, report = tmp_path / "frames", tmp_path / "report.csv"
    message = mark(stack, table, f"{folder}/", "--frames", "2:4", "--report", report)
    frames = sorted(p.name for p in folder.iterdir() if not p.name.startswith("."))
    assert frames == ["frame_00002.png", "frame_00003.png", "frame_00004.png"]
    for t in (2, 3, 4):
        assert cross_centre(np.asarray(Image.open(folder / f"frame_{t:05d}.png"))) == path(t)
    assert [r["status"] for r in csv.DictReader(open(report))] == ["filtered"] * 2 + ["marked"] * 3 + ["filtered"] * 2
    assert "4 in frames left out by --frames" in message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frames", "report.csv", "spots.csv", "stack.tif"]
    # A second run replaces the folder it wrote.
    mark(stack, table, f"{folder}/", "--frames", "5:5")
    assert sorted(p.name for p in folder.iterdir() if not p.name.startswith(".")) == ["frame_00005.png"]


def decode(movie):
    """Every frame of a movie as RGB, by ffmpeg, and the stream's facts by ffprobe."""
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,nb_read_frames,pix_fmt", "-of", "json", movie],
        capture_output=True, text=True, check=True).stdout)["streams"][0]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    w, h = probe["width"], probe["height"]
    return probe, np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3)


@pytest.mark.parametrize("name,codec", [("movie.mp4", "h264"), ("movie.webm", "vp9")])
def test_movie(tmp_path, stack, name, codec):
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    movie = tmp_path / name
    mark(stack, table, movie, "--fps", 5)
    probe, video = decode(movie)
    assert probe["codec_name"] == codec and probe["pix_fmt"] == "yuv420p"
    assert (probe["width"], probe["height"]) == (WIDTH + 1, HEIGHT + 1)  # padded to even
    assert probe["r_frame_rate"] == "5/1" and int(probe["nb_read_frames"]) == FRAMES
    for t in range(FRAMES):
        # Two pixels wide by default, from (t - 1) / 2 before to t / 2 after: the centre half a pixel
        # on; lossy 4:2:0 coding moves it by at most a pixel.
        x, y = cross_centre(video[t], tolerance=3)
        assert abs(x - (path(t)[0] + 0.5)) <= 1 and abs(y - (path(t)[1] + 0.5)) <= 1, f"frame {t}: {x}, {y}"


def test_animated_webp(tmp_path, stack):
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    out = tmp_path / "anim.webp"
    mark(stack, table, out, "--fps", 4)
    im = Image.open(out)
    assert im.n_frames == FRAMES and im.size == (WIDTH, HEIGHT)
    for t in range(FRAMES):
        im.seek(t)
        assert cross_centre(np.asarray(im.convert("RGB"))) == path(t)  # lossless: exact
        assert im.info["duration"] == 250


@pytest.mark.parametrize("header,frame_of,extra", [
    ("frame,x,y", lambda t: t, []),                                    # trackpy
    (" ,X,Y,Slice", lambda t: t + 1, []),                              # ImageJ, from 1
    ("track_id,t,y,x", lambda t: t, []),                               # napari tracks
    ("index,axis-0,axis-1,axis-2", lambda t: t, []),                   # napari 3-D points
    ("x,y,time", lambda t: t + 10, ["--frame-column", "time-10"]),     # any column, offset
    ("x,y,when", lambda t: t + 0.4, ["--frame-column", "when"]),       # fractional: rounded
])
def test_frame_columns(tmp_path, stack, header, frame_of, extra):
    table = tmp_path / "t.csv"
    names = [h.strip() for h in header.split(",")]
    with open(table, "w") as f:
        f.write(header + "\n")
        for t, x, y in spots():
            # Pixel centres: napari and trackpy count from the centre, ImageJ from the corner.
            value = {"frame": frame_of(t), "Slice": frame_of(t), "t": frame_of(t), "axis-0": frame_of(t),
                     "time": frame_of(t), "when": frame_of(t), "x": x, "X": x + 0.5, "y": y, "Y": y + 0.5,
                     "axis-2": x, "axis-1": y, "track_id": 5, "index": t, "": t}
            f.write(",".join(str(value[n]) for n in names) + "\n")
    report = tmp_path / "r.csv"
    mark(stack, table, tmp_path / "out.tif", "--report", report, "--no-angle", *extra)
    rows = list(csv.DictReader(open(report)))
    assert [int(r["frame"]) for r in rows] == list(range(FRAMES))
    with tifffile.TiffFile(tmp_path / "out.tif") as tif:
        assert cross_centre(tif.pages[5].asarray()) == path(5)


def test_series(tmp_path):
    for t, picture in enumerate(frames()[:, 0]):
        Image.fromarray(picture).save(tmp_path / f"frame_{t:04d}.png")
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    mark("--series", tmp_path / "frame_%04d.png", table, tmp_path / "out.tif")
    with tifffile.TiffFile(tmp_path / "out.tif") as tif:
        pages = tif.asarray()
    assert len(pages) == FRAMES
    for t in range(FRAMES):
        assert cross_centre(pages[t]) == path(t)


@pytest.mark.parametrize("text,says", [
    ('<?xml version="1.0"?>\n<!DOCTYPE t [<!ENTITY a "aaaaaaaaaa">]>\n<TrackMate>&a;</TrackMate>\n',
     "declares entities"),
    ('<?xml version="1.0"?>\n<TrackMate><Model><AllSpots>\n<Spot ID="1" POSITION_X="3" FRAME="0"/>',
     "line 3: a Spot without a number in POSITION_Y"),
    ('<?xml version="1.0"?>\n<TrackMate><Model>\n<AllSpots></Model></TrackMate>\n', "line 3: not well-formed XML"),
    ('<?xml version="1.0"?>\n<svg width="3"/>\n', "not a TrackMate export"),
])
def test_broken_xml_refused(tmp_path, stack, text, says):
    source = tmp_path / "spots.xml"
    source.write_text(text)
    out = tmp_path / "out.tif"
    message = mark(stack, source, out, expect=1)
    assert says in message and str(source) in message
    assert not out.exists()


def test_colour_by_track(tmp_path, stack):
    # Two tracks on the moving square's path, one ten pixels below the other: tracks 0 and 13 take
    # okabe-ito's first and fourth colours; the axis keeps its cyan.
    table = tmp_path / "tracks.csv"
    with open(table, "w") as f:
        f.write("frame,particle,x,y\n")
        for t in range(FRAMES):
            x, y = path(t)
            f.write(f"{t},0,{x},{y}\n{t},13,{x},{y + 10}\n")
    out = tmp_path / "tracks.tif"
    mark(stack, table, out, "--colour-by", "track", "--no-angle", "-L", 3)
    with tifffile.TiffFile(out) as tif:
        pages = tif.asarray()
    colours = {0: (230, 159, 0), 13: (0, 114, 178)}
    for t in (0, 4):
        for track, dy in ((0, 0), (13, 10)):
            x, y = path(t)
            # The horizontal bar's left end, away from the axis line (none: --no-angle).
            assert tuple(pages[t][y + dy, x - 3]) == colours[track], f"frame {t}, track {track}"
    message = mark(stack, table, tmp_path / "one.png", "--colour-by", "track", "--page", 0, expect=2)
    assert "one picture has no tracks" in message


def test_tails(tmp_path, stack):
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    out = tmp_path / "tails.tif"
    mark(stack, table, out, "--tails", 3, "-L", 2)
    with tifffile.TiffFile(out) as tif:
        pages = tif.asarray()
    yellow = lambda rgb: (rgb[..., 0] == 255) & (rgb[..., 1] == 255) & (rgb[..., 2] == 0)
    assert not yellow(pages[0]).any()  # no earlier position yet
    for t in (2, 5):
        tail = yellow(pages[t])
        # The path from frame t - 2 through t - 1 to t: its points on the line, the cross over its end.
        for u in (t - 2, t - 1):
            x, y = path(u)
            assert tail[y, x], f"frame {t}: no tail at frame {u}'s position"
        x, y = path(t - 3)
        assert not tail[y, x], f"frame {t}: the tail reaches back past 3 frames"
        ys, xs = np.nonzero(tail)
        lo, hi = path(t - 2), path(t)
        assert xs.min() >= lo[0] and xs.max() <= hi[0] and ys.min() >= lo[1] and ys.max() <= hi[1]


def test_stack_takes_what_one_picture_takes(tmp_path, stack):
    """Frames read their detections through the reader one picture uses: here a gzipped GeoJSON with
    --where, drawn on every frame as it has no frame column, its report giving the file's numbers."""
    import gzip
    x, y = path(3)
    features = [
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [x + 0.5, y + 0.5]},
         "properties": {"objectType": "detection"}},
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [1.5, 1.5]},
         "properties": {"objectType": "annotation"}},
    ]
    source = tmp_path / "cells.geojson.gz"
    source.write_bytes(gzip.compress(json.dumps({"type": "FeatureCollection", "features": features}).encode()))
    out, report = tmp_path / "marked.tif", tmp_path / "report.csv"
    message = mark(stack, source, out, "--report", report, "--where", "objectType=detection")
    assert "no frame column" in message and "1 detection left out by --where" in message
    with tifffile.TiffFile(out) as tif:
        for t in (0, FRAMES - 1):
            assert cross_centre(tif.pages[t].asarray()) == (x, y), f"frame {t}"
    rows = list(csv.DictReader(open(report)))
    assert [(float(r["table_x"]), float(r["table_y"])) for r in rows] == [(x + 0.5, y + 0.5)]


def read_array(file):
    b = Path(file).read_bytes()
    w, h = int.from_bytes(b[0:2], "little"), int.from_bytes(b[2:4], "little")
    return np.frombuffer(b[8:], np.uint8).reshape(h, w)


@pytest.mark.parametrize("layout", [
    {"name": "classic, little-endian", "byteorder": "<", "bigtiff": False},
    {"name": "classic, big-endian", "byteorder": ">", "bigtiff": False},
    {"name": "BigTIFF, little-endian", "byteorder": "<", "bigtiff": True},
    {"name": "BigTIFF, big-endian", "byteorder": ">", "bigtiff": True},
], ids=lambda layout: layout["name"])
def test_each_page_read_from_its_own_directory(tmp_path, layout):
    # Each page is opened at its directory's offset, found in one walk of the chain; its pictures
    # differ, so a page read from another's place shows, in each header the offset goes into.
    file = tmp_path / "pages.tif"
    pictures = frames()[:, 0]
    with tifffile.TiffWriter(file, byteorder=layout["byteorder"], bigtiff=layout["bigtiff"]) as tif:
        for picture in pictures:
            tif.write(picture, photometric="minisblack", contiguous=False)
    for k in (0, 3, FRAMES - 1):
        subprocess.run([ARRAYCONV, "image-to-array", "--page", str(k), file, tmp_path / "page.arr"], check=True)
        assert np.array_equal(read_array(tmp_path / "page.arr"), pictures[k]), f"page {k}"
    r = subprocess.run([ARRAYCONV, "image-to-array", "--page", str(FRAMES), file, tmp_path / "none.arr"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and f"there is no page {FRAMES}: the file holds {FRAMES}" in r.stderr
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    # Through a stack and back: libtiff's own layout puts each directory after its page.
    mark(file, table, tmp_path / "marked.tif")
    mark(tmp_path / "marked.tif", table, tmp_path / "again.tif")
    for out in ("marked.tif", "again.tif"):
        with tifffile.TiffFile(tmp_path / out) as tif:
            pages = tif.asarray()
        for t in range(FRAMES):
            x, y = path(t)
            assert cross_centre(pages[t]) == (x, y), f"{out}, frame {t}"
            assert pages[t][y + 2, x + 2, 1] == 220 and pages[t][y + 2, x + 12, 1] == 30, f"{out}, frame {t}"


def test_imagej_reads_each_page_where_tifffile_does(tmp_path):
    """ImageJ takes page 0's directory alone and finds every other page's pixels right after it, as
    it writes a stack itself: the marked stack's pages must be stored so, or ImageJ shows each later
    page from the wrong bytes. Each page's sums of red, green and blue, as ImageJ reads them and as
    tifffile does from the page's own directory."""
    from review_cases_test import imagej, need_imagej
    need_imagej()
    file = tmp_path / "hyper.tif"
    tifffile.imwrite(file, frames(channels=2, shape_channel=1), imagej=True, metadata={"axes": "TCYX"})
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    out = tmp_path / "marked.tif"
    mark(file, table, out)
    with tifffile.TiffFile(out) as tif:
        ours = [tuple(int(v) for v in page.asarray().reshape(-1, 3).sum(axis=0)) for page in tif.pages]
    log = imagej(
        f'open("{out}");\n'
        'for (k = 1; k <= nSlices; k++) { setSlice(k); r = 0; g = 0; b = 0;\n'
        '  for (y = 0; y < getHeight(); y++) for (x = 0; x < getWidth(); x++) {\n'
        '    v = getPixel(x, y); r += (v >> 16) & 255; g += (v >> 8) & 255; b += v & 255; }\n'
        '  print("page " + (k - 1) + " " + r + " " + g + " " + b); }\n', tmp_path)
    seen = [tuple(int(v) for v in line.split()[2:5]) for line in log.splitlines() if line.startswith("page ")]
    assert seen == ours, log


@pytest.mark.parametrize("picture", ["stack", "one page"])
def test_tiff_to_a_fifo_is_refused(tmp_path, stack, picture):
    """libtiff goes back in the file to link each directory, which a FIFO cannot take: such a TIFF
    came out broken while the run said it had marked everything."""
    import threading
    source = stack
    if picture == "one page":
        source = tmp_path / "one.tif"
        tifffile.imwrite(source, frames()[0, 0])
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    fifo = tmp_path / "out.tif"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(Path(fifo).read_bytes()))
    reader.start()
    message = mark(source, table, fifo, expect=1)
    try:  # a run that never opened the FIFO leaves the reader waiting in its open
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass
    reader.join()
    assert "a TIFF is written with seeks, which a pipe or device cannot take: give a file" in message
    assert got == [b""]


def one_directory(file, out, keep=None):
    """The stack at `file` as ImageJ (and tifffile's imagej=True) writes one past 4 GiB: page 0's
    directory alone, the other pages' pixels after its own, unlisted. `keep`: the bytes kept."""
    import struct
    b = bytearray(Path(file).read_bytes())
    first = struct.unpack_from("<I", b, 4)[0]
    entries = struct.unpack_from("<H", b, first)[0]
    struct.pack_into("<I", b, first + 2 + 12 * entries, 0)  # no next directory
    Path(out).write_bytes(bytes(b[:keep]))


def test_imagej_stack_of_one_directory(tmp_path, stack):
    table = tmp_path / "spots.csv"
    trackmate_csv(table, spots())
    one = tmp_path / "one.tif"
    one_directory(stack, one)
    with tifffile.TiffFile(one) as tif:
        assert len(tif.pages) == 1 and tif.series[0].shape[0] == FRAMES
    message = mark(one, table, tmp_path / "marked.tif")
    assert f"marked {FRAMES} of {FRAMES} detections on {FRAMES} frames" in message
    with tifffile.TiffFile(tmp_path / "marked.tif") as tif:
        assert len(tif.pages) == FRAMES and tif.imagej_metadata["finterval"] == 2.0
        pages = tif.asarray()
    for t in range(FRAMES):
        x, y = path(t)
        assert cross_centre(pages[t]) == (x, y), f"frame {t}"
        assert pages[t][y + 2, x + 2, 1] == 220 and pages[t][y + 2, x + 12, 1] == 30, f"frame {t}"
    # Cut a page short, the file does not hold the pages its description counts: the page it lists.
    with tifffile.TiffFile(one) as tif:
        pixels_at = tif.pages[0].dataoffsets[0]
    short = tmp_path / "short.tif"
    one_directory(stack, short, keep=pixels_at + (FRAMES - 1) * HEIGHT * WIDTH)
    mark(short, table, tmp_path / "short-marked.tif")
    with tifffile.TiffFile(tmp_path / "short-marked.tif") as tif:
        assert len(tif.pages) == 1


@pytest.mark.parametrize("out", ["marked.tif", "frames/"])
def test_more_workers_than_pages_in_flight(tmp_path, out):
    """Colour frames of 17 MB leave room for two in flight: the other four workers wait, and each page
    done woke only one of them, so once the last page was out two slept for ever."""
    side, count = 2400, 6
    a = np.full((count, side, side), 30, np.uint8)
    rows = []
    for t in range(count):
        x, y = 100 + 400 * t, 200 + 300 * t
        a[t, y - 3 : y + 4, x - 3 : x + 4] = 220
        rows.append((t, x, y))
    tifffile.imwrite(tmp_path / "big.tif", a, imagej=True, metadata={"axes": "TYX"})
    trackmate_csv(tmp_path / "spots.csv", rows)
    r = subprocess.run([ARRAYCONV, "mark", "-j", "15", tmp_path / "big.tif", tmp_path / "spots.csv", f"{tmp_path}/{out}"],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 0, r.stderr
    assert f"marked {count} of {count} detections on {count} frames" in r.stderr
    if out.endswith("/"):
        assert sorted(p.name for p in (tmp_path / out).iterdir() if not p.name.startswith(".")) == [f"frame_{t:05d}.png" for t in range(count)]
    else:
        with tifffile.TiffFile(tmp_path / out) as tif:
            assert len(tif.pages) == count


def test_page_0_of_another_size_and_flip_y(tmp_path):
    """The table is read beside the walk of the pages by what page 0 says of the picture: where the
    first frame written is another page of another height, --flip-y must take that one's."""
    a = frames()[:, 0]
    uniform, odd = tmp_path / "uniform.tif", tmp_path / "odd.tif"
    tifffile.imwrite(uniform, a)
    with tifffile.TiffWriter(odd) as tif:
        tif.write(np.zeros((30, 40), np.uint8))
        for page in a[1:]:
            tif.write(page)
    table = tmp_path / "up.csv"
    trackmate_csv(table, [(t, x, HEIGHT - y) for t, x, y in spots()])
    crosses = {}
    for stack in (uniform, odd):
        out = tmp_path / f"marked-{stack.stem}.tif"
        mark(stack, table, out, "--frames", "1:3", "--flip-y")
        crosses[stack.stem] = [cross_centre(page) for page in tifffile.imread(out)]
    assert len(crosses["odd"]) == 3 and crosses["odd"] == crosses["uniform"]
