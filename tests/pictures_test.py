"""Pictures as other programs write them, read by arrayconv and compared pixel for pixel with Pillow
or tifffile.

Each case is written by a real writer: libtiff's tiffcp for its codecs, ImageMagick for CMYK, CIELab,
YCbCr, PAM and bilevel Netpbm, tifffile for signed, 32-bit, half-float and premultiplied samples.
arrayconv reads it twice: image-to-array gives the 8-bit gray the range rules make, mark with no
detections gives the picture itself in RGB. Both are compared with what the reference reader gives,
put through the same rules (full for integers, auto for floats; colour to gray by libpng's integer
weights). Then the refusals, each with its reason.

Run by CTest with ARRAYCONV set to the binary under test.
"""

import io
import os
import shutil
import struct
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import numpy as np
import pytest
import tifffile
from PIL import Image

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")
# Debian's ImageMagick 6, by its own name: a plain `convert` may be something else on PATH.
MAGICK = shutil.which("convert-im6.q16") or "convert"

H, W = 37, 53
Y, X = np.mgrid[0:H, 0:W]


def gray8():
    return ((X * 5 + Y * 3) % 256).astype(np.uint8)


def rgb8():
    g = gray8()
    return np.stack([g, 255 - g, (X * 7) % 256], -1).astype(np.uint8)


