// Where a reader's bytes come from. A regular file is read in place through two buffers, from any
// offset (two, because a TIFF's directories and the values they share lie apart and are read in
// turn); anything else (a pipe, a device) is read whole into memory first, growing with what
// arrives, so that every format knows the size of its data and can seek in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ByteSource {
public:
    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    ~ByteSource();

    bool open(const std::string& path, std::string& error);
    // A source over bytes already in memory (the fuzz target, the tests).
    void open_memory(std::vector<uint8_t> bytes);

    uint64_t size() const { return size_; }
    uint64_t tell() const { return pos_; }
    uint64_t left() const { return size_ - pos_; }
    // Up to `n` bytes from the position on; fewer only at the end of the file.
    size_t read(uint8_t* out, size_t n);
    // The next byte, or -1 at the end.
    int get() {
        const Window& w = windows_[last_];
        if (pos_ >= w.at && pos_ < w.at + w.size) return w.bytes[size_t(pos_++ - w.at)];
        if (fd_ < 0) return pos_ < size_ ? memory_[size_t(pos_++)] : -1;
        uint8_t c;
        return read(&c, 1) == 1 ? c : -1;
    }
    void seek(uint64_t at) { pos_ = at < size_ ? at : size_; }
    // Up to `n` bytes from `at`, leaving the position where it is.
    size_t read_at(uint64_t at, uint8_t* out, size_t n);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    // A regular file: the buffered bytes (made at the first read that needs them) and the offset
    // of the first; the window used last. In memory: the whole file.
    struct Window {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t at = 0, size = 0;
    };
    Window windows_[2];
    size_t last_ = 0;
    std::vector<uint8_t> memory_;
};
