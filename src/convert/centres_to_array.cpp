#include "convert/common.h"
#include "convert/detection_options.h"
#include "convert/table_options.h"

namespace {

struct FlipY {
    bool flip = false;
    double height = 0;
};

int centres_to_array(const std::string& in, const DetectionOptions& options, const FlipY& flip, const std::string& out) {
    Detections found;
    std::string note, error;
    DetectionOptions read = options;
    if (flip.flip) read.table.flip_height = flip.height;
    bool ok = read_detections(in, read, found, note, error);
    for (size_t at = 0; !note.empty() && at <= note.size();) {
        size_t end = std::min(note.find('\n', at), note.size());
        std::fprintf(stderr, "arrayconv: %.*s\n", int(end - at), note.data() + at);
        at = end + 1;
    }
    if (!ok) {
        std::fprintf(stderr, "arrayconv: %s\n", error.c_str());
        return kExitFailed;
    }
    std::vector<CentreRecord> centres;
    for (const Detection& d : found.items)
        if (!d.filtered && !d.invalid) centres.push_back({d.x, d.y, d.angle});
    found = {};
    if (centres.size() > kMaxRecords)
        return fail(in, std::to_string(centres.size()) + " centres, more than the " + std::to_string(kMaxRecords) +
                            " a centres file holds; arrayconv mark draws any number of them");
    std::vector<uint8_t> data(kCountBytes + centres.size() * kRecordBytes);
    store_f32le(data.data(), float(centres.size()));
    for (size_t k = 0; k < centres.size(); ++k) encode_centre_record(centres[k], data.data() + kCountBytes + k * kRecordBytes);
    return write_array(out, {uint16_t(3 * centres.size() + 1), 1, 1, 4}, data);
}

}  // namespace

void add_centres_to_array(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("centres-to-array", "A table or other detections to a centres file");
    auto in = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto options = std::make_shared<DetectionOptions>();
    cmd->add_option("IN", *in, "the table (CSV, TSV, blank-separated text), GeoJSON or outlines; - reads standard input")
        ->required();
    cmd->add_option("OUT", *out, "the centres file to write")->required();
    add_detection_options(*cmd, *options, false);
    auto flip = std::make_shared<FlipY>();
    auto* height = cmd->add_option("--height", flip->height, "the picture's height in pixels, for --flip-y")
                       ->check(CLI::PositiveNumber)
                       ->type_name("H");
    cmd->add_flag("--flip-y", flip->flip, "y is measured upwards: y becomes H - y, after every other convention")
        ->needs(height);
    cmd->footer(std::string(kTableOptionsFooter) + kDetectionOptionsFooter);
    cmd->callback([&status, in, out, options, flip] { status = centres_to_array(*in, *options, *flip, *out); });
}
