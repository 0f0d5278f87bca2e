// Other processes that use a disk: those that can write it (a descriptor open
// for writing, a shared writable mapping, a file registered with io_uring)
// and those holding a lock on it, found by identity (device number, or the
// file's device and inode) whatever path they opened.
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "os2/linux/inuse/inuse.h"
#include "os2/linux/syscalls.h"
#include "os2/linux/procfs/procfs.h"

namespace lx {
namespace {

// The names an io_uring instance's fdinfo gives its registered files:
// "UserFiles:\t2" and then one "%5u: NAME" line each ("<none>" for a free
// slot): the file's name, or on newer kernels its path.
std::vector<std::string> RingFiles(const std::string& fdinfo) {
    std::vector<std::string> names;
    std::istringstream in(fdinfo);
    std::string line;
    bool inList = false;
    while (std::getline(in, line)) {
        if (line.rfind("UserFiles:", 0) == 0) {
            inList = true;
            continue;
        }
        if (!inList) continue;
        const size_t colon = line.find(": ");
        size_t i = 0;
        while (i < line.size() && line[i] == ' ') ++i;
        if (colon == std::string::npos || i == colon || line.find_first_not_of("0123456789", i) != colon) break;
        const std::string name = line.substr(colon + 2);
        if (name != "<none>") names.push_back(name);
    }
    return names;
}

// One look at other processes for a target.
class ProcessLook {
public:
    // The lock table is read once a look.
    ProcessLook(const UseTarget& t, const std::string& root, ProcScan* scan)
        : t_(t), root_(root), scan_(scan), locks_(ReadLocks(root)) {
        for (const LockEntry& e : locks_)
            if (e.known) locked_.insert({e.dev, e.ino});
    }

    // Looks at process `pid`: its descriptors, those of any thread with a
    // table of its own, and its shared mappings.
    void Process(long pid, bool counting) {
        const std::string dir = procfs::Dir(root_, pid);
        // A wait's later looks ask again only the descriptors that used the
        // target: on a machine of many descriptors, each look stays short.
        // A process still seen writing needs no more looks this time.
        if (!counting && scan_->quick) {
            const auto found = scan_->remembered.find(pid);
            if (found != scan_->remembered.end())
                for (const auto& [table, name] : std::set<std::pair<std::string, std::string>>(found->second)) {
                    Descriptor(pid, table, name, nullptr);
                    if (haveWriter && writer.pid == pid) return;
                }
            Mappings(pid, dir);
            return;
        }
        Descriptors(pid, dir, counting);
        for (long tid : OwnTables(pid, dir)) Descriptors(pid, dir + "/task/" + std::to_string(tid), false);
        Mappings(pid, dir);
    }

    // A lock on the target from the lock table: "1: FLOCK  ADVISORY  WRITE
    // 1234 08:01:5678 0 EOF", with the inode its device in hex.
    bool FindLock(OtherUse* out) const {
        const long self = long(getpid());
        for (const LockEntry& e : locks_) {
            if (e.waiter || !e.known || e.pid == self) continue;  // a waiter is no holder
            const long pid = e.pid;
            const std::pair<uint64_t, uint64_t> id{e.dev, e.ino};
            bool matches = scan_->matching.count(id) > 0;
            for (const auto& n : t_.nodes) matches = matches || n == id;
            if (!matches) continue;
            // The holder is the process whose descriptor the lock is on (its
            // fdinfo lists it). The table's PID is -1 for a lock of an open
            // file description, and for flock the process that took it, which
            // may have ended and left the lock to those sharing the descriptor.
            if (haveLocker_) {
                *out = locker_;
                return true;
            }
            OtherUse use;
            use.lock = true;
            use.pid = pid > 0 ? pid : 0;
            *out = Named(use);
            return true;
        }
        return false;
    }

    bool haveWriter = false;
    OtherUse writer;

private:
    void Descriptors(long pid, const std::string& dir, bool counting) {
        std::vector<std::string> fds;
        if (!procfs::Numbered(dir + "/fd", &fds)) {
            // Gone, or a process this user may not look into: said, not passed over.
            if (counting && (errno == EACCES || errno == EPERM)) ++scan_->blind;
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) scan_->error = errno;
            return;
        }
        std::map<std::string, Identity> seen;  // this table's paths looked at: most name one file many times
        // A table whose links this user may not read refuses them all
        // alike: the first refusal ends the look at it.
        for (const std::string& fd : fds)
            if (!Descriptor(pid, dir, fd, &seen)) break;
    }

    // What a path a descriptor names is, by cached attributes only: a hung
    // network or FUSE mount elsewhere must not stop the check.
    struct Identity {
        bool looked = false, ok = false;
        struct statx sx {};
    };

