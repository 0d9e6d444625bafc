"""Writes the seed corpus of fuzz_pyramid: small pyramidal TIFFs of each layout --level reads (SubIFDs,
reduced tiled pages, an SVS-like file with strip thumbnail and label pages), made by tifffile with
16-pixel tiles, each followed by the byte that picks the level and page (level = byte % 5, page =
byte >> 7).

    /usr/bin/python3 fuzz/make_pyramid_seeds.py fuzz/corpus/fuzz_pyramid
"""
import io
import pathlib
import sys

import numpy as np
import tifffile


def picture(width, height, channels):
    y, x = np.mgrid[0:height, 0:width]
    a = ((x * 7 + y * 13) % 256).astype(np.uint8)
    return a if channels == 1 else np.dstack([a, 255 - a, (a * 3) % 256][:channels]).astype(np.uint8)


def levels(width, height, channels, count):
    return [picture(max(1, width >> k), max(1, height >> k), channels) for k in range(count)]


def subifds(channels, compression):
    out = io.BytesIO()
    full, *reduced = levels(64, 48, channels, 3)
    with tifffile.TiffWriter(out, bigtiff=True) as t:
        t.write(full, tile=(16, 16), subifds=len(reduced), compression=compression, photometric="rgb" if channels == 3 else "minisblack")
        for r in reduced:
            t.write(r, tile=(16, 16), subfiletype=1, compression=compression, photometric="rgb" if channels == 3 else "minisblack")
    return out.getvalue()


def pages(channels, svs):
    out = io.BytesIO()
    photometric = "rgb" if channels == 3 else "minisblack"
    full, *reduced = levels(64, 48, channels, 3)
    with tifffile.TiffWriter(out) as t:
        t.write(full, tile=(16, 16), photometric=photometric, compression="zlib")
        if svs:  # the thumbnail, in strips
            t.write(picture(20, 15, channels), photometric=photometric)
        for r in reduced:
            t.write(r, tile=(16, 16), subfiletype=0 if svs else 1, photometric=photometric)
        if svs:  # the label and the macro
            t.write(picture(24, 24, channels), photometric=photometric, subfiletype=1)
            t.write(picture(40, 16, channels), photometric=photometric, subfiletype=9)
    return out.getvalue()


def main():
    root = pathlib.Path(sys.argv[1])
    root.mkdir(parents=True, exist_ok=True)
    seeds = {
        "subifd-rgb-deflate": (subifds(3, "zlib"), [1, 2, 3]),
        "subifd-gray-raw": (subifds(1, None), [1, 2]),
        "pages-rgb": (pages(3, False), [1, 2, 3]),
        "svs-like-gray": (pages(1, True), [1, 2]),
    }
    for name, (data, picks) in seeds.items():
        for pick in picks:
            (root / f"seed-{name}-level{pick}").write_bytes(data + bytes([pick]))


main()
