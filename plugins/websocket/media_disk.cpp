// The media disk, where ordinary uploads land: the folder that holds those
// of a login whose password is public, the room promised to the uploads on
// their way, and that login's share of the disk. Anyone who read the
// documentation logs in with such a password: what it keeps there stays
// out of everything the card reads (kd/media_dir.h) and never takes the
// room an operator needs.
#include "ws.h"

#include <kd/media_dir.h>
#include <kerrow/path.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace ws {
namespace {

// What the public folder holds: bytes of the disk (whole blocks, so that a
// crowd of small files counts what it takes) and files, those of the
// uploads on their way among them (each is written under a temporary name
// there, and kept so until its request ends). False when it cannot be
// read.
struct public_holding {
    uint64_t bytes = 0;
    size_t files = 0;
};

bool public_holds(public_holding &h)
{
    DIR *d = opendir(kd::rooted(kd::kPublicUploadDir).c_str());
    if (!d)
        return errno == ENOENT; // no public upload yet
    while (const dirent *e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        h.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
        ++h.files;
    }
    closedir(d);
    return true;
}

// Bytes as MiB to a tenth, rounded down: a room is never said larger than
// it is.
std::string mib(uint64_t bytes)
{
    const uint64_t tenths = bytes * 10 >> 20;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

} // namespace

std::string public_upload_dir()
{
    const std::string dir = kd::rooted(kd::kPublicUploadDir);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "";
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ""; // a file of that name is in the way
    return dir;
}

std::string public_files_refusal()
{
    return "an account whose password is public keeps at most " + std::to_string(g_public_share.files) +
           " files on the media disk";
}

bool public_file_fits()
{
    public_holding held;
    return public_holds(held) && held.files < g_public_share.files;
}

unsigned reserve_media(bool public_login, size_t declared, std::string &why)
{
    ws_state &s = state();
    struct statvfs disk;
    if (statvfs(kd::rooted(kd::kMediaDir).c_str(), &disk) == 0) {
        // The disk as uploads see it: what its files hold and what is free
        // for them (blocks reserved for the system are neither).
        const uint64_t free = uint64_t(disk.f_bavail) * disk.f_frsize;
        const uint64_t size = uint64_t(disk.f_blocks - disk.f_bfree) * disk.f_frsize + free;
        const uint64_t room = free > s.media_promised ? free - s.media_promised : 0;
        if (declared > room) {
            why = "the media disk has " + mib(room) + " free for uploads, this one needs " + mib(declared);
            return kInsufficientStorage;
        }
        if (public_login) {
            public_holding held;
            if (!public_holds(held) || held.files >= g_public_share.files) {
                why = public_files_refusal();
                return kInsufficientStorage;
            }
            // Files on their way count twice (their blocks so far and
            // their declared length): on the safe side.
            const uint64_t share = size / g_public_share.part;
            if (held.bytes + s.public_promised + declared > share) {
                why = "an account whose password is public keeps at most " + mib(share) + " on the media disk";
                return kInsufficientStorage;
            }
            if (room - declared < share) {
                why = "an account whose password is public leaves the media disk " + mib(share) +
                      " free for the operator";
                return kInsufficientStorage;
            }
        }
    }
    s.media_promised += declared;
    if (public_login)
        s.public_promised += declared;
    return 0;
}

void release_media(bool public_login, size_t declared)
{
    ws_state &s = state();
    s.media_promised -= std::min<uint64_t>(s.media_promised, declared);
    if (public_login)
        s.public_promised -= std::min<uint64_t>(s.public_promised, declared);
}

// A quarter of the disk: nine 32 MiB uploads of anyone's filled a card's
// 300 MiB one, and an operator's firmware package needs tens of MiB. A
// hundred files keep the listing of the media directory readable.
public_share g_public_share = {4, 100};

} // namespace ws
