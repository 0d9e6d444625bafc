#!/usr/bin/python3
"""OpenCV's side of bench/imageio.sh, and the pictures it times.

  imageio_cv.py photo W H PNG JPG [LEVEL]  a colour picture (waves and noise) as PNG (at zlib LEVEL, else
                                        OpenCV's default) and JPEG (quality 90)
  imageio_cv.py read PATH RUNS          median seconds of cv2.imread(PATH, cv2.IMREAD_GRAYSCALE)
  imageio_cv.py write ARR PNG RUNS      median seconds of cv2.imwrite(PNG, the gray image of ARR)

Import time and reading the array file stay outside the times.
"""
import sys
import time

import cv2
import numpy as np


def median(times):
    times = sorted(times)
    return times[len(times) // 2]


def photo(w, h, png, jpg, level=None):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.empty((h, w, 3), np.float32)
    img[..., 0] = 128 + 60 * np.sin(x / 310) + 50 * np.cos(y / 170)
    img[..., 1] = 128 + 70 * np.sin((x + y) / 450)
    img[..., 2] = 128 + 60 * np.cos(x / 90 - y / 400)
    img += rng.normal(0, 6, img.shape).astype(np.float32)
    img = np.clip(img, 0, 255).astype(np.uint8)
    cv2.imwrite(png, img, [] if level is None else [cv2.IMWRITE_PNG_COMPRESSION, level])
    cv2.imwrite(jpg, img, [cv2.IMWRITE_JPEG_QUALITY, 90])


def read(path, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        img = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
        times.append(time.perf_counter() - t)
        assert img is not None
    return median(times)


def write(arr, png, runs):
    raw = np.fromfile(arr, dtype=np.uint8)
    w, h = (int(v) for v in raw[:4].view("<u2"))
    img = raw[8:8 + w * h].reshape(h, w)
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        assert cv2.imwrite(png, img)
        times.append(time.perf_counter() - t)
    return median(times)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "photo":
        photo(int(args[0]), int(args[1]), args[2], args[3], int(args[4]) if len(args) > 4 else None)
    elif cmd == "read":
        print(f"{read(args[0], int(args[1])):.6f}")
    elif cmd == "write":
        print(f"{write(args[0], args[1], int(args[2])):.6f}")
    else:
        sys.exit(__doc__)
