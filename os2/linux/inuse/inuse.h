// The disk-in-use rules: what uses a device (mounts, swap, devices stacked
// on it, other processes, this program's own streams), and whether a disk
// may be claimed for writing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os2/linux/posix.h"
#include "os2/linux/sysfs/sysfs.h"
#include "os2/os2.h"

namespace lx {

// ---- Mounts and swap --------------------------------------------------------
// A mount or swap area and the device it uses ("on /boot", "swap"), matched
// by device number: the mount table and swap list under the proc root
// (self/mountinfo, swaps), read with libmount. A source whose node cannot be
// looked at under the device root (btrfs shows an anonymous device) is named
// by its kernel name in sysfs.
struct DeviceUse {
    uint64_t dev;
    std::string what;
};
std::vector<DeviceUse> ReadDeviceUses(const Roots& roots);

// ---- Other processes --------------------------------------------------------
// What another process's use of a disk is checked against: block devices by
// number, an image file by its device and inode, and nodes (device and inode
// of the node itself) that locks may name.
struct UseTarget {
    std::set<uint64_t> devs;
    bool file = false;
    uint64_t fileDev = 0, fileIno = 0;
    std::vector<std::pair<uint64_t, uint64_t>> nodes;
};
// Another process's use: a lock (`lock`) or a descriptor open for writing.
struct OtherUse {
    bool lock = false;
    long pid = 0;         // 0 when the holder cannot be told
    std::string program;  // its name, from /proc/PID/comm
    uint64_t dev = 0;     // the block device it holds, where it is one
};
// Whether a process other than this one has the target open for writing
// (found first), or holds a lock of any kind on it (flock, POSIX, OFD).
// Readers without a lock are no use. `procRoot` is normally "/proc".
bool FindOtherUse(const UseTarget& target, const std::string& procRoot, OtherUse* out);

// ---- Claiming a disk --------------------------------------------------------
// Why the disk `disk` (as fstat gives it; opened as `path`) may not be
// written, for reasons no waiting changes, looked for under `roots`; empty
// when there is none. In this order: a device stands on it or on a
// partition overlapping it (holders, and loop devices backed by it, found by
// identity); an overlapping partition of the same disk is mounted, swap, or
// claimed by another program; standard input, output or error is the disk,
// such a partition, or the image file. An image file is in use when a loop
// device is backed by it or a standard stream is that file. One phrase
// names the device and the reason: "sdb1 is mounted on /mnt".
std::string LastingUse(const struct stat& disk, const std::string& path, const Roots& roots);

// Makes sure a physical disk just claimed (opened with O_EXCL) on `fd` may
// be written, and takes the exclusive advisory lock on it (and on its whole
// disk's node, which `lockFd` then holds) until the close. 32 for a lasting
// use, when another process has the disk or a piece of it open for writing,
// or holds a lock on it for longer than kLockWaitMs (a passing probe, as
// udev makes after every writer closes a disk, is waited out). `why` gets
// the reason.
constexpr int kLockWaitMs = 5000;
APIRET ClaimDisk(int fd, const std::string& path, Fd* lockFd, std::string* why);

// Why a disk whose exclusive open was refused is in use: the same reasons as
// ClaimDisk, looked for without claiming or locking anything; "NAME is
// claimed by another program" where none shows.
std::string WhyInUse(const std::string& path);

}  // namespace lx
