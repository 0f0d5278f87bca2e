#include "diskzero/diskzero.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "diskzero/record.h"
#include "physdsk/physdsk.h"
#include "runtime/console.h"
#include "runtime/process.h"
#include "runtime/progress.h"

namespace {

bool g_showSectors = false;
// What the record asked for (DISKZERO_RECORD) is to say, gathered as the
// run goes.
WipeRecord g_record;
// One sector of zeros, aligned so that a direct transfer needs no bounce
// buffer: the fallback when a track's buffer cannot be had.
alignas(4096) unsigned char g_sectorZeros[512];

// A track's length of zeros, allocated once and aligned for direct I/O.
struct ZeroBuffer {
    unsigned char* data = g_sectorZeros;
    ULONG sectors = 1;
    explicit ZeroBuffer(ULONG perTrack) {
        const size_t bytes = (size_t(perTrack) * 512 + 4095) / 4096 * 4096;
        if (perTrack > 1) {
            if (void* p = std::aligned_alloc(4096, bytes)) {
                std::memset(p, 0, bytes);
                data = static_cast<unsigned char*>(p);
                sectors = perTrack;
            }
        }
    }
    ~ZeroBuffer() {
        if (data != g_sectorZeros) std::free(data);
    }
    ZeroBuffer(const ZeroBuffer&) = delete;
    ZeroBuffer& operator=(const ZeroBuffer&) = delete;
};

// The first sector not known to be zero, for the line a signal leaves.
std::atomic<uint64_t> g_notZeroFrom{0};

// The progress lines of sectors [from, to), handed to the output in one
// write: the bytes one line and one flush each would give.
void ShowSectors(uint64_t from, uint64_t to) {
    // "\rClearing sector %10lu...", formatted by hand: a wipe shows millions.
    char line[] = "\rClearing sector          0...";
    constexpr size_t kDigitsEnd = sizeof line - 4;  // just before "..."
    for (uint64_t s = from; s < to; ++s) {
        size_t at = kDigitsEnd;
        uint64_t v = s;
        do line[--at] = char('0' + v % 10);
        while ((v /= 10) != 0 && at > 0);
        while (at > kDigitsEnd - 10) line[--at] = ' ';
        ConWrite(line, sizeof line - 1);
    }
    ConFlush();
}

// Sectors [0, to) are zero: the wipe has written them, from the start.
void Written(uint64_t to) { g_notZeroFrom.store(to); }

// The sectors to wipe: the geometry's, cut to the disk's size where that is
// known. A disk that the geometry cannot reach whole is said, and nothing is
// written: wiping part of it and reporting success would be wrong. Past
// 2^32 sectors the disk is written with 64-bit sector numbers.
ULONG SectorsToWipe(const DEVICEPARAMETERBLOCK& p, bool sizeKnown, uint64_t size, uint64_t* total) {
    uint64_t wide = uint64_t(p.cCylinders) * p.cHeads * p.cSectorsPerTrack;
    if (sizeKnown) {
        if (size > wide) {
            // Sectors beyond the geometry have no address.
            ConPrintf("\nDisk of %llu sectors is beyond its geometry - nothing written\n",
                      static_cast<unsigned long long>(size));
            return ERROR_INVALID_PARAMETER;
        }
        // The geometry may reach past the end of the disk: the sectors there
        // do not exist and are neither counted nor written.
        wide = size;
    }
    *total = wide;
    return NO_ERROR;
}

// Past 2^32 sectors the 64-bit requests; below, the 32-bit ones as ever.
bool g_wide = false;
APIRET WriteSectors(PDskHandle h, uint64_t first, USHORT count, const void* buffer) {
    return g_wide ? PDskWrite64(h, first, count, buffer) : PDskWrite(h, ULONG(first), count, buffer);
}
APIRET QueueSectors(PDskHandle h, uint64_t first, USHORT count, const void* buffer) {
    return g_wide ? PDskQueueWrite64(h, first, count, buffer) : PDskQueueWrite(h, ULONG(first), count, buffer);
}

// Writes [sector, end) again one sector at a time after the track's one
// request failed, with the progress line of each: the failing sector is the
// first that fails on its own, and is said. NO_ERROR, or that failure with
// `sector` at it.
ULONG WriteOneByOne(PDskHandle h, uint64_t& sector, uint64_t end, const ZeroBuffer& zeros) {
    for (; sector < end; ++sector) {
        if (ConHeldSignal()) return NO_ERROR;  // stopped here, said by the caller
        if (g_showSectors) ShowSectors(sector, sector + 1);
        const ULONG rc = WriteSectors(h, sector, 1, zeros.data);
        if (rc == ERROR_SHARING_VIOLATION) return rc;  // refused by the guard, never sent
        if (rc != NO_ERROR) {
            ConPrintf("\n\tPDskWrite(%lu) failed - rc %lu\n", static_cast<unsigned long>(sector),
                      static_cast<unsigned long>(rc));
            return rc;
        }
        Written(sector + 1);
    }
    return NO_ERROR;
}

// How the pass over the tracks ended: where the zeros end, the last code,
// and why it stopped early.
struct Pass {
    uint64_t sector = 0;
    ULONG last = NO_ERROR;
    bool sizeChanged = false;  // the disk's size changed under the wipe
    bool newcomer = false;     // something else reached its bytes
    bool interrupted = false;  // a signal held for the record: no write queued after it
};

// Takes the outcomes of every write still queued, waiting for them: after a
// failure they do not count, whatever they were.
void TakeQueuedOutcomes(PDskHandle h) {
    QUEUEDTRACK o{};
    while (PDskTakeWrite(h, true, &o) == NO_ERROR && o.ulState == QUEUED_DONE) {}
}

// One request per track (from a sector to the end of its track), from sector
// 0 to `total`, several in flight at once (queued), their outcomes taken in
// order. The progress lines of a track follow its outcome. The first write
// that fails ends the pass at its track, and none queued after it counts,
// whatever its outcome: that track is written again one sector at a time
// from its first sector, so the failing sector is the first one that fails
// on its own, and the output is what one request per sector gives. `resized`
// tells whether the disk's size changed (an image file truncated or grown
// refuses the track with 21): the pass stops there. `last` is the code so far.
template <typename Resized>
Pass WriteTracks(PDskHandle h, uint64_t total, const ZeroBuffer& zeros, Resized resized, ULONG last) {
    Pass pass;
    pass.last = last;
    Progress progress;
    ProgStart(&progress, "diskzero", total, false, false, !g_showSectors && ProgWanted());
    const uint64_t track = zeros.sectors;
    auto trackAt = [&](uint64_t s) { return std::min<uint64_t>(track - s % track, total - s); };
    uint64_t next = 0;  // the first sector not queued yet
    bool refused = false;
    ULONG refusal = NO_ERROR;  // the code of the write at `next`, refused before it was sent
    bool failed = false;
    while (pass.sector < total && !failed) {
        ProgStep(&progress, pass.sector, 0);
        // A signal held for the record: the writes in flight are taken, and
        // none is queued after it.
        if (ConHeldSignal()) pass.interrupted = true;
        if (!refused && next < total && !pass.interrupted) {
            refusal = QueueSectors(h, next, USHORT(trackAt(next)), zeros.data);
            if (refusal == NO_ERROR)
                next += trackAt(next);
            else
                refused = true;
        }
        // The outcomes in order, waited for once nothing more is queued.
        QUEUEDTRACK o{};
        if (const ULONG rc = PDskTakeWrite(h, refused || next >= total || pass.interrupted, &o); rc != NO_ERROR) {
            pass.last = rc;
            break;
        }
        if (o.ulState == QUEUED_PENDING) continue;
        if (o.ulState == QUEUED_NONE) {
            if (pass.interrupted) break;
            if (!refused) continue;
            // Every write before the refused one is back, and good.
            o = {QUEUED_DONE, ULONG(next), ULONG(trackAt(next)), refusal, ULONG(next >> 32)};
        }
        const uint64_t first = (uint64_t(o.ulFirstSectorHigh) << 32) | o.ulFirstSector, end = first + o.cSectors;
        if (o.ulResult == NO_ERROR) {
            Written(end);
            if (g_showSectors) ShowSectors(first, end);
            pass.sector = end;
            continue;
        }
        TakeQueuedOutcomes(h);
        pass.last = o.ulResult;
        if (pass.last == ERROR_NOT_READY && resized()) {
            pass.sizeChanged = true;
            break;
        }
        if (pass.last != ERROR_SHARING_VIOLATION) {
            pass.last = WriteOneByOne(h, pass.sector, end, zeros);
            if (pass.last == NO_ERROR && ConHeldSignal()) {
                pass.interrupted = true;
                break;
            }
        }
        // Something else reached the disk's bytes during the wipe (a loop
        // device set up over it, a program opening the image), before the
        // failed track or during its rewrite: the wipe stops at once, its
        // writes given up to the newcomer. It is no bad sector.
        if (pass.last == ERROR_SHARING_VIOLATION) {
            pass.newcomer = true;
            break;
        }
        failed = pass.last != NO_ERROR;
        // Written whole after all: the queue goes on behind it.
        next = pass.sector;
        refused = false;
    }
    ProgEnd(&progress);
    return pass;
}

// A newcomer stopped the wipe at `sector`: said as an interrupted wipe is,
// with who it was where the layer can tell.
ULONG SayNewcomer(ULONG disk, const Pass& pass) {
    char why[512] = "";
    if (PDskQueryRefusal(why, sizeof why) != NO_ERROR) why[0] = '\0';
    ConPrintf("\nInterrupted: sectors from %llu on are not known to be zero\n",
              static_cast<unsigned long long>(pass.sector));
    if (why[0]) ConPrintf("Disk %lu is in use: %s\n", static_cast<unsigned long>(disk), why);
    return pass.last;
}

enum class Verify { Off, Sample, All };
ULONG ReadBack(PDskHandle h, uint64_t total, Verify mode);
Verify g_verify;

// Wipes disk `disk` (its number, as the lines name it), open on `h`.
ULONG Zero(PDskHandle h, ULONG disk) {
    DEVICEPARAMETERBLOCK p{};
    const ULONG params = PDskQueryParams(h, &p);
    ConPrintf("Drive parameters: %u cylinders, %u heads, %u sectors/track\n", unsigned(p.cCylinders),
              unsigned(p.cHeads), unsigned(p.cSectorsPerTrack));
    uint64_t size = 0;
    const bool sizeKnown = PDskQuerySize(h, &size) == NO_ERROR;
    uint64_t total = 0;
    if (const ULONG rc = SectorsToWipe(p, sizeKnown, size, &total); rc != NO_ERROR) return rc;
    g_wide = total > 0xFFFFFFFFull;
    ConPrintf("Drive capacity: %lu MBytes\n", static_cast<unsigned long>(total / 2048));
    ZeroBuffer zeros(p.cSectorsPerTrack);

    // A signal that ends the wipe says where the zeros end.
    Written(0);
    ConSetSignalNote("\nInterrupted: sectors from ", &g_notZeroFrom, " on are not known to be zero\n");
    const uint64_t start = ProcMsClock64();
    uint64_t now = size;
    auto resized = [&] { return sizeKnown && PDskQuerySize(h, &now) == NO_ERROR && now != size; };
    const Pass pass = WriteTracks(h, total, zeros, resized, params);
    const uint64_t end = ProcMsClock64();
    g_record.sectors = total;
    g_record.elapsedMs = end - start;
    g_record.zeroed = pass.sector;
    g_record.sector = pass.sector;
    g_record.hasSector = pass.sector < total;
    if (pass.interrupted) {
        g_record.result = "interrupted";
        return NO_ERROR;
    }
    g_record.result = pass.last == NO_ERROR ? "complete" : "failed";
    if (pass.newcomer) {
        g_record.result = "interrupted";
        return SayNewcomer(disk, pass);
    }
    // The signal note stays armed until the closing flush has returned, and
    // until it has, none of the zeros is known to have reached the medium.
    Written(0);
    // The rate counts the sectors written: all of them, or those below the
    // one that failed.
    if (!g_showSectors) ConThroughput(start, end, pass.sector);
    // A disk that changed size under the wipe (a loop device's file grown
    // and the device refreshed) has sectors the count above left out.
    if (pass.sizeChanged || (pass.last == NO_ERROR && resized())) {
        ConPrintf("\nDisk size changed during the wipe: %llu sectors, now %llu - not all of it is zero\n",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(now));
        g_record.result = "failed";
        return ERROR_NOT_READY;
    }
    if (pass.last != NO_ERROR || g_verify == Verify::Off) return pass.last;
    // Read back only what has reached the medium: the close's flush first,
    // a failure of which is said as the close's would be.
    if (const ULONG rc = PDskFlush(h); rc != NO_ERROR) {
        ConPrintf("\nPDskClose(%lu,) - rc %lu\n", static_cast<unsigned long>(disk), static_cast<unsigned long>(rc));
        g_record.result = "failed";
        return rc;
    }
    Written(total);
    return ReadBack(h, total, g_verify);
}

// ---- The read-back -----------------------------------------------------------
// After the last write and its flush the disk is read back, direct, through
// the same handle, and every byte must be zero: a device that acknowledged
// writes it dropped, or one whose old data still reads, is a failed wipe.
// DISKZERO_VERIFY: off, sample (the default) or all; false for another value.
bool VerifyMode(Verify* mode) {
    const char* v = std::getenv("DISKZERO_VERIFY");
    if (!v || std::strcmp(v, "sample") == 0) {
        *mode = Verify::Sample;
        return true;
    }
    if (std::strcmp(v, "all") == 0) *mode = Verify::All;
    else if (std::strcmp(v, "off") == 0) *mode = Verify::Off;
    else return false;
    return true;
}

// The stretches read back: the whole disk, or its first and last MiB and
// 4096 reads of 4 KiB, one at the start of each 4096th of it (the whole
// disk where it is smaller than that). [first, end) in sectors, in order.
std::vector<std::pair<uint64_t, uint64_t>> Stretches(uint64_t total, Verify mode) {
    constexpr uint64_t kMiB = 2048, kSample = 8, kSamples = 4096;
    std::vector<std::pair<uint64_t, uint64_t>> s;
    if (mode == Verify::All || total <= 2 * kMiB + kSamples * kSample) {
        if (total) s.push_back({0, total});
        return s;
    }
    s.push_back({0, kMiB});
    for (uint64_t i = 0; i < kSamples; ++i) {
        const uint64_t at = std::max(kMiB, (total * i / kSamples) / kSample * kSample);
        const uint64_t end = std::min(at + kSample, total - kMiB);
        if (at < end && (s.empty() || at >= s.back().second)) s.push_back({at, end});
    }
    s.push_back({total - kMiB, total});
    return s;
}

// Reads the stretches back through the layer, a batch at a time for the
// status line, and says what it found. NO_ERROR when all is zero; else the
// code the wipe ends with: 29 for a sector that is not zero, or the code of
// the first read that failed.
ULONG ReadBack(PDskHandle h, uint64_t total, Verify mode) {
    // Pieces of at most 64 MiB, so that the status line moves.
    std::vector<ZEROSTRETCH> pieces;
    uint64_t sectors = 0;
    const auto stretches = Stretches(total, mode);
    for (const auto& [a, b] : stretches) {
        for (uint64_t s = a; s < b; s += 131072) pieces.push_back({s, std::min<uint64_t>(131072, b - s)});
        sectors += b - a;
    }
    const size_t reads = stretches.size();
    Progress progress;
    ProgStart(&progress, "diskzero read-back", sectors, false, false, ProgWanted());
    const uint64_t start = ProcMsClock64();
    ZEROCHECK found{};
    uint64_t done = 0;
    ULONG failed = NO_ERROR;
    constexpr size_t kBatch = 256;
    for (size_t i = 0; i < pieces.size() && !found.fStopped && !ConHeldSignal(); i += kBatch) {
        const ULONG n = ULONG(std::min(kBatch, pieces.size() - i));
        ZEROCHECK batch{};
        if (const ULONG rc = PDskCheckZeros(h, pieces.data() + i, n, &batch); rc != NO_ERROR) {
            failed = rc;
            break;
        }
        if (batch.fAnyBad && !found.fAnyBad) {
            found.fAnyBad = 1;
            found.ullFirstBad = batch.ullFirstBad;
            found.ulFirstResult = batch.ulFirstResult;
        }
        found.cNotZero += batch.cNotZero;
        found.cUnreadable += batch.cUnreadable;
        found.fStopped = batch.fStopped;
        for (ULONG k = 0; k < n; ++k) done += pieces[i + k].cSectors;
        ProgStep(&progress, done, 0);
    }
    ProgEnd(&progress);
    if (failed != NO_ERROR) {
        ConSay("diskzero: the wipe is not proved: the read-back could not be made (rc %lu)\n",
               static_cast<unsigned long>(failed));
        g_record.readBack = "not made";
        g_record.result = "verification failed";
        return failed;
    }
    g_record.readBackMs = ProcMsClock64() - start;
    g_record.readBackTimed = true;
    const double seconds = double(g_record.readBackMs) / 1000.0;
    const double mib = double(sectors) / 2048.0;
    char said[512];
    if (ConHeldSignal()) {
        g_record.result = "interrupted";
        g_record.readBack = "interrupted";
        return NO_ERROR;
    }
    if (!found.fAnyBad) {
        if (reads == 0) return NO_ERROR;  // a disk of no sectors
        if (mode == Verify::All || reads == 1)
            std::snprintf(said, sizeof said, "verified: every sector (%.1f MiB) read back as zeros in %.1f s", mib,
                          seconds);
        else
            std::snprintf(said, sizeof said,
                          "verified: the first and last MiB and %zu samples of 4 KiB (%.1f MiB) read back as zeros in "
                          "%.1f s",
                          reads - 2, mib, seconds);
        ConSay("diskzero: %s\n", said);
        g_record.readBack = said;
        return NO_ERROR;
    }
    if (found.ulFirstResult == NO_ERROR)
        std::snprintf(said, sizeof said,
                      "the wipe failed: sector %llu reads back, but not as zeros (%llu sectors read back are not zero, "
                      "%llu do not read)",
                      static_cast<unsigned long long>(found.ullFirstBad),
                      static_cast<unsigned long long>(found.cNotZero),
                      static_cast<unsigned long long>(found.cUnreadable));
    else
        std::snprintf(said, sizeof said,
                      "the wipe failed: sector %llu does not read back (rc %lu; %llu sectors do not read, %llu read but "
                      "are not zero)%s",
                      static_cast<unsigned long long>(found.ullFirstBad),
                      static_cast<unsigned long>(found.ulFirstResult),
                      static_cast<unsigned long long>(found.cUnreadable), static_cast<unsigned long long>(found.cNotZero),
                      found.fStopped ? "; the read-back stopped there" : "");
    ConSay("diskzero: %s\n", said);
    g_record.readBack = said;
    g_record.result = "verification failed";
    g_record.hasSector = true;
    g_record.sector = found.ullFirstBad;
    return found.ulFirstResult == NO_ERROR ? ERROR_WRITE_FAULT : found.ulFirstResult;
}

}  // namespace

