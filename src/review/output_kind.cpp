/*
 * Maps an output's name, or an explicit format, to one entry of a constant table that says how it
 * will be written. choose_output searches the table for the longest matching ending, and
 * output_endings lists the same table for messages, so what is accepted and what is advertised
 * stay in step.
 */
#include "review/output_kind.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace {

const OutputChoice kOutputs[] = {
    // kind, ending, format, gray only, PNM in colour, lossy
    {OutputKind::picture, ".png", ImageFormat::png},
    {OutputKind::picture, ".tif", ImageFormat::tiff},
    {OutputKind::picture, ".tiff", ImageFormat::tiff},
    {OutputKind::picture, ".jpg", ImageFormat::jpeg, false, false, true},
    {OutputKind::picture, ".jpeg", ImageFormat::jpeg, false, false, true},
    {OutputKind::picture, ".ppm", ImageFormat::pnm, false, true},
    {OutputKind::picture, ".pgm", ImageFormat::pnm, true},
    {OutputKind::picture, ".arr", ImageFormat::array, true},
    {OutputKind::zoom, ".zoom"},
    {OutputKind::pyramid, ".ome.tif", ImageFormat::tiff},
    {OutputKind::pyramid, ".ome.tiff", ImageFormat::tiff},
    {OutputKind::frames, "/", ImageFormat::png},
    {OutputKind::movie, ".mp4", ImageFormat::unknown, false, false, true, StackFormat::mp4},
    {OutputKind::movie, ".webm", ImageFormat::unknown, false, false, true, StackFormat::webm},
    {OutputKind::movie, ".webp", ImageFormat::unknown, false, false, false, StackFormat::webp},
};

// Only `name` is lowered, and only for A to Z, so endings in the table must be lower case.
bool ends_with_lower(std::string_view name, std::string_view ending) {
    if (name.size() < ending.size()) return false;
    name.remove_prefix(name.size() - ending.size());
    for (size_t i = 0; i < ending.size(); ++i) {
        char ch = name[i] >= 'A' && name[i] <= 'Z' ? char(name[i] - 'A' + 'a') : name[i];
        if (ch != ending[i]) return false;
    }
    return true;
}

}  // namespace

OutputChoice choose_output(const std::string& name, const std::string& format) {
    OutputChoice best;
    // The added dot lets a format be compared with whole endings. The size check below refuses
    // "x.png", and also "/", which becomes "./" and so cannot select a folder of frames.
    const std::string by_format = format.empty() ? "" : "." + format;
    for (const OutputChoice& c : kOutputs) {
        std::string_view ending = c.ending;
        bool match = format.empty() ? ends_with_lower(name, ending)
                                    : by_format.size() == ending.size() && ends_with_lower(by_format, ending);
        // "scan.OME.TIF" matches both ".tif" and ".ome.tif"; the longer wins wherever it stands in
        // the table. With no match, `best` keeps its unknown kind.
        if (match && ending.size() > std::strlen(best.ending)) best = c;
    }
    return best;
}

std::string output_endings(bool dots, bool frames) {
    std::vector<const char*> endings;
    // Adding 1 skips the leading dot. The folder entry "/" is left out of both lists.
    for (const OutputChoice& c : kOutputs)
        if (takes_frames(c.kind) == frames && c.kind != OutputKind::frames) endings.push_back(c.ending + (dots ? 0 : 1));
    std::string list;
    for (size_t i = 0; i < endings.size(); ++i) {
        list += i == 0 ? "" : i + 1 == endings.size() ? " or " : ", ";
        list += endings[i];
    }
    return list;
}

bool takes_frames(OutputKind kind) { return kind == OutputKind::frames || kind == OutputKind::movie; }
