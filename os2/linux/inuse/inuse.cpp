// Whether a disk about to be written is in use by a route that the exclusive
// open does not see, and why. The question is asked of everything that
// reaches the same bytes (the member set): the disk, its partitions, what it
// stands on when it is a loop device, and other loop devices over the same
// bytes. Mounts and swap are matched by device number; loop devices by what
// their backing is, not by its path; other processes by what they opened.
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

namespace lx {
namespace {

constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max();

// The device number a path names: a block device node's own number, else 0.
uint64_t NodeDev(const std::string& path) {
    struct stat st;
    if (path.empty() || lx::sys.stat(path.c_str(), &st) < 0 || !S_ISBLK(st.st_mode)) return 0;
    return st.st_rdev;
}

// The node under the device directory of a sysfs block device, when it is
// there and is that device.
std::string DevNode(const Roots& roots, const std::string& sys, uint64_t dev) {
    const std::string name = sysfs::NodeName(sys);
    if (name.empty()) return std::string();
    const std::string node = roots.dev + "/" + name;
    return NodeDev(node) == dev ? node : std::string();
}

// One block device of a disk: its sysfs directory, number and byte range on
// the disk.
struct Piece {
    std::string sys;
    uint64_t dev = 0;
    uint64_t start = 0, end = 0;  // bytes
    bool whole = false;
};

// A whole disk and its partitions. An extended partition shows in sysfs as
// a container of one logical block, but the boot records in it describe its
// logical drives (numbers 5 and up): it is taken to reach to their end.
std::vector<Piece> Pieces(const std::string& whole) {
    const uint64_t size = sysfs::Size(whole);
    std::vector<Piece> pieces{{whole, sysfs::Dev(whole), 0, size ? size * 512 : kEnd, true}};
    std::vector<unsigned long> numbers{0};
    const uint64_t block = sysfs::LogicalBlock(whole);
    for (const std::string& dir : sysfs::Partitions(whole)) {
        const uint64_t start = sysfs::Start(dir);
        pieces.push_back({dir, sysfs::Dev(dir), start * 512, (start + sysfs::Size(dir)) * 512, false});
        numbers.push_back(sysfs::PartitionNumber(dir));
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (!IsExtendedContainer(numbers[i], (pieces[i].end - pieces[i].start) / 512, block)) continue;
        for (size_t j = 1; j < pieces.size(); ++j)
            if (numbers[j] >= 5 && pieces[j].start >= pieces[i].start)
                pieces[i].end = std::max(pieces[i].end, pieces[j].end);
    }
    return pieces;
}

bool Overlap(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a < d && c < b; }

// How a member is related to the disk being written, as its name says it.
enum class Relation { Own, Under, BesideFile, BesideDevice };

// Builds the member set: regions (a disk or a file, and the byte range of
// it that reaches the bytes being written) are looked at in turn, each
// adding its pieces and leading to what stands on them and what they stand on.
class Builder {
public:
    Builder(const Roots& roots, const std::vector<LoopInfo>& loops) : roots_(roots), loops_(loops) {}

    MemberSet Build(const struct stat& disk, const std::string& path) {
        if (S_ISBLK(disk.st_mode)) {
            target_ = sysfs::KernelName(roots_.sys, disk.st_rdev);
            const std::string sys = sysfs::DeviceDir(roots_.sys, disk.st_rdev);
            if (sys.empty()) {
                Add(false, disk.st_rdev, 0, std::string(), true, Relation::Own, target_);
                return set_;
            }
            const std::string whole = sysfs::WholeDisk(sys);
            const bool part = whole != sys;
            const uint64_t start = part ? sysfs::Start(sys) * 512 : 0;
            const uint64_t size = sysfs::Size(sys) * 512;
            // The disk itself first, so that a reason about it names it.
            // A partition's range is the one its pieces give (an extended
            // container reaches over its logical drives).
            uint64_t a = start, b = size ? start + size : kEnd;
            for (const Piece& p : Pieces(whole))
                if (p.dev == disk.st_rdev) a = p.start, b = p.end;
            Add(false, disk.st_rdev, 0, sys, !part, Relation::Own, target_);
            Block(whole, a, b, Relation::Own, true);
        } else {
            target_ = path;
            File(disk.st_dev, disk.st_ino, path, 0, kEnd, Relation::Own);
        }
        // A loop device whose backing cannot be told may stand on any of it.
        // Loop devices asked nothing (over a server's files) that could not
        // reach it stay so, and are no reason.
        for (const LoopInfo& l : loops_)
            if (!l.known && set_.unknown.empty())
                set_.unknown = "cannot tell what " + Name(l.dev) + " stands on" + (l.why.empty() ? "" : ": " + l.why);
        return set_;
    }

private:
    // `via`: the member a loop device found beside the disk stands on, where
    // that is not what the disk stands on ("loop20 (over loop22, on the same
    // file as loop21)").
    std::string Label(const std::string& name, Relation r, const std::string& via = std::string()) const {
        const std::string over = via.empty() ? std::string(" (") : " (over " + via + ", ";
        switch (r) {
        case Relation::Own:
            return name;
        case Relation::Under:
            return name + over + "under " + target_ + ")";
        case Relation::BesideFile:
            return name + over + "on the same file as " + target_ + ")";
        case Relation::BesideDevice:
            return name + over + "on the same device as " + target_ + ")";
        }
        return name;
    }
    std::string Name(uint64_t dev) const { return sysfs::KernelName(roots_.sys, dev); }

