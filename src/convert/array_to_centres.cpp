/*
 * Turns a centres file into a table, on standard output or in a file. The whole input is loaded
 * and checked before the first record is decoded, and the full text is formatted before any output
 * is opened, so a refused input leaves an existing table alone. Centres without a finite position
 * draw a warning on standard error but are still written.
 */
#include <cmath>
#include <cstdio>

#include "arrayfile/arraycheck.h"
#include "convert/common.h"

namespace {

int array_to_centres(const std::string& in, TableFormat format, const std::string& out) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, false, file, error)) return fail(in, error);
    // Only the header and the count are handed over as bytes; the full size is what reveals
    // missing records.
    ArrayCheck check = check_array(file.data(), std::min(file.size(), kCentresHeadBytes), file.size());
    if (!check.centres_problem.empty()) return fail(in, "not a valid centres file: " + check.centres_problem);
    std::vector<TableCentre> centres(check.records);
    size_t nowhere = 0, first_nowhere = 0;
    // The check has shown that this many records are present, so every read stays inside the
    // buffer: record 2 starts at byte 12 + 2 x 12 = 36.
    for (size_t k = 0; k < centres.size(); ++k) {
        CentreRecord r = decode_centre_record(file.data() + kCentresHeadBytes + k * kRecordBytes);
        // The last value counts from 1, whereas the record number in the warning counts from 0.
        centres[k] = {r.x, r.y, r.angle, k + 1};
        // The increment runs only for a position that is not finite, and the old value 0 singles
        // out the first one. The angle is not tested.
        if ((!std::isfinite(r.x) || !std::isfinite(r.y)) && nowhere++ == 0) first_nowhere = k;
    }
    std::string text = format_table(centres, format);
    if (nowhere > 0) {
        // centremark reports such a centre as outside; a table cannot say where it is.
        const TableCentre& c = centres[first_nowhere];
        std::fprintf(stderr,
                     "arrayconv: %s: warning: %zu %s an x or y that is not finite (the first: record %zu, x = %s, y = "
                     "%s); written as they are, a table with them is refused on reading\n",
                     in.c_str(), nowhere, nowhere == 1 ? "centre has" : "centres have", first_nowhere,
                     value_text(c.x).c_str(), value_text(c.y).c_str());
    }
    if (out.empty() || out == "-") {
        // fwrite may only fill the stdio buffer, so a full disk can show up as late as the flush;
        // both results are needed.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            return fail("(standard output)", "cannot write: " + errno_text("write failed"));
        return kExitOk;
    }
    return write_output(out, [&](OutputFile& o, std::string&) {
        return output_write(o, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
}

}  // namespace

void add_array_to_centres(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("array-to-centres", "A centres file back to a table");
    // The callback runs during parsing, after this function has returned, so the values are shared
    // with the lambdas instead of living on this stack frame. status is captured by reference and
    // must outlive the parse.
    auto in = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto format = std::make_shared<TableFormat>(TableFormat::csv);
    cmd->add_option("IN", *in, "the centres file")->required();
    cmd->add_option("OUT", *out, "the table to write; standard output when missing or -");
    cmd->add_option_function<std::string>(
           "--format",
           [format](const std::string& name) {
               // The captured pointer leads to the same value the callback reads later; without
               // the option, csv stands.
               if (name != "csv" && name != "text") throw CLI::ValidationError("--format", "is csv or text, not " + name);
               *format = name == "csv" ? TableFormat::csv : TableFormat::text;
           },
           "csv (the default): a header x,y,angle, then x,y,angle a line; text: x y angle a line")
        ->type_name("csv|text");
    cmd->callback([&status, in, out, format] { status = array_to_centres(*in, *format, *out); });
}
