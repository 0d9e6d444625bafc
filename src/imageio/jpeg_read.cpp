// JPEG read through libjpeg-turbo: baseline and progressive, gray, YCbCr and RGB, CMYK and YCCK
// converted to RGB.
#include "imageio/jpeg_errors.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "imageio/exif.h"
#include "imageio/formats.h"

// Built twice, AVX2 and plain, chosen at load time by an ifunc resolver; not under ThreadSanitizer,
// whose instrumented resolver would run before its runtime is set up.
#if defined(__SANITIZE_THREAD__)
#define CENTREMARK_AVX2_CLONES
#else
#define CENTREMARK_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace {

// A progressive scan can give a block its DC value in one bit and leave the rest out, so a
// file of n bytes holds at most 8n blocks of each component.
constexpr uint64_t kBlocksPerByte = 8;
// More scans than any encoder writes; a crafted file of thousands makes every one a pass.
constexpr int kMaxScans = 1000;
// Every scan of a progressive file visits every block of its components, even where a run of
// empty blocks codes thousands of them in a few bits; so a small file of many scans can ask for
// hours. The scans together may visit each block this many times, and the blocks a byte of the
// file could code this many more (libjpeg's own progressive script visits a block 6 times).
constexpr uint64_t kVisitsPerBlock = 16;
constexpr uint64_t kVisitsPerByte = 8;
constexpr uint64_t kVisitsAlways = 1 << 20;  // small pictures decode fast whatever their scans

struct Progress {
    jpeg_progress_mgr pub;
    uint64_t blocks = 0;  // of all components
    uint64_t bytes = 0;   // of the file
    uint64_t budget = 0;  // block visits allowed
    uint64_t visits = 0;  // by the scans read so far
    int scan = 0;         // the last scan counted
};

// Called before each step of reading a multi-scan file: a new scan is counted before its data is.
void count_scans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    auto* p = reinterpret_cast<Progress*>(cinfo->progress);
    if (d->input_scan_number > kMaxScans) jpeg_fail(cinfo, "more than 1000 scans");
    if (d->input_scan_number == p->scan) return;
    p->scan = d->input_scan_number;
    p->visits += uint64_t(d->MCUs_per_row) * d->MCU_rows_in_scan * uint64_t(d->blocks_in_MCU);
    if (p->visits > p->budget) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "its first %d scans already visit each of its %llu blocks %.1f times, with %llu bytes of data; "
                      "more than %llu visits a block and %llu a byte are refused (a crafted file)",
                      p->scan, (unsigned long long)p->blocks, double(p->visits) / double(std::max<uint64_t>(p->blocks, 1)),
                      (unsigned long long)p->bytes,
                      (unsigned long long)kVisitsPerBlock, (unsigned long long)kVisitsPerByte);
        jpeg_fail(cinfo, text);
    }
}

struct Source {
    jpeg_source_mgr pub;
    ByteSource* src;
    JOCTET buffer[kJpegBufferBytes];
};

void init_source(j_decompress_ptr) {}

boolean fill_input(j_decompress_ptr cinfo) {
    auto* s = reinterpret_cast<Source*>(cinfo->src);
    size_t n = s->src->read(s->buffer, sizeof s->buffer);
    if (n == 0) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), "the file ends early (truncated)");
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = n;
    return TRUE;
}

void skip_input(j_decompress_ptr cinfo, long n) {
    auto* s = reinterpret_cast<Source*>(cinfo->src);
    if (n <= 0) return;
    if (size_t(n) <= s->pub.bytes_in_buffer) {
        s->pub.next_input_byte += n;
        s->pub.bytes_in_buffer -= size_t(n);
        return;
    }
    uint64_t beyond = uint64_t(n) - s->pub.bytes_in_buffer;
    s->pub.bytes_in_buffer = 0;
    if (s->src->left() < beyond) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), "the file ends early (truncated)");
    s->src->seek(s->src->tell() + beyond);
}

void term_source(j_decompress_ptr) {}

class JpegReader final : public ImageReader {
public:
    explicit JpegReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {
        std::memset(&cinfo_, 0, sizeof cinfo_);
        install_jpeg_errors(err_);
        cinfo_.err = &err_.pub;
    }
    ~JpegReader() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    bool start(std::string& error) {
        source_ = std::make_unique<Source>();
        source_->src = src_.get();
        bool ok = read_header() && check_size();
        if (!ok) error = err_.message;
        return ok;
    }

