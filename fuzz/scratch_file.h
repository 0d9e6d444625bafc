// One scratch file for the run of a fuzz target, under $TMPDIR (make fuzz: build-fuzz/scratch),
// made on first use and removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_check.h"

inline const std::string& scratch_file(const char* target) {
    static const std::string name = [&] {
        std::string name = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/") + target + "-XXXXXX";
        int fd = mkstemp(name.data());
        FUZZ_CHECK(fd >= 0);
        close(fd);
        return name;
    }();
    // Registered once `name` is complete, so that it runs before `name` is destroyed.
    static const bool removed_at_exit = std::atexit([] { unlink(name.c_str()); }) == 0;
    (void)removed_at_exit;
    return name;
}
