#include "drivemap/drivemap.h"

#include <sys/stat.h>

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

struct Mount {
    std::string dev;   // "major:minor"
    std::string where;
};

// "/a\040b" in mountinfo is "/a b".
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<Mount> ReadMounts(const std::string& mountinfo) {
    std::vector<Mount> v;
    std::ifstream f(mountinfo);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string id, parent, dev, root, where;
        if (in >> id >> parent >> dev >> root >> where) v.push_back({dev, Unescape(where)});
    }
    return v;
}

std::vector<std::string> ReadSwaps(const std::string& swaps) {
    std::vector<std::string> v;
    std::ifstream f(swaps);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string name;
        if (in >> name) v.push_back(fs::path(Unescape(name)).filename().string());
    }
    return v;
}

// The uses of one block device (sysfs directory `dir`, named `name`).
void AddUses(const fs::path& dir, const std::string& name, const std::string& label, const std::vector<Mount>& mounts,
             const std::vector<std::string>& swaps, std::vector<std::string>& uses) {
    const std::string dev = Trim(ReadText(dir / "dev"));
    const std::string prefix = label.empty() ? "" : label + " ";
    for (const Mount& m : mounts)
        if (!dev.empty() && m.dev == dev) uses.push_back(prefix + "on " + m.where);
    for (const std::string& s : swaps)
        if (s == name) uses.push_back(prefix + "swap");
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
        return f;
    }
    std::error_code ec;
    fs::path real = exists ? fs::canonical(path, ec) : fs::path(path);
    if (ec) real = path;
    const std::string name = real.filename().string();
    const fs::path dir = fs::path(src.sysRoot) / "class" / "block" / name;
    if (name.empty() || !IsDir(dir) || (exists && !S_ISBLK(st.st_mode))) {
        f.type = exists ? "other" : "missing";
        return f;
    }
    const bool partition = fs::exists(dir / "partition", ec);
    const fs::path disk = partition ? fs::canonical(dir, ec).parent_path() : dir;
    f.type = partition ? "part" : name.rfind("sr", 0) == 0 ? "rom" : name.rfind("loop", 0) == 0 ? "loop" : "disk";
    const std::string size = Trim(ReadText(dir / "size"));
    if (!size.empty()) f.bytes = std::atoll(size.c_str()) * 512;  // sysfs counts 512-byte units
    f.model = Clean(ReadText(disk / "device" / "model"));
    for (const char* s : {"serial", "device/serial"}) {
        if (f.serial.empty()) f.serial = Clean(ReadText(disk / s));
    }
    if (f.serial.empty()) f.serial = SerialFromVpd(disk / "device" / "vpd_pg80");
    if (f.type == "loop") f.model = Clean(ReadText(dir / "loop" / "backing_file"));

    const std::vector<Mount> mounts = ReadMounts(src.mountinfo);
    const std::vector<std::string> swaps = ReadSwaps(src.swaps);
    AddUses(dir, name, "", mounts, swaps, f.uses);
    if (!partition) {
        // A whole disk is in use when one of its partitions is.
        std::vector<std::string> parts;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (fs::exists(e.path() / "partition")) parts.push_back(e.path().filename().string());
        std::sort(parts.begin(), parts.end());
        for (const std::string& p : parts) AddUses(dir / p, p, p, mounts, swaps, f.uses);
    }
    return f;
}

namespace {

struct Row {
    std::string id, path, type, size, model, serial, uses, source;
};

Row MakeRow(const std::string& id, const std::string& path, const std::string& source, const Sources& src) {
    const DeviceFacts f = Describe(path, src);
    std::string uses;
    for (const std::string& u : f.uses) uses += (uses.empty() ? "" : ", ") + u;
    return {id, path, f.type, HumanSize(f.bytes), f.model.empty() ? "-" : f.model, f.serial.empty() ? "-" : f.serial,
            uses.empty() ? "-" : uses, source};
}

std::string Table(const std::vector<Row>& rows) {
    std::vector<std::array<std::string, 8>> cells;
    cells.push_back({"", "PATH", "TYPE", "SIZE", "MODEL", "SERIAL", "IN USE", "FROM"});
    for (const Row& r : rows) cells.push_back({r.id, r.path, r.type, r.size, r.model, r.serial, r.uses, r.source});
    std::array<size_t, 8> width{};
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
    const lx::MachineDrives machine = lx::ScanMachine(src.sysRoot, src.devRoot);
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
