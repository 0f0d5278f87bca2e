// Whether a disk about to be written is in use by a route that the exclusive
// open does not see: a device stacked on it (a loop device, device-mapper,
// md), a partition of the same disk that overlaps it and is in use, another
// program's lock on the whole disk, or this process's own standard streams.
// Mounts and swap are matched by device number, read with libmount.
#include <fcntl.h>
#include <libmount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os2/linux/lx.h"

namespace lx {
namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& p) {
    std::ifstream f(p);
    std::string line;
    std::getline(f, line);
    return line;
}

uint64_t ReadNumber(const fs::path& p) { return std::strtoull(ReadLine(p).c_str(), nullptr, 10); }

// The device number a path names: a block device node's own number, else 0.
uint64_t NodeDev(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) < 0 || !S_ISBLK(st.st_mode)) return 0;
    return st.st_rdev;
}

// The device number of a kernel block device name, through sysfs.
uint64_t NameDev(const std::string& sysRoot, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return 0;
    return DeviceNumber(ReadLine(fs::path(sysRoot) / "class" / "block" / name / "dev"));
}

// The device a mount's or a swap area's source names: its node's number, or,
// where the node is not there to look at, the kernel device of that name.
uint64_t SourceDev(const char* path, const std::string& sysRoot) {
    if (!path) return 0;
    struct stat st;
    if (stat(path, &st) == 0) return S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    const std::string p = path;
    if (p.rfind("/dev/", 0) != 0) return 0;
    return NameDev(sysRoot, fs::path(p).filename().string());
}

fs::path SysDir(uint64_t dev) {
    std::error_code ec;
    fs::path p = fs::canonical("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
    return ec ? fs::path() : p;
}

// One block device of the disk: its sysfs directory, number and sector range.
struct Piece {
    fs::path sys;
    uint64_t dev = 0;
    uint64_t start = 0, size = 0;  // 512-byte units, as sysfs gives them
    bool whole = false;
};

// The partitions of a whole disk. An extended partition shows in sysfs as a
// container of one or two sectors, but the boot records in it describe its
// logical drives (numbers 5 and up): it is taken to reach to their end.
std::vector<Piece> Partitions(const fs::path& whole) {
    std::vector<Piece> parts;
    std::vector<unsigned> numbers;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(whole, ec)) {
        if (!fs::exists(e.path() / "partition")) continue;
        parts.push_back({e.path(), DeviceNumber(ReadLine(e.path() / "dev")), ReadNumber(e.path() / "start"),
                         ReadNumber(e.path() / "size"), false});
        numbers.push_back(unsigned(ReadNumber(e.path() / "partition")));
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (numbers[i] > 4 || parts[i].size > 2) continue;
        uint64_t end = parts[i].start + parts[i].size;
        for (size_t j = 0; j < parts.size(); ++j)
            if (numbers[j] >= 5 && parts[j].start >= parts[i].start) end = std::max(end, parts[j].start + parts[j].size);
        parts[i].size = end - parts[i].start;
    }
    return parts;
}

// A bound loop device and what its backing file is.
struct Loop {
    uint64_t dev;
    struct stat backing;
};

// The machine's loop devices, read once for a whole check.
std::vector<Loop> Loops() {
    std::vector<Loop> loops;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        const std::string backing = ReadLine(e.path() / "loop" / "backing_file");
        Loop l{};
        if (backing.empty() || stat(backing.c_str(), &l.backing) != 0) continue;
        l.dev = DeviceNumber(ReadLine(e.path() / "dev"));
        loops.push_back(l);
    }
    return loops;
}

// The devices standing on `dev`, or on the image file `file`: those listed as
// its holders, and loop devices whose backing file is it (a loop device does
// not hold its backing device). Each comes with its partitions.
void StackedOn(uint64_t dev, const struct stat* file, const std::vector<Loop>& loops, std::set<uint64_t>& found) {
    std::vector<uint64_t> todo;
    auto add = [&](uint64_t d) {
        if (d && found.insert(d).second) todo.push_back(d);
    };
    if (file) {
        for (const Loop& l : loops)
            if (l.backing.st_dev == file->st_dev && l.backing.st_ino == file->st_ino) add(l.dev);
    } else {
        todo.push_back(dev);
    }
    while (!todo.empty()) {
        const uint64_t d = todo.back();
        todo.pop_back();
        const fs::path sys = SysDir(d);
        if (sys.empty()) continue;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sys / "holders", ec))
            add(DeviceNumber(ReadLine(e.path() / "dev")));
        // The partitions of a device found standing on it stand on it too;
        // those of the device asked about are the caller's to weigh.
        if (d != dev || file)
            for (const auto& e : fs::directory_iterator(sys, ec))
                if (fs::exists(e.path() / "partition")) add(DeviceNumber(ReadLine(e.path() / "dev")));
        for (const Loop& l : loops)
            if (S_ISBLK(l.backing.st_mode) && l.backing.st_rdev == d) add(l.dev);
    }
}

// The node under /dev of a sysfs block device, when it is there and is that
// device.
std::string DevNode(const Piece& p) {
    std::ifstream f(p.sys / "uevent");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("DEVNAME=", 0) != 0) continue;
        const std::string node = "/dev/" + line.substr(8);
        return NodeDev(node.c_str()) == p.dev ? node : std::string();
    }
    return std::string();
}

// Another program holds the device exclusively (mkfs, a partitioner, a
// second wipe): an exclusive open of it is refused.
bool ClaimedElsewhere(const Piece& p) {
    const std::string node = DevNode(p);
    if (node.empty()) return false;
    const int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EBUSY;
}

