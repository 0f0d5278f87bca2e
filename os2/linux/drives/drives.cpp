// Which block device or image file stands behind a drive letter or a disk
// number: the OS2_DRIVE_L and OS2_PHYSICAL_DISKS variables, or else the
// machine's own drives as the kernel lists them under /sys/block.
#include <blkid.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "os2/linux/drives/drives.h"
#include "os2/linux/drives/map.h"
#include "os2/linux/sysfs/sysfs.h"

namespace lx {
namespace {

// Searching backward from position 0 can match only at the start, so the rest of the string is not
// scanned.
bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Sorts sysfs block names by their device numbers: the order in which the
// kernel registered the disks.
void SortByDev(const std::string& base, std::vector<std::string>& names) {
    // Major and minor compare as numbers, so 8:16 comes before 8:128, which text order would
    // reverse. The name breaks ties, keeping the order the same from run to run.
    auto key = [&](const std::string& name) {
        const uint64_t d = sysfs::Dev(base + "/" + name);
        return std::make_tuple(major(d), minor(d), name);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
}

bool IsVirtual(const std::string& name) {
    // Matched as prefixes, so "zram" needs its own entry: "zram0" does not start with "ram".
    static const char* const kVirtual[] = {"loop", "ram", "zram", "dm-", "md", "nbd"};
    for (const char* p : kVirtual)
        if (StartsWith(name, p)) return true;
    return false;
}

char UpperLetter(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    // The null character stands for "not a letter"; callers test for it before building a variable
    // name or an index.
    return letter >= 'A' && letter <= 'Z' ? letter : '\0';
}

enum class Kind { Primary, Logical, Extended };

// The kind of each partition number as the disk's partition table says, read
// with libblkid; empty when the disk cannot be read.
std::map<long, Kind> TableKinds(const std::string& dev) {
    // Left empty on failure, which makes DiskPartitions judge each partition by sysfs instead.
    std::map<long, Kind> kinds;
    blkid_probe pr = blkid_new_probe_from_filename(dev.c_str());
    if (!pr) return kinds;
    // Only the partition table matters here, so the search for filesystem signatures, on by
    // default in libblkid, is turned off.
    blkid_probe_enable_superblocks(pr, 0);
    blkid_probe_enable_partitions(pr, 1);
    if (blkid_partlist ls = blkid_probe_get_partitions(pr)) {
        const int n = blkid_partlist_numof_partitions(ls);
        for (int i = 0; i < n; ++i) {
            blkid_partition p = blkid_partlist_get_partition(ls, i);
            const long number = blkid_partition_get_partno(p);
            kinds[number] = blkid_partition_is_extended(p)  ? Kind::Extended
                            : blkid_partition_is_logical(p) ? Kind::Logical
                                                            : Kind::Primary;
        }
    }
    // The partition list belongs to the probe and goes with it, so the kinds are copied into the
    // map first.
    blkid_free_probe(pr);
    return kinds;
}

// The volumes of one disk (its sysfs directory, its device path).
DiskVolumes DiskPartitions(const std::string& dir, const std::string& dev, const std::string& devRoot) {
    struct Part {
        long number;
        std::string path;
        bool tiny;  // an extended container, by its size, when sysfs must tell
    };
    std::vector<Part> parts;
    const uint64_t block = sysfs::LogicalBlock(dir);
    for (const std::string& sub : sysfs::Partitions(dir)) {
        const unsigned long n = sysfs::PartitionNumber(sub);
        parts.push_back({long(n), devRoot + "/" + std::filesystem::path(sub).filename().string(),
                         IsExtendedContainer(n, sysfs::Size(sub), block)});
    }
    // Numeric order puts partition 10 after 9 and decides which primary comes first, the one
    // AssignLetters serves ahead of the others.
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
    DiskVolumes v;
    if (parts.empty()) {
        v.primaries.push_back(dev);  // no partition table: the disk is one volume
        return v;
    }
    const std::map<long, Kind> table = TableKinds(dev);
    // Without a container among the partitions, numbers from 5 on are taken as primaries, as on a
    // GPT disk with many partitions.
    const bool container = std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.tiny; });
    for (const Part& p : parts) {
        Kind kind;
        auto it = table.find(p.number);
        // The table's word beats the size guess: a tiny partition it calls primary stays a volume.
        if (it != table.end())
            kind = it->second;
        else if (p.tiny)
            kind = Kind::Extended;
        else
            kind = container && p.number >= 5 ? Kind::Logical : Kind::Primary;
        // An extended container matches neither test and is dropped, since its space is reached
        // through its logical drives.
        if (kind == Kind::Primary) v.primaries.push_back(p.path);
        if (kind == Kind::Logical) v.logicals.push_back(p.path);
    }
    return v;
}

}  // namespace

