/*
 * Registers a subcommand that says what a file is, on standard output. The file's first bytes and
 * its size are read once and judged as an array file; a slide or a picture is then opened and
 * described by its own reader. Everything else, and a picture signature that fails to open
 * although the array check accepts the bytes, falls through to a listing of the array header
 * fields. The exit status is success when a picture was described or when the file is valid as at
 * least one kind of array file.
 */
#include <cstdio>

#include "arrayfile/arraycheck.h"
#include "convert/common.h"
#include "imageio/exif.h"
#include "imageio/image.h"

namespace {

// What a picture is: its format, size and samples.
void print_picture(const std::string& path, const ImageInfo& i, uint64_t size) {
    std::printf("%s\n", path.c_str());
    std::printf("  format        %s%s%s\n", format_name(i.format), i.details.empty() ? "" : ", ", i.details.c_str());
    std::printf("  size          %u x %u pixels\n", unsigned(i.width), unsigned(i.height));
    std::printf("  samples       %s, %s", channels_name(i.channels), sample_name(i.sample));
    // Shown only when the samples use less than their type allows, such as a largest value of 4095
    // in 16-bit samples, where the type would reach 65535. Floats have no such limit to compare
    // with.
    if (!is_float(i.sample) && i.max_value != type_max(i.sample))
        std::printf(" (largest value %u)", unsigned(i.max_value));
    std::printf("\n");
    if (i.pages > 1) std::printf("  pages         %u\n", unsigned(i.pages));
    // An orientation of 0 prints no line, 1 prints that the picture is shown as stored, and any
    // other value prints what viewers do with it.
    if (i.orientation != 0)
        std::printf("  orientation   %u (EXIF): %s%s\n", unsigned(i.orientation),
                    i.orientation == 1 ? "shown as stored" : "viewers show it ", i.orientation == 1 ? "" : orientation_text(i.orientation));
    if (!i.vendor.empty()) std::printf("  vendor        %s\n", i.vendor.c_str());
    // An empty unit means that no pixel size is known. Only a slide says so in words; other
    // formats leave the line out.
    if (!i.unit.empty())
        std::printf("  pixel size    %.6g x %.6g %s\n", i.pixel_width, i.pixel_height, i.unit.c_str());
    else if (i.format == ImageFormat::slide)
        std::printf("  pixel size    not recorded (no openslide.mpp-x and mpp-y)\n");
    if (i.objective_power > 0) std::printf("  objective     %.6gx\n", i.objective_power);
    if (!i.levels.empty()) {
        std::printf("  levels        %zu (reading level %u)\n", i.levels.size(), unsigned(i.level));
        for (size_t k = 0; k < i.levels.size(); ++k)
            std::printf("    level %-5zu %llu x %llu pixels, downsample %.6g\n", k, (unsigned long long)i.levels[k].width,
                        (unsigned long long)i.levels[k].height, i.levels[k].downsample);
    }
    // A slide has this line even when the list is empty, as "none"; another format has it only
    // when there is something to list.
    if (i.format == ImageFormat::slide || !i.associated.empty()) {
        std::string names;
        for (const std::string& n : i.associated) names += (names.empty() ? "" : ", ") + n;
        std::printf("  associated    %s\n", names.empty() ? "none" : names.c_str());
    }
    std::printf("  file size     %llu\n", (unsigned long long)size);
}

int info(const std::string& path, const std::string& associated) {
    uint8_t head[kCentresHeadBytes];
    size_t head_bytes = 0;
    uint64_t size = 0;
    std::string error;
    if (!probe_file(path, head, head_bytes, size, error)) return fail(path, error);
    // Judged before any attempt to open a picture, because the branch below needs both verdicts to
    // decide whether a failed open is final.
    ArrayCheck c = check_array(head, head_bytes, size);
    // Here a failed open is final: a slide, or a request for an associated image, never falls back
    // to the array listing.
    if (!associated.empty() || is_slide(path)) {
        std::unique_ptr<ImageReader> reader = open_image(path, {.associated = associated}, error);
        if (!reader) return fail(path, error);
        print_picture(path, reader->info(), size);
        return kExitOk;
    }
    if (sniff_format(head, head_bytes) != ImageFormat::unknown) {
        // A picture, unless it is an array file whose header happens to begin like one ("P5 ").
        std::unique_ptr<ImageReader> reader = open_image(path, {}, error);
        if (reader) {
            print_picture(path, reader->info(), size);
            return kExitOk;
        }
        // The picture's own error is reported only when the bytes are not valid as an image or a
        // centres file either. If one of them holds, the listing below describes the file instead.
        if (!c.image_problem.empty() && !c.centres_problem.empty()) return fail(path, error);
    }
    const ArrayHeader& h = c.header;
    std::string image = c.image_problem.empty()
                            ? "valid, " + std::to_string(h.extent1) + " x " + std::to_string(h.extent2) + " pixels"
                            : "not valid: " + c.image_problem;
    std::string centres = c.centres_problem.empty() ? "valid, " + std::to_string(c.records) + " records"
                                                    : "not valid: " + c.centres_problem;
    std::printf("%s\n", path.c_str());
    if (size < kHeaderBytes) std::printf("  (the header is incomplete: missing fields show their initial values)\n");
    std::printf("  extent1       %u\n", unsigned(h.extent1));
    std::printf("  extent2       %u\n", unsigned(h.extent2));
    std::printf("  extent3       %u\n", unsigned(h.extent3));
    std::printf("  element_size  %u\n", unsigned(h.element_size));
    std::printf("  data bytes    %llu\n", (unsigned long long)c.data_bytes);
    std::printf("  file size     %llu\n", (unsigned long long)size);
    std::printf("  image file    %s\n", image.c_str());
    std::printf("  centres file  %s\n", centres.c_str());
    // Valid as one kind is enough for success. A file that is neither still gets its full listing,
    // but the status is a failure.
    return c.image_problem.empty() || c.centres_problem.empty() ? kExitOk : kExitFailed;
}

}  // namespace

void add_info(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("info", "What a file is: a picture's format and size, or an array file's header fields, sizes, and what it is valid as");
    auto path = std::make_shared<std::string>(), associated = std::make_shared<std::string>();
    cmd->add_option("FILE", *path, "the file to look at")->required();
    cmd->add_option("--associated", *associated, "a whole slide's associated image (label, macro, thumbnail)");
    cmd->callback([&status, path, associated] { status = info(*path, *associated); });
}
