// Animated WebP through libwebpmux's animation encoder: every frame lossless, so that one-pixel
// marks stay exact; the encoder keeps only what it needs to compare frames, and the file is
// assembled in memory at the end (WebP has no way to write it as it goes).
#include <webp/encode.h>
#include <webp/mux.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/formats.h"
#include "imageio/stack.h"

namespace {

// Calls run in a fixed order: start() once, then write_rows() until the frame is full and
// end_frame() for each frame, then finish(). Every frame passes through the single buffer rgb_,
// and nothing reaches out_ before finish().
class WebpWriter final : public StackWriter {
public:
    WebpWriter(OutputFile& out, const StackShape& shape) : out_(out), shape_(shape) {}
    ~WebpWriter() override {
        if (encoder_) WebPAnimEncoderDelete(encoder_);
    }

    bool start(std::string& error) {
        // Checked first, so the int conversions and the 32-bit width * 3 further on cannot
        // overflow.
        if (shape_.width > 16383 || shape_.height > 16383) {
            error = "a WebP holds at most 16383 x 16383 pixels; reduce the frames with --max-size 16383";
            return false;
        }
        WebPAnimEncoderOptions options;
        if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config_) || !WebPConfigLosslessPreset(&config_, 1)) {
            error = "this libwebp does not match its headers";
            return false;
        }
        // Zero means the animation repeats for ever.
        options.anim_params.loop_count = 0;
        encoder_ = WebPAnimEncoderNew(int(shape_.width), int(shape_.height), &options);
        if (!encoder_) {
            error = "not enough memory for the WebP encoder";
            return false;
        }
        rgb_.resize(size_t(shape_.width) * 3 * shape_.height);
        return true;
    }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        if (next_row_ + count > shape_.height) {
            error = "more rows than a frame holds";
            return false;
        }
        const size_t w = shape_.width;
        for (uint32_t k = 0; k < count; ++k, ++next_row_) {
            // Rows land below those already received: at width 100 with two rows in, the next
            // starts at byte 600.
            uint8_t* dst = rgb_.data() + w * 3 * next_row_;
            if (shape_.channels == kRgb) {
                std::memcpy(dst, rows + w * 3 * k, w * 3);
                continue;
            }
            // Any layout but kRgb is read as one byte per pixel, and that grey is repeated in red,
            // green and blue.
            for (size_t x = 0; x < w; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = rows[w * k + x];
        }
        return true;
    }

    bool end_frame(std::string& error) override {
        // Only the position is reset; rgb_ keeps its old pixels, so the next frame must supply all
        // its rows.
        next_row_ = 0;
        WebPPicture picture;
        if (!WebPPictureInit(&picture)) return fail("this libwebp does not match its headers", error);
        // Set before the import, which would otherwise convert to YUV and lose exact colours.
        picture.use_argb = 1;
        picture.width = int(shape_.width);
        picture.height = int(shape_.height);
        bool ok = WebPPictureImportRGB(&picture, rgb_.data(), int(shape_.width * 3)) &&
                  WebPAnimEncoderAdd(encoder_, &picture, timestamp(frames_), &config_);
        WebPPictureFree(&picture);
        // Tested only after the picture is freed, so a failure does not leak it.
        if (!ok) return fail("cannot encode a frame", error);
        ++frames_;
        return true;
    }

    bool finish(std::string& error) override {
        WebPData data;
        WebPDataInit(&data);
        // The null frame marks where the last one ends. At 30 fps three frames start at 0, 33 and
        // 67 ms, and this call passes 100.
        if (!WebPAnimEncoderAdd(encoder_, nullptr, timestamp(frames_), nullptr) ||
            !WebPAnimEncoderAssemble(encoder_, &data))
            return fail("cannot assemble the animation", error);
        bool ok = put_bytes(out_, data.bytes, data.size, error);
        WebPDataClear(&data);
        return ok;
    }

private:
    // Milliseconds from the first frame, so that rounding never accumulates.
    int timestamp(uint64_t frame) const { return int(std::lround(double(frame) * 1000.0 / shape_.fps)); }

    // Returns false so that callers can return its result directly; libwebpmux's own message is
    // appended when there is one.
    bool fail(const char* what, std::string& error) {
        error = what;
        if (const char* why = WebPAnimEncoderGetError(encoder_); why && *why) error += std::string(": ") + why;
        return false;
    }

    // Held by reference, so the output must outlive the writer.
    OutputFile& out_;
    StackShape shape_;
    WebPAnimEncoder* encoder_ = nullptr;
    WebPConfig config_;
    std::vector<uint8_t> rgb_;
    uint32_t next_row_ = 0;
    // Counts only frames the encoder accepted, and gives each its timestamp.
    uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<StackWriter> webp_writer(OutputFile& out, const StackShape& shape, std::string& error) {
    auto writer = std::make_unique<WebpWriter>(out, shape);
    if (!writer->start(error)) return nullptr;
    return writer;
}
