/*
 * Text is walked from front to back, with a small table of UTF-8 sequences tried at each position
 * before the rules for single bytes. visible() rewrites what it finds, shown_text() cuts its input
 * and quotes the result, and invisible_note() stops at the first find and describes it. Bytes that
 * no rule names, such as those of accented letters, pass through unchanged.
 */
#include "platform/text.h"

#include <cstdio>

namespace {

// Characters that a viewer shows as nothing, as a blank or as something else, with their names.
struct Invisible {
    std::string_view bytes;
    const char* code;
    // Completes the phrase "; it holds ...", so each entry begins with its article.
    const char* what;
};

const Invisible kInvisibles[] = {
    {"\xC2\xA0", "U+00A0", "a no-break space (U+00A0), which looks like a blank"},
    {"\xEF\xBB\xBF", "U+FEFF", "a byte-order mark (U+FEFF), which is invisible"},
    {"\xE2\x80\x8B", "U+200B", "a zero-width space (U+200B), which is invisible"},
    {"\xE2\x80\xAF", "U+202F", "a narrow no-break space (U+202F), which looks like a blank"},
    {"\xE2\x80\x89", "U+2009", "a thin space (U+2009), which looks like a blank"},
    {"\xC2\xAD", "U+00AD", "a soft hyphen (U+00AD), which is invisible"},
    {"\xE2\x88\x92", "U+2212", "a minus sign (U+2212), which looks like '-' but is not read as one"},
};

// `at` must not lie past the end of `s`, or substr() throws. Near the end substr() gives a shorter
// piece, which cannot equal a longer entry.
const Invisible* invisible_at(std::string_view s, size_t at) {
    for (const Invisible& inv : kInvisibles)
        if (s.substr(at, inv.bytes.size()) == inv.bytes) return &inv;
    return nullptr;
}

}  // namespace

std::string visible(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (const Invisible* inv = invisible_at(s, i)) {
            out += "<";
            out += inv->code;
            out += ">";
            i += inv->bytes.size();
            continue;
        }
        unsigned char ch = static_cast<unsigned char>(s[i++]);
        // C1 controls (U+0080 to U+009F): a terminal may take U+009B for the start of a sequence.
        if (ch == 0xC2 && i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80 && static_cast<unsigned char>(s[i]) <= 0x9F) {
            // U+0085 is the bytes C2 85: the second byte equals the code point, so it alone is
            // printed. The no-break space and soft hyphen also begin with C2, but the table has
            // taken them already.
            char code[12];
            std::snprintf(code, sizeof code, "<U+%04X>", unsigned(static_cast<unsigned char>(s[i++])));
            out += code;
            continue;
        }
        if (ch == '\t') out += "\\t";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch < 0x20 || ch == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(ch));
            out += hex;
        } else out += char(ch);
    }
    return out;
}

std::string shown_text(std::string_view s, size_t most) {
    // The cut counts input bytes, before escapes lengthen them: 200 ESC bytes come out as 800
    // characters.
    std::string out = "\"" + visible(s.substr(0, most));
    if (s.size() > most) out += "...";
    return out += '"';
}

std::string invisible_note(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (const Invisible* inv = invisible_at(s, i)) return std::string("; it holds ") + inv->what;
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '\t') return "; it holds a tab";
        if (ch == '\n' || ch == '\r') return "; it holds a line break";
        if (ch < 0x20 || ch == 0x7f) return "; it holds a control character";
    }
    return "";
}

// 1234567 with 6 digits becomes 1.23457e+06, while 0.5 stays 0.5.
std::string short_number(double v, int digits) {
    char text[40];
    int n = std::snprintf(text, sizeof text, "%.*g", digits, v);
    return std::string(text, size_t(n));
}
