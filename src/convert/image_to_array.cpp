/*
 * Registers a subcommand that turns one picture into an 8-bit gray array file. After parsing, the
 * callback turns the range text into limits and hands the collected options to the conversion,
 * whose exit status comes back through the caller's `status`. The conversion opens a reader first,
 * so a bad picture or an oversized one is refused before the output is started. Rows then go from
 * reader to writer in bands through two small lambdas, and notes about the picture go to standard
 * error.
 */
#include <cstdio>

#include "convert/common.h"
#include "imageio/eightbit.h"

namespace {

int image_to_array(const std::string& in, const std::string& out, const RangeOption& range, uint32_t page,
                   uint32_t level, const std::string& associated, bool apply_orientation) {
    EightBitReader reader;
    std::string error;
    if (!reader.open(in, {.range = range, .page = page, .level = level, .associated = associated, .apply_orientation = apply_orientation}, error))
        return fail(in, error);
    if (std::string note = reader.orientation_note(); !note.empty()) std::fprintf(stderr, "arrayconv: %s: %s\n", in.c_str(), note.c_str());
    const ImageInfo& info = reader.info();
    // Checked before write_output_from is called, so a picture that is too large ends here with no
    // output begun. One side is enough to refuse it: 70000 x 10 fails by its width.
    if (info.width > 65535 || info.height > 65535)
        return fail(in, "the image is " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                            " pixels; an array file holds at most 65535 x 65535");
    int status = write_output_from(in, out, [&](OutputFile& o, std::string& e, bool& in_failed) {
        // Only the two sides are handed on. The source's sample type, pages and levels do not
        // describe the rows written, which are already one gray byte a pixel.
        ImageInfo shape{.width = info.width, .height = info.height};
        std::unique_ptr<ImageWriter> writer = create_format_writer(o, ImageFormat::array, shape, {}, e);
        if (!writer) return false;
        auto read = [&](uint8_t* rows, uint32_t n, std::string& why) { return reader.read_rows(rows, n, why); };
        auto write = [&](const uint8_t* rows, uint32_t n, std::string& why) { return writer->write_rows(rows, n, why); };
        // One byte a pixel makes the width also the byte length of a row. finish runs only once
        // every band is copied, and its failure fails the whole output.
        return copy_bands(info.height, info.width, rows_per_band(info.width), read, write, e, in_failed) &&
               writer->finish(e);
    });
    if (status == kExitOk)
        if (std::string note = reader.note(); !note.empty()) std::fprintf(stderr, "arrayconv: %s: %s\n", in.c_str(), note.c_str());
    return status;
}

}  // namespace

void add_image_to_array(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("image-to-array", "A picture (PNG, JPEG, TIFF, PNM or an array file) to an 8-bit gray image file (header W H 1 1)");
    struct Args {
        std::string in, out, range, associated;
        uint32_t page = 0;
        uint32_t level = 0;
        bool apply_orientation = false;
    };
    // The options write into this object during the parse, after this function has returned. The
    // callback's copy of the pointer keeps it alive until then.
    auto a = std::make_shared<Args>();
    cmd->add_option("IN", a->in, "the picture; its format from its first bytes, not its name")->required();
    cmd->add_option("OUT", a->out, "the image file to write")->required();
    cmd->add_option("--range", a->range,
                    "how samples become 8 bits: full (value x 255 / the largest value of the type, rounded; the "
                    "default for integers), auto (the image's own minimum and maximum to 0 and 255; the default for "
                    "floats), or LO:HI (fixed limits in stored values, values outside clipped)");
    cmd->add_option("--page", a->page, "the page of a multi-page TIFF, from 0 (the default)");
    cmd->add_option("--level", a->level,
                    "a pyramid's level, from 0 (full resolution): a slide's, OME SubIFDs, reduced pages");
    cmd->add_option("--associated", a->associated, "a whole slide's associated image (label, macro, thumbnail) as the picture");
    add_orientation_option(*cmd, a->apply_orientation);
    cmd->footer(
        "Formats: PNG; JPEG (baseline, progressive, gray, YCbCr, CMYK); TIFF and BigTIFF (1 to 16-bit and float,\n"
        "strips or tiles, uncompressed, LZW, Deflate, PackBits or JPEG); PNM (P2, P3, P5, P6, up to 16 bits);\n"
        "array files. Colour becomes gray by 0.2126 R + 0.7152 G + 0.0722 B on the stored values; alpha is\n"
        "dropped. Samples that use less than a sixteenth of their range under full get a note on standard error.");
    cmd->callback([&status, a] {
        // Without --range this keeps its default state, which leaves the choice between full and
        // auto to the reader.
        RangeOption range;
        std::string error;
        if (!a->range.empty() && !parse_range(a->range, range, error)) throw CLI::ValidationError("--range", error);
        status = image_to_array(a->in, a->out, range, a->page, a->level, a->associated, a->apply_orientation);
    });
}
