// The guard over a wipe's writes: the kernel's lease, the watcher told of
// newcomers, or a look again twice a second, whichever the claim could take.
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

}  // namespace lx
