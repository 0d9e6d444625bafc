// Reviewers' verdicts on the detections of one review, as the .zoom page exports them, read and
// merged into one table with the reviewers' agreement.
//
// A verdicts file is a CSV (RFC 4180 quotes, read by table/records.h) whose first record names its
// columns, of these in any order, `index` and `verdict` required:
//   index,x,y,angle,class,verdict,new_class,note,reviewer,time,review
// (the page's files before reviewers and classes held index,x,y,angle,verdict). A row is one
// detection, `index` its place in the review's report; `verdict` is correct, wrong, unsure or empty
// (a row that only gives a new class or a note); `review` the review's id, the same on every row
// of every file merged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The columns, in the order a merged file writes them.
extern const char* const kVerdictColumns[11];
constexpr size_t kVerdictColumnCount = 11;
enum VerdictColumn { vc_index, vc_x, vc_y, vc_angle, vc_class, vc_verdict, vc_new_class, vc_note, vc_reviewer, vc_time, vc_review };

struct VerdictRow {
    uint64_t index = 0;
    std::string fields[kVerdictColumnCount];  // as the file holds them, "" for a column it lacks
    uint64_t line = 0;
};

struct VerdictFile {
    std::string path;
    bool has[kVerdictColumnCount] = {};
    std::vector<VerdictRow> rows;  // in the file's order
    std::string reviewer;          // the reviewer most of its rows name, else its file name
};

// Reads `path`; false with `error` naming the line of the first bad row.
bool read_verdicts(const std::string& path, VerdictFile& file, std::string& error);

struct Agreement {
    const char* name = nullptr;  // "Cohen's" (two reviewers), "Fleiss'" (more), nullptr (one)
    double kappa = 0;            // NaN where it is undefined (no detection, or one category alone)
    uint64_t detections = 0;     // those every reviewer judged
};

struct MergedVerdicts {
    std::string csv;  // the merged table, header first
    Agreement agreement;
};

// Merges the files of one review; false with `error` naming the first difference of review ids.
// One file gives back its own columns unchanged. Several give the columns any of them has, merged
// per detection (the majority verdict, a tie `unsure`; the majority new class, a tie none; the
// notes; the reviewers; the latest time), then a column `verdict_NAME` a reviewer.
bool merge_verdicts(const std::vector<VerdictFile>& files, MergedVerdicts& merged, std::string& error);

// The agreement of raters over subjects: `counts[i][c]` raters put subject i in category c, the
// same number of raters for every subject. Cohen's for two raters needs their own rows: `first`
// and `second` hold each subject's category.
double cohen_kappa(const std::vector<int>& first, const std::vector<int>& second, int categories);
double fleiss_kappa(const std::vector<std::vector<uint32_t>>& counts);

// "Cohen's kappa 0.584 over 300 detections"; "n/a" for an undefined kappa.
std::string agreement_line(const Agreement& a);
