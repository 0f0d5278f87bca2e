#include "volscan/volscan.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logdrv/logdrv.h"
#include "runtime/console.h"
#include "runtime/process.h"
#include "runtime/progress.h"
#include "runtime/ticker.h"
#include "volscan/scanmap.h"

namespace {

constexpr ULONG kLastDrive = 25;
constexpr ULONG kMaxProduct = 1073676289u;  // 32767 * 32767
constexpr uint64_t kMapEveryMs = 30000;     // a map under way is written this often
constexpr uint64_t kMapLookMs = 1000;       // and looked at this often, on a thread of its own

ULONG g_state = 0;
bool g_showSectors = false;
// Aligned so that the direct transfer needs no bounce buffer.
alignas(4096) unsigned char g_sector[512];

// What the device behind `drive` is, asked of the layer once for each
// drive: the operator's line at a console and the map's title both show it.
// Empty where the layer cannot tell.
const std::string& Described(ULONG drive) {
    static std::string text;
    static ULONG asked = 0xFFFFFFFFu;
    if (asked != drive) {
        asked = drive;
        text.clear();
        char what[1024];
        if (LDrvDescribe(drive, what, sizeof what) == NO_ERROR) text = what;
    }
    return text;
}

// The map VOLSCAN_MAP=STEM asks for, while the scan fills it: the device
// requests are timed from the start of the scan, and each sector reported
// failing is counted in its region, once.
struct MapRun {
    std::string stem;
    ScanMap map;
    std::set<uint64_t> failed;
    std::set<std::string> said;  // the files whose failure was said: once a run
    // The scan's flow and the thread that writes the map under way.
    std::mutex lock;

    // Starts the timing; false when no map is asked for.
    bool Start(LDrvHandle h, ULONG drive, uint64_t sectors, bool random) {
        const char* v = std::getenv("VOLSCAN_MAP");
        if (!v || !*v) return false;
        stem = v;
        map.letter = char('A' + drive);
        map.drive = drive;
        map.sectors = sectors;
        map.random = random;
        map.rowSectors = MapRowSectors(sectors);
        map.device = Described(drive);
        const ULONG rows = MapRows(sectors, map.rowSectors);
        map.rows.assign(rows, REQUESTROW{});
        map.failed.assign(rows, 0);
        if (rows > 0 && LDrvTimeRequests(h, map.rowSectors, rows) != NO_ERROR)
            std::fprintf(stderr, "volscan: the device requests cannot be timed here: the map shows no times\n");
        return true;
    }

    void Failed(uint64_t sector) {
        std::lock_guard<std::mutex> hold(lock);
        if (sector < map.sectors && failed.insert(sector).second) ++map.failed[sector / map.rowSectors];
    }

