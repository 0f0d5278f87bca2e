#include "logdrv/logdrv.h"

#include <cstdio>
#include <cstring>

// One entry of the logical drive table; a free entry is all zero.
struct LDrvEntry {
    ULONG inUse;
    ULONG sectorMode;
    ULONG hfile;
};

namespace {

constexpr ULONG kEntries = 32;
constexpr ULONG kSectorBytes = 512;
// Byte mode counts lengths in 16 bits and positions in 32 bits.
constexpr ULONG kByteModeMaxCount = 127;
// 2^23 sectors of 512 bytes are 2^32 bytes, so the highest first sector allowed, 8388607, starts
// at 4294966784 and still fits.
constexpr ULONG kByteModeSectorLimit = 1u << 23;

LDrvEntry g_drives[kEntries];

void Release(LDrvEntry* e) {
    e->inUse = 0;
    e->sectorMode = 0;
    e->hfile = 0;
}

// The positioning and the transfer of LDrvRead and LDrvWrite.
APIRET Transfer(LDrvHandle h, ULONG first, USHORT count, void* in, const void* out, bool write) {
    ULONG position, length;
    if (h->sectorMode) {
        position = first;
        length = count;
    } else {
        // Beyond these limits the 16-bit length or the 32-bit position would
        // wrap and move other bytes than asked.
        if (count > kByteModeMaxCount || first >= kByteModeSectorLimit) return ERROR_INVALID_PARAMETER;
        position = first * kSectorBytes;
        // 127 sectors make 65024 bytes, which fits in 16 bits; 128 would make 65536 and be cut to
        // 0.
        length = static_cast<USHORT>(count * kSectorBytes);
    }
    ULONG reached = 0;
    if (APIRET rc = DosSetFilePtr(h->hfile, static_cast<LONG>(position), FILE_BEGIN, &reached)) return rc;
    if (reached != position) return LDRV_ERROR_MOVED;
    ULONG moved = 0;
    APIRET rc = write ? DosWrite(h->hfile, out, length, &moved) : DosRead(h->hfile, in, length, &moved);
    if (rc) return rc;
    // A short transfer that came without an error code is a failure too; moved is in the same
    // units as length.
    return moved == length ? NO_ERROR : LDRV_ERROR_MOVED;
}

APIRET DriveIOCtl(LDrvHandle h, ULONG function) {
    UCHAR parm = 0, data = 0;
    ULONG parmLen = sizeof parm, dataLen = sizeof data;
    return DosDevIOCtl(h->hfile, IOCTL_DISK, function, &parm, sizeof parm, &parmLen, &data, sizeof data, &dataLen);
}

// The packet is the four characters CD01, followed by the command byte only when command is not
// negative: locking sends 5 bytes, ejecting 4.
APIRET DoorIOCtl(LDrvHandle h, ULONG function, int command) {
    UCHAR packet[5] = {'C', 'D', '0', '1', 0};
    ULONG length = 4;
    if (command >= 0) {
        packet[4] = static_cast<UCHAR>(command);
        length = 5;
    }
    ULONG parmLen = length;
    return DosDevIOCtl(h->hfile, IOCTL_CDROMDISK, function, packet, length, &parmLen, nullptr, 0, nullptr);
}

}  // namespace

APIRET LDrvOpen(ULONG drive, LDrvHandle* handle) {
    // Only A: to Z: exist; another index would form a name that is no drive.
    if (drive > 25) return ERROR_INVALID_DRIVE;
    LDrvEntry* e = nullptr;
    for (ULONG i = 0; i < kEntries && !e; ++i)
        if (g_drives[i].inUse == 0) e = &g_drives[i];
    if (!e) return ERROR_TOO_MANY_OPEN_FILES;
    // Claimed before the open, so a failed open has to release the entry again.
    e->inUse = 1;

    char name[3];
    std::snprintf(name, sizeof name, "%c:", static_cast<char>('A' + drive));
    ULONG action = 0;
    const ULONG mode = OPEN_FLAGS_DASD | OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_NO_CACHE | OPEN_FLAGS_RANDOMSEQUENTIAL |
                       OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;
    if (APIRET rc = DosOpen(name, &e->hfile, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, mode, nullptr)) {
        Release(e);
        return rc;
    }

    // Sector mode when the system grants it; byte mode otherwise.
    ULONG signature = FSCTL_SECTORMODE_SIGNATURE;
    // A refusal is not an error: sectorMode is still 0 from the free entry, and that means byte
    // mode.
    ULONG parmLen = sizeof signature, dataLen = 0;
    if (DosFSCtl(nullptr, 0, &dataLen, &signature, sizeof signature, &parmLen, FSCTL_SECTORMODE, nullptr, e->hfile,
                 FSCTL_HANDLE) == NO_ERROR)
        e->sectorMode = 1;

    *handle = e;
    return NO_ERROR;
}

