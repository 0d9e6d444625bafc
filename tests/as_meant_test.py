"""arrayconv mark reads inputs as the user meant them, and its messages say what to do.

Two tables of cases, each a mistake or an input a new user brings (a QuPath export of all objects, a
label image, a tracker's stack, a typo): the first holds the ones that gave a wrong review or a message
that led nowhere, the second the small ones. Each case builds its files, runs mark and checks the status,
standard error and, where it matters, the report.

Run by CTest with ARRAYCONV set to the binary under test.
"""

import csv
import gzip
import json
import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np
import pytest
from PIL import Image

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")
FIXTURES = Path(__file__).resolve().parent / "fixtures"


def run(args, cwd=None):
    return subprocess.run([ARRAYCONV, *map(str, args)], capture_output=True, text=True, timeout=120, cwd=cwd,
                          stdin=subprocess.DEVNULL)


def picture(folder, width=100, height=100):
    path = Path(folder) / "p.png"
    Image.fromarray(np.zeros((height, width), np.uint8)).save(path)
    return path


def write(folder, name, text):
    path = Path(folder) / name
    path.write_text(text)
    return path


def report(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def feature(geometry, object_type, name=None):
    properties = {"objectType": object_type}
    if name:
        properties["classification"] = {"name": name}
    return {"type": "Feature", "geometry": geometry, "properties": properties}


def point(x, y):
    return {"type": "Point", "coordinates": [x, y]}


def square(x, y, side):
    return {"type": "Polygon", "coordinates": [[[x, y], [x + side, y], [x + side, y + side], [x, y + side], [x, y]]]}


def qupath_all_objects(folder, types=("annotation", "detection", "cell", "detection")):
    """QuPath's "export all objects": an annotation drawn around the cells, then the cells."""
    features = [feature(square(5, 5, 80), "annotation", "Tumor")] if "annotation" in types else []
    features += [feature(point(20 + 10 * k, 30), t) for k, t in enumerate(t for t in types if t != "annotation")]
    path = Path(folder) / "objects.geojson"
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    return path


@dataclass
class Case:
    make: Callable          # folder -> the arguments before the output (the output is added last)
    status: int
    says: list = field(default_factory=list)    # texts standard error holds
    never: list = field(default_factory=list)   # texts it must not hold
    statuses: dict = field(default_factory=dict)  # report status -> how many rows have it
    output: str = "o.png"
    then: Callable = None   # folder -> checks of the output
    repeat: int = 1         # runs, for what threads' timing could change
    limits: Callable = None  # run in the child before the tool (resource limits)


def where_takes_one_value(folder):
    return ["--where", "objectType=detection", picture(folder), qupath_all_objects(folder)]


def counts_add_up(folder):
    table = write(folder, "t.csv", "x,y,angle,class\n10,10,0,A\nfoo,12,0,B\n30,30,0,A\n")
    return ["--skip-invalid", "--where", "class=A", "--report", Path(folder) / "r.csv", picture(folder), table]


def where_kept_none(folder):
    return ["--where", "objectType=detections", picture(folder), qupath_all_objects(folder)]


def annotations_only(folder):
    return [picture(folder), qupath_all_objects(folder, types=("annotation",))]


def typo(option):
    return lambda folder: [option, "class", picture(folder), write(folder, "t.csv", "x,y,angle\n5,5,0\n")]


def fixture(name):
    return lambda folder: [picture(folder), FIXTURES / name]


def tiff_stack(folder, name, pixels, axes):
    import tifffile

    path = Path(folder) / name
    tifffile.imwrite(path, pixels, imagej=True, metadata={"axes": axes})
    return path


def trackmate(folder, frames=4):
    rows = "".join(f"{t},{10 + 10 * t},{10 + 10 * t}\n" for t in range(frames))
    return write(folder, "spots.csv", "FRAME,POSITION_X,POSITION_Y\n" + rows)


def eight_bit_stack(folder, frames=4):
    return tiff_stack(folder, "stack.tif", np.zeros((frames, 64, 64), np.uint8), "TYX")


def page_of_a_stack(folder):
    return ["--page", "2", "--report", Path(folder) / "r.csv", eight_bit_stack(folder), trackmate(folder)]


def one_frame_of_a_stack(folder):
    return ["--frames", "3:3", "--report", Path(folder) / "r.csv", eight_bit_stack(folder), trackmate(folder)]


def narrow_stack(folder):
    values = 100 + np.random.default_rng(1).integers(0, 41, (3, 32, 32))
    return [tiff_stack(folder, "narrow.tif", values.astype(np.uint16), "TYX"), trackmate(folder, 3)]


def slices_stack(folder):
    return [tiff_stack(folder, "zyx.tif", np.zeros((4, 64, 64), np.uint8), "ZYX"), trackmate(folder)]


def photo_as_labels(folder):
    """scikit-image's coins, a photo, given as its own label image."""
    from skimage import data

    photo = Path(folder) / "coins.png"
    Image.fromarray(data.coins()).save(photo)
    return [photo, "--labels", photo]


def labels_flipped(folder):
    """Label 1 in rows 10-19 of 600, read upwards: its marker and its outline both at rows 580-589."""
    labels = np.zeros((600, 40), np.uint8)
    labels[10:20, 5:15] = 1
    Image.fromarray(labels).save(Path(folder) / "labels.png")
    Image.fromarray(np.zeros((600, 40), np.uint8)).save(Path(folder) / "p.png")
    return ["--flip-y", "--outlines", "-L", "3", Path(folder) / "p.png", "--labels", Path(folder) / "labels.png"]


def polygon_flipped(folder):
    """A polygon over rows 10.5-19.5 of 600, read upwards: its marker and its outline both at rows 580-589."""
    ring = [[5.5, 10.5], [15.5, 10.5], [15.5, 19.5], [5.5, 19.5], [5.5, 10.5]]
    (Path(folder) / "one.geojson").write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [ring]}, "properties": {}}]}))
    Image.fromarray(np.zeros((600, 40), np.uint8)).save(Path(folder) / "p.png")
    return ["--flip-y", "--outlines", "-L", "3", Path(folder) / "p.png", Path(folder) / "one.geojson"]


