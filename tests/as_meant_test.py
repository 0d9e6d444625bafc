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
import shutil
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


ROWS = {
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
}


def gzip_of(source, target):
    target.write_bytes(gzip.compress(source.read_bytes()))
    return target


def check(case, folder):
    args = case.make(folder)
    done = run(["mark", *args, Path(folder) / case.output])
    assert done.returncode == case.status, done.stderr
    for text in case.says:
        assert text in done.stderr, done.stderr
    for text in case.never:
        assert text not in done.stderr, done.stderr
    if case.statuses:
        rows = report(Path(folder) / "r.csv")
        seen = {}
        for r in rows:
            seen[r["status"]] = seen.get(r["status"], 0) + 1
        assert seen == case.statuses, rows


@pytest.mark.parametrize("name", list(ROWS))
def test_read_as_meant(name, tmp_path):
    check(ROWS[name], tmp_path)
