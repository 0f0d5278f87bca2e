// A sysfs tree of the tests' own making, laid out as the kernel lays out
// /sys for block devices: block/NAME (partitions inside their disk's
// directory), and the links class/block/NAME and dev/block/MAJ:MIN to them.
#pragma once

#include <string>
#include <vector>

#include "tests/support/run.h"

namespace t {

class FakeSysfs {
public:
    // The tree lies in `dir`/sys; `dir` is the test's scratch directory.
    explicit FakeSysfs(const std::string& dir);
    const std::string& root() const { return root_; }

    // A whole disk ("sdb", "8:16") of `size` 512-byte units (none shown
    // when 0) with a device
    // link (a real device, not a virtual one); `logicalBlock` bytes a block
    // where not 0.
    void Disk(const std::string& name, const std::string& dev, unsigned long long size = 2048,
              unsigned logicalBlock = 0, bool hardware = true);
    // A partition of `disk`: its number, start and size in 512-byte units.
    void Partition(const std::string& disk, const std::string& name, const std::string& dev, int number,
                   unsigned long long start = 0, unsigned long long size = 4096);
    // `holder` ("dm-0") stands on `device` (a disk or a partition).
    void Holder(const std::string& device, const std::string& holder);
    // A file in the tree, `rel` under the root; directories made as needed.
    void Put(const std::string& rel, const std::string& content) const;

private:
    // The directory of a device by name, relative to the root.
    std::string Dir(const std::string& name) const;
    void Link(const std::string& name, const std::string& dev, const std::string& rel);

    std::string root_;
};

}  // namespace t