    // `note` follows the name in the label ("(the same file as ...)").
    void Add(bool file, uint64_t dev, uint64_t ino, const std::string& sys, bool whole, Relation rel,
             const std::string& name, const std::string& note = std::string(), const std::string& via = std::string()) {
        for (const Member& o : set_.members)
            if (o.file == file && o.dev == dev && o.ino == ino) return;
        set_.members.push_back({file, dev, ino, sys, whole, rel == Relation::Own, name, Label(name + note, rel, via),
                                std::filesystem::path(name).filename().string()});
    }
    void Stacked(const std::string& on, uint64_t holder) {
        if (set_.stacked.empty()) set_.stacked = on + " has " + Name(holder) + " stacked on it";
    }
    const LoopInfo* LoopOf(uint64_t dev) {
        for (LoopInfo& l : loops_)
            if (l.dev == dev) {
                CloserLook(roots_, &l);
                return &l;
            }
        return nullptr;
    }
    // The bytes of its backing a loop device covers.
    static uint64_t Length(const LoopInfo& l, const std::string& sys) {
        const uint64_t size = sysfs::Size(sys);
        return size ? size * 512 : kEnd - l.offset;
    }

    // Bytes [a, b) of the whole disk `whole`, related to the disk being
    // written by `rel`. `down`: also what the disk stands on (not for a loop
    // device found standing on a member: its backing is that member).
    // `via`: the member this disk (a loop device) stands on, for its label.
    void Block(const std::string& whole, uint64_t a, uint64_t b, Relation rel, bool down,
               const std::string& via = std::string()) {
        const uint64_t wholeDev = sysfs::Dev(whole);
        if (!visited_.insert(wholeDev).second || visited_.size() > 256) return;
        for (const Piece& p : Pieces(whole)) {
            if (!Overlap(p.start, p.end, a, b)) continue;
            Add(false, p.dev, 0, p.sys, p.whole, rel, Name(p.dev), std::string(), via);
            for (const std::string& holder : sysfs::Holders(p.sys))
                Stacked(Label(Name(p.dev), rel, via), sysfs::Dev(holder));
            // Loop devices over this piece, where they cover the bytes.
            const uint64_t pa = a > p.start ? a - p.start : 0, pb = b - std::min(b, p.start);
            for (LoopInfo& l : loops_) {
                // One over a node of a server's file system may be over this one.
                if (l.pending && l.mayBeNode) CloserLook(roots_, &l);
                if (!l.known || l.rdev != p.dev) continue;
                const std::string sys = sysfs::DeviceDir(roots_.sys, l.dev);
                const uint64_t la = l.offset, lb = l.offset + Length(l, sys);
                if (sys.empty() || !Overlap(la, lb, pa, pb)) continue;
                if (rel == Relation::Own)
                    Stacked(Label(Name(p.dev), rel), l.dev);
                else
                    Block(sys, std::max(la, pa) - la, std::min(lb, pb) - la, Beside(rel, false), false,
                          rel == Relation::Under ? std::string() : Name(p.dev));
            }
        }
        if (!down) return;
        const LoopInfo* l = LoopOf(wholeDev);
        if (!l || !l->known) return;
        const uint64_t len = Length(*l, whole);
        if (a >= len) return;
        const uint64_t fa = l->offset + a, fb = l->offset + std::min(b, len);
        if (!l->rdev) {
            // The path the loop device was set up with names the file only
            // where it still leads to it here (not deleted since, renamed,
            // nor of another mount namespace).
            std::string name = l->file;
            if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
            struct stat st;
            const bool here = !name.empty() && lx::sys.stat(name.c_str(), &st) == 0 && uint64_t(st.st_dev) == l->fileDev &&
                              uint64_t(st.st_ino) == l->fileIno;
            if (!here)
                name = "the file of " + Name(wholeDev) + (name.empty() ? std::string() : ", set up as " + name);
            File(l->fileDev, l->fileIno, name, fa, fb, Relation::Under);
            return;
        }
        const std::string sys = sysfs::DeviceDir(roots_.sys, l->rdev);
        if (sys.empty()) {
            Add(false, l->rdev, 0, std::string(), true, Relation::Under, Name(l->rdev));
            return;
        }
        const std::string lower = sysfs::WholeDisk(sys);
        const uint64_t shift = lower != sys ? sysfs::Start(sys) * 512 : 0;
        Block(lower, fa + shift, fb + shift, Relation::Under, true);
    }

