// Tables saved gzipped (pandas' to_csv("t.csv.gz"), gzip t.csv): recognised by their first bytes,
// whatever the name, and inflated before the reader sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// When `bytes` begin with gzip's magic bytes, replaces them with the inflated text of every member.
// Returns "" or why the data cannot be inflated ("a truncated gzip file").
std::string gunzip_in_place(std::vector<uint8_t>& bytes);
