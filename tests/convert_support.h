// Helpers the tests of arrayconv share: arrayconv run in this process, files as bytes (picture_dir.h), array files
// built from a header and pixels, and PNG pictures decoded as a viewer would.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arrayfile/arrayfile.h"
#include "convert/arrayconv.h"
#include "picture_dir.h"

namespace convert_support {

using Bytes = std::vector<uint8_t>;

// arrayconv's main in this process (the tests linked with arrayconv_core).
inline int arrayconv(std::vector<std::string> args) {
    args.insert(args.begin(), "arrayconv");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_arrayconv(int(args.size()), argv.data());
}

using ::read_file;
using ::write_file;

inline Bytes array_file(ArrayHeader h, const Bytes& data) {
    Bytes file(kHeaderBytes);
    encode_header(h, file.data());
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Decodes any PNG to 8-bit samples of `format` (a PNG_FORMAT_*) with libpng's simplified reader,
// as a viewer would; empty when it cannot.
inline Bytes decode_png_file(const std::filesystem::path& path, uint32_t format, uint32_t& width, uint32_t& height) {
    Bytes file = read_file(path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
    image.format = format;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = image.width;
    height = image.height;
    return pixels;
}

}  // namespace convert_support
