// The project's version, as cmake/version.cmake sets it: for --version, a .zoom's data, a metrics
// file and the Python module alike.
#pragma once

const char* centremark_version();
