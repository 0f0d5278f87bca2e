/*
 * Reads processes and their descriptors from a procfs tree under the root or path given, keeping
 * nothing between calls.
 */
#include "os2/linux/procfs/procfs.h"

#include <dirent.h>

#include <cerrno>
#include <fstream>

#include "os2/linux/sysfs/sysfs.h"

namespace lx::procfs {
namespace {

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

std::string Dir(const std::string& root, long pid) { return root + "/" + std::to_string(pid); }

// Empty when comm cannot be read, as once the process has ended.
std::string Program(const std::string& root, long pid) {
    std::ifstream f(Dir(root, pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Appends in directory order without clearing names; false only when the directory cannot be
// opened.
bool Numbered(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d))
        if (IsNumber(e->d_name)) names->push_back(e->d_name);
    // True is returned even when readdir stopped on an error, so errno is kept from closedir's
    // changes.
    const int err = errno;
    closedir(d);
    errno = err;
    return true;
}

// An unopenable file gives no lines, just as an empty one does.
void EachLine(const std::string& path, const std::function<bool(const std::string&)>& each) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (!each(line)) return;
}

std::string Fdinfo(const std::string& table, const std::string& fd) { return sysfs::ReadAll(table + "/fdinfo/" + fd); }

}  // namespace lx::procfs
