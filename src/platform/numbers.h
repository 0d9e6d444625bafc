// Numbers from outside turned into integers: a float is range-checked before it becomes one.
#pragma once

#include <cmath>
#include <cstdint>

// Truncates toward zero into 32 bits; values beyond the range saturate, NaN goes to the minimum.
inline int32_t truncate_to_int32(double value) {
    // Range-checked first: converting an out-of-range double is undefined behaviour.
    if (std::isnan(value)) return INT32_MIN;
    if (value >= 2147483648.0) return INT32_MAX;
    if (value <= -2147483649.0) return INT32_MIN;
    return int32_t(value);
}
