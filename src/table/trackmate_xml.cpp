/*
 * Turns a TrackMate XML document into table centres in two phases. First expat streams through the
 * text and its callbacks, sharing one Reader as user data, gather raw spots, the track of each
 * linked spot ID and the calibration. Only when the whole parse has succeeded are positions
 * scaled, frames settled and tracks looked up, since the calibration and the tracks may stand
 * after the spots. The first problem a callback records stops the parse and becomes the caller's
 * error.
 */
#include "table/trackmate_xml.h"

#include <expat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace {

// A spot in the file's own units. A NaN `t`, a frame of -1 and an id of -1 each mean that the
// attribute was absent; an unreadable `t` or id counts as absent too.
struct RawSpot {
    double x = 0, y = 0, t = NAN;
    int64_t frame = -1;
    int64_t id = -1;
    uint64_t line = 0;
};

// Zero in the pixel sizes or the interval means the file gave no usable value; an empty `error`
// means nothing has gone wrong.
struct Reader {
    XML_Parser parser = nullptr;
    std::vector<RawSpot> spots;
    std::unordered_map<int64_t, int64_t> track_of;  // spot ID -> track ID
    int64_t track = -1;                             // the Track being read
    double pixel_width = 0, pixel_height = 0, interval = 0;
    uint64_t hidden = 0;
    std::string error;
};

// The whole text must be one finite number: "", "12px", "nan" and "inf" all fail. `v` may be
// overwritten even then, so callers use it only after true.
bool number(const char* text, double& v) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    return ec == std::errc() && p == end && std::isfinite(v);
}

// Expat lists names and values alternately and ends with a null. The value returned is expat's
// memory, to be used within the callback only.
const char* attribute(const char** attrs, const char* name) {
    for (int i = 0; attrs[i]; i += 2)
        if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
    return nullptr;
}

// Expat may still deliver a callback after being stopped, so a later reason does not replace the
// first.
void stop(Reader& r, const std::string& why) {
    if (r.error.empty())
        r.error = "line " + std::to_string(XML_GetCurrentLineNumber(r.parser)) + ": " + why;
    XML_StopParser(r.parser, XML_FALSE);
}

void on_spot(Reader& r, const char** attrs) {
    RawSpot s;
    s.line = XML_GetCurrentLineNumber(r.parser);
    double v;
    const char* visible = attribute(attrs, "VISIBILITY");
    // Tested before the position, so a hidden spot with unusable fields does not refuse the file.
    // Without a readable VISIBILITY the spot counts as visible.
    if (visible && number(visible, v) && v == 0) {
        ++r.hidden;
        return;
    }
    // Character 9 of either name is its last letter, which picks the field to fill.
    for (const char* name : {"POSITION_X", "POSITION_Y"}) {
        const char* text = attribute(attrs, name);
        if (!text || !number(text, v)) return stop(r, std::string("a Spot without a number in ") + name);
        (name[9] == 'X' ? s.x : s.y) = v;
    }
    if (const char* text = attribute(attrs, "FRAME")) {
        // The bound keeps the value well inside int64_t, where llround is defined.
        if (!number(text, v) || std::fabs(v) > 1e15) return stop(r, std::string("a Spot's FRAME \"") + text + "\" is not a frame");
        // Rounded before the sign is tested: "-0.4" becomes frame 0 and is accepted, "-0.6"
        // becomes -1 and is refused.
        s.frame = std::llround(v);
        if (s.frame < 0) return stop(r, std::string("a Spot's FRAME \"") + text + "\" is negative; frames count from 0");
    }
    if (const char* text = attribute(attrs, "POSITION_T"); text && number(text, v)) s.t = v;
    if (s.frame < 0 && std::isnan(s.t)) return stop(r, "a Spot with neither FRAME nor POSITION_T");
    if (const char* text = attribute(attrs, "ID"); text && number(text, v)) s.id = std::llround(v);
    r.spots.push_back(s);
}

void XMLCALL on_start(void* user, const char* name, const char** attrs) {
    Reader& r = *static_cast<Reader*>(user);
    double v;
    if (std::strcmp(name, "Spot") == 0) {
        on_spot(r, attrs);
    } else if (std::strcmp(name, "Track") == 0) {
        const char* text = attribute(attrs, "TRACK_ID");
        // A Track without a readable TRACK_ID leaves -1, and its edges are then skipped.
        r.track = text && number(text, v) ? std::llround(v) : -1;
    } else if (std::strcmp(name, "Edge") == 0 && r.track >= 0) {
        // Tracks are known only through their edges, so both ends are recorded; a spot that no
        // edge names stays in no track. If two tracks name a spot, the later one holds.
        for (const char* end : {"SPOT_SOURCE_ID", "SPOT_TARGET_ID"})
            if (const char* text = attribute(attrs, end); text && number(text, v)) r.track_of[std::llround(v)] = r.track;
    } else if (std::strcmp(name, "ImageData") == 0) {
        if (const char* t = attribute(attrs, "pixelwidth"); t && number(t, v) && v > 0) r.pixel_width = v;
        if (const char* t = attribute(attrs, "pixelheight"); t && number(t, v) && v > 0) r.pixel_height = v;
        // Where both keys are given, frameinterval wins because it is read second.
        for (const char* key : {"timeinterval", "frameinterval"})
            if (const char* t = attribute(attrs, key); t && number(t, v) && v > 0) r.interval = v;
    }
}

