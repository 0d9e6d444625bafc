"""Every output kind of arrayconv mark shows one review, in every combination of the options.

At full resolution each output kind is the review PNG of the same run, pixel for pixel: a TIFF, a PPM,
level 0 of OUT.ome.tif and of OUT.tif --pyramid, the .zoom folder's picture and marks layers composed
(PNG tiles; JPEG tiles are lossy), a marked stack's page. Each reduced level of a pyramid is the
--max-size review of that level's size (--thickness and --mark-outline applied at the size shown).

The runs are a covering array over FACTORS: every pair of values of any two factors meets in at least
one run (a greedy cover, the same on every machine). Each run's test id names its values, for example
`geojson-class-outlines-ring-t3-centre`; `pytest --collect-only -q` lists them all.

A new option joins with one line in FACTORS: its name and its values, each an (id, arguments) pair, the
first value being the option's absence. A new output kind joins with one line in OUTPUTS: its id, the
output's name, its own arguments and the reader that gives its pictures, full resolution first, then
each reduced level (or only the first); where an output takes only some runs, say which in ONLY_FOR.
"""
import itertools
import json
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
WIDTH, HEIGHT = 600, 400  # two levels of the TIFF pyramid's 512-pixel tiles


def mark(folder, *args, expect=(0, 3)):
    r = subprocess.run([ARRAYCONV, "mark", "-q", *map(str, args)], cwd=folder, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120)
    assert r.returncode in expect, f"mark {' '.join(map(str, args))}: {r.stderr}"
    return r


def rgb(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def level_side(side, k):
    return max(1, -(-side // (1 << k)))


# The sources: the same picture with a table (classes in a column), GeoJSON (classified polygons and a
# point), a label image, and Cellpose outlines; and two ground truths to compare them with.
def make_sources(d):
    rng = np.random.default_rng(5)
    picture = rng.integers(30, 220, (HEIGHT, WIDTH, 3), dtype=np.uint8)  # no mark colour in it
    Image.fromarray(picture).save(d / "picture.png")
    rows = [((k * 157) % WIDTH + 0.5, (k * 89) % HEIGHT + 0.5, k * 23 % 180, "AB"[k % 2]) for k in range(14)]
    rows.append((599.5, 399.5, 45, "A"))  # at the corner: cut by both edges, at every level
    (d / "table.csv").write_text("x,y,angle,class\n" + "".join(f"{x},{y},{a},{c}\n" for x, y, a, c in rows))
    # A stack of the picture and its mirror; the table's rows on frame 0, three of them on frame 1.
    tifffile.imwrite(d / "stack.tif", np.stack([picture, picture[::-1].copy()]), photometric="rgb")
    (d / "stack.csv").write_text("x,y,angle,class,frame\n" + "".join(f"{x},{y},{a},{c},0\n" for x, y, a, c in rows) +
                                 "".join(f"{x},{y},{a},{c},1\n" for x, y, a, c in rows[:3]))
    features = []
    for k, (x0, y0, x1, y1) in enumerate([(50, 50, 120, 90), (200, 150, 330, 260), (400, 300, 599, 399)]):
        classification = {"name": "AB"[k % 2]}
        if k == 2:
            classification["color"] = [10, 200, 30]  # a class colour of the file's own
        ring = [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]
        features.append({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [ring]},
                         "properties": {"classification": classification}})
    features.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [450, 80]},
                     "properties": {"classification": {"name": "B"}}})
    (d / "detections.geojson").write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    labels = np.zeros((HEIGHT, WIDTH), np.uint8)
    for k, (cx, cy, r) in enumerate([(100, 100, 30), (300, 200, 50), (500, 320, 20), (590, 10, 15)]):
        labels[(xx - cx) ** 2 + (yy - cy) ** 2 <= r * r] = k + 1
    Image.fromarray(labels).save(d / "labels.png")
    (d / "cells_cp_outlines.txt").write_text("10,10,60,10,60,40,10,40\n200,100,260,130,220,190\n")
    # Ground truths: label objects that some detections match and some miss, and points near some
    # of the table's rows and far from every other.
    truth = np.zeros((HEIGHT, WIDTH), np.uint8)
    for k, (cx, cy, r) in enumerate([(102, 98, 30), (265, 205, 55), (157, 92, 15), (480, 330, 20), (40, 25, 18)]):
        truth[(xx - cx) ** 2 + (yy - cy) ** 2 <= r * r] = k + 1
    Image.fromarray(truth).save(d / "truth.png")
    points = [(x + 2, y - 1) for x, y, _, _ in rows[:9:2]] + [(20.5, 380.5), (590.5, 200.5)]
    (d / "truth.csv").write_text("x,y\n" + "".join(f"{x},{y}\n" for x, y in points))


