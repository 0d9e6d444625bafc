// The PNG reader against libpng's own decode with its defaults (libpng_decode.h): libpng's test
// pictures, and streams damaged in each way that libpng refuses or lets pass, on pictures small
// enough to be inflated by the reader alone and large enough to be inflated beside it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imageio/image.h"
#include "imageio/png_idat.h"
#include "libpng_decode.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Read {
    bool ok = false;
    ImageInfo info;
    Bytes pixels;
    std::string error;
};

// The whole picture through the reader, `band` rows at a time.
Read read_png(std::unique_ptr<ImageReader> r, const std::string& open_error, uint32_t band) {
    Read out;
    out.error = open_error;
    if (!r) return out;
    out.info = r->info();
    const size_t row = size_t(row_bytes(out.info));
    out.pixels.resize(row * out.info.height);
    for (uint32_t y = 0, n; y < out.info.height; y += n) {
        n = std::min(band, out.info.height - y);
        if (!r->read_rows(out.pixels.data() + row * y, n, out.error)) return out;
    }
    out.ok = true;
    return out;
}

Read read_bytes(const Bytes& bytes, uint32_t band) {
    std::string error;
    auto r = open_image_bytes(bytes, {}, error);
    return read_png(std::move(r), error, band);
}

Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Whether the reader gave what libpng gives: the same refusal, or the same samples.
void expect_as_libpng(const Read& got, const LibpngDecode& want, const std::string& what) {
    ASSERT_FALSE(want.too_large) << what;
    ASSERT_EQ(got.ok, want.ok) << what << ": " << got.error;
    if (!want.ok) {
        EXPECT_FALSE(got.error.empty()) << what;
        return;
    }
    EXPECT_EQ(got.info.width, want.width) << what;
    EXPECT_EQ(got.info.height, want.height) << what;
    EXPECT_EQ(got.info.channels, want.channels) << what;
    EXPECT_EQ(sample_bytes(got.info.sample), want.sample_bytes) << what;
    EXPECT_TRUE(got.pixels == want.pixels) << what << ": other samples than libpng's";
}

std::vector<fs::path> suite_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(PNG_SUITE_DIR))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(PngSuite, EveryPictureReadsAsLibpngReadsIt) {
    size_t read = 0, refused = 0;
    for (const fs::path& path : suite_files()) {
        const Bytes bytes = file_bytes(path);
        const LibpngDecode want = libpng_decode(bytes);
        const std::string folder = path.parent_path().filename().string();
        // Indices past the palette are refused; the rest of the suite is read.
        if (folder == "contrib_testpngs_badpal") {
            EXPECT_FALSE(want.ok) << path;
        }
        if (folder.rfind("contrib_pngsuite", 0) == 0 || folder == "contrib_testpngs") {
            EXPECT_TRUE(want.ok) << path;
        }
        std::string error;
        expect_as_libpng(read_png(open_image(path.string(), {}, error), error, 7), want, path.string() + ", from the file");
        // (A crasher's chunk of 2 GiB costs libpng a second to refuse.)
        if (folder != "contrib_testpngs_crashers")
            expect_as_libpng(read_bytes(bytes, 1), want, path.string() + ", from memory a row at a time");
        (want.ok ? read : refused) += 1;
    }
    EXPECT_GT(read, 150u);
    EXPECT_GT(refused, 8u);
}

// Each chunk that says it holds up to 2 GiB (in a file of 57 bytes) is refused without an
// allocation of its length: under 256 MiB of address space (not under AddressSanitizer, whose
// shadow needs terabytes).
TEST(PngSuite, ChunksOfGigabytesAreRefusedWithoutAllocatingThem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
    size_t tried = 0;
    for (const fs::path& path : suite_files()) {
        if (path.filename().string().rfind("huge_", 0) != 0) continue;
        const pid_t pid = fork();
        if (pid == 0) {
            rlimit limit{rlim_t(256) << 20, rlim_t(256) << 20};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
            std::string error;
            Read r = read_png(open_image(path.string(), {}, error), error, 16);
            _exit(r.ok ? 1 : r.error.empty() ? 2 : 0);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << ": status " << status;
        ++tried;
    }
    EXPECT_GT(tried, 15u);
}

// A chunk walk to the first IDAT, to hand the fast path what the reader hands it after libpng's header.
TEST(PngSuite, TheFastPathTakesEveryPlainPictureWhole) {
    size_t taken = 0;
    for (const fs::path& path : suite_files()) {
        if (path.parent_path().filename() == "contrib_testpngs_crashers") continue;
        const Bytes bytes = file_bytes(path);
        const LibpngDecode want = libpng_decode(bytes);
        if (!want.ok || bytes[28] != 0) continue;  // refused, or interlaced (IHDR's last byte)
        ByteSource src;
        src.open_memory(bytes);
        size_t at = 8;
        uint32_t length = 0;
        while (at + 8 <= bytes.size()) {
            length = uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
            if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0) break;
            at += 12 + length;
        }
        src.seek(at + 8);
        const PngLayout layout{.width = uint32_t(bytes[18] << 8 | bytes[19]),
                               .height = uint32_t(bytes[22] << 8 | bytes[23]),
                               .channels = bytes[25] == 2 ? 3u : bytes[25] == 4 ? 2u : bytes[25] == 6 ? 4u : 1u,
                               .depth = bytes[24]};
        auto rows = IdatRows::open(src, layout, length);
        ASSERT_TRUE(rows) << path;
        Bytes stored(size_t(rows->row_bytes()) * layout.height);
        EXPECT_TRUE(rows->rows(stored.data(), layout.height)) << path;
        // 8-bit samples of a picture without a palette are handed out as stored.
        if (layout.depth == 8 && bytes[25] != 3) {
            EXPECT_TRUE(stored == want.pixels) << path;
        }
        ++taken;
    }
    EXPECT_GT(taken, 100u);
}

