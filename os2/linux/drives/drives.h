// Where a drive letter or a disk number leads: the environment's maps, or
// the machine's own drives, read from sysfs and the partition tables. The
// drive map tool reads this too, so it shows what the programs will open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os2/linux/machine/machine.h"

namespace lx {

// What the machine offers, read from a sysfs tree (normally "/sys") and named
// under a device directory (normally "/dev").
struct DiskVolumes {
    // Primary partitions (a GPT partition is one) in table order, or the disk
    // itself when it has no partition table; then the logical drives of an
    // extended partition. The extended container is neither.
    std::vector<std::string> primaries, logicals;
};
struct MachineDrives {
    std::vector<std::string> floppies;  // fd0, fd1, ...
    std::vector<std::string> disks;     // real whole disks in kernel order
    std::vector<DiskVolumes> volumes;   // one entry per disk
    std::vector<std::string> opticals;  // sr0, sr1, ...
};
// The partition tables are read with libblkid; where a disk cannot be read
// (no access, or a sysfs tree without devices), sysfs tells: a partition the
// size of one logical block is an extended container (IsExtendedContainer),
// and beside one, numbers from 5 on are logical drives.
MachineDrives ScanMachine(const std::string& sysRoot, const std::string& devRoot);
// The machine's scan, made on first use and kept in the machine's record.
const MachineDrives& Drives(Machine& machine);

// Whether partition `number` of a disk whose logical blocks are
// `logicalBlock` bytes is an MBR extended partition's container, from what
// sysfs shows of it: the kernel gives a container the size of one logical
// block (two 512-byte units on a disk of 512-byte sectors), never more, and
// numbers it 1 to 4. `size` is in sysfs's 512-byte units. The drive letters
// and the in-use check both decide by this rule.
bool IsExtendedContainer(unsigned long number, uint64_t size, uint64_t logicalBlock);

// Drive letters as OS/2 (and DOS before it) gives them: A: and B: to the
// floppy drives; from C: the first primary partition of each disk in disk
// order, then the logical drives of each disk in disk order, then the other
// primary partitions disk by disk; then the optical drives. Index 0 is A:.
std::vector<std::string> AssignLetters(const MachineDrives& m);

// The two maps above for a given machine scan: what DrivePath and
// PhysicalDisks give when the machine is `m`. Tools that show the map use
// these, so they show what the programs will open.
std::string DrivePath(char letter, const MachineDrives& m);
std::vector<std::string> PhysicalDisks(const MachineDrives& m);

}  // namespace lx
