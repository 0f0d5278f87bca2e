// The disk-in-use rules: everything that reaches the bytes of a disk about
// to be written (its partitions, what stands on it, what it stands on, and
// other loop devices over the same bytes), and whether any of it is in use:
// mounted, swap, claimed, written, mapped or locked by another process, or
// this program's own streams.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os2/linux/machine/machine.h"
#include "os2/linux/posix.h"
#include "os2/linux/sysfs/sysfs.h"
#include "os2/os2.h"

namespace lx {

// ---- Mounts and swap --------------------------------------------------------
// A mount or swap area and the device it uses ("on /boot", "swap"), matched
// by device number: the mount table and swap list under the proc root
// (self/mountinfo, swaps), read with libmount. A source whose node cannot be
// looked at under the device root (btrfs shows an anonymous device) is named
// by its kernel name in sysfs. A swap file is matched by its identity.
struct DeviceUse {
    uint64_t dev;  // 0 for a swap file
    std::string what;
    uint64_t fileDev = 0, fileIno = 0;  // a swap file's st_dev and st_ino
};
std::vector<DeviceUse> ReadDeviceUses(const Roots& roots);

// The other paths of a file through overlayfs, by the mounts under the proc
// root: for a file seen through an overlay mount, the file of its upper
// layer; for a file of an upper layer, the file seen through the mount. A
// writer through one path writes the bytes seen through the other.
std::vector<std::string> OverlayAliases(const std::string& path, const Roots& roots);

// The mount a path lies on, by the mount table under the proc root (the
// longest mount point over it): nothing is asked of the path itself.
struct MountOfPath {
    bool found = false;
    uint64_t dev = 0;  // the st_dev of its files
    std::string target, type;
    bool nodev = false;  // device nodes on it cannot be opened
};
// The mount points, read once for many questions.
std::vector<MountOfPath> ReadMountPoints(const Roots& roots);
MountOfPath MountOf(const std::vector<MountOfPath>& points, const std::string& path);
// Whether a look at a file on that mount is answered by the kernel alone:
// false for the file systems a server answers for (FUSE, network and
// cluster file systems), which may keep a caller waiting without end.
bool AnswersWithoutServer(const MountOfPath& m);

// ---- Loop devices -----------------------------------------------------------
// A bound loop device and what it reads its data from, by identity: the
// loop device itself knows its backing whatever became of the path it was
// set up with (deleted, renamed, in another mount namespace).
struct LoopInfo {
    uint64_t dev = 0;                   // the loop device
    bool known = false;                 // its backing could be told
    uint64_t fileDev = 0, fileIno = 0;  // the backing file's (or node's) st_dev and st_ino
    uint64_t rdev = 0;                  // the backing block device; 0 for a file
    uint64_t offset = 0;                // bytes into the backing where it starts
    std::string file;                   // the backing's path as sysfs shows it, for names
    // Its backing lies on a file system a server answers for, and nothing
    // has been asked of it: `fileDev` is that mount's device, and the file
    // (or node) on it is told only by a closer look, made where the loop
    // device could reach the disk (CloserLook).
    bool pending = false;
    bool mayBeNode = false;  // pending, on a mount that allows device nodes
    std::string why;         // not known: why, for the reason
};
// Every bound loop device, asked through its node under the device root, or,
// where there is none, through a node of its own made for the question. A
// loop device over a file of a server's file system is not asked: it is
// told by the file system sysfs and the mount table give (pending). One
// that is changing (being set up or detached) is read again after a short
// settle; one that went meanwhile is left out.
std::vector<LoopInfo> ReadLoops(const Roots& roots);
// One look at the bound loop device of sysfs directory `sys`, as ReadLoops
// makes it; false when it could not be told.
bool ReadLoopDevice(const Roots& roots, const std::string& sys, LoopInfo* out);
// Asks a pending loop device what it stands on, in a child process given
// kCloserLookMs to answer and left behind after that (a stopped server
// keeps it waiting); the loop device is then not known, with the reason.
constexpr int kCloserLookMs = 2000;
void CloserLook(const Roots& roots, LoopInfo* loop);

// Opens block device `dev` (sysfs directory `sys`) with `flags`: through its
// node under the device root, or, where that node is missing or is another
// device, through a private node made in a directory only this process
// uses, removed again at once. An invalid Fd (errno set) when neither opens.
Fd OpenBlock(const Roots& roots, const std::string& sys, uint64_t dev, int flags);

// ---- The member set ---------------------------------------------------------
// One thing that reaches the disk's bytes: a block device (by number) or a
// file (by device and inode), and its name in reasons ("loop7 (on the same
// file as loop3)").
struct Member {
    bool file = false;
    uint64_t dev = 0, ino = 0;  // a block device's number; a file's st_dev and st_ino
    std::string sys;            // a block device's sysfs directory
    bool whole = false;         // a whole disk, not a partition
    bool own = false;           // the disk being written or a piece of its disk
    std::string name;           // its kernel name, or the file's path
    std::string label;          // the name with how it is related to the disk
    std::string base;           // the name's last component, as io_uring shows a registered file
};
struct MemberSet {
    std::vector<Member> members;  // the disk first
    std::string stacked;          // the first "X has Y stacked on it", if any
    std::string unknown;          // "cannot tell what loop7 stands on", if any
};
// Everything that reaches the bytes of `disk` (as stat gives it; `path` is
// its name for a file): the disk; for a block device its whole disk and the
// partitions overlapping it; what it stands on when it is a loop device (its
// backing file or device, that device's partitions overlapping the range
// the loop covers, recursively); and other loop devices over an overlapping
// range of any of these, with their partitions. Devices held by a member
// (device-mapper, md) and loop devices over the disk itself are stacked:
// `stacked` names the first.
MemberSet BuildMembers(const struct stat& disk, const std::string& path, const Roots& roots,
                       const std::vector<LoopInfo>& loops);

// ---- Other processes --------------------------------------------------------
// One line of the lock table under the proc root: "1: FLOCK  ADVISORY  WRITE
// 1234 08:01:5678 0 EOF", the inode's device in hex; a waiter's (or a lease's
// breaker's) "1: -> LEASE  BREAKER  READ 1234 <none>:0 0 EOF" under it.
struct LockEntry {
    std::string number;   // the lock's number, which its waiters share
    bool waiter = false;  // "->": waits for (or breaks) the lock of that number
    std::string kind;     // FLOCK, POSIX, OFDLCK, LEASE, ...
    long pid = 0;         // -1 for a lock of an open file description
    bool known = false;   // the line names the file:
    uint64_t dev = 0, ino = 0;
};
std::vector<LockEntry> ReadLocks(const std::string& procRoot);

// What another process's use of a disk is checked against: block devices by
// number, files by device and inode, the names io_uring shows of its
// registered files, and nodes (device and inode of the node itself) that
// locks may name.
struct UseTarget {
    std::set<uint64_t> devs;
    std::set<std::pair<uint64_t, uint64_t>> files;
    std::set<std::string> names;
    std::vector<std::pair<uint64_t, uint64_t>> nodes;
};
// Another process's use: a lock, or a way to write (a descriptor open for
// writing, a shared writable mapping, a file registered with io_uring).
struct OtherUse {
    bool lock = false;
    std::string how;                    // " through a shared mapping", " through io_uring", or empty
    std::string ringName;               // the registered file's name io_uring shows, for " through io_uring"
    long pid = 0;                       // 0 when the holder cannot be told
    std::string program;                // its name, from /proc/PID/comm
    uint64_t dev = 0;                   // the block device it holds, where it is one
    uint64_t fileDev = 0, fileIno = 0;  // the file it holds, where it is one
};
// One look at other processes: the processes found using the target, and
// every open file by identity (locks name those). A first call looks at
// every process; later calls with the same scan look again only at the
// processes found then, and at the lock table.
struct ProcScan {
    bool done = false;
    std::set<long> involved;
    std::set<std::pair<uint64_t, uint64_t>> matching;  // the target's open files and nodes, by identity
    int blind = 0;                                     // processes whose descriptors could not be read
    bool haveReader = false;                           // the last look found a process that only reads it
    OtherUse reader;
    int error = 0;  // the errno that kept a look from being made (no descriptor left): nothing can be told
    // Each process's descriptors that used the target ((table, fd) pairs);
    // with `quick`, later looks ask only those (a wait), else every one.
    std::map<long, std::set<std::pair<std::string, std::string>>> remembered;
    bool quick = false;
};
// Whether a process other than this one writes the target (found first), or
// holds a lock of any kind on it (flock, POSIX, OFD). Readers without a lock
// are no use. `procRoot` is normally "/proc".
bool FindOtherUse(const UseTarget& target, const std::string& procRoot, ProcScan* scan, OtherUse* out);
inline bool FindOtherUse(const UseTarget& target, const std::string& procRoot, OtherUse* out) {
    ProcScan scan;
    return FindOtherUse(target, procRoot, &scan, out);
}

// ---- Claiming a disk --------------------------------------------------------
// Why the disk `disk` (as fstat gives it; opened as `path`) may not be
// written, for reasons no waiting changes, looked for over its member set
// under `roots`; empty when there is none. In this order: a device stacked
// on a member; a member mounted, swap, or claimed by another program;
// standard input, output or error is a member; a loop device whose backing
// cannot be told. One phrase names the member and the reason: "sdb1 is
// mounted on /mnt", "loop7 (on the same file as loop3) is mounted on /mnt".
std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots,
                       const std::vector<LoopInfo>& loops);
