// The options of the table reader on a CLI11 command, so that every command that reads a table
// offers the same ones with the same help.
#pragma once

#include <CLI/CLI.hpp>

#include "table/table.h"

// Adds --columns, --no-angle, --radians, --clockwise, --angle-offset, --pixel-size, --origin and
// --from to `cmd`, in one help group; they fill `options`, which must outlive the parse. A value
// that cannot be read is a CLI::ValidationError, that is wrong usage.
void add_table_options(CLI::App& cmd, TableOptions& options);

// A paragraph for the command's footer: the order of the conventions and what each preset means.
extern const char kTableOptionsFooter[];