// PNG files made here, chunk by chunk.
struct Chunk {
    std::string type;
    Bytes data;
    bool bad_crc = false;
};

void put32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

Bytes png_file(const std::vector<Chunk>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const Chunk& c : chunks) {
        put32(out, uint32_t(c.data.size()));
        Bytes body(c.type.begin(), c.type.end());
        body.insert(body.end(), c.data.begin(), c.data.end());
        out.insert(out.end(), body.begin(), body.end());
        put32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))) ^ (c.bad_crc ? 1u : 0u));
    }
    return out;
}

Bytes ihdr(uint32_t width, uint32_t height) {
    Bytes d;
    put32(d, width);
    put32(d, height);
    d.insert(d.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    return d;
}

uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// RGB rows, each with the filter y % 5 before it; `rows` may go past the picture's height.
Bytes filtered(uint32_t width, uint32_t rows) {
    const size_t n = size_t(width) * 3;
    Bytes out, prior(n, 0), row(n);
    for (uint32_t y = 0; y < rows; ++y) {
        for (size_t i = 0; i < n; ++i) row[i] = uint8_t((i * 7 + y * 3) / 5 + ((i * 2654435761u + y * 40503u) >> 13) % 9);
        const int f = int(y % 5);
        out.push_back(uint8_t(f));
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= 3 ? row[i - 3] : 0, b = prior[i], c = i >= 3 ? prior[i - 3] : 0;
            const int p = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
            out.push_back(uint8_t(row[i] - p));
        }
        prior = row;
    }
    return out;
}

Bytes zlib_stream(const Bytes& data, const Bytes& dictionary = {}) {
    z_stream z{};
    deflateInit(&z, 6);
    if (!dictionary.empty()) deflateSetDictionary(&z, dictionary.data(), uInt(dictionary.size()));
    Bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// The stream in IDAT chunks of `size` bytes.
std::vector<Chunk> idats(const Bytes& stream, size_t size) {
    std::vector<Chunk> out;
    for (size_t at = 0; at < stream.size(); at += size)
        out.push_back({"IDAT", Bytes(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + size)))});
    return out;
}

struct Damage {
    const char* name;
    bool read;  // what libpng with its defaults does: reads the picture, or refuses it
    // From the picture's size and its filtered rows to the chunks after IHDR.
    std::function<std::vector<Chunk>(uint32_t width, uint32_t height)> chunks;
};

std::vector<Chunk> with_end(std::vector<Chunk> chunks) {
    chunks.push_back({"IEND", {}});
    return chunks;
}

std::vector<Chunk> plain(uint32_t w, uint32_t h) { return with_end(idats(zlib_stream(filtered(w, h)), 8192)); }

