"""arrayconv mark never gives a silent wrong review, and its messages show the way out.

Two tables of cases. In the first, each case is a user's picture and table that used to give a review that
looked right and was not (half the places, 90 degrees off, the mirror image, a blank page, nothing drawn);
each builds its files with the tools that write them (ImageJ under Xvfb, scikit-image, OpenCV, pandas,
tifffile), runs mark, and checks the geometry through the report: every detection lands in the pixel that
holds the true centre, or mark refuses or explains. The second table holds the messages.

Run by CTest with ARRAYCONV set to the binary under test (and PYTHONPATH to the module, when built).
"""

import csv
import gzip
import math
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np
import pandas as pd
import pytest

ARRAYCONV = os.environ.get("ARRAYCONV", "arrayconv")
IMAGEJ_JAR = "/usr/share/java/ij.jar"
WIDTH, HEIGHT = 160, 120

# Ellipses at known centres (pixel-corner convention: pixel i covers [i, i + 1)), a quarter pixel off a
# pixel's centre so that half a pixel too much or too little lands in the wrong pixel, and their angles
# counter-clockwise on screen.
ELLIPSES = [(40.25, 30.75, 30.0), (110.75, 40.25, -60.0), (60.75, 90.25, 75.0), (130.25, 95.75, 10.0)]
SEMI_MAJOR, SEMI_MINOR = 14.0, 5.0


def labels():
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH] + 0.5
    out = np.zeros((HEIGHT, WIDTH), np.int32)
    for k, (cx, cy, angle) in enumerate(ELLIPSES):
        t = math.radians(angle)
        along = (xx - cx) * math.cos(t) - (yy - cy) * math.sin(t)
        across = (xx - cx) * math.sin(t) + (yy - cy) * math.cos(t)
        out[(along / SEMI_MAJOR) ** 2 + (across / SEMI_MINOR) ** 2 <= 1] = k + 1
    return out


LABELS = labels()


def run(args, stdin=None, env=None, binary=False):
    return subprocess.run([ARRAYCONV, *args], capture_output=True, text=not binary, input=stdin, env=env, timeout=120)


