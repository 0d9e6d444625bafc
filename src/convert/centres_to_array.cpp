/*
 * Turns a table of centres into a centres file. Option parsing fills shared objects, and the
 * callback passes them to the conversion, which collects encoded records in memory behind a space
 * kept for their count. The count is filled in once the table has been read, and only then is the
 * output created.
 */
#include "convert/common.h"
#include "convert/table_options.h"

namespace {

// `height` counts only when `flip` is set; the option setup makes --flip-y require --height.
struct FlipY {
    bool flip = false;
    double height = 0;
};

int centres_to_array(const std::string& in, const TableOptions& options, const FlipY& flip, const std::string& out) {
    TableOptions table = options;
    if (flip.flip) table.flip_height = flip.height;
    // The records as they come, encoded at once: a centres file holds few enough to keep.
    std::vector<uint8_t> data(kCountBytes);
    uint64_t count = 0;
    auto take = [&](const TableCentre& c) {
        // Counting goes on past the limit while storing stops, so the message below can give the
        // table's real total without memory growing.
        if (++count > kMaxRecords) return;
        data.resize(data.size() + kRecordBytes);
        encode_centre_record({c.x, c.y, c.angle}, data.data() + data.size() - kRecordBytes);
    };
    if (int status = read_centres_table(in, table, take); status != kExitOk) return status;
    if (count > kMaxRecords)
        return fail(in, std::to_string(count) + " centres, more than the " + std::to_string(kMaxRecords) +
                            " a centres file holds; arrayconv mark draws any number of them");
    store_f32le(data.data(), float(count));
    // One value for the count and three per centre: 2 centres give 7. The 16-bit cast holds up to
    // 21844 centres (65533), so the limit must be checked first.
    return write_array(out, {uint16_t(3 * count + 1), 1, 1, 4}, data);
}

}  // namespace

void add_centres_to_array(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("centres-to-array", "A table of centres to a centres file");
    // Shared pointers, because the parse fills these and runs the callback after this function has
    // returned.
    auto in = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto options = std::make_shared<TableOptions>();
    cmd->add_option("IN", *in, "the table (CSV, TSV, blank-separated text); - reads standard input")->required();
    cmd->add_option("OUT", *out, "the centres file to write")->required();
    add_table_options(*cmd, *options);
    auto flip = std::make_shared<FlipY>();
    auto* height = cmd->add_option("--height", flip->height, "the picture's height in pixels, for --flip-y")
                       ->check(CLI::PositiveNumber)
                       ->type_name("H");
    cmd->add_flag("--flip-y", flip->flip, "y is measured upwards: y becomes H - y, after every other convention")
        ->needs(height);
    cmd->footer(kTableOptionsFooter);
    cmd->callback([&status, in, out, options, flip] { status = centres_to_array(*in, *options, *flip, *out); });
}
