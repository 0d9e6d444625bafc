// The array file as a picture: 8-bit gray, W x H from its header, the first W x H data bytes.
#include "arrayfile/arraycheck.h"
#include "arrayfile/arrayfile.h"
#include "imageio/formats.h"

namespace {

class ArrayReader final : public ImageReader {
public:
    explicit ArrayReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {}

    // Must succeed before decode_rows is called. read_at leaves the source's position alone, so
    // the read after it still begins at the header and ends at the first data byte, where
    // decode_rows goes on.
    bool start(std::string& error) {
        uint8_t head[kCentresHeadBytes];
        size_t n = src_->read_at(0, head, sizeof head);
        // A centres file holds a picture of 3n + 1 x 1 too: told apart here, from the one read.
        ArrayCheck check = check_array(head, n, src_->size());
        // A count above 0 does not stop the file from opening as a picture; centres_file_records
        // passes it on for the caller to decide.
        if (check.centres_problem.empty()) centres_records_ = check.records;
        n = src_->read(head, kHeaderBytes);
        ArrayHeader h = decode_header(head, n);
        error = image_file_problem(h, src_->size());
        if (!error.empty()) {
            if (std::string_view(foreign_kind(head, n)) == "text")
                error = "it looks like text (a table?): arrayconv centres-to-array "
                        "reads a table of centres, and arrayconv mark draws one on its picture";
            return false;
        }
        info_.format = ImageFormat::array;
        info_.width = h.extent1;
        info_.height = h.extent2;
        info_.details = "extent3 " + std::to_string(h.extent3) + ", element_size " + std::to_string(h.element_size);
        return true;
    }

    // Rows come from wherever the last read ended, so they can only be taken in order, from the
    // top.
    bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) override {
        size_t bytes = size_t(info_.width) * count;
        if (src_->read(rows, bytes) != bytes) {
            error = "the file ends early (truncated)";  // it shrank since it was opened
            return false;
        }
        return true;
    }

    uint32_t centres_records() const { return centres_records_; }

private:
    std::unique_ptr<ByteSource> src_;
    uint32_t centres_records_ = 0;  // where the file is also a whole centres file
};

// Writes the header in start and then the rows as they come. It holds a reference to the output
// file, which must outlive it.
class ArrayWriter final : public ImageWriter {
public:
    ArrayWriter(OutputFile& out, const ImageInfo& shape) : out_(out), shape_(shape) {}

    bool start(std::string& error) {
        uint8_t head[kHeaderBytes];
        // The casts rely on array_writer's limit: a width of 70000 would be stored as 4464.
        encode_header({uint16_t(shape_.width), uint16_t(shape_.height), 1, 1}, head);
        return put_bytes(out_, head, sizeof head, error);
    }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        return put_bytes(out_, rows, size_t(shape_.width) * count, error);
    }

    // The format has nothing after its rows, so there is nothing left to write.
    bool finish(std::string&) override { return true; }

private:
    OutputFile& out_;
    ImageInfo shape_;
};

}  // namespace

std::unique_ptr<ImageReader> open_array(std::unique_ptr<ByteSource> src, std::string& error) {
    auto reader = std::make_unique<ArrayReader>(std::move(src));
    if (!reader->start(error)) return nullptr;
    return reader;
}

// Gives 0 for readers of other formats as well as for array files that are no valid centres file.
uint32_t centres_file_records(const ImageReader& reader) {
    auto* array = dynamic_cast<const ArrayReader*>(&reader);
    return array ? array->centres_records() : 0;
}

std::unique_ptr<ImageWriter> array_writer(OutputFile& out, const ImageInfo& shape, std::string& error) {
    // Checked before the header goes out, so a picture that is too large leaves nothing written.
    if (shape.width > 65535 || shape.height > 65535) {
        error = "the picture is " + size_text(shape.width, shape.height) +
                " pixels; an array file holds at most 65535 x 65535";
        return nullptr;
    }
    auto writer = std::make_unique<ArrayWriter>(out, shape);
    if (!writer->start(error)) return nullptr;
    return writer;
}
