#include "review/output_kind.h"

#include <cstring>
#include <string_view>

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
};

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
    const std::string by_format = format.empty() ? "" : "." + format;
    for (const OutputChoice& c : kOutputs) {
        std::string_view ending = c.ending;
        bool match = format.empty() ? ends_with_lower(name, ending)
                                    : by_format.size() == ending.size() && ends_with_lower(by_format, ending);
        if (match && ending.size() > std::strlen(best.ending)) best = c;
    }
    return best;
}

std::string output_endings(bool dots) {
    std::string list;
    const size_t n = sizeof kOutputs / sizeof kOutputs[0];
    for (size_t i = 0; i < n; ++i) {
        list += i == 0 ? "" : i + 1 == n ? " or " : ", ";
        list += kOutputs[i].ending + (dots ? 0 : 1);
    }
    return list;
}
