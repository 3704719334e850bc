// The SoC's unique identifier: two 32-bit words of the fuse block, read
// through a read-only mapping of physical memory.
#include "../frame_internal.h"

#include <kerrow/path.h>

#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr off_t kUidWord0 = 0x01E8021C;
constexpr off_t kUidWord1 = 0x01E80220;
} // namespace

extern "C" KD_API int hw_get_uid(unsigned char *buf, size_t len)
{
    if (!buf)
        return -1;
    const int fd = open(kd::rooted("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const long page = sysconf(_SC_PAGESIZE);
    const off_t base = kUidWord0 & ~off_t(page - 1);
    // Both words lie in the page that holds the first.
    void *map = mmap(nullptr, size_t(page), PROT_READ, MAP_SHARED, fd, base);
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    const auto *p = static_cast<const unsigned char *>(map);
    if (len >= 4)
        std::memcpy(buf, p + (kUidWord0 - base), 4);
    if (len >= 8)
        std::memcpy(buf + 4, p + (kUidWord1 - base), 4);
    munmap(map, size_t(page));
    return 0;
}