std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots);

// Makes sure a physical disk just claimed (opened with O_EXCL) on `fd` may
// be written, and takes the exclusive advisory lock on it (and on its whole
// disk's node, which `lockFd` then holds) until the close. 32 for a lasting
// use, or when another process writes a member or holds a lock on it for
// longer than kLockWaitMs (a passing probe, as udev makes after every writer
// closes a disk, or a tool opening the disk for a moment, is waited out).
// `why` gets the reason.
constexpr int kLockWaitMs = 5000;

// What a wipe keeps of its claim while it writes, to stop at once when a
// newcomer reaches the disk's bytes. An image file is guarded by the kernel:
// a write lease, which it grants only while no other open file anywhere
// holds the file, and breaks (signalling this process) when anything opens
// it again. A block device, or an image the lease could not be had for, is
// looked at again at least once a second: loop devices, holders, mounts and
// swap over its member set, and for an image the processes found at the
// claim.
class GuardWatch;
struct DiskGuard {
    bool active = false;
    bool leased = false;           // the lease is held on the wipe's descriptor
    bool watchProcesses = false;   // an image without the lease: its readers may turn writers
    struct stat target {};
    std::string path;
    std::set<std::pair<uint64_t, uint64_t>> members;  // (dev, ino) of the member set at the claim; ino 0: a device
    ProcScan scan;
    int64_t nextLookNs = 0;
    // The watcher told by the kernel (watch.cpp), where it could be
    // started; without it the guard looks when a write is asked for.
    std::shared_ptr<GuardWatch> watch;
};
constexpr int64_t kGuardLookNs = 500'000'000;  // twice a second

