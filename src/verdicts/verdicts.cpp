/*
 * Reads reviewers' verdict tables, merges several into one CSV and measures how far the reviewers
 * agree. read_verdicts refuses unknown verdict words and a detection judged twice, so the merge
 * can count on one row per detection and file. merge_verdicts checks that the rows belong to one
 * review, groups them by detection index and lets merge_row write each line and count its votes.
 * Detections judged in every file then feed Cohen's kappa for two files or Fleiss' kappa for more.
 * While merging, rows are held as pointers into the caller's files, which must not change
 * meanwhile.
 */
#include "verdicts/verdicts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/fileio.h"
#include "table/fields.h"
#include "table/records.h"
#include "table/table.h"

// The position in this list is the column's number: the vc_ constants, `has` and
// VerdictRow::fields are indexed by it, so their orders must agree. Merged files are written in
// this order too.
const char* const kVerdictColumns[kVerdictColumnCount] = {"index", "x",    "y",        "angle", "class", "verdict",
                                                          "new_class", "note", "reviewer", "time",  "review"};

namespace {

// A word's position is its kind, which also serves as its slot in the votes and its category in
// the kappas. kVerdictKinds must equal the length of this list.
const char* const kVerdictWords[] = {"correct", "wrong", "unsure"};
constexpr int kVerdictKinds = 3;

// 0, 1, 2 for correct, wrong, unsure; -1 for none; -2 for a word that is no verdict.
int verdict_kind(const std::string& word) {
    if (word.empty()) return -1;
    for (int k = 0; k < kVerdictKinds; ++k)
        if (word == kVerdictWords[k]) return k;
    return -2;
}

// A value in a message: quoted, its invisible characters written out, cut after 200 bytes.
std::string quoted(const std::string& s) {
    std::string q(1, '"');
    // Cut before the invisible characters are written out, so the result can be longer than 200
    // bytes.
    q += visible(std::string_view(s).substr(0, 200));
    q += s.size() > 200 ? "...\"" : "\"";
    return q;
}

// "a/b.csv" gives "b" and "x.tar.gz" gives "x.tar"; a name whose only dot comes first, such as
// ".csv", stays whole.
std::string file_name_stem(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    size_t dot = name.rfind('.');
    return dot == 0 || dot == std::string::npos ? name : name.substr(0, dot);
}

// The value most often given among `values` (empties left out), "" where none or a tie.
std::string majority(const std::vector<const std::string*>& values, std::string tie) {
    std::map<std::string, unsigned> counts;
    for (const std::string* v : values)
        if (!v->empty()) ++counts[*v];
    std::string best;
    unsigned most = 0;
    bool tied = false;
    for (const auto& [value, n] : counts) {
        // A higher count clears an earlier tie: with correct 1, unsure 1 and wrong 2, the first
        // two tie, then wrong wins. When all values are empty the loop never runs and "" is
        // returned, not `tie`.
        if (n > most) best = value, most = n, tied = false;
        else if (n == most) tied = true;
    }
    return tied ? tie : best;
}

}  // namespace

