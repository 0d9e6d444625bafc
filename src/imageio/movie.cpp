// Movies through FFmpeg's libraries: .mp4 holds H.264 from libx264, .webm holds VP9 from libvpx.
// Frames are padded to even sizes (4:2:0 chroma covers 2 x 2 pixels) by repeating the last column
// and row, converted to YUV 4:2:0 (BT.601, limited range) by libswscale, and written through our
// own I/O callbacks into the OutputFile, so that a failed movie never replaces anything. The
// encoder settings are in docs/stacks.md; the libraries' messages are kept, not printed.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imageio/formats.h"
#include "imageio/stack.h"
#include "platform/pool.h"

namespace {

// Every FFmpeg function used here.
#define AV_FUNCTIONS(X) X(av_log_set_callback) X(av_strerror) X(avcodec_find_encoder_by_name) \
    X(avformat_alloc_output_context2) X(av_malloc) X(avio_alloc_context) X(av_free) X(avformat_new_stream) \
    X(avcodec_alloc_context3) X(av_d2q) X(av_dict_set) X(av_dict_free) X(avcodec_open2) \
    X(avcodec_parameters_from_context) X(avformat_write_header) X(av_frame_alloc) X(av_packet_alloc) \
    X(av_frame_get_buffer) X(sws_getContext) X(av_frame_make_writable) X(sws_scale) X(avcodec_send_frame) \
    X(avcodec_receive_packet) X(av_packet_rescale_ts) X(av_interleaved_write_frame) X(av_write_trailer) \
    X(avio_flush) X(sws_freeContext) X(av_frame_free) X(av_packet_free) X(avcodec_free_context) X(av_freep) \
    X(avio_context_free) X(avformat_free_context)

// FFmpeg's libraries are opened when the first movie is written, not when arrayconv starts: they
// bring about a hundred shared libraries with them, which would slow every other command's start.
struct Av {
// Makes one pointer member per function, typed from the header's declaration. decltype does not
// evaluate its operand, so the program needs no link to the libraries.
#define AV_FUNCTION(name) decltype(&::name) name = nullptr;
    AV_FUNCTIONS(AV_FUNCTION)
#undef AV_FUNCTION
    std::string error;  // why they could not be loaded
};

// Loads the libraries once per process, and concurrent callers wait for the first. A failure is
// kept in error and not tried again; function pointers may then be null, so callers check error
// before using any.
const Av& load_av() {
    static Av av;
    static std::once_flag once;
    std::call_once(once, [] {
        // The major versions are those of the headers compiled against, because this code reads
        // and writes the libraries' structs directly and their layout can differ between majors.
        const std::string names[] = {
            "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
            "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
            "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
            "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
        };
        void* handles[4] = {};
        for (int k = 0; k < 4; ++k)
            if (!(handles[k] = ::dlopen(names[k].c_str(), RTLD_NOW | RTLD_LOCAL))) {
                av.error = "movies need FFmpeg's " + names[k] + " (Debian: apt-get install libavformat59 libswscale6)";
                return;
            }
        // Tries each library in turn, so the function list need not say which one has a name. If
        // several are missing, error names the last.
        auto find = [&](const char* name) -> void* {
            for (void* h : handles)
                if (void* f = ::dlsym(h, name)) return f;
            av.error = std::string("FFmpeg's libraries lack ") + name;
            return nullptr;
        };
#define AV_FUNCTION(name) av.name = reinterpret_cast<decltype(&::name)>(find(#name));
        AV_FUNCTIONS(AV_FUNCTION)
#undef AV_FUNCTION
    });
    return av;
}


// The last error FFmpeg logged, on this thread.
thread_local char last_message[256] = "";

void on_log(void*, int level, const char* fmt, va_list ap) {
    // Lower levels are more severe, so warnings and chatter are dropped here.
    if (level > AV_LOG_ERROR) return;
    std::vsnprintf(last_message, sizeof last_message, fmt, ap);
    size_t n = std::strlen(last_message);
    while (n && (last_message[n - 1] == '\n' || last_message[n - 1] == '.')) last_message[--n] = 0;
}

// The log callback is global to FFmpeg, so it is set once, and only if the libraries loaded.
void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        const Av& av = load_av();
        if (av.error.empty()) av.av_log_set_callback(on_log);
    });
}

