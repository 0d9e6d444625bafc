#include "review/truth.h"

#include <fcntl.h>
#include <unistd.h>

#include "detections/labels.h"
#include "imageio/image.h"

bool is_picture_path(const std::string& path) {
    if (path == "-") return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t head[16];
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    return n > 0 && sniff_format(head, size_t(n)) != ImageFormat::unknown;
}

bool read_truth(const std::string& path, const DetectionOptions& read, const TruthSettings& settings, uint32_t width,
                uint32_t height, Comparison& out, std::string& note, std::string& error) {
    std::shared_ptr<SourceValues> source = read.source_values ? std::make_shared<SourceValues>() : nullptr;
    if (is_picture_path(path)) {
        out.truth_labels = path;
        out.truth.source = source;
        return read_label_image(path, width, height, out.truth, error);
    }
    DetectionOptions t = read;
    t.where = settings.where;
    t.class_key = settings.class_key;
    t.outlines = false;
    t.positions = true;
    // Matching takes no angle: a truth table needs none (an expert's points seldom have one).
    t.table.no_angle = true;
    if (t.table.columns.size() == 3) t.table.columns.pop_back();
    if (!settings.from.empty()) {
        preset_from_name(settings.from, t.table.from);
        t.cellpose = t.table.from == TablePreset::cellpose;
    }
    return read_detections(path, t, out.truth, note, error);
}

namespace {

// A label image's rows, read again from its file for the walk.
LabelReader label_file_rows(const std::string& path, std::string& error) {
    auto rows = std::make_shared<LabelRows>();
    if (!rows->open(path, error)) return nullptr;
    return [rows, path](std::vector<uint32_t>& values, uint32_t count, std::string& why) {
        if (rows->read(values, count, why)) return true;
        why = path + ": " + why;
        return false;
    };
}

}  // namespace

int compare_with_truth(const Detections& predictions, const std::string& prediction_labels, Comparison& c,
                       uint32_t width, uint32_t height, const TruthSettings& settings, std::string& error) {
    auto side = [&](const Detections& found, const std::string& labels, CompareSide& s) {
        if (labels.empty()) {
            s = detection_side(found, width, height);
            return true;
        }
        LabelReader read = label_file_rows(labels, error);
        if (!read) {
            error = labels + ": " + error;
            return false;
        }
        s = label_side(found, std::move(read), width, height);
        return true;
    };
    CompareSide p, t;
    if (!side(predictions, prediction_labels, p) || !side(c.truth, c.truth_labels, t)) return 1;
    if (std::isnan(settings.match.distance) && needs_distance(p, t)) {
        error = "both the predictions and the truth hold points, which pair by distance alone: give --match-distance D, "
                "the farthest in pixels that a point may lie from its match";
        return kCompareUsage;
    }
    return match_sides(p, t, height, settings.match, c.matching, error) ? 0 : 1;
}
