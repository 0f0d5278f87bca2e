// Whether a disk about to be written is in use by a route that the exclusive
// open does not see, and why. The question is asked of everything that
// reaches the same bytes (the member set, members.cpp). Mounts and swap are
// matched by device number; loop devices by what their backing is, not by
// its path; other processes by what they opened (holders.cpp). The claim a
// wipe takes is claim.cpp, the guard over its writes guard.cpp.
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os2/linux/codes/codes.h"
#include "os2/linux/drives/drives.h"
#include "os2/linux/inuse/inuse.h"
#include "os2/linux/io/io.h"
#include "os2/linux/procfs/procfs.h"
#include "os2/linux/sysfs/sysfs.h"
#include "os2/linux/syscalls.h"
#include "os2/linux/inuse/survey.h"

namespace lx {

// Another program holds the device exclusively (mkfs, a partitioner, a
// second wipe): an exclusive open of it is refused.
bool ClaimedElsewhere(const Roots& roots, const Member& m) {
    const Fd fd = OpenBlock(roots, m.sys, m.dev, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    return !fd.valid() && errno == EBUSY;
}

// Takes the exclusive advisory lock on `fd`; false when another holds a lock.
bool LockExclusive(int fd) {
    return RetryOnEintr([&] { return lx::sys.flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

Survey Look(const struct stat& target, const std::string& path, const Roots& roots,
            const std::vector<LoopInfo>& loops) {
    Survey s;
    s.roots = roots;
    s.target = target;
    s.blk = S_ISBLK(target.st_mode);
    s.name = s.blk ? sysfs::KernelName(roots.sys, target.st_rdev) : path;
    s.set = BuildMembers(target, path, roots, loops);
    if (s.blk && !s.set.members.empty()) s.partition = !s.set.members.front().whole;
    return s;
}

std::string StackedReason(const Survey& s) { return s.set.stacked; }

// A member mounted or used as swap, or claimed by another program. The
// claims that this program's own claim blocks cannot be asked: the disk's
// own whole disk and partitions, but for partitions beside a partition
// being written. A whole disk any of whose partitions is claimed cannot be
// claimed either: its partitions are asked, and it only where it has none.
std::string UsedReason(const Survey& s) {
    const Roots& r = s.roots;
    const std::vector<DeviceUse> uses = ReadDeviceUses(r);
    for (const Member& m : s.set.members)
        for (const DeviceUse& u : uses)
            if (m.file ? u.fileIno && u.fileDev == m.dev && u.fileIno == m.ino : u.dev && u.dev == m.dev)
                return m.label + (u.what == "swap" ? std::string(" is in use as swap") : " is mounted " + u.what);
    // A listing holds no claim: every member is asked, the disk too.
    auto askable = [&](const Member& m) {
        if (m.file || m.sys.empty()) return false;
        if (m.own && s.claimed) return s.partition && !m.whole && m.dev != s.target.st_rdev;
        return !m.whole || sysfs::Partitions(m.sys).empty();
    };
    for (bool wholes : {false, true})
        for (const Member& m : s.set.members)
            if (m.whole == wholes && askable(m) && ClaimedElsewhere(r, m))
                return m.label + " is claimed by another program";
    return std::string();
}

// Standard input, output or error on a member would read the answers from
// it or leave the dialogue and the report on it after the wipe.
std::string Streams(const Survey& s, int first) {
    static const char* const kStream[] = {"standard input", "standard output", "standard error"};
    for (int fd = first; fd <= 2; ++fd) {
        struct stat st;
        if (lx::sys.fstat(fd, &st) < 0) continue;
        const Member* m = S_ISBLK(st.st_mode)   ? s.ByDev(st.st_rdev)
                          : S_ISREG(st.st_mode) ? s.ByFile(st.st_dev, st.st_ino)
                                                : nullptr;
        if (m) return m->label + " is this program's " + kStream[fd];
    }
    return std::string();
}

std::string StreamReason(const Survey& s) { return Streams(s, 0); }

std::string UnknownReason(const Survey& s) { return s.set.unknown; }

// The reasons that no waiting can change, in the order they are looked for.
// `leased`: the kernel has granted the image's lease, so no loop device holds
// it, and one whose backing cannot be told (another user's, under a mount
// this user cannot look into) is no reason.
std::string LastingReason(const Survey& s, bool leased) {
    for (std::string (*check)(const Survey&) : {StackedReason, UsedReason, StreamReason, UnknownReason}) {
        if (leased && check == UnknownReason) continue;
        std::string why = check(s);
        if (!why.empty()) return why;
    }
    return std::string();
}

// What other processes are looked for on: every member, and the whole
// disk's node `node` where one was opened (a lock may name it).
UseTarget Target(const Survey& s, const struct stat* node) {
    UseTarget t;
    for (const Member& m : s.set.members) {
        if (m.file)
            t.files.insert({m.dev, m.ino});
        else
            t.devs.insert(m.dev);
        t.names.insert(m.base);
    }
    t.nodes.push_back({s.target.st_dev, s.target.st_ino});
    if (node) t.nodes.push_back({node->st_dev, node->st_ino});
    return t;
}

std::string OtherUseReason(const Survey& s, const OtherUse& u) { return OtherUseText(s.set, s.name, u); }

// The whole disk's node, where the disk was opened through another (a
// partition, or another name): the lock is taken on it too, as the tools
// that change a disk look for it there.
std::string WholeDiskNode(const Survey& s) {
    for (const Member& m : s.set.members)
        if (!m.file && m.own && m.whole && !m.sys.empty()) return DevNode(s.roots, m.sys, m.dev);
    return std::string();
}

// Why the disk is in use now, without claiming, locking or waiting: a
// lasting reason, or another process that writes or locks a member.
std::string ReasonNow(const Survey& s) {
    std::string why = LastingReason(s);
    OtherUse use;
    if (why.empty() && FindOtherUse(Target(s, nullptr), s.roots.proc, &use)) why = OtherUseReason(s, use);
    return why;
}

// The member set's identities, to tell a newcomer from what was there.
std::set<std::pair<uint64_t, uint64_t>> Identities(const Survey& s) {
    std::set<std::pair<uint64_t, uint64_t>> ids;
    for (const Member& m : s.set.members) ids.insert({m.dev, m.file ? m.ino : 0});
    return ids;
}

// A member that was not there at the claim (a loop device set up over the
// same bytes since), named; else empty.
std::string Newcomer(const Survey& s, const std::set<std::pair<uint64_t, uint64_t>>& before) {
    for (const Member& m : s.set.members)
        if (!before.count({m.dev, m.file ? m.ino : 0})) return m.label + " was set up during the wipe";
    return std::string();
}

std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots,
                       const std::vector<LoopInfo>& loops) {
    return LastingReason(Look(disk, path, roots, loops));
}

std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots) {
    return LastingUse(disk, path, roots, ReadLoops(roots));
}

std::string OtherUseText(const MemberSet& set, const std::string& name, const OtherUse& u) {
    const Member* m = nullptr;
    for (const Member& o : set.members)
        if (!m && (u.dev ? !o.file && o.dev == u.dev : u.fileIno && o.file && o.dev == u.fileDev && o.ino == u.fileIno))
            m = &o;
    if (!m && !u.ringName.empty())
        for (const Member& o : set.members)
            if (!m && o.base == u.ringName) m = &o;
    const std::string who = u.pid > 0 ? u.program + " (PID " + std::to_string(u.pid) + ")" : u.program;
    return (m ? m->label : name) + (u.lock ? " is locked by " : " is open for writing by ") + who + u.how;
}

std::string LookAgain(const struct stat& target, const std::string& path, const Roots& roots, bool leased,
                      const std::set<std::pair<uint64_t, uint64_t>>& before, ProcScan* scan,
                      const struct stat* node) {
    const Survey s = Look(target, path, roots, ReadLoops(roots));
    std::string why = LastingReason(s, leased);
    if (why.empty()) why = Newcomer(s, before);
    OtherUse use;
    if (why.empty() && scan && FindOtherUse(Target(s, node), roots.proc, scan, &use)) why = OtherUseReason(s, use);
    return why;
}

bool SeesAllProcesses(const Roots& roots) {
    // Only the machine's own process table shows the kernel's threads: the
    // one of PID 2 (kthreadd) has no parent. A table that cannot be read now
    // (no descriptor left) is not judged here: the looks that follow fail on
    // their own.
    const std::string status = sysfs::ReadAll(roots.proc + "/2/status");
    struct stat st;
    if (status.empty()) return !(stat((roots.proc + "/2").c_str(), &st) < 0 && errno == ENOENT);
    const size_t at = status.find("\nPPid:");
    return at == std::string::npos || std::strtol(status.c_str() + at + 6, nullptr, 10) == 0;
}

std::string InUseReason(const Machine& machine, const struct stat& disk, const std::string& path) {
    Survey s = Look(disk, path, machine.roots(), ReadLoops(machine.roots()));
    s.claimed = false;
    return ReasonNow(s);
}

std::string OwnOutputOn(const Machine& machine, int fd, const std::string& path) {
    // Output to a terminal or a pipe reaches no disk: nothing to look for.
    bool onStorage = false;
    for (int out : {1, 2}) {
        struct stat os;
        onStorage = onStorage || (lx::sys.fstat(out, &os) == 0 && (S_ISBLK(os.st_mode) || S_ISREG(os.st_mode)));
    }
    struct stat st;
    if (!onStorage || lx::sys.fstat(fd, &st) < 0) return std::string();
    return Streams(Look(st, path, machine.roots(), ReadLoops(machine.roots())), 1);
}

std::string ReplacedBy(const Machine& machine, int fd, const std::string& path, const std::string& name) {
    struct stat at, st;
    if (lx::sys.lstat(name.c_str(), &at) < 0 || !(S_ISREG(at.st_mode) || S_ISBLK(at.st_mode))) return std::string();
    if (lx::sys.fstat(fd, &st) < 0) return std::string();
    const Survey s = Look(st, path, machine.roots(), ReadLoops(machine.roots()));
    const Member* m = S_ISBLK(at.st_mode) ? s.ByDev(at.st_rdev) : s.ByFile(at.st_dev, at.st_ino);
    return m ? m->label : std::string();
}

std::string OutputOn(const Machine& machine, const std::string& path) {
    struct stat st;
    if (lx::sys.stat(path.c_str(), &st) < 0) return std::string();
    return Streams(Look(st, path, machine.roots(), ReadLoops(machine.roots())), 1);
}

std::string WhyInUse(const Machine& machine, const std::string& path) {
    struct stat st;
    if (lx::sys.stat(path.c_str(), &st) < 0) return std::string();
    const Survey s = Look(st, path, machine.roots(), ReadLoops(machine.roots()));
    std::string why = ReasonNow(s);
    // A whole disk cannot be claimed while a partition of it is: name that one.
    if (why.empty() && s.blk && !s.partition)
        for (const Member& m : s.set.members)
            if (m.own && !m.whole && ClaimedElsewhere(s.roots, m)) return m.label + " is claimed by another program";
    return why.empty() ? s.name + " is claimed by another program" : why;
}

}  // namespace lx