// Needs the libraries loaded; start returns before any call that could lead here if they are not.
std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    load_av().av_strerror(code, text, sizeof text);
    return text;
}

// pos is where the next write goes and end is the furthest byte written. They part when the
// container seeks back to fill in a field: 20 bytes written at 100 with end at 500 leave pos 120
// and end 500.
struct Sink {
    OutputFile* out = nullptr;
    uint64_t pos = 0;
    uint64_t end = 0;
};

int write_packet(void* opaque, uint8_t* data, int n) {
    auto* s = static_cast<Sink*>(opaque);
    if (n < 0 || !output_write_at(*s->out, s->pos, data, size_t(n))) return AVERROR(EIO);
    s->pos += uint64_t(n);
    s->end = std::max(s->end, s->pos);
    return n;
}

int64_t seek_packet(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<Sink*>(opaque);
    // AVSEEK_FORCE is a flag that may be combined with whence and would spoil the comparisons
    // below.
    whence &= ~AVSEEK_FORCE;
    // A question about the size, which must not move pos.
    if (whence == AVSEEK_SIZE) return int64_t(s->end);
    // Other values of whence count from the start. With end at 1000, SEEK_END and -200 give 800.
    int64_t base = whence == SEEK_CUR ? int64_t(s->pos) : whence == SEEK_END ? int64_t(s->end) : 0;
    if (base + offset < 0) return AVERROR(EINVAL);
    s->pos = uint64_t(base + offset);
    return int64_t(s->pos);
}

// Call start once, then write_rows and end_frame for each frame, then finish. Rows gather in
// picture_, are converted into frame_, encoded into packet_, and pass through format_ to the
// callbacks, which write them at sink_'s position.
class MovieWriter final : public StackWriter {
public:
    MovieWriter(OutputFile& out, const StackShape& shape) : shape_(shape) { sink_.out = &out; }
    ~MovieWriter() override {
        // Without the libraries start has allocated nothing, and the functions to free with may be
        // null.
        if (!av.error.empty()) return;
        // These calls accept null, so a start that failed halfway is cleaned up here too.
        av.sws_freeContext(scale_);
        av.av_frame_free(&frame_);
        av.av_packet_free(&packet_);
        av.avcodec_free_context(&codec_);
        if (format_) {
            if (format_->pb) {
                // libavformat may have replaced the buffer given to it in start, so the one pb
                // holds now is freed. Neither avio_context_free nor avformat_free_context does
                // that.
                av.av_freep(&format_->pb->buffer);
                av.avio_context_free(&format_->pb);
            }
            av.avformat_free_context(format_);
        }
    }