// What the watcher is told to watch, from the member set at the claim.
struct WatchFacts {
    std::vector<std::string> markFiles;  // an image's files, marked for permission to open
    std::vector<std::string> nodes;      // block device nodes, watched for opens
    UseTarget uses;                      // what a process look looks for
    MemberSet set;                       // the members, for the names in reasons
    std::string name;                    // the disk's name in reasons
};
// Starts the watcher; null where it cannot run. `marked`: the image's files
// are marked (every new open is held until the wipe stopped).
std::shared_ptr<GuardWatch> StartWatch(const Machine& machine, const DiskGuard& g, const WatchFacts& facts,
                                       bool* marked);
bool WatchStopped(GuardWatch& w, std::string* why);  // a newcomer came: why
// False with `why` once a newcomer came; waits meanwhile for every notice
// the watcher was given to be judged.
bool WatchSettled(GuardWatch& w, std::string* why);
void WatchLookNow(GuardWatch& w);                    // every look made now, waited for
void WatchRelease(GuardWatch& w);                    // the watcher ends; held openers go on

// The looks the watcher makes. LookAgain: the disk (as stat gave it at the
// claim) looked at from scratch: a fresh loop table and member set, what no
// waiting changes (`leased`: as for an image whose lease is held), a member
// that was not there (`before`), and, with `scan`, another process that
// writes or locks it (`node`: the whole disk's node). Empty when there is
// none.
std::string LookAgain(const struct stat& target, const std::string& path, const Roots& roots, bool leased,
                      const std::set<std::pair<uint64_t, uint64_t>>& before, ProcScan* scan,
                      const struct stat* node);
