// Whole slides through OpenSlide: every scanner format its C library opens that the TIFF reader
// does not read itself. Level N is handed out in bands of the level's tiles, each band read in
// columns on the worker pool while the previous band is handed out, so that memory follows two
// bands and never the slide.
#include <glib.h>
#include <openslide.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "imageio/formats.h"
#include "platform/fileio.h"
#include "platform/pool.h"

namespace {

// Every OpenSlide and glib function used here.
#define SLIDE_FUNCTIONS(X) X(openslide_open) X(openslide_close) X(openslide_get_error) \
    X(openslide_get_property_value) X(openslide_get_level_count) X(openslide_get_level_dimensions) \
    X(openslide_get_level_downsample) X(openslide_get_associated_image_names) \
    X(openslide_get_associated_image_dimensions) X(openslide_read_associated_image) X(openslide_read_region) \
    X(openslide_detect_vendor) X(openslide_get_version)
#define GLIB_FUNCTIONS(X) X(g_log_set_default_handler) X(g_log_set_writer_func)

// OpenSlide is opened when the first TIFF or slide is looked at, not when arrayconv starts: it
// brings about thirty shared libraries (cairo, glib, libxml2, SQLite, OpenJPEG), which would slow
// every other command's start and add to its memory.
struct Os {
#define SLIDE_FUNCTION(name) decltype(&::name) name = nullptr;
    SLIDE_FUNCTIONS(SLIDE_FUNCTION)
    GLIB_FUNCTIONS(SLIDE_FUNCTION)
#undef SLIDE_FUNCTION
    std::string error;  // why it could not be loaded
};

// glib prints messages and infos to standard output by default, which carries pictures here:
// everything OpenSlide and glib log goes through this handler, warnings and worse to standard
// error, the rest nowhere. libtiff's warnings inside OpenSlide (a scanner's unsorted tags) are
// dropped as the TIFF reader drops its own.
void slide_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) || !message) return;
    std::fprintf(stderr, "%s: %s\n", domain ? domain : "OpenSlide", message);
}

GLogWriterOutput slide_log_structured(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    const char *domain = nullptr, *message = nullptr;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) domain = (const char*)fields[i].value;
        if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) message = (const char*)fields[i].value;
    }
    slide_log(domain, level, message, nullptr);
    return G_LOG_WRITER_HANDLED;
}

