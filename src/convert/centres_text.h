// Centres as text: one centre a line, "x y angle" separated by blanks, tabs or commas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arrayfile/arrayfile.h"

// Blank lines and lines starting with '#' are skipped, and so is one header line "x,y,angle"
// before the first centre. On a malformed line, or more records than a centres file holds,
// `error` names source:line, says why and shows the line; `records` is then left empty.
bool parse_centres_text(std::string_view text, const std::string& source, std::vector<CentreRecord>& records,
                        std::string& error);

// "x y angle\n" per record with %.9g, so that reading the text back gives the same floats.
std::string format_centres_text(const std::vector<CentreRecord>& records);
