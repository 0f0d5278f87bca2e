/*
 * Builds a plain-text listing of drive letters and physical disks. Report asks the machine layer
 * for the path behind each letter and for the list of disks, MakeRow turns each path into a row of
 * ready-made strings, and Table lines the rows up in columns. The result is returned as one
 * string; nothing is printed here.
 */
#include "drivemap/drivemap.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace drivemap {

std::string HumanSize(int64_t bytes) {
    if (bytes < 0) return "?";
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = double(bytes) / 1024;
    size_t u = 0;
    // 8388608 bytes enter as 8192, and one pass makes that 8 with u at 1, shown as "8.0 MiB". The
    // test on u keeps the index inside units.
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

namespace {

struct Row {
    std::string id, path, type, size, model, serial, backing, uses, source;
};

// An empty model, serial, backing or use becomes "-", so that the column does not look blank.
Row MakeRow(const std::string& id, const std::string& path, const std::string& source, const lx::Machine& machine) {
    const DeviceFacts f = lx::Describe(machine, path);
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
            // Widths include the headings and count bytes: a 1-byte cell in a column 4 wide gets 3
            // + 2 = 5 spaces.
            if (i + 1 < c.size()) line += std::string(width[i] - c[i].size() + 2, ' ');
        }
        out += line.find_first_not_of(' ') == std::string::npos ? "\n" : line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return out;
}

}  // namespace

std::string Report(lx::Machine& machine) {
    std::vector<Row> letters;
    for (char l = 'A'; l <= 'Z'; ++l) {
        const std::string path = lx::DrivePath(l, machine);
        if (path.empty()) continue;
        const std::string var = lx::DriveVariable(l);
        // The number in brackets counts from A as 0, so C shows as "C:  (2)".
        letters.push_back(MakeRow(std::string(1, l) + ":  (" + std::to_string(l - 'A') + ")", path,
                                  var.empty() ? "machine" : var, machine));
    }
    std::vector<Row> disks;
    const std::vector<std::string> list = lx::PhysicalDisks(machine);
    const std::string from = lx::PhysicalDisksFromEnvironment() ? "OS2_PHYSICAL_DISKS" : "machine";
    // The number shown is the position in the list, so skipping or sorting entries here would give
    // disks the wrong numbers.
    for (size_t i = 0; i < list.size(); ++i) disks.push_back(MakeRow(std::to_string(i), list[i], from, machine));

    std::string out = "Drive letters (volscan asks for the number in brackets; the door tools take the letter):\n";
    out += letters.empty() ? "  none\n" : Table(letters);
    out += "\nPhysical disks (the numbers diskzero asks for):\n";
    out += disks.empty() ? "  none\n" : Table(disks);
    return out;
}

}  // namespace drivemap