    // Writes STEM.tsv and STEM.svg, with `state` said in them (empty for a
    // whole scan); a file that cannot be written is said on standard error
    // and changes nothing else.
    void Write(LDrvHandle h, const std::string& state) {
        std::lock_guard<std::mutex> hold(lock);
        map.state = state;
        REQUESTSUMMARY summary{};
        if (!map.rows.empty() &&
            LDrvQueryRequestTimes(h, &summary, map.rows.data(), ULONG(map.rows.size())) == NO_ERROR)
            map.summary = summary;
        const std::time_t now = std::time_t(ProcCalendarSeconds());
        char date[32] = "";
        if (const std::tm* tm = std::gmtime(&now)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", tm);
        map.date = date;
        using Draw = void (*)(const ScanMap&, MapOut&);
        for (const auto& [ext, draw] :
             {std::pair<const char*, Draw>{".tsv", MapTable}, std::pair<const char*, Draw>{".svg", MapPicture}}) {
            const std::string path = stem + ext;
            // A map put over the drive, or over the file under it, would
            // destroy what is being read.
            char what[1024];
            if (LDrvQueryNameUse(h, path.c_str(), what, sizeof what) == ERROR_SHARING_VIOLATION) {
                if (said.insert(path).second)
                    std::fprintf(stderr, "volscan: not writing the map to %s: it is %s, which this scan reads\n",
                                 path.c_str(), what);
                continue;
            }
            if (WriteMapFile(path, map, draw)) continue;
            const int err = errno;
            if (!said.insert(path).second) continue;
            if (err == EEXIST)
                std::fprintf(stderr,
                             "volscan: not writing the map to %s: the name leads to something else than a file\n",
                             path.c_str());
            else
                std::fprintf(stderr, "volscan: cannot write the map to %s: %s\n", path.c_str(), std::strerror(err));
        }
    }
};

ULONG Scan(LDrvHandle h, ULONG drive, bool random) {
    ULONG small = 0;
    uint64_t n = 0;
    ULONG result = LDrvQuerySize(h, &small);
    n = small;
    // A drive of more sectors than 32 bits count is read with 64-bit sector
    // numbers, the same texts with the whole numbers in them.
    bool wide = false;
    if (result == ERROR_INVALID_PARAMETER && LDrvQuerySize64(h, &n) == NO_ERROR && n > 0xFFFFFFFFull) {
        wide = true;
        result = NO_ERROR;
    }
    if (result != NO_ERROR) n = 0;  // the size is unknown: scan nothing
    // How far the scan got, for the line a signal that ends it leaves on
    // standard error (what is not known to be scanned, as the wipe says
    // what is not known to be zero).
    static std::atomic<uint64_t> reads{0};
    static std::string noteTail;
    reads = 0;
    noteTail = random ? " of " + std::to_string(n) + " reads were made\n" : " on were not scanned\n";
    if (result == NO_ERROR)
        ConSetErrorNote(random ? "Interrupted: " : "Interrupted: sectors from ", &reads, noteTail.c_str());
    ConPrintf("Drive capacity: %lu MBytes\n", static_cast<unsigned long>(n / 2048));
    MapRun map;
    const bool mapped = map.Start(h, drive, n, random);
    // A size that cannot be read is said, never passed off as an empty
    // drive scanned: no time or rate follows.
    if (result != NO_ERROR) {
        char why[160];
        std::snprintf(why, sizeof why, "LDrvQuerySize - rc %lu", static_cast<unsigned long>(result));
        ConPrintf("%s\n", why);
        if (result == ERROR_INVALID_PARAMETER) {
            ConPrintf("Drive of more sectors than 32-bit sector numbers reach - nothing read\n");
            std::strcat(why, ": more sectors than 32-bit sector numbers reach");
        }
        if (mapped) {
            map.map.sizeFailure = why;
            map.Write(h, "");
        }
        return result;
    }
    const uint64_t start = ProcMsClock64();
    ULONG lastFailure = NO_ERROR;
    // With a map, a signal that ends the scan (the usual end of a long scan
    // of a dying disk) lets the map be written first; and the map is
    // written every half minute meanwhile, as a rescue tool keeps its map.
    ConHoldEndingSignals(mapped, true);
    // A map is there from the start, so that a scan ended any time after
    // leaves one whole; then it is written every half minute on a thread
    // of its own, however long a read takes.
    auto unfinished = [&] {
        return "unfinished: " + std::to_string(reads.load()) + " of " + std::to_string(n) + " reads done";
    };
    Ticker mapTicker;
    if (mapped) {
        map.Write(h, unfinished());
        TickStart(&mapTicker, kMapLookMs, [&, written = ProcMsClock64()]() mutable {
            if (ProcMsClock64() - written < kMapEveryMs) return;
            map.Write(h, unfinished());
            written = ProcMsClock64();
        });
    }
    Progress progress;
    ProgStart(&progress, "volscan", n, random, true, !g_showSectors && ProgWanted());
    ULONG failures = 0;
    uint64_t i = 0;
    // A scan whose report cannot be written any more stops.
    for (; i < n && !ConOutputFailure() && !ConHeldSignal(); ++i) {
        ProgStep(&progress, i, failures);
        reads.store(i, std::memory_order_relaxed);
        // Within 32 bits VsPosition64 is VsPosition itself.
        const uint64_t sector = random ? VsPosition64(0, n) : i;
        if (g_showSectors) {
            ConPrintf("\rReading sector %10lu...", static_cast<unsigned long>(sector));
            ConFlush();
        }
        result = wide ? LDrvRead64(h, sector, 1, g_sector) : LDrvRead(h, ULONG(sector), 1, g_sector);
        // Cut short by the signal that ends the scan: not the drive's answer.
        if (result == ERROR_INTERRUPT && ConHeldSignal()) break;
        if (result != NO_ERROR) {
            lastFailure = result;
            ++failures;
            ConPrintf("\n\tLDrvRead(%lu) failed - rc %lu\n", static_cast<unsigned long>(sector),
                      static_cast<unsigned long>(result));
            if (mapped) map.Failed(sector);
        }
    }
    TickStop(&mapTicker);
    if (!ConHeldSignal()) ConSetErrorNote(nullptr, nullptr, nullptr);
    ProgEnd(&progress);
    if (const int sig = ConHeldSignal()) {
        const char* abbrev = sigabbrev_np(sig);
        map.Write(h, "stopped by " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig)) +
                         " after " + std::to_string(i) + " of " + std::to_string(n) + " reads");
        ConEndByHeldSignal();
    }
    ConHoldEndingSignals(false);
    const uint64_t end = ProcMsClock64();
    if (!g_showSectors) ConThroughput(start, end, n);
    if (mapped) map.Write(h, "");
    // Any failed read fails the scan, with the code of the last that failed;
    // a later read that succeeded does not make it a success.
    return lastFailure != NO_ERROR ? lastFailure : result;
}

}  // namespace

