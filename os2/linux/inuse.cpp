// Whether a disk about to be written is in use by a route that the exclusive
// open does not see, and why: a device stacked on it (a loop device,
// device-mapper, md), a partition of the same disk that overlaps it and is in
// use, another process writing or locking it, or this process's own standard
// streams. Mounts and swap are matched by device number, read with libmount;
// loop devices by what their backing file is, not by its path.
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <libmount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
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

// The file system types the kernel marks "nodev" in /proc/filesystems: they
// are not backed by a block device.
std::set<std::string> DevicelessTypes() {
    std::set<std::string> types;
    std::ifstream f("/proc/filesystems");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("nodev\t", 0) == 0) types.insert(line.substr(6));
    return types;
}

bool NeedsDevice(const char* type, const std::set<std::string>& nodev) {
    return type && !nodev.count(type);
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

// The partitions of a whole disk. An extended partition shows in sysfs as a
// container of one logical block, but the boot records in it describe its
// logical drives (numbers 5 and up): it is taken to reach to their end.
std::vector<Piece> Partitions(const fs::path& whole) {
    std::vector<Piece> parts;
    std::vector<unsigned> numbers;
    const uint64_t block = ReadNumber(whole / "queue" / "logical_block_size");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(whole, ec)) {
        if (!fs::exists(e.path() / "partition")) continue;
        parts.push_back({e.path(), DeviceNumber(ReadLine(e.path() / "dev")), ReadNumber(e.path() / "start"),
                         ReadNumber(e.path() / "size"), false});
        numbers.push_back(unsigned(ReadNumber(e.path() / "partition")));
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!IsExtendedContainer(numbers[i], parts[i].size, block)) continue;
        uint64_t end = parts[i].start + parts[i].size;
        for (size_t j = 0; j < parts.size(); ++j)
            if (numbers[j] >= 5 && parts[j].start >= parts[i].start) end = std::max(end, parts[j].start + parts[j].size);
        parts[i].size = end - parts[i].start;
    }
    return parts;
}

// The kernel name of a block device ("sdb1"), or its number where sysfs
// does not have it.
std::string KernelName(uint64_t dev) {
    const fs::path sys = SysDir(dev);
    if (!sys.empty()) return sys.filename().string();
    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// A dev_t as the kernel encodes it for user space in loop_info64.
uint64_t KernelDev(uint64_t v) { return makedev(unsigned((v & 0xfff00) >> 8), unsigned((v & 0xff) | ((v >> 12) & 0xfff00))); }

// A bound loop device and what its backing file is: the file's device and
// inode, and for a block device its number.
struct Loop {
    uint64_t dev;
    uint64_t fileDev, fileIno, rdev;
};

// What a loop device is backed by, from the loop device itself, which knows
// its file whatever has become of the path it was set up with (deleted,
// renamed, or in another mount namespace).
bool LoopStatus(const fs::path& sys, uint64_t dev, Loop* l) {
    const std::string node = DevNode(Piece{sys, dev});
    if (node.empty()) return false;
    const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    loop_info64 info{};
    const bool ok = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    close(fd);
    if (!ok) return false;
    *l = {dev, KernelDev(info.lo_device), info.lo_inode, KernelDev(info.lo_rdevice)};
    return true;
}

// The machine's bound loop devices, read once for a whole check.
std::vector<Loop> Loops() {
    std::vector<Loop> loops;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        if (!fs::exists(e.path() / "loop")) continue;  // not bound
        Loop l{};
        const uint64_t dev = DeviceNumber(ReadLine(e.path() / "dev"));
        if (!LoopStatus(e.path(), dev, &l)) {
            // No node to ask: the path sysfs shows, where it still leads.
            std::string backing = ReadLine(e.path() / "loop" / "backing_file");
            struct stat st;
            if (backing.empty() || stat(backing.c_str(), &st) != 0) continue;
            l = {dev, st.st_dev, st.st_ino, S_ISBLK(st.st_mode) ? uint64_t(st.st_rdev) : 0};
        }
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
            if (l.fileDev == file->st_dev && l.fileIno == file->st_ino) add(l.dev);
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
            if (l.rdev && l.rdev == d) add(l.dev);
    }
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
bool LockExclusive(int fd) { return RetryOnEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0; }

}  // namespace

uint64_t DeviceNumber(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return 0;
    return makedev(std::strtoul(text.c_str(), nullptr, 10), std::strtoul(text.c_str() + colon + 1, nullptr, 10));
}

