// What an array file is fit for, with the reason when it is not: the answers behind `info`, and
// the refusals of array-to-image, array-to-centres and the Python module.
#pragma once

#include <cstdint>
#include <string>

#include "arrayfile/arrayfile.h"

constexpr size_t kCentresHeadBytes = kHeaderBytes + kCountBytes;

struct ArrayCheck {
    ArrayHeader header;            // as decoded, initial values for fields the file is too short for
    uint64_t file_size = 0;
    uint64_t data_bytes = 0;       // data byte count
    std::string image_problem;     // empty when the file is a valid image file
    std::string centres_problem;   // empty when the file is a valid centres file
    uint32_t records = 0;          // of a valid centres file
};

// What a file that is not a valid array file looks like by its first bytes: "text", "PNG", "JPEG",
// "TIFF", "gzip", or "" for none of them. For messages that show the way to the right command.
const char* foreign_kind(const uint8_t* head, size_t head_bytes);

// From the first min(12, file size) bytes of the file and its size.
ArrayCheck check_array(const uint8_t* head, size_t head_bytes, uint64_t file_size);
