// The floor of marking a sparse image: a fresh sparse file of the output's size that gets one byte
// by pwrite in each page a marked output holds, and nothing else.
//   page_floor list OUTPUT LIST   the offsets of the pages OUTPUT holds (its data, not its holes)
//   page_floor touch LIST SIZE FILE   FILE created with SIZE bytes of hole, then one byte at each
//                                     offset of LIST, in its order (by offset), then closed
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

static int list(const char* output, const char* list_path) {
    int fd = ::open(output, O_RDONLY);
    if (fd < 0) return 1;
    const off_t page = ::sysconf(_SC_PAGESIZE);
    off_t end = ::lseek(fd, 0, SEEK_END);
    std::vector<uint64_t> offsets;
    for (off_t at = 0; at < end;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        for (off_t p = data / page * page; p < hole; p += page) offsets.push_back(uint64_t(p));
        at = hole;
    }
    ::close(fd);
    FILE* f = std::fopen(list_path, "wb");
    if (!f) return 1;
    bool ok = std::fwrite(offsets.data(), sizeof(uint64_t), offsets.size(), f) == offsets.size();
    if (std::fclose(f) != 0 || !ok) return 1;
    std::printf("%zu pages\n", offsets.size());
    return 0;
}

static int touch(const char* list_path, uint64_t size, const char* file) {
    std::vector<uint64_t> offsets;
    FILE* f = std::fopen(list_path, "rb");
    if (!f) return 1;
    uint64_t at;
    while (std::fread(&at, sizeof at, 1, f) == 1) offsets.push_back(at);
    std::fclose(f);
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) return 1;
    const uint8_t mark = 127;
    for (uint64_t p : offsets)
        if (::pwrite(fd, &mark, 1, off_t(p)) != 1) return 1;
    return ::close(fd) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "list") == 0) return list(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "touch") == 0) return touch(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
    std::fprintf(stderr, "usage: page_floor list OUTPUT LIST | page_floor touch LIST SIZE FILE\n");
    return 2;
}