    // Bytes [a, b) of a file.
    void File(uint64_t dev, uint64_t ino, const std::string& name, uint64_t a, uint64_t b, Relation rel) {
        Add(true, dev, ino, std::string(), true, rel, name);
        LoopsOnFile(dev, ino, name, a, b, rel);
        // The same file through overlayfs: the layer's file the mount shows,
        // or the file seen through the mount; loop devices are looked for on
        // it too.
        for (const std::string& alias : OverlayAliases(name, roots_)) {
            struct stat st;
            if (lx::sys.stat(alias.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            Add(true, st.st_dev, st.st_ino, std::string(), true, rel, alias, " (the same file as " + name + ")");
            LoopsOnFile(st.st_dev, st.st_ino, name, a, b, rel);
        }
    }

    // Loop devices over bytes [a, b) of the file (dev, ino), named `name`.
    void LoopsOnFile(uint64_t dev, uint64_t ino, const std::string& name, uint64_t a, uint64_t b, Relation rel) {
        for (LoopInfo& l : loops_) {
            // One over a file of the same file system may be over this file.
            if (l.pending && l.fileDev == dev) CloserLook(roots_, &l);
            if (!l.known || l.rdev || l.fileDev != dev || l.fileIno != ino) continue;
            const std::string sys = sysfs::DeviceDir(roots_.sys, l.dev);
            const uint64_t la = l.offset, lb = l.offset + Length(l, sys);
            if (sys.empty() || !Overlap(la, lb, a, b)) continue;
            if (rel == Relation::Own)
                Stacked(Label(name, rel), l.dev);
            else
                Block(sys, std::max(la, a) - la, std::min(lb, b) - la, Beside(rel, true), false);
        }
    }

    // Loop devices beside the disk: on the same file or device as it.
    static Relation Beside(Relation from, bool file) {
        if (from == Relation::Under) return file ? Relation::BesideFile : Relation::BesideDevice;
        return from;
    }

    const Roots& roots_;
    std::vector<LoopInfo> loops_;  // a copy: a pending one is looked at closer where it could reach the disk
    std::string target_;
    std::set<uint64_t> visited_;
    MemberSet set_;
};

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

// The disk about to be written and everything that reaches its bytes.
struct Survey {
    Roots roots;
    struct stat target {};
    bool blk = false, partition = false;
    bool claimed = true;  // this process holds the disk's claim (a wipe), not only asks (a listing)
    MemberSet set;
    std::string name;

    const Member* ByDev(uint64_t dev) const {
        for (const Member& m : set.members)
            if (!m.file && m.dev == dev) return &m;
        return nullptr;
    }
    const Member* ByFile(uint64_t dev, uint64_t ino) const {
        for (const Member& m : set.members)
            if (m.file && m.dev == dev && m.ino == ino) return &m;
        return nullptr;
    }
};

Survey Look(const struct stat& target, const std::string& path, const Roots& roots,
            const std::vector<LoopInfo>& loops) {
    Survey s;
    s.roots = roots;
    s.target = target;
    s.blk = S_ISBLK(target.st_mode);
    s.name = s.blk ? sysfs::KernelName(roots.sys, target.st_rdev) : path;
    s.set = Builder(roots, loops).Build(target, path);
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
std::string LastingReason(const Survey& s, bool leased = false) {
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

// Says, once, that other processes could not be looked into: the check is
// then blind to what they do, which the operator must know.
void SayBlind(int blind) {
    if (blind <= 0) return;
    std::fprintf(stderr,
                 "%s: %d processes could not be looked into (permission denied): whether they use the disk is not "
                 "known\n",
                 program_invocation_short_name, blind);
}

// The write lease on an image file, asked of the kernel: granted only while
// no other open file anywhere holds the file (a writer or a reader, a loop
// device, a file registered with io_uring, a mapping, a descriptor in flight
// over a socket, a thread's own table). NotAnImage: a block device, which
// takes no lease; DoneWithout: refused because of this program's own other
// descriptor of the file, which will not go away.
enum class Lease { NotAnImage, Wanted, Held, Refused, DoneWithout, Unsupported };

// The kernel tells the lease holder of a new opener with SIGIO, whose
// default action ends the program; the guard asks the lease's state itself.
void IgnoreLeaseBreakSignal() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGIO, &sa, nullptr);
}

Lease TakeLease(int fd) {
    IgnoreLeaseBreakSignal();
    if (lx::sys.fcntl(fd, F_SETSIG, 0) == 0 && lx::sys.fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return Lease::Held;
    return errno == EAGAIN || errno == EBUSY ? Lease::Refused : Lease::Unsupported;
}

void GiveUpLease(int fd) { lx::sys.fcntl(fd, F_SETLEASE, F_UNLCK); }

// Whether this process has the file open on `fd` open on another descriptor too.
bool OwnOtherOpen(int fd) {
    struct stat st;
    if (lx::sys.fstat(fd, &st) < 0) return false;
    for (const std::string& e : sysfs::Entries("/proc/self/fd")) {
        const int other = std::atoi(e.c_str());
        struct stat os;
        if (other != fd && lx::sys.fstat(other, &os) == 0 && S_ISREG(os.st_mode) && os.st_dev == st.st_dev &&
            os.st_ino == st.st_ino)
            return true;
    }
    return false;
}

// Takes the exclusive advisory locks on `fd` and `lockFd` (where open), and
// for an image file the lease, waiting up to kLockWaitMs for another
// process's use to pass (udev probing the disk after the last writer closed
// it, a partitioner, a tool opening it for a moment). Every process is
// looked at once; the wait looks again only at those found then, and at the
// lock table. A lease still refused then is no reason while a reader is all
// that holds the image (the wipe goes on without it, said), and is one when
// nothing can be named. `waited`: the first look did not settle it.
APIRET LockAgainstOthers(const Survey& s, int fd, const Fd& lockFd, const UseTarget& target, Lease* lease,
                         ProcScan* scan, bool* waited, std::string* why) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPause = std::chrono::milliseconds(50);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitMs);
    for (;;) {
        // A look among very many descriptors takes a while: none is begun
        // that would end past the bound, which holds on such a machine too.
        const auto lookStart = Clock::now();
        const int64_t lookStartNs = lx::sys.clockNs();
        OtherUse use;
        const bool other = FindOtherUse(target, s.roots.proc, scan, &use);
        // A look that took long let things come meanwhile: looked at again.
        if (lx::sys.clockNs() - lookStartNs > std::chrono::nanoseconds(kPause).count()) *waited = true;
        if (scan->error) return CodeFromErrno(scan->error, Op::Open);  // not looked at is not free
        if (scan->blind) SayBlind(std::exchange(scan->blind, -1));
        const bool locked = !other && LockExclusive(fd) && (!lockFd.valid() || LockExclusive(lockFd.get()));
        if (locked && (*lease == Lease::Wanted || *lease == Lease::Refused)) *lease = TakeLease(fd);
        // This program's own other descriptors of the file refuse the lease
        // too, and will not go away: it is done without.
        if (*lease == Lease::Refused && OwnOtherOpen(fd)) *lease = Lease::DoneWithout;
        if (locked && *lease != Lease::Refused && *lease != Lease::Wanted) return NO_ERROR;
        const auto now = Clock::now();
        if (now + kPause + (now - lookStart) > deadline) {
            if (other) {
                *why = OtherUseReason(s, use);
            } else if (!locked) {
                *why = s.name + " is locked by another program";
            } else if (!scan->haveReader) {
                *why = s.name + " is open by a program this check cannot name";
            } else {
                const OtherUse& r = scan->reader;
                const Member* m = r.dev ? s.ByDev(r.dev) : s.ByFile(r.fileDev, r.fileIno);
                std::fprintf(stderr,
                             "%s: %s is open for reading by %s: it is wiped without the kernel's lease, looked at "
                             "again twice a second\n",
                             program_invocation_short_name, (m ? m->label : s.name).c_str(),
                             (r.pid > 0 ? r.program + " (PID " + std::to_string(r.pid) + ")" : r.program).c_str());
                return NO_ERROR;
            }
            return ERROR_SHARING_VIOLATION;
        }
        *waited = true;
        std::this_thread::sleep_for(kPause);
    }
}

// Why the disk is in use now, without claiming, locking or waiting: a
// lasting reason, or another process that writes or locks a member.
std::string ReasonNow(const Survey& s) {
    std::string why = LastingReason(s);
    OtherUse use;
    if (why.empty() && FindOtherUse(Target(s, nullptr), s.roots.proc, &use)) why = OtherUseReason(s, use);
    return why;
}

// Makes a node for `dev` in a new directory under `devRoot` that only this
// process uses, opens it, and removes both.
Fd OpenPrivateNode(const std::string& devRoot, uint64_t dev, int flags) {
    std::string dir = devRoot + "/.dasdtools-XXXXXX";
    if (!mkdtemp(dir.data())) return Fd();
    const std::string node = dir + "/node";
    Fd fd;
    if (mknod(node.c_str(), S_IFBLK | 0600, dev) == 0) {
        fd = Fd(lx::sys.open(node.c_str(), flags));
        const int err = errno;
        unlink(node.c_str());
        errno = err;
    }
    const int err = errno;
    rmdir(dir.c_str());
    errno = err;
    return fd;
}

}  // namespace

Fd OpenBlock(const Roots& roots, const std::string& sys, uint64_t dev, int flags) {
    const std::string node = sys.empty() ? std::string() : DevNode(roots, sys, dev);
    if (!node.empty()) return Fd(lx::sys.open(node.c_str(), flags));
    // A private node opens the machine's device of that number: only where
    // the roots are the machine's own, never for a tree of a test's making.
    if (!roots.Own()) {
        errno = ENOENT;
        return Fd();
    }
    return OpenPrivateNode(roots.dev, dev, flags);
}

namespace {

// One look at bound loop device `sys`, with the machine's mount points;
// false when it could not be told.
bool ReadLoop(const Roots& roots, const std::vector<MountOfPath>& mounts, const std::string& sys, LoopInfo* out) {
    LoopInfo l;
    l.dev = sysfs::Dev(sys);
    l.file = sysfs::ReadLine(sys + "/loop/backing_file");
    // A file of a server's file system is not looked at, nor is the device
    // asked (its open may read a partition table through the server, and
    // its status asks the server of the file's attributes): told by the
    // mount it lies on, until it could reach the disk.
    std::string path = l.file;
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    const MountOfPath m = MountOf(mounts, path);
    if (!l.file.empty() && m.found && !AnswersWithoutServer(m)) {
        l.known = true;
        l.pending = true;
        l.mayBeNode = !m.nodev;
        l.fileDev = m.dev;
        l.offset = sysfs::ReadNumber(sys + "/loop/offset");
        l.why = "its file is on " + m.type + " at " + m.target;
        *out = l;
        return true;
    }
    // The path sysfs shows follows the file through renames: where it is not
    // deleted and leads to a file, that file is the backing, and the device
    // is not opened (another program watching its node would be told).
    struct stat at;
    const bool deleted = l.file.ends_with(" (deleted)");
    if (!l.file.empty() && !deleted && m.found && lx::sys.stat(l.file.c_str(), &at) == 0 && uint64_t(at.st_dev) == m.dev &&
        (S_ISREG(at.st_mode) || S_ISBLK(at.st_mode))) {
        l.known = true;
        l.fileDev = at.st_dev;
        l.fileIno = at.st_ino;
        l.rdev = S_ISBLK(at.st_mode) ? uint64_t(at.st_rdev) : 0;
        l.offset = sysfs::ReadNumber(sys + "/loop/offset");
        *out = l;
        return true;
    }
    const Fd fd = OpenBlock(roots, sys, l.dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    loop_info64 info{};
    const int rc = fd.valid() ? lx::sys.ioctl(fd.get(), LOOP_GET_STATUS64, &info) : -1;
    if (rc == 0) {
        l.known = true;
        l.fileDev = KernelDev(info.lo_device);
        l.fileIno = info.lo_inode;
        l.rdev = KernelDev(info.lo_rdevice);
        l.offset = info.lo_offset;
    } else if (errno == ENOTCONN || errno == ECONNABORTED) {
        // Its file lies on a FUSE file system whose server is gone (in a
        // mount namespace of its own, unseen here): every transfer through
        // it fails, so it reaches nothing. It stands on no file this
        // machine's disks hold.
        l.known = true;
        l.why = "its file's server no longer answers";
    } else {
        // No way to ask the device: the path sysfs shows, where it still
        // leads to the file it was set up with (not one deleted since,
        // whose name may have gone to another).
        sysfs::LoopBacking b;
        struct stat st;
        if (sysfs::LoopBackingOf(roots.sys, l.dev, &b) && !b.deleted && lx::sys.stat(b.file.c_str(), &st) == 0) {
            l.known = true;
            l.fileDev = st.st_dev;
            l.fileIno = st.st_ino;
            l.rdev = S_ISBLK(st.st_mode) ? uint64_t(st.st_rdev) : 0;
            l.offset = b.offset;
        }
    }
    *out = l;
    return l.known;
}

}  // namespace

bool ReadLoopDevice(const Roots& roots, const std::string& sys, LoopInfo* out) {
    return ReadLoop(roots, ReadMountPoints(roots), sys, out);
}

std::vector<LoopInfo> ReadLoops(const Roots& roots) {
    constexpr int kSettles = 10;
    constexpr auto kSettle = std::chrono::milliseconds(5);
    std::vector<LoopInfo> loops;
    const std::vector<MountOfPath> mounts = ReadMountPoints(roots);
    for (const std::string& sys : sysfs::BoundLoops(roots.sys)) {
        LoopInfo l;
        // A loop device being set up or detached by another program answers
        // nothing for a moment: asked again, unless it is bound no more.
        bool bound = true;
        for (int i = 0; !ReadLoop(roots, mounts, sys, &l) && i < kSettles; ++i) {
            std::this_thread::sleep_for(kSettle);
            std::error_code ec;
            if (!(bound = std::filesystem::exists(sys + "/loop", ec))) break;
        }
        if (!bound) continue;
        if (!l.known && l.why.empty()) l.why = "it does not say what it stands on";
        loops.push_back(l);
    }
    return loops;
}

void CloserLook(const Roots& roots, LoopInfo* l) {
    if (!l->pending) return;
    l->pending = false;
    const std::string sys = sysfs::DeviceDir(roots.sys, l->dev);
    const std::string node = sys.empty() ? std::string() : DevNode(roots, sys, l->dev);
    const std::string name = sysfs::KernelName(roots.sys, l->dev);
    auto unknown = [&](const std::string& why) {
        l->known = false;
        l->why = l->why + ", which " + why;
    };
    if (node.empty()) return unknown("has no node to ask it through");
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return unknown("could not be asked");
    // The question in a child: the parent never waits on the server.
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return unknown("could not be asked");
    }
    if (pid == 0) {
        close(p[0]);
        loop_info64 info{};
        const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) (void)!write(p[1], &info, sizeof info);
        _exit(0);
    }
    close(p[1]);
    loop_info64 info{};
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloserLookMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pf{p[0], POLLIN, 0};
        const int r = poll(&pf, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = read(p[0], reinterpret_cast<char*>(&info) + got, sizeof info - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got == sizeof info) break;
    }
    close(p[0]);
    int status = 0;
    if (got == sizeof info || waitpid(pid, &status, WNOHANG) == pid) {
        waitpid(pid, &status, 0);
    } else {
        // Still waiting on the server: left behind, to end when it answers.
        kill(pid, SIGKILL);
        std::fprintf(stderr, "%s: %s (%s) did not answer within %d ms: a look at it is left behind\n",
                     program_invocation_short_name, name.c_str(), l->why.c_str(), kCloserLookMs);
        return unknown("did not answer");
    }
    if (got != sizeof info) return unknown("did not say what it stands on");
    l->known = true;
    l->fileDev = KernelDev(info.lo_device);
    l->fileIno = info.lo_inode;
    l->rdev = KernelDev(info.lo_rdevice);
    l->offset = info.lo_offset;
}

MemberSet BuildMembers(const struct stat& disk, const std::string& path, const Roots& roots,
                       const std::vector<LoopInfo>& loops) {
    return Builder(roots, loops).Build(disk, path);
}

std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots,
                       const std::vector<LoopInfo>& loops) {
    return LastingReason(Look(disk, path, roots, loops));
}