// glib first, its handlers set before OpenSlide can log anything.
const Os& load_openslide() {
    static Os os;
    static std::once_flag once;
    std::call_once(once, [] {
        void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        void* slide = glib ? ::dlopen("libopenslide.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!slide) {
            os.error = std::string("whole slides need OpenSlide's libopenslide.so.0 (Debian: apt-get install libopenslide0)");
            return;
        }
        bool found = true;
        auto find = [&](void* h, const char* name) -> void* {
            void* f = ::dlsym(h, name);
            if (!f && found) os.error = std::string("OpenSlide's libraries lack ") + name;
            found = found && f;
            return f;
        };
#define SLIDE_FUNCTION(name) os.name = reinterpret_cast<decltype(&::name)>(find(slide, #name));
        SLIDE_FUNCTIONS(SLIDE_FUNCTION)
#undef SLIDE_FUNCTION
#define GLIB_FUNCTION(name) os.name = reinterpret_cast<decltype(&::name)>(find(glib, #name));
        GLIB_FUNCTIONS(GLIB_FUNCTION)
#undef GLIB_FUNCTION
        if (!found) return;
        os.g_log_set_default_handler(slide_log, nullptr);
        os.g_log_set_writer_func(slide_log_structured, nullptr, nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    return os;
}

const char* property(openslide_t* osr, const char* name) { return load_openslide().openslide_get_property_value(osr, name); }

double property_number(openslide_t* osr, const std::string& name) {
    const char* text = property(osr, name.c_str());
    if (!text) return 0;
    double v = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), v);
    return ec == std::errc() && *end == '\0' && std::isfinite(v) && v > 0 ? v : 0;
}

struct Rgb8 {
    uint8_t r = 255, g = 255, b = 255;
};

// openslide.background-color, "RRGGBB"; white where absent or unreadable.
Rgb8 background_of(openslide_t* osr) {
    const char* text = property(osr, "openslide.background-color");
    unsigned v = 0;
    if (!text || std::strlen(text) != 6 || std::from_chars(text, text + 6, v, 16).ptr != text + 6) return {};
    return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Premultiplied ARGB (OpenSlide's, native byte order) over the background: a colour c of alpha a
// is c / a covering a of the pixel, so the pixel shows c + background x (1 - a).
void argb_to_rgb(const uint32_t* argb, size_t n, Rgb8 bg, uint8_t* rgb) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = argb[i];
        const uint32_t a = p >> 24;
        uint32_t r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (a != 255) {
            const uint32_t rest = 255 - a;
            r = std::min<uint32_t>(255, r + (bg.r * rest + 127) / 255);
            g = std::min<uint32_t>(255, g + (bg.g * rest + 127) / 255);
            b = std::min<uint32_t>(255, b + (bg.b * rest + 127) / 255);
        }
        rgb[3 * i] = uint8_t(r);
        rgb[3 * i + 1] = uint8_t(g);
        rgb[3 * i + 2] = uint8_t(b);
    }
}

struct SlideHandle {
    openslide_t* osr = nullptr;
    ~SlideHandle() {
        if (osr) load_openslide().openslide_close(osr);
    }
};

// The rows of one band of a level, filled by tasks on the pool.
struct Band {
    uint32_t first = 0, rows = 0;
    std::vector<uint8_t> rgb;
    std::unique_ptr<TaskGroup> tasks;
};

// A band's bytes at most (RGB), and each task's columns at least.
constexpr uint64_t kBandBytes = uint64_t(48) << 20;
constexpr uint32_t kTaskColumns = 2048;
// An associated image is read whole; larger ones are refused.
constexpr uint64_t kAssociatedPixels = uint64_t(64) << 20;

class SlideReader final : public ImageReader {
public:
    ~SlideReader() override {
        for (Band& b : bands_)
            if (b.tasks) b.tasks->wait();
    }

    bool start(const std::string& path, const ReadOptions& options, std::string& error) {
        if (const Os& os = load_openslide(); !os.error.empty()) {
            error = os.error;
            return false;
        }
        slide_.osr = load_openslide().openslide_open(path.c_str());
        if (!slide_.osr) {
            error = "OpenSlide does not recognise it as a slide";
            return false;
        }
        if (const char* why = load_openslide().openslide_get_error(slide_.osr)) {
            error = std::string("OpenSlide: ") + why;
            return false;
        }
        openslide_t* osr = slide_.osr;
        background_ = background_of(osr);
        info_.format = ImageFormat::slide;
        info_.channels = kRgb;
        info_.sample = SampleType::u8;
        info_.max_value = 255;
        const char* vendor = property(osr, OPENSLIDE_PROPERTY_NAME_VENDOR);
        info_.vendor = vendor ? vendor : "unknown";
        info_.objective_power = property_number(osr, OPENSLIDE_PROPERTY_NAME_OBJECTIVE_POWER);
        const int32_t count = load_openslide().openslide_get_level_count(osr);
        for (int32_t k = 0; k < count; ++k) {
            int64_t w = 0, h = 0;
            load_openslide().openslide_get_level_dimensions(osr, k, &w, &h);
            info_.levels.push_back({uint64_t(std::max<int64_t>(w, 0)), uint64_t(std::max<int64_t>(h, 0)),
                                    load_openslide().openslide_get_level_downsample(osr, k)});
        }
        for (const char* const* name = load_openslide().openslide_get_associated_image_names(osr); name && *name; ++name)
            info_.associated.push_back(*name);
        const double mpp_x = property_number(osr, OPENSLIDE_PROPERTY_NAME_MPP_X);
        const double mpp_y = property_number(osr, OPENSLIDE_PROPERTY_NAME_MPP_Y);
        info_.details = info_.vendor + " through OpenSlide " + load_openslide().openslide_get_version();
        if (options.page > 0) {
            error = "a slide has levels, not pages: --level N reads level N (0 to " +
                    std::to_string(std::max(count - 1, 0)) + ")";
            return false;
        }
        if (!options.associated.empty()) return start_associated(options.associated, error);
        if (options.level >= uint32_t(std::max(count, 0))) {
            error = "there is no level " + std::to_string(options.level) + ": the pyramid has " + std::to_string(count) +
                    (count > 0 ? " (0 to " + std::to_string(count - 1) + ")" : "");
            return false;
        }
        level_ = int32_t(options.level);
        const PyramidLevel& l = info_.levels[options.level];
        if (l.width == 0 || l.height == 0 || l.width > UINT32_MAX || l.height > UINT32_MAX) {
            error = "level " + std::to_string(level_) + " is " + size_text(l.width, l.height) + " pixels";
            return false;
        }
        info_.level = options.level;
        info_.width = uint32_t(l.width);
        info_.height = uint32_t(l.height);
        downsample_ = l.downsample;
        // A pixel of level N spans its downsample of level 0's pixels.
        if (mpp_x > 0 && mpp_y > 0) {
            info_.pixel_width = mpp_x * downsample_;
            info_.pixel_height = mpp_y * downsample_;
            info_.unit = "\xC2\xB5m";
        }
        const std::string prefix = "openslide.level[" + std::to_string(level_) + "].";
        tile_width_ = uint32_t(std::clamp(property_number(osr, prefix + "tile-width"), 0.0, 4096.0));
        tile_height_ = uint32_t(std::clamp(property_number(osr, prefix + "tile-height"), 0.0, 4096.0));
        if (tile_width_ == 0) tile_width_ = 256;
        if (tile_height_ == 0) tile_height_ = 256;
        // Whole tiles a band and a task, so that no tile is decoded twice.
        uint64_t rows = uint64_t(tile_height_) * ((255 + tile_height_) / tile_height_);
        const uint64_t most = std::max<uint64_t>(1, kBandBytes / (uint64_t(info_.width) * 3));
        band_rows_ = uint32_t(std::max<uint64_t>(1, std::min(rows, most)));
        task_columns_ = tile_width_ * ((kTaskColumns + tile_width_ - 1) / tile_width_);
        info_.details += ", tiles of " + size_text(tile_width_, tile_height_);
        return true;
    }

private:
    bool start_associated(const std::string& name, std::string& error) {
        bool known = false;
        std::string names;
        for (const std::string& n : info_.associated) {
            known |= n == name;
            names += (names.empty() ? "" : ", ") + n;
        }
        if (!known) {
            error = "the slide has no associated image \"" + name + "\" (" +
                    (names.empty() ? std::string("it has none") : "it has " + names) + ")";
            return false;
        }
        int64_t w = 0, h = 0;
        load_openslide().openslide_get_associated_image_dimensions(slide_.osr, name.c_str(), &w, &h);
        if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kAssociatedPixels) {
            error = "the associated image \"" + name + "\" is " + size_text(uint64_t(std::max<int64_t>(w, 0)), uint64_t(std::max<int64_t>(h, 0))) +
                    " pixels (at most " + std::to_string(kAssociatedPixels >> 20) + " Mi are read)";
            return false;
        }
        std::vector<uint32_t> argb(size_t(w) * size_t(h));
        load_openslide().openslide_read_associated_image(slide_.osr, name.c_str(), argb.data());
        if (const char* why = load_openslide().openslide_get_error(slide_.osr)) {
            error = std::string("OpenSlide: ") + why;
            return false;
        }
        info_.width = uint32_t(w);
        info_.height = uint32_t(h);
        info_.levels.clear();
        info_.details += ", associated image \"" + name + "\"";
        whole_.resize(argb.size() * 3);
        argb_to_rgb(argb.data(), argb.size(), background_, whole_.data());
        return true;
    }

    // Starts reading the band that begins at row `first` into `b`, a column of tiles a task.
    void fill(Band& b, uint32_t first) {
        b.first = first;
        b.rows = std::min(band_rows_, info_.height - first);
        b.rgb.resize(size_t(info_.width) * b.rows * 3);
        b.tasks = std::make_unique<TaskGroup>();
        for (uint32_t x = 0; x < info_.width; x += task_columns_) {
            const uint32_t w = std::min(task_columns_, info_.width - x);
            b.tasks->add([this, &b, x, w] {
                std::vector<uint32_t> argb(size_t(w) * b.rows);
                // Level-0 coordinates of the band's corner.
                const int64_t x0 = int64_t(std::llround(double(x) * downsample_));
                const int64_t y0 = int64_t(std::llround(double(b.first) * downsample_));
                load_openslide().openslide_read_region(slide_.osr, argb.data(), x0, y0, level_, w, b.rows);
                for (uint32_t r = 0; r < b.rows; ++r)
                    argb_to_rgb(argb.data() + size_t(r) * w, w, background_,
                                b.rgb.data() + (size_t(r) * info_.width + x) * 3);
            });
        }
    }

    bool finish_band(Band& b, std::string& error) {
        std::string why;
        bool ok = b.tasks->wait(why);
        b.tasks.reset();
        if (const char* e = load_openslide().openslide_get_error(slide_.osr)) {
            error = std::string("OpenSlide: ") + e;
            return false;
        }
        if (!ok) error = why;
        return ok;
    }

    bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t row = size_t(info_.width) * 3;
        if (!whole_.empty()) {
            std::memcpy(rows, whole_.data() + size_t(next_row_) * row, size_t(count) * row);
            return true;
        }
        uint32_t y = next_row_;
        while (count > 0) {
            Band* b = &bands_[current_];
            if (!b->tasks && (b->rows == 0 || y < b->first || y >= b->first + b->rows)) fill(*b, y - y % band_rows_);
            if (b->tasks) {
                if (!finish_band(*b, error)) return false;
                // The next band is read while this one is handed out.
                const uint32_t next = b->first + b->rows;
                Band& other = bands_[1 - current_];
                if (next < info_.height && !other.tasks && !(other.rows && other.first == next)) fill(other, next);
            }
            const uint32_t n = std::min(count, b->first + b->rows - y);
            std::memcpy(rows, b->rgb.data() + size_t(y - b->first) * row, size_t(n) * row);
            rows += size_t(n) * row;
            y += n;
            count -= n;
            if (y == b->first + b->rows) current_ = 1 - current_;
        }
        return true;
    }

    SlideHandle slide_;
    Rgb8 background_;
    int32_t level_ = 0;
    double downsample_ = 1;
    uint32_t tile_width_ = 256, tile_height_ = 256, band_rows_ = 256, task_columns_ = kTaskColumns;
    Band bands_[2];
    size_t current_ = 0;
    std::vector<uint8_t> whole_;  // an associated image
};

