/*
 * Checks, from tables of cases, how argument text becomes a 32-bit number and how a directory and
 * three file names become three paths.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "driver/driver.h"

namespace {

TEST(Arguments, DecimalConversion) {
    const struct {
        const char* text;
        // Leading whitespace and one sign are accepted, and reading stops at the first non-digit,
        // so "1.9" gives 1; no digits gives 0, and values out of range clamp to the nearest limit.
        int32_t value;
    } cases[] = {
        {"2", 2},
        {"  2", 2},
        {"\t\n2", 2},
        {"2abc", 2},
        {"1.9", 1},
        {"+7", 7},
        {"-12", -12},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"+-3", 0},
        {" - 3", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Arguments, PathsAreDirectoryThenNameWithAsterisksAsSpaces) {
    const struct {
        const char* directory;
        const char* name;
        const char* path;
    } cases[] = {
        {"", "a.arr", "a.arr"},
        {"data/", "a.arr", "data/a.arr"},
        {"data", "a.arr", "dataa.arr"},  // no separator added
        {"my*data/**/", "a.arr", "my data/  /a.arr"},
        {"d/", "x*y.arr", "d/x*y.arr"},  // names keep their asterisks
    };
    for (const auto& c : cases) {
        RunSettings s;
        s.directory = c.directory;
        s.image_name = c.name;
        // Distinct prefixes make a swap between the three paths show.
        s.centres_name = std::string("c") + c.name;
        s.output_name = std::string("o") + c.name;
        compose_paths(s);
        // Cuts the name's length off the expected path: "data/a.arr" less 5 characters leaves
        // "data/", asterisks already turned to spaces.
        std::string directory = std::string(c.path).substr(0, std::string(c.path).size() - std::strlen(c.name));
        EXPECT_EQ(s.image_path, c.path);
        EXPECT_EQ(s.centres_path, directory + "c" + c.name);
        EXPECT_EQ(s.output_path, directory + "o" + c.name);
        // The setting itself must keep its asterisks.
        EXPECT_EQ(s.directory, c.directory);
    }
}

}  // namespace
