// A stack written as one TIFF, a page a frame, laid out whole before any frame is marked so that
// each is written at its place by whichever worker marked it.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <sys/uio.h>
#include <vector>

#include "imageio/formats.h"
#include "imageio/stack.h"
#include "imageio/tiff_handle.h"

namespace {

constexpr uint64_t kStackStripBytes = uint64_t(8) << 20;

// Where a stack's pixels start: on a boundary as large as a page's bytes allow, from 4 KiB to 2 MiB,
// so that the kernel fills the file's cache with large folios (docs/stacks.md).
uint64_t stack_data_at(uint64_t page_bytes) {
    uint64_t at = 4096;
    while (at < (uint64_t(2) << 20) && 2 * at <= page_bytes) at *= 2;
    return at;
}

class TiffStackWriter final : public StackWriter {
public:
    TiffStackWriter(OutputFile& out, const StackShape& shape) : shape_(shape) { stream_.out = &out; }
    ~TiffStackWriter() override {
        if (tif_) TIFFCleanup(tif_);
    }

    bool start(std::string& error) {
        row_ = uint64_t(shape_.width) * shape_.channels;
        // Strips of up to 8 MiB: few offsets a page (a page's strips follow each other and go to
        // the file in one write whatever their number).
        rows_per_strip_ = uint32_t(std::clamp<uint64_t>(kStackStripBytes / row_, 1, shape_.height));
        strips_ = (shape_.height + rows_per_strip_ - 1) / rows_per_strip_;
        const uint64_t page = row_ * shape_.height + uint64_t(strips_) * 16 + 512;
        data_at_ = stack_data_at(row_ * shape_.height);
        const bool big = product(page, std::max(shape_.frames, 1u)) + shape_.description.size() + data_at_ +
                             (1 << 16) >
                         (uint64_t(1) << 32);
        tif_ = open_tiff_handle(stream_, big ? "w8" : "w");
        if (!tif_) return fail("cannot start the TIFF", error);
        output_reserve(out(), product(row_ * shape_.height, shape_.frames));  // the pixels, at least
        return lay_out(error);
    }

    // Pages are laid out whole at the start, so that every frame can be written at its place by
    // whoever marked it: on ext4 the writers of one file take turns for every write, and a marked
    // frame is written fastest by the thread whose cache still holds it.
    bool any_order() const override { return true; }

    // The frame's strips, with the directories and header held for this page (those between its
    // strips' end and the next page's strips, and for page 0 the header before them), each run of
    // parts that follow each other in the file in one write.
    bool write_frame(uint32_t k, const uint8_t* pixels, std::string& error) override {
        if (k >= shape_.frames) {
            error = "a frame outside the stack";
            return false;
        }
        struct Part {
            uint64_t at;
            const uint8_t* bytes;
            size_t size;
        };
        std::vector<Part> parts;
        const uint64_t strip_bytes = row_ * rows_per_strip_, frame_bytes = row_ * shape_.height;
        for (uint32_t s = 0; s < strips_; ++s)
            parts.push_back({placed_[size_t(k) * strips_ + s], pixels + strip_bytes * s,
                             size_t(std::min(strip_bytes, frame_bytes - strip_bytes * s))});
        for (size_t r = held_from_[k]; r < held_from_[k + 1]; ++r)
            parts.push_back({held_[r].at, held_[r].bytes.data(), held_[r].bytes.size()});
        std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.at < b.at; });
        std::vector<iovec> run;
        for (size_t i = 0; i < parts.size();) {
            size_t j = i;
            uint64_t end = parts[i].at;
            run.clear();
            for (; j < parts.size() && parts[j].at == end; end += parts[j++].size)
                run.push_back({const_cast<uint8_t*>(parts[j].bytes), parts[j].size});
            if (!write_all_at(out().fd, parts[i].at, run.data(), run.size())) {
                error = write_error();
                return false;
            }
            i = j;
        }
        return true;
    }

    // Frames go through write_frame alone.
    bool write_rows(const uint8_t*, uint32_t, std::string& error) override {
        error = "a stack's pages are written whole, by write_frame";
        return false;
    }
    bool end_frame(std::string& error) override { return write_rows(nullptr, 0, error); }

    bool finish(std::string& error) override {
        if (!TIFFFlush(tif_)) return fail("cannot write the directory", error);
        TIFFCleanup(tif_);
        tif_ = nullptr;
        return true;
    }