def bilevel():
    return ((X // 4 + Y // 3) % 2).astype(bool)


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def full_map(values, lo, hi):
    """The range rule: lo becomes 0, hi 255, rounded, clipped."""
    y = np.floor((values.astype(np.float64) - lo) * (255.0 / (hi - lo)) + 0.5)
    return np.clip(np.nan_to_num(y, nan=0.0), 0, 255).astype(np.uint8)


def weighted(rgb):
    """libpng's weights in units of 1/32768, as arrayconv makes gray of colour."""
    r, g, b = (rgb[..., i].astype(np.int64) for i in range(3))
    return ((6968 * r + 23434 * g + 2366 * b + 16384) >> 15).astype(np.uint8)


def as_8bit_rgb(a):
    """8-bit pictures as RGB: gray repeated, alpha dropped."""
    if a.ndim == 2:
        return np.repeat(a[..., None], 3, axis=2)
    return a[..., :3]


def pillow(path, mode=None):
    im = Image.open(path)
    if mode:
        im = im.convert(mode)
    elif im.mode == "1":
        im = im.convert("L")
    return np.asarray(im)


@dataclass
class Case:
    name: str
    make: Callable[[Path], Path]  # writes the picture into the folder, returns its path
    expected: Callable[[Path], np.ndarray]  # from the picture (or its source) by Pillow or tifffile: 8-bit
    colour: bool = False  # the expected picture is RGB (else gray)
    tolerance: int = 0
    range: Optional[str] = None  # --range for both reads


def source(name, data, **kw):
    """A picture written by tifffile, the source of the writers that convert it."""

    def make(d):
        p = d / name
        tifffile.imwrite(p, data, **kw)
        return p

    return make


def tiffcp(codec, src, *options):
    def make(d):
        out = d / ("tiffcp-" + codec.replace(":", "-") + ".tif")
        r = run(["tiffcp", "-c", codec, *options, src(d), out])
        assert r.returncode == 0, r.stderr
        return out

    return make


def magick(src, *options, out="out.tif"):
    def make(d):
        p = d / out
        r = run([MAGICK, src(d), *options, p])
        assert r.returncode == 0, r.stderr
        return p

    return make


def tiff2rgba(path):
    out = path.with_suffix(".rgba.tif")
    r = run(["tiff2rgba", "-c", "none", path, out])
    assert r.returncode == 0, r.stderr
    return pillow(out, "RGB")


def old_style_jpeg(colour):
    """A TIFF of compression 6 as old writers made it: one strip that is a whole JFIF stream,
    which the JPEGInterchangeFormat tags point at too. No program writes these any more."""

    def make(d):
        b = io.BytesIO()
        Image.fromarray(rgb8() if colour else gray8()).save(b, "JPEG", quality=90)
        jpeg = b.getvalue()
        (d / "stream.jpg").write_bytes(jpeg)
        data = bytearray(b"II*\0\0\0\0\0") + jpeg + (b"\0" if len(jpeg) % 2 else b"")
        entries = [(256, 4, 1, W), (257, 4, 1, H), (258, 3, 1, 8), (259, 3, 1, 6), (262, 3, 1, 6 if colour else 1),
                   (273, 4, 1, 8), (277, 3, 1, 3 if colour else 1), (278, 4, 1, H), (279, 4, 1, len(jpeg)),
                   (513, 4, 1, 8), (514, 4, 1, len(jpeg))]
        if colour:
            entries.append((530, 3, 2, 2 | 2 << 16))  # chroma halved both ways
        data[4:8] = struct.pack("<I", len(data))
        data += struct.pack("<H", len(entries))
        for entry in sorted(entries):
            data += struct.pack("<HHII", *entry)
        data += struct.pack("<I", 0)
        p = d / ("ojpeg-colour.tif" if colour else "ojpeg-gray.tif")
        p.write_bytes(bytes(data))
        return p

    return make


def of_source(src, mode=None):
    """What Pillow reads from the source picture beside it: what a lossless writer kept."""
    return lambda p: pillow(src(p.parent), mode)


def of_itself(mode=None):
    return lambda p: pillow(p, mode)


GRAY = source("gray.tif", gray8())
RGB = source("rgb.tif", rgb8(), photometric="rgb")
BILEVEL = source("bilevel.tif", bilevel())
WIDE = (X * 70001 + Y * 9000001).astype(np.uint32)
SIGNED = {
    np.int8: ((X * 5 + Y * 3) % 256 - 128).astype(np.int8),
    np.int16: ((X * 1237 + Y * 511) % 65536 - 32768).astype(np.int16),
    np.int32: (X.astype(np.int64) * 81000001 - Y * 60000007 - 2**31 // 3).astype(np.int32),
}
HALF = ((X - 20) * 0.37 + Y * 1.5).astype(np.float16)


def signed_case(dtype):
    info = np.iinfo(dtype)
    data = SIGNED[dtype]
    return Case(
        f"signed {info.bits}-bit",
        source(f"int{info.bits}.tif", data),
        lambda p: full_map(tifffile.imread(p), info.min, info.max),
    )


def premultiplied():
    rgb = rgb8().astype(np.uint16)
    alpha = ((X * 11 + Y * 7) % 256).astype(np.uint16)
    stored = np.concatenate([rgb * alpha[..., None] // 255, alpha[..., None]], -1).astype(np.uint8)
    return source("premultiplied.tif", stored, photometric="rgb", extrasamples=["assocalpha"])


def stretched(read):
    def expected(p):
        v = read(p).astype(np.float64)
        return full_map(v, np.nanmin(v), np.nanmax(v))

    return expected


CASES = [
    # Bilevel scans: lossless, so the source's pixels.
    Case("CCITT Group 3", tiffcp("g3", BILEVEL), lambda p: pillow(p)),
    Case("CCITT Group 3, 2-D", tiffcp("g3:2d", BILEVEL), lambda p: pillow(p)),
    Case("CCITT Group 4", tiffcp("g4", BILEVEL), lambda p: pillow(p)),
    Case("JBIG", tiffcp("jbig", BILEVEL), lambda p: pillow(BILEVEL(p.parent))),
    Case("ZSTD", tiffcp("zstd", GRAY), lambda p: pillow(p)),
    Case("ZSTD, colour", tiffcp("zstd", RGB), lambda p: pillow(p), colour=True),
    Case("LZMA with the predictor", tiffcp("lzma:2", GRAY), lambda p: pillow(p)),
    Case("LERC", tiffcp("lerc", GRAY), lambda p: pillow(GRAY(p.parent))),
    # Lossy: Pillow decodes the same file through libtiff and libwebp.
    Case("WebP", tiffcp("webp", RGB), lambda p: pillow(p), colour=True),
    Case("lossless WebP", tiffcp("webp:100", RGB), lambda p: pillow(p), colour=True),
    # Colour spaces through libtiff's RGBA reader. CMYK by its formula on tifffile's samples:
    # (255 - K)(255 - C) / 255, truncated.
    Case(
        "CMYK",
        magick(RGB, "-colorspace", "CMYK"),
        lambda p: (
            lambda s: ((255 - s[..., 3:4]) * (255 - s[..., :3]) // 255).astype(np.uint8)
        )(tifffile.imread(p).astype(np.int64)),
        colour=True,
    ),
    Case("CMYK in LZW tiles", tiffcp("lzw", magick(RGB, "-colorspace", "CMYK"), "-t", "-w", "16", "-l", "16"),
         lambda p: tiff2rgba(p), colour=True),
    Case("CMYK in one Deflate strip", tiffcp("zip", magick(RGB, "-colorspace", "CMYK"), "-r", str(H)),
         lambda p: tiff2rgba(p), colour=True),
    # Old-style JPEG: gray as libjpeg decodes the stream, colour as libtiff's tiff2rgba converts it.
    Case("old-style JPEG, gray", old_style_jpeg(False), lambda p: pillow(p.parent / "stream.jpg")),
    Case("old-style JPEG, colour", old_style_jpeg(True), lambda p: tiff2rgba(p), colour=True),
    # CIELab as libtiff's own tiff2rgba converts it (its display model, not ImageMagick's); YCbCr
    # comes back to the source's colours within the rounding of the two conversions.
    Case("CIELab", magick(RGB, "-colorspace", "Lab"), lambda p: tiff2rgba(p), colour=True),
    Case("YCbCr, uncompressed", magick(RGB, "-colorspace", "YCbCr", "-compress", "none"),
         lambda p: pillow(RGB(p.parent)), colour=True, tolerance=3),
    Case("premultiplied alpha", premultiplied(), lambda p: as_8bit_rgb(pillow(p, "RGBA")), colour=True),
    # Sample kinds by tifffile: signed over the type's whole range, 32-bit over 0..2^32 - 1, half
    # floats stretched from their smallest to their largest.
    signed_case(np.int8),
    signed_case(np.int16),
    signed_case(np.int32),
    Case("signed 16-bit, --range auto", source("int16.tif", SIGNED[np.int16]), stretched(tifffile.imread),
         range="auto"),
    Case("32-bit unsigned", source("uint32.tif", WIDE), lambda p: full_map(tifffile.imread(p), 0, 2**32 - 1)),
    Case("32-bit unsigned, --range auto", source("uint32.tif", WIDE), stretched(tifffile.imread), range="auto"),
    Case("half float", source("half.tif", HALF), stretched(tifffile.imread)),
    Case("half float, colour", source("half-rgb.tif", np.stack([HALF, -HALF, HALF * 2], -1), photometric="rgb"),
         lambda p: (lambda v: full_map(v, v.min(), v.max()))(tifffile.imread(p).astype(np.float64)), colour=True),
    # Netpbm by ImageMagick: PAM of every tuple type, and bilevel P1 and P4 (1 is black).
    Case("PAM GRAYSCALE", magick(GRAY, out="gray.pam"), of_source(GRAY)),
    Case("PAM GRAYSCALE_ALPHA", magick(GRAY, "-alpha", "on", "-colorspace", "gray", out="gray-alpha.pam"),
         of_source(GRAY)),
    Case("PAM RGB", magick(RGB, out="rgb.pam"), of_source(RGB), colour=True),
    Case("PAM RGB_ALPHA", magick(RGB, "-alpha", "on", out="rgba.pam"), of_source(RGB), colour=True),
    Case("PAM BLACKANDWHITE", magick(BILEVEL, "-colorspace", "gray", "-depth", "1", out="bw.pam"),
         of_source(BILEVEL)),
    Case("PBM P4", magick(BILEVEL, out="bw.pbm"), of_itself()),
    Case("PBM P1", magick(BILEVEL, "-compress", "none", out="bw1.pbm"), of_itself()),
]


def read_array(path):
    b = path.read_bytes()
    w, h = int.from_bytes(b[0:2], "little"), int.from_bytes(b[2:4], "little")
    return np.frombuffer(b[8:], np.uint8).reshape(h, w)


def compare(name, got, want, tolerance):
    assert got.shape == want.shape, f"{name}: {got.shape} against {want.shape}"
    diff = np.abs(got.astype(np.int64) - want.astype(np.int64))
    where = np.argwhere(diff > tolerance)
    assert where.size == 0, f"{name}: {len(where)} pixels differ, the first at {tuple(where[0])}: " \
        f"{got[tuple(where[0])]} against {want[tuple(where[0])]}, at most {diff.max()}"


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_read_as_the_reference_reads_it(case, tmp_path):
    picture = case.make(tmp_path)
    want = case.expected(picture)
    ranged = ["--range", case.range] if case.range else []
    if case.colour:
        want_gray = weighted(want)
    else:
        want_gray = want
    r = run([ARRAYCONV, "image-to-array", *ranged, picture, tmp_path / "out.arr"])
    assert r.returncode == 0, r.stderr
    compare("gray", read_array(tmp_path / "out.arr"), want_gray, case.tolerance + (1 if case.colour else 0))
    (tmp_path / "none.csv").write_text("x,y,angle\n")
    r = run([ARRAYCONV, "mark", *ranged, picture, tmp_path / "none.csv", tmp_path / "out.ppm"])
    assert r.returncode == 0, r.stderr
    compare("RGB", np.asarray(Image.open(tmp_path / "out.ppm")), as_8bit_rgb(want), case.tolerance)


def twelve_bit_jpeg(d):
    """A baseline JPEG whose frame header says 12-bit samples."""
    p = d / "twelve.jpg"
    Image.fromarray(gray8()).save(p, quality=90)
    b = bytearray(p.read_bytes())
    sof = b.find(b"\xff\xc0")
    b[sof + 4] = 12
    p.write_bytes(bytes(b))
    return p


def cmyk16(d):
    p = d / "cmyk16.tif"
    tifffile.imwrite(p, np.zeros((H, W, 4), np.uint16), photometric="separated")
    return p


def pam_of(tuple_type, depth):
    def make(d):
        p = d / "odd.pam"
        head = f"P7\nWIDTH 2\nHEIGHT 1\nDEPTH {depth}\nMAXVAL 255\nTUPLTYPE {tuple_type}\nENDHDR\n"
        p.write_bytes(head.encode() + bytes(2 * depth))
        return p

    return make


@dataclass
class Refusal:
    name: str
    make: Callable[[Path], Path]
    reason: str


REFUSALS = [
    Refusal("12-bit JPEG", twelve_bit_jpeg,
            "12-bit JPEG data is not read: Debian's libjpeg-turbo 2.1 has no 12-bit decoding in its 8-bit library"),
    Refusal("16-bit CMYK", cmyk16, "CMYK is not read: libtiff's RGBA reader says"),
    Refusal("PAM of an unknown tuple type", pam_of("CMYK", 4), 'PAM TUPLTYPE "CMYK" of DEPTH 4 is not read'),
    Refusal("PAM whose depth is not its tuple type's", pam_of("RGB", 2), "a PAM of TUPLTYPE RGB has DEPTH 2, not 3"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c.name for c in REFUSALS])
def test_refused_with_the_reason(case, tmp_path):
    picture = case.make(tmp_path)
    r = run([ARRAYCONV, "image-to-array", picture, tmp_path / "out.arr"])
    assert r.returncode == 1
    assert case.reason in r.stderr, r.stderr
    assert not (tmp_path / "out.arr").exists()


def test_signed_samples_need_one_read_so_a_pipe_works(tmp_path):
    """Signed samples map their type's whole range by default: nothing is read twice, so the picture
    can come through a pipe; --range auto, which reads it twice, cannot."""
    picture = tmp_path / "int16.tif"
    tifffile.imwrite(picture, SIGNED[np.int16])
    data = picture.read_bytes()
    r = subprocess.run([ARRAYCONV, "image-to-array", "/dev/stdin", str(tmp_path / "out.arr")], input=data,
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    compare("gray", read_array(tmp_path / "out.arr"), full_map(SIGNED[np.int16], -32768, 32767), 0)
    r = subprocess.run([ARRAYCONV, "image-to-array", "--range", "auto", "/dev/stdin", str(tmp_path / "auto.arr")],
                       input=data, capture_output=True)
    assert r.returncode == 1
    assert b"--range auto reads the picture twice" in r.stderr
