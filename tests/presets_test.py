"""The presets of the table reader, proven on geometry.

Filled ellipses are drawn at known centres and angles (every 15 degrees, both half-planes). The tools
measure them and write their own tables (scikit-image, OpenCV and ImageJ for real; TrackMate and napari
tables as those tools lay them out); arrayconv reads each table with its preset, and with none given
(recognised by its header), and every centre must land in the pixel that holds the true centre, every
axis within 1 degree of the ellipse's major axis.

Run by CTest with ARRAYCONV set to the binary under test.
"""

import math
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")

SEMI_MAJOR, SEMI_MINOR = 15.0, 5.5
CELL, COLUMNS = 44, 6
ANGLES = list(range(-165, 181, 15))
PIXEL_SIZE = 0.65  # microns a pixel, for the TrackMate table


def truth():
    """Each ellipse as (x, y, angle) in the conventions of a centres file: pixel i covers [i, i + 1),
    the angle counter-clockwise on screen. The centres lie a quarter pixel from a pixel's centre, on
    either side, so that half a pixel too much or too little lands in the wrong pixel."""
    out = []
    for k, angle in enumerate(ANGLES):
        fx = 0.25 if k % 2 == 0 else 0.75
        fy = 0.75 if (k // 2) % 2 == 0 else 0.25
        out.append((CELL * (k % COLUMNS) + CELL // 2 + fx, CELL * (k // COLUMNS) + CELL // 2 + fy, float(angle)))
    return out


def draw(ellipses, rectangles=False):
    """A label image: pixel (r, c) belongs to shape k + 1 when its centre (c + 0.5, r + 0.5) lies inside.
    Ellipses, or rectangles for minAreaRect, whose hull of a digitised ellipse follows the pixel steps
    (3.4 degrees off at -150). The rectangles are 2 x 15.3 long: an axis-aligned side then covers an odd
    number of pixels from either quarter offset, so the digitised centre is the middle of a pixel."""
    height, width = CELL * math.ceil(len(ellipses) / COLUMNS), CELL * COLUMNS
    labels = np.zeros((height, width), np.int32)
    yy, xx = np.mgrid[0:height, 0:width] + 0.5
    for k, (cx, cy, angle) in enumerate(ellipses):
        t = math.radians(angle)
        dx, dy = xx - cx, yy - cy
        along = dx * math.cos(t) - dy * math.sin(t)  # 90 degrees points to smaller row numbers
        across = dx * math.sin(t) + dy * math.cos(t)
        if rectangles:
            inside = (np.abs(along) <= 15.3) & (np.abs(across) <= SEMI_MINOR)
        else:
            inside = (along / SEMI_MAJOR) ** 2 + (across / SEMI_MINOR) ** 2 <= 1
        labels[inside] = k + 1
    return labels


ELLIPSES = truth()
LABELS = draw(ELLIPSES)
RECTANGLES = draw(ELLIPSES, rectangles=True)


# The tables, each as its tool writes it.

def skimage_table(path, with_index):
    from skimage.measure import regionprops_table

    properties = ("label", "centroid", "orientation") if with_index else ("centroid", "orientation")
    pd.DataFrame(regionprops_table(LABELS, properties=properties)).to_csv(path, index=with_index)


def opencv_table(path, fit_name):
    import cv2

    fit = getattr(cv2, fit_name)
    labels = RECTANGLES if fit_name == "minAreaRect" else LABELS
    rows = []
    for k in range(1, labels.max() + 1):
        mask = (labels == k).astype(np.uint8)
        contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
        (cx, cy), (w, h), angle = fit(contours[0])
        rows.append({"cx": cx, "cy": cy, "w": w, "h": h, "angle": angle})
    pd.DataFrame(rows).to_csv(path, index=False)


def pixel_centroids():
    """(row, column) centroids with pixel centres at whole numbers, as TrackMate and napari place them."""
    from skimage.measure import regionprops

    return [r.centroid for r in regionprops(LABELS)]


def trackmate_table(path):
    """TrackMate 7's spots CSV: feature keys, names, short names and units, then the spots."""
    lines = [
        "LABEL,ID,TRACK_ID,QUALITY,POSITION_X,POSITION_Y,POSITION_Z,POSITION_T,FRAME,RADIUS,VISIBILITY",
        "Label,Spot ID,Track ID,Quality,X,Y,Z,T,Frame,Radius,Visibility",
        "Label,Spot ID,Track ID,Quality,X,Y,Z,T,Frame,R,Visibility",
        ",,,(quality),(micron),(micron),(micron),(sec),,(micron),",
    ]
    for k, (row, col) in enumerate(pixel_centroids()):
        lines.append(f"ID{k},{k},{k},1.0,{col * PIXEL_SIZE!r},{row * PIXEL_SIZE!r},0.0,0.0,0,3.0,1")
    Path(path).write_text("\r\n".join(lines) + "\r\n")


def napari_table(path):
    rows = [{"index": k, "axis-0": row, "axis-1": col} for k, (row, col) in enumerate(pixel_centroids())]
    pd.DataFrame(rows).to_csv(path, index=False)


IMAGEJ_JAR = "/usr/share/java/ij.jar"


def imagej_table(path):
    """Analyze Particles with Fit Ellipse, run by ImageJ itself under Xvfb."""
    if not (os.path.exists(IMAGEJ_JAR) and shutil.which("xvfb-run") and shutil.which("java")):
        pytest.skip("ImageJ, Xvfb or Java is not installed (.ci/deps installs them)")
    import cv2

    image = Path(path).with_suffix(".png")
    cv2.imwrite(str(image), np.where(LABELS > 0, 255, 0).astype(np.uint8))
    macro = Path(path).with_suffix(".ijm")
    macro.write_text(
        'setOption("BlackBackground", true);\n'
        f'open("{image}");\n'
        "setThreshold(128, 255);\n"
        'run("Convert to Mask");\n'
        'run("Set Measurements...", "area mean centroid fit shape redirect=None decimal=6");\n'
        'run("Analyze Particles...", "display clear");\n'
        f'saveAs("Results", "{path}");\n'
    )
    subprocess.run(["xvfb-run", "-a", "java", "-jar", IMAGEJ_JAR, "-batch", str(macro)],
                   check=True, capture_output=True, timeout=120)
    assert Path(path).exists(), "ImageJ wrote no Results table"


# Each case: the table, the preset, the options it needs, whether it has an angle, and the start of
# the note that says how a recognised table was read.
CASES = {
    "skimage": (lambda p: skimage_table(p, True), "skimage", [], True, "read as a scikit-image regionprops table"),
    "skimage_no_index": (lambda p: skimage_table(p, False), "skimage", [], True,
                         "read as a scikit-image regionprops table"),
    "opencv_fitEllipse": (lambda p: opencv_table(p, "fitEllipse"), "opencv", [], True,
                          "read as an OpenCV RotatedRect table"),
    "opencv_minAreaRect": (lambda p: opencv_table(p, "minAreaRect"), "opencv", [], True,
                           "read as an OpenCV RotatedRect table"),
    "imagej_csv": (imagej_table, "imagej", [], True, "read as an ImageJ Results table"),
    "trackmate": (trackmate_table, "trackmate", ["--pixel-size", str(PIXEL_SIZE)], False,
                  "read as a TrackMate spots table"),
    "napari": (napari_table, "napari", [], False, "read as a napari points table"),
}


def convert(table, options):
    out = Path(str(table) + ".arr")
    run = subprocess.run([ARRAYCONV, "centres-to-array", *options, str(table), str(out)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    raw = np.fromfile(out, np.uint8)
    n = int(raw[8:12].view("<f4")[0])
    return raw[12:12 + 12 * n].view("<f4").reshape(n, 3), out.read_bytes(), run.stderr


def check(centres, with_angle):
    assert len(centres) == len(ELLIPSES)
    for cx, cy, angle in ELLIPSES:
        nearest = int(np.argmin((centres[:, 0] - cx) ** 2 + (centres[:, 1] - cy) ** 2))
        x, y, got = (float(v) for v in centres[nearest])
        where = f"ellipse at ({cx}, {cy}), {angle} degrees: read ({x:.3f}, {y:.3f}), {got:.3f} degrees"
        # centremark truncates x and y toward zero: the centre must be in the true centre's pixel.
        assert (int(x), int(y)) == (math.floor(cx), math.floor(cy)), where
        if with_angle:
            off = (got - angle + 90) % 180 - 90  # an axis, so modulo 180
            assert abs(off) <= 1, where
        else:
            assert math.isnan(got), where


@pytest.mark.parametrize("case", list(CASES))
def test_preset_reads_the_tools_own_table(case, tmp_path):
    make, preset, options, with_angle, note = CASES[case]
    table = tmp_path / (case + ".csv")
    make(table)

    chosen, chosen_bytes, chosen_err = convert(table, ["--from", preset, *options])
    check(chosen, with_angle)
    assert "read as" not in chosen_err

    recognised, recognised_bytes, recognised_err = convert(table, options)
    assert recognised_bytes == chosen_bytes
    assert recognised_err.startswith(f"arrayconv: {table}: {note}"), recognised_err
    assert recognised_err.count("\n") == 1, recognised_err


def test_imagej_tab_separated_results(tmp_path):
    """ImageJ's Results saved as text: tabs, and the row-number column named " "."""
    table = tmp_path / "results.txt"
    imagej_table(table)
    assert table.read_text().startswith(" \t")
    centres, _, err = convert(table, [])
    check(centres, True)
    assert "read as an ImageJ Results table" in err


def test_without_the_preset_the_tables_read_wrong(tmp_path):
    """The presets matter: read by names alone (--from none, or --columns), the conventions of the tools
    are missing and the geometry fails."""
    table = tmp_path / "props.csv"
    skimage_table(table, True)
    centres, _, _ = convert(table, ["--columns", "centroid-1,centroid-0,orientation"])
    with pytest.raises(AssertionError):
        check(centres, True)
    table = tmp_path / "rects.csv"
    opencv_table(table, "fitEllipse")
    centres, _, _ = convert(table, ["--from", "none"])
    with pytest.raises(AssertionError):
        check(centres, True)
