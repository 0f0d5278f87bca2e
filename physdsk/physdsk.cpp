#include "physdsk/physdsk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "physdsk/physdsk_alloc.h"

// One entry of the physical disk table; a free entry is all zero.
struct PDskEntry {
    USHORT inUse;
    USHORT hioctl;
    DEVICEPARAMETERBLOCK params;
    // A platform without queued writes: they are made one at a time, and
    // their outcomes kept here until taken.
    bool unqueued;
    USHORT kept;
    QUEUEDTRACK outcomes[8];
};

// Packets taken from here go back through std::free, so a replacement must return malloc memory or
// null.
void* (*g_pdskAlloc)(std::size_t) = std::malloc;

namespace {

constexpr size_t kEntries = 32;
PDskEntry g_disks[kEntries];

void Release(PDskEntry* e) { std::memset(e, 0, sizeof *e); }

// A transfer must name at least one sector, stay within one track and start
// on the disk; a disk with no heads or sectors per track takes none.
bool TransferFits(const DEVICEPARAMETERBLOCK& p, uint64_t first, USHORT count) {
    const uint64_t heads = p.cHeads, sectors = p.cSectorsPerTrack;
    if (count == 0 || heads == 0 || sectors == 0) return false;
    if (first % sectors + count > sectors) return false;
    return first < uint64_t(p.cCylinders) * heads * sectors;
}

APIRET Track(PDskHandle h, ULONG function, uint64_t first, USHORT count, void* buffer) {
    if (!TransferFits(h->params, first, count)) return ERROR_INVALID_PARAMETER;
    const uint64_t heads = h->params.cHeads, sectors = h->params.cSectorsPerTrack;
    const ULONG parmLen = 9 + 4 * ULONG(count);
    const ULONG dataLen = ULONG(count) * 512;
    auto* packet = static_cast<unsigned char*>(g_pdskAlloc(parmLen));
    if (!packet) return ERROR_NOT_ENOUGH_MEMORY;

    TRACKLAYOUT head{};
    head.bCommand = 0;
    head.usHead = static_cast<USHORT>((first / sectors) % heads);
    head.usCylinder = static_cast<USHORT>(first / (heads * sectors));
    head.usFirstSector = 0;
    head.cSectors = count;
    std::memcpy(packet, &head, 9);
    for (ULONG i = 0; i < count; ++i) {
        TRACKENTRY e{static_cast<USHORT>(first % sectors + 1 + i), 512};
        std::memcpy(packet + 9 + 4 * i, &e, sizeof e);
    }
    ULONG parmIo = parmLen, dataIo = dataLen;
    APIRET rc =
        DosDevIOCtl(h->hioctl, IOCTL_PHYSICALDISK, function, packet, parmLen, &parmIo, buffer, dataLen, &dataIo);
    std::free(packet);
    return rc;
}

APIRET LockIOCtl(PDskHandle h, ULONG function) {
    UCHAR parm = 0;
    UCHAR data[31] = {};
    ULONG parmIo = sizeof parm, dataIo = sizeof data;
    return DosDevIOCtl(h->hioctl, IOCTL_PHYSICALDISK, function, &parm, sizeof parm, &parmIo, data, sizeof data,
                       &dataIo);
}

}  // namespace

APIRET PDskQueryCount(ULONG* count) {
    USHORT n = 0;
    APIRET rc = DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, &n, sizeof n, nullptr, 0);
    // On failure *count keeps its old value.
    if (rc == NO_ERROR) *count = n;
    return rc;
}

