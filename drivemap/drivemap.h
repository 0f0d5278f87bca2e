// drivemap: shows which device or image file stands behind each drive letter
// and each physical disk number, exactly as the other programs will open them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os2/linux/drives/drives.h"
#include "os2/linux/inuse/inuse.h"
#include "os2/linux/sysfs/sysfs.h"

namespace drivemap {

// Where the report reads the machine from: sysfs, the device nodes, and the
// mount table and swap list under procfs; normally the machine's own.
using Sources = lx::Roots;

// What can be told about one path of the map.
struct DeviceFacts {
    std::string type;    // disk, part, rom, loop, file, missing or other
    int64_t bytes = -1;  // size, -1 when unknown
    std::string model, serial;
    std::string backing;            // a loop device's backing file
    std::vector<std::string> uses;  // mount points and swap, with the partition in use
    std::string inUse;              // why diskzero would refuse it, by its own rules; empty: it would not
};

DeviceFacts Describe(const std::string& path, const Sources& src);

// The whole listing: the drive letters in use, then the physical disks.
std::string Report(const Sources& src);

// "8.0 MiB": binary units with one decimal.
std::string HumanSize(int64_t bytes);

}  // namespace drivemap
