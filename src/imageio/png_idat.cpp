#include "imageio/png_idat.h"

#include <emmintrin.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "imageio/formats.h"

namespace {

// Compressed bytes read at a time, and filtered bytes inflated into a slot.
constexpr size_t kInputBytes = 256 << 10;
constexpr uint64_t kSlotBytes = 1 << 20;
// Pictures smaller than this are inflated by the reader alone: a worker would cost more than it saves.
constexpr uint64_t kBesideBytes = 4 << 20;

uint32_t big_endian(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int pa = std::abs(int(b) - int(c)), pb = std::abs(int(a) - int(c)), pc = std::abs(int(a) + int(b) - 2 * int(c));
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Paeth on pixels of 3 or 4 bytes, a pixel at a time in 16-bit lanes: the bytes of a pixel are
// independent, each pixel depends on the one before it. `n` is a whole number of pixels.
template <unsigned B>
void paeth_sse2(const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;  // left and upper left, widened
    auto load = [](const uint8_t* p) {
        uint32_t v = 0;
        std::memcpy(&v, p, B);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
    };
    for (size_t i = 0; i < n; i += B) {
        const __m128i b = load(prior + i), x = load(raw + i);
        // pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|, in 16 bits.
        const __m128i pav = _mm_sub_epi16(b, c), pbv = _mm_sub_epi16(a, c);
        const __m128i pcv = _mm_add_epi16(pav, pbv);
        auto abs16 = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
        const __m128i pa = abs16(pav), pb = abs16(pbv), pc = abs16(pcv);
        // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
        const __m128i bc = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
        const __m128i pred = _mm_or_si128(_mm_and_si128(not_a, bc), _mm_andnot_si128(not_a, a));
        const __m128i value = _mm_and_si128(_mm_add_epi16(pred, x), _mm_set1_epi16(0xff));
        const uint32_t v = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(value, zero)));
        std::memcpy(out + i, &v, B);
        a = value;
        c = b;
    }
}

// The five filters on a row of `n` bytes, `B` bytes a pixel (at least one).
template <unsigned B>
void unfilter_row(uint8_t filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t n) {
    switch (filter) {
    case 0: std::memcpy(out, raw, n); return;
    case 1:
        for (size_t i = 0; i < std::min<size_t>(B, n); ++i) out[i] = raw[i];
        for (size_t i = B; i < n; ++i) out[i] = uint8_t(raw[i] + out[i - B]);
        return;
    case 2:
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(raw[i] + prior[i]);
        return;
    case 3:
        for (size_t i = 0; i < std::min<size_t>(B, n); ++i) out[i] = uint8_t(raw[i] + (prior[i] >> 1));
        for (size_t i = B; i < n; ++i) out[i] = uint8_t(raw[i] + ((out[i - B] + prior[i]) >> 1));
        return;
    default:
        if constexpr (B == 3 || B == 4) {
            paeth_sse2<B>(raw, prior, out, n);
            return;
        }
        for (size_t i = 0; i < std::min<size_t>(B, n); ++i) out[i] = uint8_t(raw[i] + prior[i]);
        for (size_t i = B; i < n; ++i) out[i] = uint8_t(raw[i] + paeth(out[i - B], prior[i], prior[i - B]));
        return;
    }
}

void unfilter(uint8_t filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t n, uint32_t bytes) {
    switch (bytes) {
    case 1: return unfilter_row<1>(filter, raw, prior, out, n);
    case 2: return unfilter_row<2>(filter, raw, prior, out, n);
    case 3: return unfilter_row<3>(filter, raw, prior, out, n);
    case 4: return unfilter_row<4>(filter, raw, prior, out, n);
    case 6: return unfilter_row<6>(filter, raw, prior, out, n);
    default: return unfilter_row<8>(filter, raw, prior, out, n);
    }
}

// libpng's bound on an IDAT chunk's length: the filtered picture and deflate's overhead on it.
uint64_t idat_limit(const PngLayout& l) {
    constexpr uint64_t kMax = 0x7fffffff;
    uint64_t row_factor = uint64_t(l.width) * l.channels * (l.depth > 8 ? 2 : 1) + 1;
    uint64_t limit = l.height > 0xffffffffu / row_factor ? kMax : l.height * row_factor;
    row_factor = std::min<uint64_t>(row_factor, 32566);
    limit += 6 + 5 * (limit / row_factor + 1);
    return std::min(limit, kMax);
}

}  // namespace

std::unique_ptr<IdatRows> IdatRows::open(ByteSource& src, const PngLayout& layout, uint32_t length) {
    uint8_t header[2];
    if (length < 2 || src.read_at(src.tell(), header, 2) != 2) return nullptr;
    const unsigned method = header[0] & 15, window = header[0] >> 4;
    if (method != 8 || window > 7 || (header[1] & 0x20) || (header[0] * 256 + header[1]) % 31 != 0) return nullptr;
    if (length > idat_limit(layout)) return nullptr;
    auto rows = std::make_unique<IdatRows>(src, layout, length, window + 8);
    if (product(rows->row_ + 1, layout.height) > kBesideBytes)
        rows->beside_ = rows->group_.start([r = rows.get()] { r->inflate_beside(); });
    return rows;
}

