#include "volscan/volscan.h"

#include "logdrv/logdrv.h"
#include "runtime/console.h"
#include "runtime/process.h"

namespace {

constexpr ULONG kLastDrive = 25;
constexpr ULONG kMaxProduct = 1073676289u;  // 32767 * 32767

ULONG g_state = 0;
bool g_showSectors = false;
// Aligned so that the direct transfer needs no bounce buffer.
alignas(4096) unsigned char g_sector[512];

ULONG Scan(LDrvHandle h, bool random) {
    ULONG n = 0;
    ULONG result = LDrvQuerySize(h, &n);
    if (result != NO_ERROR) n = 0;  // the size is unknown: scan nothing
    ConPrintf("Drive capacity: %lu MBytes\n", static_cast<unsigned long>(n / 2048));
    const ULONG start = ProcMsClock();
    ULONG lastFailure = NO_ERROR;
    // A scan whose report cannot be written any more stops.
    for (ULONG i = 0; i < n && !ConOutputFailure(); ++i) {
        const ULONG sector = random ? VsPosition(0, n) : i;
        if (g_showSectors) {
            ConPrintf("\rReading sector %10lu...", static_cast<unsigned long>(sector));
            ConFlush();
        }
        result = LDrvRead(h, sector, 1, g_sector);
        if (result != NO_ERROR) {
            lastFailure = result;
            ConPrintf("\n\tLDrvRead(%lu) failed - rc %lu\n", static_cast<unsigned long>(sector),
                      static_cast<unsigned long>(result));
        }
    }
    const ULONG end = ProcMsClock();
    if (!g_showSectors) ConThroughput(start, end, n);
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
    if (d <= kMaxProduct) return a + product / (kMaxProduct / d);
    // The formula would divide by zero: scale the product over the whole range.
    return a + static_cast<ULONG>(static_cast<uint64_t>(product) * d / kMaxProduct);
}

ULONG VolscanMain(int, char**) {
    VsSeed(ProcCalendarSeconds());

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

    LDrvHandle h = nullptr;
    if (ULONG rc = LDrvOpen(drive, &h)) {
        char why[512] = "";
        if (rc != ERROR_SHARING_VIOLATION || LDrvQueryRefusal(why, sizeof why) != NO_ERROR) why[0] = '\0';
        // A report that would land on the drive goes to standard error.
        if (ConRefusalIsOwnOutput(why)) ConUseErrorStream();
        ConPrintf("\nLDrvOpen(%lu,) - rc %lu\n", static_cast<unsigned long>(drive), static_cast<unsigned long>(rc));
        if (why[0]) ConPrintf("Drive %c: is in use: %s\n", char('A' + drive), why);
        return rc;
    }
    const ULONG result = Scan(h, action == 1);
    LDrvClose(h);
    return result;
}