    // Enough threads to keep up with the marking, few enough that memory stays bounded. Each of
    // the encoder's threads reserves a stack of its own (8 MiB by default): under an address-space
    // limit, one for every 64 MiB of it past the first 128 MiB.
    static unsigned encoder_threads() {
        // hardware_concurrency may return 0 when it does not know; the clamp makes that 1.
        unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 6u);
        // A limit of 320 MiB allows (320 - 128) / 64 = 3 threads. Below 192 the formula would give
        // 0, which FFmpeg takes as "choose for me", or wrap around below 128. A result of 0 MiB
        // leaves the count as it is.
        if (uint64_t mib = address_space_limit() >> 20; mib)
            threads = mib < 192 ? 1 : unsigned(std::min<uint64_t>(threads, (mib - 128) / 64));
        return threads;
    }

    // The encoder's settings, for the caller to free.
    AVDictionary* encoder_options(bool vp9) const {
        AVDictionary* options = nullptr;
        if (vp9) {
            // For VP9, crf means constant quality only together with a bitrate of 0.
            av.av_dict_set(&options, "crf", "30", 0);
            av.av_dict_set(&options, "b", "0", 0);
            av.av_dict_set(&options, "deadline", "realtime", 0);
            av.av_dict_set(&options, "cpu-used", "8", 0);
            av.av_dict_set(&options, "row-mt", "1", 0);
        } else {
            av.av_dict_set(&options, "preset", "veryfast", 0);
            av.av_dict_set(&options, "crf", "20", 0);
            av.av_dict_set(&options, "rc-lookahead", "10", 0);
        }
        return options;
    }

    bool start(bool vp9, std::string& error) {
        if (!av.error.empty()) {
            error = av.error;
            return false;
        }
        quiet_ffmpeg();
        // A width of 641 becomes 642; 640 stays.
        width_ = shape_.width + shape_.width % 2;
        height_ = shape_.height + shape_.height % 2;
        const char* encoder_name = vp9 ? "libvpx-vp9" : "libx264";
        const AVCodec* encoder = av.avcodec_find_encoder_by_name(encoder_name);
        if (!encoder) {
            error = std::string("this FFmpeg has no ") + encoder_name + " encoder";
            return false;
        }
        if (av.avformat_alloc_output_context2(&format_, nullptr, vp9 ? "webm" : "mp4", nullptr) < 0 || !format_)
            return fail("cannot start the container", error);
        const size_t buffer_bytes = 1 << 16;
        auto* buffer = static_cast<uint8_t*>(av.av_malloc(buffer_bytes));
        if (!buffer) return fail("not enough memory", error);
        // FFmpeg keeps the address of sink_, so this object must not move while the movie is open.
        // The 1 makes the context a writing one, hence no read callback.
        format_->pb = av.avio_alloc_context(buffer, int(buffer_bytes), 1, &sink_, nullptr, write_packet, seek_packet);
        if (!format_->pb) {
            // Until the I/O context exists nothing else owns the buffer; afterwards the destructor
            // frees it through pb.
            av.av_free(buffer);
            return fail("not enough memory", error);
        }
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVStream* stream = av.avformat_new_stream(format_, nullptr);
        codec_ = av.avcodec_alloc_context3(encoder);
        if (!stream || !codec_) return fail("not enough memory", error);
        AVRational rate = av.av_d2q(shape_.fps, 1000000);
        codec_->width = int(width_);
        codec_->height = int(height_);
        codec_->pix_fmt = AV_PIX_FMT_YUV420P;
        codec_->framerate = rate;
        // One tick is one frame, so a frame's pts is simply its number: 25 frames a second give
        // 1/25.
        codec_->time_base = av_inv_q(rate);
        // These tags convert nothing; they tell players which matrix and range to undo, so they
        // must agree with what sws_scale produces.
        codec_->color_range = AVCOL_RANGE_MPEG;
        codec_->colorspace = AVCOL_SPC_SMPTE170M;
        codec_->color_primaries = AVCOL_PRI_SMPTE170M;
        codec_->color_trc = AVCOL_TRC_SMPTE170M;
        codec_->thread_count = int(encoder_threads());
        AVDictionary* options = encoder_options(vp9);
        // Some containers, mp4 among them, want the codec's parameters in their header rather than
        // in the packets. The flag works only if set before avcodec_open2.
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = av.avcodec_open2(codec_, encoder, &options);
        // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed
        // whether or not the call succeeded.
        av.av_dict_free(&options);
        if (r < 0) return fail(r, "cannot start the encoder", error);
        if (av.avcodec_parameters_from_context(stream->codecpar, codec_) < 0) return fail("cannot start the stream", error);
        // Only a request: avformat_write_header may choose another time base, which is why encode
        // rescales each packet.
        stream->time_base = codec_->time_base;
        stream->avg_frame_rate = rate;
        stream_ = stream;
        if ((r = av.avformat_write_header(format_, nullptr)) < 0) return fail(r, "cannot write the header", error);
        frame_ = av.av_frame_alloc();
        packet_ = av.av_packet_alloc();
        if (!frame_ || !packet_) return fail("not enough memory", error);
        frame_->format = codec_->pix_fmt;
        frame_->width = codec_->width;
        frame_->height = codec_->height;
        if (av.av_frame_get_buffer(frame_, 0) < 0) return fail("not enough memory", error);
        AVPixelFormat in = shape_.channels == kRgb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_GRAY8;
        // Both sizes are the same, so only the pixel format changes.
        scale_ = av.sws_getContext(int(width_), int(height_), in, int(width_), int(height_), AV_PIX_FMT_YUV420P,
                                SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!scale_) return fail("cannot convert the frames to YUV", error);
        row_ = size_t(width_) * shape_.channels;
        picture_.resize(row_ * height_);
        return true;
    }

    // Rows may arrive in batches of any size; next_row_ carries on between calls until end_frame
    // resets it, and a row past the height is refused before it could be written beyond picture_.
    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t given = size_t(shape_.width) * shape_.channels;
        const size_t pixel = shape_.channels;
        for (uint32_t k = 0; k < count; ++k, ++next_row_) {
            if (next_row_ >= shape_.height) {
                error = "more rows than a frame holds";
                return false;
            }
            uint8_t* dst = picture_.data() + row_ * next_row_;
            std::memcpy(dst, rows + given * k, given);
            // At 641 RGB pixels, given is 1923, so bytes 1920 to 1922 are repeated at 1923 to
            // 1925.
            if (width_ != shape_.width) std::memcpy(dst + given, dst + given - pixel, pixel);
        }
        return true;
    }

    bool end_frame(std::string& error) override {
        // Copies the padded row, so the corner pixel is filled too.
        if (height_ != shape_.height) std::memcpy(picture_.data() + row_ * shape_.height, picture_.data() + row_ * (shape_.height - 1), row_);
        next_row_ = 0;
        // The encoder may still hold the buffers of an earlier frame; this gives frame_ new ones
        // in that case, so the conversion does not overwrite a picture waiting to be encoded.
        if (av.av_frame_make_writable(frame_) < 0) return fail("not enough memory", error);
        const uint8_t* planes[1] = {picture_.data()};
        const int strides[1] = {int(row_)};
        av.sws_scale(scale_, planes, strides, 0, int(height_), frame_->data, frame_->linesize);
        frame_->pts = frames_++;
        return encode(frame_, error);
    }

    bool finish(std::string& error) override {
        // A null frame tells the encoder that no more will come and brings out the packets it held
        // back; these must be written before the trailer.
        if (!encode(nullptr, error)) return false;
        int r = av.av_write_trailer(format_);
        if (r < 0) return fail(r, "cannot write the trailer", error);
        // The last bytes may still sit in the I/O buffer, so the output's error state is checked
        // only after the flush.
        av.avio_flush(format_->pb);
        if (format_->pb->error < 0 || sink_.out->failed) return fail(format_->pb->error, "cannot write the output", error);
        return true;
    }