    // Descriptor `name` of the table under `dir` (a process's, or a thread's
    // own). One that uses the target is remembered, so that a wait's later
    // looks ask only it. False when its link may not be read.
    bool Descriptor(long pid, const std::string& dir, const std::string& name, std::map<std::string, Identity>* seen) {
        const std::string link = dir + "/fd/" + name;
        char text[4096];
        const ssize_t n = lx::sys.readlink(link.c_str(), text, sizeof text - 1);
        if (n < 0 && (errno == EACCES || errno == EPERM)) return false;
        if (n <= 0) return true;
        text[n] = '\0';
        if (std::strcmp(text, "anon_inode:[io_uring]") == 0) {
            if (Ring(pid, procfs::Fdinfo(dir, name))) scan_->remembered[pid].insert({dir, name});
            return true;
        }
        if (text[0] != '/') return true;  // pipes, sockets, anonymous files
        Identity fresh;
        Identity& id = seen ? (*seen)[text] : fresh;
        if (!id.looked) {
            id.looked = true;
            id.ok = lx::sys.statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &id.sx) == 0;
        }
        if (!id.ok) return true;
        const struct statx& sx = id.sx;
        OtherUse use;
        if (!Matches(sx, &use)) return true;
        // The link's own mode tells the open mode: write permission for a
        // descriptor open for writing.
        struct stat ls;
        if (lx::sys.lstat(link.c_str(), &ls) < 0) return true;
        const bool writes = (ls.st_mode & S_IWUSR) != 0;
        const uint64_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        scan_->involved.insert(pid);
        scan_->matching.insert({dev, uint64_t(sx.stx_ino)});
        // Remembered for a wait's later looks: every descriptor that writes,
        // and of those that only read, one a process.
        auto& kept = scan_->remembered[pid];
        if (writes || kept.empty()) kept.insert({dir, name});
        use.pid = pid;
        if (writes)
            Writer(use, std::string());
        else
            Reader(use);
        // Only a file the lock table lists has a lock to name its holder by.
        if (!haveLocker_ && locked_.count({dev, uint64_t(sx.stx_ino)}) &&
            procfs::Fdinfo(dir, name).find("\nlock:") != std::string::npos) {
            haveLocker_ = true;
            locker_ = Named(use);
            locker_.lock = true;
            kept.insert({dir, name});
        }
        return true;
    }

    // An io_uring instance keeps the files registered with it open after
    // their descriptors are closed; it shows only their paths (older kernels
    // only their names), and not how they were opened: a file of the target
    // counts as a writer. A path is matched by what it leads to, whatever
    // its name; only a bare name, where the kernel shows no more, by name.
    bool Ring(long pid, const std::string& fdinfo) {
        for (const std::string& shown : RingFiles(fdinfo)) {
            OtherUse use;
            use.pid = pid;
            if (shown.starts_with("/")) {
                struct statx sx {};
                if (lx::sys.statx(AT_FDCWD, shown.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) < 0) continue;
                if (!Matches(sx, &use)) continue;
            } else {
                if (!t_.names.count(shown)) continue;
                use.ringName = shown;
            }
            scan_->involved.insert(pid);
            Writer(use, " through io_uring");
            return true;
        }
        return false;
    }

    // Whether a file (as statx gives it) is the target's; `use` gets which.
    bool Matches(const struct statx& sx, OtherUse* use) const {
        const uint64_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if (S_ISBLK(sx.stx_mode)) {
            const uint64_t rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
            if (!t_.devs.count(rdev)) return false;
            use->dev = rdev;
            return true;
        }
        if (!S_ISREG(sx.stx_mode) || !t_.files.count({dev, uint64_t(sx.stx_ino)})) return false;
        use->fileDev = dev;
        use->fileIno = sx.stx_ino;
        return true;
    }

    // The threads of process `pid` whose descriptor table is not the
    // process's own (a thread that called unshare(CLONE_FILES)). kcmp tells
    // which share it; where it cannot be asked, every thread is looked at.
    static std::vector<long> OwnTables(long pid, const std::string& dir) {
        std::vector<long> tids;
        std::vector<std::string> tasks;
        procfs::Numbered(dir + "/task", &tasks);
        for (const std::string& task : tasks) {
            const long tid = std::strtol(task.c_str(), nullptr, 10);
            if (tid == pid) continue;
            if (syscall(SYS_kcmp, pid_t(pid), pid_t(tid), KCMP_FILES, 0UL, 0UL) != 0) tids.push_back(tid);
        }
        return tids;
    }

    // Shared mappings that can write ("rw-s" in maps, or "r--s" with the
    // "mw" flag in smaps: made read-only with mprotect, and able to be made
    // writable again) outlive their descriptor: the mapped file is told by
    // the map's device and inode, a block device by what the mapping's
    // map_files entry (or, without it, the path) is. Cached attributes only:
    // a stopped FUSE server behind some other mapping must not stop the check.
    void Mappings(long pid, const std::string& dir) {
        procfs::EachLine(dir + "/maps", [&](const std::string& line) { return !Mapping(pid, dir, line); });
    }

