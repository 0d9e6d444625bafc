// JPEG written through libjpeg-turbo: 8-bit gray and RGB, colour at full resolution.
#include "imageio/jpeg_errors.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "imageio/formats.h"

namespace {

// libjpeg keeps only the address of pub, and the callbacks cast it back to the whole struct, so
// pub must stay the first member.
struct Destination {
    jpeg_destination_mgr pub;
    OutputFile* out;
    JOCTET buffer[kJpegBufferBytes];
};

void init_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
}

// Writes the first n bytes of the buffer and hands it back empty. On a failed write it does not
// return: jpeg_fail copies the text into the error manager and jumps to the setjmp of begin,
// encode or end, whichever is running.
void put_or_fail(j_compress_ptr cinfo, size_t n) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    if (!output_write(*d->out, d->buffer, n)) {
        char text[200];
        std::snprintf(text, sizeof text, "cannot write the output: %s", std::strerror(errno));
        jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), text);
    }
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
}

boolean empty_output(j_compress_ptr cinfo) {
    // libjpeg calls this when the buffer is full, so all of it goes out, whatever free_in_buffer
    // says.
    put_or_fail(cinfo, kJpegBufferBytes);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    // Only the used part remains to be written: with 65000 of the 65536 bytes still free, that is
    // 536.
    put_or_fail(cinfo, sizeof d->buffer - d->pub.free_in_buffer);
}

class JpegWriter final : public ImageWriter {
public:
    JpegWriter(OutputFile& out, const ImageInfo& shape, int quality) : shape_(shape), quality_(quality) {
        // The error manager must be in place before jpeg_create_compress, which can already report
        // errors through it.
        std::memset(&cinfo_, 0, sizeof cinfo_);
        install_jpeg_errors(err_);
        cinfo_.err = &err_.pub;
        dest_ = std::make_unique<Destination>();
        dest_->out = &out;
    }
    ~JpegWriter() override {
        // A struct that jpeg_create_compress never finished setting up is not destroyed.
        if (created_) jpeg_destroy_compress(&cinfo_);
    }

    bool start(std::string& error) { return done(begin(), error); }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        return done(encode(rows, count, size_t(row_bytes(shape_))), error);
    }

    bool finish(std::string& error) override { return done(end(), error); }

private:
    // Turns the kept message into the caller's error after the function with the setjmp has
    // returned, so no longjmp passes over the string assignment.
    bool done(bool ok, std::string& error) {
        if (!ok) error = err_.message;
        return ok;
    }

    bool begin() {
        // A jmp_buf is valid only while the function that filled it runs, so begin, encode and end
        // each set it anew.
        if (setjmp(err_.jump)) return false;
        jpeg_create_compress(&cinfo_);
        created_ = true;
        dest_->pub.init_destination = init_destination;
        dest_->pub.empty_output_buffer = empty_output;
        dest_->pub.term_destination = term_destination;
        cinfo_.dest = &dest_->pub;
        cinfo_.image_width = shape_.width;
        cinfo_.image_height = shape_.height;
        cinfo_.input_components = int(shape_.channels);
        cinfo_.in_color_space = shape_.channels == kRgb ? JCS_RGB : JCS_GRAYSCALE;
        // The defaults depend on in_color_space, so that is set first; they also choose the
        // sampling factors, so the loop below must come after.
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, quality_, TRUE);
        // Full-resolution colour: a red mark one pixel wide stays red instead of bleeding into
        // its neighbours, as halved chroma would make it.
        for (int c = 0; c < cinfo_.num_components; ++c)
            cinfo_.comp_info[c].h_samp_factor = cinfo_.comp_info[c].v_samp_factor = 1;
        jpeg_start_compress(&cinfo_, TRUE);
        return true;
    }

    bool encode(const uint8_t* rows, uint32_t count, size_t row) {
        if (setjmp(err_.jump)) return false;
        // k advances by the number of rows libjpeg reports as taken.
        for (uint32_t k = 0; k < count;) {
            JSAMPROW pointer = const_cast<uint8_t*>(rows + row * k);  // only read
            k += jpeg_write_scanlines(&cinfo_, &pointer, 1);
        }
        return true;
    }

    bool end() {
        if (setjmp(err_.jump)) return false;
        // This also runs term_destination, so a failure to write the last bytes lands in the
        // setjmp above.
        jpeg_finish_compress(&cinfo_);
        return true;
    }

    ImageInfo shape_;
    int quality_;
    JpegErrors err_;
    std::unique_ptr<Destination> dest_;
    jpeg_compress_struct cinfo_;
    bool created_ = false;
};

}  // namespace

// The writer keeps the address of out, which must outlive it. On failure the result is null and
// error says why.
std::unique_ptr<ImageWriter> jpeg_writer(OutputFile& out, const ImageInfo& shape, int quality, std::string& error) {
    if (shape.width > JPEG_MAX_DIMENSION || shape.height > JPEG_MAX_DIMENSION) {
        error = "the picture is " + size_text(shape.width, shape.height) + " pixels; a JPEG holds at most 65500 a side";
        return nullptr;
    }
    if (quality < 1 || quality > 100) {
        error = "the JPEG quality " + std::to_string(quality) + " is outside 1..100";
        return nullptr;
    }
    auto writer = std::make_unique<JpegWriter>(out, shape, quality);
    if (!writer->start(error)) return nullptr;
    return writer;
}
