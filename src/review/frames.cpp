#include "review/frames.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <new>
#include <span>

#include "platform/fileio.h"
#include "platform/folder.h"
#include "platform/pipeline.h"
#include "platform/pool.h"
#include "platform/release.h"
#include "detections/detections.h"
#include "imageio/stack.h"
#include "review/output_kind.h"

namespace fs = std::filesystem;

namespace {

// Workers that mark a TIFF stack's pages where they are not reduced.
constexpr unsigned kStackWorkers = 8;

// A worker's failure where the frames could not be planned: the planning's own error is given.
constexpr const char* kUnplanned = "the frames could not be planned";

// The detections of a table, a centres file, a TrackMate XML export or any other input of the
// detections reader, as rows with their frames and tracks; without a frame column every frame is -1.
// Those --where drops are left out, and the note says how many. With `source_values`, each row
// keeps its values as the table gave them (the report's columns).
bool frame_rows(const std::string& path, DetectionOptions options, bool source_values, std::vector<TableCentre>& rows,
                std::vector<DetectionClass>& classes, bool& has_frames, std::string& note, std::string& error) {
    options.table.read_frames = true;
    options.source_values = source_values;
    Detections found;
    if (!read_detections(path, options, found, note, error)) return false;
    if (found.source && !found.source->rewind(error)) {
        error = display_name(path) + ": " + error;
        return false;
    }
    rows.reserve(found.items.size() - found.filtered);
    for (size_t k = 0; k < found.items.size(); ++k) {
        const Detection& d = found.items[k];
        TableCentre c;
        c.x = d.x, c.y = d.y, c.angle = d.angle, c.line = d.line;
        c.half_length = d.half_length;
        c.invalid = d.invalid;
        if (d.class_index >= 0) c.class_name = found.classes[size_t(d.class_index)].name;
        if (k < found.frames.size()) c.frame = found.frames[k], c.track = found.tracks[k];
        if (found.source && !found.source->next(c.table_x, c.table_y, c.table_angle, error)) {
            error = display_name(path) + ": " + error;
            return false;
        }
        if (!d.filtered) rows.push_back(std::move(c));
    }
    if (found.filtered)
        note += (note.empty() ? "" : "\n") + display_name(path) + ": " + std::to_string(found.filtered) +
                (found.filtered == 1 ? " detection" : " detections") + " left out by --where" +
                (rows.empty() ? where_values_text(options, found) : "");
    classes = std::move(found.classes);
    has_frames = std::any_of(rows.begin(), rows.end(), [](const TableCentre& c) { return c.frame >= 0; });
    if (!has_frames && !rows.empty()) {
        // No frame column: every row on every frame, as one picture would take them.
        std::string line = display_name(path) + ": no frame column (FRAME, frame, Frame, Slice, t, POSITION_T or "
                                                "--frame-column NAME): every detection is drawn on every frame";
        note += (note.empty() ? "" : "\n") + line;
    }
    return true;
}

// The pictures of a numbered series: the pattern with 0, 1, 2 ... (or from 1 when there is no 0),
// as long as the files exist.
bool series_files(const std::string& pattern, std::vector<std::string>& files, std::string& error) {
    size_t at = pattern.find('%');
    size_t end = at == std::string::npos ? at : pattern.find_first_not_of("0123456789", at + 1);
    if (at == std::string::npos || end == std::string::npos || pattern[end] != 'd' ||
        pattern.find('%', end) != std::string::npos) {
        error = "--series " + pattern + ": the pattern needs one number, as in frame_%04d.png";
        return false;
    }
    // A width past what a file name holds would make the names nonsense (or wrap printf's int).
    unsigned width = 0;
    if (end > at + 1) {
        auto [stop, ec] = std::from_chars(pattern.data() + at + 1, pattern.data() + end, width);
        if (ec != std::errc() || width > 999) {
            error = "--series " + pattern + ": the number's width is at most 999 digits (frame_%04d.png)";
            return false;
        }
    }
    auto name = [&](uint64_t k) {
        char text[4096];
        std::snprintf(text, sizeof text, pattern.c_str(), int(k));
        return std::string(text);
    };
    std::error_code ec;
    uint64_t k = fs::exists(name(0), ec) ? 0 : 1;
    for (; k < (1u << 30) && fs::exists(name(k), ec); ++k) files.push_back(name(k));
    if (files.empty()) {
        error = "--series " + pattern + ": neither " + name(0) + " nor " + name(1) + " exists";
        return false;
    }
    return true;
}

// The detections' options that the picture decides: its calibration, its height (for --flip-y)
// and the stack's frame interval.
DetectionOptions picture_options(const ReviewSettings& s, const ImageInfo& info, double frame_interval) {
    DetectionOptions options = s.detections;
    options.table.picture = calibration_of(info);
    if (s.flip_y) options.table.flip_height = info.height;
    if (!options.table.frame_interval && frame_interval > 0) options.table.frame_interval = frame_interval;
    return options;
}

bool same_picture_options(const DetectionOptions& a, const DetectionOptions& b) {
    return a.table.picture == b.table.picture && a.table.flip_height == b.table.flip_height &&
           a.table.frame_interval == b.table.frame_interval;
}

// A stack's table read beside its layout, by what its page 0 says (picture_options).
struct EarlyRows {
    DetectionOptions options;
    std::vector<TableCentre> rows;
    std::vector<DetectionClass> classes;
    bool has_frames = false, read = false;
    std::string note, error;
};

// Where each written frame comes from.
struct Page {
    const std::string* path;  // the stack, or a picture of the series: one name for all its pages
    // The page's index within its file, 0 for a series. `frame` is the time point, which the
    // channels and slices of one time share.
    uint32_t page = 0;
    int64_t frame = 0;
};

// The name of frame k in a folder of frames.
std::string frame_name(uint64_t k) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05llu.png", static_cast<unsigned long long>(k));
    return name;
}

// lacking is a row whose frame the pictures do not have, filtered one whose frame was left out by
// the range asked for. The report shows lacking as outside, but the summary counts the two apart.
enum class RowStatus : uint8_t { marked, outside, lacking, filtered, invalid };

const char* status_name(RowStatus s) {
    switch (s) {
    case RowStatus::marked: return "marked";
    case RowStatus::outside:
    case RowStatus::lacking: return "outside";
    case RowStatus::filtered: return "filtered";
    case RowStatus::invalid: return "invalid";
    }
    return "";
}