void VsSeed(ULONG seed) { g_state = seed; }

ULONG VsDraw() {
    g_state = g_state * 1103515245u + 12345u;
    return (g_state >> 16) & 32767u;
}

ULONG VsPosition(ULONG a, ULONG b) {
    const ULONG d = b - a;
    const ULONG first = VsDraw();
    const ULONG second = VsDraw();
    const ULONG product = first * second;
    if (d == 0) return a;
    if (d <= kMaxProduct) {
        const ULONG offset = product / (kMaxProduct / d);
        if (offset < d) return a + offset;
    }
    // The formula would divide by zero, or (its divisor rounded down) put the
    // read past the end of the drive, where a healthy drive would fail it:
    // the product is scaled over the range instead, which stays inside it.
    return a + static_cast<ULONG>(static_cast<uint64_t>(product) * d / (uint64_t(kMaxProduct) + 1));
}

uint64_t VsPosition64(uint64_t a, uint64_t b) {
    const uint64_t d = b - a;
    if (d <= 0xFFFFFFFFull) return a + VsPosition(0, ULONG(d));
    const uint64_t product = uint64_t(VsDraw()) * VsDraw();
    return a + uint64_t(static_cast<unsigned __int128>(product) * d / (uint64_t(kMaxProduct) + 1));
}

ULONG VolscanMain(int, char**) {
    VsSeed(ProcCalendarSeconds());
    // Standard output on a drive would get the dialogue before the drive is
    // even chosen: the dialogue and the report go to standard error then,
    // and where that is the same file, nothing is written at all.
    if (!ConKeepOffDevices("volscan", kLastDrive + 1, LDrvQueryOutputUse,
                           [](ULONG d, char* name, size_t size) { std::snprintf(name, size, "drive %c:", char('A' + d)); }))
        return ERROR_SHARING_VIOLATION;

    ULONG drive = 0xFFFFFFFFu;
    do {
        ConPrintf("Which drive to test? [0-%lu]: ", static_cast<unsigned long>(kLastDrive));
        if (ULONG rc = DlgNumber(&drive)) return rc;
    } while (drive > kLastDrive);

    ULONG action = 2;
    do {
        ConPrintf("Actions: 0 - sequential read\n");
        ConPrintf("Actions: 1 - random read\n");
        ConPrintf("What to do? [0-%u]: ", 1u);
        if (ULONG rc = DlgNumber(&action)) return rc;
    } while (action > 1);

    if (ULONG rc = DlgDisplayChoice(&g_showSectors)) return rc;

    // At a console, the operator sees which device the drive is before it is
    // read (on standard error: the dialogue's texts stay as they are). The
    // map's title says it too: asked before the drive is open, so that the
    // scan's own claim is not taken for another program's.
    const char* mapStem = std::getenv("VOLSCAN_MAP");
    if (ConErrorIsTerminal() || (mapStem && *mapStem)) Described(drive);
    const bool said = ConErrorIsTerminal() && !Described(drive).empty();
    if (said) ConSay("volscan: drive %c: is %s\n", char('A' + drive), Described(drive).c_str());

    LDrvHandle h = nullptr;
    if (ULONG rc = LDrvOpen(drive, &h)) {
        char why[512] = "";
        if (rc != ERROR_SHARING_VIOLATION || LDrvQueryRefusal(why, sizeof why) != NO_ERROR) why[0] = '\0';
        // Why, on standard error, wherever it goes, where no line of the
        // report says it: scripts and logs need the reason most.
        if (!said && !why[0] && !Described(drive).empty())
            ConSay("volscan: drive %c: is %s\n", char('A' + drive), Described(drive).c_str());
        else if (!said && !why[0] && rc == ERROR_INVALID_DRIVE)
            ConSay("volscan: drive %c: nothing is there\n", char('A' + drive));
        // A report that would land on the drive goes to standard error.
        if (ConRefusalIsOwnOutput(why)) ConUseErrorStream();
        ConPrintf("\nLDrvOpen(%lu,) - rc %lu\n", static_cast<unsigned long>(drive), static_cast<unsigned long>(rc));
        if (why[0]) ConPrintf("Drive %c: is in use: %s\n", char('A' + drive), why);
        return rc;
    }
    const ULONG result = Scan(h, drive, action == 1);
    LDrvClose(h);
    return result;
}