def cellpose_named_otherwise(folder):
    """Cellpose's outlines in a file of another name, read as outlines by --from cellpose."""
    write(folder, "cells.txt", "10,10,60,10,60,40,10,40\n200,100,260,130,220,190\n")
    return ["--from", "cellpose", "--outlines", picture(folder, 300, 300), Path(folder) / "cells.txt"]


def outline_rows(folder):
    shown = np.asarray(Image.open(Path(folder) / "o.png").convert("RGB")).astype(int)
    yellow = np.nonzero((shown[:, :, 0] > 200) & (shown[:, :, 1] > 200) & (shown[:, :, 2] < 50))[0]
    red = np.nonzero((shown[:, :, 0] > 200) & (shown[:, :, 1] < 50))[0]
    assert (yellow.min(), yellow.max()) == (580, 589), yellow
    assert 580 <= red.min() and red.max() <= 589, red


def marked_index(index):
    def check_report(folder):
        marked = [r["index"] for r in report(Path(folder) / "r.csv") if r["status"] == "marked"]
        assert marked == [index], marked
    return check_report


def segmentation(folder):
    labels = np.zeros((300, 300), np.uint16)
    for k in range(100):
        y, x = divmod(k, 10)
        labels[y * 30 + 5:y * 30 + 20, x * 30 + 5:x * 30 + 25] = k + 1
    Image.fromarray(labels).save(Path(folder) / "labels.png")
    return [picture(folder, 300, 300), "--labels", Path(folder) / "labels.png"]


