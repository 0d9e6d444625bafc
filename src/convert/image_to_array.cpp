#include <cstdio>

#include "convert/common.h"
#include "imageio/eightbit.h"

namespace {

int image_to_array(const std::string& in, const std::string& out, const RangeOption& range, uint32_t page) {
    EightBitReader reader;
    std::string error;
    if (!reader.open(in, {.range = range, .page = page}, error)) return fail(in, error);
    const ImageInfo& info = reader.info();
    if (info.width > 65535 || info.height > 65535)
        return fail(in, "the image is " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                            " pixels; an array file holds at most 65535 x 65535");
    int status = write_output_from(in, out, [&](OutputFile& o, std::string& e, bool& in_failed) {
        ImageInfo shape{.width = info.width, .height = info.height};
        std::unique_ptr<ImageWriter> writer = create_format_writer(o, ImageFormat::array, shape, {}, e);
        if (!writer) return false;
        const uint32_t band_rows = rows_per_band(info.width);
        std::vector<uint8_t> band(size_t(info.width) * std::min(band_rows, std::max(info.height, 1u)));
        for (uint32_t y = 0, n; y < info.height; y += n) {
            n = std::min(band_rows, info.height - y);
            if (!reader.read_rows(band.data(), n, e)) {
                in_failed = true;
                return false;
            }
            if (!writer->write_rows(band.data(), n, e)) return false;
        }
        return writer->finish(e);
    });
    if (status == kExitOk)
        if (std::string note = reader.note(); !note.empty()) std::fprintf(stderr, "arrayconv: %s: %s\n", in.c_str(), note.c_str());
    return status;
}

}  // namespace

void add_image_to_array(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("image-to-array", "A picture (PNG, PNM, or an array file) to an 8-bit gray image file (header W H 1 1)");
    struct Args {
        std::string in, out, range;
        uint32_t page = 0;
    };
    auto a = std::make_shared<Args>();
    cmd->add_option("IN", a->in, "the picture; its format from its first bytes")->required();
    cmd->add_option("OUT", a->out, "the image file to write")->required();
    cmd->add_option("--range", a->range,
                    "how samples of more than 8 bits become 8: full (value x 255 / largest value; the default for "
                    "integers), auto (the image's own minimum and maximum to 0 and 255; the default for floats), "
                    "or LO:HI (fixed limits, values outside clipped)");
    cmd->add_option("--page", a->page, "the page of a multi-page TIFF, from 0");
    cmd->callback([&status, a] {
        RangeOption range;
        std::string error;
        if (!a->range.empty() && !parse_range(a->range, range, error)) throw CLI::ValidationError("--range", error);
        status = image_to_array(a->in, a->out, range, a->page);
    });
}
