"""Predictions against a ground truth: `arrayconv mark --truth` and `centremark.match`.

The counts are proven against an independent optimal assignment computed here: scipy's
linear_sum_assignment over the full IoU matrix (numpy's pair counts of two label images) or the
full distance matrix, on label images with known misses, shifts, splits and merges, and on
random ones. Every object's IoU lies well away from the threshold, but in the case that shows the
threshold is inclusive. Polygons' pixel sets are proven against scikit-image's own rasterisation.

Run by CTest with ARRAYCONV set to the binary under test and, in the plain build, the module on
PYTHONPATH (the module's tests are skipped without it).
"""

import json
import os
import subprocess

import numpy as np
import pytest
import skimage.draw
from PIL import Image
from scipy.optimize import linear_sum_assignment

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")

try:
    import centremark
except ImportError:
    centremark = None
needs_module = pytest.mark.skipif(centremark is None, reason="the Python module is not built here")


# The reference -------------------------------------------------------------------------------

def iou_matrix(pred, truth):
    """IoU of every prediction label against every truth label (rows and columns by growing label)."""
    p_values, p = np.unique(pred, return_inverse=True)
    t_values, t = np.unique(truth, return_inverse=True)
    counts = np.zeros((len(p_values), len(t_values)), np.int64)
    np.add.at(counts, (p.ravel(), t.ravel()), 1)
    area_p, area_t = counts.sum(axis=1), counts.sum(axis=0)
    inter = counts[1:, 1:] if p_values[0] == 0 and t_values[0] == 0 else None
    assert inter is not None, "both images have background"
    union = area_p[1:, None] + area_t[None, 1:] - inter
    return inter / union


def reference_iou(pred, truth, threshold):
    """(tp, fp, fn, summed IoU, {prediction: truth}) of the assignment with the largest summed IoU
    among pairs at or above the threshold."""
    iou = iou_matrix(pred, truth)
    eligible = np.where(iou >= threshold, iou, 0.0)
    rows, cols = linear_sum_assignment(eligible, maximize=True)
    pairs = {int(r): int(c) for r, c in zip(rows, cols) if iou[r, c] >= threshold}
    tp = len(pairs)
    return tp, iou.shape[0] - tp, iou.shape[1] - tp, sum(iou[r, c] for r, c in pairs.items()), pairs


def reference_points(pred, truth, distance):
    """(tp, summed distance) of the most pairs within the distance, then the least summed distance."""
    d = np.hypot(pred[:, None, 0] - truth[None, :, 0], pred[:, None, 1] - truth[None, :, 1])
    cost = np.where(d <= distance, d, 1e9)
    rows, cols = linear_sum_assignment(cost)
    kept = d[rows, cols] <= distance
    return int(kept.sum()), float(d[rows, cols][kept].sum())


# Helpers ---------------------------------------------------------------------------------------

def save_labels(path, labels):
    Image.fromarray(labels.astype(np.uint16)).save(path)
    return str(path)


def picture(tmp_path, shape):
    path = tmp_path / "picture.png"
    Image.fromarray(np.full(shape, 60, np.uint8)).save(path)
    return str(path)


