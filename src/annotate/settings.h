#pragma once

#include <cstdint>
#include <string>

// Filled once from the command line, only read afterwards.
struct RunSettings {
    std::string directory;     // argument 4, unchanged; '*' stands for a space
    int32_t half_length = 0;   // argument 5
    std::string image_name;    // argument 6
    std::string centres_name;  // argument 7
    std::string output_name;   // argument 8
    std::string image_path;    // directory + name, no separator added
    std::string centres_path;
    std::string output_path;
};
