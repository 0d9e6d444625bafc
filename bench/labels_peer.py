"""The peers of bench/detections.sh, each in a process of its own so that its peak memory is its own.

  labels_peer.py make W H N OUT.tif              a uint32 label image of about N blobs (untimed)
  labels_peer.py regionprops LABELS.tif OUT.csv   skimage's regionprops_table: prints its seconds
  labels_peer.py json FILE.geojson               json.load: prints its seconds
  labels_peer.py inflate FILE.gz                 zlib inflating the file in 1 MiB chunks: prints its seconds
  labels_peer.py compare OURS.csv PEER.csv       report rows against regionprops: prints the worst differences
"""
import math
import sys
import time
import zlib

import numpy as np


def make(w, h, n, out):
    import tifffile
    rng = np.random.default_rng(5)
    labels = np.zeros((h, w), np.uint32)
    side = int(math.sqrt(w * h / n))
    k = 0
    # One blob a cell of a grid: an ellipse at a random angle, so every object has its own value.
    for y0 in range(0, h - side + 1, side):
        rows = np.arange(side)[:, None] + 0.5
        for x0 in range(0, w - side + 1, side):
            k += 1
            t = rng.uniform(0, math.pi)
            a, b = side * rng.uniform(0.25, 0.45), side * rng.uniform(0.12, 0.25)
            cols = np.arange(side)[None, :] + 0.5
            dx, dy = cols - side / 2, rows - side / 2
            u = dx * math.cos(t) - dy * math.sin(t)
            v = dx * math.sin(t) + dy * math.cos(t)
            block = labels[y0:y0 + side, x0:x0 + side]
            block[(u / a) ** 2 + (v / b) ** 2 <= 1] = k
    tifffile.imwrite(out, labels)
    print(k)


def regionprops(path, out):
    import skimage.measure
    import tifffile
    labels = tifffile.imread(path)
    t0 = time.perf_counter()
    table = skimage.measure.regionprops_table(labels, properties=("label", "centroid", "orientation"))
    seconds = time.perf_counter() - t0
    with open(out, "w") as f:
        f.write("label,x,y,angle\n")
        for k in range(len(table["label"])):
            f.write("%d,%.9g,%.9g,%.9g\n" % (table["label"][k], table["centroid-1"][k] + 0.5, table["centroid-0"][k] + 0.5,
                                             math.degrees(table["orientation"][k]) + 90))
    print("%.3f" % seconds)


def json_load(path):
    import json
    t0 = time.perf_counter()
    with open(path) as f:
        json.load(f)
    print("%.3f" % (time.perf_counter() - t0))


def inflate(path):
    t0 = time.perf_counter()
    z = zlib.decompressobj(31)
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            z.decompress(chunk)
    print("%.3f" % (time.perf_counter() - t0))


def compare(ours, peer):
    a = np.genfromtxt(ours, delimiter=",", names=True, dtype=None, encoding=None)
    b = np.genfromtxt(peer, delimiter=",", names=True)
    x = np.abs(a["x"] - b["x"].astype(np.float32)) / np.maximum(1, np.abs(b["x"]))
    y = np.abs(a["y"] - b["y"].astype(np.float32)) / np.maximum(1, np.abs(b["y"]))
    d = np.abs(a["angle"] - b["angle"]) % 180
    d = np.minimum(d, 180 - d)
    ok = ~np.isnan(a["angle"]) & (np.abs(np.abs(b["angle"] - 90) - 45) > 1e-9)  # regionprops' +pi/4 case aside
    steps = max(x.max(), y.max()) / 2**-23
    print("%d objects; centres within %.2f float32 steps; axes within %.2g degrees" % (len(b), steps, d[ok].max()))


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "make":
        make(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif what == "regionprops":
        regionprops(sys.argv[2], sys.argv[3])
    elif what == "json":
        json_load(sys.argv[2])
    elif what == "inflate":
        inflate(sys.argv[2])
    elif what == "compare":
        compare(sys.argv[2], sys.argv[3])