def report(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def check_geometry(rows, with_angle=True):
    """Each true centre has a marked detection in its own pixel, the axis within 1 degree (mod 180)."""
    marked = [r for r in rows if r["status"] == "marked"]
    assert len(marked) == len(ELLIPSES), rows
    for cx, cy, angle in ELLIPSES:
        pixel = [r for r in marked if (int(r["pixel_column"]), int(r["pixel_row"])) == (math.floor(cx), math.floor(cy))]
        assert pixel, f"no detection in the pixel of ({cx}, {cy}): {rows}"
        if with_angle:
            off = (float(pixel[0]["angle"]) - angle + 90) % 180 - 90
            assert abs(off) <= 1, (cx, cy, angle, pixel[0])


def need_imagej():
    if not (os.path.exists(IMAGEJ_JAR) and shutil.which("xvfb-run") and shutil.which("java")):
        pytest.skip("ImageJ, Xvfb or Java is not installed (.ci/deps installs them)")


def imagej(macro_text, folder):
    need_imagej()
    macro = Path(folder) / "run.ijm"
    macro.write_text(macro_text)
    done = subprocess.run(["xvfb-run", "-a", "java", "-jar", IMAGEJ_JAR, "-batch", str(macro)],
                          capture_output=True, text=True, timeout=120)
    return done.stdout + done.stderr


def mask_png(folder):
    import cv2

    path = Path(folder) / "mask.png"
    cv2.imwrite(str(path), np.where(LABELS > 0, 255, 0).astype(np.uint8))
    return path


def imagej_calibrated(folder, unit="micron", pixels_a_unit=2, invert_y=False):
    """Set Scale on the mask (pixels_a_unit pixels a unit), saved as an ImageJ TIFF, then Analyze Particles
    with Fit Ellipse: the Results in units, with no unit in the header. Returns the TIFF and the table."""
    png, tif, table = mask_png(folder), Path(folder) / "calibrated.tif", Path(folder) / "results.csv"
    invert = " invert" if invert_y else ""
    log = imagej(
        'setOption("BlackBackground", true);\n'
        f'open("{png}");\n'
        f'run("Set Scale...", "distance={pixels_a_unit} known=1 unit={unit}");\n'
        f'saveAs("Tiff", "{tif}");\n'
        "setThreshold(128, 255);\n"
        'run("Convert to Mask");\n'
        f'run("Set Measurements...", "area centroid fit{invert} redirect=None decimal=6");\n'
        'run("Analyze Particles...", "display clear");\n'
        f'saveAs("Results", "{table}");\n'
        'getPixelSize(u, pw, ph); print("calibration " + u + " " + pw + " " + ph);\n', folder)
    assert table.exists(), log
    return tif, table, log


# The first table: what the user did, and what mark must do.

@dataclass
class Case:
    make: Callable  # folder -> (args before the output, what to check)
    status: int
    err: list = field(default_factory=list)  # texts standard error must hold
    geometry: bool = True                     # the report must place every ellipse in its pixel
    with_angle: bool = True


def imagej_calibrated_case(folder):
    tif, table, log = imagej_calibrated(folder)
    # ImageJ itself sees the calibration that mark reads, and arrayconv info shows it.
    assert "calibration microns 0.5 0.5" in log, log
    assert "pixel size    0.5 x 0.5 micron" in run(["info", str(tif)]).stdout
    return [str(tif), str(table)]


def imagej_um_case(folder):
    tif, table, log = imagej_calibrated(folder, unit="um", pixels_a_unit=4)
    assert "0.25 0.25" in log, log
    return [str(tif), str(table)]


def imagej_pixel_size_1_keeps_pixels(folder):
    """--pixel-size 1 on a calibrated picture keeps the table as pixels: every X is then its micron value."""
    tif, table, _ = imagej_calibrated(folder)
    rep = Path(folder) / "one.csv"
    done = run(["mark", "--pixel-size", "1", "--report", str(rep), str(tif), str(table), str(Path(folder) / "o.png")])
    assert done.returncode == 0, done.stderr
    assert [float(r["x"]) for r in report(rep)] == pytest.approx([float(r["table_x"]) for r in report(rep)], rel=1e-6)
    return [str(tif), str(table)]


def dpi_png_pixel_table(folder):
    """A 72-dpi PNG (Pillow writes pHYs) and a pixel table: nothing is converted, and ImageJ agrees."""
    from PIL import Image

    png = Path(folder) / "photo.png"
    Image.fromarray(np.where(LABELS > 0, 200, 30).astype(np.uint8)).save(png, dpi=(72, 72))
    log = imagej(f'open("{png}"); getPixelSize(u, pw, ph); print("calibration " + u + " " + pw);\n', folder)
    assert "calibration pixels 1" in log, log
    table = Path(folder) / "t.csv"
    pd.DataFrame([{"x": x, "y": y, "angle": a} for x, y, a in ELLIPSES]).to_csv(table, index=False)
    return [str(png), str(table)]


def dpi_tiff_imagej_case(folder):
    """A 300-dpi TIFF (Pillow): ImageJ measures it in inches, mark takes no calibration from it but names the
    --pixel-size that would read such a table; with it, every cell is in place."""
    from PIL import Image

    tif, table = Path(folder) / "print.tif", Path(folder) / "results.csv"
    Image.fromarray(np.where(LABELS > 0, 255, 0).astype(np.uint8)).save(tif, dpi=(300, 300))
    log = imagej('setOption("BlackBackground", true);\n'
                 f'open("{tif}");\n'
                 'getPixelSize(u, pw, ph); print("calibration " + u);\n'
                 "setThreshold(128, 255);\n"
                 'run("Convert to Mask");\n'
                 'run("Set Measurements...", "area centroid fit redirect=None decimal=9");\n'
                 'run("Analyze Particles...", "display clear");\n'
                 f'saveAs("Results", "{table}");\n', folder)
    assert "calibration inches" in log, log
    assert "pixel size" not in run(["info", str(tif)]).stdout
    named = run(["mark", str(tif), str(table), str(Path(folder) / "n.png")])
    assert "give --pixel-size 0.00333333" in named.stderr, named.stderr
    return ["--pixel-size", str(1 / 300), str(tif), str(table)]


def ome_tiff_case(folder):
    """An OME-TIFF (tifffile) at 0.25 µm a pixel and a table in nm by its header."""
    import tifffile

    tif = Path(folder) / "slide.ome.tif"
    tifffile.imwrite(tif, np.where(LABELS > 0, 200, 30).astype(np.uint8), ome=True,
                     metadata={"PhysicalSizeX": 0.25, "PhysicalSizeY": 0.25, "PhysicalSizeXUnit": "µm"})
    table = Path(folder) / "t.csv"
    pd.DataFrame([{"x (nm)": x * 250, "y (nm)": y * 250, "angle": a} for x, y, a in ELLIPSES]).to_csv(table, index=False)
    return [str(tif), str(table)]


def qupath_case(folder):
    """QuPath's measurement export on the ImageJ-calibrated picture: tabs, Centroid X µm, a Class."""
    tif, _, _ = imagej_calibrated(folder)
    table = Path(folder) / "measurements.tsv"
    rows = [{"Image": "calibrated.tif", "Name": "", "Class": "Tumor" if k % 2 else "Stroma", "Parent": "Annotation",
             "ROI": "Polygon", "Centroid X µm": x / 2, "Centroid Y µm": y / 2, "Nucleus: Area µm^2": 30.5}
            for k, (x, y, _) in enumerate(ELLIPSES)]
    pd.DataFrame(rows).to_csv(table, sep="\t", index=False)
    return [str(tif), str(table)]


def opencv_table(folder, names, header=True):
    import cv2

    rows = []
    for k in range(1, LABELS.max() + 1):
        contours, _ = cv2.findContours((LABELS == k).astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
        (cx, cy), (w, h), angle = cv2.fitEllipse(contours[0])
        rows.append(dict(zip(names, (cx, cy, w, h, angle))))
    table = Path(folder) / "rects.csv"
    if header:
        pd.DataFrame(rows).to_csv(table, index=False)
    else:
        np.savetxt(table, pd.DataFrame(rows).to_numpy(), delimiter=" ")
    return table


def picture(folder):
    import cv2

    path = Path(folder) / "picture.png"
    cv2.imwrite(str(path), np.where(LABELS > 0, 200, 30).astype(np.uint8))
    return path


def opencv_spelling(names):
    return lambda folder: [str(picture(folder)), str(opencv_table(folder, names))]


def stack_case(folder):
    """A 3-page TIFF whose page 0 is blank: the note names the pages; --page 1 holds the cells."""
    import tifffile

    pages = np.stack([np.zeros((HEIGHT, WIDTH), np.uint8), np.where(LABELS > 0, 200, 30).astype(np.uint8),
                      np.zeros((HEIGHT, WIDTH), np.uint8)])
    tif = Path(folder) / "stack.tif"
    tifffile.imwrite(tif, pages, photometric="minisblack")
    table = Path(folder) / "t.csv"
    pd.DataFrame([{"x": x, "y": y, "angle": a} for x, y, a in ELLIPSES]).to_csv(table, index=False)
    page1 = run(["mark", "--page", "1", str(tif), str(table), str(Path(folder) / "p1.png")])
    assert page1.returncode == 0 and "page 1 of 3" in page1.stderr, page1.stderr
    return [str(tif), str(table)]


def y_up_case(folder):
    """ImageJ's "Invert Y coordinates": Y from the bottom edge; --flip-y draws it where ImageJ measured."""
    tif, table, _ = imagej_calibrated(folder, invert_y=True)
    wrong = Path(folder) / "wrong.csv"
    run(["mark", "--report", str(wrong), str(tif), str(table), str(Path(folder) / "w.png")])
    with pytest.raises(AssertionError):
        check_geometry(report(wrong))
    return ["--flip-y", str(tif), str(table)]


def swapped_case(folder):
    table = Path(folder) / "t.csv"
    pd.DataFrame([{"x": y, "y": x, "angle": a} for x, y, a in ELLIPSES]).to_csv(table, index=False)
    return [str(picture(folder)), str(table)]


def scaled_case(folder):
    table = Path(folder) / "t.csv"
    pd.DataFrame([{"x": x * 4, "y": y * 4, "angle": a} for x, y, a in ELLIPSES]).to_csv(table, index=False)
    return [str(picture(folder)), str(table)]


def length_case(folder):
    """--half-length-column Major*0.5 from ImageJ on the calibrated picture: converted to pixels."""
    tif, table, _ = imagej_calibrated(folder)
    return ["--half-length-column", "Major*0.5", str(tif), str(table)]


def skip_invalid_case(folder):
    table = Path(folder) / "t.csv"
    lines = ["x,y,angle"] + [f"{x},{y},{a}" for x, y, a in ELLIPSES[:2]] + ["inf,3,0", "5,,0"] + \
            [f"{x},{y},{a}" for x, y, a in ELLIPSES[2:]]
    table.write_text("\n".join(lines) + "\n")
    refused = run(["mark", str(picture(folder)), str(table), str(Path(folder) / "r.png")])
    assert refused.returncode == 1 and ":4:" in refused.stderr, refused.stderr
    return ["--skip-invalid", str(picture(folder)), str(table)]


SILENT = {
    "ImageJ Results on a picture calibrated in microns": Case(
        imagej_calibrated_case, 0, ["an ImageJ table on a picture calibrated at 0.5 micron a pixel"]),
    "ImageJ Results on a picture calibrated in um (µm)": Case(imagej_um_case, 0, ["calibrated at 0.25"]),
    "--pixel-size 1 keeps pixels": Case(imagej_pixel_size_1_keeps_pixels, 0),
    "a 72-dpi PNG with a pixel table is not converted": Case(dpi_png_pixel_table, 0),
    "a 300-dpi TIFF is no calibration, but ImageJ's inches are named": Case(dpi_tiff_imagej_case, 0),
    "an OME-TIFF's PhysicalSizeX and a header in nm": Case(
        ome_tiff_case, 0, ["x and y are in nm, by the header: divided by the picture's pixel size, 250 nm"]),
    "QuPath's measurement export": Case(qupath_case, 0, ["read as a QuPath measurement table", "in µm"],
                                        with_angle=False),
    "OpenCV RotatedRect as x,y,width,height,angle": Case(
        opencv_spelling(["x", "y", "width", "height", "angle"]), 0, ["read as an OpenCV RotatedRect table"]),
    "OpenCV RotatedRect as center_x,center_y,w,h,angle": Case(
        opencv_spelling(["center_x", "center_y", "w", "h", "angle"]), 0, ["read as an OpenCV RotatedRect table"]),
    "an angle beside w and h that fits no preset is refused": Case(
        lambda f: [str(picture(f)), str(opencv_table(f, ["xc", "yc", "w", "h", "angle"]))],
        1, ["--from opencv", "--from imagej", "--columns"], geometry=False),
    "ImageJ Results without the row-number column": Case(
        lambda f: [str(imagej_calibrated(f)[0]), str(drop_row_numbers(imagej_calibrated(f)[1]))], 0,
        ["read as an ImageJ Results table"]),
    "a headerless np.savetxt of cx, cy, w, h, angle needs --columns": Case(
        lambda f: [str(picture(f)), str(opencv_table(f, ["cx", "cy", "w", "h", "angle"], header=False))], 1,
        ["--columns", "1: ", "5: "], geometry=False),
    "a stack: its page is named": Case(stack_case, 0, ["page 0 of 3 (--page 0 to 2 to choose)"], geometry=False),
    "a y-up table with --flip-y": Case(y_up_case, 0),
    "x and y swapped: the hint says so": Case(swapped_case, 3, ["every centre fits with x and y swapped"],
                                              geometry=False),
    "a table 4 times too large: the hint says so": Case(scaled_case, 3, ["--pixel-size 4"], geometry=False),
    "-L 0 is refused": Case(lambda f: ["-L", "0", str(picture(f)), str(write(f, "x,y,angle\n5,5,0\n"))], 2,
                            ["centremark"], geometry=False),
    "-L -5 is refused": Case(lambda f: ["-L", "-5", str(picture(f)), str(write(f, "x,y,angle\n5,5,0\n"))], 2,
                             ["at least 1"], geometry=False),
    "an empty table": Case(lambda f: [str(picture(f)), str(write(f, ""))], 0, ["no detections"], geometry=False),
    "a header-only table": Case(lambda f: [str(picture(f)), str(write(f, "x,y,angle\n"))], 0, ["no detections"],
                                geometry=False),
    "--skip-invalid draws the rest and names the lines": Case(
        skip_invalid_case, 3, ["2 invalid rows skipped, lines 4, 5"]),
    "--half-length-column Major*0.5": Case(length_case, 0),
}


def write(folder, text):
    path = Path(folder) / "t.csv"
    path.write_text(text)
    return path


def drop_row_numbers(table):
    frame = pd.read_csv(table)
    out = Path(table).with_name("no_rows.csv")
    frame.drop(columns=frame.columns[0]).to_csv(out, index=False)
    return out


@pytest.mark.parametrize("name", list(SILENT))
def test_no_silent_wrong_review(name, tmp_path):
    case = SILENT[name]
    args = case.make(tmp_path)
    rep, out = tmp_path / "report.csv", tmp_path / "review.png"
    done = run(["mark", "--report", str(rep), *args, str(out)])
    assert done.returncode == case.status, done.stderr
    for text in case.err:
        assert text in done.stderr, done.stderr
    if case.status in (0, 3):
        assert out.exists() and rep.exists()
    if case.geometry:
        check_geometry(report(rep), case.with_angle)
    if name.startswith("--skip-invalid"):
        assert [r["status"] for r in report(rep)].count("invalid") == 2
    if name.startswith("--half-length-column"):
        check_half_lengths(report(rep), tmp_path / "results.csv", out)


def check_half_lengths(rows, table, review):
    """Each vertical bar reaches L = trunc(Major / 2 / 0.5 µm) rows above its centre, and no further."""
    import cv2

    picture_rgb = cv2.imread(str(review))[:, :, ::-1]
    majors = pd.read_csv(table)["Major"].tolist()
    for row, major in zip(rows, majors):
        x, y, L = int(row["pixel_column"]), int(row["pixel_row"]), int(major * 0.5 / 0.5)
        assert L > 12
        marked = lambda r: tuple(picture_rgb[r, x]) in ((255, 0, 0), (0, 255, 255))
        assert marked(y - L) and not marked(y - L - 1), (row, L)


def test_mark_outline_on_a_red_and_white_picture(tmp_path):
    """--mark-outline rings each mark with black in a picture of red and white, where red marks vanish."""
    import cv2

    rgb = np.full((HEIGHT, WIDTH, 3), 255, np.uint8)
    rgb[:, : WIDTH // 2] = (255, 0, 0)
    cv2.imwrite(str(tmp_path / "p.png"), rgb[:, :, ::-1])
    write(tmp_path, "x,y,angle\n40,60,90\n120,60,90\n")
    for option, ring in (([], None), (["--mark-outline"], (0, 0, 0)),
                         (["--mark-outline", "--mark-outline-colour", "#00ff00"], (0, 255, 0))):
        done = run(["mark", "-L", "10", *option, str(tmp_path / "p.png"), str(tmp_path / "t.csv"), str(tmp_path / "o.png")])
        assert done.returncode == 0, done.stderr
        out = cv2.imread(str(tmp_path / "o.png"))[:, :, ::-1]
        for x in (40, 120):
            # Beside the horizontal bar (row 60, columns x - 10 .. x + 9) and past its ends.
            for r, c in ((59, x - 5), (61, x - 5), (60, x - 11), (60, x + 10)):
                assert tuple(out[r, c]) == (ring or tuple(rgb[r, c])), (option, r, c, out[r, c])
            assert tuple(out[60, x - 5]) == (255, 0, 0)
            assert tuple(out[58, x - 5]) == tuple(rgb[58, x - 5]), "the ring is one pixel wide"
    gray = run(["mark", "--mark-outline", str(tmp_path / "p.png"), str(tmp_path / "t.csv"), str(tmp_path / "o.pgm")])
    assert gray.returncode == 0 and "colour outputs only" in gray.stderr, gray.stderr


# The second table: messages.

def module_env():
    if not os.environ.get("CENTREMARK_PYTHONPATH"):
        pytest.skip("the Python module is not built")
    return dict(os.environ, PYTHONPATH=os.environ["CENTREMARK_PYTHONPATH"], PYTHONDONTWRITEBYTECODE="1")


def python_message(code):
    done = subprocess.run([sys.executable if sys.executable else "/usr/bin/python3", "-c", code],
                          capture_output=True, text=True, env=module_env(), timeout=60)
    return done.stdout + done.stderr


def unknown_command(folder):
    done = run(["marc", "a.png", "t.csv", "o.png"])
    assert done.returncode == 2
    return done.stderr


def mark_usage(folder):
    done = run(["mark", "--thickness", "0", "a.png", "t.csv", "o.png"])
    assert done.returncode == 2
    return done.stderr


def top_help(folder):
    done = run(["--help"])
    assert done.stdout.index("  mark ") < done.stdout.index("  image-to-array ")
    return done.stdout


def text_as_picture(folder):
    done = run(["image-to-array", str(write(folder, "x,y,angle\n1,2,3\n")), str(Path(folder) / "x.arr")])
    assert done.returncode == 1
    return done.stderr


def python_png(folder):
    png = picture(folder)
    return python_message(f"import centremark\ntry:\n    centremark.read_array({str(png)!r})\n"
                          "except ValueError as e:\n    print(e)\n")


def python_shape(folder):
    return python_message("import numpy as np, centremark\n"
                          "try:\n    centremark.mask(np.zeros((5, 5), np.uint8), np.zeros((1, 3), np.float32), 12)\n"
                          "except TypeError as e:\n    print('TypeError', e)\n")


def standard_output(folder):
    import cv2

    table = write(folder, "x,y,angle\n40,30,0\n")
    for fmt, magic in (("png", b"\x89PNG"), ("ppm", b"P6"), ("pgm", b"P5"), ("jpg", b"\xff\xd8")):
        done = run(["mark", "--format", fmt, str(picture(folder)), str(table), "-"], binary=True)
        assert done.returncode == 0 and done.stdout.startswith(magic), done.stderr
    decoded = cv2.imdecode(np.frombuffer(done.stdout, np.uint8), cv2.IMREAD_COLOR)
    assert decoded.shape == (HEIGHT, WIDTH, 3)
    return done.stderr.decode()


def batch_missing_table(folder):
    pics = Path(folder) / "pics"
    pics.mkdir()
    shutil.copy(picture(folder), pics / "notable.png")
    done = run(["mark", "--out-dir", str(Path(folder) / "out"), str(pics / "notable.png")])
    assert done.returncode == 1
    return done.stderr


def batch_notes_once(folder):
    tif, table, _ = imagej_calibrated(folder)
    pics = Path(folder) / "pics"
    pics.mkdir()
    for k in range(3):
        shutil.copy(tif, pics / f"p{k}.tif")
        shutil.copy(table, pics / f"p{k}.csv")
    write(folder, "x,y,angle\n")
    shutil.copy(picture(folder), pics / "empty.png")
    shutil.copy(Path(folder) / "t.csv", pics / "empty.csv")
    done = run(["mark", "--out-dir", str(Path(folder) / "out"), *map(str, sorted(pics.glob("*.[pt][ni][gf]")))])
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("read as an ImageJ Results table") == 1, done.stderr
    assert done.stderr.count("calibrated at 0.5 micron") == 1, done.stderr
    last = done.stderr.rstrip("\n").split("\n")[-1]
    assert last.startswith("4 pictures in ") and "1 with no detections" in last, last
    one = run(["mark", "--out-dir", str(Path(folder) / "out"), str(pics / "p0.tif")])
    return one.stderr


def manifest_folder(folder):
    table = write(folder, "x,y,angle\n40,30,0\n")
    png = picture(folder)
    manifest = Path(folder) / "jobs.csv"
    manifest.write_text(f"image,centres,output\n{png.name},{table.name},made/here/review.png\n")
    done = subprocess.run([ARRAYCONV, "mark", "--manifest", manifest.name], cwd=folder, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (Path(folder) / "made" / "here" / "review.png").exists()
    return done.stderr


def report_columns(folder):
    table = write(folder, "x,y,angle\n40.5,30.25,-195.04\n500,3,90\n")
    rep = Path(folder) / "r.csv"
    done = run(["mark", "--report", str(rep), str(picture(folder)), str(table), str(Path(folder) / "o.png")])
    assert done.returncode == 3
    text = rep.read_text()
    assert text.split("\n")[0] == "index,x,y,angle,pixel_column,pixel_row,status,table_x,table_y,table_angle"
    rows = report(rep)
    assert (rows[0]["angle"], rows[0]["table_angle"]) == ("164.96", "-195.04")
    back = run(["centres-to-array", str(rep), str(Path(folder) / "back.arr")])
    assert back.returncode == 0, back.stderr
    again = run(["array-to-centres", str(Path(folder) / "back.arr")])
    back_rows = [[float(v) for v in line.split(",")] for line in again.stdout.split("\n")[1:3]]
    assert back_rows == [[40.5, 30.25, pytest.approx(164.96)], [500, 3, 90]], again.stdout
    return text


def gzipped_table(folder):
    path = Path(folder) / "t.csv.gz"
    pd.DataFrame([{"x": x, "y": y, "angle": a} for x, y, a in ELLIPSES]).to_csv(path, index=False, compression="gzip")
    assert path.read_bytes()[:2] == b"\x1f\x8b"
    done = run(["mark", str(picture(folder)), str(path), str(Path(folder) / "o.png")])
    assert done.returncode == 0, done.stderr
    return done.stderr


def venv_ignored(folder):
    source = Path(__file__).resolve().parent.parent
    if not shutil.which("git") or not (source / ".git").exists():
        return (source / ".gitignore").read_text()
    done = subprocess.run(["git", "-C", str(source), "check-ignore", ".venv/"], capture_output=True, text=True)
    return done.stdout


MESSAGES = {
    "an unknown command names the nearest": (unknown_command, ["'marc' is not a command", "'mark'"]),
    "mark's usage errors point to mark's help": (mark_usage, ["Try 'arrayconv mark --help'."]),
    "the top-level help starts with mark": (top_help, ["arrayconv mark photo.png centres.csv review.png"]),
    "a table given as a picture": (text_as_picture, ["looks like text (a table?)", "centres-to-array", "mark"]),
    "Python read_array on a PNG": (python_png, ["is a PNG file, not an array file", "imageio", "image-to-array"]),
    "Python mask with an array as the shape": (python_shape, ["TypeError shape must be two integers",
                                                              "array of shape (5, 5)"]),
    "- writes to standard output with --format": (standard_output, ["marked 1 of 1 centre"]),
    "a batch's missing table": (batch_missing_table, ["the table looked for beside notable.png", "--centres-dir",
                                                      "--centres-suffix"]),
    "a batch's notes once, the summary last, 1 picture": (batch_notes_once, ["1 picture in "]),
    "a manifest's output folder is made": (manifest_folder, ["1 picture in "]),
    "the report's columns read back": (report_columns, ["table_angle"]),
    "a gzipped table is read": (gzipped_table, ["marked 4 of 4 centres"]),
    ".venv/ is ignored": (venv_ignored, [".venv"]),
}


@pytest.mark.parametrize("name", list(MESSAGES))
def test_messages(name, tmp_path):
    make, texts = MESSAGES[name]
    shown = make(tmp_path)
    for text in texts:
        assert text in shown, shown
