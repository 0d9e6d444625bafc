"""EXIF orientation, proven against OpenCV, which shows a JPEG turned as browsers do.

A 200 x 100 gray JPEG (bright block at the stored top left, dark at the top right) gets each EXIF
Orientation 1 to 8 in either byte order. image-to-array reads it as stored by default, pixel for pixel
what cv2.imread gives with IMREAD_IGNORE_ORIENTATION, and with --orientation apply pixel for pixel what
cv2.imread shows; one line on standard error says how; info shows the tag; mark turns it the same way.

Run by CTest with ARRAYCONV set to the binary under test.
"""

import os
import struct
import subprocess

import cv2
import numpy as np
import pytest

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")


def exif(value, big):
    order = ">" if big else "<"
    body = (b"MM" if big else b"II") + struct.pack(order + "HI", 42, 8) + struct.pack(order + "H", 1)
    body += struct.pack(order + "HHIHH", 0x0112, 3, 1, value, 0) + struct.pack(order + "I", 0)
    payload = b"Exif\0\0" + body
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def picture(tmp_path, value):
    img = np.full((100, 200), 128, np.uint8)
    img[:16, :16] = 250
    img[:16, -16:] = 10
    ok, encoded = cv2.imencode(".jpg", img)
    assert ok
    data = encoded.tobytes()
    path = tmp_path / f"o{value}.jpg"
    path.write_bytes(data[:2] + exif(value, value % 2 == 1) + data[2:])
    return path


def array_pixels(path):
    data = path.read_bytes()
    width, height = struct.unpack("<HH", data[:4])
    return np.frombuffer(data[8:], np.uint8).reshape(height, width)


def run(*args):
    return subprocess.run([ARRAYCONV, *map(str, args)], capture_output=True, text=True, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("value", range(1, 9))
def test_image_to_array_as_stored_and_as_shown(tmp_path, value):
    jpg = picture(tmp_path, value)
    stored = run("image-to-array", jpg, tmp_path / "stored.arr")
    shown = run("image-to-array", "--orientation", "apply", jpg, tmp_path / "shown.arr")
    assert stored.returncode == 0 and shown.returncode == 0, stored.stderr + shown.stderr
    cv_stored = cv2.imread(str(jpg), cv2.IMREAD_GRAYSCALE | cv2.IMREAD_IGNORE_ORIENTATION)
    cv_shown = cv2.imread(str(jpg), cv2.IMREAD_GRAYSCALE)
    assert np.array_equal(array_pixels(tmp_path / "stored.arr"), cv_stored)
    assert np.array_equal(array_pixels(tmp_path / "shown.arr"), cv_shown)
    if value == 1:
        assert stored.stderr == "" and shown.stderr == ""
    else:
        assert stored.stderr.count("\n") == 1 and shown.stderr.count("\n") == 1
        assert f"stored turned: its EXIF orientation {value} has viewers show it" in stored.stderr
        assert "read as stored (--orientation apply reads it as they show it)" in stored.stderr
        assert "read as they show it (--orientation apply)" in shown.stderr


def test_info_shows_the_tag_and_mark_turns_the_review(tmp_path):
    jpg = picture(tmp_path, 6)
    info = run("info", jpg)
    assert info.returncode == 0
    assert "  orientation   6 (EXIF): viewers show it turned 90 degrees clockwise\n" in info.stdout
    plain = run("info", picture(tmp_path, 1))
    assert "  orientation   1 (EXIF): shown as stored\n" in plain.stdout
    table = tmp_path / "t.csv"
    table.write_text("x,y,angle\n90.5,20.5,0\n")
    review = run("mark", "--orientation", "apply", jpg, table, tmp_path / "r.png")
    assert review.returncode == 0, review.stderr
    assert "read as they show it" in review.stderr
    assert cv2.imread(str(tmp_path / "r.png")).shape == (200, 100, 3)
    as_stored = run("mark", jpg, table, tmp_path / "s.png")
    assert as_stored.returncode == 0, as_stored.stderr
    assert cv2.imread(str(tmp_path / "s.png")).shape == (100, 200, 3)
    assert run("mark", "--orientation", "sideways", jpg, table, tmp_path / "x.png").returncode == 2
