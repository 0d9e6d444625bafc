#pragma once

// The whole arrayconv process: subcommand, arguments, conversion. Returns the exit status: 0
// success, 1 failure (reported on standard error), 2 wrong usage.
int run_arrayconv(int argc, char** argv);