ROWS = {
    "labels under --flip-y: the marker and the outline together": Case(
        labels_flipped, 0, ["marked 1 of 1 centre"], then=outline_rows),
    "a polygon under --flip-y: the marker and the outline together": Case(
        polygon_flipped, 0, ["marked 1 of 1 centre"], then=outline_rows),
    "--from cellpose reads outlines whatever the file's name": Case(
        cellpose_named_otherwise, 0, ["marked 2 of 2 centres"]),
    "--where takes one value and leaves the paths": Case(where_takes_one_value, 0, ["marked 2 of 2 centres"]),
    "--where after the paths": Case(
        lambda f: [picture(f), qupath_all_objects(f), "--where", "objectType=cell", "--where", "properties.objectType=cell"],
        0, ["marked 1 of 1 centre"]),
    "an invalid row of another class: counts that add up, status 3": Case(
        counts_add_up, 3, ["marked 2 of 3 centres; 1 invalid row skipped, line 3"], ["outside"],
        {"marked": 2, "invalid": 1}),
    "QuPath's annotations beside detections are left out": Case(
        lambda f: [picture(f), qupath_all_objects(f), "--report", Path(f) / "r.csv"], 0,
        ["marked 3 of 3 centres", "1 of 4 objects left out (annotation 1)", "--where objectType=annotation"],
        statuses={"marked": 3, "filtered": 1}),
    "annotations alone are all taken": Case(annotations_only, 0, ["marked 1 of 1 centre"], ["left out"]),
    "a --where that keeps none names the values its key holds": Case(
        where_kept_none, 0, ['kept none of the 4 detections; objectType holds "detection" (2), "annotation" (1), '
                             '"cell" (1)']),
    "--colur-by names --colour-by": Case(typo("--colur-by"), 2, ["'--colur-by' is not an option of mark; the "
                                                                 "nearest is '--colour-by'"]),
    "--outline names --outlines": Case(typo("--outline"), 2, ["the nearest is '--outlines'"]),
    "--pixelsize names --pixel-size": Case(typo("--pixelsize"), 2, ["the nearest is '--pixel-size'"]),
    "a word near no option is named alone": Case(typo("--zzzzzzzzzz"), 2, ["'--zzzzzzzzzz' is not an option of mark"],
                                                 ["nearest"]),
    "a GeoJSON after a UTF-8 BOM": Case(fixture("bom.geojson"), 0, ["marked 1 of 1 centre"]),
    "a GeoJSON after 70 KiB of line ends": Case(fixture("leading_newlines_70k.geojson"), 0, ["marked 2 of 2 centres"]),
    "a gzipped GeoJSON after 300 spaces": Case(fixture("leading_spaces_300.geojson.gz"), 0, ["marked 2 of 2 centres"]),
    "a gzipped GeoJSON after a UTF-8 BOM": Case(
        lambda f: [picture(f), gzip_of(FIXTURES / "bom.geojson", Path(f) / "bom.geojson.gz")], 0,
        ["marked 1 of 1 centre"]),
    "--page N of a stack with a frame column: that frame's rows": Case(
        page_of_a_stack, 0, ["the rows of frame 2 alone (page 2), 1 of 4", "marked 1 of 1 centre"],
        statuses={"marked": 1, "filtered": 3}, then=marked_index("2")),
    "--frames K:K to one picture: that frame": Case(
        one_frame_of_a_stack, 0, ["the rows of frame 3 alone (page 3), 1 of 4"], statuses={"marked": 1, "filtered": 3},
        then=marked_index("3")),
    "a narrow 16-bit stack to a movie warns as one page does": Case(
        narrow_stack, 0, ["the samples span only 100..140 of 0..65535", "--range auto"], output="o.mp4"),
    "a stack of slices says they are taken as the frames": Case(
        slices_stack, 0, ["zyx.tif: its 4 slices taken as the frames"], output="o.tif"),
    "a picture given as a label image is warned of": Case(
        photo_as_labels, 0, ["looks like a picture, not a label image"]),
    "a segmentation's labels are not": Case(segmentation, 0, ["marked 100 of 100 centres"], ["looks like a picture"]),
}


def gzip_of(source, target):
    target.write_bytes(gzip.compress(source.read_bytes()))
    return target


def check(case, folder):
    args = case.make(folder)
    for _ in range(case.repeat):
        done = subprocess.run([ARRAYCONV, "mark", *map(str, args), str(Path(folder) / case.output)], capture_output=True,
                              text=True, timeout=120, stdin=subprocess.DEVNULL, preexec_fn=case.limits)
        assert done.returncode == case.status, done.stderr
        for text in case.says:
            assert text in done.stderr, done.stderr
        for text in case.never:
            assert text not in done.stderr, done.stderr
    if case.then:
        case.then(folder)
    if case.statuses:
        rows = report(Path(folder) / "r.csv")
        seen = {}
        for r in rows:
            seen[r["status"]] = seen.get(r["status"], 0) + 1
        assert seen == case.statuses, rows


@pytest.mark.parametrize("name", list(ROWS))
def test_read_as_meant(name, tmp_path):
    check(ROWS[name], tmp_path)


# The second table: the small ones.

def labels_of(folder, values):
    import tifffile

    path = Path(folder) / "labels.tif"
    tifffile.imwrite(path, values)
    return path