// An unsigned number of `n` bytes in the file's byte order.
uint64_t load_uint(const uint8_t* p, size_t n, bool big) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[big ? i : n - 1 - i]) << (8 * (n - 1 - i));
    return v;
}

// The bytes of one value of a TIFF type, as OpenSlide counts them (a rational is two); 0 unknown.
uint64_t tiff_type_bytes(uint16_t type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;          // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                          // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;        // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // rationals, DOUBLE, LONG8, SLONG8, IFD8
    default: return 0;
    }
}

// Whether every value in the TIFF's chain of directories lies within the file. OpenSlide walks
// that chain when it looks at a TIFF, and allocates a value's stated size before it reads it: a
// 2 KB file stating an ImageDescription of 69 PB asks for 69 PB. Such a file is not shown to it.
// Directories that cannot be read end the walk (OpenSlide stops there too); a classic TIFF past
// 4 GiB (Hamamatsu's, whose offsets wrap) is not walked.
bool tiff_values_within(int fd, uint64_t size, const uint8_t* head) {
    const bool big = head[0] == 'M';
    const bool bigtiff = load_uint(head + 2, 2, big) == 43;
    if (!bigtiff && size > UINT32_MAX) return true;
    const size_t count_bytes = bigtiff ? 8 : 2, entry_bytes = bigtiff ? 20 : 12, word = bigtiff ? 8 : 4;
    uint64_t at = load_uint(head + (bigtiff ? 8 : 4), word, big);
    std::unordered_set<uint64_t> seen;
    uint8_t block[240 * 20];  // whole entries, either size
    while (at != 0 && at < size && seen.insert(at).second) {
        if (read_up_to_at(fd, at, block, count_bytes) != count_bytes) return true;
        const uint64_t count = load_uint(block, count_bytes, big);
        if (count > (size - at) / entry_bytes) return true;
        const uint64_t first = at + count_bytes;
        for (uint64_t e = 0; e < count; e += sizeof block / entry_bytes) {
            const size_t want = size_t(std::min<uint64_t>(count - e, sizeof block / entry_bytes) * entry_bytes);
            if (read_up_to_at(fd, first + e * entry_bytes, block, want) != want) return true;
            for (size_t k = 0; k < want; k += entry_bytes) {
                const uint64_t unit = tiff_type_bytes(uint16_t(load_uint(block + k + 2, 2, big)));
                const uint64_t n = load_uint(block + k + 4, word, big);
                if (unit == 0 || n <= word / unit) continue;  // unknown, or held in the entry
                const uint64_t offset = load_uint(block + k + 4 + word, word, big);
                if (n > size / unit || offset > size - n * unit) return false;
            }
        }
        if (read_up_to_at(fd, first + count * entry_bytes, block, word) != word) return true;
        at = load_uint(block, word, big);
    }
    return true;
}

}  // namespace

