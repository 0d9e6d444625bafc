/*
 * Turns a list of pictures or a CSV manifest into review jobs, runs them in parallel and reports
 * on them together. folder_jobs and manifest_jobs only build the job list, and both name a
 * compared picture's metrics file through metrics_beside. run_batch then hands the jobs to
 * run_parallel, and each finished picture goes through one BatchConsole, whose mutex guards the
 * counts, the failures and the output to standard error. The summary and the batch metrics come
 * after the parallel run, because they need the totals of the pictures done.
 */
#include "review/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/fileio.h"
#include "platform/pool.h"
#include "table/records.h"

namespace fs = std::filesystem;

namespace {

// Changes only ASCII letters, whatever the locale, so the bytes of a UTF-8 name pass through
// untouched.
std::string lower(std::string s) {
    for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

}  // namespace

std::string metrics_beside(const std::string& output) {
    fs::path path(output);
    std::string name = path.filename().string();
    // The double endings are tried first because replace_extension drops only the last one:
    // out/a.ome.tif would become out/a.ome.metrics.json instead of out/a.metrics.json. The ending
    // is matched in any case, but the rest of the name keeps its own. A name that is nothing but
    // the ending is left to the general rule.
    for (const char* ending : {".ome.tif", ".ome.tiff"})
        if (name.size() > std::strlen(ending) && lower(name).ends_with(ending)) {
            name.resize(name.size() - std::strlen(ending));
            return (path.parent_path() / (name + ".metrics.json")).string();
        }
    return path.replace_extension(".metrics.json").string();
}

bool folder_jobs(const std::vector<std::string>& images, const FolderLayout& layout, std::vector<ReviewJob>& jobs,
                 std::string& error) {
    jobs.clear();
    // Maps each output to the picture that claimed it, so that a clash can name both pictures.
    std::map<std::string, std::string> image_of_output;
    for (const std::string& image : images) {
        fs::path path(image);
        std::string stem = path.stem().string();
        // The same folder serves the tables, the label images and the truths.
        fs::path centres_dir = layout.centres_dir.empty() ? path.parent_path() : fs::path(layout.centres_dir);
        ReviewJob job;
        job.image = image;
        if (layout.labels_suffix.empty()) {
            job.centres = (centres_dir / (stem + layout.centres_suffix)).string();
            // Marks the table's name as derived, not given by the user; picture_done then explains
            // where it was looked for when it cannot be opened.
            job.centres_beside = true;
        } else {
            job.labels = (centres_dir / (stem + layout.labels_suffix)).string();
        }
        job.output = (fs::path(layout.out_dir) / (stem + "." + layout.format)).string();
        if (!layout.truth_suffix.empty()) {
            job.truth = (centres_dir / (stem + layout.truth_suffix)).string();
            job.metrics = metrics_beside(job.output);
        }
        // The output keeps only the stem, so a.png and a.tif, or x/a.png and y/a.png, collide on
        // out/a.png. emplace leaves the first entry in place, and its picture is named first in
        // the error. Jobs made before the clash stay in the list, so a caller must go by the
        // result.
        auto [it, fresh] = image_of_output.emplace(job.output, image);
        if (!fresh) {
            error = it->second + " and " + image + " would both be written to " + job.output;
            return false;
        }
        jobs.push_back(job);
    }
    return true;
}

bool manifest_jobs(const std::string& manifest, std::vector<ReviewJob>& jobs, std::string& error) {
    jobs.clear();
    InputFile in;
    std::vector<uint8_t> bytes;
    if (!open_input(manifest, in)) {
        error = manifest + ": cannot open it";
        return false;
    }
    DataRead r = read_to_end(in, bytes);
    close_input(in);
    if (r != DataRead::ok) {
        error = manifest + ": not enough memory to read it";
        return false;
    }
    // The view does not own the text, so the buffer has to outlive the reader and stay unchanged
    // while records are read.
    RecordReader records(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::vector<std::string> fields;
    // A false result means either the end of the input or a broken record; only the reader's error
    // text tells them apart, here and in the loop below.
    bool read = records.next(fields);
    if (!read && records.error().empty()) {
        error = manifest + ": empty; it needs a header line naming the columns image, centres and output";
        return false;
    }
    int column[3] = {-1, -1, -1};
    const char* names[3] = {"image", "centres", "output"};
    // Columns are found by name in any order and case, and the first of two equal names wins. A
    // header of Output,image,centres gives column = {1, 2, 0}.
    for (size_t i = 0; read && i < fields.size(); ++i)
        for (int k = 0; k < 3; ++k)
            if (lower(fields[i]) == names[k] && column[k] < 0) column[k] = int(i);
    if (!read || column[0] < 0 || column[1] < 0 || column[2] < 0) {
        error = manifest + ":" + std::to_string(records.line()) +
                ": the header must name the columns image, centres and output: " + records.shown();
        return false;
    }
    int truth = -1;
    for (size_t i = 0; i < fields.size(); ++i)
        if (lower(fields[i]) == "truth" && truth < 0) truth = int(i);
    // The highest index a row must reach. With the columns at 0, 1 and 2, a row of two fields is
    // refused because 2 <= 2. The truth column is left out of it, so a row may stop short of that
    // column and simply has no truth.
    const int last = std::max({column[0], column[1], column[2]});
    for (;;) {
        read = records.next(fields);
        std::string why = records.error();
        if (!read && why.empty()) break;
        if (why.empty() && int(fields.size()) <= last) why = "it has " + std::to_string(fields.size()) + " fields";
        // Runs only when the field count has passed, since it indexes the fields without a check
        // of its own.
        if (why.empty() && (fields[column[0]].empty() || fields[column[1]].empty() || fields[column[2]].empty()))
            why = "a path is empty";
        if (!why.empty()) {
            error = manifest + ":" + std::to_string(records.line()) + ": " + why + ": " + records.shown();
            return false;
        }
        ReviewJob job;
        job.image = fields[column[0]];
        job.centres = fields[column[1]];
        job.output = fields[column[2]];
        if (truth >= 0 && size_t(truth) < fields.size() && !fields[size_t(truth)].empty()) {
            job.truth = fields[size_t(truth)];
            job.metrics = metrics_beside(job.output);
        }
        jobs.push_back(job);
    }
    return true;
}

namespace {

// Rounds to whole seconds before choosing the units, so 59.6 gives "1 min 0 s" and not "60 s".
// From an hour up the seconds are dropped: 3725 gives "1 h 2 min".
std::string duration(double seconds) {
    long s = long(seconds + 0.5);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

// Standard error, shared by the workers: whole lines, and the progress line kept below them.
class BatchConsole {
public:
    BatchConsole(const BatchSettings& b, size_t total)
        : batch_(b), total_(total), start_(std::chrono::steady_clock::now()) {}

    void picture_done(const ReviewJob& job, const ReviewOutcome& o) {
        // Held until the progress line is drawn, so the counts and the lines of two pictures never
        // mix.
        std::lock_guard lock(mutex_);
        ++done_;
        if (o.status == kReviewFailed || o.status == kReviewUsage) {
            ++failed_;
            std::string error = o.error;
            // rfind from position 0 is a test for a prefix: the hint is added only when the table
            // itself could not be opened.
            if (job.centres_beside && error.rfind(job.centres + ": cannot open", 0) == 0)
                error += " (the table looked for beside " + fs::path(job.image).filename().string() +
                         "; --centres-dir and --centres-suffix say where the tables are)";
            failures_.push_back(error);
            line("arrayconv: " + error);
        } else {
            if (o.status == kReviewOutside) ++outside_;
            if (o.centres == 0) ++empty_;
            if (!job.truth.empty()) {
                add_counts(total_counts_, o.counts);
                // The field's text is also the key by which run_batch puts the comparisons back in
                // the order of the jobs, so both places must build it alike.
                compared_.push_back({"\"image\": " + json_string(job.image), o.counts});
            }
            if (!batch_.quiet) {
                for (const std::string& w : o.warnings)
                    if (first_time(w, job)) line("arrayconv: " + w);
                // On a terminal the progress line stands in for a line per picture.
                if (!batch_.terminal) line(job.image + ": " + summary_line(o));
            }
        }
        draw_progress();
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (batch_.terminal && !batch_.quiet) std::fputs("\r\033[K", stderr);
        // Each failure was already printed when it happened, even when quiet; a quiet batch
        // therefore repeats them only when there are several to gather.
        if (!failures_.empty() && (!batch_.quiet || failures_.size() > 1)) {
            std::fprintf(stderr, "arrayconv: %zu %s failed:\n", failures_.size(), failures_.size() == 1 ? "picture" : "pictures");
            for (const std::string& f : failures_) std::fprintf(stderr, "  %s\n", f.c_str());
        }
        if (batch_.quiet) return;
        std::string s = std::to_string(total_) + (total_ == 1 ? " picture" : " pictures") + " in " +
                        duration(elapsed()) + ": " + std::to_string(done_ - failed_) + " written, " +
                        std::to_string(outside_) + " with centres outside, ";
        if (empty_ > 0) s += std::to_string(empty_) + " with no detections, ";
        s += std::to_string(failed_) + " failed";
        std::fprintf(stderr, "%s\n", s.c_str());
        if (!compared_.empty())
            std::fprintf(stderr, "%zu compared with their truths: %s\n", compared_.size(),
                         match_summary(total_counts_).c_str());
    }

    // The figures over the pictures compared, and each one's; null where none was.
    bool compared(Matching& total, std::vector<PartCounts>& each) {
        std::lock_guard lock(mutex_);
        total = total_counts_;
        each = compared_;
        return !compared_.empty();
    }

private:
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // Whether a note is new to the batch: notes that differ only in the picture's or the table's
    // name are one note.
    bool first_time(const std::string& note, const ReviewJob& job) {
        std::string key = note;
        // Whole paths are replaced before the bare file name. The other way round, x/a.png and
        // y/b.png would leave their folders in the key and the same note would appear twice. An
        // empty name is skipped because find would match it forever.
        for (const std::string& name : {job.centres, job.image, fs::path(job.image).filename().string()}) {
            if (name.empty()) continue;
            for (size_t at; (at = key.find(name)) != std::string::npos;) key.replace(at, name.size(), 1, '\x01');
        }
        return seen_.insert(key).second;
    }
    // Clears the progress line first, or the text would be written over it. The caller holds the
    // mutex.
    void line(const std::string& text) {
        if (batch_.terminal && !batch_.quiet) std::fputs("\r\033[K", stderr);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    // At most ten times a second, and for the last picture.
    void draw_progress() {
        if (!batch_.terminal || batch_.quiet) return;
        // The time left assumes the average rate so far: 20 of 100 pictures in 10 s is 2 a second,
        // so 80 more take 40 s.
        double t = elapsed(), rate = t > 0 ? double(done_) / t : 0;
        if (done_ < total_ && t - drawn_at_ < 0.1) return;
        drawn_at_ = t;
        std::string left = rate > 0 ? duration(double(total_ - done_) / rate) : "?";
        std::fprintf(stderr, "\r\033[K%zu of %zu pictures, %.1f a second, %s left", done_, total_, rate, left.c_str());
        std::fflush(stderr);
    }

    BatchSettings batch_;
    size_t total_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    size_t done_ = 0, failed_ = 0, outside_ = 0, empty_ = 0;
    std::vector<std::string> failures_;
    std::set<std::string> seen_;
    // Starting below zero lets the first picture draw at once, however soon it is done.
    double drawn_at_ = -1;
    Matching total_counts_;
    std::vector<PartCounts> compared_;  // in the order they were done
};

}  // namespace

int run_batch(const std::vector<ReviewJob>& jobs, const ReviewSettings& settings, const BatchSettings& batch) {
    BatchConsole console(batch, jobs.size());
    std::atomic<int> worst{kReviewMarked};
    auto one = [&](size_t k, std::string&) {
        // Workers run this at the same time; each call reads its own job and shares only the
        // console and the worst status.
        ReviewOutcome o = review_picture(jobs[k], settings);
        console.picture_done(jobs[k], o);
        int seen = worst.load();
        // Failure (1, or a picture that could not be compared so) outranks centres outside (3),
        // which outranks success (0).
        if (o.status == kReviewUsage) o.status = kReviewFailed;
        auto rank = [](int s) { return s == kReviewFailed ? 2 : s == kReviewOutside ? 1 : 0; };
        // A failed exchange reloads seen, so the ranks are compared again with what another worker
        // stored. A status of 3 that finds 1 already there ends the loop and leaves it.
        while (rank(o.status) > rank(seen) && !worst.compare_exchange_weak(seen, o.status)) {
        }
        return true;  // a picture's failure is counted, and the others go on
    };
    // This thread and up to parallel - 1 workers of the pool take the pictures in turn; where fewer
    // workers can be had, fewer pictures run at once.
    std::string error;
    if (!run_parallel(jobs.size(), batch.parallel, one, error)) {
        std::fprintf(stderr, "arrayconv: %s\n", error.c_str());
        worst = kReviewFailed;
    }
    console.finish();
    Matching total;
    std::vector<PartCounts> each;
    if (!batch.metrics.empty() && console.compared(total, each)) {
        // In the pictures' order, whatever order they were done in.
        std::map<std::string, size_t> order;
        // For a picture listed twice emplace keeps the first position, and the stable sort then
        // leaves its results in the order they were done.
        for (size_t k = 0; k < jobs.size(); ++k) order.emplace("\"image\": " + json_string(jobs[k].image), k);
        std::stable_sort(each.begin(), each.end(),
                         [&](const PartCounts& a, const PartCounts& b) { return order[a.field] < order[b.field]; });
        const std::string text = metrics_json(total, nullptr, settings.truth.match, settings.truth.version, "pictures", &each);
        OutputFile out;
        // Cleared so that the message does not show an error left by an earlier call.
        errno = 0;
        // The steps stop at the first failure, so the file is committed only after its whole text
        // was written.
        bool ok = output_create(batch.metrics, out) &&
                  output_write(out, reinterpret_cast<const uint8_t*>(text.data()), text.size()) && output_commit(out);
        if (!ok) {
            std::fprintf(stderr, "arrayconv: %s: cannot write: %s\n", batch.metrics.c_str(), errno_text().c_str());
            worst = kReviewFailed;
        }
    }
    return worst.load();
}