APIRET PDskOpen(ULONG disk, PDskHandle* handle) {
    PDskEntry* e = nullptr;
    for (size_t i = 0; i < kEntries && !e; ++i)
        if (g_disks[i].inUse == 0) e = &g_disks[i];
    if (!e) return ERROR_TOO_MANY_OPEN_FILES;
    e->inUse = 1;

    char name[16];
    // Disks are named from 1: disk 0 becomes "1:", passed with its terminator as 3 bytes.
    std::snprintf(name, sizeof name, "%lu:", static_cast<unsigned long>(ULONG(disk + 1)));
    APIRET rc = DosPhysicalDisk(INFO_GETIOCTLHANDLE, &e->hioctl, sizeof e->hioctl, name,
                                static_cast<ULONG>(std::strlen(name) + 1));
    if (rc) {
        // No ioctl handle was obtained, so only the entry is given up.
        Release(e);
        return rc;
    }
    UCHAR parm = 0;
    ULONG parmIo = sizeof parm, dataIo = sizeof e->params;
    rc = DosDevIOCtl(e->hioctl, IOCTL_PHYSICALDISK, PDSK_GETPHYSDEVICEPARAMS, &parm, sizeof parm, &parmIo, &e->params,
                     sizeof e->params, &dataIo);
    if (rc) {
        // Here the ioctl handle exists and must be freed too; the geometry query's code is the one
        // returned.
        PDskClose(e);
        return rc;
    }
    *handle = e;
    return NO_ERROR;
}

APIRET PDskQueryParams(PDskHandle h, DEVICEPARAMETERBLOCK* params) {
    std::memcpy(params, &h->params, sizeof *params);
    return NO_ERROR;
}

APIRET PDskFlush(PDskHandle h) {
    UCHAR parm = 0;
    ULONG parmIo = sizeof parm, dataIo = 0;
    return DosDevIOCtl(h->hioctl, IOCTL_PHYSICALDISK, PDSK_FLUSHPHYS, &parm, sizeof parm, &parmIo, nullptr, 0, &dataIo);
}

APIRET PDskQuerySize(PDskHandle h, uint64_t* sectors) {
    UCHAR parm = 0;
    uint64_t n = 0;
    ULONG parmIo = sizeof parm, dataIo = sizeof n;
    APIRET rc = DosDevIOCtl(h->hioctl, IOCTL_PHYSICALDISK, PDSK_QUERYPHYSSIZE, &parm, sizeof parm, &parmIo, &n,
                            sizeof n, &dataIo);
    if (rc == NO_ERROR) *sectors = n;
    return rc;
}

namespace {

// A text the layer answers with (`function` of DosPhysicalDisk), into
// `text` of `size` bytes, zero-terminated; written only on success.
APIRET QueryText(ULONG function, void* parms, ULONG cbParms, char* text, ULONG size) {
    if (size == 0) return ERROR_INVALID_PARAMETER;
    char* got = static_cast<char*>(std::malloc(size));
    if (!got) return ERROR_NOT_ENOUGH_MEMORY;
    const APIRET rc = DosPhysicalDisk(function, got, size, parms, cbParms);
    if (rc == NO_ERROR) {
        got[size - 1] = '\0';
        std::memcpy(text, got, std::strlen(got) + 1);
    }
    std::free(got);
    return rc;
}

}  // namespace

APIRET PDskDescribe(ULONG disk, char* text, ULONG size) {
    char name[16];
    const int n = std::snprintf(name, sizeof name, "%lu:", static_cast<unsigned long>(disk) + 1);
    return QueryText(INFO_DESCRIBEDISK, name, ULONG(n + 1), text, size);
}

APIRET PDskQueryOutputUse(ULONG disk, char* text, ULONG size) {
    char name[16];
    const int n = std::snprintf(name, sizeof name, "%lu:", static_cast<unsigned long>(disk) + 1);
    return QueryText(INFO_QUERYOUTPUTUSE, name, ULONG(n + 1), text, size);
}

APIRET PDskCheckZeros(PDskHandle h, const ZEROSTRETCH* stretches, ULONG count, ZEROCHECK* found) {
    const size_t len = sizeof(ULONG) + size_t(count) * sizeof(ZEROSTRETCH);
    unsigned char* parm = static_cast<unsigned char*>(std::malloc(len));
    if (!parm) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(parm, &count, sizeof count);
    if (count) std::memcpy(parm + sizeof count, stretches, size_t(count) * sizeof(ZEROSTRETCH));
    ZEROCHECK out{};
    ULONG parmIo = ULONG(len), dataIo = sizeof out;
    const APIRET rc = DosDevIOCtl(h->hioctl, IOCTL_PHYSICALDISK, PDSK_CHECKZEROS, parm, ULONG(len), &parmIo, &out,
                                  sizeof out, &dataIo);
    std::free(parm);
    if (rc == NO_ERROR) *found = out;
    return rc;
}