std::vector<DeviceUse> ReadDeviceUses(const std::string& mountinfo, const std::string& swaps,
                                      const std::string& sysRoot) {
    std::vector<DeviceUse> uses;
    const std::set<std::string> nodev = DevicelessTypes();
    mnt_init_debug(0);
    if (libmnt_table* tb = mnt_new_table_from_file(mountinfo.c_str())) {
        libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
        libmnt_fs* f = nullptr;
        while (it && mnt_table_next_fs(tb, it, &f) == 0) {
            uint64_t dev = mnt_fs_get_devno(f);
            // btrfs and others show an anonymous device (major 0): the source
            // names the real one. A file system that needs no device (tmpfs,
            // proc) stands on nothing, whatever its source text says.
            if (major(dev) == 0)
                dev = NeedsDevice(mnt_fs_get_fstype(f), nodev) ? SourceDev(mnt_fs_get_srcpath(f), sysRoot) : 0;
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

bool LoopBackingGone(uint64_t dev, uint64_t bytes) {
    fs::path sys = SysDir(dev);
    if (sys.empty()) return false;
    uint64_t start = 0;
    if (fs::exists(sys / "partition")) {
        start = ReadNumber(sys / "start") * 512;
        sys = sys.parent_path();
    }
    std::string backing = ReadLine(sys / "loop" / "backing_file");
    if (backing.empty()) return false;
    // A file deleted since is still there for the loop device; its old path
    // may name another file by now.
    const std::string deleted = " (deleted)";
    if (backing.ends_with(deleted)) return false;
    struct stat st;
    if (stat(backing.c_str(), &st) < 0) return errno == ENOTCONN || errno == ENOENT;
    return S_ISREG(st.st_mode) && uint64_t(st.st_size) < ReadNumber(sys / "loop" / "offset") + start + bytes;
}

namespace {

// The disk about to be written and what shares its sectors: the whole disk
// and the partitions of the same disk that overlap it (for a block device),
// each with its number and range. `name` is the disk's own name.
struct Survey {
    struct stat target {};
    bool blk = false, partition = false;
    std::vector<Piece> pieces;
    std::string name;
};

Survey Look(int fd, const std::string& path) {
    Survey s;
    if (fstat(fd, &s.target) < 0) return s;
    s.blk = S_ISBLK(s.target.st_mode);
    s.name = s.blk ? KernelName(s.target.st_rdev) : path;
    if (!s.blk) return s;
    Piece self;
    self.dev = s.target.st_rdev;
    self.sys = SysDir(self.dev);
    if (self.sys.empty()) {
        s.pieces.push_back(self);
        return s;
    }
    s.partition = fs::exists(self.sys / "partition");
    const fs::path whole = s.partition ? self.sys.parent_path() : self.sys;
    self.start = s.partition ? ReadNumber(self.sys / "start") : 0;
    self.size = ReadNumber(self.sys / "size");
    s.pieces.push_back({whole, DeviceNumber(ReadLine(whole / "dev")), 0, ReadNumber(whole / "size"), true});
    std::vector<Piece> parts = Partitions(whole);
    for (const Piece& p : parts)
        if (p.dev == self.dev) self = p;
    for (const Piece& p : parts)
        if (p.start < self.start + self.size && self.start < p.start + p.size) s.pieces.push_back(p);
    return s;
}

// A device standing on the disk or on a piece of it.
std::string StackedReason(const Survey& s) {
    const std::vector<Loop> loops = Loops();
    std::set<uint64_t> found;
    if (!s.blk) {
        StackedOn(0, &s.target, loops, found);
        return found.empty() ? std::string() : s.name + " has " + KernelName(*found.begin()) + " stacked on it";
    }
    for (const Piece& p : s.pieces) {
        found.clear();
        StackedOn(p.dev, nullptr, loops, found);
        for (const Piece& q : s.pieces) found.erase(q.dev);
        if (!found.empty()) return KernelName(p.dev) + " has " + KernelName(*found.begin()) + " stacked on it";
    }
    return std::string();
}

// A piece mounted or used as swap, or (for a partition) a sibling claimed by
// another program.
std::string UsedReason(const Survey& s) {
    if (!s.blk) return std::string();
    const std::vector<DeviceUse> uses = ReadDeviceUses("/proc/self/mountinfo", "/proc/swaps", "/sys");
    for (const Piece& p : s.pieces)
        for (const DeviceUse& u : uses)
            if (u.dev == p.dev)
                return KernelName(p.dev) + (u.what == "swap" ? std::string(" is in use as swap") : " is mounted " + u.what);
    // The claim of a partition does not reach its siblings: one of them held
    // by another program shows only to a claim of its own. (Neither the whole
    // disk, nor a partition while the whole disk is claimed, can be asked:
    // such a claim always fails.)
    if (s.partition)
        for (const Piece& p : s.pieces)
            if (!p.whole && p.dev != s.target.st_rdev && ClaimedElsewhere(p))
                return KernelName(p.dev) + " is claimed by another program";
    return std::string();
}

// Standard input, output or error on the disk would read the answers from it
// or leave the dialogue and the report on it after the wipe.
std::string StreamReason(const Survey& s) {
    static const char* const kStream[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) < 0) continue;
        const std::string what = std::string(" is this program's ") + kStream[fd];
        if (s.blk && S_ISBLK(st.st_mode)) {
            for (const Piece& p : s.pieces)
                if (p.dev == st.st_rdev) return KernelName(p.dev) + what;
        }
        if (!s.blk && S_ISREG(st.st_mode) && st.st_dev == s.target.st_dev && st.st_ino == s.target.st_ino)
            return s.name + what;
    }
    return std::string();
}

UseTarget Target(const Survey& s, const std::string& node) {
    UseTarget t;
    if (s.blk) {
        for (const Piece& p : s.pieces) t.devs.insert(p.dev);
    } else {
        t.file = true;
        t.fileDev = s.target.st_dev;
        t.fileIno = s.target.st_ino;
    }
    t.nodes.push_back({s.target.st_dev, s.target.st_ino});
    struct stat ns;
    if (!node.empty() && stat(node.c_str(), &ns) == 0) t.nodes.push_back({ns.st_dev, ns.st_ino});
    return t;
}

std::string OtherUseReason(const Survey& s, const OtherUse& u) {
    const std::string name = u.dev ? KernelName(u.dev) : s.name;
    const std::string who = u.pid > 0 ? u.program + " (PID " + std::to_string(u.pid) + ")" : u.program;
    return name + (u.lock ? " is locked by " : " is open for writing by ") + who;
}

// The reasons that no waiting can change, in the order they are looked for.
std::string LastingReason(const Survey& s) {
    for (std::string (*check)(const Survey&) : {StackedReason, UsedReason, StreamReason}) {
        std::string why = check(s);
        if (!why.empty()) return why;
    }
    return std::string();
}

}  // namespace

std::string g_refusal;

APIRET ClaimDisk(Handle& h, std::string* why) {
    const Survey s = Look(h.fd, h.path);
    if (s.name.empty()) return CodeFromErrno(errno, Op::Open);
    *why = LastingReason(s);
    if (!why->empty()) return ERROR_SHARING_VIOLATION;

    // The exclusive advisory lock on the whole disk's node, the convention of
    // the tools that change a disk, held until the close; and on the node
    // opened, where that is another. Another process's lock (udev probing
    // the disk after the last writer closed it, or a partitioner) is waited
    // for up to kLockWaitMs; one writing to the disk is refused at once.
    std::string node;
    if (s.blk && !s.pieces.empty() && s.pieces.front().whole) {
        node = DevNode(s.pieces.front());
        struct stat ns;
        if (!node.empty() && stat(node.c_str(), &ns) == 0 && !(ns.st_ino == s.target.st_ino && ns.st_dev == s.target.st_dev))
            h.lockFd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    const UseTarget target = Target(s, node);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    for (;;) {
        OtherUse use;
        const bool other = FindOtherUse(target, "/proc", &use);
        if (other && !use.lock) {
            *why = OtherUseReason(s, use);
            return ERROR_SHARING_VIOLATION;
        }
        const bool locked = !other && LockExclusive(h.fd) && (h.lockFd < 0 || LockExclusive(h.lockFd));
        if (locked) return NO_ERROR;
        if (std::chrono::steady_clock::now() >= deadline) {
            *why = other ? OtherUseReason(s, use) : s.name + " is locked by another program";
            return ERROR_SHARING_VIOLATION;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string WhyInUse(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string();
    const Survey s = Look(fd, path);
    close(fd);
    if (s.name.empty()) return std::string();
    std::string why = LastingReason(s);
    if (why.empty()) {
        OtherUse use;
        if (FindOtherUse(Target(s, std::string()), "/proc", &use)) why = OtherUseReason(s, use);
    }
    return why.empty() ? s.name + " is claimed by another program" : why;
}

}  // namespace lx