std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots) {
    return LastingUse(disk, path, roots, ReadLoops(roots));
}

namespace {

// Descriptors the check holds open at once at the most (the process table,
// a process's table, a thread's, a file of one), and one to spare.
constexpr int kCheckDescriptors = 5;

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

// Who is opening the file whose lease this process holds on `target`: the
// breaker the lock table lists under the lease ("1: -> LEASE  BREAKER  READ
// 1234 <none>:0 0 EOF" after the lease's own "1: LEASE  BREAKING ..." line).
std::string Breaker(const std::string& procRoot, const struct stat& target) {
    const long self = long(getpid());
    std::string ours;
    for (const LockEntry& e : ReadLocks(procRoot)) {
        if (!e.waiter) {
            const bool mine = e.kind == "LEASE" && e.pid == self && e.known && e.dev == uint64_t(target.st_dev) &&
                              e.ino == uint64_t(target.st_ino);
            ours = mine ? e.number : std::string();
            continue;
        }
        if (ours.empty() || e.number != ours || e.pid <= 0) continue;
        const std::string program = procfs::Program(procRoot, e.pid);
        if (!program.empty()) return program + " (PID " + std::to_string(e.pid) + ")";
    }
    return "another program";
}

}  // namespace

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

APIRET ClaimDisk(const Machine& machine, int fd, const std::string& path, Fd* lockFd, DiskGuard* guard,
                 std::string* why) {
    struct stat st;
    if (lx::sys.fstat(fd, &st) < 0) return CodeFromErrno(errno, Op::Open);
    // The check reads other processes' tables a few files at a time: without
    // the descriptors for that it could tell nothing, and nothing told is
    // no free disk.
    {
        Fd spare[kCheckDescriptors];
        for (Fd& d : spare) {
            d = Fd(lx::sys.fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!d.valid()) return CodeFromErrno(errno, Op::Open);
        }
    }
    const Roots& roots = machine.roots();
    if (!SeesAllProcesses(roots)) {
        std::fprintf(stderr,
                     "%s: this program's /proc is a PID namespace's own: the processes outside it cannot be looked "
                     "into\n",
                     program_invocation_short_name);
        *why = "the processes outside this PID namespace cannot be looked into";
        return ERROR_SHARING_VIOLATION;
    }
    const Survey s = Look(st, path, roots, ReadLoops(machine.roots()));
    // An image's unknown loop devices wait for the lease's answer.
    *why = LastingReason(s, S_ISREG(st.st_mode));
    if (!why->empty()) return ERROR_SHARING_VIOLATION;
    const std::string node = WholeDiskNode(s);
    struct stat ns;
    const bool haveNode = !node.empty() && lx::sys.stat(node.c_str(), &ns) == 0;
    if (haveNode && !(ns.st_ino == st.st_ino && ns.st_dev == st.st_dev))
        *lockFd = Fd(lx::sys.open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Lease lease = S_ISREG(st.st_mode) ? Lease::Wanted : Lease::NotAnImage;
    ProcScan scan;
    scan.quick = true;
    bool waited = false;
    if (APIRET rc = LockAgainstOthers(s, fd, *lockFd, Target(s, haveNode ? &ns : nullptr), &lease, &scan, &waited, why))
        return rc;
    if (lease != Lease::Held && !(*why = UnknownReason(s)).empty()) return ERROR_SHARING_VIOLATION;
    if (lease == Lease::Unsupported)
        std::fprintf(stderr,
                     "%s: %s takes no lease on its file system: it is looked at again twice a second while it is "
                     "wiped\n",
                     program_invocation_short_name, s.name.c_str());
    // What came during the wait (a loop device set up and mounted, a writer's
    // child that kept its descriptor) is looked for once more, everything
    // and every process, with the claim, the locks and the lease held.
    const std::set<std::pair<uint64_t, uint64_t>> members = Identities(s);
    if (waited) {
        ProcScan fresh;
        *why = LookAgain(st, path, roots, lease == Lease::Held, members, &fresh, haveNode ? &ns : nullptr);
        if (fresh.error) {
            if (lease == Lease::Held) GiveUpLease(fd);
            return CodeFromErrno(fresh.error, Op::Open);
        }
        if (!why->empty()) {
            if (lease == Lease::Held) GiveUpLease(fd);
            return ERROR_SHARING_VIOLATION;
        }
    }
    DiskGuard g;
    g.active = true;
    g.leased = lease == Lease::Held;
    g.watchProcesses = S_ISREG(st.st_mode) && !g.leased;
    g.target = st;
    g.path = path;
    g.members = members;
    g.scan = std::move(scan);
    g.scan.quick = false;  // the guard asks the processes found of all their descriptors
    g.nextLookNs = NowNs() + kGuardLookNs;
    // Where the kernel's lease does not guard the disk, a watcher is told of
    // its newcomers; it starts before the look that ends the claim, so that
    // nothing comes between the two unseen.
    if (!g.leased && roots.Own()) {
        WatchFacts facts;
        for (const Member& m : s.set.members) {
            if (m.file && m.own) facts.markFiles.push_back(m.name);
            if (!m.file && !m.sys.empty())
                if (const std::string node = DevNode(roots, m.sys, m.dev); !node.empty()) facts.nodes.push_back(node);
        }
        if (S_ISBLK(st.st_mode)) facts.nodes.push_back(path);
        facts.uses = Target(s, haveNode ? &ns : nullptr);
        facts.set = s.set;
        facts.name = s.name;
        bool marked = false;
        g.watch = StartWatch(machine, g, facts, &marked);
        if (g.watch) {
            WatchLookNow(*g.watch);
            if (WatchStopped(*g.watch, why)) {
                WatchRelease(*g.watch);
                return ERROR_SHARING_VIOLATION;
            }
        }
        if (S_ISREG(st.st_mode) && !marked)
            std::fprintf(stderr,
                         "%s: %s cannot be marked for the kernel to hold its openers: a newcomer is looked for, not "
                         "held\n",
                         program_invocation_short_name, s.name.c_str());
    }
    *guard = std::move(g);
    return NO_ERROR;
}

APIRET GuardDisk(const Machine& machine, int fd, bool last, DiskGuard* g, std::string* why) {
    if (!g->active) return NO_ERROR;
    const Roots& roots = machine.roots();
    if (g->leased) {
        // The kernel holds back every new opener of the file and tells this
        // process: the lease is then no longer a write lease.
        if (lx::sys.fcntl(fd, F_GETLEASE, 0) == F_WRLCK) return NO_ERROR;
        *why = (g->path + " is being opened or truncated by ") + Breaker(roots.proc, g->target);
        return ERROR_SHARING_VIOLATION;
    }
    // The watcher has been told of a newcomer, or is asked to look at
    // everything once more before the last write.
    if (g->watch) {
        if (last) WatchLookNow(*g->watch);
        return WatchSettled(*g->watch, why) ? NO_ERROR : ERROR_SHARING_VIOLATION;
    }
    const int64_t now = NowNs();
    if (!last && now < g->nextLookNs) return NO_ERROR;
    const std::string reason =
        LookAgain(g->target, g->path, roots, false, g->members, g->watchProcesses ? &g->scan : nullptr, nullptr);
    g->nextLookNs = NowNs() + kGuardLookNs;
    if (reason.empty()) return NO_ERROR;
    *why = reason;
    return ERROR_SHARING_VIOLATION;
}

void ReleaseGuard(int fd, DiskGuard* g) {
    if (g->leased) GiveUpLease(fd);
    if (g->watch) WatchRelease(*g->watch);
    *g = DiskGuard{};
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