std::string openslide_vendor(const std::string& path) {
    // Never opened again where it is no regular file: a FIFO would wait for a second writer.
    struct stat st;
    InputFile in;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !open_input(path, in)) return "";
    uint8_t head[16] = {};
    const size_t n = read_up_to(in.fd, head, sizeof head);
    const bool regular = in.regular;
    const bool tiff = sniff_format(head, n) == ImageFormat::tiff;
    const bool within = !tiff || n < 16 || tiff_values_within(in.fd, uint64_t(st.st_size), head);
    close_input(in);
    // Only what may be a slide is shown to OpenSlide: a TIFF, a SQLite database (Sakura), an INI
    // text (Hamamatsu's VMS and VMU), a MIRAX index (which OpenSlide knows by its name alone).
    const std::string_view start(reinterpret_cast<const char*>(head), n);
    const size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool candidate = tiff || start.substr(0, 16) == std::string_view("SQLite format 3\0", 16) ||
                           start.substr(0, 1) == "[" || start.substr(0, 4) == "\xEF\xBB\xBF[" || ext == ".mrxs";
    if (!regular || !candidate || !within || !load_openslide().error.empty()) return "";
    const char* vendor = load_openslide().openslide_detect_vendor(path.c_str());
    return vendor ? vendor : "";
}

std::unique_ptr<ImageReader> open_slide(const std::string& path, const ReadOptions& options, std::string& error) {
    auto reader = std::make_unique<SlideReader>();
    if (!reader->start(path, options, error)) return nullptr;
    return reader;
}
