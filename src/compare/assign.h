// The optimal one-to-one assignment of a small dense cost matrix, for the groups of objects that
// overlap or lie near one another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The assignment of rows to columns of `cost` (rows x cols, row by row) with the least summed
// cost, in which the smaller side is assigned whole: each row's column, or -1 where it has none.
std::vector<int32_t> assign_least_cost(const std::vector<double>& cost, size_t rows, size_t cols);
