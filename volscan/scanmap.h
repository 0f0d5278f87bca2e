// The map of a scan: how long the device took to read each region of the
// drive and which sectors failed there, written as a table (STEM.tsv) and a
// picture (STEM.svg) when VOLSCAN_MAP=STEM asks for them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "os2/os2.h"

// The regions a drive of `sectors` sectors is cut into: runs of 2048
// sectors (1 MiB), or of a multiple of that on large drives, so that there
// are at most REQUEST_MAX_ROWS of them; the last may be shorter.
ULONG MapRowSectors(uint64_t sectors);
ULONG MapRows(uint64_t sectors, ULONG rowSectors);

// What a map shows.
struct ScanMap {
    char letter = 'A';
    ULONG drive = 0;  // its number, 0 for A:
    uint64_t sectors = 0;
    std::string device;       // what the drive is ("/dev/sdb1: a partition, ..."), where known
    std::string sizeFailure;  // the size could not be read: why ("LDrvQuerySize - rc 21"); nothing was read
    std::string state;        // empty: the scan ran to its end; else how far it got ("stopped by SIGINT after ...")
    bool random = false;
    std::string date;  // "2026-12-17 10:00:00 UTC"
    ULONG rowSectors = 2048;
    REQUESTSUMMARY summary{};
    std::vector<REQUESTROW> rows;
    std::vector<ULONG> failed;  // sectors reported failing, per row
};

// Where a map's text goes: into a file a piece at a time, so a map of any
// size takes little memory, or into a string.
class MapOut {
public:
    MapOut() = default;
    explicit MapOut(std::FILE* f) : f_(f) {}
    MapOut& operator+=(const std::string& text);
    // Writes out what is held; a failure is kept.
    void Flush();
    const std::string& text() const { return buf_; }
    bool ok() const { return ok_; }
    int error() const { return err_; }

private:
    std::FILE* f_ = nullptr;
    std::string buf_;
    bool ok_ = true;
    int err_ = 0;
};

// The table: comment lines (the drive, its size, the mode, the date, the
// request times by class, the ten slowest regions), the header
// "first_sector	sectors	mb_per_s	slowest_ms	requests	slow_requests	failed", one row
// per region.
void MapTable(const ScanMap& m, MapOut& out);
std::string MapTable(const ScanMap& m);
// A self-contained SVG picture of the same: the read rate along the drive,
// the slowest request of each region by class, the failed sectors in red,
// the request times by class, and a title.
void MapPicture(const ScanMap& m, MapOut& out);
std::string MapPicture(const ScanMap& m);

// Writes the table or the picture of `m` to `path`; false, with errno, when
// it could not be written whole.
bool WriteMapFile(const std::string& path, const ScanMap& m, void (*draw)(const ScanMap&, MapOut&));
