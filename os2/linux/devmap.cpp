// Which block device or image file stands behind a drive letter or a disk
// number: the OS2_DRIVE_L and OS2_PHYSICAL_DISKS variables, or else the
// machine's own drives as the kernel lists them under /sys/block.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "os2/linux/lx.h"

namespace lx {
namespace {

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ReadLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// Major and minor number from a sysfs "dev" file ("8:16").
std::pair<long, long> DevNumber(const std::string& dir) {
    std::string s = ReadLine(dir + "/dev");
    auto colon = s.find(':');
    if (colon == std::string::npos) return {-1, -1};
    return {std::atol(s.substr(0, colon).c_str()), std::atol(s.substr(colon + 1).c_str())};
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Sorts sysfs block names by their device numbers: the order in which the
// kernel registered the disks.
void SortByDev(const std::string& base, std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        auto da = DevNumber(base + "/" + a), db = DevNumber(base + "/" + b);
        return da != db ? da < db : a < b;
    });
}

bool IsVirtual(const std::string& name) {
    static const char* const kVirtual[] = {"loop", "ram", "zram", "dm-", "md", "nbd"};
    for (const char* p : kVirtual)
        if (StartsWith(name, p)) return true;
    return false;
}

const MachineDrives& Machine() {
    static const MachineDrives m = ScanMachine("/sys", "/dev");
    return m;
}

char UpperLetter(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    return letter >= 'A' && letter <= 'Z' ? letter : '\0';
}

}  // namespace

MachineDrives ScanMachine(const std::string& sysRoot, const std::string& devRoot) {
    MachineDrives m;
    const std::string base = sysRoot + "/block";
    std::vector<std::string> names = ListDir(base);
    SortByDev(base, names);
    for (const std::string& name : names) {
        // Real hardware has a device link; loop, zram and ram devices do not.
        if (IsVirtual(name) || !Exists(base + "/" + name + "/device")) continue;
        const std::string dev = devRoot + "/" + name;
        if (StartsWith(name, "sr")) {
            m.opticals.push_back(dev);
        } else if (StartsWith(name, "fd")) {
            m.floppies.push_back(dev);
        } else {
            m.disks.push_back(dev);
            std::vector<std::pair<long, std::string>> parts;
            for (const std::string& sub : ListDir(base + "/" + name)) {
                const std::string dir = base + "/" + name + "/" + sub;
                std::string number = ReadLine(dir + "/partition");
                if (number.empty()) continue;
                // An extended partition's container is one or two sectors long.
                if (std::atoll(ReadLine(dir + "/size").c_str()) <= 2) continue;
                parts.emplace_back(std::atol(number.c_str()), devRoot + "/" + sub);
            }
            std::sort(parts.begin(), parts.end());
            if (parts.empty()) m.volumes.push_back(dev);  // no partition table: one volume
            for (auto& p : parts) m.volumes.push_back(p.second);
        }
    }
    return m;
}

std::vector<std::string> AssignLetters(const MachineDrives& m) {
    std::vector<std::string> letters(26);
    for (size_t i = 0; i < m.floppies.size() && i < 2; ++i) letters[i] = m.floppies[i];
    size_t next = 2;
    for (const auto& v : m.volumes)
        if (next < 26) letters[next++] = v;
    for (const auto& o : m.opticals)
        if (next < 26) letters[next++] = o;
    return letters;
}

std::string DriveVariable(char letter) {
    letter = UpperLetter(letter);
    if (!letter) return std::string();
    const std::string var = std::string("OS2_DRIVE_") + letter;
    return std::getenv(var.c_str()) ? var : std::string();
}

bool PhysicalDisksFromEnvironment() { return std::getenv("OS2_PHYSICAL_DISKS") != nullptr; }

std::string DrivePath(char letter, const MachineDrives& m) {
    letter = UpperLetter(letter);
    if (!letter) return std::string();
    const std::string var = DriveVariable(letter);
    if (!var.empty()) return std::getenv(var.c_str());
    return AssignLetters(m)[static_cast<size_t>(letter - 'A')];
}

std::string DrivePath(char letter) {
    // The machine is scanned only for a letter that no variable maps.
    if (UpperLetter(letter) && !DriveVariable(letter).empty()) return DrivePath(letter, MachineDrives{});
    return DrivePath(letter, Machine());
}

std::vector<std::string> PhysicalDisks() { return PhysicalDisks(PhysicalDisksFromEnvironment() ? MachineDrives{} : Machine()); }

std::vector<std::string> PhysicalDisks(const MachineDrives& m) {
    const char* v = std::getenv("OS2_PHYSICAL_DISKS");
    if (!v) return m.disks;
    std::vector<std::string> disks;
    std::string item;
    for (const char* p = v;; ++p) {
        if (*p == ':' || *p == '\0') {
            if (!item.empty()) disks.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return disks;
}

}  // namespace lx
