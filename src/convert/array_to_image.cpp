#include "arrayfile/arraycheck.h"
#include "convert/common.h"
#include "convert/images.h"

namespace {

int array_to_image(const std::string& in, const std::string& out, ImageFormat format, bool highlight) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, false, file, error)) return fail(in, error);
    ArrayCheck check = check_array(file.data(), std::min(file.size(), kCentresHeadBytes), file.size());
    if (!check.image_problem.empty()) return fail(in, "not a valid image file: " + check.image_problem);
    GrayImage image;
    image.width = check.header.extent1;
    image.height = check.header.extent2;
    if (image.width == 0 || image.height == 0)
        return fail(in, "the image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                            " pixels; a picture needs at least 1 x 1");
    image.pixels.assign(file.begin() + kHeaderBytes, file.begin() + kHeaderBytes + image.width * image.height);
    file = {};
    return write_output(out, [&](OutputFile& o, std::string& e) {
        return format == ImageFormat::png ? write_png(o, image, highlight, e) : write_pgm(o, image, e);
    });
}

}  // namespace

void add_array_to_image(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("array-to-image", "The first W x H data bytes of an image file as a picture");
    struct Args {
        std::string in, out;
        bool highlight = false;
    };
    auto a = std::make_shared<Args>();
    cmd->add_flag("--highlight", a->highlight, "an RGB PNG with every pixel of value 127 in red");
    cmd->add_option("IN", a->in, "the image file")->required();
    cmd->add_option("OUT", a->out, "the picture, its format from the extension: .png or .pgm")->required();
    cmd->callback([&status, a] {
        ImageFormat format = format_of_name(a->out);
        if (format == ImageFormat::unknown)
            throw CLI::ValidationError("OUT", a->out + ": the output name must end in .png or .pgm");
        if (a->highlight && format != ImageFormat::png)
            throw CLI::ValidationError("--highlight", "--highlight writes a colour PNG, not a PGM");
        status = array_to_image(a->in, a->out, format, a->highlight);
    });
}
