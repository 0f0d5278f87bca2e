// Whether a disk about to be written is in use by a route that the exclusive
// open does not see, and why: a device stacked on it (a loop device,
// device-mapper, md), a partition of the same disk that overlaps it and is in
// use, another process writing or locking it, or this process's own standard
// streams. Mounts and swap are matched by device number; loop devices by what
// their backing file is, not by its path.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os2/linux/codes/codes.h"
#include "os2/linux/drives/drives.h"
#include "os2/linux/inuse/inuse.h"
#include "os2/linux/sysfs/sysfs.h"

namespace lx {
namespace {

// The device number a path names: a block device node's own number, else 0.
uint64_t NodeDev(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) < 0 || !S_ISBLK(st.st_mode)) return 0;
    return st.st_rdev;
}

// One block device of the disk: its sysfs directory, number and sector range.
struct Piece {
    std::string sys;
    uint64_t dev = 0;
    uint64_t start = 0, size = 0;  // 512-byte units, as sysfs gives them
    bool whole = false;
};

// The node under the device directory of a sysfs block device, when it is
// there and is that device.
std::string DevNode(const Roots& roots, const std::string& sys, uint64_t dev) {
    const std::string name = sysfs::NodeName(sys);
    if (name.empty()) return std::string();
    const std::string node = roots.dev + "/" + name;
    return NodeDev(node) == dev ? node : std::string();
}

// The partitions of a whole disk. An extended partition shows in sysfs as a
// container of one logical block, but the boot records in it describe its
// logical drives (numbers 5 and up): it is taken to reach to their end.
std::vector<Piece> Partitions(const std::string& whole) {
    std::vector<Piece> parts;
    std::vector<unsigned long> numbers;
    const uint64_t block = sysfs::LogicalBlock(whole);
    for (const std::string& dir : sysfs::Partitions(whole)) {
        parts.push_back({dir, sysfs::Dev(dir), sysfs::Start(dir), sysfs::Size(dir), false});
        numbers.push_back(sysfs::PartitionNumber(dir));
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!IsExtendedContainer(numbers[i], parts[i].size, block)) continue;
        uint64_t end = parts[i].start + parts[i].size;
        for (size_t j = 0; j < parts.size(); ++j)
            if (numbers[j] >= 5 && parts[j].start >= parts[i].start)
                end = std::max(end, parts[j].start + parts[j].size);
        parts[i].size = end - parts[i].start;
    }
    return parts;
}

// A dev_t as the kernel encodes it for user space in loop_info64.
uint64_t KernelDev(uint64_t v) {
    return makedev(unsigned((v & 0xfff00) >> 8), unsigned((v & 0xff) | ((v >> 12) & 0xfff00)));
}

// A bound loop device and what its backing file is: the file's device and
// inode, and for a block device its number.
struct Loop {
    uint64_t dev;
    uint64_t fileDev, fileIno, rdev;
};

