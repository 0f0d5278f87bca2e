// Questions to sysfs, one function each, asked under a root that tests can
// move to a tree of their own ("/sys" on the machine). Every reader gives an
// empty answer (an empty string, 0) where the file is not there: a device
// can go between two questions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lx {

// Where the layer looks at the machine: sysfs, the device nodes, and procfs
// (the mount table, the swap list, other processes). Tests point these at
// trees of their own.
struct Roots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
    // Whether sysfs and the device nodes are the machine's own: only then may
    // the layer make device nodes of its own to ask a device that has none.
    bool Own() const { return sys == Roots{}.sys && dev == Roots{}.dev; }
};

namespace sysfs {

// The first line of a file, without its newline.
std::string ReadLine(const std::string& path);
// The whole of a file (a small one: sysfs and procfs), as bytes.
std::string ReadAll(const std::string& path);
// The decimal number a file starts with.
uint64_t ReadNumber(const std::string& path);
// "8:16", as sysfs and mountinfo give a device number, as a dev_t; 0 when
// the text holds none.
uint64_t DeviceNumber(const std::string& text);

// The names in a directory, "." and ".." left out.
std::vector<std::string> Entries(const std::string& dir);

// The directory of block device `dev`, its links resolved
// ("/sys/devices/.../block/sdb/sdb1"); empty when sysfs has none.
std::string DeviceDir(const std::string& sysRoot, uint64_t dev);
// Whether sysfs says block device `dev` is no more: its entry is gone.
bool DeviceRemoved(const std::string& sysRoot, uint64_t dev);
// Whether the kernel is taking block device `dev` (or the disk it is a
// partition of) away: a SCSI disk fails the commands in flight before its
// entry goes, and its device/state says so meanwhile (cancel, deleted,
// offline, transport-offline; an NVMe controller's deleting or dead).
bool BeingRemoved(const std::string& sysRoot, uint64_t dev);
// The directory of the block device with kernel name `name` ("sdb1"), its
// links resolved; empty when sysfs has none or the name is not a plain name.
std::string NameDir(const std::string& sysRoot, const std::string& name);
// The number of the block device with kernel name `name` ("sdb1"); 0 when
// there is none or the name is not a plain name.
uint64_t NameDevice(const std::string& sysRoot, const std::string& name);
// The kernel name of a block device ("sdb1"), or "8:17" where sysfs does
// not have it.
std::string KernelName(const std::string& sysRoot, uint64_t dev);

// Facts of a device directory.
uint64_t Dev(const std::string& dir);  // its number
bool IsPartition(const std::string& dir);
unsigned long PartitionNumber(const std::string& dir);        // 0 for a whole disk
uint64_t Start(const std::string& dir);                       // 512-byte units
uint64_t Size(const std::string& dir);                        // 512-byte units
uint64_t LogicalBlock(const std::string& dir);                // bytes; 512 when not told
uint64_t QueueRequests(const std::string& dir);               // requests its disk's queue holds; 0 when not told
uint64_t MaxRequestBytes(const std::string& dir);             // its disk's largest request; 0 when not told
std::string WholeDisk(const std::string& dir);                // a partition's disk, else dir
std::string NodeName(const std::string& dir);                 // DEVNAME of its uevent ("sdb1", "mapper/x")
std::vector<std::string> Holders(const std::string& dir);     // their directories
std::vector<std::string> Partitions(const std::string& dir);  // their directories

// Where a loop device (or a partition of one) reads its data: the backing
// file's path as it was set up, and the byte offset of the device's first
// byte in it. False where `dev` is not on a bound loop device.
struct LoopBacking {
    std::string file;
    bool deleted = false;  // the file was deleted since; the path may name another
    uint64_t offset = 0;
};
bool LoopBackingOf(const std::string& sysRoot, uint64_t dev, LoopBacking* out);
// The bound loop devices, as their directories.
std::vector<std::string> BoundLoops(const std::string& sysRoot);

}  // namespace sysfs
}  // namespace lx
