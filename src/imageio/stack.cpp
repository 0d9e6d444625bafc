/*
 * Turns page 0's ImageDescription into a frame, slice and channel layout, writes such a
 * description back, and picks the writer for a stack's output. read_stack_layout sniffs the
 * format, walks the TIFF's directories, then hands the text and page count to parse_stack_layout.
 * When one directory is listed but the text counts more pages, the file is probed for pixels
 * stored back to back and the text is parsed again with the larger count. Reading and rewriting
 * share one key=value splitter.
 */
#include "imageio/stack.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "imageio/formats.h"

namespace {

// A count of at most a million, else 0.
uint32_t count_value(std::string_view v) {
    // Stays 0 for empty, signed or overflowing text, and a partial parse such as "12x" is refused
    // too. parse_stack_layout takes 0 as unusable.
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && n <= 1000000 ? n : 0;
}

// Splits at the first '=' and drops lines without one, so element 0 is the first pair, not
// necessarily the first line. The views point into `text`, which must outlive the result.
std::vector<std::pair<std::string_view, std::string_view>> description_lines(std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t eq = line.find('=');
        if (eq != std::string_view::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

uint32_t StackLayout::time_points() const {
    if (!imagej) return pages;
    return slices_as_frames ? slices : frames;
}

uint32_t StackLayout::page_of(uint32_t frame, uint32_t channel) const {
    if (!imagej) return frame;
    // With 2 channels and 3 slices, frame 4, channel 1 is page 4 x 3 x 2 + 1 = 25. With slices
    // taken as frames it is 4 x 1 x 2 + 1 = 9.
    return frame * (slices_as_frames ? 1 : slices) * channels + channel;
}

StackLayout parse_stack_layout(const std::string& description, uint32_t pages) {
    StackLayout s;
    s.pages = pages;
    s.description = description;
    auto lines = description_lines(description);
    if (lines.empty() || lines[0].first != "ImageJ") return s;
    uint32_t images = 0, channels = 1, slices = 1, frames = 1;
    bool said_frames = false;
    for (auto [key, value] : lines) {
        if (key == "images") images = count_value(value);
        if (key == "channels") channels = count_value(value);
        if (key == "slices") slices = count_value(value);
        if (key == "frames") {
            frames = count_value(value);
            said_frames = true;
        }
        if (key == "finterval") {
            double v = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            // Stored before the counts are checked, so the interval is kept even when the layout
            // falls back to a page a frame.
            if (ec == std::errc() && end == value.data() + value.size() && v > 0 && std::isfinite(v)) s.frame_interval = v;
        }
    }
    if (images == 0) images = pages;
    // Counts that do not fit the file are not trusted: every page a frame.
    uint64_t product = uint64_t(channels) * slices * frames;
    // Three counts of at most a million multiply to at most 10^18, which fits 64 bits. Fewer
    // images than pages is accepted; more is not.
    if (channels == 0 || slices == 0 || frames == 0 || product != images || images > pages) return s;
    s.imagej = true;
    s.channels = channels;
    s.slices = slices;
    s.frames = frames;
    // An explicit frames=1 beside slices=30 also gives 30 time points.
    s.slices_as_frames = slices > 1 && (!said_frames || frames == 1);
    return s;
}

namespace {

// The stride of the unlisted pages of a one-page file whose ImageJ description counts `images` of
// them (see read_stack_layout), or 0.
uint64_t unlisted_pages(const std::string& path, const std::string& description, uint32_t& images) {
    // The largest page count keeps the images > pages check from refusing a description that
    // counts more than the one listed page.
    const StackLayout said = parse_stack_layout(description, UINT32_MAX);
    const uint64_t n = uint64_t(said.channels) * said.slices * said.frames;
    if (!said.imagej || n < 2 || n > UINT32_MAX) return 0;
    images = uint32_t(n);
    return tiff_unlisted_stride(path, n);
}

}  // namespace

bool read_stack_layout(const std::string& path, StackLayout& layout, std::string& error) {
    ByteSource src;
    if (!src.open(path, error)) return false;
    uint8_t head[16];
    size_t n = src.read_at(0, head, sizeof head);
    if (sniff_format(head, n) != ImageFormat::tiff) {
        layout = StackLayout{};
        return true;
    }
    PageOffsets offsets;
    std::string description;
    if (!tiff_page_offsets(path, offsets, description, error)) return false;
    layout = parse_stack_layout(description, uint32_t(offsets.size()));
    uint32_t images = 0;
    const uint64_t stride = offsets.size() == 1 ? unlisted_pages(path, description, images) : 0;
    if (stride) {
        // The first parse saw one page and so refused, say, images=60; with 60 pages the same text
        // is accepted.
        layout = parse_stack_layout(description, images);
        layout.unlisted_stride = stride;
        // Each entry repeats page 0's directory; the TIFF reader tells the pages apart by moving
        // pixel reads on by stride x page.
        offsets.assign(images, offsets[0]);
    }
    layout.page_offsets = std::move(offsets);
    return true;
}

bool has_pages(const std::string& path) {
    ByteSource src;
    std::string error;
    uint8_t head[16];
    if (!src.open(path, error) || sniff_format(head, src.read_at(0, head, sizeof head)) != ImageFormat::tiff)
        return false;
    PageOffsets offsets;
    std::string description;
    uint32_t images = 0;
    // A pyramid's pages are its levels, not frames.
    return tiff_page_offsets(path, offsets, description, error, 2) &&
           (offsets.size() > 1 || (offsets.size() == 1 && unlisted_pages(path, description, images))) &&
           !tiff_is_pyramid(path);
}

std::string frames_description(const std::string& original, uint32_t channels, uint32_t slices, uint32_t frames) {
    // Widened before multiplying, so the count cannot wrap at 32 bits.
    std::string text = "ImageJ=1.11a\nimages=" + std::to_string(uint64_t(channels) * slices * frames) + "\n";
    if (channels > 1) text += "channels=" + std::to_string(channels) + "\n";
    if (slices > 1) text += "slices=" + std::to_string(slices) + "\n";
    if (frames > 1) text += "frames=" + std::to_string(frames) + "\n";
    if (channels > 1 || (slices > 1 && frames > 1)) text += "hyperstack=true\n";
    auto lines = description_lines(original);
    bool imagej = !lines.empty() && lines[0].first == "ImageJ";
    for (auto [key, value] : lines) {
        // These keys are dropped because the new counts replace them or could contradict them.
        // Nothing is kept from a description that is not ImageJ's.
        if (!imagej || key == "ImageJ" || key == "images" || key == "channels" || key == "slices" || key == "frames" ||
            key == "hyperstack" || key == "mode")
            continue;
        text.append(key).append("=").append(value).append("\n");
    }
    return text;
}

std::unique_ptr<StackWriter> create_stack_writer(OutputFile& out, StackFormat format, const StackShape& shape,
                                                 std::string& error) {
    // Checked before any writer is made: the TIFF writer divides by the bytes of a row, which must
    // not be 0.
    if (shape.width == 0 || shape.height == 0 || (shape.channels != kGray && shape.channels != kRgb)) {
        error = "frames of " + size_text(shape.width, shape.height) + " pixels cannot be written";
        return nullptr;
    }
    switch (format) {
    case StackFormat::tiff: return tiff_stack_writer(out, shape, error);
    case StackFormat::mp4: return movie_writer(out, false, shape, error);
    case StackFormat::webm: return movie_writer(out, true, shape, error);
    case StackFormat::webp: return webp_writer(out, shape, error);
    }
    return nullptr;
}