bool read_verdicts(const std::string& path, VerdictFile& file, std::string& error) {
    file = VerdictFile{};
    file.path = path;
    InputFile in;
    // Cleared so that a code left by an earlier call is not reported as the reason.
    errno = 0;
    if (!open_input(path, in)) {
        error = std::string("cannot open: ") + errno_text("not a file");
        return false;
    }
    RecordReader reader(in.fd, "");
    std::vector<std::string> fields;
    // Returns after a successful open go through here, or through `bad`, so that the input is
    // closed.
    auto done = [&](bool ok) {
        close_input(in);
        return ok;
    };
    auto bad = [&](const std::string& why) {
        error = "line " + std::to_string(reader.line()) + ": " + why;
        return done(false);
    };
    // `next` gives false both at the end and on a failure; the reader's error tells which.
    if (!reader.next(fields)) {
        if (!reader.error().empty()) return bad(reader.error());
        error = "holds no line naming its columns";
        return done(false);
    }
    // Maps a position in this file to a known column, so columns may come in any order. Unknown
    // names stay at -1 and are ignored, and of a repeated name only the first counts.
    std::vector<int> column_of(fields.size(), -1);
    for (size_t i = 0; i < fields.size(); ++i)
        for (size_t c = 0; c < kVerdictColumnCount; ++c)
            if (fields[i] == kVerdictColumns[c] && !file.has[c]) column_of[i] = int(c), file.has[c] = true;
    if (!file.has[vc_index] || !file.has[vc_verdict]) {
        error = "its first line names no column 'index' and 'verdict': a verdicts file begins with a line such as "
                "index,x,y,angle,class,verdict,new_class,note,reviewer,time,review";
        return done(false);
    }
    const size_t columns = fields.size();
    std::unordered_map<uint64_t, uint64_t> line_of;
    std::map<std::string, unsigned> reviewers;
    while (reader.next(fields)) {
        if (fields.size() != columns)
            return bad(std::to_string(fields.size()) + " fields where the first line names " + std::to_string(columns));
        VerdictRow row;
        row.line = reader.line();
        for (size_t i = 0; i < columns; ++i)
            if (column_of[i] >= 0) row.fields[column_of[i]] = std::move(fields[i]);
        const std::string& index = row.fields[vc_index];
        const char* end = index.data() + index.size();
        if (index.empty() || std::from_chars(index.data(), end, row.index).ptr != end)
            return bad("index " + quoted(index) + " is not a detection's number");
        // An empty verdict passes: the row may carry just a note or a class, and casts no vote
        // later.
        if (verdict_kind(row.fields[vc_verdict]) == -2)
            return bad("verdict " + quoted(row.fields[vc_verdict]) + " is none of correct, wrong, unsure (or empty)");
        // emplace leaves an existing entry alone, so on a duplicate `at` still holds the line of
        // the first judgement.
        auto [at, fresh] = line_of.emplace(row.index, row.line);
        if (!fresh)
            return bad("detection " + index + " is judged a second time (first on line " + std::to_string(at->second) + ")");
        if (!row.fields[vc_reviewer].empty()) ++reviewers[row.fields[vc_reviewer]];
        file.rows.push_back(std::move(row));
    }
    if (!reader.error().empty()) return bad(reader.error());
    // The file's name stands in when no row names a reviewer. Otherwise the most frequent name is
    // taken, and on equal counts the first in sorted order, since only a greater count replaces
    // it.
    file.reviewer = file_name_stem(path);
    unsigned most = 0;
    for (const auto& [name, n] : reviewers)
        if (n > most) file.reviewer = name, most = n;
    return done(true);
}

// Agreement beyond chance between two raters. Both lists must be equally long, with values from 0
// to categories - 1. For {0,0,1,1} and {0,0,1,0}, observed is 3/4, expected is 0.5 * 0.75 + 0.5 *
// 0.25 = 0.5, and kappa is 0.25 / 0.5 = 0.5.
double cohen_kappa(const std::vector<int>& first, const std::vector<int>& second, int categories) {
    const size_t n = first.size();
    if (n == 0) return NAN;
    std::vector<double> a(static_cast<size_t>(categories)), b(static_cast<size_t>(categories));
    double agree = 0;
    for (size_t i = 0; i < n; ++i) {
        agree += first[i] == second[i];
        a[size_t(first[i])] += 1;
        b[size_t(second[i])] += 1;
    }
    double observed = agree / double(n), expected = 0;
    for (int c = 0; c < categories; ++c) expected += a[size_t(c)] / double(n) * (b[size_t(c)] / double(n));
    // Happens when both raters used one and the same category throughout; the division below would
    // be by zero.
    if (expected >= 1) return NAN;
    return (observed - expected) / (1 - expected);
}

