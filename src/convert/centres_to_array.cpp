#include <cstdio>

#include "convert/centres_text.h"
#include "convert/common.h"

namespace {

int centres_to_array(const std::string& in, const std::string& out) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, true, file, error)) return fail(in, error);
    std::vector<CentreRecord> records;
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    if (!parse_centres_text(text, in == "-" ? "(standard input)" : in, records, error)) {
        std::fprintf(stderr, "arrayconv: %s\n", error.c_str());
        return kExitFailed;
    }
    std::vector<uint8_t> data(kCountBytes + records.size() * kRecordBytes);
    store_f32le(data.data(), float(records.size()));
    for (size_t k = 0; k < records.size(); ++k)
        encode_centre_record(records[k], data.data() + kCountBytes + k * kRecordBytes);
    return write_array(out, {uint16_t(3 * records.size() + 1), 1, 1, 4}, data);
}

}  // namespace

void add_centres_to_array(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("centres-to-array", "A table of centres to a centres file");
    auto in = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    cmd->add_option("IN", *in, "the table; - reads standard input")->required();
    cmd->add_option("OUT", *out, "the centres file to write")->required();
    cmd->callback([&status, in, out] { status = centres_to_array(*in, *out); });
}
