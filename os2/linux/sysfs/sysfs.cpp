// Reading sysfs under a root: the files the kernel keeps for each block
// device, and the links between them.
#include "os2/linux/sysfs/sysfs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lx::sysfs {
namespace {

namespace fs = std::filesystem;

std::string NumberText(uint64_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// Sysfs keeps one link per block device here, named by its numbers: 8:17 gives sysRoot +
// "/dev/block/8:17". DeviceDir follows the link and DeviceRemoved tests it.
std::string DevLink(const std::string& sysRoot, uint64_t dev) { return sysRoot + "/dev/block/" + NumberText(dev); }

}  // namespace

// A file that does not open leaves the stream failed, so getline adds nothing and the line stays
// empty. The readers below rest on this for their empty or 0 answers.
std::string ReadLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// Copies the stream until it ends instead of asking for a size first, since procfs and sysfs files
// do not report the length of their contents.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::string();  // not there, or no descriptor to read it with
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Parsing stops at the first character that is not a digit. A missing file gives 0 as well, so a
// caller cannot tell it from a file that holds 0.
uint64_t ReadNumber(const std::string& path) { return std::strtoull(ReadLine(path).c_str(), nullptr, 10); }

// For "8:16" the first strtoul stops at the colon with 8 and the second starts after it and gives
// 16. Empty text, as from a missing dev file, has no colon and gives 0.
uint64_t DeviceNumber(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return 0;
    return makedev(std::strtoul(text.c_str(), nullptr, 10), std::strtoul(text.c_str() + colon + 1, nullptr, 10));
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

std::string DeviceDir(const std::string& sysRoot, uint64_t dev) {
    std::error_code ec;
    const fs::path p = fs::canonical(DevLink(sysRoot, dev), ec);
    return ec ? std::string() : p.string();
}

bool DeviceRemoved(const std::string& sysRoot, uint64_t dev) {
    struct stat st;
    // Only ENOENT counts as gone; a stat that fails for another reason, such as denied access,
    // says nothing about the device.
    return stat(DevLink(sysRoot, dev).c_str(), &st) < 0 && errno == ENOENT;
}

bool BeingRemoved(const std::string& sysRoot, uint64_t dev) {
    const std::string dir = DeviceDir(sysRoot, dev);
    // An entry already gone is not "being removed": DeviceRemoved answers for that case.
    if (dir.empty()) return false;
    // SCSI: cancel, deleted, offline, transport-offline (running when well);
    // NVMe: deleting, dead (live when well, resetting or connecting for a
    // moment). Any other state is not a removal.
    const std::string state = ReadLine(WholeDisk(dir) + "/device/state");
    for (const char* gone :
         {"cancel", "deleted", "offline", "transport-offline", "deleting", "deleting (no IO)", "dead"})
        if (state == gone) return true;
    return false;
}

namespace {

// The name is pasted into a path under class/block, so an empty name, a dot name or one with a
// slash would lead to some other directory.
bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string NameDir(const std::string& sysRoot, const std::string& name) {
    if (!PlainName(name)) return std::string();
    std::error_code ec;
    const fs::path p = fs::canonical(sysRoot + "/class/block/" + name, ec);
    return ec ? std::string() : p.string();
}

uint64_t NameDevice(const std::string& sysRoot, const std::string& name) {
    if (!PlainName(name)) return 0;
    return DeviceNumber(ReadLine(sysRoot + "/class/block/" + name + "/dev"));
}

std::string KernelName(const std::string& sysRoot, uint64_t dev) {
    const std::string dir = DeviceDir(sysRoot, dev);
    return dir.empty() ? NumberText(dev) : fs::path(dir).filename().string();
}

uint64_t Dev(const std::string& dir) { return DeviceNumber(ReadLine(dir + "/dev")); }

bool IsPartition(const std::string& dir) {
    std::error_code ec;
    return fs::exists(dir + "/partition", ec);
}

unsigned long PartitionNumber(const std::string& dir) {
    return static_cast<unsigned long>(ReadNumber(dir + "/partition"));
}

uint64_t Start(const std::string& dir) { return ReadNumber(dir + "/start"); }

uint64_t Size(const std::string& dir) { return ReadNumber(dir + "/size"); }

uint64_t LogicalBlock(const std::string& dir) {
    const uint64_t b = ReadNumber(dir + "/queue/logical_block_size");
    return b ? b : 512;
}

// The parent is taken from the text of the path, ".../block/sdb/sdb1" giving ".../block/sdb". A
// partition's dir must therefore have its links resolved, as DeviceDir and NameDir return it: the
// parent of "/sys/class/block/sdb1" is no disk.
std::string WholeDisk(const std::string& dir) { return IsPartition(dir) ? fs::path(dir).parent_path().string() : dir; }

uint64_t QueueRequests(const std::string& dir) { return ReadNumber(WholeDisk(dir) + "/queue/nr_requests"); }

// The file counts in units of 1024 bytes: 1280 there gives 1310720. A missing file stays 0.
uint64_t MaxRequestBytes(const std::string& dir) { return ReadNumber(WholeDisk(dir) + "/queue/max_sectors_kb") * 1024; }

std::string NodeName(const std::string& dir) {
    std::ifstream f(dir + "/uevent");
    std::string line;
    // The rfind at position 0 is a test for a prefix, and 8 is its length: "DEVNAME=sdb1" gives
    // "sdb1".
    while (std::getline(f, line))
        if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
    return std::string();
}

std::vector<std::string> Holders(const std::string& dir) {
    std::vector<std::string> dirs;
    for (const std::string& name : Entries(dir + "/holders")) {
        std::error_code ec;
        const fs::path p = fs::canonical(dir + "/holders/" + name, ec);
        // A holder that goes between the listing and this lookup is left out, and the rest are
        // still returned.
        if (!ec) dirs.push_back(p.string());
    }
    return dirs;
}

// A disk's directory also holds entries such as queue and holders; only those with a partition
// file of their own are kept. Sorting by number puts partition 2 before 10, which sorting by name
// would not.
std::vector<std::string> Partitions(const std::string& dir) {
    std::vector<std::string> dirs;
    for (const std::string& name : Entries(dir))
        if (IsPartition(dir + "/" + name)) dirs.push_back(dir + "/" + name);
    // In the order of their numbers, so that the first in use is named.
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return PartitionNumber(a) < PartitionNumber(b); });
    return dirs;
}

bool LoopBackingOf(const std::string& sysRoot, uint64_t dev, LoopBacking* out) {
    std::string dir = DeviceDir(sysRoot, dev);
    if (dir.empty()) return false;
    uint64_t start = 0;
    if (IsPartition(dir)) {
        // Read before dir moves to the whole disk, which has no partition start to give. Start
        // counts 512-byte units and the loop offset is in bytes: a partition at 2048 on a loop
        // with offset 4096 begins at 1048576 + 4096 = 1052672 in the file.
        start = Start(dir) * 512;
        dir = WholeDisk(dir);
    }
    LoopBacking b;
    b.file = ReadLine(dir + "/loop/backing_file");
    // No backing file means an unbound loop device or another kind of disk; `*out` is left as it
    // was.
    if (b.file.empty()) return false;
    const std::string deleted = " (deleted)";
    b.deleted = b.file.ends_with(deleted);
    b.offset = ReadNumber(dir + "/loop/offset") + start;
    *out = b;
    return true;
}

std::vector<std::string> BoundLoops(const std::string& sysRoot) {
    std::vector<std::string> dirs;
    for (const std::string& name : Entries(sysRoot + "/block")) {
        const std::string dir = sysRoot + "/block/" + name;
        std::error_code ec;
        if (fs::exists(dir + "/loop", ec)) dirs.push_back(dir);  // not bound: no loop directory
    }
    return dirs;
}

}  // namespace lx::sysfs
