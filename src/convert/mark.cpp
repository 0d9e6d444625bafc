// arrayconv mark: a picture and its centres to a colour review picture, or whole folders of them.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>

#include "convert/common.h"
#include "platform/pool.h"
#include "platform/version.h"
#include "review/batch.h"
#include "review/frames.h"
#include "review/output_kind.h"
#include "review/same_files.h"
#include "review/review.h"
#include "convert/detection_options.h"
#include "platform/folder.h"
#include "convert/table_options.h"

namespace {

// Shown by --help ahead of the table and detection footers, which add_mark appends. The bar's
// range is not symmetric: with L = 3 it runs from 3 before the centre to 2 after it, six pixels.
// The exit statuses listed here are a promise to scripts, so a change to the returned statuses has
// to be made here too.
const char kMarkFooter[] =
    "\n"
    "One picture: arrayconv mark IMAGE CENTRES OUTPUT. A folder: arrayconv mark\n"
    "--out-dir DIR IMAGE..., each table beside its picture as STEM.csv. Anything\n"
    "else: arrayconv mark --manifest JOBS.csv, a CSV with the columns image,\n"
    "centres and output.\n"
    "\n"
    "The markers are centremark's: a cross of bars from L before the centre to L - 1\n"
    "after it, and an axis line of 2L steps at the angle (0 towards growing columns,\n"
    "90 towards smaller row numbers). Every cross is painted, then every axis line,\n"
    "so an axis shows where it crosses a bar. Only the marked pixels change. .arr,\n"
    ".pgm and --gray write the gray picture with the marks at 127; the .arr is byte\n"
    "for byte what image-to-array, centres-to-array and centremark write.\n"
    "\n"
    "Standard error: one line, such as 'marked 5 of 6 centres; 1 outside the image:\n"
    "record 5 at (140, 40)', with the table's extent and what would make every\n"
    "centre fit when many lie outside. Exit status: 0 every centre marked (also an\n"
    "empty table, with a warning), 3 some outside the picture or rows skipped by\n"
    "--skip-invalid (the output is written), 1 failure (the output path is left as\n"
    "it was), 2 wrong usage. Standard input is read only for a path given as -; an\n"
    "OUTPUT of - writes to standard output in --format (default png), where a\n"
    "failure cannot take back what was written.\n";

// Everything the command line can set. Some options write straight into `settings`, `layout` and
// `frames`; those that need parsing stay as text here until drawing_settings, output_settings or
// mark turns them into values. The options hold references to these members, so the object must
// outlive the parse.
struct MarkArgs {
    std::vector<std::string> files;
    ReviewSettings settings;
    // `cross` and `axis` get their defaults in add_marker_options. An empty `centre` means that
    // the centre pixel is not painted in a colour of its own.
    std::string cross, axis, centre, outline = "black", object_outline = "yellow";
    std::string half_length_column;
    std::string labels;
    std::string colour_by = "none";
    std::string palette = kPaletteNames[0];
    std::string range;
    std::string report;
    FolderLayout layout;
    std::string manifest;
    // 0 stands for "not given" and is replaced by cores() wherever a number of threads is needed.
    // The option's check refuses 0, so a user cannot type it.
    unsigned parallel = 0;
    bool quiet = false;
    std::string tile_format = "jpeg";
    std::string compression = "deflate";
    FrameSettings frames;
    std::string frame_range;
    // A value alone cannot tell a default from the same value typed by the user. `--page 0` must
    // keep a multi-page TIFF from being taken as a stack, and a typed --thickness must survive the
    // movie default, so add_mark records whether each was present.
    bool page_given = false, thickness_given = false;
    std::string truth, metrics, tp = "#009e73", fp = "#d55e00", fn = "#56b4e9";
    bool truth_options = false;  // a comparison's option was given
};

// `name` is the option blamed in the message. Throwing ValidationError from inside the command's
// callback makes CLI11 report a bad colour as a usage error, like its own checks.
Rgb colour_option(const std::string& name, const std::string& text) {
    Rgb c;
    std::string error;
    if (!parse_colour(text, c, error)) throw CLI::ValidationError(name, error);
    return c;
}

// For a failure whose message already names its file.
int fail_line(const std::string& line) {
    std::fprintf(stderr, "arrayconv: %s\n", line.c_str());
    return kExitFailed;
}

// Called before the pictures are drawn, and at most once a run: mark_manifest stops at its first
// lossy output, and a folder has a single format.
void warn_jpeg() {
    std::fprintf(stderr, "arrayconv: warning: JPEG's lossy compression smears 1-pixel marks; a PNG or TIFF keeps them exact\n");
}

void print_warnings(const ReviewOutcome& o) {
    for (const std::string& w : o.warnings) std::fprintf(stderr, "arrayconv: %s\n", w.c_str());
}

unsigned cores() { return pool_jobs(); }

// IMAGE CENTRES OUTPUT, or IMAGE OUTPUT with --labels.
ReviewJob single_job(const MarkArgs& a) {
    ReviewJob job;
    job.image = a.files[0];
    // With --labels there are only two files and files[1] is the output, so the centres stay
    // empty. files.back() is the output in both forms. The number of files must have been checked
    // before this is called, since nothing here tests it.
    job.centres = a.labels.empty() ? a.files[1] : "";
    job.output = a.files.back();
    job.report = a.report;
    job.format = a.layout.format;
    job.labels = a.labels;
    job.truth = a.truth;
    job.metrics = a.metrics;
    return job;
}

// Draws one picture to one output, after mark_single has checked the arguments. A failure or a
// usage problem is printed even under --quiet, which silences only the warnings and the summary.
int mark_one(MarkArgs& a) {
    if (a.parallel) pool_set_jobs(a.parallel);
    ReviewJob job = single_job(a);
    // A single picture has no neighbours to share the cores with, so all the threads go to its
    // compression.
    a.settings.encode_threads = a.parallel ? a.parallel : cores();
    ReviewOutcome o = review_picture(job, a.settings);
    if (o.status == kReviewFailed) return fail_line(o.error);
    if (o.status == kReviewUsage) {
        std::fprintf(stderr, "arrayconv: %s\n", o.error.c_str());
        return kExitUsage;
    }
    if (!a.quiet) {
        print_warnings(o);
        std::fprintf(stderr, "%s\n", summary_line(o).c_str());
    }
    // What remains is returned as the exit status unchanged, so these review statuses have to
    // agree with the footer's: 0 when every centre was marked, 3 when some were outside or
    // skipped.
    return o.status;
}

// A stack, a series or a movie: every frame with its own detections.
int mark_frames(MarkArgs& a) {
    // The values are given by position and rely on ReviewJob's members being in the order image,
    // centres, output, report. With --series, files[0] is the pattern that mark put in front of
    // the two paths typed by the user.
    ReviewJob job{a.files[0], a.files[1], a.files[2], a.report};
    job.truth = a.truth;
    job.metrics = a.metrics;
    a.settings.encode_threads = a.parallel ? a.parallel : cores();
    // Movies get marks two pixels wide unless --thickness was typed; a typed `--thickness 1` is
    // kept because the test is on the option's presence and not on its value.
    if (choose_output(job.output).kind == OutputKind::movie && !a.thickness_given) a.settings.thickness = 2;
    FramesOutcome o = review_frames(job, a.settings, a.frames);
    if (o.review.status == kReviewFailed) return fail_line(o.review.error);
    if (!a.quiet) {
        print_warnings(o.review);
        std::fprintf(stderr, "%s\n", frames_summary(o).c_str());
    }
    return o.review.status;
}

// --frames K:K to an output of one picture (not a TIFF, which takes a stack of one frame): that
// frame's picture.
bool one_frame(const MarkArgs& a) {
    // `--frames 3:3` with a .png output is therefore an ordinary single picture made from frame 3.
    // The range text is tested as well as the numbers, since `first` and `last` speak for the user
    // only after mark has parsed that text.
    const OutputChoice kind = choose_output(a.files.back());
    return !a.frame_range.empty() && a.frames.first == a.frames.last && a.frames.series.empty() &&
           !takes_frames(kind.kind) && !(kind.kind == OutputKind::picture && kind.format == ImageFormat::tiff);
}

// Frames are asked for by the output's name, by a frame option, or by a multi-page TIFF written to
// a TIFF without --page.
bool wants_frames(const MarkArgs& a) {
    // This has to come first: one_frame needs a non-empty range, and the next test would send just
    // such a range to the frames path.
    if (one_frame(a)) return false;
    if (!a.frames.series.empty() || frames_output(a.files.back()) || !a.frame_range.empty() || a.frames.channel_given)
        return true;
    // What is left is a TIFF written to a TIFF. is_stack, the one question about the input itself,
    // comes last, so it is asked only when the output and the missing --page already allow a
    // stack.
    const OutputChoice kind = choose_output(a.files.back());
    return kind.kind == OutputKind::picture && kind.format == ImageFormat::tiff && !a.page_given && is_stack(a.files[0]);
}

// Tracks are followed through frames; a picture alone has none to colour.
void refuse_tracks_without_frames(const MarkArgs& a) {
    if (a.settings.colour_by_track)
        throw CLI::ValidationError("--colour-by", "track colours the tracks of a stack, a series or a movie; one picture "
                                                  "has no tracks (--colour-by class colours classes)");
}

// The common end of the folder and manifest modes: it divides the cores and runs the jobs. Checks
// of names and overlaps are the callers' work and must be done before, because the batch starts
// here.
int mark_many(MarkArgs& a, const std::vector<ReviewJob>& jobs) {
    refuse_tracks_without_frames(a);
    if (a.parallel) pool_set_jobs(a.parallel);
    // The threads are split between pictures and compression. With cores() at 8 and two jobs, at
    // most two pictures run at once, so each gets 8 / 2 = 4 encoding threads; with twenty jobs it
    // is 8 / 8 = 1. The inner max avoids a division by zero for an empty list, and the outer one
    // keeps at least one thread when more pictures than cores are asked for.
    BatchSettings batch;
    batch.parallel = a.parallel ? a.parallel : cores();
    // The cores left over by the pictures at once compress each picture's bands.
    a.settings.encode_threads = std::max(1u, cores() / std::max(1u, std::min<unsigned>(batch.parallel, unsigned(jobs.size()))));
    batch.quiet = a.quiet;
    // Descriptor 2 is standard error, where this command writes its messages; standard output
    // plays no part in the answer.
    batch.terminal = ::isatty(2) == 1;
    batch.metrics = a.metrics;
    return run_batch(jobs, a.settings, batch);
}

// The settings of the marks and of the outputs, from their options; throws where one is wrong.
void drawing_settings(MarkArgs& a) {
    // Colours are parsed before the palette on purpose: shared_colours receives `s.palette`
    // further down, so the bar, axis and outline colours must already be in it.
    ReviewSettings& s = a.settings;
    s.palette.cross = colour_option("--cross-colour", a.cross);
    s.palette.axis = colour_option("--axis-colour", a.axis);
    s.palette.mark_outline = colour_option("--mark-outline-colour", a.outline);
    // centremark itself draws nothing for L < 1; a review that shows nothing would pass for one.
    if (s.half_length < 1)
        throw CLI::ValidationError("--half-length", "must be at least 1 (centremark's own rule for L < 1 is to draw "
                                                    "nothing; run centremark for that)");
    // The text has the form COLUMN or COLUMN*FACTOR, and its parsed parts go into the table
    // settings, since the lengths are read along with the centres.
    if (!a.half_length_column.empty()) {
        std::string error;
        if (!parse_length_column(a.half_length_column, s.detections.table, error))
            throw CLI::ValidationError("--half-length-column", error);
    }
    s.palette.object_outline = colour_option("--outline-colour", a.object_outline);
    // The three words become two flags, and "none" leaves both false. Because they come from one
    // text, class and track colouring cannot both be on.
    if (a.colour_by != "class" && a.colour_by != "track" && a.colour_by != "none")
        throw CLI::ValidationError("--colour-by", "is class, track or none, not " + a.colour_by);
    s.colour_by_class = a.colour_by == "class";
    s.colour_by_track = a.colour_by == "track";
    s.centre_pixel = !a.centre.empty();
    if (s.centre_pixel) s.palette.centre = colour_option("--centre-colour", a.centre);
    // An empty list is how an unknown palette name shows itself, so the test below doubles as the
    // check of --palette. It must follow all the colour assignments above.
    s.palette.shared = shared_colours(a.palette, s.palette);
    if (s.palette.shared.empty())
        throw CLI::ValidationError("--palette", "is okabe-ito, tab10 or tol, not " + a.palette);
    // Track colouring takes its colours from the class list, which is therefore replaced by the
    // palette's shared colours.
    if (s.colour_by_track) s.palette.classes = s.palette.shared;
    if (!a.range.empty()) {
        std::string error;
        if (!parse_range(a.range, s.image.range, error)) throw CLI::ValidationError("--range", error);
    }
}

// Turns the texts about output files into settings. It runs for every mode, before it is known
// which kind of output is asked for, so a wrong --tile-format is refused even when no tiles would
// be written.
void output_settings(MarkArgs& a) {
    ReviewSettings& s = a.settings;
    if (!parse_pyramid_compression(a.compression, s.tiff_pyramid.compression))
        throw CLI::ValidationError("--compression", a.compression + " is not one of deflate, jpeg");
    // --quality is one option with three users: the ordinary JPEG writer, the TIFF pyramid here,
    // and the zoom tiles below. The copies are made after the parse, when the value is final.
    s.tiff_pyramid.jpeg_quality = s.write.jpeg_quality;
    if (!parse_tile_format(a.tile_format, s.zoom.format))
        throw CLI::ValidationError("--tile-format", a.tile_format + " is not one of jpeg, png, webp");
    s.zoom.quality = s.write.jpeg_quality;
    s.zoom.threads = a.parallel ? a.parallel : cores();
    // A batch's truths: each picture's by --truth-suffix, or a manifest's truth column.
    const bool truths = !a.truth.empty() || !a.layout.truth_suffix.empty() || !a.manifest.empty();
    // A manifest counts as having truths although it has not been read yet. mark_manifest makes up
    // for this once it has the rows, and refuses comparison options when no row names a truth.
    if (!truths && a.truth_options)
        throw CLI::ValidationError("--truth", "--truth-from, --truth-where, --truth-class, --match-iou, --match-distance, "
                                              "--metrics and the tp, fp and fn colours go with --truth FILE (a folder: "
                                              "--truth-suffix S)");
    // The three comparison colours are parsed only when a truth is possible. Without one, a typed
    // colour has already been refused by the test above, as it belongs to the options that need a
    // truth.
    if (truths) {
        s.truth.tp = colour_option("--tp-colour", a.tp);
        s.truth.fp = colour_option("--fp-colour", a.fp);
        s.truth.fn = colour_option("--fn-colour", a.fn);
        s.truth.version = centremark_version();
    }
}

// The options that go with many pictures, or with one, given to the other.
void refuse_misplaced_options(const MarkArgs& a, bool folder, bool manifest, bool to_stdout) {
    // Runs before the modes part, so each of them can rely on not having been given another mode's
    // options.
    if (folder && manifest) throw CLI::ValidationError("--manifest", "give --out-dir with pictures, or --manifest, not both");
    // Here an option counts as given when its text differs from ".csv" or "png". These literals
    // must stay equal to the defaults in FolderLayout; if a default changed alone, every plain
    // single-picture command would be refused. --format is let through when the picture goes to
    // standard output, where there is no name to take a format from.
    if (!folder && (!a.layout.centres_dir.empty() || a.layout.centres_suffix != ".csv" ||
                    (a.layout.format != "png" && !to_stdout)))
        throw CLI::ValidationError("--out-dir", "--centres-dir, --centres-suffix and --format go with --out-dir "
                                                "(--format also with - as the output)");
    if (!a.labels.empty() && (folder || manifest))
        throw CLI::ValidationError("--labels", "--labels is for one picture; a folder takes --labels-suffix");
    if (!a.layout.labels_suffix.empty() && !folder)
        throw CLI::ValidationError("--labels-suffix", "--labels-suffix goes with --out-dir");
    if ((folder || manifest) && !a.truth.empty())
        throw CLI::ValidationError("--truth", "--truth is for one picture: a folder's pictures take theirs by "
                                              "--truth-suffix S, a manifest's by its truth column");
    if (!a.layout.truth_suffix.empty() && !folder)
        throw CLI::ValidationError("--truth-suffix", "--truth-suffix goes with --out-dir");
    if ((folder || manifest) && !a.report.empty())
        throw CLI::ValidationError("--report", "--report is for one picture; a folder reports a line a picture");
}

// --manifest JOBS.csv: each row's picture to its output.
int mark_manifest(MarkArgs& a) {
    // The order matters: the rows are read, then all name clashes are looked for, then folders are
    // made, and only then are pictures drawn. A manifest with a clash found at the first check
    // therefore leaves no new folders behind.
    if (!a.files.empty()) throw CLI::ValidationError("FILES", "--manifest takes no pictures on the command line");
    std::vector<ReviewJob> jobs;
    std::string error;
    if (!manifest_jobs(a.manifest, jobs, error)) return fail_line(error);
    // The check that output_settings had to put off: one row with a truth is enough for the
    // comparison options to have a meaning.
    if (a.truth_options && std::none_of(jobs.begin(), jobs.end(), [](const ReviewJob& j) { return !j.truth.empty(); }))
        throw CLI::ValidationError("--manifest", "the comparison's options need truths: the manifest has no truth "
                                                 "column, or it is empty in every row");
    // Maps each metrics path to the output that claimed it first. emplace does not replace an
    // existing entry, so when `fresh` is false `it->second` is still the earlier output, and the
    // message can name both. Paths are compared as text, and rows without metrics are left out.
    std::map<std::string, std::string> output_of_metrics;
    for (const ReviewJob& job : jobs)
        if (!job.metrics.empty())
            if (auto [it, fresh] = output_of_metrics.emplace(job.metrics, job.output); !fresh)
                throw CLI::ValidationError("--manifest", it->second + " and " + job.output + " would both have their "
                                                         "metrics in " + job.metrics + ": give them other names");
    if (std::string why = outputs_overlap(jobs, a.manifest); !why.empty())
        throw CLI::ValidationError("--manifest", why);
    // Each output's folder is made, as --out-dir makes its own; relative paths are the working
    // folder's, as on the command line.
    bool made = false;
    for (const ReviewJob& job : jobs) {
        // "out/a.png" has the parent "out", while "a.png" has an empty one, for which there is
        // nothing to create.
        std::filesystem::path folder = std::filesystem::path(job.output).parent_path();
        std::error_code ec;
        // create_directories returns true only when it made something and reports no error for a
        // folder that exists. `made` thus becomes true if at least one folder is new, which
        // decides whether the overlap check is repeated below.
        if (!folder.empty()) made |= std::filesystem::create_directories(folder, ec);
        if (ec) return fail(folder.string(), "cannot create the folder: " + ec.message());
    }
    // Outputs in folders made just now are known only now.
    if (std::string why = made ? outputs_overlap(jobs, a.manifest) : ""; !why.empty())
        throw CLI::ValidationError("--manifest", why);
    // One lossy output is enough for the warning, and the loop ends there so that a long manifest
    // does not repeat it.
    for (const ReviewJob& job : jobs)
        if (choose_output(job.output).lossy && !a.quiet) {
            warn_jpeg();
            break;
        }
    return mark_many(a, jobs);
}

// --out-dir DIR IMAGE...: each picture to DIR/STEM.FORMAT.
int mark_folder(MarkArgs& a) {
    // As with a manifest, every refusal that needs only names comes before the output folder is
    // created, so a usage error found by then leaves the disk as it was.
    if (a.files.empty()) throw CLI::ValidationError("FILES", "--out-dir needs one or more pictures");
    // The empty name makes the format alone decide, since no output path exists yet. Formats that
    // hold frames are refused, because each picture gets one output of its own.
    const OutputChoice kind = choose_output("", a.layout.format);
    if (kind.kind == OutputKind::unknown || takes_frames(kind.kind))
        throw CLI::ValidationError("--format", a.layout.format + " is not one of " + output_endings(false));
    for (const std::string& f : a.files)
        if (f == "-") throw CLI::ValidationError("FILES", "a folder's pictures are files, not standard input");
    std::vector<ReviewJob> jobs;
    std::string error;
    if (!folder_jobs(a.files, a.layout, jobs, error)) throw CLI::ValidationError("--out-dir", error);
    if (std::string why = outputs_overlap(jobs, ""); !why.empty()) throw CLI::ValidationError("--out-dir", why);
    std::error_code ec;
    // True only if the folder is new. An existing folder was already seen as it is by the first
    // overlap check, so the second one is needed only in the other case.
    bool made = std::filesystem::create_directories(a.layout.out_dir, ec);
    if (ec) return fail(a.layout.out_dir, "cannot create the folder: " + ec.message());
    // A folder made just now ("new/../pics") is known only now.
    if (std::string why = made ? outputs_overlap(jobs, "") : ""; !why.empty())
        throw CLI::ValidationError("--out-dir", why);
    if (kind.lossy && !a.quiet) warn_jpeg();
    return mark_many(a, jobs);
}

// IMAGE CENTRES OUTPUT (IMAGE OUTPUT with --labels) to one output of one picture.
int mark_single(MarkArgs& a, bool to_stdout) {
    // Almost all of this is refusal, in an order that lets later tests rely on earlier ones; mark
    // has already made sure of the number of files. Nothing is drawn until mark_one at the end.
    ReviewSettings& s = a.settings;
    refuse_tracks_without_frames(a);
    if (one_frame(a)) {
        // `--frames K:K` and --page would both choose the page, so only one is accepted. The frame
        // and channel then move from the frame settings to the review settings, because this
        // picture is drawn by mark_one and not by mark_frames.
        if (a.page_given) throw CLI::ValidationError("--frames", "--frames K:K chooses the page; give it or --page");
        s.frame = a.frames.first;
        s.channel = a.frames.channel;
    }
    // Standard input can be read only once. With --labels, files[1] is the output, where "-" means
    // standard output, so it is left out of the comparison; the truth test below does the same.
    if (a.labels.empty() && a.files[0] == "-" && a.files[1] == "-")
        throw CLI::ValidationError("FILES", "the picture and the centres cannot both come from standard input");
    if (a.truth == "-" && (a.files[0] == "-" || (a.labels.empty() && a.files[1] == "-")))
        throw CLI::ValidationError("--truth", "the truth and another input cannot both come from standard input");
    // The format text is passed only for standard output. For a named file the ending decides, and
    // an empty format is handed over.
    const OutputChoice kind = choose_output(a.files.back(), to_stdout ? a.layout.format : "");
    // A TIFF is refused here although it is a picture format, and so are movies, zooms and other
    // outputs that are not one picture.
    if (to_stdout && (kind.kind != OutputKind::picture || kind.format == ImageFormat::tiff))
        throw CLI::ValidationError("--format", "standard output takes png, ppm, pgm, jpg or arr, not " + a.layout.format);
    // Descriptor 1 is standard output. Image bytes on a terminal are of no use, so this stops
    // before any work is done.
    if (to_stdout && ::isatty(1) == 1)
        throw CLI::ValidationError("OUTPUT", "- writes the picture to standard output, which is a terminal here: "
                                             "redirect it (> review.png) or pipe it");
    if (kind.kind == OutputKind::unknown)
        throw CLI::ValidationError("OUTPUT", a.files.back() + ": the output name must end in " + output_endings() +
                                                 ", or be - (standard output) with --format; frames go to " +
                                                 output_endings(true, true) + " or a folder (a name ending in /)");
    if (s.pyramid && (kind.kind != OutputKind::picture || kind.format != ImageFormat::tiff))
        throw CLI::ValidationError("--pyramid", "--pyramid goes with a .tif output (an .ome.tif is always a pyramid)");
    // A zoom output is a folder, so its path may already hold something else. An empty answer from
    // folder_refusal means that it can be used; otherwise the text says why not.
    if (kind.kind == OutputKind::zoom)
        if (std::string refusal = folder_refusal(a.files.back()); !refusal.empty())
            throw CLI::ValidationError("OUTPUT", refusal);
    // The single job goes through the same overlap check as a batch, as a list of one, with no
    // manifest to compare against.
    if (std::string why = outputs_overlap({single_job(a)}, ""); !why.empty())
        throw CLI::ValidationError("OUTPUT", why);
    if (kind.lossy && !a.quiet) warn_jpeg();
    return mark_one(a);
}

// Control for the whole command. Option texts become settings first, then misplaced options are
// refused, then the mode is chosen: manifest, folder, frames or one picture. The first two return
// early, so everything after them may assume that `files` describes one job.
int mark(MarkArgs& a) {
    drawing_settings(a);
    output_settings(a);
    bool folder = !a.layout.out_dir.empty(), manifest = !a.manifest.empty();
    // "-" is an output only in the last place of a complete single-picture command: three files,
    // or two with --labels. In the other modes it does not mean standard output.
    const bool to_stdout = !folder && !manifest && a.files.size() == (a.labels.empty() ? 3u : 2u) && a.files.back() == "-";
    refuse_misplaced_options(a, folder, manifest, to_stdout);
    if (manifest) return mark_manifest(a);
    if (folder) return mark_folder(a);
    // Putting the pattern in front gives the usual IMAGE CENTRES OUTPUT, so the count of three
    // below, wants_frames and mark_frames need no special case. `mark --series f_%04d.png c.csv
    // o.mp4` becomes f_%04d.png, c.csv, o.mp4.
    if (!a.frames.series.empty()) {
        // The series stands for the picture: CENTRES OUTPUT.
        if (a.files.size() != 2) throw CLI::ValidationError("FILES", "--series takes CENTRES OUTPUT");
        a.files.insert(a.files.begin(), a.frames.series);
    }
    // Must come before wants_frames, which through one_frame compares `first` with `last`.
    if (!a.frame_range.empty()) {
        std::string error;
        if (!parse_frame_range(a.frame_range, a.frames.first, a.frames.last, error))
            throw CLI::ValidationError("--frames", error);
    }
    // These two counts guard the indexing that follows: wants_frames, single_job and mark_frames
    // read files[0], files[1] and files[2] without testing the size.
    if (!a.labels.empty() && a.files.size() != 2)
        throw CLI::ValidationError("FILES", "with --labels, one picture takes IMAGE OUTPUT: arrayconv mark IMAGE --labels MASK OUTPUT");
    if (a.labels.empty() && a.files.size() != 3)
        throw CLI::ValidationError("FILES", "one picture takes IMAGE CENTRES OUTPUT (or use --out-dir or --manifest)");
    if (wants_frames(a)) {
        if (!a.labels.empty()) throw CLI::ValidationError("--labels", "--labels is for one picture, not frames");
        // A stack's detections are points, and so is any truth but a label image.
        if (!a.truth.empty() && std::isnan(a.settings.truth.match.distance) && !is_picture_path(a.truth))
            throw CLI::ValidationError("--match-distance", "the frames' detections and the truth are points, which pair "
                                                           "by distance alone: give --match-distance D, the farthest in "
                                                           "pixels that a point may lie from its match");
        if (a.files[1] == "-" && a.files[0] == "-")
            throw CLI::ValidationError("FILES", "the picture and the centres cannot both come from standard input");
        return mark_frames(a);
    }
    return mark_single(a, to_stdout);
}

// The options of the marks' look: the markers, their colours and size.
CLI::Option* add_marker_options(CLI::App* cmd, MarkArgs& a) {
    // `s` refers into the shared MarkArgs, so the options bound through it stay valid after this
    // function returns. The same holds for the other functions that add options.
    ReviewSettings& s = a.settings;
    cmd->add_option("-L,--half-length", s.half_length, "half-length of the bars and the axis line")
        ->type_name("N")
        ->capture_default_str();
    // Set before the options are added, because capture_default_str copies the current value into
    // the help text. Assigned later, the help would show an empty default.
    a.cross = "red";
    a.axis = "cyan";
    cmd->add_option("--cross-colour,--cross-color", a.cross, "colour of the bars: #rrggbb or a name")
        ->type_name("C")
        ->capture_default_str();
    cmd->add_option("--axis-colour,--axis-color", a.axis, "colour of the axis line, painted over the bars")
        ->type_name("C")
        ->capture_default_str();
    cmd->add_option("--centre-colour,--center-color", a.centre, "colour of the centre pixel itself (default: none)")
        ->type_name("C");
    cmd->add_flag("--gray,--grey", s.gray, "the gray picture with the marks at 127, as centremark writes it");
    // Returned to add_mark, which needs to know after the parse whether --thickness was typed.
    CLI::Option* thickness = cmd->add_option("--thickness", s.thickness, "marks widened to N pixels for display; the geometry stays (movies: 2)")
        ->check(CLI::Range(1u, kMaxThickness))
        ->type_name("N")
        ->capture_default_str();
    cmd->add_option("--max-size", s.max_size,
                    "reduce the picture so that its longer side is at most N pixels; every pixel that covers a "
                    "mark shows its colour")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    return thickness;
}

// The outlines, the colours by class or track, and the detections' own half-lengths.
CLI::Option* add_outline_options(CLI::App* cmd, MarkArgs& a) {
    // Colours and --colour-by are stored here as plain text. drawing_settings checks them later,
    // so a wrong word passes the parse itself and is refused in the callback.
    ReviewSettings& s = a.settings;
    cmd->add_flag("--outlines", s.outlines,
                  "each object's own outline under the marks: polygon rings, label boundaries (colour outputs)");
    cmd->add_option("--outline-colour,--outline-color", a.object_outline, "colour of the outlines")
        ->type_name("C")
        ->capture_default_str();
    cmd->add_option("--colour-by,--color-by", a.colour_by,
                    "class: the bars (and outlines) in their class's colour, with a legend on standard error; "
                    "track: each track's bars in a colour of its own (frames)")
        ->type_name("class|track|none")
        ->capture_default_str();
    // Returned because a palette typed by the user colours every class, even with the default
    // name, while the untyped default colours only classes without a colour of their own.
    CLI::Option* palette = cmd->add_option("--palette", a.palette,
                    "the colours of classes without one of their own, and of tracks; given, it colours every class")
        ->type_name("okabe-ito|tab10|tol")
        ->capture_default_str();
    cmd->add_option("--labels", a.labels, "a label image (the picture's size, 0 the background) in place of the centres")
        ->type_name("MASK");
    cmd->add_flag("--mark-outline", s.mark_outline, "a one-pixel ring around every mark (colour outputs only)");
    cmd->add_option("--mark-outline-colour,--mark-outline-color", a.outline, "colour of that ring")
        ->type_name("C")
        ->capture_default_str();
    // With Major*0.5 a row whose Major is 40 gets a half-length of 20, in the table's units and
    // not necessarily in pixels.
    cmd->add_option("--half-length-column", a.half_length_column,
                    "each centre's half-length from a column, times FACTOR, in the table's units (Major*0.5)")
        ->type_name("COLUMN[*FACTOR]");
    return palette;
}

// How the picture and its table are read, and the report.
CLI::Option* add_input_options(CLI::App* cmd, MarkArgs& a) {
    ReviewSettings& s = a.settings;
    // In a picture 100 pixels high, a y of 30 becomes 100 - 30 = 70.
    cmd->add_flag("--flip-y", s.flip_y, "y is measured upwards: y becomes the picture's height - y");
    cmd->add_flag("--skip-invalid", s.detections.table.skip_invalid,
                  "draw the rows that can be read; the others are counted, listed and make the status 3");
    cmd->add_option("--report", a.report,
                    "a CSV of every centre: index,x,y,angle,pixel_column,pixel_row,status,table_x,table_y,table_angle,class")
        ->type_name("FILE.csv");
    cmd->add_option("--range", a.range, "16-bit and float pictures to 8 bits: full, auto or LO:HI")
        ->type_name("RANGE");
    // Returned so that add_mark can record its presence: page 0 typed and page 0 by default lead
    // wants_frames to different answers for a multi-page TIFF.
    CLI::Option* page = cmd->add_option("--page", s.image.page, "the page of a multi-page TIFF, from 0")
        ->type_name("N")
        ->capture_default_str();
    cmd->add_option("--level", s.image.level,
                    "a pyramid's level, from 0 (full resolution): a slide's, OME SubIFDs, reduced pages")
        ->type_name("N")
        ->capture_default_str();
    cmd->add_option("--associated", s.image.associated,
                    "a whole slide's associated image (label, macro, thumbnail) as the picture")
        ->type_name("NAME");
    add_orientation_option(*cmd, s.image.apply_orientation);
    // The only quality option; output_settings copies it to the pyramid and zoom settings.
    cmd->add_option("--quality", s.write.jpeg_quality, "JPEG quality")
        ->check(CLI::Range(1, 100))
        ->type_name("Q")
        ->capture_default_str();
    return page;
}

// The tiles of a .zoom and the pyramids for slide viewers.
void add_pyramid_options(CLI::App* cmd, MarkArgs& a) {
    // The two groups only arrange the help. Whether --pyramid suits the output is tested in
    // mark_single, once the output's kind is known.
    ReviewSettings& s = a.settings;
    const char* zoom = "Zoomable reviews (OUTPUT.zoom)";
    cmd->add_option("--tile-size", s.zoom.tile_size, "the tiles' side, without their overlap")
        ->check(CLI::Range(16u, 4096u))
        ->type_name("N")
        ->capture_default_str()
        ->group(zoom);
    cmd->add_option("--tile-format", a.tile_format, "the picture's tiles: jpeg (at --quality), png or webp (at --quality; lossless at 100)")
        ->type_name("F")
        ->capture_default_str()
        ->group(zoom);
    const char* pyramid = "Pyramids for slide viewers (OUTPUT.ome.tif, or OUTPUT.tif --pyramid)";
    cmd->add_flag("--pyramid", s.pyramid, "a .tif output as a tiled pyramid that OpenSlide reads (levels as reduced pages)")
        ->group(pyramid);
    cmd->add_option("--compression", a.compression, "a pyramid's tiles: deflate (exact) or jpeg (at --quality)")
        ->type_name("C")
        ->capture_default_str()
        ->group(pyramid);
}

// The options are only stored here. Which of them may be combined with one picture, a folder or a
// manifest is decided by refuse_misplaced_options.
void add_batch_options(CLI::App* cmd, MarkArgs& a) {
    const char* batch = "Many pictures";
    cmd->add_option("--out-dir", a.layout.out_dir, "write each picture's review to DIR/STEM.FORMAT")
        ->type_name("DIR")
        ->group(batch);
    cmd->add_option("--centres-dir", a.layout.centres_dir, "the tables are in D (default: beside the pictures)")
        ->type_name("D")
        ->group(batch);
    // The suffix replaces the picture's ending: cells.png with the suffix _points.csv looks for
    // cells_points.csv.
    cmd->add_option("--centres-suffix", a.layout.centres_suffix, "the table of STEM.png is STEM + S")
        ->type_name("S")
        ->capture_default_str()
        ->group(batch);
    cmd->add_option("--truth-suffix", a.layout.truth_suffix,
                    "each picture compared with its ground truth STEM + S (such as _truth.csv or _gt_masks.png), "
                    "found where its table is; its metrics beside its output, STEM.metrics.json")
        ->type_name("S")
        ->group(batch);
    cmd->add_option("--labels-suffix", a.layout.labels_suffix,
                    "each picture's label image is STEM + S (such as _cp_masks.png), in place of a table")
        ->type_name("S")
        ->group(batch);
    cmd->add_option("--format", a.layout.format, "the outputs' format: png, tif, jpg, ppm, pgm or arr")
        ->type_name("FORMAT")
        ->capture_default_str()
        ->group(batch);
    cmd->add_option("--manifest", a.manifest, "a CSV with the columns image, centres and output")
        ->type_name("JOBS.csv")
        ->group(batch);
    // The check refuses 0, which keeps 0 free to mean "not given" in MarkArgs.
    cmd->add_option("-j,--jobs", a.parallel,
                    "pictures at once; for one picture, threads compressing it (default: the number of cores)")
        ->check(CLI::PositiveNumber)
        ->type_name("N")
        ->group(batch);
    cmd->add_flag("-q,--quiet", a.quiet, "no summary, no progress; failures are still reported")->group(batch);
}

// Several of these options switch the command to the frames path merely by being typed, as
// wants_frames shows: --series, --channel, and --frames unless it asks for one frame of a single
// picture.
CLI::Option* add_stack_options(CLI::App* cmd, MarkArgs& a) {
    ReviewSettings& s = a.settings;
    const char* stacks = "Stacks and time-lapse";
    FrameSettings& f = a.frames;
    cmd->add_option("--series", f.series, "the frames are the numbered pictures PATTERN (frame_%04d.png): from 0, or 1")
        ->type_name("PATTERN")
        ->group(stacks);
    CLI::Option* channel = cmd->add_option("--channel", f.channel, "the channel of a hyperstack, from 0")
        ->type_name("C")
        ->capture_default_str()
        ->group(stacks);
    // Both ends are included, so 2:5 is four frames. The text is kept and parsed in mark, because
    // either end may be left out.
    cmd->add_option("--frames", a.frame_range, "only frames A to B, from 0, inclusive (A:B, A:, :B)")
        ->type_name("A:B")
        ->group(stacks);
    cmd->add_option("--fps", f.fps, "frames a second of a movie or an animated WebP")
        ->check(CLI::Range(0.01, 1000.0))
        ->type_name("N")
        ->capture_default_str()
        ->group(stacks);
    // The offset is added to the column's value: with NAME-1 a row marked 1 belongs to frame 0,
    // the first one.
    cmd->add_option("--frame-column", s.detections.table.frame_column,
                    "the table's frame column, by name or number; NAME-1 for frames counted from 1")
        ->type_name("NAME[+OFFSET]")
        ->group(stacks);
    // Set through a function instead of a bound variable. The lambda captures `s`, which is itself
    // a reference into the shared MarkArgs, so it still points at a live object when the parse
    // runs.
    cmd->add_option_function<double>(
           "--frame-interval", [&s](double t) { s.detections.table.frame_interval = t; },
           "time between frames, for a table whose frames are times (POSITION_T)")
        ->check(CLI::PositiveNumber)
        ->type_name("T")
        ->group(stacks);
    cmd->add_option("--tails", f.tails, "each track's path over its last N frames, a line under the marks")
        ->type_name("N")
        ->group(stacks);
    return channel;
}

// --truth-from: a named tool, not automatic.
std::string check_truth_from(const std::string& name) {
    // A CLI11 check returns an empty string to accept and a message to refuse. "automatic" may be
    // a name that preset_from_name knows, but it is refused here because the option is meant to
    // name a tool.
    TablePreset p;
    return preset_from_name(name, p) && p != TablePreset::automatic ? std::string() : "is one of imagej, trackmate, skimage, opencv, napari, qupath, cellprofiler, cellpose, none; not " + name;
}

// from_chars stops at the first character that does not fit, so comparing `end` with the end of
// the text refuses "0.5x", and an empty text gives an error code. 0.5 and 1 pass, 0 and 1.5 do
// not; a NaN fails too, since its comparison with 0 is false.
std::string check_match_iou(const std::string& t) {
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() && v > 0 && v <= 1 ? std::string()
                                                                           : "is a number in (0, 1], not " + t;
}

// The comparison with a ground truth: --truth, and the options that go with it (returned).
std::vector<CLI::Option*> add_truth_options(CLI::App* cmd, MarkArgs& a) {
    const char* truth = "Against a ground truth";
    // --truth itself stays out of this list. add_mark counts the listed options to find one typed
    // without a truth, and including --truth would spoil that meaning.
    std::vector<CLI::Option*> truth_options;
    cmd->add_option("--truth", a.truth,
                    "the ground truth: any detections file (read as the predictions are), or a picture file read as labels")
        ->type_name("FILE")
        ->group(truth);
    truth_options.push_back(cmd->add_option("--truth-from", a.settings.truth.from, "the truth's --from, where it differs")
        ->check(check_truth_from)
        ->type_name("TOOL")
        ->group(truth));
    // The value is a list, and a list option in CLI11 would by default go on taking the words
    // after it, including the picture's path. expected(1) limits each use to one value, and
    // TakeAll gathers the values of repeated uses.
    truth_options.push_back(cmd->add_option_function<std::vector<std::string>>(
           "--truth-where",
           [&a](const std::vector<std::string>& list) {
               // The callback receives all the values together, so the list is rebuilt from empty
               // and not added to.
               a.settings.truth.where.clear();
               for (const std::string& text : list) {
                   std::pair<std::string, std::string> pair;
                   if (!parse_where(text, pair)) throw CLI::ValidationError("--truth-where", "takes KEY=VALUE, not " + text);
                   a.settings.truth.where.push_back(pair);
               }
           },
           "keep only truth objects whose property equals VALUE, as --where keeps predictions; several are ANDed")
        ->type_name("KEY=VALUE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(truth));
    truth_options.push_back(cmd->add_option("--truth-class", a.settings.truth.class_key, "the truth's class, as --class names the predictions'")
        ->type_name("COLUMN")
        ->group(truth));
    truth_options.push_back(cmd->add_option("--match-iou", a.settings.truth.match.iou,
                    "regions match where the IoU of their pixels is at least T")
        ->check(check_match_iou)
        ->type_name("T")
        ->capture_default_str()
        ->group(truth));
    // No default is captured for the help. mark treats NaN as "not given" and then refuses to pair
    // points with points, for which a distance is the only measure.
    truth_options.push_back(cmd->add_option("--match-distance", a.settings.truth.match.distance,
                    "points match within D pixels (needed when both sides are points)")
        ->check(CLI::NonNegativeNumber)
        ->type_name("D")
        ->group(truth));
    truth_options.push_back(cmd->add_option("--metrics", a.metrics, "the comparison's counts and figures as JSON")
        ->type_name("FILE.json")
        ->group(truth));
    truth_options.push_back(cmd->add_option("--tp-colour,--tp-color", a.tp, "colour of the matched predictions (TP)")
        ->type_name("C")
        ->capture_default_str()
        ->group(truth));
    truth_options.push_back(cmd->add_option("--fp-colour,--fp-color", a.fp, "colour of the unmatched predictions (FP)")
        ->type_name("C")
        ->capture_default_str()
        ->group(truth));
    truth_options.push_back(cmd->add_option("--fn-colour,--fn-color", a.fn, "colour of the truth objects missed (FN)")
        ->type_name("C")
        ->capture_default_str()
        ->group(truth));
    return truth_options;
}

}  // namespace

// Builds the command and connects it to mark. The functions that add options run first, and four
// of them hand back the options whose mere presence matters later.
void add_mark(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("mark", "A picture and its centres to a colour review picture, or whole folders");
    // Shared with the callback, which runs during the parse after this function has returned. The
    // options refer to members of this object, so it must not be copied or replaced once they are
    // added.
    auto a = std::make_shared<MarkArgs>();
    cmd->add_option("FILES", a->files, "IMAGE CENTRES OUTPUT; with --out-dir the pictures")->type_name("");
    CLI::Option* thickness = add_marker_options(cmd, *a);
    CLI::Option* palette = add_outline_options(cmd, *a);
    CLI::Option* page = add_input_options(cmd, *a);
    add_pyramid_options(cmd, *a);
    add_batch_options(cmd, *a);
    CLI::Option* channel = add_stack_options(cmd, *a);
    std::vector<CLI::Option*> truth_options = add_truth_options(cmd, *a);
    // The last argument also adds --class, so predictions can carry classes for --colour-by and
    // the comparison.
    add_detection_options(*cmd, a->settings.detections, true);
    cmd->footer(std::string(kMarkFooter) + kTableOptionsFooter + kDetectionOptionsFooter);
    // The option pointers are copied into the lambda; the objects belong to the command, which
    // outlives its own callback. Their counts mean something only after parsing, hence the reading
    // here and not above.
    cmd->callback([&status, a, page, thickness, channel, truth_options, palette] {
        // Becomes true if at least one comparison option was typed. This and the other presence
        // flags must be set before mark runs, because its checks read them.
        for (CLI::Option* o : truth_options) a->truth_options |= o->count() > 0;
        a->page_given = page->count() > 0;
        a->settings.palette_given = palette->count() > 0;
        a->thickness_given = thickness->count() > 0;
        a->frames.channel_given = channel->count() > 0;
        status = mark(*a);
    });
}
