/*
 * Turns eight fixed-position arguments into a RunSettings, passes it to annotation_run and returns
 * that result once the user has answered a console prompt. The argument checks come first, so a
 * rejected call returns 20 without prompting.
 */
#include "driver/driver.h"

#include <cstdio>

#include "annotate/run.h"

int32_t parse_decimal(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // The cap holds value at 2147483648, so the next multiplication stays near 2.1e10 and
        // cannot overflow, however many digits follow. That one step past INT32_MAX is kept so
        // that "-2147483648" comes out exactly.
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // saturated; stays small
    }
    if (negative) return int32_t(-value);
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

void compose_paths(RunSettings& s) {
    std::string directory = s.directory;
    for (char& c : directory)
        if (c == '*') c = ' ';
    s.image_path = directory + s.image_name;
    s.centres_path = directory + s.centres_name;
    s.output_path = directory + s.output_name;
}

int run_driver(int argc, char** argv) {
    if (argc < 9) return 20;
    if (parse_decimal(argv[2]) != 2) return 20;
    if (parse_decimal(argv[3]) != 1) return 20;

    RunSettings settings;
    settings.directory = argv[4];
    settings.half_length = parse_decimal(argv[5]);
    settings.image_name = argv[6];
    settings.centres_name = argv[7];
    settings.output_name = argv[8];
    compose_paths(settings);

    ImageBuffer image;
    int result = annotation_run(settings, image);

    std::fputs("\nPulse ENTER para seguir\n", stdout);
    std::fflush(stdout);
    std::getchar();
    image = ImageBuffer{};
    return result;
}