def float64_labels(folder):
    return [picture(folder, 40, 30), "--labels", labels_of(folder, np.ones((30, 40), np.float64))]


def empty_labels(folder):
    return [picture(folder, 40, 30), "--labels", labels_of(folder, np.zeros((30, 40), np.uint16))]


TRACKMATE_XML = ('<?xml version="1.0" encoding="{encoding}"?>\n<TrackMate version="7.11.1"><Model><AllSpots nspots="1">\n'
                 '<SpotsInFrame frame="0"><Spot ID="1" POSITION_X="3" POSITION_Y="4" FRAME="{frame}" '
                 'VISIBILITY="1"/></SpotsInFrame>\n</AllSpots></Model></TrackMate>\n')


def negative_frame(folder):
    return [eight_bit_stack(folder), write(folder, "spots.xml", TRACKMATE_XML.format(encoding="UTF-8", frame="-5"))]


def utf16_xml(folder):
    path = Path(folder) / "spots.xml"
    path.write_bytes(TRACKMATE_XML.format(encoding="UTF-16", frame="0").encode("utf-16"))
    return [picture(folder), path]


def gzip_padded(folder):
    path = Path(folder) / "t.csv.gz"
    path.write_bytes(gzip.compress(b"x,y,angle\n5,5,0\n6,7,0\n") + bytes(4096))
    return [picture(folder), path]


def series_width(folder):
    return ["--series", Path(folder) / "frame_%02147483648d.png", trackmate(folder)]


def pages_of_two_sizes(folder):
    import tifffile

    path = Path(folder) / "mixed.tif"
    with tifffile.TiffWriter(path) as tif:
        tif.write(np.zeros((64, 64), np.uint8))
        for _ in range(40):
            tif.write(np.zeros((32, 32), np.uint8))
    return [path, trackmate(folder)]


def full_disk_stack(folder):
    return [eight_bit_stack(folder, 8), trackmate(folder, 8)]


def limit_file_size():
    import resource
    import signal

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))


SMALL = {
    "64-bit float labels are named so": Case(float64_labels, 1, ["holds 64-bit float samples"], ["32-bit"]),
    "an all-zero label image names itself": Case(empty_labels, 0, ["labels.tif: no objects"], ["arrayconv: : "]),
    'FRAME="-5" is a negative frame': Case(negative_frame, 1, ['FRAME "-5" is negative'], ["neither"], output="o.tif"),
    "UTF-16 XML is no Excel table": Case(utf16_xml, 1, ["UTF-16 XML", "iconv"], ["Excel"]),
    "zeros after a gzip member are padding": Case(gzip_padded, 0, ["marked 2 of 2 centres"]),
    "--series with a width past any file name": Case(series_width, 1, ["width is at most 999"], output="o.tif"),
    "the first page of another size is named, whatever the threads": Case(
        pages_of_two_sizes, 1, ["page 1 is 32 x 32 pixels"], output="o.tif", repeat=5),
    "a full disk while writing a stack names the stack": Case(
        full_disk_stack, 1, ["o.tif: "], output="o.tif", limits=limit_file_size),
}


@pytest.mark.parametrize("name", list(SMALL))
def test_small_ones(name, tmp_path):
    check(SMALL[name], tmp_path)


def module_env():
    if not os.environ.get("CENTREMARK_PYTHONPATH"):
        pytest.skip("the Python module is not built")
    return dict(os.environ, PYTHONPATH=os.environ["CENTREMARK_PYTHONPATH"], PYTHONDONTWRITEBYTECODE="1")


def test_python_reads_frames_and_tracks_and_names_its_keywords(tmp_path):
    table = write(tmp_path, "spots.csv", "FRAME,TRACK_ID,POSITION_X,POSITION_Y\n0,7,10,10\n1,7,12,11\n2,,20,20\n")
    code = ("import warnings, centremark\n"
            "with warnings.catch_warnings(record=True) as w:\n"
            "    warnings.simplefilter('always')\n"
            f"    d = centremark.read_detections({str(table)!r})\n"
            "print(list(d['frame']), list(d['track']))\n"
            "print([str(x.message) for x in w])\n")
    done = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, env=module_env(), timeout=60)
    assert done.returncode == 0, done.stderr
    frames, said = done.stdout.split("\n")[:2]
    assert frames == "[0, 1, 2] [7, 7, -1]", done.stdout
    assert "from_=" in said and "--" not in said, said
