// Other processes that use a disk: those holding it open for writing and
// those holding a lock on it, found by identity (device number, or the
// file's device and inode) in one pass over /proc, whatever path they opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "os2/linux/inuse/inuse.h"

namespace lx {
namespace {

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::string Program(const std::string& procRoot, long pid) {
    std::ifstream f(procRoot + "/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// What one open descriptor of another process is.
struct OpenFile {
    long pid;
    uint64_t rdev;  // a block device's number, else 0
    bool matches;   // one of the devices or the file asked about
    bool writes;
};

// Every descriptor of every process but this one, by the identity of what it
// opened: (st_dev, st_ino) of the node or file, and whether it is one asked
// about. Locks are named by that identity in /proc/locks. `writer` gets the
// first process found with the target open for writing.
using OpenFiles = std::map<std::pair<uint64_t, uint64_t>, OpenFile>;
OpenFiles ListOpenFiles(const UseTarget& target, const std::string& procRoot, OtherUse* writer, bool* haveWriter) {
    OpenFiles byInode;
    const long self = long(getpid());
    DIR* proc = opendir(procRoot.c_str());
    if (!proc) return byInode;
    while (dirent* p = readdir(proc)) {
        if (!IsNumber(p->d_name)) continue;
        const long pid = std::strtol(p->d_name, nullptr, 10);
        if (pid == self) continue;
        const std::string fdDir = procRoot + "/" + p->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;  // gone, or a process this user may not look into
        while (dirent* e = readdir(fds)) {
            if (!IsNumber(e->d_name)) continue;
            const std::string link = fdDir + "/" + e->d_name;
            // The link's own mode tells the open mode: write permission for a
            // descriptor open for writing.
            struct stat ls;
            if (lstat(link.c_str(), &ls) < 0) continue;
            char text[8];
            const ssize_t n = readlink(link.c_str(), text, sizeof text);
            if (n <= 0 || text[0] != '/') continue;  // pipes, sockets, anonymous files
            // Cached attributes only: a hung network or FUSE mount elsewhere
            // must not stop the check.
            struct statx sx {};
            if (statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) < 0) continue;
            const uint64_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
            const uint64_t rdev = S_ISBLK(sx.stx_mode) ? makedev(sx.stx_rdev_major, sx.stx_rdev_minor) : 0;
            bool matches = false;
            if (rdev)
                matches = target.devs.count(rdev) > 0;
            else if (S_ISREG(sx.stx_mode))
                matches = target.file && dev == target.fileDev && sx.stx_ino == target.fileIno;
            const bool writes = (ls.st_mode & S_IWUSR) != 0;
            byInode.emplace(std::make_pair(dev, uint64_t(sx.stx_ino)), OpenFile{pid, rdev, matches, writes});
            if (matches && writes && !*haveWriter) {
                *haveWriter = true;
                const std::string program = Program(procRoot, pid);
                *writer = {false, pid, program.empty() ? std::string("another program") : program, rdev};
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return byInode;
}

// A lock on the target held by another process, from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the holder (-1 for an
// open file description's lock) and the inode, its device in hex.
bool FindLock(const UseTarget& target, const std::string& procRoot, const OpenFiles& byInode, OtherUse* out) {
    const long self = long(getpid());
    std::ifstream locks(procRoot + "/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
        std::istringstream in(line);
        std::string number, kind, mode, access, holder, where;
        if (!(in >> number >> kind >> mode >> access >> holder >> where)) continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        const long pid = std::strtol(holder.c_str(), nullptr, 10);
        if (pid == self) continue;
        const auto it = byInode.find({makedev(maj, min), uint64_t(ino)});
        bool matches = it != byInode.end() && it->second.matches;
        // The nodes this process opened itself are not in the table above.
        for (const auto& [d, i] : target.nodes)
            if (d == makedev(maj, min) && i == ino) matches = true;
        if (!matches) continue;
        // The holder /proc/locks names: -1 for a lock of an open file
        // description, and for flock the process that took it, which may
        // have ended since and left the lock to the processes sharing its
        // descriptor. Then a process that has the inode open stands for it.
        long who = pid;
        std::string program = who > 0 ? Program(procRoot, who) : std::string();
        if (program.empty() && it != byInode.end()) {
            who = it->second.pid;
            program = Program(procRoot, who);
        }
        if (program.empty()) who = 0;
        *out = {true, who, program.empty() ? std::string("another program") : program,
                it != byInode.end() ? it->second.rdev : 0};
        return true;
    }
    return false;
}

}  // namespace

bool FindOtherUse(const UseTarget& target, const std::string& procRoot, OtherUse* out) {
    OtherUse writer{};
    bool haveWriter = false;
    const OpenFiles byInode = ListOpenFiles(target, procRoot, &writer, &haveWriter);
    if (haveWriter) {
        *out = writer;
        return true;
    }
    return FindLock(target, procRoot, byInode, out);
}

}  // namespace lx
