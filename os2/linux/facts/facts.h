// What the layer can tell an operator about one path of the drive map,
// without opening it for writing (facts.cpp): drivemap's rows and the
// programs' description of a disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os2/linux/machine/machine.h"

namespace lx {

// What can be told about one path of the map.
struct PathFacts {
    std::string type;    // disk, part, rom, loop, file, missing or other
    int64_t bytes = -1;  // size, -1 when unknown
    std::string model, serial;
    std::string backing;            // a loop device's backing file
    std::vector<std::string> uses;  // mount points and swap, with the partition in use
    std::string inUse;              // why a wipe would refuse it, by its own rules; empty: it would not
};
// A device node is the device of its number, whatever its file name; a path
// that is not there is looked for by its name.
PathFacts Describe(const Machine& machine, const std::string& path);

// What a record of a wipe keeps of the disk at `path`, as a JSON object: the
// path, its kind, a loop device's backing file, the model, serial number,
// transport and firmware where the kernel has them, the size in bytes and
// 512-byte sectors, the logical sector size, and the identities of the
// files that hold its bytes ("files": [[st_dev, st_ino], ...]). Nothing is
// opened; no in-use check is made.
std::string DeviceRecordFacts(const Machine& machine, const std::string& path);

}  // namespace lx
