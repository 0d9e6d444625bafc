#include "detections/labels.h"

#include <cstring>
#include <type_traits>

bool LabelRows::open(const std::string& path, std::string& error) {
    reader_ = open_image(path, {}, error);
    if (!reader_) return false;
    const ImageInfo& info = reader_->info();
    if (info.channels != kGray) {
        error = std::string("a label image has one channel of object numbers; this one is ") +
                channels_name(info.channels);
        return false;
    }
    if (info.sample != SampleType::u8 && info.sample != SampleType::u16 && info.sample != SampleType::u32 &&
        info.sample != SampleType::i8 && info.sample != SampleType::i16 && info.sample != SampleType::i32) {
        // 64-bit floats come out of the reader as 32-bit ones; its details name what the file holds.
        std::string kind = is_float(info.sample) && info.details.find("64-bit float") != std::string::npos
                               ? "64-bit float" : sample_name(info.sample);
        error = "a label image holds whole object numbers; this one holds " + kind + " samples";
        return false;
    }
    return true;
}

bool LabelRows::read(std::vector<uint32_t>& values, uint32_t count, std::string& error) {
    const ImageInfo& info = reader_->info();
    size_t n = size_t(info.width) * count;
    raw_.resize(row_bytes(info) * count);
    values.resize(n);
    if (!reader_->read_rows(raw_.data(), count, error)) return false;
    // Samples lie in the host's order, as the image layer hands them.
    auto each = [&](auto sample) {
        using T = decltype(sample);
        for (size_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, raw_.data() + sizeof(T) * i, sizeof(T));
            if (std::is_signed_v<T> && v < T(0)) {
                error = "a negative object number (" + std::to_string(v) + ") at pixel (" + std::to_string(i % info.width) +
                        ", " + std::to_string(reader_->rows_read() - count + i / info.width) + ")";
                return false;
            }
            values[i] = uint32_t(v);
        }
        return true;
    };
    switch (info.sample) {
    case SampleType::u8: return each(uint8_t());
    case SampleType::u16: return each(uint16_t());
    case SampleType::u32: return each(uint32_t());
    case SampleType::i8: return each(int8_t());
    case SampleType::i16: return each(int16_t());
    case SampleType::i32: return each(int32_t());
    default: break;
    }
    error = "a label image holds whole object numbers";
    return false;
}

bool read_label_image(const std::string& path, uint32_t width, uint32_t height, Detections& out, std::string& error) {
    std::shared_ptr<SourceValues> source = std::move(out.source);
    out = {};
    out.source = std::move(source);
    LabelRows rows;
    if (!rows.open(path, error)) {
        error = path + ": " + error;
        return false;
    }
    if (rows.width() != width || rows.height() != height) {
        error = path + ": the label image is " + std::to_string(rows.width()) + " x " + std::to_string(rows.height()) +
                " pixels and the picture " + std::to_string(width) + " x " + std::to_string(height) +
                ": a label image must have its picture's size";
        return false;
    }
    LabelMoments moments;
    std::vector<uint32_t> values;
    uint32_t band = std::max<uint32_t>(1, uint32_t((1u << 20) / std::max(1u, width)));
    try {
        for (uint32_t row = 0; row < height; row += band) {
            uint32_t n = std::min(band, height - row);
            if (!rows.read(values, n, error)) {
                error = path + ": " + error;
                return false;
            }
            for (uint32_t j = 0; j < n; ++j)
                if (!moments.add_row(values.data() + size_t(j) * width, width, row + j)) {
                    error = path + ": more than " + std::to_string(LabelMoments::kMaxLabels) + " objects, past what is read (" +
                            std::to_string(LabelMoments::kLabelBytes) + " bytes an object)";
                    return false;
                }
        }
        moments.finish(out);
    } catch (const std::bad_alloc&) {
        error = path + ": not enough memory for its " + std::to_string(moments.objects()) + " objects";
        return false;
    }
    return true;
}
