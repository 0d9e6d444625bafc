"""Workloads of bench/stacks.sh: stacks of gray frames with moving detections, as tifffile and
TrackMate write them.

  stacks_tools.py stack FRAMES SIZE SPOTS OUT.tif OUT.csv   a stack and its TrackMate-style table
  stacks_tools.py pages STACK.tif STACK.csv DIR             each page as DIR/page_NNNNN.tif with its table
  stacks_tools.py chunks STACK.csv CHUNK PREFIX             the table's rows of frames kC .. (k+1)C - 1
                                                            as PREFIXk.csv, each with the header
"""

import sys
from pathlib import Path

import numpy as np
import tifffile

HEADER = "LABEL,ID,TRACK_ID,QUALITY,POSITION_X,POSITION_Y,POSITION_Z,POSITION_T,FRAME\n"


def positions(frames, size, spots):
    rng = np.random.default_rng(7)
    start = rng.uniform(0.1 * size, 0.9 * size, (spots, 2))
    step = rng.uniform(-1.5, 1.5, (spots, 2))
    for t in range(frames):
        yield t, np.clip(start + step * t, 0, size - 1)


def stack(frames, size, spots, out_tif, out_csv):
    rng = np.random.default_rng(1)
    noise = rng.integers(20, 60, (size, size), np.uint8)
    with open(out_csv, "w") as table:
        table.write(HEADER)
        for t, xy in positions(frames, size, spots):
            for k, (x, y) in enumerate(xy):
                table.write(f"ID{k},{t * spots + k},{k},1.0,{x:.3f},{y:.3f},0,{t},{t}\n")
    pages = (np.roll(noise, t, axis=1) for t in range(frames))
    # ImageJ's own files past 4 GiB keep page 0's directory alone (tifffile writes them so too):
    # larger stacks are BigTIFFs with a directory a page, every page a frame.
    imagej = frames * size * size < (4 << 30) - (16 << 20)
    tifffile.imwrite(out_tif, data=pages, shape=(frames, size, size), dtype=np.uint8, imagej=imagej,
                     bigtiff=not imagej, photometric="minisblack", metadata={"axes": "TYX"})


def pages(stack_tif, stack_csv, out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rows = {}
    for line in open(stack_csv).readlines()[1:]:
        rows.setdefault(int(line.rsplit(",", 1)[1]), []).append(line)
    with tifffile.TiffFile(stack_tif) as tif:
        for t, page in enumerate(tif.pages):
            tifffile.imwrite(out / f"page_{t:05d}.tif", page.asarray())
            (out / f"page_{t:05d}.csv").write_text(HEADER + "".join(rows.get(t, [])))


def chunks(stack_csv, chunk, prefix):
    outs = {}
    with open(stack_csv) as table:
        table.readline()
        for line in table:
            k = int(line.rsplit(",", 1)[1]) // chunk
            if k not in outs:
                outs[k] = open(f"{prefix}{k}.csv", "w")
                outs[k].write(HEADER)
            outs[k].write(line)
    for out in outs.values():
        out.close()


if __name__ == "__main__":
    if sys.argv[1] == "stack":
        stack(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    elif sys.argv[1] == "chunks":
        chunks(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        pages(sys.argv[2], sys.argv[3], sys.argv[4])