// Another process's use of a member, as a reason names it.
std::string OtherUseText(const MemberSet& set, const std::string& name, const OtherUse& u);

APIRET ClaimDisk(const Machine& machine, int fd, const std::string& path, Fd* lockFd, DiskGuard* guard,
                 std::string* why);

// Asked before each write of a guarded disk; `last`: the write that reaches
// the disk's end, before which everything is looked at again whatever the
// time. NO_ERROR, or 32 with `why` naming the newcomer: the caller then
// waits for its writes in flight and gives the lease up (ReleaseGuard), so
// that the opener goes on, and the guard ends.
APIRET GuardDisk(const Machine& machine, int fd, bool last, DiskGuard* guard, std::string* why);

// Gives up the lease, if held; the guard ends.
void ReleaseGuard(int fd, DiskGuard* guard);

// The file a path of an overlay mount stands on: the upper layer's file where
// it has been copied up there, else `path` itself. Writing it writes the
// same bytes without the overlay between, and its lease sees every opener.
std::string RealFile(const std::string& path, const Roots& roots);

// Whether the proc root shows every process of the machine: false when it is
// a PID namespace's own, which does not show the processes outside it.
bool SeesAllProcesses(const Roots& roots);

// Where this program's standard output or error is the disk open on `fd`
// (opened as `path`) or anything that reaches its bytes: the reason, as
// LastingUse gives it; else empty.
std::string OwnOutputOn(const Machine& machine, int fd, const std::string& path);
// Where the file this program would put at `name` (a new file renamed over
// it) would replace the disk open on `fd` (opened as `path`) or anything
// that reaches its bytes (an image, the file under a loop device): that
// member's label; else empty. A link at `name` is replaced, not followed.
std::string ReplacedBy(const Machine& machine, int fd, const std::string& path, const std::string& name);

// Why the wipe would refuse `disk` (as stat gives it; `path` is its name)
// now, by the same rules, without claiming, locking or waiting: a lasting
// reason, or another process that writes or locks a member; empty when
// there is none. For a listing of what the programs would open.
std::string InUseReason(const Machine& machine, const struct stat& disk, const std::string& path);

// Why a disk whose exclusive open was refused is in use: the same reasons as
// ClaimDisk, looked for without claiming or locking anything; then a
// partition of it that another program claims; "NAME is claimed by another
// program" where nothing else shows.
std::string WhyInUse(const Machine& machine, const std::string& path);

// Whether this program's standard output or error is the disk at `path` or
// a member of it: "NAME is this program's standard output" (asked first),
// "NAME is this program's standard error", or empty.
std::string OutputOn(const Machine& machine, const std::string& path);

}  // namespace lx
