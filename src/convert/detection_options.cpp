/*
 * Declares the options that choose and read detections, on top of the table options. The handlers
 * run while the command line is parsed and write straight into the caller's DetectionOptions,
 * which must therefore outlive the parse. A value they refuse is thrown as a CLI::ValidationError,
 * which run_arrayconv reports as wrong usage.
 */
#include "convert/detection_options.h"

#include <charconv>

#include "convert/table_options.h"

const char kDetectionOptionsFooter[] =
    "\n"
    "Detections: a table, a centres file, GeoJSON (QuPath's export: Point,\n"
    "MultiPoint, Polygon, MultiPolygon; gzip too), Cellpose outlines\n"
    "(*_cp_outlines.txt), or with mark --labels a label image (8- or 16-bit PNG or\n"
    "TIFF, 0 the background). A polygon's centre is its area centroid, holes\n"
    "subtracted; a label's its pixels' centroid + 0.5; the angle is the major axis\n"
    "of the second moments, none for a disc.\n";

namespace {

// "300M", "2G", "1048576": bytes, the suffixes in MiB and GiB.
bool parse_size(const std::string& text, uint64_t& size) {
    // from_chars takes no sign and no leading blank for an unsigned number, so "-1" and " 5" are
    // refused.
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data()) return false;
    std::string unit(end, text.data() + text.size());
    // The whole rest of the text must be a single known letter: "4G" is taken, "4GB" is not.
    int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20 : unit == "G" || unit == "g" ? 30 : -1;
    // The shift is tested first, since shifting by -1 is undefined. The limit is checked before
    // shifting so that a large number is refused instead of losing its top bits. "300M" passes and
    // becomes 300 << 20 = 314572800; on a refusal `size` is left as it was.
    if (shift < 0 || v > (UINT64_MAX >> shift)) return false;
    size = v << shift;
    return true;
}

}  // namespace

void add_detection_options(CLI::App& cmd, DetectionOptions& options, bool classes) {
    add_table_options(cmd, options.table);
    const char* group = "Detections";
    cmd.add_option_function<std::string>(
           "--geometry",
           [&options](const std::string& v) {
               if (v == "cell") options.geometry = GeometryChoice::cell;
               else if (v == "nucleus") options.geometry = GeometryChoice::nucleus;
               else throw CLI::ValidationError("--geometry", "is cell or nucleus, not " + v);
           },
           "GeoJSON: a QuPath cell's geometry or its nucleusGeometry (default cell)")
        ->type_name("nucleus|cell")
        ->group(group);
    cmd.add_option_function<std::vector<std::string>>(
           "--where",
           [&options](const std::vector<std::string>& list) {
               // The handler gets all the occurrences in one list, so the conditions are rebuilt
               // from nothing and a default cannot mix with them. TakeAll below is what keeps the
               // earlier occurrences.
               options.where.clear();
               for (const std::string& text : list) {
                   std::pair<std::string, std::string> pair;
                   if (!parse_where(text, pair)) throw CLI::ValidationError("--where", "takes KEY=VALUE, not " + text);
                   options.where.push_back(pair);
               }
           },
           "keep only detections whose property (dotted path for GeoJSON, column name for tables) equals "
           "VALUE; several are ANDed")
        ->type_name("KEY=VALUE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(group);
    // Commands that have no use for classes pass false, and --class is then an unknown option to
    // them.
    if (classes)
        cmd.add_option("--class", options.class_key,
                       "the class: a table's column, or a GeoJSON property's path (default: QuPath's classification)")
            ->type_name("COLUMN")
            ->group(group);
    cmd.add_option_function<std::string>(
           "--max-inflate",
           [&options](const std::string& v) {
               // parse_size writes the limit only when the text is good, so a refused value leaves
               // the default in place.
               if (!parse_size(v, options.max_inflate))
                   throw CLI::ValidationError("--max-inflate", "is a size such as 4G, 500M or 1048576, not " + v);
           },
           "gzip: refuse more than this that is also more than 100 times the file (default 256M)")
        ->type_name("SIZE")
        ->group(group);
}
