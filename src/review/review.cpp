#include "review/review.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <functional>
#include <type_traits>
#include <unordered_map>

#include "arrayfile/arraycheck.h"
#include "detections/labels.h"
#include "review/outlines.h"
#include "platform/pool.h"
#include "platform/queue.h"
#include "review/output_kind.h"
#include "platform/folder.h"
#include "platform/release.h"
#include "platform/text.h"
#include "pyramid/tiff_pyramid.h"
#include "imageio/stack.h"

namespace {

// Bands of about this many bytes: large enough for the codecs' own buffering, small enough to
// stay in the cache while they are marked.
constexpr uint64_t kBandBytes = 1 << 20;

struct Band {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> stored;  // rows as the file stores them, where the writing thread converts
    bool convert = false;         // from `stored` into `pixels`
    uint32_t first = 0;  // row of the written picture
    uint32_t rows = 0;
};

// Bands go from the thread that reads to the one that marks and writes, in order; at most
// `capacity` wait, so memory stays a few bands whatever the picture.
// The bands from the reader to the writer; a failed writer stops the reader (push is false).
class BandQueue : public BoundedQueue<Band> {
public:
    explicit BandQueue(size_t capacity) : BoundedQueue<Band>(capacity) {}
    // The buffers of a band written, for a band to come: fresh memory would cost the kernel's
    // zeroing of its pages, on the reading thread among others.
    void give_back(Band& band) {
        std::lock_guard lock(mutex_);
        keep(spare_pixels_, band.pixels);
        keep(spare_stored_, band.stored);
    }
    // A band's buffers as given back, or empty ones.
    void reuse(Band& band) {
        std::lock_guard lock(mutex_);
        take(spare_pixels_, band.pixels);
        take(spare_stored_, band.stored);
    }

private:
    std::mutex mutex_;  // of the spares
    std::vector<std::vector<uint8_t>> spare_pixels_, spare_stored_;

