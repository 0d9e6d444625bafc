"""Detections as other programs write them, read by arrayconv and by centremark.read_detections.

Label images come from scikit-image (a thresholded bundled photo, labelled) and are compared with its
regionprops_table; GeoJSON comes from Shapely and geopandas in QuPath's 0.3 and 0.4 shapes and is
compared with Shapely's centroids and with regionprops' orientation of the rasterised shape.

Run by CTest with ARRAYCONV set to the binary under test and the module on PYTHONPATH.
"""

import gzip
import json
import math
import os
import subprocess

import numpy as np
import pytest
import skimage.data
import skimage.draw
import skimage.filters
import skimage.io
import skimage.measure
import skimage.segmentation
from shapely import affinity
from shapely.geometry import MultiPolygon, Point, Polygon, mapping

import centremark

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")


def report(tmp_path, *args):
    """The rows of mark's report for these arguments, as dicts."""
    out = tmp_path / "report.csv"
    r = subprocess.run([ARRAYCONV, "mark", *args, "--report", str(out)], capture_output=True, text=True)
    assert r.returncode in (0, 3), r.stderr
    lines = out.read_text().splitlines()
    head = lines[0].split(",")
    return [dict(zip(head, line.split(","))) for line in lines[1:]], r.stderr


def axis_apart(a, b):
    d = abs(a - b) % 180
    return min(d, 180 - d)


def skimage_angle(orientation):
    """regionprops' orientation (radians from the rows axis) in the tool's convention."""
    return math.degrees(orientation) + 90


def orientation_of(orientation, a, b, c):
    """regionprops' orientation, except where the two variances of its inertia tensor [[a, b], [b, c]]
    are equal: there it returns +pi/4 whatever the sign of the covariance, while its own formula,
    which holds everywhere else, gives the axis."""
    return orientation if a != c else 0.5 * math.atan2(-2 * b, c - a)


@pytest.mark.parametrize("dtype,name", [(np.uint16, "labels.png"), (np.uint32, "labels.tif"), (np.uint8, "labels.tif")])
def test_labels_of_a_photo_match_regionprops(tmp_path, dtype, name):
    photo = skimage.data.coins()
    labels = skimage.measure.label(photo > skimage.filters.threshold_otsu(photo))
    if dtype == np.uint8:
        labels = labels % 256  # values repeat: a value is one object, wherever its pixels are
    labels = labels.astype(dtype)
    table = skimage.measure.regionprops_table(labels, properties=("label", "centroid", "orientation", "inertia_tensor"))
    skimage.io.imsave(tmp_path / name, labels, check_contrast=False)
    skimage.io.imsave(tmp_path / "photo.png", photo)

    direct = centremark.read_labels(labels)
    np.testing.assert_array_equal(direct["label"], table["label"])
    rows, _ = report(tmp_path, str(tmp_path / "photo.png"), "--labels", str(tmp_path / name), str(tmp_path / "out.png"))
    assert len(rows) == len(table["label"])
    for k in range(len(rows)):
        for got in (direct["x"][k], float(rows[k]["x"])):
            assert got == pytest.approx(np.float32(table["centroid-1"][k] + 0.5), rel=2**-23)
        for got in (direct["y"][k], float(rows[k]["y"])):
            assert got == pytest.approx(np.float32(table["centroid-0"][k] + 0.5), rel=2**-23)
        if not math.isnan(direct["angle"][k]):
            a, b, c = (table[f"inertia_tensor-{i}"][k] for i in ("0-0", "0-1", "1-1"))
            orientation = orientation_of(table["orientation"][k], a, b, c)
            assert axis_apart(direct["angle"][k], skimage_angle(orientation)) < 1e-3, k


