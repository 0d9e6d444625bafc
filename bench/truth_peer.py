"""The workloads and peers of bench/truth.sh, each in a process of its own.

  truth_peer.py points N SIDE PRED.csv TRUTH.csv     N uniform truth points, each prediction within 1.5 px (untimed)
  truth_peer.py shifted TRUTH.tif PRED.tif           the truth's objects 2 pixels right, every 50th dropped (untimed)
  truth_peer.py regionprops A.tif B.tif              regionprops_table of both (label, area, centroid): prints its seconds
  truth_peer.py crop A.tif B.tif SIDE PA.tif PB.tif  the top left SIDE x SIDE of both, for the reference (untimed)
  truth_peer.py reference PRED.tif TRUTH.tif T       tp fp fn of linear_sum_assignment on the full IoU matrix
"""
import sys
import time

import numpy as np


def points(n, side, pred, truth):
    rng = np.random.default_rng(3)
    t = rng.uniform(2, side - 2, (n, 2))
    r, a = 1.5 * np.sqrt(rng.uniform(0, 1, n)), rng.uniform(0, 2 * np.pi, n)
    p = t + np.stack([r * np.cos(a), r * np.sin(a)], axis=1)
    for path, rows in ((pred, p), (truth, t)):
        np.savetxt(path, rows, fmt="%.4f", delimiter=",", header="x,y", comments="")


def shifted(truth, pred):
    import tifffile
    labels = tifffile.imread(truth)
    out = np.zeros_like(labels)
    out[:, 2:] = labels[:, :-2]
    out[out % 50 == 0] = 0
    tifffile.imwrite(pred, out)


def regionprops(a, b):
    import skimage.measure
    import tifffile
    images = [tifffile.imread(a), tifffile.imread(b)]
    t0 = time.perf_counter()
    for labels in images:
        skimage.measure.regionprops_table(labels, properties=("label", "area", "centroid"))
    print("%.3f" % (time.perf_counter() - t0))


def crop(a, b, side, pa, pb):
    import tifffile
    for src, dst in ((a, pa), (b, pb)):
        tifffile.imwrite(dst, tifffile.imread(src)[:side, :side])


def reference(pred, truth, threshold):
    import tifffile
    from scipy.optimize import linear_sum_assignment
    p_values, p = np.unique(tifffile.imread(pred), return_inverse=True)
    t_values, t = np.unique(tifffile.imread(truth), return_inverse=True)
    counts = np.zeros((len(p_values), len(t_values)), np.int64)
    np.add.at(counts, (p.ravel(), t.ravel()), 1)
    inter = counts[1:, 1:]
    iou = inter / (counts.sum(axis=1)[1:, None] + counts.sum(axis=0)[None, 1:] - inter)
    rows, cols = linear_sum_assignment(np.where(iou >= threshold, iou, 0), maximize=True)
    tp = int((iou[rows, cols] >= threshold).sum())
    print(tp, iou.shape[0] - tp, iou.shape[1] - tp)


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "points":
        points(int(args[0]), float(args[1]), args[2], args[3])
    elif what == "shifted":
        shifted(*args)
    elif what == "regionprops":
        regionprops(*args)
    elif what == "crop":
        crop(args[0], args[1], int(args[2]), args[3], args[4])
    elif what == "reference":
        reference(args[0], args[1], float(args[2]))
