#pragma once
// A file system of a test's own that fills up at once: a small tmpfs mounted on a folder the test
// made (tests run as root), unmounted when the object ends, whatever the test's outcome.
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace th::test {

struct SmallDisk {
    std::filesystem::path path;
    bool mounted = false;

    // `bytes` of room at `at`, its top folder owned by `uid`:`gid` with mode 0755.
    SmallDisk(std::filesystem::path at, unsigned uid, unsigned gid, unsigned long bytes = 1 << 20) : path(std::move(at)) {
        std::filesystem::create_directories(path);
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755,uid=" + std::to_string(uid) +
                                 ",gid=" + std::to_string(gid);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

}  // namespace th::test