    // One line of a process's maps: true when it is a writer of the target.
    bool Mapping(long pid, const std::string& dir, const std::string& line) {
        // "7f..-7f.. rw-s 00000000 08:01 1234   /path"
        const size_t sp = line.find(' ');
        if (sp == std::string::npos || line.size() < sp + 5 || line[sp + 4] != 's') return false;
        std::istringstream in(line.substr(sp + 1));
        std::string perms, offset, devText, path;
        unsigned long long ino = 0;
        if (!(in >> perms >> offset >> devText >> ino) || ino == 0) return false;
        std::getline(in >> std::ws, path);
        unsigned maj = 0, min = 0;
        if (std::sscanf(devText.c_str(), "%x:%x", &maj, &min) != 2) return false;
        OtherUse use;
        use.pid = pid;
        if (t_.files.count({makedev(maj, min), uint64_t(ino)})) {
            use.fileDev = makedev(maj, min);
            use.fileIno = ino;
        } else {
            struct statx sx {};
            const std::string entry = dir + "/map_files/" + line.substr(0, sp);
            auto look = [&](const std::string& p) {
                return lx::sys.statx(AT_FDCWD, p.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) == 0;
            };
            if (!look(entry) && (path.empty() || !look(path))) return false;
            if (!S_ISBLK(sx.stx_mode) || !Matches(sx, &use)) return false;
        }
        if (perms[1] != 'w' && !MayWrite(dir, line.substr(0, sp))) return false;
        scan_->involved.insert(pid);
        Writer(use, " through a shared mapping");
        return true;
    }

    // Whether the mapping at `range` ("7f..-7f..") of the process may be made
    // writable: its "VmFlags:" in smaps has "mw".
    static bool MayWrite(const std::string& dir, const std::string& range) {
        bool in = false, may = false;
        procfs::EachLine(dir + "/smaps", [&](const std::string& line) {
            if (line.rfind(range + " ", 0) == 0) {
                in = true;
                return true;
            }
            if (!in || line.rfind("VmFlags:", 0) != 0) return true;
            may = (" " + line.substr(8) + " ").find(" mw ") != std::string::npos;
            return false;
        });
        return may;
    }

    // `use` with its program's name, or "another program" (PID 0) where the
    // process cannot be told or has gone.
    OtherUse Named(OtherUse use) const {
        const std::string program = use.pid > 0 ? procfs::Program(root_, use.pid) : std::string();
        if (program.empty()) use.pid = 0;
        use.program = program.empty() ? std::string("another program") : program;
        return use;
    }

    void Reader(const OtherUse& use) {
        if (scan_->haveReader) return;
        scan_->haveReader = true;
        scan_->reader = Named(use);
    }

    void Writer(const OtherUse& use, const std::string& how) {
        if (haveWriter) return;
        haveWriter = true;
        writer = Named(use);
        writer.how = how;
    }

    const UseTarget& t_;
    const std::string& root_;
    ProcScan* scan_;
    bool haveLocker_ = false;
    OtherUse locker_;
    std::vector<LockEntry> locks_;
    std::set<std::pair<uint64_t, uint64_t>> locked_;  // what the lock table lists, by identity
};

}  // namespace

std::vector<LockEntry> ReadLocks(const std::string& procRoot) {
    std::vector<LockEntry> entries;
    procfs::EachLine(procRoot + "/locks", [&](const std::string& line) {
        std::istringstream in(line);
        LockEntry e;
        std::string word, mode, access, holder, where;
        if (!(in >> e.number >> word)) return true;
        e.waiter = word == "->";
        if (e.waiter && !(in >> word)) return true;
        e.kind = word;
        if (!(in >> mode >> access >> holder >> where)) return true;
        e.pid = std::strtol(holder.c_str(), nullptr, 10);
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        e.known = std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) == 3;
        if (e.known) e.dev = makedev(maj, min), e.ino = ino;
        entries.push_back(std::move(e));
        return true;
    });
    return entries;
}

bool FindOtherUse(const UseTarget& target, const std::string& procRoot, ProcScan* scan, OtherUse* out) {
    scan->haveReader = false;
    ProcessLook look(target, procRoot, scan);
    const long self = long(getpid());
    if (!scan->done) {
        scan->done = true;
        std::vector<std::string> pids;
        if (procfs::Numbered(procRoot, &pids)) {
            for (const std::string& p : pids) {
                const long pid = std::strtol(p.c_str(), nullptr, 10);
                if (pid != self) look.Process(pid, true);
            }
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
            scan->error = errno;
        }
    } else {
        const std::set<long> again = scan->involved;
        for (long pid : again) look.Process(pid, false);
    }
    if (look.haveWriter) {
        *out = look.writer;
        return true;
    }
    return look.FindLock(out);
}

}  // namespace lx
