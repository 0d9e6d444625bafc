/*
 * Inflates a gzip file held in memory into a second buffer, which replaces the input only after
 * the last member has ended well. Data without the magic bytes, and data that fails, is left as it
 * was.
 */
#include "table/gzip.h"

#include <zlib.h>

std::string gunzip_in_place(std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2 || bytes[0] != 0x1F || bytes[1] != 0x8B) return "";
    std::vector<uint8_t> out;
    z_stream z{};
    // Adding 16 makes zlib expect a gzip header and trailer instead of its own.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "cannot start inflating the gzip file";
    z.next_in = bytes.data();
    size_t left = bytes.size();
    uint8_t chunk[1 << 16];
    int r = Z_OK;
    while (true) {
        // zlib counts in 32 bits: the input goes in pieces.
        if (z.avail_in == 0 && left > 0) {
            z.avail_in = uInt(std::min<size_t>(left, 1u << 30));
            left -= z.avail_in;
        }
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (r == Z_STREAM_END) {
            if (z.avail_in == 0 && left == 0) break;
            // The reset keeps next_in and avail_in, so reading goes on right behind the finished
            // member.
            inflateReset(&z);  // another member follows, as `cat a.gz b.gz` makes
            continue;
        }
        if (r == Z_BUF_ERROR && z.avail_in == 0 && left == 0) break;
        if (r != Z_OK) break;
    }
    inflateEnd(&z);
    if (r != Z_STREAM_END) return r == Z_DATA_ERROR ? "a corrupt gzip file" : "a truncated gzip file";
    bytes = std::move(out);
    return "";
}
