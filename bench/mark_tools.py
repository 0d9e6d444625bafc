#!/usr/bin/python3
"""Workloads for bench/mark.sh, and the OpenCV scripts a user would write instead of arrayconv mark.

  mark_tools.py photo W H OUT.png OUT.jpg                a colour photo-like picture, PNG and JPEG
  mark_tools.py centres W H N SEED OUT.csv               N centres inside a W x H picture, x,y,angle
  mark_tools.py folder PHOTO.png N SIZE CENTRES DIR      N crops of SIZE x SIZE, each with a table
  mark_tools.py big-array W H OUT.arr                    a gray array file, tiled from a smooth pattern
  mark_tools.py opencv L IMAGE CENTRES OUTPUT            one picture with cv2 (prints the seconds)
  mark_tools.py opencv-folder L DIR OUTDIR               every DIR/*.png in one process (seconds)
  mark_tools.py magick-draw L CENTRES                    ImageMagick -draw arguments for one table

The OpenCV scripts are what a user writes: cv2.imread, cv2.line for both bars and the axis of
every centre (the bars from L before the centre to L - 1 after it, the axis from step -L to step
L - 1 at the angle, counter-clockwise with rows growing down), cv2.imwrite. Their time is measured
inside the script, after the imports.
"""
import csv
import glob
import math
import os
import sys
import time

import numpy as np

RED, CYAN = (0, 0, 255), (255, 255, 0)  # BGR


def read_centres(path):
    with open(path, newline='') as f:
        rows = csv.reader(f)
        next(rows)
        return [(float(x), float(y), float(a)) for x, y, a in rows]


def segments(L, centres):
    for fx, fy, angle in centres:
        x, y = math.trunc(fx), math.trunc(fy)
        r = math.radians(angle)
        c, s = math.cos(r), math.sin(r)
        yield (x - L, y), (x + L - 1, y), RED
        yield (x, y - L), (x, y + L - 1), RED
        yield (x + math.trunc(-L * c), y - math.trunc(-L * s)), \
              (x + math.trunc((L - 1) * c), y - math.trunc((L - 1) * s)), CYAN


def draw(cv2, image, L, centres):
    for a, b, colour in segments(L, centres):
        cv2.line(image, a, b, colour, 1)


def opencv_one(L, image, centres, output):
    import cv2
    t0 = time.perf_counter()
    picture = cv2.imread(image, cv2.IMREAD_COLOR)
    draw(cv2, picture, L, read_centres(centres))
    cv2.imwrite(output, picture)
    print('%.6f' % (time.perf_counter() - t0))


def opencv_folder(L, folder, out):
    import cv2
    t0 = time.perf_counter()
    for path in sorted(glob.glob(os.path.join(folder, '*.png'))):
        stem = os.path.splitext(path)[0]
        picture = cv2.imread(path, cv2.IMREAD_COLOR)
        draw(cv2, picture, L, read_centres(stem + '.csv'))
        cv2.imwrite(os.path.join(out, os.path.basename(path)), picture)
    print('%.6f' % (time.perf_counter() - t0))


def magick_draw(L, centres):
    # One argument a word, newline-separated, for the shell to read into an array.
    words = ['-fill', 'none', '-strokewidth', '1', '+antialias']
    for a, b, colour in segments(L, read_centres(centres)):
        words += ['-stroke', 'red' if colour == RED else 'cyan', '-draw', 'line %d,%d %d,%d' % (a + b)]
    print('\n'.join(words))


def photo(W, H, png, jpg):
    # Smooth colour clouds at a few scales, then the sensor noise of a camera.
    import cv2
    rng = np.random.default_rng(1)
    big = np.zeros((H, W, 3), np.float32)
    for cells, weight in ((6, 90), (40, 40), (250, 15)):
        coarse = rng.uniform(-1, 1, (max(2, cells * H // W), cells, 3)).astype(np.float32)
        big += weight * cv2.resize(coarse, (W, H), interpolation=cv2.INTER_CUBIC)
    big += 128 + rng.normal(0, 2.0, big.shape).astype(np.float32)
    big = np.clip(big, 0, 255).astype(np.uint8)
    cv2.imwrite(png, big)
    cv2.imwrite(jpg, big, [cv2.IMWRITE_JPEG_QUALITY, 92])


def centres(W, H, n, seed, out):
    rng = np.random.default_rng(seed)
    xs, ys, angles = rng.uniform(0, W, n), rng.uniform(0, H, n), rng.uniform(0, 360, n)
    with open(out, 'w') as f:
        f.write('x,y,angle\n')
        f.writelines('%.2f,%.2f,%.1f\n' % row for row in zip(xs, ys, angles))


def folder(photo_png, n, size, count, out):
    import cv2
    big = cv2.imread(photo_png, cv2.IMREAD_COLOR)
    rng = np.random.default_rng(7)
    os.makedirs(out, exist_ok=True)
    for k in range(n):
        y = int(rng.integers(0, big.shape[0] - size))
        x = int(rng.integers(0, big.shape[1] - size))
        cv2.imwrite(os.path.join(out, 'p%03d.png' % k), big[y:y + size, x:x + size])
        centres(size, size, count, k, os.path.join(out, 'p%03d.csv' % k))


def big_array(W, H, out):
    # A smooth field with texture, in bands: compresses like a micrograph, not like noise.
    band = 200
    rng = np.random.default_rng(3)
    texture = rng.normal(0, 3, (band, W)).astype(np.float32)
    across = (60 * np.sin(np.arange(W) / 180.0)).astype(np.float32)
    with open(out, 'wb') as f:
        np.array([W, H, 1, 1], dtype='<u2').tofile(f)
        for y0 in range(0, H, band):
            rows = min(band, H - y0)
            down = (40 * np.cos(np.arange(y0, y0 + rows) / 310.0)).astype(np.float32)
            field = 128 + across[None, :] + down[:, None] + np.roll(texture[:rows], y0 % W, axis=1)
            np.clip(field, 0, 255).astype(np.uint8).tofile(f)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == 'photo':
        photo(int(args[0]), int(args[1]), args[2], args[3])
    elif cmd == 'centres':
        centres(int(args[0]), int(args[1]), int(args[2]), int(args[3]), args[4])
    elif cmd == 'folder':
        folder(args[0], int(args[1]), int(args[2]), int(args[3]), args[4])
    elif cmd == 'big-array':
        big_array(int(args[0]), int(args[1]), args[2])
    elif cmd == 'opencv':
        opencv_one(int(args[0]), args[1], args[2], args[3])
    elif cmd == 'opencv-folder':
        opencv_folder(int(args[0]), args[1], args[2])
    elif cmd == 'magick-draw':
        magick_draw(int(args[0]), args[1])
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
