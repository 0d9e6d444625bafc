"""arrayconv verdicts: reviewers' verdict files merged, their agreement against scikit-learn's
Cohen's kappa and statsmodels' Fleiss' kappa, and the files it refuses."""
import csv
import io
import os
import random
import re
import subprocess
import tempfile

import pytest
from sklearn.metrics import cohen_kappa_score
from statsmodels.stats.inter_rater import aggregate_raters, fleiss_kappa

ARRAYCONV = os.environ["ARRAYCONV"]
HEADER = "index,x,y,angle,class,verdict,new_class,note,reviewer,time,review"
WORDS = ["correct", "wrong", "unsure"]


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory() as d:
        yield d


def field(s):
    return '"' + s.replace('"', '""') + '"' if re.search(r'[,"\r\n]', s) else s


def write(folder, name, rows, header=HEADER):
    path = os.path.join(folder, name)
    with open(path, "w", newline="") as f:
        f.write(header + "\n" + "".join(",".join(field(str(v)) for v in r) + "\n" for r in rows))
    return path


def row(index, verdict, reviewer, note="", new_class="", review="r1"):
    return [index, index * 2.5, index + 0.25, 0, "Tumor" if index % 3 else "", verdict, new_class, note, reviewer,
            "2027-01-04T10:%02d:%02dZ" % (index // 60 % 60, index % 60), review]


def merge(folder, *paths):
    out = os.path.join(folder, "merged.csv")
    run = subprocess.run([ARRAYCONV, "verdicts", *paths, "-o", out], capture_output=True, text=True)
    return run, out


def test_one_file_merged_alone_is_given_back_byte_for_byte(folder):
    rng = random.Random(1)
    notes = ["", "looks fine", 'said "no", twice', "two\nlines", "a,b"]
    rows = [row(k, rng.choice(WORDS + [""]), "Ann", rng.choice(notes), rng.choice(["", "Stroma"]))
            for k in rng.sample(range(20000), 10000)]
    path = write(folder, "ann.csv", rows)
    run, out = merge(folder, path)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    assert open(out, "rb").read() == open(path, "rb").read()


@pytest.mark.parametrize("reviewers", [2, 3, 5])
def test_agreement_is_the_one_scikit_learn_and_statsmodels_give(folder, reviewers):
    rng = random.Random(reviewers)
    truth = [rng.choice(WORDS) for _ in range(400)]
    judged = []  # per reviewer: index -> verdict; each agrees with the truth most of the time
    for r in range(reviewers):
        judged.append({k: (v if rng.random() < 0.7 else rng.choice(WORDS)) for k, v in enumerate(truth)
                       if rng.random() < 0.9})
    paths = [write(folder, "r%d.csv" % r, [row(k, v, "rev%d" % r) for k, v in sorted(j.items())])
             for r, j in enumerate(judged)]
    run, out = merge(folder, *paths)
    assert run.returncode == 0, run.stderr
    common = sorted(set.intersection(*(set(j) for j in judged)))
    if reviewers == 2:
        kappa = cohen_kappa_score([judged[0][k] for k in common], [judged[1][k] for k in common])
        assert run.stdout == "Cohen's kappa %.3f over %d detections\n" % (kappa, len(common))
    else:
        table, _ = aggregate_raters([[WORDS.index(j[k]) for j in judged] for k in common], n_cat=3)
        kappa = fleiss_kappa(table, method="fleiss")
        assert run.stdout == "Fleiss' kappa %.3f over %d detections\n" % (kappa, len(common))

    merged = list(csv.DictReader(open(out, newline="")))
    assert len(merged) == len(set().union(*judged))
    for m in merged:
        k = int(m["index"])
        votes = [j[k] for j in judged if k in j]
        counts = {w: votes.count(w) for w in WORDS}
        top = max(counts.values())
        leaders = [w for w in WORDS if counts[w] == top]
        assert m["verdict"] == (leaders[0] if len(leaders) == 1 else "unsure")
        for r, j in enumerate(judged):
            assert m["verdict_rev%d" % r] == j.get(k, "")


def test_merged_columns_of_two_reviewers(folder):
    a = write(folder, "a.csv", [row(0, "correct", "Ann"), row(1, "wrong", "Ann", "split cell", "Stroma"),
                                row(2, "unsure", "Ann")])
    b = write(folder, "b.csv", [row(1, "correct", "Bo", "fine"), row(0, "correct", "Bo"), row(5, "", "Bo", "", "Stroma")])
    run, out = merge(folder, a, b)
    assert run.returncode == 0, run.stderr
    got = list(csv.DictReader(open(out, newline="")))
    assert [r["index"] for r in got] == ["0", "1", "2", "5"]  # as they first appear
    one = got[1]
    assert (one["verdict"], one["new_class"], one["note"], one["reviewer"]) == ("unsure", "Stroma", "Ann: split cell | Bo: fine", "Ann;Bo")
    assert (one["verdict_Ann"], one["verdict_Bo"]) == ("wrong", "correct")
    assert one["time"] == row(1, "", "")[9]
    assert got[3]["verdict"] == "" and got[3]["new_class"] == "Stroma"
    assert run.stdout == "Cohen's kappa 0.000 over 2 detections\n"


def test_the_page_files_of_before_merge_too(folder):
    old = "index,x,y,angle,verdict"
    a = write(folder, "a.csv", [[0, 1, 2, 0, "wrong"], [3, 4, 5, 90, "correct"]], old)
    run, out = merge(folder, a)
    assert run.returncode == 0, run.stderr
    assert open(out).read() == open(a).read()


BAD = [
    dict(name="verdict word", text=HEADER + "\n0,1,2,0,,maybe,,,Ann,,r1\n",
         says="bad.csv: line 2: verdict \"maybe\" is none of correct, wrong, unsure (or empty)"),
    dict(name="index", text=HEADER + "\n0,1,2,0,,wrong,,,Ann,,r1\nx1,1,2,0,,wrong,,,Ann,,r1\n",
         says="bad.csv: line 3: index \"x1\" is not a detection's number"),
    dict(name="fields", text=HEADER + "\n0,1,2\n", says="bad.csv: line 2: 3 fields where the first line names 11"),
    dict(name="twice", text=HEADER + "\n4,1,2,0,,wrong,,,Ann,,r1\n4,1,2,0,,correct,,,Ann,,r1\n",
         says="bad.csv: line 3: detection 4 is judged a second time (first on line 2)"),
    dict(name="no header", text="x,y\n1,2\n", says="bad.csv: its first line names no column 'index' and 'verdict'"),
    dict(name="open quote", text=HEADER + '\n0,1,2,0,,wrong,,"never closed,Ann,,r1\n', says="bad.csv: line 2:"),
]


@pytest.mark.parametrize("case", BAD, ids=[c["name"] for c in BAD])
def test_a_bad_file_is_refused_naming_its_line(folder, case):
    path = os.path.join(folder, "bad.csv")
    open(path, "w").write(case["text"])
    run, out = merge(folder, path)
    assert run.returncode == 1
    assert case["says"] in run.stderr
    assert not os.path.exists(out)


def test_files_of_two_reviews_are_refused_naming_the_first_difference(folder):
    a = write(folder, "a.csv", [row(0, "wrong", "Ann"), row(1, "wrong", "Ann")])
    b = write(folder, "b.csv", [row(0, "wrong", "Bo"), row(1, "wrong", "Bo", review="r2")])
    open(os.path.join(folder, "merged.csv"), "w").write("kept")
    run, out = merge(folder, a, b)
    assert run.returncode == 1
    assert 'b.csv line 3 is of review "r2", ' in run.stderr and 'a.csv line 2 of review "r1"' in run.stderr
    assert open(out).read() == "kept"


def test_usage(folder):
    a = write(folder, "a.csv", [row(0, "wrong", "Ann")])
    assert subprocess.run([ARRAYCONV, "verdicts", a], capture_output=True).returncode == 2
    assert subprocess.run([ARRAYCONV, "verdicts", a, "-o", a], capture_output=True).returncode == 2
    assert subprocess.run([ARRAYCONV, "verdicts", "-o", os.path.join(folder, "m.csv")], capture_output=True).returncode == 2
