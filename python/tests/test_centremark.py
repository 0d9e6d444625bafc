"""centremark from Python, checked against the real centremark binary and the array file layout.

Run by CTest (make test), which sets PYTHONPATH to the module and CENTREMARK_BIN, ARRAYCONV_BIN
and CENTREMARK_SOURCE_DIR; the comparisons with the binaries are skipped without them.
"""
import os
import re
import struct
import subprocess
import threading
from dataclasses import dataclass

import numpy as np
import pytest

import centremark

CENTREMARK = os.environ.get("CENTREMARK_BIN")
ARRAYCONV = os.environ.get("ARRAYCONV_BIN")
SOURCE_DIR = os.environ.get("CENTREMARK_SOURCE_DIR")
needs_centremark = pytest.mark.skipif(not CENTREMARK, reason="CENTREMARK_BIN is not set")
needs_arrayconv = pytest.mark.skipif(not (ARRAYCONV and SOURCE_DIR), reason="ARRAYCONV_BIN is not set")
nan, inf = float("nan"), float("inf")


# The layout written out by hand, independent of the module.
def image_bytes(pixels):
    h, w = pixels.shape
    return struct.pack("<4H", w, h, 1, 1) + np.ascontiguousarray(pixels).tobytes()


def centres_bytes(centres):
    records = np.asarray(centres, dtype="<f4").reshape(-1, 3)
    n = len(records)
    return struct.pack("<4Hf", 3 * n + 1, 1, 1, 4, n) + records.tobytes()