const Damage kDamages[] = {
    {"plain", true, plain},
    {"IDAT chunks of 3 bytes", true, [](uint32_t w, uint32_t h) { return with_end(idats(zlib_stream(filtered(w, h)), 3)); }},
    {"empty IDAT chunks between", true,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out;
         for (Chunk& c : idats(zlib_stream(filtered(w, h)), 5000)) {
             out.push_back(c);
             out.push_back({"IDAT", {}});
         }
         return with_end(out);
     }},
    {"a bad Adler-32", false,
     [](uint32_t w, uint32_t h) {
         Bytes s = zlib_stream(filtered(w, h));
         s.back() ^= 1;
         return with_end(idats(s, 8192));
     }},
    // libpng checks the Adler-32 only where it comes with the last row's input, else warns.
    {"a bad Adler-32 in a chunk of its own", true,
     [](uint32_t w, uint32_t h) {
         Bytes s = zlib_stream(filtered(w, h));
         s.back() ^= 1;
         std::vector<Chunk> out = idats(Bytes(s.begin(), s.end() - 4), 8192);
         out.push_back({"IDAT", Bytes(s.end() - 4, s.end())});
         return with_end(out);
     }},
    {"bytes after the stream's end", true,
     [](uint32_t w, uint32_t h) {
         Bytes s = zlib_stream(filtered(w, h));
         s.insert(s.end(), {1, 2, 3, 4, 5, 6, 7});
         return with_end(idats(s, 8192));
     }},
    {"an IDAT after the stream's end", true,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out = idats(zlib_stream(filtered(w, h)), 8192);
         out.push_back({"IDAT", {9, 9, 9}, true});
         return with_end(out);
     }},
    {"more rows than the picture has", true, [](uint32_t w, uint32_t h) { return with_end(idats(zlib_stream(filtered(w, h + 2)), 8192)); }},
    {"fewer rows than the picture has", false, [](uint32_t w, uint32_t h) { return with_end(idats(zlib_stream(filtered(w, h - 1)), 8192)); }},
    {"a distance too far back", false,
     [](uint32_t w, uint32_t h) {
         // Compressed against a dictionary, with the dictionary's flag and id then taken out.
         const Bytes rows = filtered(w, h);
         Bytes s = zlib_stream(rows, Bytes(rows.begin(), rows.begin() + 3000));
         s.erase(s.begin() + 2, s.begin() + 6);
         const unsigned level = s[1] & 0xc0u, base = s[0] * 256u + level;
         s[1] = uint8_t(level | (31 - base % 31) % 31);
         return with_end(idats(s, 8192));
     }},
    {"a window too small for the stream's distances", false,
     [](uint32_t w, uint32_t h) {
         Bytes s = zlib_stream(filtered(w, h));
         s[0] = 0x08;  // deflate with a window of 256 bytes
         const unsigned level = s[1] & 0xc0u, base = s[0] * 256u + level;
         s[1] = uint8_t(level | (31 - base % 31) % 31);
         return with_end(idats(s, 8192));
     }},
    {"a bad CRC in the first IDAT", false,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out = idats(zlib_stream(filtered(w, h)), 8192);
         out.front().bad_crc = true;
         return with_end(out);
     }},
    {"a bad CRC in the last IDAT", false,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out = idats(zlib_stream(filtered(w, h)), 8192);
         out.back().bad_crc = true;
         return with_end(out);
     }},
    {"a bad CRC in IEND", true,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out = plain(w, h);
         out.back().bad_crc = true;
         return out;
     }},
    {"a bad CRC in an ancillary chunk before the pixels", true,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out = plain(w, h);
         out.insert(out.begin(), Chunk{"tEXt", {'a', 0, 'b'}, true});
         return out;
     }},
    {"a text chunk between IDAT chunks", false,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out = idats(zlib_stream(filtered(w, h)), 1000);
         out.insert(out.begin() + 1, Chunk{"tEXt", {'a', 0, 'b'}});
         return with_end(out);
     }},
    {"the file cut in the pixels", false,
     [](uint32_t w, uint32_t h) {
         std::vector<Chunk> out = idats(zlib_stream(filtered(w, h)), 8192);
         out.resize(out.size() / 2);
         return out;
     }},
    {"the file cut after the last IDAT", true, [](uint32_t w, uint32_t h) { return idats(zlib_stream(filtered(w, h)), 8192); }},
    {"a filter that does not exist", false,
     [](uint32_t w, uint32_t h) {
         Bytes rows = filtered(w, h);
         rows[(size_t(w) * 3 + 1) * (h - 1)] = 5;
         return with_end(idats(zlib_stream(rows), 8192));
     }},
};

struct Size {
    const char* name;
    uint32_t width, height;
};

// 120 x 40 is inflated by the reader alone, 1500 x 1000 (4.5 MB) beside it.
const Size kSizes[] = {{"small", 120, 40}, {"large", 1500, 1000}};

TEST(PngStreams, DamageIsRefusedOrLetPassAsLibpngDoes) {
    for (const Size& size : kSizes)
        for (const Damage& d : kDamages) {
            std::vector<Chunk> chunks = d.chunks(size.width, size.height);
            chunks.insert(chunks.begin(), Chunk{"IHDR", ihdr(size.width, size.height)});
            const Bytes bytes = png_file(chunks);
            const std::string what = std::string(size.name) + ", " + d.name;
            const LibpngDecode want = libpng_decode(bytes);
            EXPECT_EQ(want.ok, d.read) << what << ": libpng";
            for (uint32_t band : {1u, 64u, size.height}) expect_as_libpng(read_bytes(bytes, band), want, what);
        }
}

}  // namespace
