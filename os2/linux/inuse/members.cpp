// The member set: everything that reaches the bytes of a disk about to be
// written (the disk, its partitions, what it stands on when it is a loop
// device, other loop devices over the same bytes), and the loop devices read
// by what their backing is, not by its path.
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
namespace {

constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max();

// The device number a path names: a block device node's own number, else 0.
uint64_t NodeDev(const std::string& path) {
    struct stat st;
    if (path.empty() || lx::sys.stat(path.c_str(), &st) < 0 || !S_ISBLK(st.st_mode)) return 0;
    return st.st_rdev;
}

}  // namespace

// The node under the device directory of a sysfs block device, when it is
// there and is that device.
std::string DevNode(const Roots& roots, const std::string& sys, uint64_t dev) {
    const std::string name = sysfs::NodeName(sys);
    if (name.empty()) return std::string();
    const std::string node = roots.dev + "/" + name;
    return NodeDev(node) == dev ? node : std::string();
}

namespace {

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

}  // namespace lx