def run_centremark(folder, pixels, centres, half_length):
    """centremark on `pixels` and `centres`: the marked pixels, the rejected indices, the status."""
    (folder / "image.arr").write_bytes(image_bytes(pixels))
    (folder / "centres.arr").write_bytes(centres_bytes(centres))
    run = subprocess.run([CENTREMARK, "x", "2", "1", f"{folder}/", str(half_length), "image.arr", "centres.arr",
                          "marked.arr"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=False)
    out = (folder / "marked.arr").read_bytes()
    h, w = pixels.shape
    assert out[:8] == struct.pack("<4H", w, h, 1, 1) and len(out) == 8 + w * h
    marked = np.frombuffer(out[8:], dtype=np.uint8).reshape(h, w)
    rejected = [int(k) for k in re.findall(rb"fuera de rango\. (-?\d+)=>", run.stdout)]
    return marked, rejected, run.returncode


def noisy(h, w, seed=1):
    return np.random.default_rng(seed).integers(0, 256, size=(h, w), dtype=np.uint8)


def star(x, y, angles):
    return [(x, y, a) for a in angles]


@dataclass
class Case:
    name: str
    shape: tuple
    centres: list
    half_length: int


rng = np.random.default_rng(7)
CASES = [
    Case("angles every 15 degrees", (48, 64), star(31.5, 23.5, range(0, 360, 15)), 12),
    Case("odd angles and fractions", (40, 50), [(10.9, 30.1, 33.3), (25.5, 5.5, -47.25), (40.2, 20.7, 1e-3),
                                               (3.3, 3.3, 179.99), (45.5, 35.5, 720 + 30)], 7),
    Case("centres at and past every edge", (10, 20),
         [(-0.5, 0, 0), (-1, 3, 0), (19.5, 9.5, 45), (20, 5, 0), (5, 10, 90), (0, 0, 225), (19, 9, 45), (5, -1, 0),
          (0, 9.99, 270)], 3),
    Case("not finite and huge values", (16, 16),
         [(8, 8, nan), (4, 4, inf), (12, 3, -inf), (nan, 3, 0), (1e30, 2, 0), (3, -1e30, 0), (10, 10, 1e30),
          (7, 7, 1e-30)], 5),
    Case("half-length 0 draws nothing", (8, 8), [(3, 3, 45), (9, 1, 0)], 0),
    Case("negative half-length draws nothing", (8, 8), [(3, 3, 45)], -7),
    Case("most negative half-length", (8, 8), [(3, 3, 45)], -2**31),
    Case("largest half-length", (30, 40), star(20, 15, (0, 30, 90, 135, 200)), 2**31 - 1),
    Case("half-lengths beyond 32 bits saturate", (30, 40), star(20, 15, (10, 100)), 10**12),
    Case("half-lengths below -2^31 saturate", (8, 8), [(3, 3, 0)], -10**12),
    Case("one column", (30, 1), [(0, 15, 90), (0, 2, 45), (0.9, 29, 0)], 6),
    Case("one row", (1, 30), [(15, 0, 0), (2, 0.5, 60)], 6),
    Case("no centres", (5, 5), [], 3),
    Case("float64 centres become float32, as in a centres file", (10, 10),
         [(2.99999999, 4.99999999, 90.0000001), (6.9999999999, 1, 0)], 2),
    Case("many random centres", (61, 97),
         [tuple(r) for r in rng.uniform([-5, -5, -400], [102, 66, 400], size=(300, 3))], 9),
]


@needs_centremark
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_draw_marks_exactly_as_centremark(tmp_path, case):
    pixels = noisy(*case.shape)
    expected, rejected, status = run_centremark(tmp_path, pixels, case.centres, case.half_length)
    got = pixels.copy()
    outside = centremark.draw(got, case.centres, case.half_length)
    assert np.array_equal(got, expected), f"{np.count_nonzero(got != expected)} pixels differ"
    assert outside.tolist() == rejected
    assert status == (1 if rejected else 0)


@needs_arrayconv
@needs_centremark
def test_the_bundled_example_through_arrayconv(tmp_path):
    examples = os.path.join(SOURCE_DIR, "examples")
    subprocess.run([ARRAYCONV, "image-to-array", os.path.join(examples, "cells.png"), tmp_path / "cells.arr"], check=True)
    subprocess.run([ARRAYCONV, "centres-to-array", os.path.join(examples, "cells.csv"), tmp_path / "c.arr"], check=True)
    pixels = centremark.read_array(tmp_path / "cells.arr")
    centres = centremark.read_centres(tmp_path / "c.arr")
    assert centres.shape == (14, 3) and centres.dtype == np.float32
    assert np.array_equal(centres, np.loadtxt(os.path.join(examples, "cells.csv"), delimiter=",", skiprows=1))
    expected, rejected, _ = run_centremark(tmp_path, pixels, centres, 12)
    assert centremark.draw(pixels, centres, 12).tolist() == rejected == [13]
    assert np.array_equal(pixels, expected)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_mask_labels_exactly_the_pixels_draw_sets(case):
    drawn = np.zeros(case.shape, np.uint8)
    centremark.draw(drawn, case.centres, case.half_length)
    labels = centremark.mask(case.shape, case.centres, case.half_length)
    assert labels.dtype == np.uint8 and labels.shape == case.shape
    assert set(np.unique(labels)) <= {0, centremark.BAR, centremark.AXIS} and (centremark.BAR, centremark.AXIS) == (3, 4)
    assert np.array_equal(labels != 0, drawn == centremark.MARK_VALUE)


def picture(labels):
    return ["".join({0: ".", centremark.BAR: "+", centremark.AXIS: "/"}[v] for v in row) for row in labels]


# '+' bar (label 3), '/' axis line (label 4). Every axis line is drawn after every cross, so an
# axis shows where it meets another marker's bar.
MASK_PICTURES = [
    ("0 degrees: the axis lies over the horizontal bar", (5, 7), [(3, 2, 0)], 2,
     ["...+...",
      "...+...",
      ".////..",
      "...+...",
      "......."]),
    ("90 degrees: over the vertical bar, one row lower", (5, 7), [(3, 2, 90)], 2,
     ["...+...",
      ".../...",
      ".++/+..",
      ".../...",
      ".../..."]),
    ("a later marker's bar does not hide an earlier axis", (5, 9), [(2, 2, 0), (6, 2, 90)], 3,
     ["..+.../..",
      "..+.../..",
      "/////+/++",
      "..+.../..",
      "..+.../.."]),
    ("a centre outside draws nothing", (3, 4), [(4, 1, 0), (-1, 1, 0)], 3,
     ["....",
      "....",
      "...."]),
]


@pytest.mark.parametrize("name, shape, centres, half_length, expected", MASK_PICTURES,
                         ids=[p[0] for p in MASK_PICTURES])
def test_mask_pictures(name, shape, centres, half_length, expected):
    assert picture(centremark.mask(shape, centres, half_length)) == expected


@needs_centremark
def test_array_files_round_trip_through_centremark(tmp_path):
    pixels = noisy(23, 31, seed=3)
    centres = [(5.5, 6.25, 30), (40, 3, 0), (20, 22.75, nan)]
    centremark.write_array(tmp_path / "image.arr", pixels)
    centremark.write_centres(tmp_path / "centres.arr", centres)
    assert (tmp_path / "image.arr").read_bytes() == image_bytes(pixels)
    assert (tmp_path / "centres.arr").read_bytes() == centres_bytes(centres)
    run = subprocess.run([CENTREMARK, "x", "2", "1", f"{tmp_path}/", "4", "image.arr", "centres.arr", "out.arr"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=False)
    assert run.returncode == 1 and b"1=>(40,3)" in run.stdout
    drawn = pixels.copy()
    assert centremark.draw(drawn, centres, 4).tolist() == [1]
    assert np.array_equal(centremark.read_array(tmp_path / "out.arr"), drawn)
    back = centremark.read_centres(tmp_path / "centres.arr")
    assert back.dtype == np.float32 and back.shape == (3, 3)
    assert np.array_equal(back.view(np.uint32), np.asarray(centres, np.float32).view(np.uint32))


def test_write_array_takes_any_view_in_its_logical_order(tmp_path):
    base = noisy(6, 9, seed=4)
    for view in (base.T, base[1:5, 2:8], base[::-1, ::2], np.asfortranarray(base)):
        centremark.write_array(tmp_path / "v.arr", view)
        assert (tmp_path / "v.arr").read_bytes() == image_bytes(view)
        assert np.array_equal(centremark.read_array(tmp_path / "v.arr"), view)


def test_read_array_reads_only_the_first_w_by_h_data_bytes(tmp_path):
    # Two planes (extent3 2), then bytes after the data: the image is the first plane.
    data = bytes(range(24))
    (tmp_path / "planes.arr").write_bytes(struct.pack("<4H", 4, 3, 2, 1) + data + b"after")
    assert centremark.read_array(tmp_path / "planes.arr").tolist() == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]]
    (tmp_path / "empty.arr").write_bytes(struct.pack("<4H", 0, 5, 1, 1))
    assert centremark.read_array(tmp_path / "empty.arr").shape == (5, 0)
    # A count of 2.9 is 2 records; extent1 7 fits it.
    (tmp_path / "c.arr").write_bytes(struct.pack("<4Hf", 7, 1, 1, 4, 2.9) + struct.pack("<6f", 1, 2, 3, 4, 5, 6) + b"x")
    assert centremark.read_centres(tmp_path / "c.arr").tolist() == [[1, 2, 3], [4, 5, 6]]


