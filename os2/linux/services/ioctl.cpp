// DosDevIOCtl categories on Linux: 8 (drive lock), 9 (physical disk geometry,
// track transfers and lock) and 0x80 (CD-ROM door).
#include <linux/cdrom.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "os2/linux/services/services.h"
#include "os2/linux/syscalls.h"

namespace lx {
namespace {

// Exclusive advisory lock, the convention udev and util-linux honour. A handle
// that holds the shared deny-write lock gets it back on unlock.
APIRET LockDevice(Handle& h) {
    if (sys.flock(h.dev.fd.get(), LOCK_EX | LOCK_NB) == 0) return NO_ERROR;
    const int err = errno;
    if (h.shareLock) sys.flock(h.dev.fd.get(), LOCK_SH | LOCK_NB);  // converting may have dropped it
    return CodeFromErrno(err, Op::Lock);
}

APIRET UnlockDevice(Handle& h) {
    if (sys.flock(h.dev.fd.get(), (h.shareLock ? LOCK_SH : LOCK_UN) | LOCK_NB) < 0) return CodeFromErrno(errno, Op::Lock);
    return NO_ERROR;
}

// Checks a TRACKLAYOUT against the disk's geometry and gives the first linear
// sector and the sector count it names.
bool CheckTrack(const Handle& h, const unsigned char* p, ULONG plen, ULONG dlen, uint64_t* first, ULONG* count) {
    if (!p || plen < 9) return false;
    TRACKLAYOUT t;
    std::memcpy(&t, p, 9);
    const Geometry& g = h.geo;
    if (t.bCommand != 0 || t.usFirstSector != 0 || t.cSectors == 0) return false;
    if (plen < 9 + 4 * ULONG(t.cSectors) || dlen < 512 * ULONG(t.cSectors)) return false;
    if (t.usHead >= g.heads || t.usCylinder >= g.cylinders) return false;
    USHORT firstSector = 0;
    for (ULONG i = 0; i < t.cSectors; ++i) {
        TRACKENTRY e;
        std::memcpy(&e, p + 9 + 4 * i, 4);
        if (i == 0) firstSector = e.usSectorNumber;
        if (e.usSectorSize != 512 || e.usSectorNumber != firstSector + i) return false;
        if (e.usSectorNumber < 1 || e.usSectorNumber > g.sectors) return false;
    }
    *first = (uint64_t(t.usCylinder) * g.heads + t.usHead) * g.sectors + firstSector - 1;
    *count = t.cSectors;
    return true;
}

// The code of a transfer of `len` bytes at sector `first` that moved `n`
// bytes or failed with -errno.
APIRET Outcome(Handle& h, int64_t n, uint64_t first, size_t len, bool write) {
    if (n < 0) return TransferFailure(h.dev, int(-n), write ? Op::Write : Op::Read);
    if (size_t(n) == len) return NO_ERROR;
    if (APIRET rc = ShortTransfer(h.dev, first * 512, len)) return rc;
    return ERROR_SECTOR_NOT_FOUND;
}

// A track transfer asked for: its first sector and count, and the bytes of
// it that are on the disk.
struct TrackAsked {
    uint64_t first = 0;
    ULONG count = 0;
    size_t len = 0;
};

// Checks a track transfer, and for a write asks the guard: NO_ERROR with
// `t`, or the code it is refused with. A newcomer's refusal (32) comes
// after the queued writes in flight are back, and the guard then ends.
APIRET Prepare(Handle& h, bool write, void* parm, ULONG plen, void* data, ULONG dlen, TrackAsked* t) {
    uint64_t first = 0;
    ULONG count = 0;
    if (!data || !CheckTrack(h, static_cast<unsigned char*>(parm), plen, dlen, &first, &count))
        return ERROR_INVALID_PARAMETER;
    // Where the geometry reaches past the end of the disk, the sectors there
    // do not exist: a write moves nothing to them and a read gives zeros.
    // (A partial sector at the end of an image file is never touched.)
    const uint64_t sectors = h.dev.openSize / 512;
    const uint64_t inside = first < sectors ? std::min<uint64_t>(count, sectors - first) : 0;
    // Those sectors are not there only while the disk keeps its size: one
    // that grew since the open has sectors there that would be left out. And
    // an image file truncated or grown since the open is not the disk that
    // was asked for: nothing is written to it, and never past its end.
    if ((inside < count || (write && !h.dev.blockDevice)) && SizeBytes(h.dev) != int64_t(h.dev.openSize))
        return ERROR_NOT_READY;
    const size_t len = size_t(inside) * 512;
    // A disk being written is guarded until its last write: a newcomer to
    // its bytes stops the writes, the last one looked for whatever the time.
    // What is in flight lands before the newcomer may go on, and before the
    // look that the last write gets whatever the time, so that nothing
    // comes between that look and the end but the last write itself.
    const bool last = first + inside >= sectors;
    if (write && len > 0 && last) AwaitQueuedWrites(h.dev);
    if (write && len > 0)
        if (APIRET rc = GuardDisk(*h.dev.machine, h.dev.fd.get(), last, &h.guard, &Refusal())) {
            AwaitQueuedWrites(h.dev);
            ReleaseGuard(h.dev.fd.get(), &h.guard);
            return rc;
        }
    *t = {first, count, len};
    return NO_ERROR;
}

APIRET Track(Handle& h, bool write, void* parm, ULONG plen, void* data, ULONG dlen) {
    TrackAsked t;
    if (APIRET rc = Prepare(h, write, parm, plen, data, dlen, &t)) return rc;
    if (!write) std::memset(static_cast<unsigned char*>(data) + t.len, 0, size_t(t.count) * 512 - t.len);
    if (t.len == 0) return NO_ERROR;
    // A write of its own comes after the queued ones in flight.
    if (write) AwaitQueuedWrites(h.dev);
    const int64_t n = write ? WriteAt(h.dev, data, t.len, t.first * 512) : ReadAt(h.dev, data, t.len, t.first * 512);
    return Outcome(h, n, t.first, t.len, write);
}

// A track write sent to the queue; its outcome is taken with TakeTrack.
APIRET QueueTrack(Handle& h, void* parm, ULONG plen, void* data, ULONG dlen) {
    TrackAsked t;
    if (APIRET rc = Prepare(h, true, parm, plen, data, dlen, &t)) return rc;
    if (!QueueWrite(h.dev, data, t.len, t.first * 512)) return ERROR_NOT_ENOUGH_MEMORY;
    h.queued.push_back({t.first, t.count});
    return NO_ERROR;
}

// The outcome of the oldest queued track write, into a QUEUEDTRACK.
APIRET TakeTrack(Handle& h, const void* parm, ULONG plen, void* data, ULONG dlen) {
    if (!parm || plen < 1 || !data || dlen < sizeof(QUEUEDTRACK)) return ERROR_INVALID_PARAMETER;
    const bool wait = *static_cast<const unsigned char*>(parm) != 0;
    QUEUEDTRACK out{};
    QueuedOutcome o{};
    if (h.queued.empty() || !TakeWrite(h.dev, wait, &o)) {
        out.ulState = QUEUED_NONE;
    } else {
        const auto [first, count] = h.queued.front();
        out.ulFirstSector = ULONG(first);
        out.ulFirstSectorHigh = ULONG(first >> 32);
        out.cSectors = count;
        out.ulState = o.done ? QUEUED_DONE : QUEUED_PENDING;
        if (o.done) {
            h.queued.pop_front();
            out.ulResult = Outcome(h, o.result, first, o.len, true);
        }
    }
    std::memcpy(data, &out, sizeof out);
    return NO_ERROR;
}

// A door ioctl has failed whenever it returns anything but 0: some drives
// refuse an eject of a locked door with a positive value and errno untouched.
APIRET DoorResult(int r) {
    if (r == 0) return NO_ERROR;
    if (r > 0) return ERROR_DRIVE_LOCKED;
    return CodeFromErrno(errno, Op::Door);
}

// Starts timing the handle's device requests into the rows asked for.
APIRET StartTiming(Handle& h, const void* parm, ULONG plen) {
    REQUESTTIMING t{};
    if (!parm || plen < sizeof t) return ERROR_INVALID_PARAMETER;
    std::memcpy(&t, parm, sizeof t);
    if (t.ulRowSectors == 0 || t.ulRows == 0 || t.ulRows > REQUEST_MAX_ROWS) return ERROR_INVALID_PARAMETER;
    TimeRequests(h.dev, uint64_t(t.ulRowSectors) * 512, t.ulRows);
    return NO_ERROR;
}

// The times so far: the summary, then the rows, as many as the packet holds
// and the timing has.
APIRET QueryTiming(const Handle& h, void* data, ULONG dlen) {
    if (!h.dev.times) return ERROR_INVALID_FUNCTION;
    if (!data || dlen < sizeof(REQUESTSUMMARY)) return ERROR_INVALID_PARAMETER;
    const size_t room = (dlen - sizeof(REQUESTSUMMARY)) / sizeof(REQUESTROW);
    std::vector<REQUESTROW> rows(std::min<size_t>(room, REQUEST_MAX_ROWS));
    REQUESTSUMMARY sum{};
    h.dev.times->Report(&sum, rows.data(), rows.size());
    auto* out = static_cast<unsigned char*>(data);
    std::memcpy(out, &sum, sizeof sum);
    std::memcpy(out + sizeof sum, rows.data(), sum.ulRows * sizeof(REQUESTROW));
    return NO_ERROR;
}

}  // namespace

// Whether a file written at the name in `parm` would replace the drive.
APIRET QueryNameUse(const Handle& h, const void* parm, ULONG plen, void* data, ULONG dlen) {
    if (!parm || plen == 0 || !data || dlen == 0) return ERROR_INVALID_PARAMETER;
    const char* name = static_cast<const char*>(parm);
    if (!std::memchr(name, '\0', plen)) return ERROR_INVALID_PARAMETER;
    const std::string what = ReplacedBy(TheMachine(), h.dev.fd.get(), h.dev.path, name);
    if (what.empty()) return NO_ERROR;
    std::snprintf(static_cast<char*>(data), dlen, "%s", what.c_str());
    return ERROR_SHARING_VIOLATION;
}

APIRET DiskIOCtl(Handle& h, ULONG function, void* parm, ULONG plen, void* data, ULONG dlen) {
    if (function == DSK_TIMEREQUESTS) return StartTiming(h, parm, plen);
    if (function == DSK_QUERYNAMEUSE) return QueryNameUse(h, parm, plen, data, dlen);
    if (function == DSK_QUERYREQUESTTIMES) return QueryTiming(h, data, dlen);
    if (function != DSK_LOCKDRIVE && function != DSK_UNLOCKDRIVE) return ERROR_INVALID_FUNCTION;
    if (plen < 1) return ERROR_INVALID_PARAMETER;
    return function == DSK_LOCKDRIVE ? LockDevice(h) : UnlockDevice(h);
}

namespace {

// What a physical disk's close does first, asked on its own.
APIRET FlushDisk(Handle& h) {
    AwaitQueuedWrites(h.dev);
    if (sys.fsync(h.dev.fd.get()) < 0) return CodeFromErrno(errno, Op::Flush);
    return UntakenFailure(h.dev) ? ERROR_WRITE_FAULT : NO_ERROR;
}

// The read-back of the stretches the packet lists.
APIRET CheckZerosRequest(Handle& h, const void* parm, ULONG plen, void* data, ULONG dlen) {
    ULONG count = 0;
    if (!parm || plen < sizeof count || !data || dlen < sizeof(ZEROCHECK)) return ERROR_INVALID_PARAMETER;
    std::memcpy(&count, parm, sizeof count);
    if (plen < sizeof count + uint64_t(count) * sizeof(ZEROSTRETCH)) return ERROR_INVALID_PARAMETER;
    const uint64_t sectors = h.dev.openSize / 512;
    std::vector<std::pair<uint64_t, uint64_t>> stretches;
    for (ULONG i = 0; i < count; ++i) {
        ZEROSTRETCH z;
        std::memcpy(&z, static_cast<const unsigned char*>(parm) + sizeof count + i * sizeof z, sizeof z);
        if (z.ullFirstSector > sectors || z.cSectors > sectors - z.ullFirstSector) return ERROR_INVALID_PARAMETER;
        stretches.push_back({z.ullFirstSector, z.cSectors});
    }
    ZeroCheck c;
    CheckZeros(h.dev, stretches, &c);
    ZEROCHECK out{c.firstBad, c.notZero, c.unreadable, c.firstRc, UCHAR(c.anyBad), UCHAR(c.gone), {0, 0}};
    std::memcpy(data, &out, sizeof out);
    return NO_ERROR;
}

}  // namespace

APIRET PhysIOCtl(Handle& h, ULONG function, void* parm, ULONG plen, void* data, ULONG dlen) {
    switch (function) {
    case PDSK_GETPHYSDEVICEPARAMS: {
        if (plen < 1 || dlen < sizeof(DEVICEPARAMETERBLOCK)) return ERROR_INVALID_PARAMETER;
        DEVICEPARAMETERBLOCK b{};
        b.cCylinders = h.geo.cylinders;
        b.cHeads = h.geo.heads;
        b.cSectorsPerTrack = h.geo.sectors;
        std::memcpy(data, &b, sizeof b);
        return NO_ERROR;
    }
    case PDSK_QUERYPHYSSIZE: {
        // The size now, not at the open: a program compares the two to see
        // that the disk did not change under it.
        if (plen < 1 || dlen < sizeof(uint64_t)) return ERROR_INVALID_PARAMETER;
        const int64_t bytes = SizeBytes(h.dev);
        if (bytes < 0) return TransferFailure(h.dev, int(-bytes), Op::Other);
        const uint64_t sectors = uint64_t(bytes) / 512;
        std::memcpy(data, &sectors, sizeof sectors);
        return NO_ERROR;
    }
    case PDSK_WRITEPHYSTRACK:
        return Track(h, true, parm, plen, data, dlen);
    case PDSK_READPHYSTRACK:
        return Track(h, false, parm, plen, data, dlen);
    case PDSK_QUEUEPHYSTRACK:
        return QueueTrack(h, parm, plen, data, dlen);
    case PDSK_TAKEPHYSTRACK:
        return TakeTrack(h, parm, plen, data, dlen);
    case PDSK_CHECKZEROS:
        return CheckZerosRequest(h, parm, plen, data, dlen);
    case PDSK_FLUSHPHYS:
        return plen < 1 ? ERROR_INVALID_PARAMETER : FlushDisk(h);
    case PDSK_LOCKPHYSDRIVE:
        return plen < 1 ? ERROR_INVALID_PARAMETER : LockDevice(h);
    case PDSK_UNLOCKPHYSDRIVE:
        return plen < 1 ? ERROR_INVALID_PARAMETER : UnlockDevice(h);
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

APIRET CdromIOCtl(Handle& h, ULONG function, void* parm, ULONG plen, void*, ULONG) {
    const unsigned char* p = static_cast<const unsigned char*>(parm);
    if (!p || plen < 4 || std::memcmp(p, "CD01", 4) != 0) return ERROR_INVALID_PARAMETER;
    switch (function) {
    case CDROMDISK_EJECTDISK:
        if (plen != 4) return ERROR_INVALID_PARAMETER;
        break;
    case CDROMDISK_LOCKDOOR:
        if (plen != 5 || p[4] > 1) return ERROR_INVALID_PARAMETER;
        break;
    default:
        return ERROR_INVALID_FUNCTION;
    }
    // Door commands go to optical drives only. A hard disk that gets the
    // eject refuses it with a positive return, which would read as a locked
    // door, and a removable disk might act on it.
    if (!h.dev.optical) return ERROR_NOT_SUPPORTED;
    if (function == CDROMDISK_EJECTDISK) return DoorResult(sys.ioctl(h.dev.fd.get(), CDROMEJECT, nullptr));
    return DoorResult(sys.ioctl(h.dev.fd.get(), CDROM_LOCKDOOR, reinterpret_cast<void*>(uintptr_t(p[4]))));
}

}  // namespace lx