// What a loop device is backed by, from the loop device itself, which knows
// its file whatever has become of the path it was set up with (deleted,
// renamed, or in another mount namespace).
bool LoopStatus(const Roots& roots, const std::string& sys, uint64_t dev, Loop* l) {
    const std::string node = DevNode(roots, sys, dev);
    if (node.empty()) return false;
    const Fd fd(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    loop_info64 info{};
    if (!fd.valid() || ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return false;
    *l = {dev, KernelDev(info.lo_device), info.lo_inode, KernelDev(info.lo_rdevice)};
    return true;
}

// The machine's bound loop devices, read once for a whole check.
std::vector<Loop> Loops(const Roots& roots) {
    std::vector<Loop> loops;
    for (const std::string& sys : sysfs::BoundLoops(roots.sys)) {
        Loop l{};
        const uint64_t dev = sysfs::Dev(sys);
        if (!LoopStatus(roots, sys, dev, &l)) {
            // No node to ask: the path sysfs shows, where it still leads (a
            // file deleted since may have left its name to another).
            sysfs::LoopBacking b;
            struct stat st;
            if (!sysfs::LoopBackingOf(roots.sys, dev, &b) || b.deleted || stat(b.file.c_str(), &st) != 0) continue;
            l = {dev, st.st_dev, st.st_ino, S_ISBLK(st.st_mode) ? uint64_t(st.st_rdev) : 0};
        }
        loops.push_back(l);
    }
    return loops;
}

// The devices standing on `dev`, or on the image file `file`: those listed as
// its holders, and loop devices whose backing file is it (a loop device does
// not hold its backing device). Each comes with its partitions.
void StackedOn(const Roots& roots, uint64_t dev, const struct stat* file, const std::vector<Loop>& loops,
               std::set<uint64_t>& found) {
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
        const std::string sys = sysfs::DeviceDir(roots.sys, d);
        if (sys.empty()) continue;
        for (const std::string& holder : sysfs::Holders(sys)) add(sysfs::Dev(holder));
        // The partitions of a device found standing on it stand on it too;
        // those of the device asked about are the caller's to weigh.
        if (d != dev || file)
            for (const std::string& part : sysfs::Partitions(sys)) add(sysfs::Dev(part));
        for (const Loop& l : loops)
            if (l.rdev && l.rdev == d) add(l.dev);
    }
}

// Another program holds the device exclusively (mkfs, a partitioner, a
// second wipe): an exclusive open of it is refused.
bool ClaimedElsewhere(const Roots& roots, const Piece& p) {
    const std::string node = DevNode(roots, p.sys, p.dev);
    if (node.empty()) return false;
    const Fd fd(open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
    return !fd.valid() && errno == EBUSY;
}

// Takes the exclusive advisory lock on `fd`; false when another holds a lock.
bool LockExclusive(int fd) {
    return RetryOnEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

// The disk about to be written and what shares its sectors: the whole disk
// and the partitions of the same disk that overlap it (for a block device),
// each with its number and range. `name` is the disk's own name.
struct Survey {
    Roots roots;
    struct stat target {};
    bool blk = false, partition = false;
    std::vector<Piece> pieces;
    std::string name;

    std::string Name(uint64_t dev) const { return sysfs::KernelName(roots.sys, dev); }
};

Survey Look(const struct stat& target, const std::string& path, const Roots& roots) {
    Survey s;
    s.roots = roots;
    s.target = target;
    s.blk = S_ISBLK(target.st_mode);
    s.name = s.blk ? s.Name(target.st_rdev) : path;
    if (!s.blk) return s;
    Piece self;
    self.dev = target.st_rdev;
    self.sys = sysfs::DeviceDir(roots.sys, self.dev);
    if (self.sys.empty()) {
        s.pieces.push_back(self);
        return s;
    }
    s.partition = sysfs::IsPartition(self.sys);
    const std::string whole = sysfs::WholeDisk(self.sys);
    self.start = s.partition ? sysfs::Start(self.sys) : 0;
    self.size = sysfs::Size(self.sys);
    s.pieces.push_back({whole, sysfs::Dev(whole), 0, sysfs::Size(whole), true});
    std::vector<Piece> parts = Partitions(whole);
    for (const Piece& p : parts)
        if (p.dev == self.dev) self = p;
    for (const Piece& p : parts)
        if (p.start < self.start + self.size && self.start < p.start + p.size) s.pieces.push_back(p);
    return s;
}

// A device standing on the disk or on a piece of it.
std::string StackedReason(const Survey& s) {
    const std::vector<Loop> loops = Loops(s.roots);
    std::set<uint64_t> found;
    if (!s.blk) {
        StackedOn(s.roots, 0, &s.target, loops, found);
        return found.empty() ? std::string() : s.name + " has " + s.Name(*found.begin()) + " stacked on it";
    }
    for (const Piece& p : s.pieces) {
        found.clear();
        StackedOn(s.roots, p.dev, nullptr, loops, found);
        for (const Piece& q : s.pieces) found.erase(q.dev);
        if (!found.empty()) return s.Name(p.dev) + " has " + s.Name(*found.begin()) + " stacked on it";
    }
    return std::string();
}

// A piece mounted or used as swap, or (for a partition) a sibling claimed by
// another program.
std::string UsedReason(const Survey& s) {
    if (!s.blk) return std::string();
    const Roots& r = s.roots;
    const std::vector<DeviceUse> uses = ReadDeviceUses(r);
    for (const Piece& p : s.pieces)
        for (const DeviceUse& u : uses)
            if (u.dev == p.dev)
                return s.Name(p.dev) + (u.what == "swap" ? std::string(" is in use as swap") : " is mounted " + u.what);
    // The claim of a partition does not reach its siblings: one of them held
    // by another program shows only to a claim of its own. (Neither the whole
    // disk, nor a partition while the whole disk is claimed, can be asked:
    // such a claim always fails.)
    if (s.partition)
        for (const Piece& p : s.pieces)
            if (!p.whole && p.dev != s.target.st_rdev && ClaimedElsewhere(r, p))
                return s.Name(p.dev) + " is claimed by another program";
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
                if (p.dev == st.st_rdev) return s.Name(p.dev) + what;
        }
        if (!s.blk && S_ISREG(st.st_mode) && st.st_dev == s.target.st_dev && st.st_ino == s.target.st_ino)
            return s.name + what;
    }
    return std::string();
}

// The reasons that no waiting can change, in the order they are looked for.
std::string LastingReason(const Survey& s) {
    for (std::string (*check)(const Survey&) : {StackedReason, UsedReason, StreamReason}) {
        std::string why = check(s);
        if (!why.empty()) return why;
    }
    return std::string();
}

// What other processes are looked for on: the disk, and the whole disk's
// node `node` where one was opened (a lock may name it).
UseTarget Target(const Survey& s, const struct stat* node) {
    UseTarget t;
    if (s.blk) {
        for (const Piece& p : s.pieces) t.devs.insert(p.dev);
    } else {
        t.file = true;
        t.fileDev = s.target.st_dev;
        t.fileIno = s.target.st_ino;
    }
    t.nodes.push_back({s.target.st_dev, s.target.st_ino});
    if (node) t.nodes.push_back({node->st_dev, node->st_ino});
    return t;
}

std::string OtherUseReason(const Survey& s, const OtherUse& u) {
    const std::string name = u.dev ? s.Name(u.dev) : s.name;
    const std::string who = u.pid > 0 ? u.program + " (PID " + std::to_string(u.pid) + ")" : u.program;
    return name + (u.lock ? " is locked by " : " is open for writing by ") + who;
}

// The whole disk's node, where the disk was opened through another (a
// partition, or another name): the lock is taken on it too, as the tools
// that change a disk look for it there.
std::string WholeDiskNode(const Survey& s) {
    if (!s.blk || s.pieces.empty() || !s.pieces.front().whole) return std::string();
    return DevNode(s.roots, s.pieces.front().sys, s.pieces.front().dev);
}

// Takes the exclusive advisory locks on `fd` and `lockFd` (where open),
// waiting up to kLockWaitMs for another process's lock to pass (udev probing
// the disk after the last writer closed it, or a partitioner). A process
// writing to the disk is refused at once.
APIRET LockAgainstOthers(const Survey& s, int fd, const Fd& lockFd, const UseTarget& target, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    for (;;) {
        OtherUse use;
        const bool other = FindOtherUse(target, s.roots.proc, &use);
        if (other && !use.lock) {
            *why = OtherUseReason(s, use);
            return ERROR_SHARING_VIOLATION;
        }
        if (!other && LockExclusive(fd) && (!lockFd.valid() || LockExclusive(lockFd.get()))) return NO_ERROR;
        if (std::chrono::steady_clock::now() >= deadline) {
            *why = other ? OtherUseReason(s, use) : s.name + " is locked by another program";
            return ERROR_SHARING_VIOLATION;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots) {
    return LastingReason(Look(disk, path, roots));
}

APIRET ClaimDisk(int fd, const std::string& path, Fd* lockFd, std::string* why) {
    struct stat st;
    if (fstat(fd, &st) < 0) return CodeFromErrno(errno, Op::Open);
    const Survey s = Look(st, path, Roots{});
    *why = LastingReason(s);
    if (!why->empty()) return ERROR_SHARING_VIOLATION;
    const std::string node = WholeDiskNode(s);
    struct stat ns;
    const bool haveNode = !node.empty() && stat(node.c_str(), &ns) == 0;
    if (haveNode && !(ns.st_ino == st.st_ino && ns.st_dev == st.st_dev))
        *lockFd = Fd(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return LockAgainstOthers(s, fd, *lockFd, Target(s, haveNode ? &ns : nullptr), why);
}

std::string WhyInUse(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return std::string();
    const Survey s = Look(st, path, Roots{});
    std::string why = LastingReason(s);
    if (why.empty()) {
        OtherUse use;
        if (FindOtherUse(Target(s, nullptr), s.roots.proc, &use)) why = OtherUseReason(s, use);
    }
    return why.empty() ? s.name + " is claimed by another program" : why;
}

}  // namespace lx
