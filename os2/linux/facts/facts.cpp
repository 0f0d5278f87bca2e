// What the drive map shows of a path: its kind and size, and for a block
// device its model, serial number, backing file and uses, from sysfs and
// the mount table under the machine's roots.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "os2/linux/inuse/inuse.h"
#include "os2/linux/facts/facts.h"
#include "os2/linux/sysfs/sysfs.h"

namespace lx {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

// The whole of a file under sysfs: a device's model and serial texts, and its
// binary pages.
std::string ReadText(const fs::path& p) { return sysfs::ReadAll(p.string()); }

// Printable characters only: sysfs texts come from the device's firmware.
std::string Clean(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c >= 0x20 && c < 0x7F) ? char(c) : ' ';
    return Trim(out);
}

// The unit serial number page of a SCSI (or SATA) disk: a 4-byte header,
// then the serial number in ASCII.
std::string SerialFromVpd(const fs::path& p) {
    const std::string page = ReadText(p);
    if (page.size() <= 4) return std::string();
    const size_t len = std::min<size_t>(size_t(uint8_t(page[3])), page.size() - 4);
    return Clean(page.substr(4, len));
}

// The uses of one block device (sysfs directory `dir`), matched by its
// device number.
void AddUses(const std::string& dir, const std::string& label, const std::vector<DeviceUse>& all,
             std::vector<std::string>& uses) {
    const uint64_t dev = sysfs::Dev(dir);
    if (dev == 0) return;
    const std::string prefix = label.empty() ? "" : label + " ";
    for (const DeviceUse& u : all)
        if (u.dev == dev) uses.push_back(prefix + u.what);
}

bool IsDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}


}  // namespace

PathFacts Describe(const Machine& machine, const std::string& path) {
    const Roots& src = machine.roots();
    PathFacts f;
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode)) {
        f.type = "file";
        f.bytes = st.st_size;
        f.inUse = InUseReason(machine, st, path);
        return f;
    }
    std::string dir;
    if (exists && S_ISBLK(st.st_mode))
        dir = sysfs::DeviceDir(src.sys, st.st_rdev);
    else if (!exists)
        dir = sysfs::NameDir(src.sys, fs::path(path).filename());
    const std::string name = fs::path(dir).filename().string();
    if (name.empty() || !IsDir(dir)) {
        f.type = exists ? "other" : "missing";
        return f;
    }
    const bool partition = sysfs::IsPartition(dir);
    const fs::path disk = sysfs::WholeDisk(dir);
    f.type = partition ? "part" : name.rfind("sr", 0) == 0 ? "rom" : name.rfind("loop", 0) == 0 ? "loop" : "disk";
    const std::string size = sysfs::ReadLine(dir + "/size");
    if (!size.empty()) f.bytes = std::atoll(size.c_str()) * 512;  // sysfs counts 512-byte units
    f.model = Clean(ReadText(disk / "device" / "model"));
    for (const char* s : {"serial", "device/serial"}) {
        if (f.serial.empty()) f.serial = Clean(ReadText(disk / s));
    }
    if (f.serial.empty()) f.serial = SerialFromVpd(disk / "device" / "vpd_pg80");
    if (f.type == "loop") f.backing = Clean(ReadText(fs::path(dir) / "loop" / "backing_file"));
    // Asked as the wipe asks it; a name not under the device root is asked
    // by the device sysfs gives it.
    struct stat asked = st;
    if (!exists || !S_ISBLK(st.st_mode)) {
        asked = {};
        asked.st_mode = S_IFBLK | 0600;
        asked.st_rdev = sysfs::Dev(dir);
    }
    f.inUse = InUseReason(machine, asked, path);

    const std::vector<DeviceUse> all = ReadDeviceUses(src);
    AddUses(dir, "", all, f.uses);
    if (!partition) {
        // A whole disk is in use when one of its partitions is.
        std::vector<std::string> parts = sysfs::Partitions(dir);
        std::sort(parts.begin(), parts.end());
        for (const std::string& p : parts) AddUses(p, fs::path(p).filename().string(), all, f.uses);
    }
    return f;
}

std::string DeviceRecordFacts(const Machine& machine, const std::string& path) {
    const Roots& src = machine.roots();
    nlohmann::json j;
    j["path"] = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        j["kind"] = "missing";
        return j.dump();
    }
    nlohmann::json files = nlohmann::json::array();
    if (S_ISREG(st.st_mode)) {
        j["kind"] = "file";
        j["bytes"] = uint64_t(st.st_size);
        j["sectors"] = uint64_t(st.st_size) / 512;
        j["logical_sector_size"] = 512;
        files.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino)});
        j["files"] = files;
        return j.dump();
    }
    const std::string dir = S_ISBLK(st.st_mode) ? sysfs::DeviceDir(src.sys, st.st_rdev) : std::string();
    if (dir.empty()) {
        j["kind"] = "other";
        return j.dump();
    }
    const bool partition = sysfs::IsPartition(dir);
    const fs::path disk = sysfs::WholeDisk(dir);
    const std::string name = fs::path(dir).filename().string();
    j["kind"] = partition ? "part" : name.rfind("loop", 0) == 0 ? "loop" : "disk";
    j["name"] = name;
    const uint64_t sectors = sysfs::Size(dir);
    j["bytes"] = sectors * 512;
    j["sectors"] = sectors;
    j["logical_sector_size"] = sysfs::LogicalBlock(disk.string());
    auto put = [&](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    put("model", Clean(ReadText(disk / "device" / "model")));
    std::string serial = Clean(ReadText(disk / "serial"));
    if (serial.empty()) serial = Clean(ReadText(disk / "device" / "serial"));
    if (serial.empty()) serial = SerialFromVpd(disk / "device" / "vpd_pg80");
    put("serial", serial);
    std::string firmware = Clean(ReadText(disk / "device" / "firmware_rev"));
    if (firmware.empty()) firmware = Clean(ReadText(disk / "device" / "rev"));
    put("firmware", firmware);
    // The bus, from where the disk hangs in the device tree.
    std::error_code ec;
    const std::string where = fs::canonical(disk / "device", ec).string();
    const char* transport = where.find("/usb") != std::string::npos      ? "usb"
                            : where.find("/nvme") != std::string::npos   ? "nvme"
                            : where.find("/virtio") != std::string::npos ? "virtio"
                            : where.find("/ata") != std::string::npos    ? "sata"
                            : where.find("/host") != std::string::npos   ? "scsi"
                                                                         : "";
    put("transport", transport);
    sysfs::LoopBacking b;
    if (sysfs::LoopBackingOf(src.sys, st.st_rdev, &b)) {
        put("backing", b.file);
        struct stat bs {};
        if (!b.deleted && stat(b.file.c_str(), &bs) == 0 && S_ISREG(bs.st_mode))
            files.push_back({uint64_t(bs.st_dev), uint64_t(bs.st_ino)});
    }
    j["files"] = files;
    return j.dump();
}

}  // namespace lx
