#include "convert/images.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "annotate/draw.h"

ImageFormat sniff_format(const uint8_t* bytes, size_t n) {
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) return ImageFormat::png;
    if (n >= 2 && bytes[0] == 'P' && bytes[1] == '5') return ImageFormat::pgm;
    return ImageFormat::unknown;
}

ImageFormat format_of_name(const std::string& name) {
    if (name.size() < 4) return ImageFormat::unknown;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".png") return ImageFormat::png;
    if (ext == ".pgm") return ImageFormat::pgm;
    return ImageFormat::unknown;
}

namespace {

// Shared by libpng's read and error callbacks.
struct PngSource {
    const std::vector<uint8_t>* file;
    size_t at;
    char message[200];
};

void on_png_error(png_structp png, png_const_charp text) {
    auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(src->message, sizeof src->message, "%s", text);
    png_longjmp(png, 1);
}

// Warnings (a colour profile libpng dislikes, say) do not change the pixels we keep.
void on_png_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep data, size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (src->file->size() - src->at < n) png_error(png, "the file ends early (truncated)");
    std::memcpy(data, src->file->data() + src->at, n);
    src->at += n;
}

// libpng reports errors by longjmp back to the setjmp here; no object with a destructor is
// created between the two, so jumping over libpng's own frames is safe.
bool read_png_rows(png_structp png, png_infop info, PngSource& src, GrayImage& image) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &src, read_from_memory);
    // libpng's own limit would refuse wide images with a vaguer message than ours below.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    if (width > kMaxSide || height > kMaxSide) {
        std::snprintf(src.message, sizeof src.message,
                      "the image is %u x %u pixels; an array file holds at most %u x %u",
                      unsigned(width), unsigned(height), unsigned(kMaxSide), unsigned(kMaxSide));
        return false;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) {
        // The weights apply to the stored values: without this a file with a gAMA or sRGB chunk
        // would be weighted in linear light and one without it not, so red could give 54 or 127.
        png_set_gamma(png, 1.0, 1.0);
        png_set_rgb_to_gray(png, PNG_ERROR_ACTION_NONE, -1, -1);  // libpng's default weights
    }
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != width) {
        std::snprintf(src.message, sizeof src.message, "could not be turned into 8-bit gray");
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels.clear();
    size_t row = width;
    try {
        // An interlaced image fills every row on each pass; otherwise memory grows with the rows
        // that really arrive, not with what the header announces.
        if (passes > 1) image.pixels.resize(row * height);
    } catch (const std::bad_alloc&) {
        std::snprintf(src.message, sizeof src.message, "not enough memory for %u x %u pixels",
                      unsigned(width), unsigned(height));
        return false;
    }
    for (int pass = 0; pass < passes; ++pass)
        for (size_t y = 0; y < height; ++y) {
            if (passes == 1) {
                try {
                    image.pixels.resize(row * (y + 1));
                } catch (const std::bad_alloc&) {
                    std::snprintf(src.message, sizeof src.message, "not enough memory");
                    return false;
                }
            }
            png_read_row(png, image.pixels.data() + row * y, nullptr);
        }
    return true;
}

// Skips white space and '#' comments that run to the end of the line.
size_t skip_pgm_space(const std::vector<uint8_t>& file, size_t at) {
    while (at < file.size()) {
        uint8_t c = file[at];
        if (c == '#') {
            while (at < file.size() && file[at] != '\n') ++at;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++at;
        } else {
            break;
        }
    }
    return at;
}

}  // namespace

bool decode_png(const std::vector<uint8_t>& file, GrayImage& image, std::string& error) {
    PngSource src{&file, 0, ""};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = info && read_png_rows(png, info, src, image);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!ok) {
        error = src.message[0] ? src.message : "not enough memory";
        image = GrayImage{};
    }
    return ok;
}

bool decode_pgm(const std::vector<uint8_t>& file, GrayImage& image, std::string& error) {
    static const char* const kNames[3] = {"width", "height", "maxval"};
    uint64_t fields[3];
    size_t at = 2;  // after "P5"
    for (int i = 0; i < 3; ++i) {
        at = skip_pgm_space(file, at);
        if (at >= file.size() || file[at] < '0' || file[at] > '9') {
            error = std::string("the header has no ") + kNames[i];
            return false;
        }
        uint64_t v = 0;
        for (; at < file.size() && file[at] >= '0' && file[at] <= '9'; ++at)
            if (v < 1000000) v = v * 10 + (file[at] - '0');  // large enough to be refused below
        fields[i] = v;
    }
    // Exactly one white space character ends the header; the pixels follow it.
    if (at >= file.size() || skip_pgm_space(file, at) == at || file[at] == '#') {
        error = "the header does not end with a white space character";
        return false;
    }
    ++at;
    uint64_t width = fields[0], height = fields[1], maxval = fields[2];
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        error = "the image is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; an array file holds 1 to 65535 on each side";
        return false;
    }
    if (maxval == 0 || maxval > 255) {
        error = "maxval " + std::to_string(maxval) + " is not supported (only 1 to 255: one byte a pixel)";
        return false;
    }
    uint64_t count = width * height;
    if (file.size() - at < count) {
        error = "the file holds " + std::to_string(file.size() - at) + " of the " + std::to_string(count) +
                " pixel bytes (truncated)";
        return false;
    }
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.pixels.assign(file.begin() + at, file.begin() + at + count);
    if (maxval < 255)
        for (uint8_t& p : image.pixels) {
            if (p > maxval) {
                error = "a pixel value " + std::to_string(p) + " is above maxval " + std::to_string(maxval);
                image = GrayImage{};
                return false;
            }
            p = uint8_t((p * 255u + maxval / 2) / maxval);
        }
    return true;
}

bool write_png(OutputFile& out, const GrayImage& image, bool highlight, std::string& error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = highlight ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    std::vector<uint8_t> rgb;
    const uint8_t* rows = image.pixels.data();
    if (highlight) {
        try {
            rgb.resize(image.pixels.size() * 3);
        } catch (const std::bad_alloc&) {
            error = "not enough memory";
            return false;
        }
        for (size_t i = 0; i < image.pixels.size(); ++i) {
            uint8_t v = image.pixels[i];
            bool mark = v == kMarkValue;
            rgb[3 * i] = mark ? 255 : v;
            rgb[3 * i + 1] = mark ? 0 : v;
            rgb[3 * i + 2] = mark ? 0 : v;
        }
        rows = rgb.data();
    }
    // libpng writes to a stdio stream; a duplicate descriptor lets fclose report errors while
    // the output file keeps its own descriptor for the commit.
    int fd = ::dup(out.fd);
    FILE* stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!stream) {
        if (fd >= 0) ::close(fd);
        out.failed = true;
        error = "cannot write the output";
        return false;
    }
    bool ok = png_image_write_to_stdio(&png, stream, 0, rows, 0, nullptr) != 0;
    if (!ok) error = png.message;
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        error = "cannot write the output";
    }
    png_image_free(&png);
    if (!ok) out.failed = true;
    return ok;
}

bool write_pgm(OutputFile& out, const GrayImage& image, std::string& error) {
    char head[40];
    int n = std::snprintf(head, sizeof head, "P5\n%u %u\n255\n", unsigned(image.width), unsigned(image.height));
    if (!output_write(out, reinterpret_cast<const uint8_t*>(head), size_t(n)) ||
        !output_write(out, image.pixels.data(), image.pixels.size())) {
        error = "cannot write the output";
        return false;
    }
    return true;
}
