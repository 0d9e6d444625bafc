// The centres of one picture: a centres array file, recognised by its header, TrackMate's XML
// export, recognised by its first character '<', or a detection table read by the table reader
// with all its options.
#pragma once

#include <string>
#include <vector>

#include "arrayfile/arrayfile.h"
#include "table/table.h"

// Reads `path` ("-": standard input). On failure `error` is one line naming the file. `note` is
// empty or lines for standard error from the table reader (how a recognised table was read). A
// centres file's records come back with their own values as the table's.
bool read_centres(const std::string& path, const TableOptions& options, std::vector<TableCentre>& centres,
                  std::string& note, std::string& error);
