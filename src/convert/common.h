// What every arrayconv command shares: how failures are reported, how inputs are read and how
// outputs replace their path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "arrayfile/arrayfile.h"
#include "platform/fileio.h"
#include "table/table.h"

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "arrayconv: NAME: WHY" on standard error; returns kExitFailed.
int fail(const std::string& name, const std::string& why);

// The whole of `path` ("-": standard input when `dash_is_stdin`).
bool load_file(const std::string& path, bool dash_is_stdin, std::vector<uint8_t>& bytes, std::string& error);

// Writes `path` through OutputFile: `fill` writes the content; only when it and the commit succeed
// does the result replace `path`. Returns an exit status, the failure reported.
int write_output(const std::string& path, const std::function<bool(OutputFile&, std::string&)>& fill);

// The same for a fill that reads `in` as it writes: a fill that fails with `in_failed` set is
// reported under `in`'s name, any other failure under `path`'s.
int write_output_from(const std::string& in, const std::string& path,
                      const std::function<bool(OutputFile&, std::string&, bool& in_failed)>& fill);

// Moves `height` rows of `row_bytes` from `read` to `write` in bands of `band_rows`; the write of
// one band runs beside the read of the next. False with `error` on the first failure, and
// `in_failed` when it was the read's.
bool copy_bands(uint32_t height, size_t row_bytes, uint32_t band_rows,
                const std::function<bool(uint8_t* rows, uint32_t count, std::string& error)>& read,
                const std::function<bool(const uint8_t* rows, uint32_t count, std::string& error)>& write,
                std::string& error, bool& in_failed);

// The first up to 12 bytes and the size of `path`, without reading a large file whole.
bool probe_file(const std::string& path, uint8_t head[12], size_t& head_bytes, uint64_t& size, std::string& error);

// An array file of `header` and `data`.
int write_array(const std::string& path, const ArrayHeader& header, const std::vector<uint8_t>& data);

// --orientation stored|apply for the commands that read a picture's rows: `apply` sets `apply`.
void add_orientation_option(CLI::App& cmd, bool& apply);

// Each command adds itself to the application; its callback leaves the exit status in `status`.
void add_image_to_array(CLI::App& app, int& status);
void add_array_to_image(CLI::App& app, int& status);
void add_centres_to_array(CLI::App& app, int& status);
void add_array_to_centres(CLI::App& app, int& status);
void add_info(CLI::App& app, int& status);
void add_mark(CLI::App& app, int& status);
void add_verdicts(CLI::App& app, int& status);
