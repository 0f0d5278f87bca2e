// The drive map as the programs open it, over a machine context: which
// device a letter or a disk number is, from the environment or the
// machine's own drives (drives/drives.cpp). drivemap reads it to show what
// the programs would open.
#pragma once

#include <string>
#include <vector>

#include "os2/linux/machine/machine.h"

namespace lx {

// Path behind drive letter 'A'..'Z': OS2_DRIVE_L when it is set (empty means
// no drive), else the machine's own assignment. Empty: nothing behind it.
std::string DrivePath(char letter, Machine& machine);
// The physical disk list: OS2_PHYSICAL_DISKS when set, else the machine's
// disks.
std::vector<std::string> PhysicalDisks(Machine& machine);
// Which variable decided a letter or the disk list; empty: the machine.
std::string DriveVariable(char letter);
bool PhysicalDisksFromEnvironment();

}  // namespace lx