// Each row holds one detection's votes per category. The number of raters is taken from the first
// row, so all rows must have the same total; merge_verdicts ensures this by passing only
// detections judged in every file.
double fleiss_kappa(const std::vector<std::vector<uint32_t>>& counts) {
    if (counts.empty()) return NAN;
    const size_t categories = counts[0].size();
    double raters = 0;
    for (uint32_t c : counts[0]) raters += c;
    if (raters < 2) return NAN;
    std::vector<double> share(categories);
    double agreement = 0;
    for (const std::vector<uint32_t>& subject : counts) {
        double same = 0;
        for (size_t c = 0; c < categories; ++c) {
            // Counts ordered pairs of raters who agree: votes {2,1,0} give 2 * 1 + 1 * 0 + 0 = 2
            // of the 3 * 2 = 6 pairs, an agreement of 1/3.
            same += double(subject[c]) * (double(subject[c]) - 1);
            share[c] += subject[c];
        }
        agreement += same / (raters * (raters - 1));
    }
    const double subjects = double(counts.size());
    agreement /= subjects;
    double expected = 0;
    // A category's share of all votes, squared, is the chance that two random votes both fall in
    // it.
    for (double s : share) expected += (s / (subjects * raters)) * (s / (subjects * raters));
    if (expected >= 1) return NAN;
    return (agreement - expected) / (1 - expected);
}

std::string agreement_line(const Agreement& a) {
    char kappa[32] = "n/a";
    // Adding 0.0 turns a negative zero into a plain one, so that it does not print with a minus
    // sign.
    if (!std::isnan(a.kappa)) std::snprintf(kappa, sizeof kappa, "%.3f", a.kappa + 0.0);
    return std::string(a.name) + " kappa " + kappa + " over " + std::to_string(a.detections) + " detections";
}

namespace {

// The row of the review's id, the first found (null where no row has one): the verdicts of one
// review alone are merged. False with `error` where another id is found.
bool one_review(const std::vector<VerdictFile>& files, const VerdictRow*& id_row, std::string& error) {
    const VerdictFile* id_file = nullptr;
    id_row = nullptr;
    for (const VerdictFile& f : files)
        for (const VerdictRow& r : f.rows) {
            const std::string& id = r.fields[vc_review];
            // Rows without an id are compatible with any review.
            if (id.empty()) continue;
            if (!id_row) {
                id_file = &f, id_row = &r;
            } else if (id != id_row->fields[vc_review]) {
                error = f.path + " line " + std::to_string(r.line) + " is of review " + quoted(id) + ", " + id_file->path +
                        " line " + std::to_string(id_row->line) + " of review " + quoted(id_row->fields[vc_review]) +
                        ": only the verdicts of one review are merged";
                return false;
            }
        }
    return true;
}

// One detection's merged row, from its row in each file (null where a file has none), appended to
// `csv` in the columns `has`; each verdict's votes counted. The files whose verdict counts.
unsigned merge_row(const std::vector<const VerdictRow*>& rows, const std::vector<std::string>& names, const bool* has,
                   const VerdictRow* id_row, std::string& csv, std::vector<uint32_t>& votes) {
    // The first file that has the detection supplies the columns that are not merged, such as x, y
    // and class. At least one row must be non-null, which holds because merge_verdicts makes an
    // entry only for a row it found.
    const VerdictRow* any = nullptr;
    std::vector<const std::string*> verdicts, classes, reviewers;
    std::string note, time;
    votes.assign(kVerdictKinds, 0);
    unsigned judged = 0;
    for (size_t f = 0; f < rows.size(); ++f) {
        const VerdictRow* r = rows[f];
        if (!r) continue;
        if (!any) any = r;
        verdicts.push_back(&r->fields[vc_verdict]);
        classes.push_back(&r->fields[vc_new_class]);
        if (!r->fields[vc_reviewer].empty()) reviewers.push_back(&r->fields[vc_reviewer]);
        if (!r->fields[vc_note].empty()) {
            std::string said = rows.size() > 1 ? names[f] + ": " + r->fields[vc_note] : r->fields[vc_note];
            note += note.empty() ? said : " | " + said;
        }
        // The latest time by text comparison, which is right for times written so that they sort
        // as text, as ISO 8601 in one time zone does.
        time = std::max(time, r->fields[vc_time]);
        int kind = verdict_kind(r->fields[vc_verdict]);
        if (kind >= 0) ++votes[size_t(kind)], ++judged;
    }
    std::string fields[kVerdictColumnCount];
    for (size_t c = 0; c < kVerdictColumnCount; ++c) fields[c] = any->fields[c];
    // One correct and one wrong give unsure, while correct and an empty verdict give correct. A
    // tie between new classes leaves the class empty instead.
    fields[vc_verdict] = majority(verdicts, "unsure");
    fields[vc_new_class] = majority(classes, "");
    fields[vc_note] = note;
    fields[vc_time] = time;
    // Set from the shared id, as this detection's own rows may lack one.
    if (id_row) fields[vc_review] = id_row->fields[vc_review];
    std::string who;
    for (const std::string* r : reviewers) who += (who.empty() ? "" : ";") + *r;
    fields[vc_reviewer] = who;
    std::string sep;
    for (size_t c = 0; c < kVerdictColumnCount; ++c)
        if (has[c]) csv += sep + csv_field(fields[c]), sep = ",";
    // One field per file in file order, empty where the file has no row, to match the verdict_
    // columns of the header that merge_verdicts writes.
    if (rows.size() > 1)
        for (const VerdictRow* r : rows) csv += ',' + (r ? csv_field(r->fields[vc_verdict]) : std::string());
    csv += '\n';
    return judged;
}

}  // namespace