bool IsExtendedContainer(unsigned long number, uint64_t size, uint64_t logicalBlock) {
    // In 512-byte units: 4096-byte blocks give 8, while 512-byte blocks give 1, raised to 2.
    const uint64_t block = std::max<uint64_t>(logicalBlock / 512, 2);
    return number >= 1 && number <= 4 && size >= 1 && size <= block;
}

MachineDrives ScanMachine(const std::string& sysRoot, const std::string& devRoot) {
    MachineDrives m;
    const std::string base = sysRoot + "/block";
    std::vector<std::string> names = sysfs::Entries(base);
    SortByDev(base, names);
    for (const std::string& name : names) {
        // Real hardware has a device link; loop, zram and ram devices do not.
        if (IsVirtual(name) || !Exists(base + "/" + name + "/device")) continue;
        const std::string dev = devRoot + "/" + name;
        if (StartsWith(name, "sr")) {
            m.opticals.push_back(dev);
        } else if (StartsWith(name, "fd")) {
            m.floppies.push_back(dev);
        } else {
            // Disks and volumes grow together, so entry i of both describes the same disk.
            m.disks.push_back(dev);
            m.volumes.push_back(DiskPartitions(base + "/" + name, dev, devRoot));
        }
    }
    return m;
}

std::vector<std::string> AssignLetters(const MachineDrives& m) {
    // An empty string means no drive behind that letter.
    std::vector<std::string> letters(26);
    for (size_t i = 0; i < m.floppies.size() && i < 2; ++i) letters[i] = m.floppies[i];
    // Hard disks start at C: even when A: or B: stays empty.
    size_t next = 2;
    // Once Z: is taken, further volumes get no letter.
    auto give = [&](const std::string& path) {
        if (next < 26) letters[next++] = path;
    };
    // Say disk 1 has primaries 1 and 3 and logical 5, and disk 2 has primary 1. Then C: is disk
    // 1's partition 1, D: disk 2's partition 1, E: logical 5 and F: partition 3.
    for (const DiskVolumes& d : m.volumes)
        if (!d.primaries.empty()) give(d.primaries.front());
    for (const DiskVolumes& d : m.volumes)
        for (const std::string& l : d.logicals) give(l);
    // Starts at 1 because the first primary already has its letter.
    for (const DiskVolumes& d : m.volumes)
        for (size_t i = 1; i < d.primaries.size(); ++i) give(d.primaries[i]);
    for (const std::string& o : m.opticals) give(o);
    return letters;
}

// Returns the variable's name, not its value, so a variable set to nothing still counts as
// deciding the letter.
std::string DriveVariable(char letter) {
    letter = UpperLetter(letter);
    if (!letter) return std::string();
    const std::string var = std::string("OS2_DRIVE_") + letter;
    return std::getenv(var.c_str()) ? var : std::string();
}

bool PhysicalDisksFromEnvironment() { return std::getenv("OS2_PHYSICAL_DISKS") != nullptr; }

std::string DrivePath(char letter, const MachineDrives& m) {
    letter = UpperLetter(letter);
    if (!letter) return std::string();
    const std::string var = DriveVariable(letter);
    // An empty value is returned as it is and hides the drive the machine would have put there.
    if (!var.empty()) return std::getenv(var.c_str());
    return AssignLetters(m)[static_cast<size_t>(letter - 'A')];
}

const MachineDrives& Drives(Machine& machine) {
    // The scan reads sysfs and every disk's partition table, so its result is kept in the
    // machine's record for later calls.
    if (!machine.KeptDrives())
        machine.KeepDrives(std::make_shared<const MachineDrives>(ScanMachine(machine.roots().sys, machine.roots().dev)));
    return *machine.KeptDrives();
}

std::string DrivePath(char letter, Machine& machine) {
    // The machine is scanned only for a letter that no variable maps.
    if (!DriveVariable(letter).empty()) return DrivePath(letter, MachineDrives{});
    return DrivePath(letter, Drives(machine));
}

std::vector<std::string> PhysicalDisks(Machine& machine) {
    // An empty scan will do when the variable is set, because the overload then answers without
    // looking at it.
    return PhysicalDisks(PhysicalDisksFromEnvironment() ? MachineDrives{} : Drives(machine));
}

std::vector<std::string> PhysicalDisks(const MachineDrives& m) {
    const char* v = std::getenv("OS2_PHYSICAL_DISKS");
    // Only an unset variable falls back to the machine; one set to nothing gives an empty list.
    if (!v) return m.disks;
    std::vector<std::string> disks;
    std::string item;
    for (const char* p = v;; ++p) {
        // The terminator also ends an item, so the last path needs no colon after it. Empty items
        // are skipped: "a::b:" gives a and b, with b second.
        if (*p == ':' || *p == '\0') {
            if (!item.empty()) disks.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return disks;
}

}  // namespace lx
