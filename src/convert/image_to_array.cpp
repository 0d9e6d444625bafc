#include "convert/common.h"
#include "convert/images.h"

namespace {

int image_to_array(const std::string& in, const std::string& out) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, false, file, error)) return fail(in, error);
    GrayImage image;
    switch (sniff_format(file.data(), file.size())) {
    case ImageFormat::png:
        if (!decode_png(file, image, error)) return fail(in, "not a usable PNG: " + error);
        break;
    case ImageFormat::pgm:
        if (!decode_pgm(file, image, error)) return fail(in, "not a usable PGM: " + error);
        break;
    case ImageFormat::unknown:
        if (file.empty()) return fail(in, "the file is empty");
        if (file.size() >= 2 && file[0] == 'P' && file[1] >= '1' && file[1] <= '7')
            return fail(in, std::string("a Netpbm P") + char(file[1]) + " file; only binary PGM (P5) and PNG are read");
        return fail(in, "neither a PNG nor a binary PGM (P5) file");
    }
    return write_array(out, {uint16_t(image.width), uint16_t(image.height), 1, 1}, image.pixels);
}

}  // namespace

void add_image_to_array(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("image-to-array", "Any PNG or binary PGM to an 8-bit gray image file (header W H 1 1)");
    auto in = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    cmd->add_option("IN", *in, "the picture: PNG or PGM")->required();
    cmd->add_option("OUT", *out, "the image file to write")->required();
    cmd->callback([&status, in, out] { status = image_to_array(*in, *out); });
}
