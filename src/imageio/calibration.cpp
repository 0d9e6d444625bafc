/*
 * Works out a picture's pixel size, unit, dots per inch, vendor and objective power from a TIFF
 * page's description text and its resolution numbers. tiff_calibration tries ImageJ, then Aperio,
 * then OME-XML, and the first that matches decides; a text of none of these leaves at most the
 * dots per inch. The lookup helpers cut views out of the description without copying, so a view
 * lasts only as long as that text. They answer a missing key with an empty view, which positive
 * refuses as a number.
 */
#include "imageio/calibration.h"

#include <charconv>
#include <cmath>
#include <string>

namespace {

// The value of `key=` on a line of ImageJ's description, or "".
std::string_view imagej_value(std::string_view text, std::string_view key) {
    // Stepping one past the newline ends the loop after the last line, whether or not a newline
    // closes it. The length test keeps line[key.size()] inside the line, and the '=' wanted there
    // stops the key unit from matching a line such as units=3.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return line.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// ImageJ writes characters beyond ASCII as \uXXXX: "\u00B5m" is µm.
std::string imagej_text(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned code = 0;
        // All four digits must be read and the code must fit two UTF-8 bytes; otherwise the
        // backslash is copied as it stands and the rest follows it. For code 0x00B5 the two bytes
        // are 0xC0 | 2 = C2 and 0x80 | 0x35 = B5.
        if (s[i] == '\\' && i + 5 < s.size() + 0 && s[i + 1] == 'u' &&
            std::from_chars(s.data() + i + 2, s.data() + i + 6, code, 16).ptr == s.data() + i + 6 && code < 0x800) {
            if (code < 0x80) out += char(code);
            else {
                out += char(0xC0 | (code >> 6));
                out += char(0x80 | (code & 0x3F));
            }
            i += 5;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The value of the attribute `name` in the first element `<element ...>` of an XML text, or "".
std::string_view xml_attribute(std::string_view xml, std::string_view element, std::string_view name) {
    size_t at = 0;
    for (;;) {
        at = xml.find(element, at);
        if (at == std::string_view::npos) return {};
        size_t after = at + element.size();
        // "<Pixels " or "<ome:Pixels ": the name must end there.
        bool starts = at > 0 && (xml[at - 1] == '<' || xml[at - 1] == ':');
        if (starts && after < xml.size() && (xml[after] == ' ' || xml[after] == '\n' || xml[after] == '\t' ||
                                             xml[after] == '\r'))
            break;
        at = after;
    }
    size_t end = xml.find('>', at);
    std::string_view tag = xml.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A hit counts only with white space before it and '=' after it, so PhysicalSizeX passes over
    // PhysicalSizeXUnit, where a U follows.
    for (size_t p = 0; (p = tag.find(name, p)) != std::string_view::npos; p += name.size()) {
        bool whole = p > 0 && (tag[p - 1] == ' ' || tag[p - 1] == '\n' || tag[p - 1] == '\t' || tag[p - 1] == '\r');
        size_t eq = p + name.size();
        while (eq < tag.size() && tag[eq] == ' ') ++eq;
        if (!whole || eq >= tag.size() || tag[eq] != '=') continue;
        size_t q = eq + 1;
        while (q < tag.size() && tag[q] == ' ') ++q;
        if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
        size_t close = tag.find(tag[q], q + 1);
        if (close == std::string_view::npos) return {};
        return tag.substr(q + 1, close - q - 1);
    }
    return {};
}

// The whole text must be one number: "40x" and the empty text fail. v may be overwritten even on
// false, so use it only on true.
bool positive(std::string_view text, double& v) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && v > 0 && std::isfinite(v);
}

// The value of `key` in an Aperio description's "|key = value" fields, or "".
std::string_view aperio_value(std::string_view text, std::string_view key) {
    for (size_t at = text.find('|'); at != std::string_view::npos; at = text.find('|', at + 1)) {
        // For the last field find gives npos, and substr cuts the oversized count at the end of
        // the text.
        std::string_view field = text.substr(at + 1, text.find('|', at + 1) - at - 1);
        size_t eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
            return s;
        };
        if (trim(field.substr(0, eq)) == key) return trim(field.substr(eq + 1));
    }
    return {};
}

}  // namespace

void tiff_calibration(std::string_view description, double x_resolution, double y_resolution, int resolution_unit,
                      ImageInfo& info) {
    // ImageJ counts pixels in its own unit, so its resolution is kept out of the dots per inch.
    // Dots per centimetre are brought to inches: 100 becomes 254.
    if (description.substr(0, 7) != "ImageJ=" && x_resolution > 0 && std::isfinite(x_resolution) &&
        (resolution_unit == 2 || resolution_unit == 3))
        info.dots_per_inch = resolution_unit == 2 ? x_resolution : x_resolution * 2.54;
    if (description.substr(0, 7) == "ImageJ=") {
        std::string unit = imagej_text(imagej_value(description, "unit"));
        if (unit.empty() || unit == "pixel" || unit == "pixels") return;
        if (!(x_resolution > 0 && std::isfinite(x_resolution))) return;
        if (!(y_resolution > 0 && std::isfinite(y_resolution))) y_resolution = x_resolution;
        // Pixels a unit become units a pixel: 4 pixels a µm give 0.25 µm.
        info.pixel_width = 1 / x_resolution;
        info.pixel_height = 1 / y_resolution;
        info.unit = unit;
        return;
    }
    if (description.substr(0, 6) == "Aperio") {
        // Aperio's scanners: "Aperio Image Library v10.0.50\r\n... |AppMag = 40|MPP = 0.2520", in µm.
        info.vendor = "aperio";
        double v = 0;
        if (positive(aperio_value(description, "AppMag"), v)) info.objective_power = v;
        // Without a usable MPP the vendor, the objective power and the dots per inch from above
        // stay.
        if (!positive(aperio_value(description, "MPP"), v)) return;
        info.dots_per_inch = 0;
        info.pixel_width = info.pixel_height = v;
        info.unit = "\xC2\xB5m";
        return;
    }
    if (description.find("<OME") == std::string_view::npos && description.find(":OME") == std::string_view::npos)
        return;
    info.dots_per_inch = 0;
    double x = 0, y = 0;
    if (!positive(xml_attribute(description, "Pixels", "PhysicalSizeX"), x)) return;
    if (!positive(xml_attribute(description, "Pixels", "PhysicalSizeY"), y)) y = x;
    std::string unit(xml_attribute(description, "Pixels", "PhysicalSizeXUnit"));
    info.pixel_width = x;
    info.pixel_height = y;
    info.unit = unit.empty() ? "\xC2\xB5m" : unit;  // OME's default
}