// Takes no handle, because a refused open leaves none. A size of 0 is turned away, as size - 1
// would wrap; on success the last byte is set to zero so that a phrase filling the buffer still
// ends.
APIRET LDrvQueryRefusal(char* text, ULONG size) {
    if (size == 0) return ERROR_INVALID_PARAMETER;
    const APIRET rc = DosPhysicalDisk(INFO_QUERYREFUSAL, text, size, nullptr, 0);
    if (rc == NO_ERROR) text[size - 1] = '\0';
    return rc;
}

namespace {

// A text the layer tells of drive `drive` (`function` of DosPhysicalDisk),
// cut to `size`, written only on success.
APIRET DriveText(ULONG function, ULONG drive, char* text, ULONG size) {
    if (drive > 25 || size == 0) return ERROR_INVALID_PARAMETER;
    char got[1024];
    const char name[3] = {char('A' + drive), ':', '\0'};
    const APIRET rc = DosPhysicalDisk(function, got, sizeof got, const_cast<char*>(name), sizeof name);
    if (rc != NO_ERROR) return rc;
    got[sizeof got - 1] = '\0';
    std::snprintf(text, size, "%s", got);
    return NO_ERROR;
}

}  // namespace

APIRET LDrvDescribe(ULONG drive, char* text, ULONG size) { return DriveText(INFO_DESCRIBEDISK, drive, text, size); }

APIRET LDrvQueryOutputUse(ULONG drive, char* text, ULONG size) {
    return DriveText(INFO_QUERYOUTPUTUSE, drive, text, size);
}

APIRET LDrvClose(LDrvHandle h) {
    LDrvUnlock(h);  // the drive need not have been locked
    APIRET rc = DosClose(h->hfile);
    // After a failed close the entry stays claimed, so a later open cannot be given the same one.
    if (rc == NO_ERROR) Release(h);
    return rc;
}

// In byte mode the shift divides by 512 and drops a partial last sector: 1474560 bytes give 2880
// sectors.
APIRET LDrvQuerySize(LDrvHandle h, ULONG* sectors) {
    FILESTATUS3 info{};
    if (APIRET rc = DosQueryFileInfo(h->hfile, FIL_STANDARD, &info, sizeof info)) return rc;
    *sectors = h->sectorMode ? info.cbFile : info.cbFile >> 9;
    return NO_ERROR;
}

APIRET LDrvRead(LDrvHandle h, ULONG first, USHORT count, void* buffer) {
    return Transfer(h, first, count, buffer, nullptr, false);
}

APIRET LDrvQuerySize64(LDrvHandle h, uint64_t* sectors) {
    if (!h->sectorMode) return ERROR_INVALID_PARAMETER;  // byte mode counts in 32 bits
    FILESTATUS3L info{};
    if (APIRET rc = DosQueryFileInfo(h->hfile, FIL_STANDARDL, &info, sizeof info)) return rc;
    if (info.cbFile < 0) return ERROR_INVALID_PARAMETER;
    *sectors = uint64_t(info.cbFile);
    return NO_ERROR;
}