// Each track's positions in frame order, for --tails.
struct Tails {
    uint32_t frames = 0;  // N: the positions of the last N frames
    struct Point {
        int64_t frame;
        int32_t x, y;
    };
    std::map<int64_t, std::vector<Point>> tracks;
};

// Collects the rounded marker positions by track. Outside and filtered rows are kept on purpose: a
// tail may cross the picture's edge, or reach back before the first frame written. Rows without a
// track or a frame cannot be placed and are skipped.
Tails make_tails(const std::vector<TableCentre>& rows, const std::vector<RowStatus>& status, uint32_t frames) {
    Tails tails;
    tails.frames = frames;
    if (frames == 0) return tails;
    for (size_t k = 0; k < rows.size(); ++k) {
        const TableCentre& c = rows[k];
        if (c.track < 0 || c.frame < 0 || status[k] == RowStatus::invalid || status[k] == RowStatus::lacking) continue;
        Marker m = marker_of(c.x, c.y, c.angle);
        tails.tracks[c.track].push_back({c.frame, m.x, m.y});
    }
    // Rows may come in any order, but draw_tails searches by frame and needs them sorted. The
    // stable sort keeps the table's order for two rows of a track in the same frame.
    for (auto& [track, points] : tails.tracks)
        std::stable_sort(points.begin(), points.end(), [](const Tails::Point& a, const Tails::Point& b) { return a.frame < b.frame; });
    return tails;
}

// The tails of frame t into `marks` (the view's mask, whole), under every mark: each track's
// positions of frames (t - N, t] joined in frame order, each segment stepped as an axis line is
// (n = the longer of its two extents, steps j in [0, n) at x0 + trunc(j dx / n), y0 + trunc(j dy / n)),
// widened to the view's thickness.
void draw_tails(const Tails& tails, int64_t t, const View& v, std::vector<Mark>& marks) {
    const uint32_t back = (v.display.thickness - 1) / 2, size = v.display.thickness;
    auto put = [&](int64_t sx, int64_t sy) {
        // Source pixel to view pixel.
        int64_t vx = v.column_of(sx) - back;
        int64_t vy = v.row_of(sy) - back;
        for (int64_t y = vy; y < vy + size; ++y)
            for (int64_t x = vx; x < vx + size; ++x)
                if (x >= 0 && y >= 0 && x < v.width && y < v.height) {
                    Mark& m = marks[size_t(y) * v.width + size_t(x)];
                    if (!m.marked()) m = Mark(MarkKind::object_outline);
                }
    };
    for (const auto& [track, points] : tails.tracks) {
        auto from = std::lower_bound(points.begin(), points.end(), t - int64_t(tails.frames) + 1,
                                     [](const Tails::Point& p, int64_t f) { return p.frame < f; });
        auto to = std::upper_bound(from, points.end(), t, [](int64_t f, const Tails::Point& p) { return f < p.frame; });
        if (to == from || std::prev(to)->frame != t) continue;  // the track is not in this frame
        for (auto p = from; p + 1 < to; ++p) {
            int64_t dx = int64_t(p[1].x) - p->x, dy = int64_t(p[1].y) - p->y;
            int64_t n = std::max(std::llabs(dx), std::llabs(dy));
            for (int64_t j = 0; j < n; ++j) put(p->x + j * dx / n, p->y + j * dy / n);
        }
    }
}

