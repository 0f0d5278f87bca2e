// What a disk of the list is when the operator is told of it, kept by
// identity: a block device by its number, diskseq and size, an image file by
// its device, inode and size. The open that follows the answers writes only
// through a descriptor of that same disk.
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2/linux/inuse/inuse.h"
#include "os2/linux/services/services.h"
#include "os2/linux/syscalls.h"
#include "os2/linux/sysfs/sysfs.h"

#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace lx {
namespace {

std::string DevText(uint64_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// What an identity is, for the line that says what changed.
std::string Phrase(const DiskIdentity& d) {
    if (!d.exists) return "not there";
    if (!d.block)
        return "an image file of " + std::to_string(d.bytes) + " bytes (inode " + std::to_string(d.ino) + " on " +
               DevText(d.dev) + ")";
    std::string t = d.name + " (" + DevText(d.rdev);
    if (d.diskseq) t += ", diskseq " + std::to_string(d.diskseq);
    t += ")";
    if (!d.backing.empty()) t += " over " + d.backing;
    return t + ", " + std::to_string(d.bytes) + " bytes";
}

// The facts sysfs gives of block device `rdev`.
void BlockFacts(const Roots& roots, uint64_t rdev, DiskIdentity* d) {
    const std::string dir = sysfs::DeviceDir(roots.sys, rdev);
    d->name = sysfs::KernelName(roots.sys, rdev);
    if (dir.empty()) return;
    d->diskseq = sysfs::ReadNumber(sysfs::WholeDisk(dir) + "/diskseq");
    d->bytes = sysfs::Size(dir) * 512;
    sysfs::LoopBacking b;
    if (sysfs::LoopBackingOf(roots.sys, rdev, &b)) d->backing = b.file;
}

}  // namespace

DiskIdentity PinIdentity(const Machine& machine, const std::string& named) {
    DiskIdentity d;
    d.named = named;
    // Links are followed once, here: the disk named is what they lead to now.
    char resolved[PATH_MAX];
    d.target = realpath(named.c_str(), resolved) ? std::string(resolved) : named;
    d.path = RealFile(d.target, machine.roots());
    struct stat st;
    if (sys.stat(d.path.c_str(), &st) < 0) return d;
    d.exists = true;
    d.block = S_ISBLK(st.st_mode);
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    if (!d.block) {
        d.bytes = uint64_t(st.st_size);
        return d;
    }
    d.rdev = st.st_rdev;
    BlockFacts(machine.roots(), d.rdev, &d);
    return d;
}

std::string IdentityChange(const Machine& machine, const DiskIdentity& was, int fd) {
    DiskIdentity now;
    struct stat st;
    if (sys.fstat(fd, &st) < 0) return was.target + " cannot be told apart from another: " + std::strerror(errno);
    now.exists = true;
    now.block = S_ISBLK(st.st_mode);
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    if (now.block) {
        now.rdev = st.st_rdev;
        BlockFacts(machine.roots(), now.rdev, &now);
        // The descriptor's own diskseq, where the kernel tells it, over
        // sysfs's: the device this descriptor writes, whatever became of the
        // node since.
        uint64_t seq = 0;
        if (machine.roots().Own() && sys.ioctl(fd, BLKGETDISKSEQ, &seq) == 0) now.diskseq = seq;
        uint64_t bytes = 0;
        if (sys.ioctl(fd, BLKGETSIZE64, &bytes) == 0) now.bytes = bytes;
    } else {
        now.bytes = uint64_t(st.st_size);
    }
    bool same = was.exists && now.block == was.block;
    if (same && now.block)
        same = now.rdev == was.rdev && now.bytes == was.bytes && (!was.diskseq || !now.diskseq || now.diskseq == was.diskseq) &&
               now.backing == was.backing;
    else if (same)
        same = now.dev == was.dev && now.ino == was.ino && now.bytes == was.bytes;
    if (same) return std::string();
    return was.target + " was " + Phrase(was) + ", it is now " + Phrase(now);
}

}  // namespace lx
