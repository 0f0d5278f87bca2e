#include "diskzero/diskzero.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "physdsk/physdsk.h"
#include "runtime/console.h"
#include "runtime/process.h"

namespace {

bool g_showSectors = false;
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

void ShowSector(uint64_t sector) {
    ConPrintf("\rClearing sector %10lu...", static_cast<unsigned long>(sector));
    ConFlush();
}

ULONG Zero(PDskHandle h) {
    DEVICEPARAMETERBLOCK p{};
    ULONG last = PDskQueryParams(h, &p);
    ConPrintf("Drive parameters: %u cylinders, %u heads, %u sectors/track\n", unsigned(p.cCylinders),
              unsigned(p.cHeads), unsigned(p.cSectorsPerTrack));
    uint64_t wide = uint64_t(p.cCylinders) * p.cHeads * p.cSectorsPerTrack;
    uint64_t size = 0;
    if (PDskQuerySize(h, &size) == NO_ERROR) {
        if (size > wide) {
            // Sectors beyond the geometry have no address: wiping the rest and
            // reporting success would be wrong, so nothing is written.
            ConPrintf("\nDisk of %llu sectors is beyond its geometry - nothing written\n",
                      static_cast<unsigned long long>(size));
            return ERROR_INVALID_PARAMETER;
        }
        // The geometry may reach past the end of the disk: the sectors there
        // do not exist and are neither counted nor written.
        wide = size;
    }
    if (wide > 0xFFFFFFFFu) {
        // 32-bit sector numbers cannot reach the whole disk: wiping part of it
        // and reporting success would be wrong, so nothing is written.
        ConPrintf("\nDisk of %llu sectors is beyond 32-bit sector numbers - nothing written\n",
                  static_cast<unsigned long long>(wide));
        return ERROR_INVALID_PARAMETER;
    }
    const ULONG total = static_cast<ULONG>(wide);
    ConPrintf("Drive capacity: %lu MBytes\n", static_cast<unsigned long>(total / 2048));
    ZeroBuffer zeros(p.cSectorsPerTrack);

    // One request per track (from a sector to the end of its track). The
    // progress lines of a track follow its write; a track whose write fails
    // is written again one sector at a time from its first sector, so the
    // failing sector is the first one that fails on its own, and the output
    // is what one request per sector gives.
    const ULONG start = ProcMsClock();
    uint64_t sector = 0;
    bool failed = false;
    while (sector < total && !failed) {
        const uint64_t track = zeros.sectors;
        const uint64_t count = std::min<uint64_t>(track - sector % track, total - sector);
        last = PDskWrite(h, ULONG(sector), USHORT(count), zeros.data);
        if (last == NO_ERROR) {
            if (g_showSectors)
                for (uint64_t s = sector; s < sector + count; ++s) ShowSector(s);
            sector += count;
            continue;
        }
        for (const uint64_t end = sector + count; sector < end; ++sector) {
            if (g_showSectors) ShowSector(sector);
            last = PDskWrite(h, ULONG(sector), 1, zeros.data);
            if (last != NO_ERROR) {
                ConPrintf("\n\tPDskWrite(%lu) failed - rc %lu\n", static_cast<unsigned long>(sector),
                          static_cast<unsigned long>(last));
                failed = true;
                break;
            }
        }
    }
    const ULONG end = ProcMsClock();
    // The rate counts the sectors written: all of them, or those below the
    // one that failed.
    if (!g_showSectors) ConThroughput(start, end, ULONG(sector));
    return last;
}

}  // namespace

ULONG DiskzeroMain(int, char**) {
    ULONG count = 0;
    const APIRET countRc = PDskQueryCount(&count);
    // When the count cannot be read the line shows 0.
    ConPrintf("Number of physical harddisks: %lu\n", static_cast<unsigned long>(countRc ? 0 : count));
    if (countRc) return countRc;
    if (count == 0) return NO_ERROR;

    ULONG disk = 0xFFFFFFFFu;
    do {
        ConPrintf("Which disk to wipe? [0-%lu]: ", static_cast<unsigned long>(count - 1));
        if (ULONG rc = DlgNumber(&disk)) return rc;
    } while (disk >= count);

    char answer = 0;
    do {
        ConPrintf("About to wipe physical disk %u\n", unsigned(disk));
        ConPrintf("Are you sure? [y/n]: ");
        if (ULONG rc = DlgLetter(&answer)) return rc;
    } while (answer != 'Y' && answer != 'N');
    if (answer == 'N') return NO_ERROR;

    if (ULONG rc = DlgDisplayChoice(&g_showSectors)) return rc;

    // Once the disk is open, a reader of the output that goes away must not
    // stop the wipe part-way: the wipe finishes and ends with 29.
    ProcKeepRunningOnBrokenPipe();
    PDskHandle h = nullptr;
    if (ULONG rc = PDskOpen(disk, &h)) {
        ConPrintf("\nPDskOpen(%lu,) - rc %lu\n", static_cast<unsigned long>(disk), static_cast<unsigned long>(rc));
        return rc;
    }
    const ULONG result = Zero(h);
    // The close flushes the disk: when it fails after every write succeeded,
    // the zeros may not have reached the medium, and the wipe has failed.
    const ULONG closed = PDskClose(h);
    if (result == NO_ERROR && closed != NO_ERROR) {
        ConPrintf("\nPDskClose(%lu,) - rc %lu\n", static_cast<unsigned long>(disk), static_cast<unsigned long>(closed));
        return closed;
    }
    return result;
}