ULONG DiskzeroMain(int, char**) {
    if (!VerifyMode(&g_verify)) {
        ConSay("diskzero: DISKZERO_VERIFY=%s: give off, sample or all\n", std::getenv("DISKZERO_VERIFY"));
        return ERROR_INVALID_PARAMETER;
    }

    ULONG count = 0;
    const APIRET countRc = PDskQueryCount(&count);
    // Standard output on a disk would get the dialogue before the disk is
    // even chosen: the dialogue and the report go to standard error then,
    // and where that is the same file, nothing is written at all.
    if (countRc == NO_ERROR &&
        !ConKeepOffDevices("diskzero", count, PDskQueryOutputUse, [](ULONG d, char* name, size_t size) {
            std::snprintf(name, size, "disk %lu:", static_cast<unsigned long>(d));
        }))
        return ERROR_SHARING_VIOLATION;
    // When the count cannot be read the line shows 0.
    ConPrintf("Number of physical harddisks: %lu\n", static_cast<unsigned long>(countRc ? 0 : count));
    if (countRc) return countRc;
    if (count == 0) return NO_ERROR;

    ULONG disk = 0xFFFFFFFFu;
    do {
        ConPrintf("Which disk to wipe? [0-%lu]: ", static_cast<unsigned long>(count - 1));
        if (ULONG rc = DlgNumber(&disk)) return rc;
    } while (disk >= count);

    // The disk is named here, and the layer keeps what it is: the open after
    // the answers writes that disk or nothing. At a console, the operator
    // sees which device the number is before the question (on standard
    // error: the dialogue's texts stay as they are, and a script's standard
    // error may be anywhere, the disk included).
    if (ConErrorIsTerminal()) {
        char what[1024] = "";
        if (PDskDescribe(disk, what, sizeof what) == NO_ERROR && what[0])
            ConSay("diskzero: disk %lu is %s\n", static_cast<unsigned long>(disk), what);
    } else {
        PDskName(disk);
    }
    // A record is never written over the disk itself.
    if (const char* path = RecordPath()) {
        char facts[4096] = "";
        if (PDskQueryFacts(disk, facts, sizeof facts) == NO_ERROR) g_record.facts = facts;
        if (RecordOnTheDisk(g_record.facts, path)) {
            ConSay("diskzero: DISKZERO_RECORD=%s is a file of disk %lu itself: nothing is wiped\n", path,
                   static_cast<unsigned long>(disk));
            return ERROR_INVALID_PARAMETER;
        }
    }
    // Keys pressed before that line could be read answer nothing.
    DlgDiscardTypedAhead();

    char answer = 0;
    do {
        ConPrintf("About to wipe physical disk %u\n", unsigned(disk));
        ConPrintf("Are you sure? [y/n]: ");
        if (ULONG rc = DlgLetter(&answer)) return rc;
    } while (answer != 'Y' && answer != 'N');
    if (answer == 'N') return NO_ERROR;

    if (ULONG rc = DlgDisplayChoice(&g_showSectors)) return rc;

    // Once the disk is open, a reader of the output that goes away must not
    // stop the wipe part-way: the wipe finishes and ends with 29. A file size
    // limit fails the write it stops, which is reported like any other.
    ProcKeepRunningOnWriteFailures();
    // With a record asked for, an ending signal is held until the writes in
    // flight are back and the record says where the wipe stopped.
    const bool recording = RecordPath() != nullptr;
    g_record.verify = g_verify == Verify::Off ? "off" : g_verify == Verify::All ? "all" : "sample";
    g_record.startMs = RecordNowMs();
    if (recording) ConHoldEndingSignals(true);
    PDskHandle h = nullptr;
    if (ULONG rc = PDskOpen(disk, &h)) {
        g_record.endMs = RecordNowMs();
        g_record.rc = rc;
        WriteRecord(g_record);
        char why[1024] = "";
        const bool said = rc == ERROR_SHARING_VIOLATION || rc == ERROR_WRONG_DISK;
        if (!said || PDskQueryRefusal(why, sizeof why) != NO_ERROR) why[0] = '\0';
        if (ConRefusalIsOwnOutput(why)) ConUseErrorStream();
        ConPrintf("\nPDskOpen(%lu,) - rc %lu\n", static_cast<unsigned long>(disk), static_cast<unsigned long>(rc));
        if (why[0] && rc == ERROR_WRONG_DISK)
            ConSay("diskzero: disk %lu is no longer the device named: %s\n", static_cast<unsigned long>(disk), why);
        else if (why[0])
            ConPrintf("Disk %lu is in use: %s\n", static_cast<unsigned long>(disk), why);
        return rc;
    }
    ULONG result = Zero(h, disk);
    // The close flushes the disk: when it fails after every write succeeded,
    // the zeros may not have reached the medium, and the wipe has failed.
    const ULONG closed = PDskClose(h);
    if (result == NO_ERROR && closed != NO_ERROR) {
        ConPrintf("\nPDskClose(%lu,) - rc %lu\n", static_cast<unsigned long>(disk), static_cast<unsigned long>(closed));
        g_record.result = "failed";
        result = closed;
    }
    g_record.endMs = RecordNowMs();
    g_record.rc = result;
    if (recording) {
        const ULONG recorded = WriteRecord(g_record);
        if (ConHeldSignal()) ConEndByHeldSignal();  // says where the zeros end, as without the record
        if (result == NO_ERROR) result = recorded;
    }
    ConSetSignalNote(nullptr, nullptr, nullptr);
    return result;
}
