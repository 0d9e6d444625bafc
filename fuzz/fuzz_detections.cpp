// The detections reader on any bytes: as a file named like GeoJSON, then like Cellpose outlines,
// with outlines and a --where kept. Only a failure with a message is allowed, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "detections/detections.h"

namespace {

// One folder for the run, removed when it ends; each input's files are removed as they go.
char g_dir[] = "/tmp/fuzz_detections-XXXXXX";
void remove_dir() { ::rmdir(g_dir); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool made = [] {
        if (!mkdtemp(g_dir)) return false;
        std::atexit(remove_dir);
        return true;
    }();
    if (!made) return 0;
    const std::string dir = g_dir;
    for (const char* name : {"/d.geojson", "/d_cp_outlines.txt"}) {
        std::string path = dir + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        DetectionOptions options;
        options.outlines = true;
        options.where = {{"classification.name", "Tumor"}};
        options.max_inflate = uint64_t(8) << 20;
        Detections d;
        std::string note, error;
        if (!read_detections(path, options, d, note, error) && error.empty()) std::abort();
        if (d.ring_of.size() && d.ring_of.size() != d.items.size() + 1) std::abort();
        ::unlink(path.c_str());
    }
    return 0;
}
