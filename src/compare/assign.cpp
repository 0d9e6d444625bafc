/*
 * Solves the assignment by adding one row at a time along a cheapest augmenting path, which may
 * move earlier rows to other columns. The solver needs at least as many columns as rows, so a
 * taller matrix is transposed first and its answer inverted. If either side is empty, no pairs
 * result.
 */
#include "compare/assign.h"

#include <limits>

namespace {

// The shortest augmenting path with row and column potentials (Kuhn and Munkres as Jonker and
// Volgenant run it), for rows <= cols: O(rows^2 cols).
std::vector<int32_t> assign_wide(const std::vector<double>& cost, size_t rows, size_t cols) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> u(rows + 1, 0), v(cols + 1, 0), least(cols + 1);
    std::vector<size_t> row_of(cols + 1, 0), way(cols + 1, 0);  // 1-based; column 0 is the start
    std::vector<char> used(cols + 1);
    for (size_t i = 1; i <= rows; ++i) {
        row_of[0] = i;
        size_t j0 = 0;
        least.assign(cols + 1, inf);
        used.assign(cols + 1, 0);
        do {
            used[j0] = 1;
            size_t i0 = row_of[j0], j1 = 0;
            double delta = inf;
            for (size_t j = 1; j <= cols; ++j) {
                if (used[j]) continue;
                double c = cost[(i0 - 1) * cols + (j - 1)] - u[i0] - v[j];
                if (c < least[j]) least[j] = c, way[j] = j0;
                if (least[j] < delta) delta = least[j], j1 = j;
            }
            // Shifting by delta keeps matched pairs at reduced cost zero and brings the edge into
            // j1 to zero, so the path can continue there.
            for (size_t j = 0; j <= cols; ++j)
                if (used[j]) u[row_of[j]] += delta, v[j] -= delta;
                else least[j] -= delta;
            // With finite costs a free column is reached, as at most rows - 1 of the columns are
            // taken.
            j0 = j1;
        } while (row_of[j0] != 0);
        // Walks back from the free column, each column taking its predecessor's row; row i, parked
        // in column 0, moves last.
        do {
            size_t j1 = way[j0];
            row_of[j0] = row_of[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int32_t> column(rows, -1);
    for (size_t j = 1; j <= cols; ++j)
        if (row_of[j]) column[row_of[j] - 1] = int32_t(j - 1);
    return column;
}

}  // namespace

std::vector<int32_t> assign_least_cost(const std::vector<double>& cost, size_t rows, size_t cols) {
    if (rows <= cols) return assign_wide(cost, rows, cols);
    // For 3 x 2, row 2 column 0 moves from cost[4] to turned[2].
    std::vector<double> turned(cost.size());
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) turned[j * rows + i] = cost[i * cols + j];
    std::vector<int32_t> row_of = assign_wide(turned, cols, rows), column(rows, -1);
    for (size_t j = 0; j < cols; ++j)
        if (row_of[j] >= 0) column[size_t(row_of[j])] = int32_t(j);
    return column;
}