// Takes the exclusive advisory lock on `fd`; false when another holds a lock.
bool LockExclusive(int fd) {
    int r;
    do r = flock(fd, LOCK_EX | LOCK_NB);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

}  // namespace

uint64_t DeviceNumber(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return 0;
    return makedev(std::strtoul(text.c_str(), nullptr, 10), std::strtoul(text.c_str() + colon + 1, nullptr, 10));
}

std::vector<DeviceUse> ReadDeviceUses(const std::string& mountinfo, const std::string& swaps,
                                      const std::string& sysRoot) {
    std::vector<DeviceUse> uses;
    mnt_init_debug(0);
    if (libmnt_table* tb = mnt_new_table_from_file(mountinfo.c_str())) {
        libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
        libmnt_fs* f = nullptr;
        while (it && mnt_table_next_fs(tb, it, &f) == 0) {
            uint64_t dev = mnt_fs_get_devno(f);
            // btrfs and others show an anonymous device (major 0): the source
            // names the real one.
            if (major(dev) == 0) dev = SourceDev(mnt_fs_get_srcpath(f), sysRoot);
            const char* target = mnt_fs_get_target(f);
            if (dev && target) uses.push_back({dev, std::string("on ") + target});
        }
        mnt_free_iter(it);
        mnt_unref_table(tb);
    }
    if (libmnt_table* tb = mnt_new_table()) {
        if (mnt_table_parse_swaps(tb, swaps.c_str()) == 0) {
            libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
            libmnt_fs* f = nullptr;
            while (it && mnt_table_next_fs(tb, it, &f) == 0) {
                // A swap file lies on a mounted file system, shown as that
                // mount; only swap partitions and devices are matched here.
                if (const uint64_t dev = SourceDev(mnt_fs_get_srcpath(f), sysRoot)) uses.push_back({dev, "swap"});
            }
            mnt_free_iter(it);
        }
        mnt_unref_table(tb);
    }
    return uses;
}

APIRET ClaimDisk(Handle& h) {
    struct stat target;
    if (fstat(h.fd, &target) < 0) return CodeFromErrno(errno, Op::Open);
    const bool blk = S_ISBLK(target.st_mode);

    // The disk and the partitions of the same whole disk whose sectors
    // overlap it; and the devices stacked on any of them.
    std::vector<Piece> pieces;
    std::set<uint64_t> stacked;
    bool partition = false;
    if (blk) {
        Piece self;
        self.dev = target.st_rdev;
        self.sys = SysDir(self.dev);
        if (!self.sys.empty()) {
            partition = fs::exists(self.sys / "partition");
            const fs::path whole = partition ? self.sys.parent_path() : self.sys;
            self.start = partition ? ReadNumber(self.sys / "start") : 0;
            self.size = ReadNumber(self.sys / "size");
            pieces.push_back({whole, DeviceNumber(ReadLine(whole / "dev")), 0, ReadNumber(whole / "size"), true});
            std::vector<Piece> parts = Partitions(whole);
            for (const Piece& p : parts)
                if (p.dev == self.dev) self = p;
            for (const Piece& p : parts)
                if (p.start < self.start + self.size && self.start < p.start + p.size) pieces.push_back(p);
        } else {
            pieces.push_back(self);
        }
        const std::vector<Loop> loops = Loops();
        for (const Piece& p : pieces) StackedOn(p.dev, nullptr, loops, stacked);
        for (const Piece& p : pieces) stacked.erase(p.dev);
    } else {
        StackedOn(0, &target, Loops(), stacked);
    }
    if (!stacked.empty()) return ERROR_SHARING_VIOLATION;

    if (blk) {
        const std::vector<DeviceUse> uses = ReadDeviceUses("/proc/self/mountinfo", "/proc/swaps", "/sys");
        for (const Piece& p : pieces) {
            for (const DeviceUse& u : uses)
                if (u.dev == p.dev) return ERROR_SHARING_VIOLATION;
            // The claim of a partition does not reach its siblings: one of
            // them held by another program shows only to a claim of its own.
            // (Neither the whole disk, nor a partition while the whole disk
            // is claimed, can be asked: such a claim always fails.)
            if (partition && !p.whole && p.dev != target.st_rdev && ClaimedElsewhere(p)) return ERROR_SHARING_VIOLATION;
        }
    }

    // Standard input, output or error on the disk would read the answers from
    // it or leave the dialogue and the report on it after the wipe.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) < 0) continue;
        if (blk && S_ISBLK(st.st_mode)) {
            if (stacked.count(st.st_rdev)) return ERROR_SHARING_VIOLATION;
            for (const Piece& p : pieces)
                if (p.dev == st.st_rdev) return ERROR_SHARING_VIOLATION;
        }
        if (!blk && S_ISREG(st.st_mode) && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            return ERROR_SHARING_VIOLATION;
    }

    // The exclusive advisory lock on the whole disk's node, the convention
    // of the tools that change a disk, held until the close; and on the node
    // opened, where that is another.
    if (!LockExclusive(h.fd)) return ERROR_SHARING_VIOLATION;
    if (blk && !pieces.empty() && pieces.front().whole) {
        const std::string node = DevNode(pieces.front());
        struct stat ns;
        if (!node.empty() && stat(node.c_str(), &ns) == 0 && !(ns.st_ino == target.st_ino && ns.st_dev == target.st_dev)) {
            const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && !LockExclusive(fd)) {
                close(fd);
                return ERROR_SHARING_VIOLATION;
            }
            h.lockFd = fd;
        }
    }
    return NO_ERROR;
}

}  // namespace lx
