/*
 * Converts the pixels of an image file into a picture, band by band, so the image need not be held
 * in memory as a whole. The header is probed and refused first; only then are the reader and the
 * output opened, and copy_bands moves rows from the read lambda to the write lambda. With
 * highlighting, the read lambda also widens each gray byte to three colour bytes. Option
 * combinations are checked in the command's callback, before a file is touched.
 */
#include "annotate/draw.h"
#include "arrayfile/arraycheck.h"
#include "convert/common.h"
#include "imageio/image.h"

namespace {

int array_to_image(const std::string& in, const std::string& out, bool highlight, const WriteOptions& options) {
    uint8_t head[kCentresHeadBytes];
    size_t head_bytes = 0;
    uint64_t size = 0;
    std::string error;
    if (!probe_file(in, head, head_bytes, size, error)) return fail(in, error);
    ArrayCheck check = check_array(head, head_bytes, size);
    // Must come before the image test, because a centres file can pass as an image too. One record
    // with extents 4, 1, 1 and element size 4 has 16 data bytes, exactly the count plus the
    // record, and 16 is not below its 4 pixels.
    if (check.centres_problem.empty())
        return fail(in, "a centres file (" + std::to_string(check.records) +
                            " records), not an image file; array-to-centres turns it into text");
    if (!check.image_problem.empty()) return fail(in, "not a valid image file: " + check.image_problem);
    // The image check lets a zero extent through, since zero data bytes are enough for zero
    // pixels.
    if (check.header.extent1 == 0 || check.header.extent2 == 0)
        return fail(in, "the image is " + std::to_string(check.header.extent1) + " x " +
                            std::to_string(check.header.extent2) + " pixels; a picture needs at least 1 x 1");
    std::unique_ptr<ImageReader> reader = open_image(in, {.format = ImageFormat::array}, error);
    if (!reader) return fail(in, error);
    const uint32_t width = reader->info().width, height = reader->info().height;
    return write_output_from(in, out, [&](OutputFile& o, std::string& e, bool& in_failed) {
        ImageInfo shape{.width = width, .height = height, .channels = highlight ? kRgb : kGray};
        std::unique_ptr<ImageWriter> writer = create_image_writer(o, out, shape, options, e);
        if (!writer) return false;
        // Kept outside the lambda so that its storage is reused from one band to the next.
        std::vector<uint8_t> gray;
        auto read = [&](uint8_t* rows, uint32_t n, std::string& why) {
            if (!highlight) return reader->read_rows(rows, n, why);
            // Widened before multiplying, as width times rows could overflow 32 bits.
            gray.resize(size_t(width) * n);
            if (!reader->read_rows(gray.data(), n, why)) return false;
            // A marked pixel becomes 255, 0, 0 and a gray value of 90 becomes 90, 90, 90. The test
            // sees values only, so a pixel that had the mark value before any annotation turns red
            // as well.
            for (size_t i = 0; i < gray.size(); ++i) {
                uint8_t v = gray[i];
                bool mark = v == kMarkValue;
                rows[3 * i] = mark ? 255 : v;
                rows[3 * i + 1] = mark ? 0 : v;
                rows[3 * i + 2] = mark ? 0 : v;
            }
            return true;
        };
        auto write = [&](const uint8_t* rows, uint32_t n, std::string& why) { return writer->write_rows(rows, n, why); };
        // Bytes per row of the picture, not of the input: a width of 100 gives 300 with
        // highlighting and 100 without. The band size follows from it, so `rows` has room for
        // three bytes a pixel.
        const size_t row = size_t(width) * shape.channels;
        // finish is called only after every band has been copied; a failed copy returns before it.
        if (!copy_bands(height, row, rows_per_band(row), read, write, e, in_failed)) return false;
        return writer->finish(e);
    });
}

}  // namespace

void add_array_to_image(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("array-to-image", "The first W x H data bytes of an image file as a picture");
    struct Args {
        std::string in, out;
        bool highlight = false;
        WriteOptions options;
    };
    // Shared with the callback, which runs after this function has returned. The option pointer
    // stays valid because the subcommand owns its options.
    auto a = std::make_shared<Args>();
    cmd->add_flag("--highlight", a->highlight, "a colour picture with every pixel of value 127 in red");
    auto* quality = cmd->add_option("--quality", a->options.jpeg_quality, "JPEG quality, 1 to 100 (default 90)")
                        ->check(CLI::Range(1, 100));
    cmd->add_flag("--tiled", a->options.tiff_tiled, "a TIFF in tiles of 256 x 256 instead of strips");
    cmd->add_option("IN", a->in, "the image file")->required();
    cmd->add_option("OUT", a->out, "the picture, its format from the extension: .png, .jpg, .tif, .pgm or .ppm")
        ->required();
    // The checks that relate options to OUT wait for the callback, when everything has been
    // parsed, so their order on the command line does not matter. Throwing here reports a usage
    // error before any conversion starts.
    cmd->callback([&status, a, quality] {
        std::string error;
        if (!writer_accepts(a->out, kGray, SampleType::u8, error)) throw CLI::ValidationError("OUT", error);
        // Tested in addition to gray, so that a format which takes gray but not colour is blamed
        // on --highlight rather than on OUT.
        if (a->highlight && !writer_accepts(a->out, kRgb, SampleType::u8, error))
            throw CLI::ValidationError("--highlight", "--highlight writes a colour picture: " + error);
        if (a->options.tiff_tiled && format_of_name(a->out) != ImageFormat::tiff)
            throw CLI::ValidationError("--tiled", "--tiled is for a TIFF output (.tif)");
        // The count tells a given option from the default, so even an explicit --quality 90 is
        // refused for a PNG.
        if (quality->count() > 0 && format_of_name(a->out) != ImageFormat::jpeg)
            throw CLI::ValidationError("--quality", "--quality is for a JPEG output (.jpg)");
        status = array_to_image(a->in, a->out, a->highlight, a->options);
    });
}
