#!/usr/bin/python3
"""The same markers drawn by the tools a user would pick instead, and how their pixels differ.

  others.py opencv L IMAGE CENTRES OUTPUT   cv2.line on a numpy array read from the array file
  others.py mvg L IMAGE CENTRES MVG         ImageMagick -draw primitives for the same segments
  others.py pgm IMAGE PGM                   the image as a PGM file, for ImageMagick
  others.py diff OURS OTHER                 differing pixels (OTHER an array file or a PGM)

Each marker becomes three segments with inclusive ends: the bars (x-L..x+L-1 and y-L..y+L-1) and
the axis from step -L to step L-1. Ends further out than 2 max(W, H) + 2 steps are pulled in along
the line, which still crosses the image whole: int32 points would overflow otherwise, and both
tools spend time on the parts outside.
"""
import math
import sys

import numpy as np


def header(path):
    h = np.fromfile(path, dtype='<u2', count=4)
    return int(h[0]), int(h[1])


def segments(L, image, centres):
    W, H = header(image)
    c = np.fromfile(centres, dtype='<f4')
    n = int(math.trunc(float(c[2])))  # the count float follows the 8-byte header
    rec = c[3:3 + 3 * n].reshape(n, 3).astype(np.float64)
    J = min(L, 2 * max(W, H) + 2)
    for fx, fy, angle in rec:
        x, y = math.trunc(fx), math.trunc(fy)
        if not (0 <= x < W and 0 <= y < H) or L <= 0:
            continue
        yield (x - J, y), (x + J - 1, y)
        yield (x, y - J), (x, y + J - 1)
        if math.isfinite(angle):
            r = (angle * 3.141592653589793) * 0.005555555555555556
            cs, sn = math.cos(r), math.sin(r)
            yield ((x + math.trunc(-J * cs), y - math.trunc(-J * sn)),
                   (x + math.trunc((J - 1) * cs), y - math.trunc((J - 1) * sn)))


def opencv(L, image, centres, output):
    import cv2
    W, H = header(image)
    raw = np.fromfile(image, dtype=np.uint8)
    pixels = raw[8:8 + W * H].reshape(H, W).copy()
    for a, b in segments(L, image, centres):
        cv2.line(pixels, a, b, 127, 1, cv2.LINE_8)
    with open(output, 'wb') as f:
        f.write(raw[:8].tobytes())
        f.write(pixels.tobytes())


def mvg(L, image, centres, path):
    with open(path, 'w') as f:
        for (x0, y0), (x1, y1) in segments(L, image, centres):
            f.write(f'line {x0},{y0} {x1},{y1}\n')


def pgm(image, path):
    W, H = header(image)
    raw = np.fromfile(image, dtype=np.uint8, count=8 + W * H)
    with open(path, 'wb') as f:
        f.write(b'P5\n%d %d\n255\n' % (W, H))
        f.write(raw[8:].tobytes())


def pixels_of(path, W, H):
    raw = np.fromfile(path, dtype=np.uint8)
    if raw[:2].tobytes() == b'P5':  # header: magic, width, height, maxval, each ended by white space
        fields, at = 0, 0
        while fields < 4:
            while chr(raw[at]).isspace():
                at += 1
            while not chr(raw[at]).isspace():
                at += 1
            fields += 1
        return raw[at + 1:at + 1 + W * H]
    return raw[8:8 + W * H]


def diff(ours, other):
    W, H = header(ours)
    a, b = pixels_of(ours, W, H), pixels_of(other, W, H)
    if a.size != b.size:
        print('size differs')
        return
    d = a != b
    only_ours = int(np.count_nonzero(d & (a == 127)))
    only_theirs = int(np.count_nonzero(d & (b == 127)))
    print(f'{int(np.count_nonzero(d))} px differ ({only_ours} only ours, {only_theirs} only theirs)')


if __name__ == '__main__':
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == 'opencv':
        opencv(int(args[0]), *args[1:])
    elif cmd == 'mvg':
        mvg(int(args[0]), *args[1:])
    elif cmd == 'pgm':
        pgm(*args)
    elif cmd == 'diff':
        diff(*args)
