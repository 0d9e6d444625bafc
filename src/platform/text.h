// Text from files made fit for a message on a terminal: whatever an input holds (escape
// sequences, line ends, NULs, invisible blanks, megabytes of it) is shown, never acted on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `s` with tabs, line ends, other control characters (C0, DEL and C1) and invisible Unicode blanks
// (no-break space, byte-order mark, zero-width space ...) written out as \t, \r, \n, \xNN,
// <U+0085> or <U+00A0>.
std::string visible(std::string_view s);

// The first `most` bytes of `s` made visible, in double quotes, "..." after them where `s` is longer.
constexpr size_t kShownBytes = 200;
std::string shown_text(std::string_view s, size_t most = kShownBytes);

// `v` in at most `digits` significant digits, as printf's %g writes it: how messages give a number.
std::string short_number(double v, int digits = 6);

// "" or, for a field holding such characters, "; it holds a no-break space (U+00A0), which looks
// like a blank" (the first one found).
std::string invisible_note(std::string_view s);