APIRET PDskQueryFacts(ULONG disk, char* text, ULONG size) {
    char name[16];
    const int n = std::snprintf(name, sizeof name, "%lu:", static_cast<unsigned long>(disk) + 1);
    return QueryText(INFO_DISKFACTS, name, ULONG(n + 1), text, size);
}

APIRET PDskName(ULONG disk) {
    char name[16];
    const int n = std::snprintf(name, sizeof name, "%lu:", static_cast<unsigned long>(disk) + 1);
    return DosPhysicalDisk(INFO_NAMEDISK, nullptr, 0, name, ULONG(n + 1));
}

APIRET PDskQueryRefusal(char* text, ULONG size) { return QueryText(INFO_QUERYREFUSAL, nullptr, 0, text, size); }

APIRET PDskRead(PDskHandle h, ULONG first, USHORT count, void* buffer) {
    return Track(h, PDSK_READPHYSTRACK, first, count, buffer);
}

APIRET PDskWrite(PDskHandle h, ULONG first, USHORT count, const void* buffer) {
    // The request only reads the data packet of a write.
    return Track(h, PDSK_WRITEPHYSTRACK, first, count, const_cast<void*>(buffer));
}

APIRET PDskRead64(PDskHandle h, uint64_t first, USHORT count, void* buffer) {
    return Track(h, PDSK_READPHYSTRACK, first, count, buffer);
}

APIRET PDskWrite64(PDskHandle h, uint64_t first, USHORT count, const void* buffer) {
    return Track(h, PDSK_WRITEPHYSTRACK, first, count, const_cast<void*>(buffer));
}

APIRET PDskQueueWrite(PDskHandle h, ULONG first, USHORT count, const void* buffer) {
    return PDskQueueWrite64(h, first, count, buffer);
}

APIRET PDskQueueWrite64(PDskHandle h, uint64_t first, USHORT count, const void* buffer) {
    if (!h->unqueued) {
        // The layer only reads the data packet, now and while the write is in flight.
        const APIRET rc = Track(h, PDSK_QUEUEPHYSTRACK, first, count, const_cast<void*>(buffer));
        if (rc != ERROR_INVALID_FUNCTION) return rc;
        h->unqueued = true;
    }
    if (h->kept == sizeof h->outcomes / sizeof h->outcomes[0]) return ERROR_NOT_ENOUGH_MEMORY;
    const APIRET rc = PDskWrite64(h, first, count, buffer);
    if (rc == ERROR_INVALID_PARAMETER) return rc;  // refused before it was made
    h->outcomes[h->kept++] = {QUEUED_DONE, ULONG(first), count, rc, ULONG(first >> 32)};
    return NO_ERROR;
}

APIRET PDskTakeWrite(PDskHandle h, bool wait, QUEUEDTRACK* outcome) {
    if (h->unqueued) {
        QUEUEDTRACK got{};
        if (h->kept > 0) {
            got = h->outcomes[0];
            std::memmove(h->outcomes, h->outcomes + 1, --h->kept * sizeof h->outcomes[0]);
        }
        *outcome = got;
        return NO_ERROR;
    }
    UCHAR parm = wait ? 1 : 0;
    QUEUEDTRACK got{};
    ULONG parmIo = sizeof parm, dataIo = sizeof got;
    const APIRET rc =
        DosDevIOCtl(h->hioctl, IOCTL_PHYSICALDISK, PDSK_TAKEPHYSTRACK, &parm, sizeof parm, &parmIo, &got, sizeof got, &dataIo);
    if (rc == NO_ERROR) *outcome = got;
    return rc;
}

APIRET PDskLock(PDskHandle h) { return LockIOCtl(h, PDSK_LOCKPHYSDRIVE); }
APIRET PDskUnlock(PDskHandle h) { return LockIOCtl(h, PDSK_UNLOCKPHYSDRIVE); }

APIRET PDskClose(PDskHandle h) {
    USHORT hioctl = h->hioctl;
    APIRET rc = DosPhysicalDisk(INFO_FREEIOCTLHANDLE, nullptr, 0, &hioctl, sizeof hioctl);
    // The entry is freed even when the request above fails; the caller still gets that code.
    Release(h);
    return rc;
}
