#include "drivemap/drivemap.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drivemap {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

// The whole of a file: a device's model and serial texts, and its binary
// pages.
std::string ReadText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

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
void AddUses(const std::string& dir, const std::string& label, const std::vector<lx::DeviceUse>& all,
             std::vector<std::string>& uses) {
    const uint64_t dev = lx::sysfs::Dev(dir);
    if (dev == 0) return;
    const std::string prefix = label.empty() ? "" : label + " ";
    for (const lx::DeviceUse& u : all)
        if (u.dev == dev) uses.push_back(prefix + u.what);
}

bool IsDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::string HumanSize(int64_t bytes) {
    if (bytes < 0) return "?";
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = double(bytes) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

DeviceFacts Describe(const std::string& path, const Sources& src) {
    DeviceFacts f;
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode)) {
        f.type = "file";
        f.bytes = st.st_size;
        f.inUse = lx::InUseReason(st, path, src);
        return f;
    }
    // A device node is the device of its number, whatever its file name; a
    // path that is not there is looked for by its name.
    std::string dir;
    if (exists && S_ISBLK(st.st_mode))
        dir = lx::sysfs::DeviceDir(src.sys, st.st_rdev);
    else if (!exists)
        dir = lx::sysfs::NameDir(src.sys, fs::path(path).filename());
    const std::string name = fs::path(dir).filename().string();
    if (name.empty() || !IsDir(dir)) {
        f.type = exists ? "other" : "missing";
        return f;
    }
    const bool partition = lx::sysfs::IsPartition(dir);
    const fs::path disk = lx::sysfs::WholeDisk(dir);
    f.type = partition ? "part" : name.rfind("sr", 0) == 0 ? "rom" : name.rfind("loop", 0) == 0 ? "loop" : "disk";
    const std::string size = lx::sysfs::ReadLine(dir + "/size");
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
        asked.st_rdev = lx::sysfs::Dev(dir);
    }
    f.inUse = lx::InUseReason(asked, path, src);

    const std::vector<lx::DeviceUse> all = lx::ReadDeviceUses(src);
    AddUses(dir, "", all, f.uses);
    if (!partition) {
        // A whole disk is in use when one of its partitions is.
        std::vector<std::string> parts = lx::sysfs::Partitions(dir);
        std::sort(parts.begin(), parts.end());
        for (const std::string& p : parts) AddUses(p, fs::path(p).filename().string(), all, f.uses);
    }
    return f;
}

namespace {

struct Row {
    std::string id, path, type, size, model, serial, backing, uses, source;
};

Row MakeRow(const std::string& id, const std::string& path, const std::string& source, const Sources& src) {
    const DeviceFacts f = Describe(path, src);
    return {id,
            path,
            f.type,
            HumanSize(f.bytes),
            f.model.empty() ? "-" : f.model,
            f.serial.empty() ? "-" : f.serial,
            f.backing.empty() ? "-" : f.backing,
            f.inUse.empty() ? "-" : f.inUse,
            source};
}

std::string Table(const std::vector<Row>& rows) {
    std::vector<std::array<std::string, 9>> cells;
    cells.push_back({"", "PATH", "TYPE", "SIZE", "MODEL", "SERIAL", "BACKING", "IN USE", "FROM"});
    for (const Row& r : rows)
        cells.push_back({r.id, r.path, r.type, r.size, r.model, r.serial, r.backing, r.uses, r.source});
    std::array<size_t, 9> width{};
    for (const auto& c : cells)
        for (size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
    std::string out;
    for (const auto& c : cells) {
        std::string line = "  ";
        for (size_t i = 0; i < c.size(); ++i) {
            line += c[i];
            if (i + 1 < c.size()) line += std::string(width[i] - c[i].size() + 2, ' ');
        }
        out += Trim(line).empty() ? "\n" : line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return out;
}

}  // namespace

std::string Report(const Sources& src) {
    const lx::MachineDrives machine = lx::ScanMachine(src.sys, src.dev);
    std::vector<Row> letters;
    for (char l = 'A'; l <= 'Z'; ++l) {
        const std::string path = lx::DrivePath(l, machine);
        if (path.empty()) continue;
        const std::string var = lx::DriveVariable(l);
        letters.push_back(MakeRow(std::string(1, l) + ":  (" + std::to_string(l - 'A') + ")", path,
                                  var.empty() ? "machine" : var, src));
    }
    std::vector<Row> disks;
    const std::vector<std::string> list = lx::PhysicalDisks(machine);
    const std::string from = lx::PhysicalDisksFromEnvironment() ? "OS2_PHYSICAL_DISKS" : "machine";
    for (size_t i = 0; i < list.size(); ++i) disks.push_back(MakeRow(std::to_string(i), list[i], from, src));

    std::string out = "Drive letters (volscan asks for the number in brackets; the door tools take the letter):\n";
    out += letters.empty() ? "  none\n" : Table(letters);
    out += "\nPhysical disks (the numbers diskzero asks for):\n";
    out += disks.empty() ? "  none\n" : Table(disks);
    return out;
}

}  // namespace drivemap