IdatRows::IdatRows(ByteSource& src, const PngLayout& layout, uint32_t length, unsigned window_bits)
    : src_(src), layout_(layout), state_(std::make_unique<inflate_state>()) {
    const uint64_t bits = uint64_t(layout.width) * layout.channels * layout.depth;
    row_ = (bits + 7) / 8;
    pixel_bytes_ = std::max<uint32_t>(1, layout.channels * layout.depth / 8);
    chunk_limit_ = idat_limit(layout);
    slot_rows_ = uint32_t(std::clamp<uint64_t>(kSlotBytes / (row_ + 1), 1, std::max<uint32_t>(layout.height, 1)));
    isal_inflate_init(state_.get());
    // The zlib header is checked above; ISA-L takes the deflate data and checks the Adler-32 after it.
    state_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    state_->hist_bits = window_bits;
    chunk_left_ = length;
    crc_ = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>("IDAT"), 4);
    input_.resize(kInputBytes);
    // The header's two bytes count for the chunk's CRC, not for the inflate.
    uint8_t header[2];
    src_.read(header, 2);
    crc_ = crc32_gzip_refl(crc_, header, 2);
    chunk_left_ -= 2;
    prior_.assign(size_t(row_), 0);
}

IdatRows::~IdatRows() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    group_.wait();
}

bool IdatRows::rows(uint8_t* out, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
        if (!holding_ || slot_row_ == slots_[(taken_ - 1) % kSlots].rows) {
            if (holding_) release_slot();
            if (!take_slot()) return false;
        }
        const uint8_t* raw = slots_[(taken_ - 1) % kSlots].bytes.data() + size_t(slot_row_) * (row_ + 1);
        if (raw[0] > 4) return false;
        uint8_t* row = out + size_t(k) * row_;
        unfilter(raw[0], raw + 1, k > 0 ? row - row_ : prior_.data(), row, size_t(row_), pixel_bytes_);
        ++slot_row_;
    }
    if (count > 0) std::memcpy(prior_.data(), out + size_t(count - 1) * row_, size_t(row_));
    return true;
}

bool IdatRows::take_slot() {
    if (beside_) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > taken_ || failed_; });
        if (filled_ <= taken_) return false;
    } else {
        Slot& slot = slots_[taken_ % kSlots];
        try {
            if (!fill(slot) || (rows_inflated_ == layout_.height && !finish())) return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    ++taken_;
    slot_row_ = 0;
    holding_ = true;
    return true;
}

void IdatRows::release_slot() {
    holding_ = false;
    if (!beside_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
    }
    changed_.notify_all();
}

// The worker: slot after slot, each once the reader has let go of what it held before.
void IdatRows::inflate_beside() {
    for (uint64_t k = 0;; ++k) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || k - released_ < kSlots; });
            if (stop_) return;
        }
        bool ok;
        try {
            ok = fill(slots_[k % kSlots]) && (rows_inflated_ < layout_.height || finish());
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok)
                ++filled_;
            else
                failed_ = true;
        }
        changed_.notify_all();
        if (!ok || rows_inflated_ == layout_.height) return;
    }
}

bool IdatRows::fill(Slot& slot) {
    const uint32_t n = std::min(slot_rows_, layout_.height - rows_inflated_);
    const size_t bytes = size_t(n) * size_t(row_ + 1);
    if (slot.bytes.size() < bytes) slot.bytes.resize(bytes);
    inflate_state* s = state_.get();
    s->next_out = slot.bytes.data();
    s->avail_out = uint32_t(bytes);
    while (s->avail_out > 0) {
        const uint32_t in = s->avail_in, out = s->avail_out;
        if (isal_inflate(s) != ISAL_DECOMP_OK) return false;
        if (s->avail_out == 0) break;
        if (s->block_state == ISAL_BLOCK_FINISH) return false;  // the stream ends before the picture
        if (s->avail_in == 0) {
            if (!more_input()) return false;
        } else if (s->avail_in == in && s->avail_out == out) {
            return false;  // no way on
        }
    }
    slot.rows = n;
    rows_inflated_ += n;
    return true;
}

// After the last row: the stream must end (what follows inside it, libpng passes over too), then
// the rest of its chunk is read for the CRC, as libpng does; later chunks are not looked at.
bool IdatRows::finish() {
    inflate_state* s = state_.get();
    uint8_t spill[4096];
    while (s->block_state != ISAL_BLOCK_FINISH) {
        s->next_out = spill;
        s->avail_out = sizeof spill;
        const uint32_t in = s->avail_in;
        if (isal_inflate(s) != ISAL_DECOMP_OK) return false;
        if (s->block_state == ISAL_BLOCK_FINISH || s->avail_out == 0) continue;
        if (s->avail_in == 0) {
            if (!more_input()) return false;
        } else if (s->avail_in == in) {
            return false;
        }
    }
    while (chunk_left_ > 0) {
        const size_t n = size_t(std::min<uint64_t>(chunk_left_, input_.size()));
        if (src_.read(input_.data(), n) != n) return false;
        crc_ = crc32_gzip_refl(crc_, input_.data(), n);
        chunk_left_ -= n;
    }
    return end_chunk();
}

bool IdatRows::more_input() {
    while (chunk_left_ == 0)
        if (!end_chunk() || !next_chunk()) return false;
    const size_t n = size_t(std::min<uint64_t>(chunk_left_, input_.size()));
    if (src_.read(input_.data(), n) != n) return false;
    crc_ = crc32_gzip_refl(crc_, input_.data(), n);
    chunk_left_ -= n;
    state_->next_in = input_.data();
    state_->avail_in = uint32_t(n);
    return true;
}

bool IdatRows::end_chunk() {
    uint8_t stored[4];
    return src_.read(stored, 4) == 4 && big_endian(stored) == crc_;
}

bool IdatRows::next_chunk() {
    uint8_t header[8];
    if (src_.read(header, 8) != 8 || std::memcmp(header + 4, "IDAT", 4) != 0) return false;
    chunk_left_ = big_endian(header);
    if (chunk_left_ > chunk_limit_) return false;
    crc_ = crc32_gzip_refl(0, header + 4, 4);
    return true;
}