INVALID_FILES = [
    ("image shorter than its header", b"\x04\x00\x03", centremark.read_array, "less than the 8-byte header"),
    ("image data cut short", struct.pack("<4H", 4, 3, 1, 1) + bytes(11), centremark.read_array,
     "11 data bytes of the 12 its header announces"),
    ("data byte count below W x H", struct.pack("<4H", 4, 3, 1, 0), centremark.read_array, "smaller than W x H"),
    ("centres file of 10 bytes", bytes(10), centremark.read_centres, "less than the header and the record count"),
    ("element_size 8", struct.pack("<4Hf", 4, 1, 1, 8, 1) + bytes(12), centremark.read_centres, "element_size is 8"),
    ("extent1 does not fit the count", struct.pack("<4Hf", 5, 1, 1, 4, 1) + bytes(12), centremark.read_centres,
     "needs 3n + 1 = 4"),
    ("negative count", struct.pack("<4Hf", 1, 1, 1, 4, -1), centremark.read_centres, "is negative"),
    ("count NaN", struct.pack("<4Hf", 1, 1, 1, 4, nan), centremark.read_centres, "not a finite number"),
    ("records cut short", struct.pack("<4Hf", 7, 1, 1, 4, 2) + bytes(23), centremark.read_centres,
     "holds 1 of the 2 records"),
]


@pytest.mark.parametrize("name, content, read, why", INVALID_FILES, ids=[f[0] for f in INVALID_FILES])
def test_invalid_files_are_refused_with_the_reason(tmp_path, name, content, read, why):
    path = tmp_path / "bad.arr"
    path.write_bytes(content)
    kind = "image" if read is centremark.read_array else "centres"
    with pytest.raises(ValueError, match=re.escape(f"{path}: not a valid {kind} file: ") + ".*" + re.escape(why)):
        read(path)


def test_file_errors_raise_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        centremark.read_array(tmp_path / "missing.arr")
    with pytest.raises(IsADirectoryError):
        centremark.read_centres(tmp_path)
    with pytest.raises(FileNotFoundError):
        centremark.write_array(tmp_path / "no" / "such.arr", np.zeros((2, 2), np.uint8))
    with pytest.raises(IsADirectoryError):
        centremark.write_centres(tmp_path, [])
    with pytest.raises(OSError, match="No space left"):
        centremark.write_array("/dev/full", np.zeros((2, 2), np.uint8))


