#include "diskzero/diskzero.h"

#include "physdsk/physdsk.h"
#include "runtime/console.h"
#include "runtime/process.h"

namespace {

bool g_showSectors = false;
// Aligned so that the direct transfer needs no bounce buffer.
alignas(4096) unsigned char g_zeros[512];

ULONG Zero(PDskHandle h) {
    DEVICEPARAMETERBLOCK p{};
    ULONG last = PDskQueryParams(h, &p);
    ConPrintf("Drive parameters: %u cylinders, %u heads, %u sectors/track\n", unsigned(p.cCylinders),
              unsigned(p.cHeads), unsigned(p.cSectorsPerTrack));
    const uint64_t wide = uint64_t(p.cCylinders) * p.cHeads * p.cSectorsPerTrack;
    if (wide > 0xFFFFFFFFu) {
        // 32-bit sector numbers cannot reach the whole disk: wiping part of it
        // and reporting success would be wrong, so nothing is written.
        ConPrintf("\nDisk of %llu sectors is beyond 32-bit sector numbers - nothing written\n",
                  static_cast<unsigned long long>(wide));
        return ERROR_INVALID_PARAMETER;
    }
    const ULONG total = static_cast<ULONG>(wide);
    ConPrintf("Drive capacity: %lu MBytes\n", static_cast<unsigned long>(total / 2048));
    for (unsigned char& b : g_zeros) b = 0;

    const ULONG start = ProcMsClock();
    ULONG sector = 0;
    for (; sector < total; ++sector) {
        if (g_showSectors) {
            ConPrintf("\rClearing sector %10lu...", static_cast<unsigned long>(sector));
            ConFlush();
        }
        last = PDskWrite(h, sector, 1, g_zeros);
        if (last != NO_ERROR) {
            ConPrintf("\n\tPDskWrite(%lu) failed - rc %lu\n", static_cast<unsigned long>(sector),
                      static_cast<unsigned long>(last));
            break;
        }
    }
    const ULONG end = ProcMsClock();
    // The rate counts the sectors written: all of them, or those below the
    // one that failed.
    if (!g_showSectors) ConThroughput(start, end, sector);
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
