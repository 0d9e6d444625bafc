// The libtiff client: its read, write and seek procedures over a ByteSource or an OutputFile, its
// messages kept in the stream instead of printed, and the bytes held while a stack is laid out.
#include "imageio/tiff_handle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <unistd.h>

#include "imageio/formats.h"
#include "imageio/tiff_output.h"

namespace {

// The largest single allocation libtiff makes.
constexpr uint64_t kMaxDecodedAtOnce = uint64_t(256) << 20;

// Bytes written at `at` while held: a run of their own, or added to the run they follow; bytes
// written over held ones (a directory's link to the next) replace them there. False where they
// would straddle runs.
bool hold(std::vector<HeldBytes>& held, uint64_t at, const uint8_t* p, size_t n) {
    auto next = std::upper_bound(held.begin(), held.end(), at, [](uint64_t a, const HeldBytes& h) { return a < h.at; });
    if (next != held.begin()) {
        HeldBytes& prev = *(next - 1);
        const uint64_t from = at - prev.at;
        if (from <= prev.bytes.size() && (next == held.end() || at + n <= next->at)) {
            if (from + n > prev.bytes.size()) prev.bytes.resize(size_t(from + n));
            std::memcpy(prev.bytes.data() + from, p, n);
            return true;
        }
        if (from < prev.bytes.size()) return false;
    }
    if (next != held.end() && at + n > next->at) return false;
    held.insert(next, HeldBytes{at, std::vector<uint8_t>(p, p + n)});
    return true;
}

// The file's bytes as written so far: what the file holds, with the held bytes over it.
size_t read_held(const std::vector<HeldBytes>& held, int fd, uint64_t at, uint8_t* p, size_t n) {
    ssize_t r = ::pread(fd, p, n, off_t(at));
    size_t got = r > 0 ? size_t(r) : 0;
    auto run = std::upper_bound(held.begin(), held.end(), at, [](uint64_t a, const HeldBytes& h) { return a < h.at; });
    if (run != held.begin()) --run;
    for (; run != held.end() && run->at < at + n; ++run) {
        const uint64_t from = std::max(at, run->at), to = std::min(at + n, run->at + run->bytes.size());
        if (from >= to) continue;
        std::memcpy(p + (from - at), run->bytes.data() + (from - run->at), size_t(to - from));
        got = std::max<size_t>(got, size_t(to - at));
    }
    return got;
}

void record(TiffStream* s, const char* module, const char* fmt, va_list ap) {
    if (!s || s->message[0]) return;  // the first error is the cause; later ones follow from it
    char text[200];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (module && *module) std::snprintf(s->message, sizeof s->message, "%s: %s", module, text);
    else std::snprintf(s->message, sizeof s->message, "%s", text);
}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    record(static_cast<TiffStream*>(user), module, fmt, ap);
    return 1;  // handled: libtiff prints nothing
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Every TiffStream that exists. libtiff's process-wide handlers hear from every handle in the
// process, OpenSlide's too, whose client data is a record of its own: a message is kept only
// where the client data is one of these. Never destroyed: a stream may outlive static destructors.
std::mutex& streams_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::unordered_set<const TiffStream*>& live_streams() {
    static auto* streams = new std::unordered_set<const TiffStream*>;
    return *streams;
}

// libtiff's process-wide handlers print to standard error; the few messages that still go
// through them (before a handle exists) carry our stream as their client data.
void on_global_error(thandle_t client, const char* module, const char* fmt, va_list ap) {
    std::lock_guard<std::mutex> lock(streams_mutex());
    auto* s = static_cast<TiffStream*>(client);
    if (live_streams().count(s)) record(s, module, fmt, ap);
}

void on_global_warning(thandle_t, const char*, const char*, va_list) {}

void quiet_libtiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandlerExt(on_global_error);
        TIFFSetWarningHandlerExt(on_global_warning);
    });
}

// libtiff's procedures are called from its C frames: whatever is thrown in them (memory for the
// held bytes or the places of strips) is a failed call there, its reason kept.
template <typename Body>
tmsize_t without_throwing(TiffStream* s, Body body) {
    try {
        return body();
    } catch (...) {
        if (s && !s->message[0]) std::snprintf(s->message, sizeof s->message, "not enough memory");
        return -1;
    }
}

tmsize_t read_bytes(TiffStream* s, void* buffer, tmsize_t n) {
    if (n < 0) return -1;
    size_t got = 0;
    if (s->src && s->pos < s->shift_end && s->pos + uint64_t(n) > s->shift_from) {
        // An unlisted page's pixels: what lies before, within and after page 0's, read apart.
        auto* out = static_cast<uint8_t*>(buffer);
        while (got < size_t(n)) {
            const uint64_t at = s->pos + got;
            const bool within = at >= s->shift_from && at < s->shift_end;
            const uint64_t until = within ? s->shift_end : at < s->shift_from ? s->shift_from : UINT64_MAX;
            const size_t part = size_t(std::min<uint64_t>(uint64_t(n) - got, until - at));
            const size_t r = s->src->read_at(within ? at + s->shift : at, out + got, part);
            got += r;
            if (r < part) break;
        }
    } else if (s->src) {
        got = s->src->read_at(s->pos, static_cast<uint8_t*>(buffer), size_t(n));
        for (uint64_t i = s->pos; i < s->pos + got && i < s->header_size; ++i)
            static_cast<uint8_t*>(buffer)[i - s->pos] = s->header[i];
    } else if (s->held) {
        got = read_held(*s->held, s->out->fd, s->pos, static_cast<uint8_t*>(buffer), size_t(n));
    } else {
        ssize_t r = ::pread(s->out->fd, buffer, size_t(n), off_t(s->pos));
        got = r > 0 ? size_t(r) : 0;
    }
    s->pos += got;
    return tmsize_t(got);
}