private:
    // One frame may give no packet or several. EAGAIN means the encoder wants more input,
    // AVERROR_EOF that it is drained; both are success. Taking packets until then leaves it ready
    // for the next frame.
    bool encode(AVFrame* frame, std::string& error) {
        int r = av.avcodec_send_frame(codec_, frame);
        if (r < 0) return fail(r, "the encoder refused a frame", error);
        for (;;) {
            r = av.avcodec_receive_packet(codec_, packet_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return fail(r, "the encoder failed", error);
            // From frames to the container's ticks: at 25 frames a second, pts 3 becomes 120 in a
            // time base of 1/1000.
            av.av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            // Takes over the packet's data and leaves packet_ blank, so it can be reused without
            // an unref.
            r = av.av_interleaved_write_frame(format_, packet_);
            if (r < 0) return fail(r, "cannot write a frame", error);
        }
    }

    bool fail(const char* what, std::string& error) { return fail(0, what, error); }
    // A failed output comes first, since FFmpeg knows it only as a general I/O error. Otherwise
    // the logged message is preferred to the text of the code, then cleared so that it does not
    // turn up in a later error.
    bool fail(int code, const char* what, std::string& error) {
        if (sink_.out->failed) {
            error = write_error();
            return false;
        }
        error = what;
        if (last_message[0]) error += std::string(": ") + last_message;
        else if (code < 0) error += ": " + av_text(code);
        last_message[0] = 0;
        return false;
    }

    const Av& av = load_av();
    StackShape shape_;
    Sink sink_;
    uint32_t width_ = 0, height_ = 0, next_row_ = 0;
    size_t row_ = 0;
    int64_t frames_ = 0;
    std::vector<uint8_t> picture_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scale_ = nullptr;
};

}  // namespace

// The writer keeps the address of out, which must outlive it.
std::unique_ptr<StackWriter> movie_writer(OutputFile& out, bool vp9, const StackShape& shape, std::string& error) {
    auto writer = std::make_unique<MovieWriter>(out, shape);
    if (!writer->start(vp9, error)) return nullptr;
    return writer;
}
