/*
 * Returns the version text that the build defines as a macro.
 */
#include "platform/version.h"

#ifndef CENTREMARK_VERSION
#error "CENTREMARK_VERSION comes from cmake/version.cmake"
#endif

const char* centremark_version() {
    return CENTREMARK_VERSION;
}