def mark(tmp_path, *args, status=(0, 3)):
    """Runs mark with a report and metrics: (report rows as dicts, metrics, stderr)."""
    report, metrics = tmp_path / "report.csv", tmp_path / "metrics.json"
    r = subprocess.run([ARRAYCONV, "mark", *args, "--report", str(report), "--metrics", str(metrics)],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert r.returncode in status, r.stderr
    lines = report.read_text().splitlines()
    head = lines[0].split(",")
    return [dict(zip(head, line.split(","))) for line in lines[1:]], json.loads(metrics.read_text()), r.stderr


def squares(shape, boxes):
    """A label image of rectangles (row0, col0, rows, cols), labelled in the order given from 1."""
    labels = np.zeros(shape, np.int32)
    for k, (r, c, h, w) in enumerate(boxes, 1):
        labels[r:r + h, c:c + w] = k
    return labels


def known_errors():
    """Truth: a grid of 12 x 12 squares. Predictions: each group of them changed in a known way;
    returns (predictions, truth, expected tp, fp, fn at IoU 0.5)."""
    truth_boxes = [(20 * i + 4, 20 * j + 4, 12, 12) for i in range(10) for j in range(10)]
    pred_boxes, tp, fp, fn = [], 0, 0, 0
    for k, (r, c, h, w) in enumerate(truth_boxes):
        group = k % 10
        if group in (0, 1, 2):      # found as it is
            pred_boxes.append((r, c, h, w)); tp += 1
        elif group == 3:            # missed
            fn += 1
        elif group == 4:            # shifted by 2: IoU 120 / 168 = 0.71
            pred_boxes.append((r, c + 2, h, w)); tp += 1
        elif group == 5:            # shifted by 8: IoU 48 / 240 = 0.2
            pred_boxes.append((r + 8, c, h, w)); fp += 1; fn += 1
        elif group == 6:            # split 8 + 4: IoU 0.67 and 0.33
            pred_boxes += [(r, c, h, 8), (r, c + 8, h, 4)]; tp += 1; fp += 1
        elif group == 7:            # grown by 2 all round: IoU 144 / 256 = 0.56
            pred_boxes.append((r - 2, c - 2, h + 4, w + 4)); tp += 1
        elif group == 8:            # merged with its right-hand neighbour (group 9): IoU 0.375 each
            pred_boxes.append((r, c, h, w + 20)); fp += 1; fn += 2
    pred_boxes += [(2 + 20 * i, 201, 10, 10) for i in range(5)]  # false detections beside the grid
    fp += 5
    rng = np.random.default_rng(7)
    truth = squares((200, 220), [truth_boxes[k] for k in rng.permutation(len(truth_boxes))])
    pred = squares((200, 220), [pred_boxes[k] for k in rng.permutation(len(pred_boxes))])
    return pred, truth, tp, fp, fn


def random_labels(rng, shape, count, size):
    boxes = [(int(rng.integers(0, shape[0] - size)), int(rng.integers(0, shape[1] - size)),
              int(rng.integers(size // 2, size)), int(rng.integers(size // 2, size))) for _ in range(count)]
    return squares(shape, boxes)


# Regions ---------------------------------------------------------------------------------------

def test_known_errors_counted_as_the_optimal_assignment(tmp_path):
    pred, truth, tp, fp, fn = known_errors()
    ref_tp, ref_fp, ref_fn, ref_sum, pairs = reference_iou(pred, truth, 0.5)
    assert (ref_tp, ref_fp, ref_fn) == (tp, fp, fn)
    rows, metrics, err = mark(tmp_path, picture(tmp_path, pred.shape), "--labels", save_labels(tmp_path / "p.png", pred),
                              str(tmp_path / "out.png"), "--truth", save_labels(tmp_path / "t.png", truth))
    assert (metrics["tp"], metrics["fp"], metrics["fn"]) == (tp, fp, fn)
    assert metrics["mean_matched_iou"] == pytest.approx(ref_sum / tp)
    assert metrics["precision"] == pytest.approx(tp / (tp + fp)) and metrics["recall"] == pytest.approx(tp / (tp + fn))
    assert f"tp {tp}, fp {fp}, fn {fn}: precision {tp / (tp + fp):.3f}, recall {tp / (tp + fn):.3f}" in err
    # Each prediction row names the truth object of the reference's pair; the FN rows follow.
    n = int(pred.max())
    for k, row in enumerate(rows[:n]):
        assert row["status"] == ("tp" if k in pairs else "fp")
        assert row["truth_index"] == (str(pairs[k]) if k in pairs else "")
    missed = sorted(set(range(int(truth.max()))) - set(pairs.values()))
    assert [r["status"] for r in rows[n:]] == ["fn"] * len(missed)
    assert [int(r["truth_index"]) for r in rows[n:]] == missed
    assert [int(r["index"]) for r in rows] == list(range(len(rows)))


@needs_module
@pytest.mark.parametrize("seed,threshold", [(1, 0.5), (2, 0.3), (4, 0.2)])
def test_random_overlaps_match_scipy(tmp_path, seed, threshold):
    """Crowded random rectangles: at low thresholds an object meets several, and only an optimal
    assignment gives the reference's counts and summed IoU."""
    rng = np.random.default_rng(seed)
    for _ in range(50):  # a crowd whose IoUs all lie away from the threshold
        truth = relabel(random_labels(rng, (160, 160), 120, 24))
        pred = relabel(random_labels(rng, (160, 160), 120, 24))
        if np.abs(iou_matrix(pred, truth) - threshold).min() >= 0.003:
            break
    else:
        pytest.fail("no crowd away from the threshold")
    tp, fp, fn, total, _ = reference_iou(pred, truth, threshold)
    got = centremark.match(pred, truth, iou=threshold)
    assert (got["tp"], got["fp"], got["fn"]) == (tp, fp, fn)
    assert np.nansum(got["iou"]) == pytest.approx(total)
    _, metrics, _ = mark(tmp_path, picture(tmp_path, pred.shape), "--labels", save_labels(tmp_path / "p.png", pred),
                         str(tmp_path / "out.png"), "--truth", save_labels(tmp_path / "t.png", truth),
                         "--match-iou", str(threshold))
    assert (metrics["tp"], metrics["fp"], metrics["fn"]) == (tp, fp, fn)
    assert metrics["mean_matched_iou"] * tp == pytest.approx(total)


def relabel(labels):
    """Labels 1..n for the objects that survived being painted over."""
    values, inverse = np.unique(labels, return_inverse=True)
    return inverse.reshape(labels.shape).astype(np.int32)


@pytest.mark.parametrize("threshold,tp", [("0.5", 1), ("0.50001", 0)])
def test_the_threshold_is_inclusive(tmp_path, threshold, tp):
    """12 x 12 squares 4 columns apart: IoU 96 / 192, exactly one half."""
    truth = squares((20, 30), [(4, 2, 12, 12)])
    pred = squares((20, 30), [(4, 6, 12, 12)])
    assert iou_matrix(pred, truth)[0, 0] == 0.5
    _, metrics, _ = mark(tmp_path, picture(tmp_path, pred.shape), "--labels", save_labels(tmp_path / "p.png", pred),
                         str(tmp_path / "out.png"), "--truth", save_labels(tmp_path / "t.png", truth),
                         "--match-iou", threshold)
    assert (metrics["tp"], metrics["fp"], metrics["fn"]) == (tp, 1 - tp, 1 - tp)
    if centremark:
        assert centremark.match(pred, truth, iou=float(threshold))["tp"] == tp


# (polygons on a grid of columns x rows, 40 pixels apart, each of `vertices`; the larger set's
# positions, past a megabyte, are read back from the temporary file they go to)
POLYGON_SETS = [dict(name="twelve", columns=4, rows=3, vertices=7),
                dict(name="3000 of 60 vertices", columns=60, rows=50, vertices=60)]


@pytest.mark.parametrize("case", POLYGON_SETS, ids=[c["name"] for c in POLYGON_SETS])
def test_polygons_take_the_pixels_whose_centre_lies_inside(tmp_path, case):
    """Random polygons as GeoJSON against the label image scikit-image rasterises from them (a
    pixel's centre at its whole row and column there): every pair IoU 1."""
    rng = np.random.default_rng(5)
    columns, count, n = case["columns"], case["columns"] * case["rows"], case["vertices"]
    shape = (40 * case["rows"], 40 * columns)
    labels = np.zeros(shape, np.int32)
    features = []
    for k in range(count):
        cx, cy = 20 + 40 * (k % columns) + rng.uniform(-3, 3), 20 + 40 * (k // columns) + rng.uniform(-3, 3)
        angles = np.sort(rng.uniform(0, 2 * np.pi, n))
        radii = rng.uniform(6, 16, n)
        # As floats, which the positions are kept as: both sides then take the same pixel centres.
        xs = (cx + radii * np.cos(angles)).astype(np.float32).astype(float)
        ys = (cy + radii * np.sin(angles)).astype(np.float32).astype(float)
        rr, cc = skimage.draw.polygon(ys - 0.5, xs - 0.5, shape)
        labels[rr, cc] = k + 1
        ring = [[float(x), float(y)] for x, y in zip(xs, ys)]
        features.append({"type": "Feature", "properties": {},
                         "geometry": {"type": "Polygon", "coordinates": [ring + [ring[0]]]}})
    geojson = tmp_path / "truth.geojson"
    geojson.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    rows, metrics, _ = mark(tmp_path, picture(tmp_path, shape), "--labels", save_labels(tmp_path / "p.png", labels),
                            str(tmp_path / "out.png"), "--truth", str(geojson), "--match-iou", "1")
    assert (metrics["tp"], metrics["fp"], metrics["fn"]) == (count, 0, 0)
    assert [int(r["truth_index"]) for r in rows] == list(range(count))
    assert metrics["mean_matched_iou"] == 1


# Points ----------------------------------------------------------------------------------------

def write_points(path, points, classes=None):
    with open(path, "w") as f:
        f.write("x,y" + (",class" if classes is not None else "") + "\n")
        for k, (x, y) in enumerate(points):
            f.write(f"{x!r},{y!r}" + (f",{classes[k]}" if classes is not None else "") + "\n")
    return str(path)


@pytest.mark.parametrize("seed", [11, 12])
def test_points_take_the_most_pairs_then_the_least_distance(tmp_path, seed):
    """Clusters of points closer than the distance, so that many pairings compete."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(10, 190, (40, 2))
    truth = np.concatenate([c + rng.normal(0, 2.5, (int(rng.integers(1, 5)), 2)) for c in centres])
    pred = np.concatenate([c + rng.normal(0, 2.5, (int(rng.integers(1, 5)), 2)) for c in centres])
    distance = 4.0
    d = np.hypot(pred[:, None, 0] - truth[None, :, 0], pred[:, None, 1] - truth[None, :, 1])
    assert not np.any(np.abs(d - distance) < 1e-3)
    tp, total = reference_points(pred, truth, distance)
    args = [picture(tmp_path, (200, 200)), write_points(tmp_path / "p.csv", pred), str(tmp_path / "out.png"),
            "--truth", write_points(tmp_path / "t.csv", truth), "--no-angle", "--match-distance", str(distance)]
    rows, metrics, _ = mark(tmp_path, *args)
    assert (metrics["tp"], metrics["fp"], metrics["fn"]) == (tp, len(pred) - tp, len(truth) - tp)
    assert metrics["mean_matched_distance"] * tp == pytest.approx(total, rel=1e-5)
    assert metrics["mean_matched_iou"] is None and metrics["match_distance"] == distance
    if centremark:
        got = centremark.match(pred, truth, distance=distance)
        assert got["tp"] == tp and np.nansum(got["distance"]) == pytest.approx(total, rel=1e-5)


# (pixels inside: a prediction point's pixel against the truth's label squares)
POINT_CASES = [
    dict(name="one point in a region", points=[(10.5, 10.5)], status=["tp"], truth_index=["0"], fn=1),
    dict(name="the point nearest the centroid wins", points=[(6.2, 6.2), (10.1, 10.9)], status=["fp", "tp"],
         truth_index=["", "0"], fn=1),
    dict(name="a point outside every region", points=[(30.5, 5.5)], status=["fp"], truth_index=[""], fn=2),
    dict(name="each region its own point", points=[(10.5, 10.5), (30.5, 30.5)], status=["tp", "tp"],
         truth_index=["0", "1"], fn=0),
]


@pytest.mark.parametrize("case", POINT_CASES, ids=[c["name"] for c in POINT_CASES])
def test_points_against_regions(tmp_path, case):
    truth = squares((40, 40), [(5, 5, 12, 12), (25, 25, 12, 12)])  # centroids (11, 11) and (31, 31)
    rows, metrics, _ = mark(tmp_path, picture(tmp_path, truth.shape), write_points(tmp_path / "p.csv", case["points"]),
                            str(tmp_path / "out.png"), "--no-angle", "--truth", save_labels(tmp_path / "t.png", truth))
    n = len(case["points"])
    assert [r["status"] for r in rows[:n]] == case["status"]
    assert [r["truth_index"] for r in rows[:n]] == case["truth_index"]
    assert metrics["fn"] == case["fn"] and len(rows) == n + case["fn"]
    if centremark:
        got = centremark.match(np.array(case["points"], float), truth)
        assert list(got["status"]) == case["status"]


def test_a_point_in_two_regions_takes_the_nearer_centroid(tmp_path):
    """Two overlapping truth polygons; the point lies in both, nearer the second's centroid."""
    def square(x, y, s):
        return {"type": "Feature", "properties": {},
                "geometry": {"type": "Polygon", "coordinates": [[[x, y], [x + s, y], [x + s, y + s], [x, y + s], [x, y]]]}}
    geojson = tmp_path / "truth.geojson"
    geojson.write_text(json.dumps({"type": "FeatureCollection", "features": [square(2, 2, 20), square(12, 12, 20)]}))
    rows, metrics, _ = mark(tmp_path, picture(tmp_path, (40, 40)), write_points(tmp_path / "p.csv", [(18.5, 18.5)]),
                            str(tmp_path / "out.png"), "--no-angle", "--truth", str(geojson))
    assert rows[0]["status"] == "tp" and rows[0]["truth_index"] == "1"
    assert [r["truth_index"] for r in rows[1:]] == ["0"]


def test_flip_y_turns_both_sides(tmp_path):
    """--flip-y reads the truth's polygons upwards as it reads the predictions: a point inside a
    square, both measured from the bottom edge, lies inside it in the picture too."""
    ring = [[5, 2], [15, 2], [15, 12], [5, 12], [5, 2]]
    geojson = tmp_path / "truth.geojson"
    geojson.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": [ring]}}]}))
    for flip, y in ((["--flip-y"], "32.5"), ([], "7.5")):
        rows, _, _ = mark(tmp_path, picture(tmp_path, (40, 40)), write_points(tmp_path / "p.csv", [(10.5, 7.5)]),
                          str(tmp_path / "out.png"), "--no-angle", "--truth", str(geojson), *flip)
        assert (rows[0]["status"], rows[0]["y"]) == ("tp", y)


# The files, the filters and the refusals ------------------------------------------------------

def test_classes_filters_and_fn_rows(tmp_path):
    pred = write_points(tmp_path / "p.csv", [(10, 10), (50, 50), (90, 90)], ["a", "b", "a"])
    truth = write_points(tmp_path / "t.csv", [(10.5, 10), (50, 51), (70, 70), (90, 90)], ["a", "a", "b", "skip"])
    rows, metrics, _ = mark(tmp_path, picture(tmp_path, (100, 100)), pred, str(tmp_path / "out.png"), "--no-angle",
                            "--class", "class", "--truth", truth, "--truth-class", "class", "--truth-where", "class=a",
                            "--truth-where", "class=a", "--match-distance", "2")
    # The truth's 3rd and 4th objects are filtered out: they take no part, and are no FN.
    assert [r["status"] for r in rows] == ["tp", "tp", "fp"]
    assert metrics["classes"] == {"a": {"a": 1, "b": 1}}
    rows, metrics, _ = mark(tmp_path, picture(tmp_path, (100, 100)), pred, str(tmp_path / "out.png"), "--no-angle",
                            "--truth", truth, "--match-distance", "2")
    assert [(r["index"], r["status"], r["x"], r["y"], r["truth_index"]) for r in rows[3:]] == [("3", "fn", "70", "70", "2")]
    assert [r["distance"] for r in rows[:3]] == ["0.5", "1", "0"]
    assert "classes" not in metrics
    # Without a report the detections are let go early; the metrics keep their classes.
    metrics_path = tmp_path / "alone.json"
    subprocess.run([ARRAYCONV, "mark", picture(tmp_path, (100, 100)), pred, str(tmp_path / "out.png"), "--no-angle",
                    "--class", "class", "--truth", truth, "--truth-class", "class", "--match-distance", "2",
                    "--metrics", str(metrics_path)], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    assert json.loads(metrics_path.read_text())["classes"] == {"a": {"a": 1, "b": 1}, "skip": {"a": 1}}


def test_refusals(tmp_path):
    shape = (30, 40)
    pic = picture(tmp_path, shape)
    out = tmp_path / "out.png"
    out.write_bytes(b"before")
    points = write_points(tmp_path / "p.csv", [(5, 5)])

    def run(*args):
        r = subprocess.run([ARRAYCONV, "mark", pic, points, str(out), "--no-angle", *args], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL)
        return r.returncode, r.stderr

    small = save_labels(tmp_path / "small.png", np.ones((10, 12), np.int32))
    status, err = run("--truth", small)
    assert status == 1 and "12 x 10" in err and "40 x 30" in err
    status, err = run("--truth", points)
    assert status == 2 and "--match-distance" in err
    status, err = run("--metrics", str(tmp_path / "m.json"))
    assert status == 2 and "--truth" in err
    assert out.read_bytes() == b"before"
    empty = tmp_path / "empty.csv"
    empty.write_text("x,y\n")
    status, err = run("--truth", str(empty), "--match-distance", "3")
    assert status == 0 and err.count("truth holds no objects") == 1 and "tp 0, fp 1, fn 0" in err
    assert "recall n/a" in err


def test_zoom_carries_each_kind_and_the_fn_rows(tmp_path):
    """The .zoom's data: each detection's kind, the FNs as detections after the predictions, the
    kinds' colours and density layers, for the page's legend and its FP/FN tour."""
    import base64
    import re
    pred = write_points(tmp_path / "p.csv", [(10, 10), (50, 50), (90, 90)])
    truth = write_points(tmp_path / "t.csv", [(10.5, 10), (70, 70)])
    out = tmp_path / "out.zoom"
    r = subprocess.run([ARRAYCONV, "mark", picture(tmp_path, (100, 100)), pred, str(out), "--no-angle", "--truth", truth,
                        "--match-distance", "2", "--fn-colour", "#123456"], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    if r.returncode != 0 and "npm ci" in r.stderr:
        pytest.skip("the page is not installed here")
    assert r.returncode == 0, r.stderr
    data = json.loads(re.search(r"window.reviewDetections = (\{.*\});", (out / "detections.js").read_text(), re.S).group(1))
    column = lambda name, kind: np.frombuffer(base64.b64decode(data[name]), kind)
    assert data["count"] == 4 and data["kindNames"] == ["tp", "fp", "fn"]
    assert list(column("kind", "<i4")) == [1, 2, 2, 3]
    assert list(column("x", "<f4")) == [10, 50, 90, 70]
    assert '"fn": "#123456"' in (out / "review-data.js").read_text()
    density = json.loads(re.search(r"window.reviewDensity = (\{.*\});", (out / "density.js").read_text(), re.S).group(1))
    assert [int(np.frombuffer(base64.b64decode(layer), "<u4").sum()) for layer in density["kinds"]] == [1, 2, 1]


# Stacks, series and movies: frame by frame --------------------------------------------------

def write_frame_points(path, points, frames):
    with open(path, "w") as f:
        f.write("x,y,frame\n")
        for (x, y), t in zip(points, frames):
            f.write(f"{x!r},{y!r},{t}\n")
    return str(path)


def stack_file(path, frames, shape):
    import tifffile
    pixels = np.stack([np.full(shape, 40 + 30 * t, np.uint8) for t in range(frames)])
    tifffile.imwrite(path, pixels, imagej=True, metadata={"axes": "TYX"})
    return pixels


def moving_points(rng, frames):
    """Per frame: predictions and a truth near them, with misses and false ones."""
    pred, truth = [], []
    for t in range(frames):
        centres = rng.uniform(8, 72, (int(rng.integers(4, 9)), 2))
        truth.append(centres + rng.normal(0, 1.5, centres.shape))
        keep = rng.random(len(centres)) > 0.25
        pred.append(np.concatenate([centres[keep], rng.uniform(8, 72, (int(rng.integers(0, 3)), 2))]))
    return pred, truth


@pytest.mark.parametrize("seed", [21, 22])
def test_frames_matched_frame_by_frame(tmp_path, seed):
    """A stack's comparison: each frame's counts those of the optimal assignment of that frame
    alone, the totals their sums, and each written frame the very picture that one picture's
    comparison of that frame gives."""
    rng = np.random.default_rng(seed)
    frames, distance = 4, 3.0
    pixels = stack_file(tmp_path / "stack.tif", frames, (80, 80))
    pred, truth = moving_points(rng, frames)
    frame_of = lambda sides: np.concatenate([[t] * len(s) for t, s in enumerate(sides)])
    pred_csv = write_frame_points(tmp_path / "p.csv", np.concatenate(pred), frame_of(pred))
    truth_csv = write_frame_points(tmp_path / "t.csv", np.concatenate(truth), frame_of(truth))
    out = tmp_path / "frames/"
    rows, metrics, err = mark(tmp_path, str(tmp_path / "stack.tif"), pred_csv, str(out) + "/", "--no-angle",
                              "--truth", truth_csv, "--match-distance", str(distance))
    expected = [reference_points(p, t, distance)[0] for p, t in zip(pred, truth)]
    got = [(f["frame"], f["tp"], f["fp"], f["fn"]) for f in metrics["frames"]]
    assert got == [(t, tp, len(pred[t]) - tp, len(truth[t]) - tp) for t, tp in enumerate(expected)]
    assert (metrics["tp"], metrics["fp"], metrics["fn"]) == tuple(sum(g[i] for g in got) for i in (1, 2, 3))
    assert f"tp {metrics['tp']}, fp {metrics['fp']}, fn {metrics['fn']}" in err
    # The report: every prediction tp or fp on its frame, then the FNs with theirs.
    n = sum(map(len, pred))
    assert [r["frame"] for r in rows[:n]] == [str(t) for t in frame_of(pred)]
    assert sum(r["status"] == "tp" for r in rows[:n]) == metrics["tp"]
    fns = rows[n:]
    assert [r["status"] for r in fns] == ["fn"] * metrics["fn"] and [int(r["index"]) for r in fns] == list(range(n, len(rows)))
    truth_frames = frame_of(truth)
    assert all(int(r["frame"]) == truth_frames[int(r["truth_index"])] for r in fns)
    # Each frame against one picture's comparison of the same frame.
    for t in range(frames):
        Image.fromarray(pixels[t]).save(tmp_path / "page.png")
        single = tmp_path / "single.png"
        subprocess.run([ARRAYCONV, "mark", str(tmp_path / "page.png"), write_points(tmp_path / "pt.csv", pred[t]),
                        str(single), "--no-angle", "--truth", write_points(tmp_path / "tt.csv", truth[t]),
                        "--match-distance", str(distance)], check=True, capture_output=True, stdin=subprocess.DEVNULL)
        assert np.array_equal(np.array(Image.open(out / f"frame_{t:05d}.png")), np.array(Image.open(single))), t


# (a label stack of 3 frames; the predictions' points)
LABEL_STACK_CASES = [
    dict(name="a page a frame", pages=3, points=[(10, 10, 0), (30, 30, 0), (10, 10, 1), (50, 20, 2)],
         status=["tp", "fp", "tp", "tp"], fn=[(2, "2")]),
    dict(name="one page for every frame", pages=1, points=[(10, 10, 0), (10, 10, 2)],
         status=["tp", "tp"], fn=[(1, "1")]),
]


@pytest.mark.parametrize("case", LABEL_STACK_CASES, ids=[c["name"] for c in LABEL_STACK_CASES])
@pytest.mark.parametrize("output", ["out.tif", "out.webm", "frames/"])
def test_a_label_stack_truth_page_by_page(tmp_path, case, output):
    import tifffile
    stack_file(tmp_path / "stack.tif", 3, (40, 60))
    pages = np.zeros((3, 40, 60), np.uint16)
    pages[:, 6:14, 6:14] = 4   # under (10, 10) on every frame
    pages[2, 16:24, 46:56] = 9  # frame 2 alone, (50.5, 19.5)
    labels = pages[:case["pages"]]
    tifffile.imwrite(tmp_path / "labels.tif", labels[0] if case["pages"] == 1 else labels, photometric="minisblack")
    points = case["points"]
    rows, metrics, _ = mark(tmp_path, str(tmp_path / "stack.tif"),
                            write_frame_points(tmp_path / "p.csv", [p[:2] for p in points], [p[2] for p in points]),
                            f"{tmp_path}/{output}", "--no-angle", "--truth", str(tmp_path / "labels.tif"))
    n = len(points)
    assert [r["status"] for r in rows[:n]] == case["status"]
    # The FNs: each label object missed, at its centroid, on its frame (the truth index counts
    # the objects of the pages compared, frame after frame).
    assert [(int(r["frame"]), r["truth_index"]) for r in rows[n:]] == case["fn"]
    assert metrics["mean_matched_iou"] is None and len(metrics["frames"]) == 3
    if output != "frames/":
        return
    # Each frame, its FNs' outlines too, as one picture's comparison with that frame's page.
    for t in range(3):
        Image.fromarray(np.full((40, 60), 40 + 30 * t, np.uint8)).save(tmp_path / "page.png")
        save_labels(tmp_path / "page_labels.png", labels[t if case["pages"] == 3 else 0])
        mine = [p[:2] for p in points if p[2] == t]
        subprocess.run([ARRAYCONV, "mark", str(tmp_path / "page.png"), write_points(tmp_path / "pt.csv", mine),
                        str(tmp_path / "single.png"), "--no-angle", "--truth", str(tmp_path / "page_labels.png")],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        assert np.array_equal(np.array(Image.open(tmp_path / f"frames/frame_{t:05d}.png")),
                              np.array(Image.open(tmp_path / "single.png"))), t


def test_frames_refusals(tmp_path):
    import tifffile
    stack_file(tmp_path / "stack.tif", 3, (30, 40))
    out = tmp_path / "out.tif"
    out.write_bytes(b"before")
    framed = write_frame_points(tmp_path / "p.csv", [(5, 5)], [1])

    def run(points, *args):
        r = subprocess.run([ARRAYCONV, "mark", str(tmp_path / "stack.tif"), points, str(out), "--no-angle", *args],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
        return r.returncode, r.stderr

    status, err = run(framed, "--truth", framed)
    assert status == 2 and "--match-distance" in err
    status, err = run(write_points(tmp_path / "bare.csv", [(5, 5)]), "--truth", framed, "--match-distance", "2")
    assert status == 1 and "no frame column" in err and "--frames K:K" in err
    tifffile.imwrite(tmp_path / "two.tif", np.zeros((2, 30, 40), np.uint16), photometric="minisblack")
    status, err = run(framed, "--truth", str(tmp_path / "two.tif"))
    assert status == 1 and "2 pages" in err and "3 frames" in err
    assert out.read_bytes() == b"before"


# A folder or a manifest: each picture against its own truth -----------------------------------

def test_a_folder_and_a_manifest_compare_each_picture_with_its_own_truth(tmp_path):
    """--truth-suffix finds each picture's truth where its table is, a manifest's truth column
    names it (a row without one is reviewed alone); each picture's metrics lie beside its output,
    and --metrics sums the batch."""
    sides = {"a": ([(10, 10), (50, 50)], [(10.5, 10), (70, 70)]),  # tp 1, fp 1, fn 1
             "b": ([(20, 20)], [(20, 21)])}                        # tp 1
    for stem, (pred, truth) in sides.items():
        Image.fromarray(np.full((100, 100), 60, np.uint8)).save(tmp_path / f"{stem}.png")
        write_points(tmp_path / f"{stem}.csv", pred)
        write_points(tmp_path / f"{stem}_truth.csv", truth)
    summary = tmp_path / "batch.json"

    def run(*args):
        r = subprocess.run([ARRAYCONV, "mark", "--no-angle", "--match-distance", "2", "--metrics", str(summary), *args],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        return json.loads(summary.read_text()), r.stderr

    got, err = run("--out-dir", str(tmp_path / "out"), "--truth-suffix", "_truth.csv",
                   str(tmp_path / "a.png"), str(tmp_path / "b.png"))
    counts = lambda m: (m["tp"], m["fp"], m["fn"])
    assert counts(got) == (2, 1, 1) and "2 compared with their truths: tp 2, fp 1, fn 1" in err
    assert [(p["image"], counts(p)) for p in got["pictures"]] == [
        (str(tmp_path / "a.png"), (1, 1, 1)), (str(tmp_path / "b.png"), (1, 0, 0))]
    for stem in sides:
        beside = json.loads((tmp_path / "out" / f"{stem}.metrics.json").read_text())
        assert counts(beside) == counts(got["pictures"][0 if stem == "a" else 1])
    manifest = tmp_path / "jobs.csv"
    manifest.write_text("image,centres,output,truth\n"
                        f"{tmp_path}/a.png,{tmp_path}/a.csv,{tmp_path}/m/a.ome.tif,{tmp_path}/a_truth.csv\n"
                        f"{tmp_path}/b.png,{tmp_path}/b.csv,{tmp_path}/m/b.png,\n")
    got, err = run("--manifest", str(manifest))
    assert counts(got) == (1, 1, 1) and len(got["pictures"]) == 1
    assert (tmp_path / "m" / "a.metrics.json").exists() and not (tmp_path / "m" / "b.metrics.json").exists()


def test_a_batch_refuses_what_it_cannot_compare(tmp_path):
    Image.fromarray(np.full((30, 30), 60, np.uint8)).save(tmp_path / "a.png")
    write_points(tmp_path / "a.csv", [(5, 5)])
    write_points(tmp_path / "a_truth.csv", [(5, 5)])
    (tmp_path / "jobs.csv").write_text(f"image,centres,output\n{tmp_path}/a.png,{tmp_path}/a.csv,{tmp_path}/o.png\n")
    row = f"{tmp_path}/a.png,{tmp_path}/a.csv,{tmp_path}/o.EXT,{tmp_path}/a_truth.csv\n"
    (tmp_path / "twice.csv").write_text("image,centres,output,truth\n" + row.replace("EXT", "png") + row.replace("EXT", "tif"))
    cases = [
        (["--out-dir", str(tmp_path / "out"), "--truth", str(tmp_path / "a_truth.csv"), str(tmp_path / "a.png")], 2,
         "--truth-suffix"),
        (["--truth-suffix", "_truth.csv", str(tmp_path / "a.png"), str(tmp_path / "a.csv"), str(tmp_path / "o.png")], 2,
         "--out-dir"),
        (["--manifest", str(tmp_path / "jobs.csv"), "--match-distance", "2"], 2, "no truth column"),
        (["--manifest", str(tmp_path / "twice.csv"), "--match-distance", "2"], 2, "would both have their metrics in"),
        (["--out-dir", str(tmp_path / "out"), "--truth-suffix", "_truth.csv", str(tmp_path / "a.png")], 1,
         "--match-distance"),
    ]
    for args, status, says in cases:
        r = subprocess.run([ARRAYCONV, "mark", "--no-angle", *args], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == status and says in r.stderr, (args, r.stderr)