void XMLCALL on_end(void* user, const char* name) {
    Reader& r = *static_cast<Reader*>(user);
    // Keeps an Edge outside any Track from joining the previous one.
    if (std::strcmp(name, "Track") == 0) r.track = -1;
}

// A file that declares entities could expand beyond any size; TrackMate declares none.
void XMLCALL on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    stop(*static_cast<Reader*>(user), "the file declares entities, which a TrackMate export does not");
}

}  // namespace

bool looks_like_xml(std::string_view text) {
    // Without this a marked file would seem to start with a character other than '<'.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t at = text.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && text[at] == '<';
}

bool read_trackmate_xml(std::string_view text, const std::string& source, const TableOptions& options,
                        TrackmateSpots& out, std::string& error, std::string& note) {
    out = {};
    note.clear();
    Reader r;
    r.parser = XML_ParserCreate(nullptr);
    if (!r.parser) {
        error = source + ": not enough memory for the XML parser";
        return false;
    }
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, on_start, on_end);
    XML_SetEntityDeclHandler(r.parser, on_entity);
    // A megabyte at a time, as it would come from a file.
    constexpr size_t kChunk = 1 << 20;
    bool ok = true;
    // A text of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the third call being the last. An empty text
    // still makes one call with no bytes, which expat reports as an error.
    for (size_t at = 0; ok; at += kChunk) {
        size_t n = std::min(kChunk, text.size() - std::min(at, text.size()));
        bool last = at + n >= text.size();
        ok = XML_Parse(r.parser, text.data() + std::min(at, text.size()), int(n), last) == XML_STATUS_OK;
        if (last) break;
    }
    // Must come before the parser is freed, as line and error code are read from it. A reason set
    // by `stop` is kept instead of expat's own "aborted" message.
    if (!ok && r.error.empty())
        r.error = "line " + std::to_string(XML_GetCurrentLineNumber(r.parser)) + ": not well-formed XML: " +
                  XML_ErrorString(XML_GetErrorCode(r.parser));
    XML_ParserFree(r.parser);
    if (!r.error.empty()) {
        error = source + ": " + r.error;
        return false;
    }
    // An export with no visible spots is a valid, empty result as long as its root tag is there.
    if (r.spots.empty() && text.find("<TrackMate") == std::string_view::npos) {
        error = source + ": XML, but not a TrackMate export (no TrackMate element and no Spot)";
        return false;
    }
    // With pixelwidth 0.5 and no pixelheight or options, both sizes are 0.5, and x = 10 becomes 10
    // / 0.5 + 0.5 = 20.5.
    double sx = options.pixel_size_x.value_or(r.pixel_width > 0 ? r.pixel_width : 1);
    double sy = options.pixel_size_y.value_or(r.pixel_height > 0 ? r.pixel_height : sx);
    double offset = options.origin.value_or(PixelOrigin::centre) == PixelOrigin::centre ? 0.5 : 0;
    double interval = options.frame_interval.value_or(r.interval);
    out.frame_interval = r.interval;
    out.centres.reserve(r.spots.size());
    for (const RawSpot& s : r.spots) {
        TableCentre c;
        double x = s.x / sx + offset, y = s.y / sy + offset;
        // Written as a negation so that NaN fails too; the limit lies just below the largest
        // float, so the casts cannot overflow.
        if (!(std::fabs(x) < 3e38 && std::fabs(y) < 3e38)) {
            error = source + ":" + std::to_string(s.line) + ": a Spot's position is beyond float range";
            out = {};
            return false;
        }
        c.x = float(x);
        c.y = float(y);
        c.angle = NAN;
        c.table_x = s.x;
        c.table_y = s.y;
        c.line = s.line;
        c.frame = s.frame;
        // FRAME takes precedence; time is used only without it. At an interval of 2.5, t = 7.5 is
        // frame 3.
        if (c.frame < 0) {
            if (!(interval > 0)) {
                error = source + ":" + std::to_string(s.line) +
                        ": a Spot has POSITION_T but no FRAME, and the file gives no timeinterval: give --frame-interval T";
                out = {};
                return false;
            }
            double frame = s.t / interval;
            if (!(std::fabs(frame) < 1e15)) {
                error = source + ":" + std::to_string(s.line) + ": a Spot's POSITION_T is too large a time";
                out = {};
                return false;
            }
            c.frame = std::llround(frame);
        }
        auto it = s.id >= 0 ? r.track_of.find(s.id) : r.track_of.end();
        c.track = it == r.track_of.end() ? -1 : it->second;
        out.centres.push_back(c);
    }
    note = source + ": read as a TrackMate XML export: " + std::to_string(out.centres.size()) + " spots";
    // Mentioned only when the file's own width was applied, not one given by option.
    if (r.pixel_width > 0 && !options.pixel_size_x)
        note += ", positions / " + std::to_string(sx).substr(0, 8) + " (its pixel width)";
    if (r.hidden) note += "; " + std::to_string(r.hidden) + " spots filtered out in TrackMate (VISIBILITY=0) left out";
    return true;
}
