#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "annotate/run.h"

namespace {

std::string ours(float value) {
    char buffer[64];
    return std::string(buffer, format_fixed6(buffer, value));
}

std::string printfs(float value) {
    char buffer[64];
    return std::string(buffer, size_t(std::snprintf(buffer, sizeof buffer, "%f", double(value))));
}

TEST(CentreLine, AngleIsWrittenAsPrintfWrites) {
    const float inf = std::numeric_limits<float>::infinity();
    const float cases[] = {
        0.0f, -0.0f, 45.0f, -90.0f, 360.0f, 30.1f, 1e-7f, -1e-7f,  // the last rounds to "-0.000000"
        0.0078125f,    // 7812.5 millionths: a tie, to even 7812
        0.0234375f,    // 23437.5: to even 23438
        4.9999995e-7f, 5e-7f, 1.5e-6f, 2.5e-6f,
        std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
        8796093022207.0f, 8796093022208.0f,  // either side of where printf takes over
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), inf, -inf,
        std::nanf(""), -std::nanf(""),
    };
    for (float v : cases) EXPECT_EQ(ours(v), printfs(v)) << v;
}

TEST(CentreLine, AngleMatchesPrintfOnRandomBitPatterns) {
    std::mt19937 random(2026);
    int mismatches = 0;
    for (int i = 0; i < 2'000'000 && mismatches < 5; ++i) {
        uint32_t bits = random();
        if (i % 2) bits &= 0xc7ffffff;  // half of them with small exponents: many decimals matter
        float v;
        std::memcpy(&v, &bits, sizeof v);
        if (ours(v) != printfs(v)) {
            ++mismatches;
            ADD_FAILURE() << std::hexfloat << v << ": " << ours(v) << " vs " << printfs(v);
        }
    }
    // Every tie between two millionths that a float can hold below 2: k / 128 for odd k.
    for (int k = 1; k < 256; k += 2) EXPECT_EQ(ours(k / 128.0f), printfs(k / 128.0f)) << k;
}

}  // namespace