    // A YCbCr file with the usual sampling gives its gray straight from luma and chroma.
    bool deliver_gray() override {
        const jpeg_component_info* c = cinfo_.comp_info;
        if (started_ || cinfo_.jpeg_color_space != JCS_YCbCr || cinfo_.num_components != 3) return false;
        for (int i = 1; i < 3; ++i)
            if (c[i].h_samp_factor != 1 || c[i].v_samp_factor != 1) return false;
        if (c[0].h_samp_factor > 2 || c[0].v_samp_factor > 2) return false;
        // libjpeg repeats chroma two samples wide or less rather than spreading it.
        if (c[0].h_samp_factor * c[0].v_samp_factor > 1 && c[1].downsampled_width <= 2) return false;
        cinfo_.raw_data_out = TRUE;
        raw_ = true;
        info_.channels = kGray;
        return true;
    }

    bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t row = size_t(row_bytes(info_));
        bool ok = started_ || (begin() && (!raw_ || make_planes()));
        started_ = true;
        if (!ok) {
            // nothing more
        } else if (raw_) {
            for (uint32_t k = 0; ok && k < count; ++k) ok = gray_row(rows + row * k);
        } else if (cmyk_) {
            try {
                cmyk_row_.resize(size_t(info_.width) * 4);
            } catch (const std::bad_alloc&) {
                std::snprintf(err_.message, sizeof err_.message, "not enough memory");
                ok = false;
            }
            for (uint32_t k = 0; ok && k < count; ++k) {
                ok = decode(cmyk_row_.data(), 1);
                if (ok) cmyk_to_rgb(cmyk_row_.data(), rows + row * k);
            }
        } else if (ok) {
            ok = decode(rows, count, row);
        }
        if (!ok) error = err_.message;
        return ok;
    }

