#pragma once
// A folder on an ext4 image loop-mounted for one test, where a test may set the folder's
// attributes (append-only, immutable) as an administrator would: tmpfs keeps none. Needs root.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace ori::testing {

class Ext4Folder {
public:
    // Mounts a 16 MiB image in `work` and makes `out` there; ready() says whether it could.
    explicit Ext4Folder(const std::filesystem::path& work) : mnt_(work / u8"mnt") {
        const std::filesystem::path image = work / u8"fs.img";
        std::filesystem::create_directory(mnt_);
        const std::string make = "truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" + mnt_.string() + "'";
        mounted_ = std::system(make.c_str()) == 0;
        if (mounted_) std::filesystem::create_directory(path());
    }
    Ext4Folder(const Ext4Folder&) = delete;
    Ext4Folder& operator=(const Ext4Folder&) = delete;
    ~Ext4Folder() {
        if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool ready() const { return mounted_; }
    [[nodiscard]] std::filesystem::path path() const { return mnt_ / u8"out"; }
    // The folder's attributes set to exactly `flags` (FS_APPEND_FL, FS_IMMUTABLE_FL, or 0).
    bool set_flags(int flags) const {
        const int fd = ::open(path().c_str(), O_RDONLY | O_DIRECTORY);
        const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

private:
    std::filesystem::path mnt_;
    bool mounted_ = false;
};

}  // namespace ori::testing
