#include <cstdio>

#include "table/table.h"

std::string format_table(const std::vector<TableCentre>& centres, TableFormat format) {
    const bool csv = format == TableFormat::csv;
    std::string text = csv ? "x,y,angle\n" : "";
    const char* pattern = csv ? "%.9g,%.9g,%.9g\n" : "%.9g %.9g %.9g\n";
    char line[64];
    for (const TableCentre& c : centres) {
        // 9 significant digits identify every float exactly.
        int n = std::snprintf(line, sizeof line, pattern, double(c.x), double(c.y), double(c.angle));
        text.append(line, size_t(n));
    }
    return text;
}