private:
    // Every page's directory made and its strips placed: the pages' pixels one after another from
    // data_at_ on, as ImageJ writes a stack and reads one (it takes page 0's directory alone and
    // finds the others' pixels after it), and every directory after them. What libtiff writes is
    // held, and each run given to the page whose strips it follows.
    bool lay_out(std::string& error) {
        placed_.reserve(size_t(shape_.frames) * strips_);
        stream_.placed = &placed_;
        stream_.held = &held_;
        stream_.data_at = data_at_;
        stream_.data_end = data_at_ + product(row_ * shape_.height, shape_.frames);
        static uint8_t placeholder;  // never read: placed writes take no bytes
        bool ok = true;
        for (uint32_t k = 0; ok && k < shape_.frames; ++k) {
            start_page();
            stream_.placing = true;
            for (uint32_t s = 0; ok && s < strips_; ++s) {
                const uint32_t rows = std::min(rows_per_strip_, shape_.height - s * rows_per_strip_);
                ok = TIFFWriteRawStrip(tif_, s, &placeholder, tmsize_t(row_ * rows)) >= 0 &&
                     placed_.size() == size_t(k) * strips_ + s + 1;
            }
            stream_.placing = false;
            ok = ok && TIFFWriteDirectory(tif_);
            ++page_;
        }
        stream_.held = nullptr;  // from here on (the end), libtiff writes to the file
        if (!ok) return fail("cannot lay out the pages", error);
        // Runs a few bytes apart (a directory starts on an even offset) are joined, the gap zeroed
        // as the file would hold it, so that the directories go in a few writes.
        std::vector<HeldBytes> joined;
        for (HeldBytes& h : held_) {
            if (!joined.empty() && h.at - (joined.back().at + joined.back().bytes.size()) <= 16) {
                std::vector<uint8_t>& bytes = joined.back().bytes;
                bytes.resize(size_t(h.at - joined.back().at), 0);
                bytes.insert(bytes.end(), h.bytes.begin(), h.bytes.end());
            } else {
                joined.push_back(std::move(h));
            }
        }
        held_ = std::move(joined);
        held_from_.assign(size_t(shape_.frames) + 1, held_.size());
        held_from_[0] = 0;
        for (uint32_t k = 1; k < shape_.frames; ++k) {
            const uint64_t strips_at = placed_[size_t(k) * strips_];
            held_from_[k] = size_t(std::lower_bound(held_.begin(), held_.end(), strips_at,
                                                    [](const HeldBytes& h, uint64_t a) { return h.at < a; }) -
                                   held_.begin());
        }
        return true;
    }

    void start_page() {
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, shape_.width);
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, shape_.height);
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(shape_.channels));
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, shape_.channels == kRgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rows_per_strip_);
        if (page_ == 0 && !shape_.description.empty())
            TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, shape_.description.c_str());
    }

    bool fail(const char* fallback, std::string& error) {
        error = tiff_stream_error(stream_, fallback);
        return false;
    }

    OutputFile& out() { return *stream_.out; }

    StackShape shape_;
    TiffStream stream_;
    TIFF* tif_ = nullptr;
    uint64_t row_ = 0;
    uint32_t rows_per_strip_ = 1, strips_ = 1, page_ = 0;
    uint64_t data_at_ = 0;
    std::vector<uint64_t> placed_;  // laid out: each page's strips' offsets, page after page
    std::vector<HeldBytes> held_;   // laid out: the header and directories, in the file's order
    std::vector<size_t> held_from_; // page k writes held_[held_from_[k], held_from_[k + 1])
};

}  // namespace

std::unique_ptr<StackWriter> tiff_stack_writer(OutputFile& out, const StackShape& shape, std::string& error) {
    auto writer = std::make_unique<TiffStackWriter>(out, shape);
    if (!writer->start(error)) return nullptr;
    return writer;
}