APIRET LDrvRead64(LDrvHandle h, uint64_t first, USHORT count, void* buffer) {
    if (!h->sectorMode || first > uint64_t(INT64_MAX)) return ERROR_INVALID_PARAMETER;
    LONGLONG reached = 0;
    if (APIRET rc = DosSetFilePtrL(h->hfile, LONGLONG(first), FILE_BEGIN, &reached)) return rc;
    if (uint64_t(reached) != first) return LDRV_ERROR_MOVED;
    ULONG moved = 0;
    if (APIRET rc = DosRead(h->hfile, buffer, count, &moved)) return rc;
    return moved == count ? NO_ERROR : LDRV_ERROR_MOVED;
}

APIRET LDrvWrite(LDrvHandle h, ULONG first, USHORT count, const void* buffer) {
    return Transfer(h, first, count, nullptr, buffer, true);
}

APIRET LDrvLock(LDrvHandle h) { return DriveIOCtl(h, DSK_LOCKDRIVE); }
APIRET LDrvUnlock(LDrvHandle h) { return DriveIOCtl(h, DSK_UNLOCKDRIVE); }

APIRET LDrvLockCD(LDrvHandle h) { return DoorIOCtl(h, CDROMDISK_LOCKDOOR, 1); }
APIRET LDrvUnlockCD(LDrvHandle h) { return DoorIOCtl(h, CDROMDISK_LOCKDOOR, 0); }
APIRET LDrvEjectCD(LDrvHandle h) { return DoorIOCtl(h, CDROMDISK_EJECTDISK, -1); }

APIRET LDrvTimeRequests(LDrvHandle h, ULONG rowSectors, ULONG rows) {
    REQUESTTIMING t{rowSectors, rows};
    ULONG parmLen = sizeof t, dataLen = 0;
    return DosDevIOCtl(h->hfile, IOCTL_DISK, DSK_TIMEREQUESTS, &t, sizeof t, &parmLen, nullptr, 0, &dataLen);
}

APIRET LDrvQueryNameUse(LDrvHandle h, const char* name, char* what, ULONG size) {
    if (!name || !what || size == 0) return ERROR_INVALID_PARAMETER;
    char got[1024] = "";
    const ULONG nameLen = ULONG(std::strlen(name) + 1);
    ULONG parmLen = nameLen, dataLen = sizeof got;
    const APIRET rc = DosDevIOCtl(h->hfile, IOCTL_DISK, DSK_QUERYNAMEUSE, const_cast<char*>(name), nameLen, &parmLen,
                                  got, sizeof got, &dataLen);
    if (rc == ERROR_SHARING_VIOLATION) {
        got[sizeof got - 1] = '\0';
        std::snprintf(what, size, "%s", got);
    }
    return rc;
}

APIRET LDrvQueryRequestTimes(LDrvHandle h, REQUESTSUMMARY* summary, REQUESTROW* rows, ULONG maxRows) {
    if (!summary || (!rows && maxRows > 0) || maxRows > REQUEST_MAX_ROWS) return ERROR_INVALID_PARAMETER;
    // One packet: the summary, then the rows.
    static unsigned char packet[sizeof(REQUESTSUMMARY) + REQUEST_MAX_ROWS * sizeof(REQUESTROW)];
    // The cap on maxRows keeps size within packet. That buffer is static, so two calls must not
    // overlap.
    const ULONG size = ULONG(sizeof(REQUESTSUMMARY) + maxRows * sizeof(REQUESTROW));
    UCHAR parm = 0;
    ULONG parmLen = sizeof parm, dataLen = size;
    const APIRET rc =
        DosDevIOCtl(h->hfile, IOCTL_DISK, DSK_QUERYREQUESTTIMES, &parm, sizeof parm, &parmLen, packet, size, &dataLen);
    if (rc != NO_ERROR) return rc;
    REQUESTSUMMARY s;
    std::memcpy(&s, packet, sizeof s);
    // Tested before the copy, which would otherwise run past the caller's rows; up to here nothing
    // has been written to the caller.
    if (s.ulRows > maxRows) return ERROR_INVALID_PARAMETER;
    std::memcpy(rows, packet + sizeof s, s.ulRows * sizeof(REQUESTROW));
    *summary = s;
    return NO_ERROR;
}