private:
    bool read_header() {
        if (setjmp(err_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        source_->pub.init_source = init_source;
        source_->pub.fill_input_buffer = fill_input;
        source_->pub.skip_input_data = skip_input;
        source_->pub.resync_to_restart = jpeg_resync_to_restart;
        source_->pub.term_source = term_source;
        source_->pub.bytes_in_buffer = 0;
        source_->pub.next_input_byte = nullptr;
        cinfo_.src = &source_->pub;
        progress_.pub.progress_monitor = count_scans;
        cinfo_.progress = &progress_.pub;
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xffff);
        jpeg_read_header(&cinfo_, TRUE);
        for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m && info_.orientation == 0; m = m->next)
            if (m->marker == JPEG_APP0 + 1) info_.orientation = exif_orientation(m->data, m->data_length);
        return true;
    }

    bool check_size() {
        info_.format = ImageFormat::jpeg;
        info_.width = cinfo_.image_width;
        info_.height = cinfo_.image_height;
        const J_COLOR_SPACE space = cinfo_.jpeg_color_space;
        const int n = cinfo_.num_components;
        const bool gray = space == JCS_GRAYSCALE && n == 1;
        const bool colour = (space == JCS_YCbCr || space == JCS_RGB) && n == 3;
        cmyk_ = (space == JCS_CMYK || space == JCS_YCCK) && n == 4;
        if (!gray && !colour && !cmyk_) {
            std::snprintf(err_.message, sizeof err_.message, "%d components in colour space %d are not read", n,
                          int(space));
            return false;
        }
        info_.channels = gray ? kGray : kRgb;
        cinfo_.out_color_space = gray ? JCS_GRAYSCALE : cmyk_ ? JCS_CMYK : JCS_RGB;
        inverted_ = cmyk_ && cinfo_.saw_Adobe_marker;
        const char* spaces[] = {"gray", "YCbCr", "RGB", "CMYK", "YCCK"};
        const char* name = gray ? spaces[0] : space == JCS_YCbCr ? spaces[1] : space == JCS_RGB ? spaces[2]
                           : space == JCS_CMYK ? spaces[3] : spaces[4];
        info_.details = std::string(cinfo_.progressive_mode ? "progressive" : "baseline") + ", " + name;
        // Progressive and multi-scan files are decoded whole into coefficients before the first row.
        const uint64_t file = src_->size();
        for (int c = 0; c < n; ++c) {
            const jpeg_component_info& comp = cinfo_.comp_info[c];
            uint64_t blocks = uint64_t(comp.width_in_blocks) * comp.height_in_blocks;
            progress_.blocks += blocks;
            if (!can_hold(file, kBlocksPerByte, blocks)) {
                std::snprintf(err_.message, sizeof err_.message,
                              "%llu bytes cannot hold %u x %u pixels at any compression (truncated or corrupt)",
                              (unsigned long long)file, unsigned(info_.width), unsigned(info_.height));
                return false;
            }
        }
        progress_.bytes = file;
        progress_.budget = kVisitsPerBlock * progress_.blocks + kVisitsPerByte * file + kVisitsAlways;
        return true;
    }

    bool begin() {
        if (setjmp(err_.jump)) return false;
        jpeg_start_decompress(&cinfo_);
        return true;
    }

    // Two sets of the planes of one row of MCUs as jpeg_read_raw_data fills them (the next row of
    // MCUs is read while the last rows of the current one still need the chroma row below), copies
    // of three chroma rows, and one luma row's worth of each chroma as libjpeg spreads it.
    bool make_planes() {
        const jpeg_component_info* comp = cinfo_.comp_info;
        try {
            for (int set = 0; set < 2; ++set)
                for (int c = 0; c < 3; ++c) {
                    const size_t width = size_t(comp[c].width_in_blocks) * DCTSIZE;
                    const size_t rows = size_t(comp[c].v_samp_factor) * DCTSIZE;
                    planes_[set][c].resize(width * rows);
                    pointers_[set][c].resize(rows);
                    for (size_t r = 0; r < rows; ++r) pointers_[set][c][r] = planes_[set][c].data() + width * r;
                }
            for (auto& slot : chroma_)
                for (auto& row : slot) row.resize(comp[1].downsampled_width);
            sums_.resize(size_t(comp[1].downsampled_width) + 2);
            for (auto& row : spread_) row.resize(size_t(comp[1].downsampled_width) * comp[0].h_samp_factor);
        } catch (const std::bad_alloc&) {
            std::snprintf(err_.message, sizeof err_.message, "not enough memory");
            return false;
        }
        return true;
    }

    bool read_raw(int set) {
        if (setjmp(err_.jump)) return false;
        JSAMPARRAY planes[3] = {pointers_[set][0].data(), pointers_[set][1].data(), pointers_[set][2].data()};
        jpeg_read_raw_data(&cinfo_, planes, JDIMENSION(cinfo_.comp_info[0].v_samp_factor * DCTSIZE));
        return true;
    }

    // The weighted gray of the very R, G and B libjpeg makes: chroma spread over the pixels as its
    // "fancy" upsampling spreads it (3/4 of the nearer sample, 1/4 of the next, across and down,
    // with its rounding), converted with its fixed-point constants, clipped, then weighed as
    // EightBitMap weighs colour.
    bool gray_row(uint8_t* out) {
        const jpeg_component_info* comp = cinfo_.comp_info;
        const uint32_t vy = uint32_t(comp[0].v_samp_factor), hy = uint32_t(comp[0].h_samp_factor);
        const uint32_t luma_rows = vy * DCTSIZE;  // a row of MCUs
        const uint32_t chroma_height = comp[1].downsampled_height;
        const uint32_t y = raw_row_++;
        if (y % luma_rows == 0) {
            if (next_ready_) {
                current_ ^= 1;
                next_ready_ = false;
            } else if (!read_raw(current_)) {
                return false;
            }
        }
        const uint32_t c = y / vy;
        const bool above = y % 2 == 0;  // the other chroma row is the one above
        const uint32_t other = vy == 1 ? c : above ? (c > 0 ? c - 1 : c) : std::min(c + 1, chroma_height - 1);
        const int near = chroma_row(c);
        const int far = near < 0 ? -1 : chroma_row(other);
        if (far < 0) return false;
        for (int k = 0; k < 2; ++k) spread(chroma_[near][k].data(), chroma_[far][k].data(), vy, hy, above, sums_.data(), sums_.size() - 2,
                   spread_[k].data());
        ycc_gray(pointers_[current_][0][y % luma_rows], spread_[0].data(), spread_[1].data(), info_.width, out);
        return true;
    }

    // One luma row's chroma from its chroma row and the next nearest, as libjpeg's h2v2, h2v1,
    // h1v2 fancy upsampling makes it; edges repeat the last sample.
    CENTREMARK_AVX2_CLONES static void spread(
        const uint8_t* __restrict near, const uint8_t* __restrict far, uint32_t vy, uint32_t hy, bool above,
        int* __restrict v, size_t n, uint8_t* __restrict out) {
        if (hy == 1) {
            if (vy == 1) std::memcpy(out, near, n);
            const int bias = above ? 1 : 2;
            for (size_t i = 0; vy == 2 && i < n; ++i) out[i] = uint8_t((3 * near[i] + far[i] + bias) >> 2);
            return;
        }
        // v[i + 1] is column i
        for (size_t i = 0; i < n; ++i) v[i + 1] = vy == 2 ? 3 * near[i] + far[i] : near[i];
        v[0] = v[1];
        v[n + 1] = v[n];
        // Sixteenths down and across, rounded to the left by 8/16 and to the right by 7/16; quarters across.
        const int shift = vy == 2 ? 4 : 2, left = vy == 2 ? 8 : 1, right = vy == 2 ? 7 : 2;
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = uint8_t((3 * v[i + 1] + v[i] + left) >> shift);
            out[2 * i + 1] = uint8_t((3 * v[i + 1] + v[i + 2] + right) >> shift);
        }
    }

    // libjpeg's YCbCr to RGB: R = Y + 1.402 Cr', G = Y - 0.34414 Cb' - 0.71414 Cr', B = Y + 1.772 Cb'
    // (Cb' = Cb - 128) in 16-bit fixed point, each clipped to 0..255; then weighted.
    CENTREMARK_AVX2_CLONES static void ycc_gray(
        const uint8_t* __restrict luma, const uint8_t* __restrict cb, const uint8_t* __restrict cr, size_t width,
        uint8_t* __restrict out) {
        for (size_t x = 0; x < width; ++x) {
            const int l = luma[x], b = int(cb[x]) - 128, r = int(cr[x]) - 128;
            const int red = std::clamp(l + ((91881 * r + 32768) >> 16), 0, 255);
            const int green = std::clamp(l + ((-22554 * b - 46802 * r + 32768) >> 16), 0, 255);
            const int blue = std::clamp(l + ((116130 * b + 32768) >> 16), 0, 255);
            out[x] = uint8_t((6968 * red + 23434 * green + 2366 * blue + 16384) >> 15);
        }
    }

    // The slot holding chroma row c, copied from the row of MCUs that holds it: the current one,
    // the previous one (already in a slot), or the next one, which is read now. -1 on an error.
    int chroma_row(uint32_t c) {
        for (int k = 0; k < 3; ++k)
            if (chroma_of_[k] == c) return k;
        const uint32_t chroma_rows = DCTSIZE;  // chroma is never halved vertically here
        const uint32_t luma_rows = uint32_t(cinfo_.comp_info[0].v_samp_factor) * DCTSIZE;
        const uint32_t mcu_row = c / chroma_rows, current_row = (raw_row_ - 1) / luma_rows;
        int set = current_;
        if (mcu_row != current_row) {  // the next row of MCUs
            if (!next_ready_ && !read_raw(current_ ^ 1)) return -1;
            next_ready_ = true;
            set = current_ ^ 1;
        }
        // The slot of the row furthest from c goes.
        int slot = 0;
        for (int k = 1; k < 3; ++k)
            if (chroma_of_[k] == UINT32_MAX || (chroma_of_[slot] != UINT32_MAX && chroma_of_[k] < chroma_of_[slot])) slot = k;
        for (int k = 0; k < 2; ++k)
            std::memcpy(chroma_[slot][k].data(), pointers_[set][1 + k][c % chroma_rows], chroma_[slot][k].size());
        chroma_of_[slot] = c;
        return slot;
    }

    bool decode(uint8_t* rows, uint32_t count, size_t row = 0) {
        if (setjmp(err_.jump)) return false;
        for (uint32_t k = 0; k < count;) {
            JSAMPROW pointer = rows + row * k;
            k += jpeg_read_scanlines(&cinfo_, &pointer, 1);
        }
        return true;
    }

    void cmyk_to_rgb(const uint8_t* cmyk, uint8_t* rgb) const {
        for (size_t x = 0; x < info_.width; ++x) {
            // Adobe writes ink inverted: 255 is no ink. Then each colour is its inverted ink times
            // the inverted black.
            uint32_t c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
            if (!inverted_) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            rgb[3 * x] = uint8_t((c * k + 127) / 255);
            rgb[3 * x + 1] = uint8_t((m * k + 127) / 255);
            rgb[3 * x + 2] = uint8_t((y * k + 127) / 255);
        }
    }

    std::unique_ptr<ByteSource> src_;
    std::unique_ptr<Source> source_;
    JpegErrors err_;
    Progress progress_{};
    jpeg_decompress_struct cinfo_;
    bool created_ = false;
    bool cmyk_ = false;
    bool inverted_ = false;
    std::vector<uint8_t> cmyk_row_;
    bool started_ = false;  // jpeg_start_decompress is called with the first rows
    bool raw_ = false;      // gray from raw luma and chroma (deliver_gray)
    uint32_t raw_row_ = 0;
    std::vector<uint8_t> planes_[2][3];
    std::vector<JSAMPROW> pointers_[2][3];
    int current_ = 0;          // the set of planes of the current row of MCUs
    bool next_ready_ = false;  // the other set holds the next row of MCUs
    std::vector<uint8_t> chroma_[3][2];                              // Cb and Cr of three chroma rows
    uint32_t chroma_of_[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};  // the chroma row each holds
    std::vector<int> sums_;                                          // one chroma row, down and padded
    std::vector<uint8_t> spread_[2];                                 // Cb and Cr at full width

};

}  // namespace

std::unique_ptr<ImageReader> open_jpeg(std::unique_ptr<ByteSource> src, std::string& error) {
    auto reader = std::make_unique<JpegReader>(std::move(src));
    if (!reader->start(error)) return nullptr;
    return reader;
}
