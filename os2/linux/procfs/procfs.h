// Questions to procfs, one function each, under a root that tests may move
// to a tree of their own (normally "/proc"), as sysfs:: asks sysfs: the
// processes and their descriptors, threads, programs and descriptor
// information, and the line-by-line tables (maps, smaps, locks,
// filesystems).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lx::procfs {

// The directory of process `pid` under `root`.
std::string Dir(const std::string& root, long pid);

// The program process `pid` runs (its comm), or "" when it has gone.
std::string Program(const std::string& root, long pid);

// The numbered entries of `dir` (processes under the root, a process's
// descriptors or threads), in the directory's order; false, with errno,
// when it cannot be read.
bool Numbered(const std::string& dir, std::vector<std::string>* names);

// Calls `each` with every line of `path`, in order, until it returns false;
// nothing when the file cannot be read.
void EachLine(const std::string& path, const std::function<bool(const std::string&)>& each);

// The fdinfo text of descriptor `fd` in the descriptor table of `table` (a
// process's directory, or a thread's under its task/).
std::string Fdinfo(const std::string& table, const std::string& fd);

}  // namespace lx::procfs