# Each factor's values: (id, arguments). A source's arguments come before the output's name, the
# options' after it.
FACTORS = {
    "source": [("table", ["picture.png", "table.csv", "--class", "class"]),
               ("geojson", ["picture.png", "detections.geojson"]),
               ("labels", ["picture.png", "--labels", "labels.png"]),
               ("cellpose", ["picture.png", "cells_cp_outlines.txt"])],
    "colour_by": [("plain", []), ("class", ["--colour-by", "class"])],
    "outlines": [("", []), ("outlines", ["--outlines"])],
    "mark_outline": [("", []), ("ring", ["--mark-outline"])],
    "thickness": [("t1", []), ("t2", ["--thickness", "2"]), ("t3", ["--thickness", "3"])],
    "centre": [("", []), ("centre", ["--centre-colour", "yellow"])],
    "palette": [("", []), ("tab10", ["--palette", "tab10"]), ("tol", ["--palette", "tol"])],
    "truth": [("", []), ("truth", ["--truth", "in/truth.png"]),
              ("truth-points", ["--truth", "in/truth.csv", "--match-distance", "8", "--tp-colour", "#102030",
                                "--fn-colour", "orange"])],
}


def zoom_levels(folder, count=3):
    """The .zoom folder's picture and marks tiles composed, from the full picture down `count` levels."""
    text = (folder / "picture.dzi").read_text()
    tile, overlap = (int(re.search(name + r'="(\d+)"', text).group(1)) for name in ("TileSize", "Overlap"))
    width, height = (int(re.search(name + r'="(\d+)"', text).group(1)) for name in ("Width", "Height"))
    top = max(width - 1, height - 1).bit_length()  # the full picture's Deep Zoom level
    levels = []
    for k in range(count):
        w, h = level_side(width, k), level_side(height, k)
        out = np.zeros((h, w, 3), np.uint8)
        for layer in ("picture", "marks"):
            for name in os.listdir(folder / f"{layer}_files" / str(top - k)):
                c, r = map(int, re.fullmatch(r"(\d+)_(\d+)\.png", name).groups())
                x0, y0 = max(0, c * tile - overlap), max(0, r * tile - overlap)
                with Image.open(folder / f"{layer}_files" / str(top - k) / name) as im:
                    got = np.asarray(im.convert("RGBA"))
                box = out[y0:y0 + got.shape[0], x0:x0 + got.shape[1]]  # the overlap is the next tile's too
                if layer == "picture":
                    box[...] = got[..., :3]
                else:
                    assert np.all((got[..., 3] == 0) | (got[..., 3] == 255)), "a marks pixel half transparent"
                    box[got[..., 3] == 255] = got[..., :3][got[..., 3] == 255]
        levels.append(out)
    return levels


def ome_levels(path):
    with tifffile.TiffFile(path) as tif:
        return [level.asarray() for level in tif.series[0].levels]


def generic_levels(path):
    with tifffile.TiffFile(path) as tif:
        return [page.asarray() for page in tif.pages]


def stack_page(path):
    return [tifffile.imread(path)[0]]


# id, the output's name, its own arguments, the reader of its pictures (full resolution first).
OUTPUTS = [
    ("tif", "out.tif", [], lambda p: [rgb(p)]),
    ("ppm", "out.ppm", [], lambda p: [rgb(p)]),
    ("ome", "out.ome.tif", [], ome_levels),
    ("pyramid", "pyramid.tif", ["--pyramid"], generic_levels),
    ("zoom", "out.zoom", ["--tile-format", "png", "--tile-size", "64"], zoom_levels),
    ("stack", "stack-out.tif", [], stack_page),
]
# Outputs that take only some runs, by the runs' value ids: a stack's frames come from a table's frame
# column.
ONLY_FOR = {"stack": lambda values: values["source"] == "table"}


def pair_key(names, a, va, b, vb):
    return (a, va, b, vb) if names.index(a) < names.index(b) else (b, vb, a, va)


def covering_array(factors):
    """Runs (a value index a factor) in which every pair of values of any two factors meets."""
    names = list(factors)
    need = {pair_key(names, a, i, b, j) for a, b in itertools.combinations(names, 2)
            for i in range(len(factors[a])) for j in range(len(factors[b]))}
    runs = []
    while need:
        a, i, b, j = min(need)
        run = {a: i, b: j}
        for n in names:
            if n not in run:
                gain = lambda v: sum(pair_key(names, m, run[m], n, v) in need for m in run)
                run[n] = max(range(len(factors[n])), key=lambda v: (gain(v), -v))
        runs.append({n: run[n] for n in names})
        need -= {pair_key(names, x, run[x], y, run[y]) for x, y in itertools.combinations(names, 2)}
    return runs


RUNS = covering_array(FACTORS)


def run_id(run):
    return "-".join(v for v in (FACTORS[n][k][0] for n, k in run.items()) if v)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("combinations")
    make_sources(d)
    return d