    void keep(std::vector<std::vector<uint8_t>>& spare, std::vector<uint8_t>& b) {
        if (b.capacity() && spare.size() < capacity() + 2) spare.push_back(std::move(b));
    }
    static void take(std::vector<std::vector<uint8_t>>& spare, std::vector<uint8_t>& b) {
        if (spare.empty()) return;
        b = std::move(spare.back());
        spare.pop_back();
    }
};

// The source rows of a reduced picture, read a chunk at a time.
struct SourceRows {
    EightBitReader& in;
    uint64_t row_bytes;
    uint32_t chunk_rows;
    std::vector<uint8_t> chunk = {};
    uint32_t read = 0;  // rows read from the picture
    uint32_t held = 0;  // rows in the chunk
    uint32_t next = 0;  // the next row of the chunk to hand out
};

// The next source row, or null with `error` set.
const uint8_t* next_source_row(SourceRows& s, std::string& error) {
    if (s.next == s.held) {
        uint32_t n = std::min(s.chunk_rows, s.in.info().height - s.read);
        s.chunk.resize(size_t(n) * s.row_bytes);
        if (!s.in.read_rows(s.chunk.data(), n, error)) return nullptr;
        s.read += n;
        s.held = n;
        s.next = 0;
    }
    return s.chunk.data() + size_t(s.next++) * s.row_bytes;
}

// Reads (and reduces) the rows of each band and hands it on: decoding is the one part of a picture
// that cannot be shared out, so this thread does nothing else.
bool read_bands(EightBitReader& in, const View& view, BandQueue& queue, const std::function<bool(Band&&)>& put,
                std::string& error) {
    uint32_t ch = in.channels();
    uint64_t row_bytes = uint64_t(view.width) * ch;
    uint32_t band_rows = uint32_t(std::clamp<uint64_t>(kBandBytes / row_bytes, 1, view.height));
    uint64_t source_row_bytes = uint64_t(view.source_width) * ch;
    SourceRows source{in, source_row_bytes, uint32_t(std::clamp<uint64_t>(kBandBytes / source_row_bytes, 1, UINT32_MAX))};
    RowAverage average = start_average(view, ch);
    for (uint32_t first = 0; first < view.height; first += band_rows) {
        Band band;
        queue.reuse(band);
        band.first = first;
        band.rows = std::min(band_rows, view.height - first);
        band.convert = !view.reduced() && in.converts_stored_rows();
        if (band.convert) {
            band.stored.resize(band.rows * in.stored_row_bytes());
            if (!in.read_stored_rows(band.stored.data(), band.rows, error)) return false;
        } else if (!view.reduced()) {
            band.pixels.resize(band.rows * row_bytes);
            if (!in.read_rows(band.pixels.data(), band.rows, error)) return false;
        } else {
            band.pixels.resize(band.rows * row_bytes);
            for (uint32_t j = 0; j < band.rows;) {
                const uint8_t* row = next_source_row(source, error);
                if (!row) return false;
                if (add_source_row(average, row, band.pixels.data() + j * row_bytes)) ++j;
            }
        }
        if (!put(std::move(band))) return true;  // the writer has failed and says why
    }
    return true;
}

// Marks a band and writes it: painted through an image writer, or with its marks beside it into a
// sink of pyramids.
bool mark_and_write(Band& band, std::vector<Mark>& marks, ImageWriter* writer, BandSink* sink,
                    const MarkPlan& plan, const View& view, const Palette& palette, const EightBitReader& in,
                    std::string& error) {
    const uint32_t channels = in.channels();
    if (band.convert) {
        band.pixels.resize(size_t(band.rows) * view.width * channels);
        in.convert_rows(band.stored.data(), band.rows, band.pixels.data());
    }
    if (sink) {
        // The pyramids' levels each apply the display at their own size.
        View unshown = view;
        unshown.display = {};
        view_marks(plan, unshown, band.first, band.first + band.rows, marks);
        return sink->write_band(band.pixels.data(), marks.data(), band.rows, error);
    }
    view_marks(plan, view, band.first, band.first + band.rows, marks);
    if (channels == kRgb)
        paint_rgb(band.pixels.data(), marks.data(), marks.size(), palette);
    else
        paint_gray(band.pixels.data(), marks.data(), marks.size());
    return writer->write_rows(band.pixels.data(), band.rows, error);
}

// The picture through the writer: this thread decodes while a worker of the pool marks and
// encodes; where no worker can be had, this thread does both, a band at a time.
bool write_picture(EightBitReader& in, ImageWriter* writer, BandSink* sink, const MarkPlan& plan, const View& view,
                   const Palette& palette, std::string& read_error, std::string& write_error) {
    BandQueue queue(4);
    bool written = false;
    std::vector<Mark> marks;
    auto encode = [&] {
        try {
            Band band;
            written = true;
            while (written && queue.pop(band)) {
                written = mark_and_write(band, marks, writer, sink, plan, view, palette, in, write_error);
                queue.give_back(band);
            }
        } catch (...) {
            write_error = exception_text(std::current_exception());
            written = false;
        }
        if (!written) queue.fail();
    };
    TaskGroup encoder;
    bool beside = encoder.start(encode);
    auto put = [&](Band&& band) {
        if (beside) return queue.push(std::move(band));
        written = mark_and_write(band, marks, writer, sink, plan, view, palette, in, write_error);
        queue.give_back(band);
        return written;
    };
    if (!beside) written = true;
    bool read = false;
    try {
        read = read_bands(in, view, queue, put, read_error);
    } catch (...) {
        read_error = exception_text(std::current_exception());
    }
    if (read)
        queue.close();
    else
        queue.fail();
    encoder.wait();
    return read && written;
}


// The shortest text that reads back as the same value; a float NaN with its sign and payload, as
// the table reader takes it back.
template <typename T>
std::string number(T v) {
    if (std::isnan(v)) return std::is_same_v<T, float> ? value_text(float(v)) : std::string("nan");
    char text[32];
    auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

}  // namespace

float report_angle(float angle) {
    if (!std::isfinite(angle)) return angle;
    float a = std::fmod(angle, 360.0f);
    if (a <= -180) a += 360;
    else if (a > 180) a -= 360;
    return a;
}

const char* centre_status(const Detection& c, uint32_t width, uint32_t height) {
    if (c.invalid) return "invalid";
    return marker_inside(marker_of(c.x, c.y, c.angle), width, height) ? "marked" : "outside";
}

void append_report_row(std::string& text, const ReportRow& r) {
    std::string column = r.invalid ? "" : std::to_string(r.marker.x), row = r.invalid ? "" : std::to_string(r.marker.y);
    text += std::to_string(r.index) + ',' + number(r.x) + ',' + number(r.y) + ',' + number(report_angle(r.angle)) + ',' +
            column + ',' + row + ',' + r.status + ',' + number(r.table_x) + ',' + number(r.table_y) + ',' +
            number(r.table_angle) + ',' + (r.class_name ? csv_field(*r.class_name) : "");
}

std::string report_truth_cells(int64_t truth, double iou, double distance) {
    auto optional = [](double v) { return std::isnan(v) ? std::string() : number(v); };
    return ',' + (truth >= 0 ? std::to_string(truth) : "") + ',' + optional(iou) + ',' + optional(distance);
}

std::optional<Calibration> calibration_of(const ImageInfo& info) {
    if (info.dots_per_inch > 0) return Calibration{info.dots_per_inch, info.dots_per_inch, "inch", true};
    if (info.unit.empty() || !(info.pixel_width > 0) || !(info.pixel_height > 0)) return std::nullopt;
    return Calibration{info.pixel_width, info.pixel_height, info.unit};
}

namespace {

// One row a detection, in the columns of kReportHeader; written a megabyte at a time. With a
// comparison, each row's status is tp or fp where it took part, the columns kReportTruthColumns
// follow, and a row for each FN after the predictions, at its truth object's centre. False with
// `error` set where the source's values could not be read back, else with errno.
bool write_report(OutputFile& out, const Detections& found, uint32_t width, uint32_t height, const Comparison* cmp,
                  double to_level0, std::string& error) {
    const std::vector<Detection>& centres = found.items;
    std::string text = std::string(kReportHeader) + (cmp ? kReportTruthColumns : "") + "\n";
    auto flush = [&] {
        bool ok = output_write(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        text.clear();
        return ok;
    };
    // The row of detection `c` of `from` without its line end, the status given.
    auto row = [&](uint64_t index, const Detection& c, const Detections& from, const char* status, double tx, double ty,
                   double ta) {
        const float x = to_level0 == 1 ? c.x : float(c.x * to_level0), y = to_level0 == 1 ? c.y : float(c.y * to_level0);
        append_report_row(text, {index, x, y, c.angle, marker_of(c.x, c.y, c.angle), c.invalid, status, tx, ty, ta,
                                 c.class_index >= 0 ? &from.classes[size_t(c.class_index)].name : nullptr});
    };
    if (found.source && !found.source->rewind(error)) return false;
    for (size_t k = 0; k < centres.size(); ++k) {
        const Detection& c = centres[k];
        double tx = NAN, ty = NAN, ta = NAN;
        if (found.source && !found.source->next(tx, ty, ta, error)) return false;
        const char* status = c.filtered ? "filtered" : centre_status(c, width, height);
        int64_t truth = cmp ? cmp->matching.truth_of[k] : kNoPart;
        if (truth != kNoPart) status = truth >= 0 ? "tp" : "fp";
        row(k, c, found, status, tx, ty, ta);
        if (cmp) text += report_truth_cells(truth, cmp->matching.iou[k], cmp->matching.distance[k]);
        text += '\n';
        if (text.size() >= (1 << 20) && !flush()) return false;
    }
    if (cmp) {
        const Detections& truth = cmp->truth;
        if (truth.source && !truth.source->rewind(error)) return false;
        uint64_t index = centres.size();
        for (size_t t = 0; t < truth.items.size(); ++t) {
            double tx = NAN, ty = NAN, ta = NAN;
            if (truth.source && !truth.source->next(tx, ty, ta, error)) return false;
            if (cmp->matching.prediction_of[t] != kUnmatched) continue;
            row(index++, truth.items[t], truth, "fn", tx, ty, ta);
            text += report_truth_cells(int64_t(t), NAN, NAN) + '\n';
            if (text.size() >= (1 << 20) && !flush()) return false;
        }
    }
    return flush();
}

// The report, where the job asks for one, written into `report` but not committed: it goes in
// with the outputs it belongs to. Empty, or the failure naming the report.
std::string report_written(const ReviewJob& job, const Detections& found, const MarkPlan& plan, const Comparison* cmp,
                           OutputFile& report) {
    if (job.report.empty()) return "";
    errno = 0;
    if (!output_create(job.report, report)) return job.report + ": cannot create: " + errno_text();
    if (std::string why; !write_report(report, found, plan.width, plan.height, cmp, plan.to_level0, why))
        return job.report + ": " + (why.empty() ? "cannot write: " + errno_text() : why);
    return "";
}

// The metrics file, where the job asks for one with a truth, written into `metrics` but not
// committed. Empty, or the failure naming it.
std::string metrics_written(const ReviewJob& job, const Comparison* cmp, OutputFile& metrics) {
    if (job.metrics.empty() || !cmp) return "";
    errno = 0;
    if (!output_create(job.metrics, metrics)) return job.metrics + ": cannot create: " + errno_text();
    const std::string& text = cmp->metrics;
    if (!output_write(metrics, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
        return job.metrics + ": cannot write: " + errno_text();
    return "";
}

// The report and the metrics file, those the job asks for, in this order: committed with the picture.
struct Companions {
    OutputFile report, metrics;
    std::vector<OutputFile*> files;
    std::vector<std::string> names;
};

// Empty, or the failure naming its file; nothing is committed.
std::string companions_written(const ReviewJob& job, const Detections& found, const MarkPlan& plan,
                               const Comparison* cmp, Companions& c) {
    if (std::string why = report_written(job, found, plan, cmp, c.report); !why.empty()) return why;
    if (std::string why = metrics_written(job, cmp, c.metrics); !why.empty()) return why;
    if (!job.report.empty()) c.files.push_back(&c.report), c.names.push_back(job.report);
    if (!job.metrics.empty() && cmp) c.files.push_back(&c.metrics), c.names.push_back(job.metrics);
    return "";
}

ReviewOutcome failed(const std::string& error) {
    ReviewOutcome o;
    o.error = error;
    return o;
}

ReviewOutcome failed(const std::string& path, const std::string& why) { return failed(path + ": " + why); }


// `path`, or "-": standard output, written as a stream. What reaches standard output cannot be
// taken back: a failure there leaves what was written.
bool create_output(const std::string& path, OutputFile& out) {
    if (path != "-") return output_create(path, out);
    out = OutputFile{};
    out.way = OutputWay::stream;
    out.fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    return out.fd >= 0;
}

// The report (when asked) and the picture, committed together: either both replace their paths or
// neither does. Empty, or the failure naming its file.
std::string write_outputs(const ReviewJob& job, const ReviewSettings& s, const Detections& centres,
                          EightBitReader& in, const MarkPlan& plan, const View& view, const OutputChoice& kind,
                          bool gray, const Palette& palette, const Comparison* cmp) {
    Companions beside;  // discarded, as the picture is, wherever this returns before the commit
    if (std::string why = companions_written(job, centres, plan, cmp, beside); !why.empty()) return why;
    OutputFile out;
    errno = 0;
    if (!create_output(job.output, out)) return job.output + ": cannot create: " + errno_text();
    ImageInfo shape;
    shape.width = view.width;
    shape.height = view.height;
    shape.channels = gray ? kGray : kRgb;
    shape.sample = SampleType::u8;
    std::string error, read_error, write_error;
    WriteOptions write = s.write;
    write.threads = std::max(1u, s.encode_threads);
    std::unique_ptr<ImageWriter> writer;
    std::unique_ptr<BandSink> pyramid;
    if (kind.kind == OutputKind::pyramid || (s.pyramid && kind.format == ImageFormat::tiff)) {
        PyramidSettings p = s.tiff_pyramid;
        p.layout = kind.kind == OutputKind::pyramid ? PyramidLayout::ome : PyramidLayout::generic;
        p.threads = write.threads;
        p.display = view.display;
        pyramid = tiff_pyramid_writer(out, view.width, view.height, shape.channels, palette, p, error);
    } else {
        writer = create_format_writer(out, kind.format, shape, write, error, kind.pnm_colour);
    }
    bool ok = (writer || pyramid) &&
              write_picture(in, writer.get(), pyramid.get(), plan, view, palette, read_error, write_error) &&
              (writer ? writer->finish(write_error) : pyramid->finish(write_error));
    writer.reset();
    pyramid.reset();
    if (!ok) {
        if (!read_error.empty()) return display_name(job.image) + ": " + read_error;
        return job.output + ": " + (!error.empty() ? error : write_error);
    }
    errno = 0;
    beside.files.push_back(&out);
    beside.names.push_back(job.output);
    size_t failed = 0;
    if (!output_commit_together(beside.files.data(), beside.files.size(), &failed))
        return beside.names[std::min(failed, beside.names.size() - 1)] + ": cannot write: " + errno_text();
    return "";
}

// The page's detections into the folder, made one at a time from the centres before the picture's
// pass. A comparison's FNs follow the predictions as detections of their own, at their truth
// object's centre. The classes' names and colours go into `page`. With `outlines` (the detections',
// or null), outlines.js too, a comparison's FNs their truth objects'. Empty, or the failure.
std::string write_page_detections(int folder_fd, const std::vector<Detection>& centres,
                                  const std::vector<DetectionClass>& classes, const Detections* outlines,
                                  const Comparison* cmp, const MarkPlan& plan, const View& view,
                                  const ReviewSettings& s, const Palette& palette, ZoomPage& page) {
    std::vector<uint32_t> missed;
    if (cmp)
        for (size_t t = 0; t < cmp->matching.prediction_of.size(); ++t)
            if (cmp->matching.prediction_of[t] == kUnmatched) missed.push_back(uint32_t(t));
    std::vector<std::string> class_names;
    // The page's number of each class, from 1; classes of the same name are one class on the page,
    // in the colour its marks show: the class's own under --colour-by class, else the bars' (a
    // comparison's bars take their kind's colour).
    std::unordered_map<std::string_view, uint32_t> numbered;  // found through a hash: linear in the classes
    auto numbers = [&](const std::vector<Detection>& items, const std::vector<DetectionClass>& of, bool own_colours) {
        std::vector<uint32_t> number(of.size(), 0);
        for (const Detection& c : items)
            if (c.class_index >= 0 && number[size_t(c.class_index)] == 0) {
                const std::string& name = of[size_t(c.class_index)].name;
                auto [at, fresh] = numbered.emplace(name, uint32_t(numbered.size() + 1));
                if (fresh) {
                    class_names.push_back(name);
                    size_t k = size_t(c.class_index);
                    page.class_colours.push_back(own_colours && s.colour_by_class && !palette.classes.empty()
                                                     ? palette.classes[k % palette.classes.size()] : palette.cross);
                }
                number[size_t(c.class_index)] = at->second;
            }
        return number;
    };
    std::vector<uint32_t> class_number = numbers(centres, classes, !cmp);
    std::vector<uint32_t> truth_number = cmp ? numbers(cmp->truth.items, cmp->truth.classes, false) : std::vector<uint32_t>();
    if (cmp) page.kind_colours = {palette.classes.begin(), palette.classes.end()};  // tp, fp, fn
    auto detection = [&](size_t k) {
        const bool fn = k >= centres.size();
        const Detection& c = fn ? cmp->truth.items[missed[k - centres.size()]] : centres[k];
        Marker m = marker_of(c.x, c.y, c.angle);
        bool inside = !c.invalid && !c.filtered && marker_inside(m, plan.width, plan.height);
        // On a reduced picture, the pixel that covers the centre.
        int32_t col = view.reduced() && inside ? int32_t(view.column_of(m.x)) : m.x;
        int32_t row = view.reduced() && inside ? int32_t(view.row_of(m.y)) : m.y;
        const std::vector<uint32_t>& number = fn ? truth_number : class_number;
        uint32_t class_index = c.class_index >= 0 ? number[size_t(c.class_index)] : 0;
        uint32_t kind = !cmp ? 0 : fn ? kFnColour : compared_colour(*cmp, k);
        const float x = float(c.x * plan.to_level0), y = float(c.y * plan.to_level0);
        return PageDetection{{x, y, report_angle(c.angle)}, c.invalid ? 0 : col, c.invalid ? 0 : row, inside,
                             c.invalid || c.filtered, class_index, kind};
    };
    // Rings in the picture's level-0 pixels as the file gives them (positions), not as drawn.
    auto rings_of = [](const Detections& d, size_t k, std::vector<uint32_t>& words) {
        const size_t at = words.size();
        words.push_back(0);
        if (k + 1 >= d.ring_of.size()) return;
        for (uint64_t r = d.ring_of[k]; r < d.ring_of[k + 1]; ++r) {
            const uint64_t from = r ? d.ring_end[r - 1] : 0, to = d.ring_end[r];
            ++words[at];
            words.push_back(uint32_t(to - from));
            words.push_back(r < d.holes.size() && d.holes[r] ? 1 : 0);
            for (uint64_t v = from; v < to; ++v) {
                words.push_back(float_bits(d.positions[v].x));
                words.push_back(float_bits(d.positions[v].y));
            }
        }
    };
    PageOutlines page_outlines;
    if (outlines)
        page_outlines = [&](size_t k, std::vector<uint32_t>& words) {
            if (k < centres.size()) rings_of(*outlines, k, words);
            else if (!cmp->truth.positions.empty()) rings_of(cmp->truth, missed[k - centres.size()], words);
            else words.push_back(0);
        };
    std::string error;
    if (!write_zoom_detections(folder_fd, centres.size() + missed.size(), detection, class_names, cmp != nullptr,
                               view.width, view.height, page_outlines, error))
        return error;
    return "";
}

// A zoomable review: the folder built beside its target, its pyramids in the same banded pass, then
// the page and its data; the folder replaces the target only when all of it is written, together
// with the files `beside` it (written already). With `outlines` (the detections', or null), the
// folder keeps them for the page's GeoJSON export. Empty, or the failure naming its file.
std::string write_zoom(const ReviewJob& job, const ReviewSettings& s, std::vector<Detection>& centres,
                       const std::vector<DetectionClass>& classes, Detections* outlines,
                       EightBitReader& in, const MarkPlan& plan, const View& view, bool gray, const std::string& page_dir,
                       const Palette& palette, Companions& companions, const Comparison* cmp) {
    // The review's id: the same files give the same id, and so keep their flags.
    ZoomPage page;
    std::vector<std::string> inputs;
    for (const std::string& f : {job.image, job.centres, job.truth})
        if (!f.empty() && f != "-") inputs.push_back(f);
    std::string id, hash_error;
    auto hash = [&] {
        try {
            if (!hash_files(inputs, id, hash_error)) id.clear();
        } catch (const std::bad_alloc&) {
            id.clear();  // the page then goes by the folder's name
        }
    };
    OutputFolder folder;
    FolderRefusal refusal = folder_create(job.output, folder);
    if (refusal != FolderRefusal::none)
        return refusal == FolderRefusal::failed ? job.output + ": cannot create the folder: " + errno_text()
                                                : folder_refusal(job.output);
    std::string read_error, write_error;
    write_error = write_page_detections(folder.fd, centres, classes, outlines, cmp, plan, view, s, palette, page);
    if (!write_error.empty()) {
        folder_discard(folder);
        return job.output + ": " + write_error;
    }
    release(centres);  // the report, where asked, is written already
    if (outlines) outlines->positions = {};
    // Beside the picture's pass (the inputs are read once more, in the cache), or after it where the
    // pool has no thread to give; waited for on every path, an exception's too.
    TaskGroup hashing;
    bool beside = hashing.start(hash);
    ZoomTiles tiles;
    ZoomSettings zoom = s.zoom;
    zoom.display = view.display;
    std::unique_ptr<BandSink> sink = zoom_writer(folder.fd, view.width, view.height, gray ? kGray : kRgb, palette, zoom, tiles, write_error);
    bool ok = sink && write_picture(in, nullptr, sink.get(), plan, view, palette, read_error, write_error) &&
              sink->finish(write_error);
    if (!beside) hash();
    hashing.wait();
    if (ok) {
        page.id = id.empty() ? std::filesystem::path(job.output).filename().string() : id;
        page.title = std::filesystem::path(job.image).filename().string();
        page.half_length = s.half_length;
        page.bar = palette.cross;
        page.axis = palette.axis;
        ok = write_zoom_page(folder.fd, page_dir, tiles, page, write_error);
    }
    if (!ok) {
        folder_discard(folder);
        if (!read_error.empty()) return display_name(job.image) + ": " + read_error;
        return job.output + ": " + write_error;
    }
    errno = 0;
    size_t failed = 0;
    if (!folder_commit_with(folder, companions.files.data(), companions.files.size(), &failed))
        return failed < companions.files.size() ? companions.names[failed] + ": cannot write: " + errno_text()
                                             : job.output + ": cannot put the folder in place: " + errno_text();
    return "";
}


// The stored level a slide is read from for `max_size` (0: level 0): the smallest whose longer side
// is at least max_size. Only a whole slide's levels are the scanner's own; the pyramids this tool
// writes are read from level 0 and reduced by the one rule.
uint32_t slide_level_for(const ImageInfo& info, uint32_t max_size) {
    if (max_size == 0 || info.levels.size() < 2 || (info.format != ImageFormat::slide && info.vendor.empty()))
        return 0;
    uint32_t k = 0;
    for (uint32_t i = 1; i < info.levels.size(); ++i)
        if (std::max(info.levels[i].width, info.levels[i].height) >= max_size) k = i;
    return k;
}

// Detections in level-0 pixels to the pixels of a level `downsample` times smaller.
void to_level(Detections& found, double downsample) {
    for (Detection& c : found.items) {
        c.x = float(c.x / downsample);
        c.y = float(c.y / downsample);
        if (c.half_length > 0) c.half_length = std::max<int32_t>(1, int32_t(std::lround(c.half_length / downsample)));
    }
    for (uint64_t i = 0; i < found.vertices.size(); ++i) {
        Vertex& v = found.vertices[i];
        v.x = int32_t(std::floor((v.x + 0.5) / downsample));
        v.y = int32_t(std::floor((v.y + 0.5) / downsample));
    }
}

// A table with a frame column on one page of a stack: the rows of other frames are left out, as
// filtered; the line that says so, or "" where the table has no frames.
std::string frame_rows_alone(Detections& found, const StackLayout& layout, uint32_t page) {
    if (std::none_of(found.frames.begin(), found.frames.end(), [](int64_t t) { return t >= 0; })) return "";
    const int64_t frame = page / ((layout.slices_as_frames ? 1 : layout.slices) * layout.channels);
    uint64_t mine = 0, others = 0;
    for (size_t k = 0; k < found.items.size(); ++k) {
        Detection& d = found.items[k];
        if (d.filtered || d.invalid) continue;
        if (found.frames[k] == frame) {
            ++mine;
            continue;
        }
        d.filtered = true;
        ++found.filtered, ++others;
        if (d.class_index >= 0) --found.classes[size_t(d.class_index)].count;
    }
    return "the rows of frame " + std::to_string(frame) + " alone (page " + std::to_string(page) + "), " +
           std::to_string(mine) + " of " + std::to_string(mine + others) +
           "; an output of frames (.tif, .mp4, a folder) marks each frame with its own";
}

// What one picture's review carries from one step to the next.
struct PictureRun {
    PictureRun(const ReviewJob& j, const ReviewSettings& settings) : job(j), s(settings) {}
    const ReviewJob& job;
    const ReviewSettings& s;
    OutputChoice kind;
    bool gray = false;
    std::string page_dir;  // of a .zoom: the page's files
    ReviewOutcome o;
    // The picture.
    EightBitOptions image;
    StackLayout layout;  // of a stack, one of whose pages is the picture
    bool stack = false;
    EightBitReader in;
    ImageInfo level0;  // a slide's level 0, where the picture is read from a smaller level
    double to_level0 = 1;
    uint32_t width = 0, height = 0;
    View view;
    // The detections, their comparison with a truth, and how they are marked.
    Detections found;
    DetectionOptions read;
    std::unique_ptr<Comparison> cmp;
    Palette palette;
    std::vector<Mark> class_outlines;
    MarkPlan plan;
    bool page_outlines = false;  // a .zoom keeps the detections' outlines for its GeoJSON export
};

// A note's lines, each a warning.
void add_note_lines(const std::string& note, std::vector<std::string>& warnings) {
    for (size_t at = 0; at < note.size();) {
        size_t end = std::min(note.find('\n', at), note.size());
        warnings.push_back(note.substr(at, end - at));
        at = end + 1;
    }
}

// What the output is, and for a .zoom its page and whether its folder may be replaced. "" or why not.
std::string choose_picture_output(PictureRun& r) {
    const std::string& output = r.job.output;
    r.kind = choose_output(output, output == "-" ? r.job.format : "");
    if (r.kind.kind == OutputKind::unknown || takes_frames(r.kind.kind))
        return output + ": the output name must end in " + output_endings();
    r.gray = r.s.gray || r.kind.gray_only;
    if (r.kind.kind != OutputKind::zoom) return "";
    std::string error;
    r.page_dir = find_review_page(error);
    if (r.page_dir.empty()) return output + ": " + error;
    return folder_refusal(output);
}

// The picture opened: a stack's frame at the page of its channel, a slide at the level that
// --max-size asks for. "" or why not.
std::string open_picture(PictureRun& r) {
    const ReviewJob& job = r.job;
    const ReviewSettings& s = r.s;
    std::string error;
    r.image = s.image;
    r.image.rgb = !r.gray;
    // A stack's frame: the page of its channel, and its rows alone (frame_rows_alone).
    if (s.frame >= 0 && !read_stack_layout(job.image, r.layout, error)) return job.image + ": " + error;
    if (s.frame >= 0) {
        if (s.frame >= int64_t(r.layout.time_points()) || s.channel >= r.layout.channels)
            return job.image + ": --frames " + std::to_string(s.frame) + ": it has frames 0 to " +
                   std::to_string(r.layout.time_points() - 1) + " and " + std::to_string(r.layout.channels) +
                   (r.layout.channels == 1 ? " channel" : " channels");
        r.image.page = r.layout.page_of(uint32_t(s.frame), s.channel);
    }
    if (!r.in.open(job.image == "-" ? "/dev/stdin" : job.image, r.image, error))
        return display_name(job.image) + ": " + error;
    // A slide reviewed at --max-size N is read from its smallest stored level at least N on its
    // longer side, the table in level-0 pixels divided by that level's downsample.
    r.level0 = r.in.info();
    if (uint32_t k = slide_level_for(r.level0, s.max_size); k > 0 && r.image.level == 0 && job.labels.empty() &&
                                                              job.truth.empty()) {
        r.image.level = k;
        if (!r.in.open(job.image, r.image, error)) return display_name(job.image) + ": " + error;
        r.to_level0 = r.level0.levels[k].downsample;
    }
    if (std::string n = r.in.orientation_note(); !n.empty()) r.o.warnings.push_back(display_name(job.image) + ": " + n);
    // A centres file is an array file too, which the image layer would read as a 3n + 1 x 1 picture:
    // given as the picture (the two files swapped, say), it is refused.
    if (uint32_t records = centres_file_records(r.in.file_reader()); records > 0)
        return job.image + ": a centres file (" + std::to_string(records) +
               " records), not a picture: give the picture first, then its centres";
    r.width = r.in.info().width, r.height = r.in.info().height;
    // Its layout from the file once more: a pipe or a FIFO, read once, is one picture.
    std::error_code regular_error;
    const ImageInfo& info = r.in.info();
    r.stack = job.labels.empty() && (s.frame >= 0 || (info.pages > 1 && std::filesystem::is_regular_file(job.image, regular_error)));
    if (r.stack && s.frame < 0 && !read_stack_layout(job.image, r.layout, error)) return job.image + ": " + error;
    if (info.pages > 1 && s.frame < 0)
        r.o.warnings.push_back(display_name(job.image) + ": page " + std::to_string(info.page) + " of " +
                               std::to_string(info.pages) + " (--page 0 to " + std::to_string(info.pages - 1) +
                               " to choose)");
    return "";
}

// The view written, and whether the output can hold it or viewers open it. "" or why not.
std::string choose_view(PictureRun& r) {
    const ReviewSettings& s = r.s;
    const OutputChoice& kind = r.kind;
    const std::string& output = r.job.output;
    r.view = make_view(r.width, r.height, s.max_size, s.thickness, s.mark_outline);
    const View& view = r.view;
    if (kind.format == ImageFormat::array && (view.width > 65535 || view.height > 65535))
        return output + ": the picture is " + std::to_string(view.width) + " x " + std::to_string(view.height) +
               " pixels, and an array file holds at most 65535 on each side: write a .png or .tif, or reduce it "
               "with --max-size 65535";
    if (kind.kind == OutputKind::picture && (kind.format == ImageFormat::png || kind.format == ImageFormat::tiff) &&
        !s.pyramid && (uint64_t(view.width) * view.height > (uint64_t(1) << 31) || view.width > 32767 || view.height > 32767))
        r.o.warnings.push_back(output + ": " + std::to_string(view.width) + " x " + std::to_string(view.height) +
                               " pixels is past what most viewers open (2^31 pixels, 32767 a side): OUT.zoom gives a "
                               "zoomable review for the browser, OUT.ome.tif a pyramid for slide viewers");
    return "";
}

// The detections, from a table or a label image, in the pixels of the picture read. "" or why not.
std::string read_found(PictureRun& r) {
    const ReviewJob& job = r.job;
    const ReviewSettings& s = r.s;
    DetectionOptions& read = r.read;
    Detections& found = r.found;
    read = s.detections;
    read.table.picture = calibration_of(r.level0);  // the level the table is in
    read.outlines = s.outlines && !r.gray;
    read.source_values = !job.report.empty();
    // The page's GeoJSON export gives the outlines back as the file has them.
    r.page_outlines = r.kind.kind == OutputKind::zoom && s.outlines;
    read.positions = !job.truth.empty() || r.page_outlines;  // a comparison's pixel sets
    if (read.source_values) found.source = std::make_shared<SourceValues>();
    if (s.flip_y) read.table.flip_height = r.to_level0 == 1 ? r.height : r.level0.height;
    read.table.read_frames = r.stack;
    if (r.stack && !read.table.frame_interval && r.layout.frame_interval > 0)
        read.table.frame_interval = r.layout.frame_interval;
    std::string note, error;
    if (job.labels.empty()) {
        bool table_read = false;
        try {
            table_read = read_detections(job.centres, read, found, note, error);
        } catch (...) {  // the table's failure, not the picture's
            error = display_name(job.centres) + ": " + exception_text(std::current_exception());
        }
        if (!table_read) return error;
        add_note_lines(note, r.o.warnings);
    } else if (!read_label_image(job.labels, r.width, r.height, found, error)) {
        return error;
    }
    if (r.stack) {
        if (std::string line = frame_rows_alone(found, r.layout, r.in.info().page); !line.empty())
            r.o.warnings.push_back(display_name(job.centres) + ": " + line);
    }
    if (found.scattered_labels * 2 > found.sized_labels && found.scattered_labels >= 2)
        r.o.warnings.push_back(job.labels + ": warning: " + std::to_string(found.scattered_labels) + " of its " +
                               std::to_string(found.sized_labels) +
                               " objects spread over more than ten times the area their pixels cover: it looks like a "
                               "picture, not a label image (each object's number on its own pixels, 0 the "
                               "background)");
    if (s.flip_y && !job.labels.empty())
        for (Detection& c : found.items) c.y = float(double(r.height) - double(c.y));
    if (r.to_level0 != 1) to_level(found, r.to_level0);
    return "";
}

// With a truth: it is read and matched with the detections. False with the outcome's error (and
// status) set.
bool compare_found(PictureRun& r) {
    const ReviewJob& job = r.job;
    ReviewOutcome& o = r.o;
    if (job.truth.empty()) return true;
    r.cmp = std::make_unique<Comparison>();
    Comparison& cmp = *r.cmp;
    std::string note, error;
    if (!read_truth(job.truth, r.read, r.s.truth, r.width, r.height, cmp, note, error)) {
        o.error = error;  // naming the file
        return false;
    }
    add_note_lines(note, o.warnings);
    if (cmp.truth.items.size() == cmp.truth.filtered)
        o.warnings.push_back(display_name(job.truth) + ": the truth holds no objects, so every prediction is an fp");
    int compared = compare_with_truth(r.found, job.labels, cmp, r.width, r.height, r.s.truth, error);
    if (compared != 0) {
        o.error = error;  // naming its file, or why the two cannot be compared
        if (compared == kCompareUsage) o.status = kReviewUsage;
        return false;
    }
    o.comparison = match_summary(cmp.matching);
    add_counts(o.counts, cmp.matching);
    ClassPairs pairs;
    const bool classes = !r.found.classes.empty() && !cmp.truth.classes.empty();
    if (classes) count_class_pairs(cmp.matching, r.found, cmp.truth, pairs);
    cmp.metrics = metrics_json(cmp.matching, classes ? &pairs : nullptr, r.s.truth.match, r.s.truth.version);
    return true;
}

// The marks' plan in the classes' colours (a comparison's kinds win over them); the counts and
// the warnings of what is not marked.
void plan_picture(PictureRun& r) {
    const ReviewSettings& s = r.s;
    const std::vector<Detection>& centres = r.found.items;
    ReviewOutcome& o = r.o;
    r.palette = s.palette;
    std::vector<uint32_t> class_index =
        class_colours(r.found.classes, s.colour_by_class && !r.cmp, !s.palette_given, r.palette, o.warnings);
    std::vector<Mark> class_bars;
    for (uint32_t colour : class_index) {
        class_bars.push_back(Mark(MarkKind::bar, colour));
        r.class_outlines.push_back(Mark(MarkKind::object_outline, colour));
    }
    r.plan = r.cmp ? plan_compared(r.found, *r.cmp, r.width, r.height, s.half_length, s.centre_pixel, s.truth, r.palette)
                   : plan_marks(centres, class_bars, r.width, r.height, s.half_length, s.centre_pixel);
    r.plan.to_level0 = r.to_level0;
    o.centres = centres.size() - r.found.filtered;
    o.marked = r.plan.markers.size();
    for (const Detection& c : centres)
        if (c.invalid && o.invalid++ < kOutsideListed) o.invalid_lines.push_back(c.line);
    o.outside.assign(r.plan.outside.begin(), r.plan.outside.begin() + std::min(r.plan.outside.size(), kOutsideListed));
    o.hints = outside_hints(centres, r.width, r.height, r.read.table.picture);
    if (centres.empty() && !r.job.labels.empty())
        o.warnings.push_back(r.job.labels + ": no objects: every pixel of the label image is 0 (the background), so "
                                            "nothing is marked");
    else if (centres.empty())
        o.warnings.push_back(display_name(r.job.centres) + ": no detections: the table holds no rows, so nothing is marked");
    else if (o.centres == 0)
        o.warnings.push_back(display_name(r.job.centres) + ": --where kept none of the " +
                             std::to_string(r.found.filtered) + " detections" + where_values_text(r.read, r.found));
}

// The objects' outlines in the plan: a comparison's FNs, a label image's objects, or the rings
// of a table's. "" or why not.
std::string plan_outlines(PictureRun& r) {
    const ReviewJob& job = r.job;
    const ReviewSettings& s = r.s;
    Detections& found = r.found;
    std::vector<Detection>& centres = found.items;
    std::string error;
    // Source rows a later band may ask for again: the thickness, in source rows of a view.
    const uint32_t per_row = uint32_t((uint64_t(r.height) + r.view.height - 1) / r.view.height);
    const uint32_t keep_back = (r.view.display.before() + 1) * per_row + 2;
    if (r.cmp && !r.gray) {
        r.plan.truth_outlines = fn_outlines(*r.cmp, keep_back, error);
        if (!r.plan.truth_outlines && !error.empty()) return job.truth + ": " + error;
    }
    if (r.cmp && !r.page_outlines) {
        found.positions = {};
        r.cmp->truth.positions = {};
    }
    if (!r.read.outlines && !(s.outlines && !r.gray && !job.labels.empty())) return "";
    if (!job.labels.empty()) {
        r.plan.outlines = label_outlines(job.labels, Mark(MarkKind::object_outline), keep_back, s.flip_y, error);
        return r.plan.outlines ? "" : job.labels + ": " + error;
    }
    std::vector<Mark> values;
    // A detection left out draws no outline either.
    for (size_t k = 0; k < centres.size(); ++k) {
        int32_t c = centres[k].class_index;
        values.push_back(centres[k].filtered ? Mark()
                         : r.cmp ? Mark(MarkKind::object_outline, compared_colour(*r.cmp, k))
                         : c >= 0 && size_t(c) < r.class_outlines.size() ? r.class_outlines[size_t(c)]
                                                                          : Mark(MarkKind::object_outline));
    }
    // The markers are all the picture needs: the detections go before the rings' plan is made
    // beside them.
    if (r.kind.kind != OutputKind::zoom && job.report.empty()) release(centres);
    Detections rings;
    rings.ring_of = r.page_outlines ? found.ring_of : std::move(found.ring_of);
    rings.ring_end = r.page_outlines ? found.ring_end : std::move(found.ring_end);
    rings.vertices = std::move(found.vertices);
    r.plan.outlines = ring_outlines(std::move(rings), values, keep_back);
    return "";
}

ReviewOutcome mark_picture(const ReviewJob& job, const ReviewSettings& s) {
    PictureRun r(job, s);
    ReviewOutcome& o = r.o;
    if (std::string why = choose_picture_output(r); !why.empty()) return failed(why);
    if (std::string why = open_picture(r); !why.empty()) return failed(why);
    if (std::string why = choose_view(r); !why.empty()) return failed(why);
    if (std::string why = read_found(r); !why.empty()) return failed(why);
    if (!compare_found(r)) return std::move(o);
    plan_picture(r);
    if (std::string why = plan_outlines(r); !why.empty()) return failed(why);
    if (s.mark_outline && r.gray)
        o.warnings.push_back(job.output + ": --mark-outline rings marks in colour outputs only; this one is gray");
    Comparison* cmp = r.cmp.get();
    if (r.kind.kind == OutputKind::zoom) {
        // A label image's outlines for the page's export: its objects' pixels' edges.
        std::string error;
        if (r.page_outlines && !job.labels.empty() && !read_label_rings(job.labels, s.flip_y, r.found, error))
            return failed(error);
        const bool zoom_outlines = r.page_outlines && (!r.found.ring_end.empty() || (cmp && !cmp->truth.ring_end.empty()));
        // The report and the metrics first, then the folder; all are committed together.
        Companions beside;
        o.error = companions_written(job, r.found, r.plan, cmp, beside);
        if (o.error.empty())
            o.error = write_zoom(job, s, r.found.items, r.found.classes, zoom_outlines ? &r.found : nullptr, r.in, r.plan,
                                 r.view, r.gray, r.page_dir, r.palette, beside, cmp);
    } else {
        if (job.report.empty()) release(r.found.items);  // the markers are all the picture needs
        o.error = write_outputs(job, s, r.found, r.in, r.plan, r.view, r.kind, r.gray, r.palette, cmp);
    }
    if (!o.error.empty()) return std::move(o);
    if (r.plan.outlines && !r.plan.outlines->error.empty()) return failed(job.labels + ": " + r.plan.outlines->error);
    if (std::string n = r.in.note(); !n.empty()) o.warnings.push_back(display_name(job.image) + ": " + n);
    o.status = o.marked == o.centres ? kReviewMarked : kReviewOutside;
    return std::move(o);
}

}  // namespace

ReviewOutcome review_picture(const ReviewJob& job, const ReviewSettings& settings) {
    try {
        return mark_picture(job, settings);
    } catch (...) {
        return failed(display_name(job.image), exception_text(std::current_exception()));
    }
}

std::string summary_line(const ReviewOutcome& o) {
    std::string s = "marked " + std::to_string(o.marked) + " of " + std::to_string(o.centres) +
                    (o.centres == 1 ? " centre" : " centres");
    uint64_t outside = o.centres - o.marked - o.invalid;
    if (outside > 0) {
        s += "; " + std::to_string(outside) + " outside the image:";
        for (size_t i = 0; i < o.outside.size(); ++i)
            s += std::string(i ? ", " : " ") + "record " + std::to_string(o.outside[i].index) + " at (" +
                 std::to_string(o.outside[i].column) + ", " + std::to_string(o.outside[i].row) + ")";
        if (outside > o.outside.size()) s += " and " + std::to_string(outside - o.outside.size()) + " more";
    }
    if (o.invalid > 0) {
        s += "; " + std::to_string(o.invalid) + (o.invalid == 1 ? " invalid row" : " invalid rows") + " skipped, line";
        s += o.invalid_lines.size() == 1 ? "" : "s";
        for (size_t i = 0; i < o.invalid_lines.size(); ++i) s += (i ? ", " : " ") + std::to_string(o.invalid_lines[i]);
        if (o.invalid > o.invalid_lines.size()) s += " and " + std::to_string(o.invalid - o.invalid_lines.size()) + " more";
    }
    if (!o.hints.empty()) s += "; " + o.hints;
    if (!o.comparison.empty()) s += "; " + o.comparison;
    return s;
}

std::string outside_hints(const std::vector<Detection>& centres, uint32_t width, uint32_t height,
                          const std::optional<Calibration>& calibration) {
    uint64_t valid = 0, outside = 0;
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Detection& c : centres) {
        if (c.invalid || c.filtered) continue;
        ++valid;
        outside += !marker_inside(marker_of(c.x, c.y, c.angle), width, height);
        x0 = std::min<double>(x0, c.x), x1 = std::max<double>(x1, c.x);
        y0 = std::min<double>(y0, c.y), y1 = std::max<double>(y1, c.y);
    }
    if (valid < 3 || outside == 0 || outside * 10 < valid) return "";
    // Every centre inside once each is mapped so.
    auto all_fit = [&](auto map) {
        for (const Detection& c : centres) {
            if (c.invalid || c.filtered) continue;
            auto [x, y] = map(double(c.x), double(c.y));
            if (!(x >= 0 && y >= 0 && x < double(width) && y < double(height))) return false;
        }
        return true;
    };
    std::string s = "the table spans x " + short_number(x0) + " to " + short_number(x1) + ", y " + short_number(y0) +
                    " to " + short_number(y1) + " and the picture is " + std::to_string(width) + " x " + std::to_string(height);
    std::vector<std::string> causes;
    if (all_fit([](double x, double y) { return std::pair{y, x}; }))
        causes.push_back("x and y swapped (--columns with y first)");
    std::vector<double> factors;
    if (calibration && !calibration->bare_dpi && calibration->x != 1) factors.push_back(calibration->x);
    for (double f : {2.0, 4.0, 8.0, 0.5, 0.25, 0.125}) factors.push_back(f);
    for (double f : factors)
        if (all_fit([f](double x, double y) { return std::pair{x / f, y / f}; })) {
            causes.push_back("a table " +
                             (f > 1 ? short_number(f) + " times too large" : short_number(1 / f) + " times too small") +
                             " (--pixel-size " + short_number(f) + ")");
            break;
        }
    if (causes.empty()) return s;
    s += "; every centre fits with ";
    for (size_t i = 0; i < causes.size(); ++i) s += (i ? ", or " : "") + causes[i];
    return s;
}
