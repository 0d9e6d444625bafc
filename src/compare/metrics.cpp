// The comparison's figures: the summary line and the metrics file.
#include <charconv>
#include <cstdio>
#include <map>

#include "compare/match.h"

// A ratio whose denominator is zero comes back as NaN, not 0, so "nothing to measure" stays apart
// from "all wrong". F1 is taken from the counts because it can then exist where precision or
// recall does not: tp 0, fp 3, fn 0 gives precision 0, recall NaN and F1 0. With tp 8, fp 2, fn 4
// the three are 0.8, 8/12 = 0.667 and 16/22 = 0.727.
Scores scores_of(const Matching& m) {
    Scores s;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
    s.precision = ratio(double(m.tp), double(m.tp + m.fp));
    s.recall = ratio(double(m.tp), double(m.tp + m.fn));
    s.f1 = ratio(2.0 * double(m.tp), double(2 * m.tp + m.fp + m.fn));
    return s;
}

namespace {

std::string fixed3(double v) {
    if (std::isnan(v)) return "n/a";
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", v);
    return t;
}

// The shortest text that reads back as the same double; null for NaN.
std::string json_number(double v) {
    // Infinities become null too, since JSON has no number for either.
    if (!std::isfinite(v)) return "null";
    char t[32];
    // to_chars writes no terminator, so the string is built up to r.ptr.
    auto r = std::to_chars(t, t + sizeof t, v);
    return std::string(t, r.ptr);
}

}  // namespace

std::string json_string(const std::string& s) {
    std::string q = "\"";
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, do not compare
    // below 0x20 and pass through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') q += '\\', q += char(c);
        else if (c < 0x20) {
            char t[8];
            std::snprintf(t, sizeof t, "\\u%04x", c);
            q += t;
        } else q += char(c);
    }
    return q + "\"";
}

namespace {

// A negative class index means no class and gives the empty name. That name is static because a
// reference is returned; any other result refers into `d` and lasts only as long as it.
const std::string& class_name(const Detections& d, size_t k) {
    static const std::string none;
    int32_t c = d.items[k].class_index;
    return c >= 0 ? d.classes[size_t(c)].name : none;
}

}  // namespace

std::string match_summary(const Matching& m) {
    Scores s = scores_of(m);
    std::string line = "tp " + std::to_string(m.tp) + ", fp " + std::to_string(m.fp) + ", fn " + std::to_string(m.fn) +
                       ": precision " + fixed3(s.precision) + ", recall " + fixed3(s.recall) + ", F1 " + fixed3(s.f1);
    if (m.regions) line += ", mean matched IoU " + fixed3(m.iou_pairs ? m.iou_sum / double(m.iou_pairs) : NAN);
    return line;
}

// truth_of is indexed by prediction and holds the matched truth item, negative for none, so
// unmatched items on either side are not counted. The outer key is the truth's class, the inner
// one the prediction's. Counts are added to what `pairs` already holds.
void count_class_pairs(const Matching& m, const Detections& predictions, const Detections& truth, ClassPairs& pairs) {
    for (size_t p = 0; p < m.truth_of.size(); ++p)
        if (m.truth_of[p] >= 0) ++pairs[class_name(truth, size_t(m.truth_of[p]))][class_name(predictions, p)];
}

// Sums are added, not means, so a mean over the total weighs each pair equally: IoU sums 1.6 over
// 2 pairs and 0.5 over 1 pair give 2.1 / 3 = 0.7. truth_of is not merged, as its indices belong to
// one part.
void add_counts(Matching& total, const Matching& part) {
    total.tp += part.tp, total.fp += part.fp, total.fn += part.fn;
    total.iou_sum += part.iou_sum, total.distance_sum += part.distance_sum;
    total.iou_pairs += part.iou_pairs;
    total.regions |= part.regions;
}

namespace {

// The counts, scores and means of `m`, each as `field` takes them.
template <typename Field>
void count_fields(const Matching& m, Field field) {
    Scores s = scores_of(m);
    field("tp", std::to_string(m.tp));
    field("fp", std::to_string(m.fp));
    field("fn", std::to_string(m.fn));
    field("precision", json_number(s.precision));
    field("recall", json_number(s.recall));
    field("f1", json_number(s.f1));
    field("mean_matched_iou", json_number(m.regions && m.iou_pairs ? m.iou_sum / double(m.iou_pairs) : NAN));
    field("mean_matched_distance", json_number(m.tp ? m.distance_sum / double(m.tp) : NAN));
}

}  // namespace

std::string metrics_json(const Matching& m, const ClassPairs* classes, const MatchSettings& settings,
                         const std::string& version, const char* parts_name, const std::vector<PartCounts>* parts) {
    std::string j = "{\n";
    // Each field ends with a comma, which is why "version" is written last, without one, to close
    // the object.
    auto field = [&](const char* name, const std::string& value) { j += std::string("  \"") + name + "\": " + value + ",\n"; };
    count_fields(m, field);
    field("match_iou", json_number(settings.iou));
    field("match_distance", json_number(settings.distance));
    if (classes) {
        std::string c = "{";
        bool first = true;
        for (const auto& [t, row] : *classes) {
            c += std::string(first ? "" : ",") + "\n    " + json_string(t) + ": {";
            bool inner = true;
            for (const auto& [p, n] : row) {
                c += std::string(inner ? "" : ", ") + json_string(p) + ": " + std::to_string(n);
                inner = false;
            }
            c += "}";
            first = false;
        }
        field("classes", c + (classes->empty() ? "}" : "\n  }"));
    }
    if (parts) {
        std::string list = "[";
        for (size_t i = 0; i < parts->size(); ++i) {
            // The part's `field` goes in verbatim as the object's first member, so it must already
            // be JSON text. The counts after it each begin with a comma and rely on it being
            // there.
            list += std::string(i ? "," : "") + "\n    {" + (*parts)[i].field;
            count_fields((*parts)[i].counts, [&](const char* name, const std::string& value) {
                list += std::string(", \"") + name + "\": " + value;
            });
            list += "}";
        }
        field(parts_name, list + (parts->empty() ? "]" : "\n  ]"));
    }
    j += "  \"version\": " + json_string(version) + "\n}\n";
    return j;
}