bool merge_verdicts(const std::vector<VerdictFile>& files, MergedVerdicts& merged, std::string& error) {
    merged = MergedVerdicts{};
    const VerdictRow* id_row = nullptr;
    if (!one_review(files, id_row, error)) return false;

    // The detections in the order they first appear, each with its row in every file.
    std::vector<uint64_t> order;
    std::unordered_map<uint64_t, std::vector<const VerdictRow*>> rows_of;
    for (size_t f = 0; f < files.size(); ++f)
        for (const VerdictRow& r : files[f].rows) {
            // A new detection starts with a null for each file, so slot f always belongs to file
            // f, whichever files judged it.
            auto [at, fresh] = rows_of.try_emplace(r.index, files.size(), nullptr);
            if (fresh) order.push_back(r.index);
            at->second[f] = &r;
        }

    // The union of the files' columns: one that only some files have is kept, and is empty where
    // the row used lacks it.
    bool has[kVerdictColumnCount] = {};
    for (const VerdictFile& f : files)
        for (size_t c = 0; c < kVerdictColumnCount; ++c) has[c] = has[c] || f.has[c];
    std::vector<std::string> names;
    for (const VerdictFile& f : files) {
        std::string name = f.reviewer;
        // The first file keeps the reviewer's name and later ones use their paths, so the verdict_
        // columns can be told apart.
        if (std::count(names.begin(), names.end(), name) > 0) name = f.path;  // two files of one reviewer
        names.push_back(name);
    }

    std::string& csv = merged.csv;
    std::string sep;
    for (size_t c = 0; c < kVerdictColumnCount; ++c)
        if (has[c]) csv += sep + kVerdictColumns[c], sep = ",";
    if (files.size() > 1)
        for (const std::string& name : names) csv += ',' + csv_field("verdict_" + name);
    csv += '\n';

    std::vector<int> first, second;
    std::vector<std::vector<uint32_t>> counts;
    std::vector<uint32_t> votes;
    // Goes by `order` because an unordered_map has no dependable order of its own.
    for (uint64_t index : order) {
        const std::vector<const VerdictRow*>& rows = rows_of[index];
        const unsigned judged = merge_row(rows, names, has, id_row, csv, votes);
        // Both kappas need a verdict from every rater, so partly judged detections are merged but
        // not measured.
        if (judged == files.size() && files.size() > 1) {
            // Cohen's kappa needs to know who gave which verdict, which the vote counts no longer
            // tell.
            if (files.size() == 2) {
                first.push_back(verdict_kind(rows[0]->fields[vc_verdict]));
                second.push_back(verdict_kind(rows[1]->fields[vc_verdict]));
            }
            counts.push_back(votes);
        }
    }
    Agreement& a = merged.agreement;
    a.detections = counts.size();
    // With a single file neither branch runs, and the name and kappa keep their defaults.
    if (files.size() == 2) a.name = "Cohen's", a.kappa = cohen_kappa(first, second, kVerdictKinds);
    if (files.size() > 2) a.name = "Fleiss'", a.kappa = fleiss_kappa(counts);
    return true;
}