// The report, written but not committed: it goes in place with the frames. In a comparison, the
// rows that took part are tp or fp, the truth's columns follow, and the FNs follow the rows, each
// at its truth object's centre on its frame.
bool write_report(const std::string& path, const std::vector<TableCentre>& rows, const std::vector<RowStatus>& status,
                  const FramesTruth* ft, OutputFile& out, std::string& error) {
    errno = 0;
    if (!output_create(path, out)) {
        error = path + ": cannot create: " + errno_text();
        return false;
    }
    std::string text = std::string(kReportHeader) + ",frame,track" + (ft ? kReportTruthColumns : "") + "\n";
    bool ok = true;
    auto flush = [&] {
        ok = ok && output_write(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        text.clear();
    };
    auto add = [&](uint64_t index, const TableCentre& d, const char* status, int64_t frame) {
        append_report_row(text, {index, d.x, d.y, d.angle, marker_of(d.x, d.y, d.angle), d.invalid, status, d.table_x,
                                 d.table_y, d.table_angle, &d.class_name});
        text += ',' + (frame >= 0 ? std::to_string(frame) : "") + ',' + (d.track >= 0 ? std::to_string(d.track) : "");
    };
    for (size_t k = 0; k < rows.size(); ++k) {
        const int64_t truth = ft ? ft->truth_of[k] : kNoPart;
        add(k, rows[k], truth == kNoPart ? status_name(status[k]) : truth >= 0 ? "tp" : "fp", rows[k].frame);
        if (ft) text += report_truth_cells(truth, ft->iou[k], ft->distance[k]);
        text += '\n';
        if (text.size() >= (1 << 20)) flush();
    }
    for (size_t i = 0; ft && i < ft->missed.size(); ++i) {
        const FramesTruth::Missed& fn = ft->missed[i];
        add(rows.size() + i, ft->rows[fn.row], "fn", fn.frame);
        text += report_truth_cells(int64_t(fn.row), NAN, NAN) + '\n';
        if (text.size() >= (1 << 20)) flush();
    }
    flush();
    if (!ok) error = path + ": cannot write: " + errno_text();
    return ok;
}

// The metrics file, written but not committed: it goes in place with the frames.
bool write_metrics(const std::string& path, const std::string& text, OutputFile& out, std::string& error) {
    errno = 0;
    if (!output_create(path, out)) {
        error = path + ": cannot create: " + errno_text();
        return false;
    }
    if (output_write(out, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return true;
    error = path + ": cannot write: " + errno_text();
    return false;
}

// The truth of a stack's comparison: a label image's pages (read frame by frame as they are
// compared), or any detections source read as the predictions are, with its own filters. Frames
// are compared one by one, so the predictions need theirs where several are.
bool read_frames_truth(const ReviewJob& job, const DetectionOptions& options, const TruthSettings& settings,
                       const std::vector<TableCentre>& rows, const std::vector<DetectionClass>& classes,
                       bool has_frames, bool several, uint64_t frames, FramesTruth& truth,
                       std::vector<std::string>& warnings, std::string& error) {
    if (several && !has_frames && !rows.empty()) {
        error = display_name(job.centres) + ": the predictions have no frame column, and a comparison over frames "
                                            "matches each frame's own: give their frames, or compare one frame (--frames K:K)";
        return false;
    }
    truth.prediction_classes = classes;
    if (is_picture_path(job.truth)) {
        truth.labels = job.truth;
    } else {
        std::string note;
        if (!frame_rows(job.truth, truth_options(options, settings), !job.report.empty(), truth.rows, truth.classes,
                        truth.has_frames, note, error))
            return false;
        if (!note.empty()) warnings.push_back(note);
        if (truth.rows.empty())
            warnings.push_back(display_name(job.truth) + ": the truth holds no objects, so every prediction is an fp");
    }
    return start_frames_truth(truth, rows, frames, error);
}

// What the table's frames say about the stack, when they do not fit it.
void frame_notes(const std::vector<TableCentre>& rows, const StackLayout& layout, uint64_t frames, bool series,
                 const std::string& source, std::vector<std::string>& notes) {
    if (rows.empty() || rows[0].frame < 0) return;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const TableCentre& d : rows) {
        lo = std::min(lo, d.frame);
        hi = std::max(hi, d.frame);
    }
    const std::string what = series ? "the series" : "the stack";
    const std::string n = std::to_string(frames);
    // Frames that do not fit give one line, with at most one guess at the cause; the tests run
    // from the most specific. A stack of 10 frames with a table running from 1 to 10 has hi equal
    // to the frame count, which points to counting from 1.
    if (hi >= int64_t(frames) || lo < 0) {
        std::string line = source + ": the table's frames run " + std::to_string(lo) + " to " + std::to_string(hi) +
                           ", but " + what + " has " + n + (frames == 1 ? " frame" : " frames") + " (0 to " +
                           std::to_string(frames - 1) + ")";
        if (lo >= 1 && hi == int64_t(frames))
            line += ": the frames look counted from 1; give --frame-column NAME-1";
        else if (layout.imagej && !layout.slices_as_frames && layout.slices > 1 && hi < int64_t(layout.slices))
            line += ": its Z and T look swapped (" + std::to_string(layout.slices) + " slices, " +
                    std::to_string(layout.frames) + " frames); re-order it in ImageJ (Image > Hyperstacks > "
                    "Re-order Hyperstack) or set slices and frames in Image > Properties";
        else if (layout.imagej && layout.frames == 1 && layout.slices == 1 && hi < int64_t(layout.channels))
            line += ": its description says channels=" + std::to_string(layout.channels) +
                    ": the frames look saved as channels; set channels=1 and frames=" +
                    std::to_string(layout.channels) + " in ImageJ's Image > Properties";
        notes.push_back(line);
        return;
    }
    // No frame is negative here, as the test above has returned for those, so a highest frame of 0
    // means that every row is in frame 0.
    if (hi == 0 && frames > 1) {
        std::string line = source + ": every detection is in frame 0 of " + n;
        if (layout.slices_as_frames || (!layout.imagej && frames > 1))
            line += layout.slices_as_frames
                        ? ", and the stack's description says slices=" + std::to_string(layout.slices) +
                              " and no frames: its Z and T look swapped (a time-lapse saved as a Z-stack); set "
                              "slices=1 and frames=" + std::to_string(layout.slices) + " in ImageJ's Image > Properties"
                        : "";
        notes.push_back(line);
    }
}

// The markers of one frame, sorted by row.
MarkPlan frame_plan(const std::vector<TableCentre>& rows, std::span<const size_t> mine, uint32_t width,
                    uint32_t height, const ReviewSettings& s, const ClassBars& class_bars) {
    const ChosenRows centres{rows, mine};
    if (s.colour_by_track) return plan_marks_by_track(centres, width, height, s.half_length, s.centre_pixel,
                                                        uint32_t(s.palette.classes.size()));
    if (!class_bars.empty())
        return plan_marks_by_class(centres, class_bars, width, height, s.half_length, s.centre_pixel);
    return plan_marks(centres, width, height, s.half_length, s.centre_pixel);
}

// The frames' plans, kept in a scratch file as they are made, so that memory does not grow with
// the frame count (a plan of 50 marks is about 1 KiB); each worker reads back its frame's. Made in
// frame order, then read from any thread. The file holds this process's own bytes, as they lie
// in memory.
class PlanStore {
public:
    PlanStore() = default;
    PlanStore(const PlanStore&) = delete;
    PlanStore& operator=(const PlanStore&) = delete;
    ~PlanStore() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(std::string& error) {
        errno = 0;
        fd_ = scratch_file();
        if (fd_ < 0) error = std::string("cannot make a scratch file for the frames' marks: ") + errno_text();
        return fd_ >= 0;
    }

    // With the label values of a comparison's missed objects, whose outlines the frame shows.
    bool put(const MarkPlan& plan, const std::vector<uint32_t>& missed, std::string& error) {
        if (entries_.empty()) {
            common_ = plan;
            common_.markers.clear(), common_.outside.clear(), common_.half_lengths.clear(), common_.colours.clear();
            common_.glyphs.clear();
        }
        Entry e{end_ + pending_.size(), uint32_t(plan.markers.size()), plan.longest, !plan.half_lengths.empty(),
                !plan.colours.empty(), uint32_t(plan.glyphs.size()), uint32_t(missed.size())};
        add(plan.markers.data(), plan.markers.size() * sizeof(Marker));
        if (e.half_lengths) add(plan.half_lengths.data(), plan.half_lengths.size() * sizeof(int32_t));
        if (e.colours) add(plan.colours.data(), plan.colours.size());
        add(plan.glyphs.data(), plan.glyphs.size() * sizeof(Glyph));
        add(missed.data(), missed.size() * sizeof(uint32_t));
        entries_.push_back(e);
        return pending_.size() < (1 << 20) || flush(error);
    }
    // After the last put.
    bool flush(std::string& error) {
        errno = 0;
        if (!write_all_at(fd_, end_, pending_.data(), pending_.size())) {
            error = std::string("cannot write the frames' marks to a scratch file: ") + errno_text();
            return false;
        }
        end_ += pending_.size();
        pending_.clear();
        return true;
    }

    // Frame k's plan (k from 0, in the order of put).
    bool get(size_t k, MarkPlan& plan, std::vector<uint32_t>& missed) const {
        const Entry& e = entries_[k];
        plan = common_;
        plan.longest = e.longest;
        plan.markers.resize(e.markers);
        if (e.half_lengths) plan.half_lengths.resize(e.markers);
        if (e.colours) plan.colours.resize(e.markers);
        plan.glyphs.resize(e.glyphs);
        missed.resize(e.missed);
        uint64_t at = e.at;
        auto take = [&](void* to, size_t n) {
            bool ok = read_up_to_at(fd_, at, static_cast<uint8_t*>(to), n) == n;
            at += n;
            return ok;
        };
        return take(plan.markers.data(), plan.markers.size() * sizeof(Marker)) &&
               take(plan.half_lengths.data(), plan.half_lengths.size() * sizeof(int32_t)) &&
               take(plan.colours.data(), plan.colours.size()) &&
               take(plan.glyphs.data(), plan.glyphs.size() * sizeof(Glyph)) &&
               take(missed.data(), missed.size() * sizeof(uint32_t));
    }

private:
    struct Entry {
        uint64_t at;
        uint32_t markers;
        int32_t longest;
        bool half_lengths, colours;
        uint32_t glyphs, missed;
    };
    static_assert(std::is_trivially_copyable_v<Glyph>, "glyphs are kept as their bytes");
    void add(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        pending_.insert(pending_.end(), b, b + n);
    }

    int fd_ = -1;
    MarkPlan common_;  // what every frame's plan shares
    std::vector<Entry> entries_;
    std::vector<uint8_t> pending_;
    uint64_t end_ = 0;
};

// What the workers share: the pages, their frames' plans and how each is written.
struct PageWork {
    const std::vector<Page>& pages;
    const PlanStore& plans;  // of frames first, first + 1, ...
    int64_t first;
    View view;
    const ReviewSettings& s;
    const Palette& palette;  // the settings' and the classes': read once the plans are made
    EightBitOptions image;
    uint32_t width, height;
    bool gray;
    const OutputFolder* folder = nullptr;  // a folder: each worker writes its frames' files
    const Tails* tails = nullptr;
    const FramesTruth* truth = nullptr;    // a comparison with a label truth: its missed objects' outlines
    // Whether the plans and tails were made, once they are, where that is beside the reading.
    const std::shared_future<bool>* plans_ready = nullptr;
    struct Samples* samples = nullptr;
    const std::string* output = nullptr;  // named by the failures of writing it
};

// The samples of every page read, for the one note a narrow range gets, as one page gets it.
struct Samples {
    std::mutex lock;
    SampleSpan span;
    bool wide = false;  // some page can give no note
};

// One page read, reduced where asked, whole, into `pixels`. "" or why not.
std::string read_page(const PageWork& w, const Page& page, std::vector<uint8_t>& pixels) {
    EightBitOptions image = w.image;
    image.page = page.page;
    EightBitReader in;
    std::string error;
    if (!in.open(*page.path, image, error)) return display_name(*page.path) + ": " + error;
    if (in.info().width != w.width || in.info().height != w.height)
        return display_name(*page.path) + ": page " + std::to_string(page.page) + " is " +
               std::to_string(in.info().width) + " x " + std::to_string(in.info().height) + " pixels, the first " +
               std::to_string(w.width) + " x " + std::to_string(w.height);
    const View& v = w.view;
    const uint32_t ch = in.channels();
    const size_t row = size_t(v.width) * ch;
    pixels.resize(row * v.height);
    if (!v.reduced()) {
        uint32_t band = rows_per_band(row);
        for (uint32_t y = 0; y < v.height; y += band)
            if (!in.read_rows(pixels.data() + row * y, std::min(band, v.height - y), error))
                return display_name(*page.path) + ": " + error;
    } else {
        RowAverage average = start_average(v, ch);
        std::vector<uint8_t> source(size_t(v.source_width) * ch);
        for (uint32_t y = 0, j = 0; y < v.source_height; ++y) {
            if (!in.read_rows(source.data(), 1, error)) return display_name(*page.path) + ": " + error;
            if (add_source_row(average, source.data(), pixels.data() + row * j)) ++j;
        }
    }
    std::lock_guard lock(w.samples->lock);
    if (const SampleSpan* seen = in.narrow_span()) w.samples->span.widen(*seen);
    else w.samples->wide = true;
    return "";
}

// A page read by read_page marked with its frame's plan. "" or why not.
std::string mark_read_page(const PageWork& w, const Page& page, std::vector<uint8_t>& pixels) {
    MarkPlan plan;
    std::vector<uint32_t> missed;
    if (!w.plans.get(size_t(page.frame - w.first), plan, missed))
        return "cannot read the frames' marks back from a scratch file";
    if (!missed.empty() && !w.gray) {
        const uint32_t per_row = uint32_t((uint64_t(w.height) + w.view.height - 1) / w.view.height);
        const uint32_t keep_back = (w.view.display.before() + 1) * per_row + 2;
        const FramesTruth& t = *w.truth;
        std::string error;
        plan.truth_outlines = missed_label_outlines(t.labels, t.label_pages == 1 ? 0 : uint32_t(page.frame),
                                                    std::move(missed), keep_back, error);
        if (!plan.truth_outlines) return t.labels + ": " + error;
    }
    std::vector<Mark> marks;
    view_marks(plan, w.view, 0, w.view.height, marks);
    if (w.tails && w.tails->frames) draw_tails(*w.tails, page.frame, w.view, marks);
    if (!w.gray)
        paint_rgb(pixels.data(), marks.data(), marks.size(), w.palette);
    else
        paint_gray(pixels.data(), marks.data(), marks.size());
    return "";
}

// One page read and marked, whole, into `pixels`. "" or why not.
std::string mark_page(const PageWork& w, const Page& page, std::vector<uint8_t>& pixels) {
    std::string why = read_page(w, page, pixels);
    if (!why.empty()) return why;
    if (w.plans_ready && !w.plans_ready->get()) return kUnplanned;
    return mark_read_page(w, page, pixels);
}

// A marked frame as a PNG of the folder. "" or why not.
std::string write_frame_file(const PageWork& w, const Page& page, const std::vector<uint8_t>& pixels) {
    OutputFile file;
    std::string name = frame_name(uint64_t(page.frame)), error;
    errno = 0;
    if (!folder_add_file(*w.folder, name, file)) return name + ": cannot create: " + errno_text();
    ImageInfo info;
    info.width = w.view.width;
    info.height = w.view.height;
    info.channels = w.gray ? kGray : kRgb;
    std::unique_ptr<ImageWriter> writer = create_format_writer(file, ImageFormat::png, info, w.s.write, error);
    bool ok = writer && writer->write_rows(pixels.data(), info.height, error) && writer->finish(error);
    // The writer was made on `file`, so it goes before the file is committed or discarded.
    writer.reset();
    // Cleared after the writer is gone, so that a failed commit reports its own reason.
    errno = 0;
    if (!ok) {
        output_discard(file);
        return name + ": " + error;
    }
    if (!output_commit(file)) return name + ": cannot write: " + errno_text();
    return "";
}

// Marks every page with `workers` threads. A stack that takes frames in order gets them from this
// thread, while the workers stay at most a few pages ahead of the one it takes next; a folder's
// frames (null `stack`), and a stack's that takes them in any order, are written by the worker
// that marked them. "" or the first failure.
std::string mark_pages(const PageWork& w, unsigned workers, StackWriter* stack) {
    const bool ordered = stack && !stack->any_order();
    auto named = [&](const std::string& error) { return error.empty() ? error : *w.output + ": " + error; };
    auto make = [&](size_t k, std::vector<uint8_t>& pixels) -> std::string {
        try {
            std::string why = mark_page(w, w.pages[k], pixels);
            if (!why.empty() || ordered) return why;
            if (!stack) return named(write_frame_file(w, w.pages[k], pixels));
            std::string error;
            return stack->write_frame(uint32_t(k), pixels.data(), error) ? "" : named(error);
        } catch (const std::bad_alloc&) {
            return display_name(*w.pages[k].path) + ": not enough memory";
        }
    };
    auto take = [&](size_t, std::vector<uint8_t>& pixels) {
        std::string error;
        FrameRows frame(*stack);
        if (frame.write_rows(pixels.data(), w.view.height, error)) frame.finish(error);
        return named(error);
    };
    const size_t frame_bytes = size_t(w.view.width) * w.view.height * (w.gray ? 1 : 3);
    // Pages in flight: two a worker, fewer where frames are large, so that memory stays bounded.
    const size_t window = std::clamp<size_t>((size_t(32) << 20) / std::max<size_t>(frame_bytes, 1), 2, 2 * workers);
    return run_ordered(w.pages.size(), workers, window, make, ordered ? PipelineStep(take) : PipelineStep());
}

// Sets the error alone; the status and the counts keep their defaults.
FramesOutcome failed(const std::string& error) {
    FramesOutcome o;
    o.review.error = error;
    return o;
}

// What a stack's review carries from one step to the next.
struct StackRun {
    StackRun(const ReviewJob& j, const ReviewSettings& settings, const FrameSettings& frames)
        : job(j), s(settings), f(frames) {}
    const ReviewJob& job;
    const ReviewSettings& s;
    const FrameSettings& f;
    OutputChoice kind;
    bool movie = false, folder = false, tiff_out = false, gray = false;
    // The frames: a series' files or the stack's layout, those chosen and their pages.
    StackLayout layout;
    std::vector<std::string> series;
    uint64_t time_points = 0;
    uint32_t channels = 1, slices = 1;
    int64_t first = 0, last = 0;
    bool all_pages = false;  // a TIFF of every channel and slice of each frame
    std::vector<Page> pages;
    EightBitOptions image;  // how each page is read
    EightBitReader in;      // the first page
    uint32_t width = 0, height = 0;
    View view;
    // The table, read beside the walk of the pages where page 0 tells how.
    EarlyRows early;
    TaskGroup early_reading;
    bool reading_early = false;
    // The detections, and how each frame is marked. The frames need only their plans once they
    // are made, and the report is written then, so that the rows go before the frames are marked
    // (a TrackMate table of 10,000 frames holds half a million rows, some 50 MiB).
    DetectionOptions options;
    std::vector<TableCentre> rows;
    std::vector<DetectionClass> classes;
    bool has_frames = false;
    Palette palette;
    std::vector<RowStatus> status;
    PlanStore plans;
    Tails tails;
    uint64_t row_count = 0;
    std::string planning_error;
    OutputFile report, metrics;
    std::string report_error;
    // A comparison with a ground truth, frame by frame, and its metrics file's text once planned.
    std::unique_ptr<FramesTruth> truth;
    std::string metrics_text;
    FramesOutcome o;
};

// The series' files, or the stack's layout with the table's reading started beside it. "" or why not.
std::string find_frames(StackRun& r) {
    std::string error;
    if (!r.f.series.empty()) {
        if (!series_files(r.f.series, r.series, error)) return error;
        r.time_points = r.series.size();
        return "";
    }
    if (r.job.image == "-") return "a stack is read from a file, not from standard input";
    // The table is read beside the walk of the pages, by what page 0 says of the picture; where
    // the first frame's page says otherwise, it is read again once that is known.
    PageOffsets page0;
    std::string description, ignored;
    EightBitOptions head_options = r.s.image;
    head_options.rgb = !r.gray;
    head_options.page = 0;
    head_options.page_offsets = &page0;  // the other pages are not walked to
    EightBitReader head;
    if (tiff_page_offsets(r.job.image, page0, description, ignored, 1) && head.open(r.job.image, head_options, ignored)) {
        EarlyRows& early = r.early;
        early.options = picture_options(r.s, head.info(), parse_stack_layout(description, 1).frame_interval);
        const bool source_values = !r.job.report.empty();
        r.reading_early = r.early_reading.start([&early, &job = r.job, source_values] {
            early.read = frame_rows(job.centres, early.options, source_values, early.rows, early.classes,
                                    early.has_frames, early.note, early.error);
        });
    }
    if (!read_stack_layout(r.job.image, r.layout, error)) return r.job.image + ": " + error;
    r.time_points = r.layout.time_points();
    return "";
}

// The pages written, in order, of the channel and frames asked for. "" or why not.
std::string choose_pages(StackRun& r) {
    const FrameSettings& f = r.f;
    const StackLayout& layout = r.layout;
    r.channels = f.series.empty() && layout.imagej ? layout.channels : 1;
    if (f.channel >= r.channels)
        return display_name(r.job.image) + ": --channel " + std::to_string(f.channel) + ": it has " +
               std::to_string(r.channels) +
               (r.channels == 1 ? " channel (0)" : " channels (0 to " + std::to_string(r.channels - 1) + ")");
    r.first = std::max<int64_t>(f.first, 0);
    r.last = std::min<int64_t>(f.last, int64_t(r.time_points) - 1);
    if (r.first > r.last)
        return "--frames " + std::to_string(f.first) + ":" + (f.last == INT64_MAX ? "" : std::to_string(f.last)) +
               ": the stack has frames 0 to " + std::to_string(r.time_points - 1);
    r.all_pages = r.tiff_out && !f.channel_given && f.series.empty() && layout.imagej;
    r.slices = layout.imagej && !layout.slices_as_frames ? layout.slices : 1;
    for (int64_t t = r.first; t <= r.last; ++t) {
        if (!f.series.empty()) {
            r.pages.push_back({&r.series[size_t(t)], 0, t});
            continue;
        }
        uint32_t base = layout.page_of(uint32_t(t), 0);
        if (r.all_pages) {
            for (uint32_t z = 0; z < r.slices; ++z)
                for (uint32_t c = 0; c < r.channels; ++c) r.pages.push_back({&r.job.image, base + z * r.channels + c, t});
        } else {
            r.pages.push_back({&r.job.image, base + f.channel, t});
        }
    }
    return "";
}

// The first page, which gives the size of every frame. "" or why not.
std::string open_first_page(StackRun& r) {
    r.image = r.s.image;
    r.image.rgb = !r.gray;
    if (r.f.series.empty()) {
        r.image.page_offsets = &r.layout.page_offsets;  // every page opened at its offset
        r.image.unlisted_stride = r.layout.unlisted_stride;
    }
    r.image.page = r.pages[0].page;
    std::string error;
    if (!r.in.open(*r.pages[0].path, r.image, error)) return display_name(*r.pages[0].path) + ": " + error;
    r.width = r.in.info().width, r.height = r.in.info().height;
    r.view = make_view(r.width, r.height, r.s.max_size, r.s.thickness, r.s.mark_outline);
    return "";
}

// The table's rows, as read beside the pages where that read them as this picture needs, else
// read now; its notes. False with the planning error set.
bool take_rows(StackRun& r) {
    std::string thrown, note;
    if (r.reading_early && !r.early_reading.wait(thrown)) {
        r.planning_error = thrown;
        return false;
    }
    if (r.reading_early && same_picture_options(r.early.options, r.options)) {
        r.rows = std::move(r.early.rows);
        r.classes = std::move(r.early.classes);
        r.has_frames = r.early.has_frames;
        note = std::move(r.early.note);
        if (!r.early.read) {
            r.planning_error = std::move(r.early.error);
            return false;
        }
    } else {
        release(r.early.rows);
        if (!frame_rows(r.job.centres, r.options, !r.job.report.empty(), r.rows, r.classes, r.has_frames, note,
                        r.planning_error))
            return false;
    }
    std::vector<std::string>& warnings = r.o.review.warnings;
    if (!note.empty()) warnings.push_back(note);
    if (r.layout.slices_as_frames && r.has_frames)
        warnings.push_back(display_name(r.job.image) + ": its " + std::to_string(r.layout.slices) +
                           " slices taken as the frames (its description says slices=" +
                           std::to_string(r.layout.slices) + " and no frames)");
    return true;
}

// Each row's status, and the rows of each frame: frame t's, in the table's order, are
// chosen[starts[t - first]] up to chosen[starts[t - first + 1]]; without frames, every frame's are
// all the rows. The rows chosen stay `outside` until they are marked; the rest are lacking or
// filtered.
void choose_rows(StackRun& r, std::vector<size_t>& chosen, std::vector<size_t>& starts) {
    const std::vector<TableCentre>& rows = r.rows;
    ReviewOutcome& o = r.o.review;
    r.status.assign(rows.size(), RowStatus::outside);
    const size_t span = size_t(r.last - r.first) + 1;
    starts.assign(span + 1, 0);
    auto slot = [&](size_t k) { return r.has_frames ? size_t(rows[k].frame - r.first) : 0; };
    for (size_t k = 0; k < rows.size(); ++k) {
        int64_t t = rows[k].frame;
        if (rows[k].invalid) {
            r.status[k] = RowStatus::invalid;
            if (o.invalid++ < kOutsideListed) o.invalid_lines.push_back(rows[k].line);
        } else if (r.has_frames && (t < 0 || t >= int64_t(r.time_points))) {
            r.status[k] = RowStatus::lacking, ++r.o.lacking;
        } else if (r.has_frames && (t < r.first || t > r.last)) {
            r.status[k] = RowStatus::filtered, ++r.o.filtered;
        } else {
            ++starts[slot(k) + 1];
        }
    }
    for (size_t i = 1; i <= span; ++i) starts[i] += starts[i - 1];
    chosen.resize(starts[span]);
    std::vector<size_t> at(starts.begin(), starts.end() - 1);
    for (size_t k = 0; k < rows.size(); ++k)
        if (r.status[k] == RowStatus::outside) chosen[at[slot(k)]++] = k;
}

// Each frame's plan into the store, counted once per frame (a frame's channels and slices share
// it); the rows marked and those outside. False with the planning error set.
bool put_plans(StackRun& r, const std::vector<size_t>& chosen, const std::vector<size_t>& starts,
               const ClassBars& class_bars) {
    FramesOutcome& o = r.o;
    ReviewOutcome& review = o.review;
    if (!r.plans.open(r.planning_error)) return false;
    std::vector<uint32_t> missed_labels;
    for (int64_t t = r.first; t <= r.last; ++t) {
        const size_t i = r.has_frames ? size_t(t - r.first) : 0;
        const std::span<const size_t> mine(chosen.data() + starts[i], starts[i + 1] - starts[i]);
        MarkPlan plan;
        if (!r.truth) plan = frame_plan(r.rows, mine, r.width, r.height, r.s, class_bars);
        else if (compare_frame(*r.truth, r.rows, mine, t, r.width, r.height, r.s.half_length, r.s.centre_pixel,
                               r.s.truth, r.palette, plan, missed_labels, r.planning_error) != 0)
            return false;
        if (!r.plans.put(plan, missed_labels, r.planning_error)) return false;
        ++o.frames;
        if (!plan.markers.empty()) ++o.frames_marked;
        // The plan names the rows outside, counted from 0 in `mine`; the others are marked.
        const uint64_t outside = plan.outside.size();
        for (size_t j = 0, next = 0; j < mine.size(); ++j) {
            const size_t k = mine[j];
            if (next < plan.outside.size() && plan.outside[next].index == j) {
                const OutsideCentre& c = plan.outside[next++];
                if (r.has_frames && review.outside.size() < kOutsideListed) review.outside.push_back({k, c.column, c.row});
                continue;
            }
            if (r.status[k] != RowStatus::marked) ++review.marked;
            r.status[k] = RowStatus::marked;
        }
        if (outside && r.has_frames) {
            ++o.frames_with_outside;
            if (o.outside.size() < kOutsideListed) o.outside.push_back({t, outside});
        }
    }
    if (!r.plans.flush(r.planning_error)) return false;
    if (r.truth) {
        review.comparison = match_summary(r.truth->total);
        r.metrics_text = frames_metrics(*r.truth, r.s.truth);
    }
    return true;
}

// How each frame is marked: every row's frame and status, and each frame's plan. False with the
// planning error set.
bool plan_frames(StackRun& r) {
    if (!take_rows(r)) return false;
    // Bars in their classes' colours, as one picture's review draws them.
    // A comparison's kinds win over the classes' colours.
    ClassBars class_bars;
    const std::vector<uint32_t> colour =
        class_colours(r.classes, r.s.colour_by_class && !r.truth, !r.s.palette_given, r.palette, r.o.review.warnings);
    for (size_t k = 0; k < colour.size(); ++k) class_bars.emplace(r.classes[k].name, Mark(MarkKind::bar, colour[k]));
    frame_notes(r.rows, r.layout, r.time_points, !r.f.series.empty(), display_name(r.job.centres), r.o.review.warnings);
    if (r.truth && !read_frames_truth(r.job, r.options, r.s.truth, r.rows, r.classes, r.has_frames, r.last > r.first,
                                      r.time_points, *r.truth, r.o.review.warnings, r.planning_error))
        return false;
    std::vector<size_t> chosen, starts;
    choose_rows(r, chosen, starts);
    if (!put_plans(r, chosen, starts, class_bars)) return false;
    r.tails = make_tails(r.rows, r.status, r.f.tails);
    r.row_count = r.rows.size();
    return true;
}

// The report, once the frames are planned (it goes in place with them at the end), so that the
// rows need not stay while the frames are marked.
void write_report_now(StackRun& r) {
    const std::string& path = r.job.report;
    errno = 0;
    if (!path.empty() && !output_create(path, r.report))
        r.report_error = path + ": cannot create: " + errno_text();
    else if (!path.empty())
        write_report(path, r.rows, r.status, r.truth.get(), r.report, r.report_error);
    if (r.report_error.empty() && r.truth && !r.job.metrics.empty())
        write_metrics(r.job.metrics, r.metrics_text, r.metrics, r.report_error);
    release(r.rows);
    release(r.status);
    // The workers need only a label truth's name and pages from here on.
    if (FramesTruth* t = r.truth.get()) {
        release(t->rows), release(t->truth_of), release(t->iou), release(t->distance);
        release(t->missed), release(t->by_frame);
    }
}

StackShape stack_shape(const StackRun& r) {
    StackShape shape;
    shape.width = r.view.width;
    shape.height = r.view.height;
    shape.channels = r.gray ? kGray : kRgb;
    shape.frames = uint32_t(r.pages.size());
    shape.fps = r.f.fps;
    if (r.tiff_out) {
        uint32_t c = r.all_pages ? r.channels : 1, z = r.all_pages ? r.slices : 1;
        uint32_t n = uint32_t(r.last - r.first + 1);
        shape.description = r.layout.slices_as_frames ? frames_description(r.layout.description, c, n, 1)
                                                      : frames_description(r.layout.description, c, z, n);
    }
    return shape;
}

// A folder of frames at `path`, to be filled. "" or why not.
std::string frames_folder(const std::string& path, OutputFolder& dir) {
    errno = 0;
    switch (folder_create(path, dir)) {
    case FolderRefusal::none: return "";
    case FolderRefusal::not_ours:
        return path + ": a folder that arrayconv did not write: it is never replaced; give a new name";
    case FolderRefusal::not_folder: return path + ": exists and is not a folder";
    case FolderRefusal::not_removable:
        return path + ": another user's folder, which this user may not remove: it is left alone; give a new name";
    case FolderRefusal::failed: return path + ": cannot create the folder: " + errno_text();
    }
    return "";
}

// How many workers mark the pages. A movie's encoder has threads of its own and sets the pace: a
// few workers keep up with it. A TIFF's pages go into one file, whose writers take turns in the
// kernel: past a few workers the others wait there, spinning, and the turns come slower; pages
// that are reduced take longer to read than to write, and keep every worker.
unsigned page_workers(const StackRun& r) {
    const unsigned most = r.movie                          ? 3
                          : r.tiff_out && !r.view.reduced() ? std::min(r.s.encode_threads, kStackWorkers)
                                                            : r.s.encode_threads;
    return std::max(1u, std::min<unsigned>(most, unsigned(r.pages.size())));
}

// The report, the metrics and the frames replace their targets together. "" or why not.
std::string commit_frames(StackRun& r, OutputFile& out, OutputFolder& dir) {
    const std::string& output = r.job.output;
    std::vector<OutputFile*> with;
    std::vector<std::string> names;
    if (!r.folder) with.push_back(&out), names.push_back(output);
    if (!r.job.report.empty()) with.push_back(&r.report), names.push_back(r.job.report);
    if (!r.job.metrics.empty() && !r.job.truth.empty()) with.push_back(&r.metrics), names.push_back(r.job.metrics);
    errno = 0;
    size_t bad = 0;
    if (r.folder) {
        if (!folder_commit_with(dir, with.data(), with.size(), &bad))
            return bad < with.size() ? names[bad] + ": cannot write: " + errno_text()
                                     : output + ": cannot put the folder in place: " + errno_text();
        return "";
    }
    if (!output_commit_together(with.data(), with.size(), &bad))
        return names[std::min(bad, names.size() - 1)] + ": cannot write: " + errno_text();
    return "";
}

// The frames planned (beside the reading of the first pages, for a TIFF), marked, written and
// committed with the report.
FramesOutcome mark_frames(StackRun& r) {
    const std::string& output = r.job.output;
    std::string error;
    OutputFile out;
    OutputFolder dir;
    std::unique_ptr<StackWriter> stack;
    auto discard = [&](const std::string& why) {
        stack.reset();
        if (!r.folder) output_discard(out);
        return failed(why);
    };
    // A TIFF's frames are planned beside its layout and the reading of its first pages, which
    // wait for the plans to mark them.
    std::promise<bool> planned;
    const std::shared_future<bool> plans_ready = planned.get_future().share();
    bool plans_made = false;
    TaskGroup planning;
    const bool beside = r.tiff_out && planning.start([&] {
        try {
            plans_made = plan_frames(r);
        } catch (...) {
            planned.set_value(false);  // the pages that wait for the plans stop waiting
            throw;
        }
        planned.set_value(plans_made);
        if (plans_made) write_report_now(r);
    });
    if (!beside) {
        if (!(plans_made = plan_frames(r))) return failed(r.planning_error);
        write_report_now(r);
        if (!r.report_error.empty()) return failed(r.report_error);
    }
    // Whatever fails while the frames are planned beside waits for the planning to end.
    auto planned_failure = [&](const std::string& why) {
        std::string thrown;
        if (beside && !planning.wait(thrown)) return failed(thrown);
        return failed(beside && !plans_made ? r.planning_error : why);
    };
    if (r.folder) {
        if (std::string why = frames_folder(output, dir); !why.empty()) return failed(why);
    } else {
        errno = 0;
        if (!output_create(output, out)) return planned_failure(output + ": cannot create: " + errno_text());
    }
    // A movie's writer comes after the plans: an encoder's buffers then take the rows' place, not a
    // place beside them.
    if (!r.folder && !(stack = create_stack_writer(out, r.kind.stack, stack_shape(r), error))) {
        stack.reset();
        output_discard(out);
        return planned_failure(output + ": " + error);
    }
    PageWork work{r.pages, r.plans, r.first, r.view, r.s, r.palette, r.image, r.width, r.height, r.gray};
    Samples samples;
    work.samples = &samples;
    work.output = &output;
    work.tails = &r.tails;
    if (r.truth && is_picture_path(r.job.truth)) work.truth = r.truth.get();
    if (r.folder) work.folder = &dir;
    if (beside) work.plans_ready = &plans_ready;
    std::string why = mark_pages(work, page_workers(r), r.folder ? nullptr : stack.get());
    std::string thrown;
    if (beside && !planning.wait(thrown)) return discard(thrown);
    if (!plans_made) return discard(r.planning_error);
    if (!r.report_error.empty()) return discard(r.report_error);
    if (!why.empty()) return discard(why);
    if (std::string note = samples.wide ? "" : narrow_range_note(r.in.info(), r.image.range, samples.span); !note.empty())
        r.o.review.warnings.push_back(display_name(r.job.image) + ": " + note);
    if (!r.folder) {
        if (!stack->finish(error)) return discard(output + ": " + error);
        stack.reset();
    }
    if (std::string why = commit_frames(r, out, dir); !why.empty()) return failed(why);
    ReviewOutcome& review = r.o.review;
    review.centres = r.row_count;
    uint64_t unmarked = review.centres - review.marked - r.o.filtered;  // outside, lacking and invalid
    review.status = unmarked == 0 ? kReviewMarked : kReviewOutside;
    return std::move(r.o);
}

FramesOutcome mark_stack(const ReviewJob& job, const ReviewSettings& s, const FrameSettings& f) {
    StackRun r(job, s, f);
    r.kind = choose_output(job.output);
    r.movie = r.kind.kind == OutputKind::movie;
    r.folder = r.kind.kind == OutputKind::frames;
    r.tiff_out = r.kind.kind == OutputKind::picture && r.kind.format == ImageFormat::tiff;
    if (!r.folder && !r.tiff_out && !r.movie)
        return failed(job.output + ": frames are written to .tif, .tiff, .mp4, .webm, .webp or a folder (a name "
                                   "ending in /)");
    r.gray = s.gray && !r.movie;
    if (!job.truth.empty()) r.truth = std::make_unique<FramesTruth>();
    if (std::string why = find_frames(r); !why.empty()) return failed(why);
    if (std::string why = choose_pages(r); !why.empty()) return failed(why);
    if (std::string why = open_first_page(r); !why.empty()) return failed(why);
    r.options = picture_options(s, r.in.info(), r.layout.frame_interval);
    r.palette = s.palette;
    return mark_frames(r);
}

}  // namespace

bool parse_frame_range(const std::string& text, int64_t& first, int64_t& last, std::string& error) {
    // The whole text has to be a number: "3x" stops before the end, and a negative or overflowing
    // value is refused as well.
    auto number = [](std::string_view v, int64_t& n) {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        return ec == std::errc() && end == v.data() + v.size() && n >= 0;
    };
    size_t colon = text.find(':');
    std::string_view a = std::string_view(text).substr(0, colon);
    // Without a colon both ends are the same text, so "7" means frame 7 alone. "5:" runs to
    // INT64_MAX, which review() cuts to the last frame; ":" alone is refused. `first` and `last`
    // are overwritten even when the text is refused.
    std::string_view b = colon == std::string::npos ? a : std::string_view(text).substr(colon + 1);
    first = 0;
    last = INT64_MAX;
    bool ok = (a.empty() || number(a, first)) && (b.empty() || number(b, last)) && !(a.empty() && b.empty());
    if (!ok || first > last) {
        error = "takes A:B, A: or :B, frames from 0, A at most B (inclusive), not " + text;
        return false;
    }
    return true;
}

bool frames_output(const std::string& name) {
    return takes_frames(choose_output(name).kind);
}

bool is_stack(const std::string& path) { return path != "-" && has_pages(path); }

FramesOutcome review_frames(const ReviewJob& job, const ReviewSettings& settings, const FrameSettings& frames) {
    try {
        return mark_stack(job, settings, frames);
    } catch (const std::bad_alloc&) {
        return failed(display_name(job.image) + ": not enough memory");
    }
}

std::string frames_summary(const FramesOutcome& o) {
    const ReviewOutcome& r = o.review;
    std::string s = "marked " + std::to_string(r.marked) + " of " + std::to_string(r.centres) +
                    (r.centres == 1 ? " detection" : " detections") + " on " + std::to_string(o.frames) +
                    (o.frames == 1 ? " frame" : " frames") + " (" + std::to_string(o.frames_marked) + " with marks)";
    uint64_t outside = r.centres - r.marked - o.filtered - o.lacking - r.invalid;
    if (r.invalid) s += "; " + std::to_string(r.invalid) + (r.invalid == 1 ? " invalid row" : " invalid rows") + " skipped";
    if (o.filtered) s += "; " + std::to_string(o.filtered) + " in frames left out by --frames";
    if (o.lacking) s += "; " + std::to_string(o.lacking) + " in frames the stack lacks";
    if (outside > 0) s += "; " + std::to_string(outside) + " outside the picture";
    if (outside > 0 && !o.outside.empty()) {
        s += ":";
        for (size_t i = 0; i < o.outside.size(); ++i)
            s += std::string(i ? ", " : " ") + "frame " + std::to_string(o.outside[i].frame) + ": " +
                 std::to_string(o.outside[i].count);
        if (o.frames_with_outside > o.outside.size())
            s += " and " + std::to_string(o.frames_with_outside - o.outside.size()) + " more frames";
    }
    if (!r.comparison.empty()) s += "; " + r.comparison;
    return s;
}
