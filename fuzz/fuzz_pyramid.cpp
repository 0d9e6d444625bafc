// Fuzz target: arbitrary bytes as a pyramidal TIFF read at one level (--level), which the last
// byte picks (0 to 4) together with the page (0 or 1): the level found through the page's SubIFDs
// or among the later tiled pages, each narrower than the one before, then its tiles or strips
// read. From memory and from a regular file, which must agree (unless the file is OpenSlide's to
// read): either the open fails with a reason, or the level is read as any picture is
// (read_check.h); a level past the last names how many there are. The page itself is read too,
// as where a level is asked of it.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "read_check.h"
#include "scratch_file.h"
#include "imageio/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::vector<uint8_t> bytes(data, data + size - 1);
    const uint8_t pick = data[size - 1];
    const ReadOptions options{.page = uint32_t(pick >> 7), .level = uint32_t(pick % 5)};
    const uint32_t band_rows = 1 + (pick >> 3) % 4;

    std::string error;
    Outcome in_memory = read_all(open_image_bytes(bytes, options, error), error, band_rows);
    if (!in_memory.opened && options.level > 0 && error.find("there is no level") != std::string::npos)
        FUZZ_CHECK(error.find("the pyramid has") != std::string::npos);

    const std::string& path = scratch_file("fuzz_pyramid");
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
    close(fd);
    error.clear();
    Outcome from_file = read_all(open_image(path, options, error), error, band_rows);
    if (!openslides_to_read(path, in_memory)) {
        FUZZ_CHECK(from_file.opened == in_memory.opened);
        FUZZ_CHECK(from_file.rows == in_memory.rows);
        FUZZ_CHECK(from_file.hash == in_memory.hash);
    }

    if (options.level > 0) {
        error.clear();
        read_all(open_image_bytes(bytes, {.page = options.page}, error), error, band_rows);
    }
    return 0;
}