@pytest.mark.parametrize("run", RUNS, ids=[run_id(r) for r in RUNS])
def test_every_output_is_the_review(sources, tmp_path, run):
    (tmp_path / "in").symlink_to(sources, target_is_directory=True)
    source_id, source = FACTORS["source"][run["source"]]
    options = [a for n, k in run.items() if n != "source" for a in FACTORS[n][k][1]]
    source = [f"in/{a}" if (sources / a).exists() else a for a in source]
    mark(tmp_path, *source, "review.png", *options)
    review = rgb(tmp_path / "review.png")
    reduced = {}

    def review_of_size(k):
        if k not in reduced:
            side = level_side(max(WIDTH, HEIGHT), k)
            mark(tmp_path, *source, f"review-{side}.png", *options, "--max-size", side)
            reduced[k] = rgb(tmp_path / f"review-{side}.png")
        return reduced[k]

    for kind, name, extra, read in OUTPUTS:
        if kind in ONLY_FOR and not ONLY_FOR[kind]({n: FACTORS[n][k][0] for n, k in run.items()}):
            continue
        if kind == "stack":
            args = ["in/stack.tif", "in/stack.csv", *source[2:]]  # the table's options
        else:
            args = source
        mark(tmp_path, *args, name, *options, *extra)
        pictures = read(tmp_path / name)
        if kind == "zoom":  # the outlines kept for the page's GeoJSON export: the source's own rings
            rings = FACTORS["outlines"][run["outlines"]][0] == "outlines" and source_id != "table"
            assert (tmp_path / name / "outlines.js").exists() == rings
        np.testing.assert_array_equal(pictures[0], review, err_msg=f"{kind} at full resolution")
        for k, level in enumerate(pictures[1:], start=1):
            np.testing.assert_array_equal(level, review_of_size(k), err_msg=f"{kind}: level {k} against --max-size")


def test_the_runs_cover_every_pair():
    names = list(FACTORS)
    for a, b in itertools.combinations(names, 2):
        met = {(r[a], r[b]) for r in RUNS}
        assert met == set(itertools.product(range(len(FACTORS[a])), range(len(FACTORS[b])))), (a, b)


# Regressions, each a case that once gave a review that disagreed with itself.

def points_geojson(path, points):
    features = [{"type": "Feature", "geometry": {"type": "Point", "coordinates": [x, y]},
                 "properties": {"classification": {"name": name}}} for x, y, name in points]
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))


def test_class_coloured_marks_reach_the_zoomable_review(tmp_path):
    # The marks layer took a class-coloured mark for a kind past its palette and left it transparent.
    points_geojson(tmp_path / "points.geojson", [(40, 40, "Tumor"), (100, 60, "Stroma")])
    cells = EXAMPLES / "cells.png"
    mark(tmp_path, cells, "points.geojson", "review.png", "--colour-by", "class")
    mark(tmp_path, cells, "points.geojson", "review.zoom", "--colour-by", "class", "--tile-format", "png")
    review = rgb(tmp_path / "review.png")
    assert np.count_nonzero(np.any(review != rgb(cells), axis=-1)) > 0
    np.testing.assert_array_equal(zoom_levels(tmp_path / "review.zoom", 1)[0], review)


def test_reduced_levels_show_the_higher_kind_over_a_class_colour(tmp_path):
    # A reduced level took the largest byte: a class-coloured bar beat the axis line over it.
    Image.fromarray(np.full((1200, 1200, 3), 90, np.uint8)).save(tmp_path / "flat.png")
    (tmp_path / "one.csv").write_text("x,y,angle,class\n600.5,600.5,30,Tumor\n")
    classes = ["--class", "class", "--colour-by", "class"]
    mark(tmp_path, "flat.png", "one.csv", "review.ome.tif", *classes)
    mark(tmp_path, "flat.png", "one.csv", "review-600.png", *classes, "--max-size", "600")
    level = ome_levels(tmp_path / "review.ome.tif")[1]
    assert tuple(level[300, 300]) == (0, 255, 255)  # the axis over the bar, as at full resolution
    np.testing.assert_array_equal(level, rgb(tmp_path / "review-600.png"))


def test_the_mark_outline_rings_marks_and_not_object_outlines(tmp_path):
    # The ring took every byte from a bar's upwards for a mark: a class-coloured object outline too.
    Image.fromarray(np.full((80, 100, 3), 90, np.uint8)).save(tmp_path / "flat.png")
    ring = [[20, 20], [70, 20], [70, 60], [20, 60], [20, 20]]
    (tmp_path / "one.geojson").write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [ring]},
         "properties": {"classification": {"name": "Tumor"}}}]}))
    black = {}
    for colour_by in ("none", "class"):
        out = f"review-{colour_by}.png"
        mark(tmp_path, "flat.png", "one.geojson", out, "--outlines", "--mark-outline", "-L", "5", "--colour-by", colour_by)
        black[colour_by] = np.all(rgb(tmp_path / out) == 0, axis=-1)
    assert 0 < np.count_nonzero(black["none"]) < 60
    np.testing.assert_array_equal(black["class"], black["none"])
