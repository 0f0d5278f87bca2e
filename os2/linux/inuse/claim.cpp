// The claim a wipe takes on a disk: the exclusive advisory locks, for an
// image file the kernel's write lease, a wait for a passing use to pass, and
// the guard it hands on (guard.cpp).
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

// Descriptors the check holds open at once at the most (the process table,
// a process's table, a thread's, a file of one), and one to spare.
constexpr int kCheckDescriptors = 5;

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

}  // namespace

void GiveUpLease(int fd) { lx::sys.fcntl(fd, F_SETLEASE, F_UNLCK); }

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

}  // namespace lx
