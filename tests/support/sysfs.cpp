/*
 * Builds a directory tree shaped like sysfs, filled with made-up block devices. Disk and Partition
 * write a device's attribute files and go through Link, which makes it reachable by name and by
 * device number. Dir follows the name links back to the real directory, so devices are added
 * before a Holder joins them.
 */
#include "tests/support/sysfs.h"

#include <filesystem>
#include <fstream>

namespace t {
namespace fs = std::filesystem;

FakeSysfs::FakeSysfs(const std::string& dir) : root_(dir + "/sys") {
    fs::create_directories(root_ + "/class/block");
    fs::create_directories(root_ + "/dev/block");
}

void FakeSysfs::Put(const std::string& rel, const std::string& content) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string FakeSysfs::Dir(const std::string& name) const {
    std::error_code ec;
    const std::string link = fs::read_symlink(root_ + "/class/block/" + name, ec).string();
    // A partition's link "../../block/sda/sda1" gives "block/sda/sda1"; a name not linked yet is
    // taken to be a whole disk.
    return ec ? "block/" + name : link.substr(6);  // after "../../"
}

void FakeSysfs::Link(const std::string& name, const std::string& dev, const std::string& rel) {
    // Both link directories lie two levels below root_, so one relative target serves both. A name
    // or number used twice throws.
    fs::create_directory_symlink("../../" + rel, root_ + "/class/block/" + name);
    fs::create_directory_symlink("../../" + rel, root_ + "/dev/block/" + dev);
    Put(rel + "/dev", dev + "\n");
    Put(rel + "/uevent", "DEVNAME=" + name + "\n");
    fs::create_directories(root_ + "/" + rel + "/holders");
}

void FakeSysfs::Disk(const std::string& name, const std::string& dev, unsigned long long size, unsigned logicalBlock,
                     bool hardware) {
    const std::string rel = "block/" + name;
    Link(name, dev, rel);
    // A size or block size of 0 leaves its file out altogether.
    if (size) Put(rel + "/size", std::to_string(size) + "\n");
    if (logicalBlock) Put(rel + "/queue/logical_block_size", std::to_string(logicalBlock) + "\n");
    if (hardware) fs::create_directories(root_ + "/" + rel + "/device");
}

void FakeSysfs::Partition(const std::string& disk, const std::string& name, const std::string& dev, int number,
                          unsigned long long start, unsigned long long size) {
    const std::string rel = Dir(disk) + "/" + name;
    Link(name, dev, rel);
    Put(rel + "/partition", std::to_string(number) + "\n");
    Put(rel + "/start", std::to_string(start) + "\n");
    Put(rel + "/size", std::to_string(size) + "\n");
}

void FakeSysfs::Holder(const std::string& device, const std::string& holder) {
    fs::create_directory_symlink(root_ + "/" + Dir(holder), root_ + "/" + Dir(device) + "/holders/" + holder);
}

}  // namespace t