def shapes():
    """Ellipses every 15 degrees, some with holes, one pair as a MultiPolygon, all in y-down pixels."""
    out = []
    for k in range(12):
        e = affinity.scale(Point(0, 0).buffer(1, 32), 18, 7)
        e = affinity.rotate(e, -15 * k, origin=(0, 0))  # y down: a turn counter-clockwise on screen
        e = affinity.translate(e, 40 + 60 * (k % 6), 40 + 60 * (k // 6))
        if k % 3 == 1:
            e = e.difference(Point(e.centroid.x + 3, e.centroid.y - 1).buffer(2.5))
        out.append((e, 15 * k))
    pair = MultiPolygon([Polygon([(10, 150), (30, 150), (30, 160), (10, 160)]),
                         Polygon([(40, 150), (60, 150), (60, 160), (40, 160)])])
    out.append((pair, 0))
    return out


def qupath_feature(geometry, k, version):
    name, colour = ("Tumor", [200, 0, 0]) if k % 2 == 0 else ("Stroma", [0, 150, 0])
    if version == "0.3":
        props = {"object_type": "detection", "isLocked": False,
                 "classification": {"name": name, "colorRGB": -16777216 + (colour[0] << 16) + (colour[1] << 8) + colour[2]},
                 "measurements": [{"name": "Area", "value": geometry.area}, {"name": "k", "value": k}]}
    else:
        props = {"objectType": "detection",
                 "classification": {"name": name, "color": colour},
                 "measurements": {"Area": geometry.area, "k": k}}
    return {"type": "Feature", "id": f"id-{k}", "geometry": mapping(geometry), "properties": props}


@pytest.mark.parametrize("version", ["0.3", "0.4"])
def test_qupath_geojson_centroids_classes_and_orientation(tmp_path, version):
    items = shapes()
    features = [qupath_feature(g, k, version) for k, (g, _) in enumerate(items)]
    path = tmp_path / "cells.geojson.gz"
    with gzip.open(path, "wt") as f:
        json.dump(features if version == "0.4" else {"type": "FeatureCollection", "features": features}, f)
    got = centremark.read_detections(str(path))
    assert got["classes"] == ["Tumor", "Stroma"]
    np.testing.assert_array_equal(got["class"], [k % 2 for k in range(len(items))])
    for k, (g, angle) in enumerate(items):
        assert got["x"][k] == pytest.approx(g.centroid.x, abs=1e-4)
        assert got["y"][k] == pytest.approx(g.centroid.y, abs=1e-4)
        assert axis_apart(got["angle"][k], angle) < 0.5, (k, got["angle"][k])
        # Against regionprops on the rasterised shape (pixel (i, j) covers [i, i + 1)).
        if k < 12:
            mask = np.zeros((200, 400), np.uint8)
            rings = [g.exterior] if g.geom_type == "Polygon" else []
            xs, ys = np.array(rings[0].xy)
            rr, cc = skimage.draw.polygon(ys - 0.5, xs - 0.5, mask.shape)
            mask[rr, cc] = 1
            for hole in g.interiors:
                hx, hy = np.array(hole.xy)
                rr, cc = skimage.draw.polygon(hy - 0.5, hx - 0.5, mask.shape)
                mask[rr, cc] = 0
            props = skimage.measure.regionprops(mask)[0]
            t = props.inertia_tensor
            orientation = orientation_of(props.orientation, t[0, 0], t[0, 1], t[1, 1])
            assert axis_apart(got["angle"][k], skimage_angle(orientation)) < 1.5, k
            assert got["x"][k] == pytest.approx(props.centroid[1] + 0.5, abs=0.1)

    tumour = centremark.read_detections(str(path), where={"classification.name": "Tumor"})
    assert len(tumour["x"]) == (len(items) + 1) // 2
    pic = tmp_path / "pic.png"
    skimage.io.imsave(pic, np.zeros((200, 400), np.uint8), check_contrast=False)
    rows, err = report(tmp_path, str(pic), str(path), str(tmp_path / "out.png"), "--colour-by", "class",
                       "--where", "classification.name=Tumor", "--outlines")
    assert [r["status"] for r in rows] == ["marked" if k % 2 == 0 else "filtered" for k in range(len(items))]
    assert [r["class"] for r in rows] == ["Tumor" if k % 2 == 0 else "Stroma" for k in range(len(items))]
    assert 'class "Tumor": 7 detections, #c80000' in err and "Stroma" not in err  # a legend of what is drawn
    out = skimage.io.imread(tmp_path / "out.png")
    assert (out.reshape(-1, 3) == [200, 0, 0]).all(axis=1).any()  # the class colour is drawn


def test_geopandas_file_and_centres_to_array(tmp_path):
    gpd = pytest.importorskip("geopandas")
    items = shapes()
    frame = gpd.GeoDataFrame({"objectType": ["detection"] * len(items), "k": list(range(len(items)))},
                             geometry=[g for g, _ in items])
    path = tmp_path / "frame.geojson"
    frame.to_file(path, driver="GeoJSON")
    centres = tmp_path / "c.arr"
    r = subprocess.run([ARRAYCONV, "centres-to-array", str(path), str(centres), "--where", "k=3"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    got = centremark.read_centres(str(centres))
    assert got.shape == (1, 3)
    assert got[0, 0] == pytest.approx(items[3][0].centroid.x, abs=1e-4)
    assert axis_apart(got[0, 2], items[3][1]) < 0.5


def test_python_reads_tables_and_refuses_with_the_reason(tmp_path):
    table = tmp_path / "t.csv"
    table.write_text("centroid-0,centroid-1,orientation,kind\n10,20,0,a\n5,6,1.5707963,b\n")
    got = centremark.read_detections(str(table), **{"class": "kind"})
    assert list(got["x"]) == [20.5, 6.5]
    assert got["angle"][0] == pytest.approx(90)
    assert got["classes"] == ["a", "b"]
    bad = tmp_path / "bad.geojson"
    bad.write_text('{"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]}}')
    with pytest.raises(ValueError, match="a ring of 3 positions"):
        centremark.read_detections(str(bad))
    with pytest.raises(ValueError, match="negative|object numbers"):
        centremark.read_labels(np.array([[0, -1]]))


@pytest.mark.parametrize("thickness,max_size", [(1, 0), (3, 0), (2, 700)])
def test_label_outlines_are_scikit_image_inner_boundaries(tmp_path, thickness, max_size):
    # 2100 x 1000 RGB: bands of about 170 rows, so boundaries are found band by band.
    rng = np.random.default_rng(3)
    labels = np.zeros((1000, 2100), np.uint16)
    for k in range(1, 400):
        r, c = rng.integers(0, 1000), rng.integers(0, 2100)
        rr, cc = skimage.draw.ellipse(r, c, rng.integers(3, 30), rng.integers(3, 30), labels.shape, rng.uniform(0, 3))
        labels[rr, cc] = k  # later objects cover earlier ones, so objects touch
    skimage.io.imsave(tmp_path / "labels.png", labels, check_contrast=False)
    skimage.io.imsave(tmp_path / "pic.png", np.zeros(labels.shape, np.uint8), check_contrast=False)
    args = [str(tmp_path / "pic.png"), "--labels", str(tmp_path / "labels.png"), str(tmp_path / "out.png"), "--outlines",
            "--thickness", str(thickness), "-L", "1"]
    if max_size:
        args += ["--max-size", str(max_size)]
    report(tmp_path, *args)
    out = skimage.io.imread(tmp_path / "out.png")
    boundary = skimage.segmentation.find_boundaries(labels, connectivity=1, mode="inner") & (labels > 0)
    if max_size:
        # A reduced pixel shows an outline where any pixel of its box is one.
        h, w = out.shape[:2]
        # View pixel i covers the source columns [i W / w, (i + 1) W / w), rounded down.
        rows = np.searchsorted(np.arange(h) * labels.shape[0] // h, np.arange(labels.shape[0]), side="right") - 1
        cols = np.searchsorted(np.arange(w) * labels.shape[1] // w, np.arange(labels.shape[1]), side="right") - 1
        reduced = np.zeros((h, w), bool)
        np.logical_or.at(reduced, (rows[:, None], cols[None, :]), boundary)
        boundary = reduced
    # A mark of thickness t reaches (t - 1) / 2 pixels towards smaller rows and columns, t / 2 towards larger.
    grown = np.zeros_like(boundary)
    h, w = boundary.shape
    for dy in range(-((thickness - 1) // 2), thickness // 2 + 1):
        for dx in range(-((thickness - 1) // 2), thickness // 2 + 1):
            grown[max(dy, 0):h + min(dy, 0), max(dx, 0):w + min(dx, 0)] |= \
                boundary[max(-dy, 0):h - max(dy, 0), max(-dx, 0):w - max(dx, 0)]
    yellow = (out == [255, 255, 0]).all(axis=2)
    marks = (out != 0).any(axis=2) & ~yellow
    assert not (yellow & ~grown).any()
    assert not (grown & ~yellow & ~marks).any()


def test_mark_refuses_what_it_cannot_review(tmp_path):
    skimage.io.imsave(tmp_path / "pic.png", np.zeros((20, 30), np.uint8), check_contrast=False)
    skimage.io.imsave(tmp_path / "small.png", np.ones((20, 29), np.uint16), check_contrast=False)
    skimage.io.imsave(tmp_path / "rgb.png", np.ones((20, 30, 3), np.uint8), check_contrast=False)
    (tmp_path / "open.geojson").write_text(
        '{"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]}}')
    cases = [
        (["--labels", "small.png", "out.png"], 1, "the label image is 29 x 20 pixels and the picture 30 x 20"),
        (["--labels", "rgb.png", "out.png"], 1, "one channel of object numbers"),
        (["--labels", "small.png", "c.csv", "out.png"], 2, "with --labels, one picture takes IMAGE OUTPUT"),
        (["open.geojson", "out.png"], 1, "feature 1: a ring that does not close"),
        (["open.geojson", "out.png", "--where", "nothing"], 2, "takes KEY=VALUE"),
        (["open.geojson", "out.png", "--colour-by", "track"], 2, "one picture has no tracks"),
        (["open.geojson", "out.png", "--colour-by", "shape"], 2, "is class, track or none"),
    ]
    for args, status, message in cases:
        r = subprocess.run([ARRAYCONV, "mark", "pic.png", *args], capture_output=True, text=True, cwd=tmp_path)
        assert r.returncode == status and message in r.stderr, (args, r.returncode, r.stderr)
        assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("source", ["table", "geojson"])
def test_report_keeps_the_source_values_exactly_past_memory(tmp_path, source):
    """The report's table_x, table_y and table_angle are each detection's own values, bit for bit,
    also where there are so many that they were kept in a temporary file while the picture was made;
    and where no temporary file can be made, nothing is written and the reason is given."""
    n = 70000  # past the values kept in memory
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 50, (n, 2))
    angle = rng.uniform(-90, 90, n)
    if source == "table":
        path = tmp_path / "t.csv"
        path.write_text("x,y,angle\n" + "".join("%r,%r,%r\n" % (a, b, c) for (a, b), c in zip(xy, angle)))
    else:
        path = tmp_path / "t.geojson"
        features = [{"type": "Feature", "properties": {},
                     "geometry": {"type": "Point", "coordinates": [float(a), float(b)]}} for a, b in xy]
        path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
        angle = np.full(n, np.nan)
    picture = tmp_path / "p.png"
    skimage.io.imsave(picture, np.zeros((50, 50), np.uint8), check_contrast=False)
    rows, _ = report(tmp_path, str(picture), str(path), str(tmp_path / "out.png"))
    assert len(rows) == n
    assert [float(r["table_x"]) for r in rows] == list(xy[:, 0])
    assert [float(r["table_y"]) for r in rows] == list(xy[:, 1])
    got = np.array([float(r["table_angle"]) for r in rows])
    assert np.array_equal(got, angle, equal_nan=True)

    out = tmp_path / "again.png"
    r = subprocess.run([ARRAYCONV, "mark", str(picture), str(path), str(out), "--report", str(tmp_path / "r2.csv")],
                       capture_output=True, text=True, env={**os.environ, "TMPDIR": str(tmp_path / "missing")})
    assert r.returncode == 1
    assert "cannot make a temporary file for the report's table columns" in r.stderr
    assert not out.exists() and not (tmp_path / "r2.csv").exists()


PALETTES = {  # each palette's first four colours, as --palette names it
    "okabe-ito": [(230, 159, 0), (86, 180, 233), (0, 158, 115), (0, 114, 178)],
    "tab10": [(31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40)],
    "tol": [(68, 119, 170), (238, 102, 119), (34, 136, 51), (204, 187, 68)],
}


@pytest.mark.parametrize("palette", [None, *PALETTES])
def test_classes_take_the_palette_in_order(tmp_path, palette):
    """Four classes, the first with a colour of its own in the file: without --palette it keeps that colour
    and the others take okabe-ito's first three; with --palette every class takes the palette's colours in
    order, the file's colour too. Tracks and the axis are apart (no palette colour is black or yellow)."""
    colours = {"A": [200, 0, 0]}
    features = [{"type": "Feature", "geometry": {"type": "Point", "coordinates": [20.5 + 40 * k, 20.5]},
                 "properties": {"objectType": "detection",
                                "classification": {"name": name, **({"color": colours[name]} if name in colours
                                                                     else {})}}}
                for k, name in enumerate("ABCD")]
    path = tmp_path / "cells.geojson"
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    pic = tmp_path / "pic.png"
    skimage.io.imsave(pic, np.full((40, 160), 128, np.uint8), check_contrast=False)
    args = ["--colour-by", "class", "--no-angle", "-L", "5"] + (["--palette", palette] if palette else [])
    rows, err = report(tmp_path, str(pic), str(path), str(tmp_path / "out.png"), *args)
    out = skimage.io.imread(tmp_path / "out.png")
    want = PALETTES[palette] if palette else [(200, 0, 0), *PALETTES["okabe-ito"][:3]]
    got = [tuple(int(v) for v in out[20, 17 + 40 * k]) for k in range(4)]  # each horizontal bar's left end
    assert got == want, err
    for k, name in enumerate("ABCD"):
        assert f'class "{name}": 1 detection, #%02x%02x%02x' % want[k] in err


def test_an_unknown_palette_is_refused(tmp_path):
    r = subprocess.run([ARRAYCONV, "mark", "a.png", "a.csv", "o.png", "--palette", "viridis"], capture_output=True,
                       text=True, cwd=tmp_path)
    assert r.returncode == 2 and "okabe-ito, tab10 or tol" in r.stderr, r.stderr
