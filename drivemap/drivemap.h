// drivemap: shows which device or image file stands behind each drive letter
// and each physical disk number, exactly as the other programs will open them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os2/linux/facts/facts.h"
#include "os2/linux/drives/map.h"

namespace drivemap {

// What can be told about one path of the map, read through the machine.
using DeviceFacts = lx::PathFacts;

// The whole listing: the drive letters in use, then the physical disks.
std::string Report(lx::Machine& machine);

// "8.0 MiB": binary units with one decimal.
std::string HumanSize(int64_t bytes);

}  // namespace drivemap