tmsize_t write_bytes(TiffStream* s, void* buffer, tmsize_t n) {
    if (!s->out || n < 0) return -1;
    if (s->placing) {
        s->placed->push_back(s->pos);
        s->data_at = s->pos + uint64_t(n);
    } else if (s->held) {
        if (!hold(*s->held, s->pos, static_cast<uint8_t*>(buffer), size_t(n))) return -1;
    } else if (!output_write_at(*s->out, s->pos, static_cast<uint8_t*>(buffer), size_t(n))) return -1;
    s->pos += uint64_t(n);
    s->end = std::max(s->end, s->pos);
    return n;
}

tmsize_t read_proc(thandle_t h, void* buffer, tmsize_t n) {
    auto* s = static_cast<TiffStream*>(h);
    return without_throwing(s, [&] { return read_bytes(s, buffer, n); });
}

tmsize_t write_proc(thandle_t h, void* buffer, tmsize_t n) {
    auto* s = static_cast<TiffStream*>(h);
    return without_throwing(s, [&] { return write_bytes(s, buffer, n); });
}

toff_t size_proc(thandle_t h) {
    auto* s = static_cast<TiffStream*>(h);
    if (s->src) return s->src->size();
    return std::max(s->out->size, s->end);  // a review's output is new: what it wrote is all it holds
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<TiffStream*>(h);
    // The end, for a strip being placed, is where the laid out strips have reached.
    uint64_t end = s->placing ? s->data_at : std::max<uint64_t>(size_proc(h), s->data_end);
    uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? end : 0;
    s->pos = base + offset;
    return s->pos;
}

int close_proc(thandle_t) { return 0; }
int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

}  // namespace

TiffStream::TiffStream() {
    std::lock_guard<std::mutex> lock(streams_mutex());
    live_streams().insert(this);
}

TiffStream::~TiffStream() {
    std::lock_guard<std::mutex> lock(streams_mutex());
    live_streams().erase(this);
}

// libtiff 4.5 numbers a directory it is sent to by offset (TIFFSetSubDirectory)
// by counting the chain up to it, as TIFFSetDirectory does, so opening each page of a stack on its
// own cost the square of the page count. Opened as the first, a page costs its own directory alone.
bool point_header_at(TiffStream& s, uint64_t offset) {
    uint8_t* h = s.header;
    if (s.src->read_at(0, h, 16) < 8) return false;
    const bool little = h[0] == 'I';
    const bool big = (little ? h[2] : h[3]) == 43;
    const size_t at = big ? 8 : 4, bytes = big ? 8 : 4;
    if (!big && offset > UINT32_MAX) return false;
    for (size_t i = 0; i < bytes; ++i) h[at + (little ? i : bytes - 1 - i)] = uint8_t(offset >> (8 * i));
    s.header_size = at + bytes;
    return true;
}

TIFF* open_tiff_handle(TiffStream& stream, const char* mode) {
    quiet_libtiff();
    if (stream.out && stream.out->way == OutputWay::stream) {
        // libtiff goes back to link each directory: a FIFO would get those bytes appended.
        std::snprintf(stream.message, sizeof stream.message,
                      "a TIFF is written with seeks, which a pipe or device cannot take: give a file");
        return nullptr;
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &stream);
    // No single allocation inside libtiff beyond this; its buffers follow what the data holds.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxDecodedAtOnce));
    TIFF* tif = TIFFClientOpenExt("image", mode, &stream, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                  map_proc, unmap_proc, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

std::string tiff_stream_error(const TiffStream& stream, const char* fallback) {
    if (stream.out && stream.out->failed) return write_error();
    return stream.message[0] ? stream.message : fallback;
}

bool walk_tiff_pages(TIFF* tif, PageOffsets& offsets, size_t most) {
    offsets.assign(1, TIFFCurrentDirOffset(tif));
    while (offsets.size() < most && !TIFFLastDirectory(tif)) {
        if (!TIFFReadDirectory(tif)) return false;
        offsets.push_back(TIFFCurrentDirOffset(tif));
    }
    return true;
}

namespace {

class TiffOutputHandle final : public TiffOutput {
public:
    explicit TiffOutputHandle(OutputFile& out) { stream_.out = &out; }
    ~TiffOutputHandle() override {
        if (tif_) TIFFCleanup(tif_);
    }
    bool open(bool big) {
        tif_ = open_tiff_handle(stream_, big ? "w8" : "w");
        return tif_ != nullptr;
    }
    TIFF* tif() override { return tif_; }
    std::string error(const char* fallback) override { return tiff_stream_error(stream_, fallback); }

private:
    TiffStream stream_;
    TIFF* tif_ = nullptr;
};

}  // namespace

std::unique_ptr<TiffOutput> open_tiff_output(OutputFile& out, bool big) {
    auto handle = std::make_unique<TiffOutputHandle>(out);
    if (!handle->open(big)) return nullptr;
    return handle;
}