image = np.zeros((4, 5), np.uint8)
read_only = np.zeros((4, 5), np.uint8)
read_only.flags.writeable = False
BAD_CALLS = [
    ("float pixels", lambda: centremark.draw(image.astype(float), [], 1), TypeError, "dtype uint8, not float64"),
    ("int8 pixels", lambda: centremark.draw(image.astype(np.int8), [], 1), TypeError, "dtype uint8, not int8"),
    ("bool pixels", lambda: centremark.draw(image.astype(bool), [], 1), TypeError, "dtype uint8, not bool"),
    ("a list for pixels", lambda: centremark.draw([[0, 1]], [], 1), TypeError, "numpy array of dtype uint8, not list"),
    ("colour pixels", lambda: centremark.draw(np.zeros((4, 5, 3), np.uint8), [], 1), ValueError,
     "2-D (rows, columns), not 3-D of shape (4, 5, 3)"),
    ("1-D pixels", lambda: centremark.draw(np.zeros(5, np.uint8), [], 1), ValueError, "not 1-D of shape (5,)"),
    ("read-only pixels", lambda: centremark.draw(read_only, [], 1), ValueError, "read-only"),
    ("centres of 2 columns", lambda: centremark.draw(image, [[1, 2]], 1), ValueError, "N x 3 array of x, y, angle"),
    ("one centre not in a row", lambda: centremark.draw(image, [1, 2, 3], 1), ValueError, "shape (3,)"),
    ("centres of text", lambda: centremark.draw(image, [["a", "b", "c"]], 1), TypeError, "must be numbers"),
    ("a float half-length", lambda: centremark.draw(image, [], 2.5), TypeError, "half_length must be an integer"),
    ("a text half-length", lambda: centremark.draw(image, [], "12"), TypeError, "half_length must be an integer"),
    ("a shape of three", lambda: centremark.mask((1, 2, 3), [], 1), TypeError, "two integers (rows, columns)"),
    ("a shape of floats", lambda: centremark.mask((2.0, 3.0), [], 1), TypeError, "two integers (rows, columns)"),
    ("a negative shape", lambda: centremark.mask((-1, 3), [], 1), ValueError, "rows must lie in 0 .. 2^32 - 1"),
    ("an image too wide for a file", lambda: centremark.write_array("unused.arr", np.zeros((1, 65536), np.uint8)),
     ValueError, "at most 65535 x 65535"),
    ("float pixels for a file", lambda: centremark.write_array("unused.arr", image.astype(np.float32)), TypeError,
     "dtype uint8"),
    ("too many centres for a file", lambda: centremark.write_centres("unused.arr", np.zeros((21845, 3))), ValueError,
     "at most 21844 centres, not 21845"),
]


@pytest.mark.parametrize("name, call, error, message", BAD_CALLS, ids=[b[0] for b in BAD_CALLS])
def test_bad_input_raises_with_a_clear_message(tmp_path, monkeypatch, name, call, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=re.escape(message)):
        call()
    assert not (tmp_path / "unused.arr").exists()


def test_views_are_marked_through_their_own_strides():
    centres = [(4, 3, 30), (1, 6, 90), (8, 1, 135)]
    colour = np.stack([noisy(9, 11, seed=s) for s in (5, 6, 7)], axis=2)
    for view in (lambda a: a[:, :, 1], lambda a: a[1:8, 2:10, 0], lambda a: a[::-1, :, 2], lambda a: a[:, :, 0].T):
        before = colour.copy()
        expected = np.ascontiguousarray(view(before))
        expected_outside = centremark.draw(expected, centres, 3)
        assert centremark.draw(view(colour), centres, 3).tolist() == expected_outside.tolist()
        assert np.array_equal(view(colour), expected)
        # Nothing outside the view changed.
        view(before)[...] = expected
        assert np.array_equal(colour, before)


def test_draw_from_threads_gives_the_same_pixels():
    # With the GIL released while drawing, threads draw at the same time, each into its own image.
    centres = [tuple(r) for r in np.random.default_rng(8).uniform([0, 0, -180], [300, 200, 180], size=(2000, 3))]
    single = np.zeros((200, 300), np.uint8)
    centremark.draw(single, centres, 40)
    images = [np.zeros((200, 300), np.uint8) for _ in range(4)]
    threads = [threading.Thread(target=centremark.draw, args=(a, centres, 40)) for a in images]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a in images:
        assert np.array_equal(a, single)


def test_returns_indices_usable_on_the_centres():
    centres = np.array([(1, 1, 0), (50, 1, 0), (2, 2, 0), (-3, 0, 0)], np.float32)
    outside = centremark.draw(np.zeros((5, 5), np.uint8), centres, 1)
    assert outside.dtype == np.int64
    assert centres[outside].tolist() == [[50, 1, 0], [-3, 0, 0]]
    assert centremark.MAX_CENTRES == 21844 and centremark.MARK_VALUE == 127


def test_a_forked_child_reads_a_large_table(tmp_path):
    # A table past 256 KiB is read by the module's worker threads; a child forked after such a read
    # (multiprocessing's way on Linux) has none of them, and its own read waited for ever.
    table = tmp_path / "large.csv"
    rows = np.random.default_rng(3).uniform(0, 100, size=(20000, 3))
    table.write_text("x,y,angle\n" + "".join(f"{x:.4f},{y:.4f},{a:.4f}\n" for x, y, a in rows))
    first = centremark.read_detections(str(table))
    pid = os.fork()
    if pid == 0:
        import signal
        signal.alarm(20)
        again = centremark.read_detections(str(table))
        os._exit(0 if np.array_equal(again["x"], first["x"]) else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
