// The OS/2 file and physical-disk services on Linux: a table of open devices,
// positions kept in the handle; the transfers themselves are the device
// I/O's (io/), the in-use checks of a disk about to be written the in-use
// rules' (inuse/).
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "os2/linux/drives/drives.h"
#include "os2/linux/inuse/inuse.h"
#include "os2/linux/facts/facts.h"
#include "os2/linux/drives/map.h"
#include "os2/linux/services/services.h"
#include "os2/linux/syscalls.h"

namespace lx {
namespace {

constexpr size_t kMaxHandles = 64;
constexpr HFILE kHandleBase = 0x10;  // below lie the standard handles
constexpr uint64_t kSector = 512;

// All the services hold: the machine they stand on, the open handles, and
// the reason the last disk was refused as in use.
struct Services {
    Machine machine;
    Handle table[kMaxHandles];
    std::string refusal;
    // The disks the operator was told of, by their number ("1:" is 1): what
    // each was then, which its open must still be.
    std::map<size_t, DiskIdentity> named;
};

// One for the process, made before main: every call of every service asks
// for it, so it is not a function-local static with a guard to check.
Services g_services;

uint64_t UnitBytes(const Handle& h) { return h.sectorMode ? kSector : 1; }

}  // namespace

Machine& TheMachine() { return g_services.machine; }

std::string& Refusal() { return g_services.refusal; }

std::map<size_t, DiskIdentity>& NamedDisks() { return g_services.named; }

Handle* Lookup(HFILE hf) {
    if (hf < kHandleBase || hf - kHandleBase >= kMaxHandles) return nullptr;
    Handle& h = g_services.table[hf - kHandleBase];
    return h.used ? &h : nullptr;
}

bool Inspect(HFILE hf, HandleView* view) {
    const Handle* h = Lookup(hf);
    if (!h) return false;
    *view = HandleView{h->dev.alignment.bytes, h->dev.ra != nullptr};
    return true;
}

APIRET AllocHandle(HFILE* out, Handle** h) {
    Handle* table = g_services.table;
    for (size_t i = 0; i < kMaxHandles; ++i) {
        if (!table[i].used) {
            table[i] = Handle{};
            table[i].used = true;
            *out = static_cast<HFILE>(kHandleBase + i);
            *h = &table[i];
            return NO_ERROR;
        }
    }
    return ERROR_TOO_MANY_OPEN_FILES;
}

void FreeHandle(Handle& h) {
    CloseDevice(h.dev);
    h = Handle{};
}

}  // namespace lx

using lx::Handle;
using lx::Op;

namespace {

// Opens the drive at `path` into `h` for `fsOpenMode`'s access and sharing.
// Linux has no mandatory share modes. Denying writes to others claims a free
// block device exclusively, which keeps out the programs that claim before
// they write (mkfs, mount, the partitioners). A device in use (mounted, or
// claimed by another) cannot be claimed: it is opened as it is, beside its
// users. Either way a shared advisory lock is taken too, for the tools that
// lock rather than claim (fdisk, wipefs).
APIRET OpenDrive(const std::string& path, ULONG fsOpenMode, Handle& h) {
    const ULONG access = fsOpenMode & OPEN_ACCESS_MASK;
    const ULONG share = fsOpenMode & OPEN_SHARE_MASK;
    const bool denyWrite = share == OPEN_SHARE_DENYWRITE || share == OPEN_SHARE_DENYREADWRITE;
    const bool write = access != OPEN_ACCESS_READONLY, direct = (fsOpenMode & OPEN_FLAGS_NO_CACHE) != 0;
    APIRET rc = lx::OpenDevice(lx::TheMachine(), path, write, direct, h.dev, denyWrite);
    if (rc == ERROR_SHARING_VIOLATION && denyWrite)
        rc = lx::OpenDevice(lx::TheMachine(), path, write, direct, h.dev, false);
    if (rc) return rc;
    // This program's own output on the drive writes it: denying writes
    // denies that too, before a byte lands on what is being read.
    if (denyWrite) {
        lx::Refusal() = lx::OwnOutputOn(lx::TheMachine(), h.dev.fd.get(), path);
        if (!lx::Refusal().empty()) return ERROR_SHARING_VIOLATION;
    }
    h.readable = access != OPEN_ACCESS_WRITEONLY;
    if (denyWrite) {
        const int how = share == OPEN_SHARE_DENYWRITE ? LOCK_SH : LOCK_EX;
        if (lx::sys.flock(h.dev.fd.get(), how | LOCK_NB) < 0) return lx::CodeFromErrno(errno, Op::Open);  // EWOULDBLOCK: 32
        h.shareLock = true;
    }
    return NO_ERROR;
}

}  // namespace

APIRET DosOpen(const char* name, HFILE* phf, ULONG* pulAction, ULONG /*cbFile*/, ULONG /*ulAttribute*/,
               ULONG fsOpenFlags, ULONG fsOpenMode, void* /*peaop2*/) {
    if (!name || !phf) return ERROR_INVALID_PARAMETER;
    // Only whole-volume opens of a drive exist here: "L:" with the DASD flag.
    if (!(fsOpenMode & OPEN_FLAGS_DASD)) return ERROR_NOT_SUPPORTED;
    const char l = name[0];
    const bool letter = (l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z');
    if (!letter || name[1] != ':' || name[2] != '\0') return ERROR_INVALID_DRIVE;
    if ((fsOpenFlags & 0x000F) != OPEN_ACTION_OPEN_IF_EXISTS) return ERROR_INVALID_PARAMETER;
    if ((fsOpenMode & OPEN_ACCESS_MASK) > OPEN_ACCESS_READWRITE) return ERROR_INVALID_ACCESS;

    const std::string path = lx::DrivePath(l, lx::TheMachine());
    if (path.empty()) return ERROR_INVALID_DRIVE;
    lx::Refusal().clear();

    HFILE hf = 0;
    Handle* h = nullptr;
    if (APIRET rc = lx::AllocHandle(&hf, &h)) return rc;
    if (APIRET rc = OpenDrive(path, fsOpenMode, *h)) {
        lx::FreeHandle(*h);
        return rc;
    }
    *phf = hf;
    if (pulAction) *pulAction = 1;  // the file existed
    return NO_ERROR;
}

APIRET DosClose(HFILE hf) {
    Handle* h = lx::Lookup(hf);
    if (!h) return ERROR_INVALID_HANDLE;
    // A failing flush keeps the handle open, so the close can be tried again.
    if (h->dev.writable && lx::sys.fsync(h->dev.fd.get()) < 0) return lx::CodeFromErrno(errno, Op::Flush);
    const int err = lx::CloseDevice(h->dev);
    APIRET rc = err < 0 ? lx::CodeFromErrno(-err, Op::Close) : NO_ERROR;
    lx::FreeHandle(*h);
    return rc;
}

APIRET DosFSCtl(void* /*pData*/, ULONG /*cbData*/, ULONG* /*pcbData*/, void* pParms, ULONG cbParms, ULONG* /*pcbParms*/,
                ULONG xfsctl, const char* /*pszRoute*/, HFILE hFile, ULONG method) {
    if (method != FSCTL_HANDLE) return ERROR_INVALID_PARAMETER;
    Handle* h = lx::Lookup(hFile);
    if (!h || h->physical) return ERROR_INVALID_HANDLE;
    if (xfsctl != FSCTL_SECTORMODE) return ERROR_INVALID_FUNCTION;
    ULONG sig = 0;
    if (!pParms || cbParms < sizeof sig) return ERROR_INVALID_PARAMETER;
    std::memcpy(&sig, pParms, sizeof sig);
    if (sig != FSCTL_SECTORMODE_SIGNATURE) return ERROR_INVALID_PARAMETER;
    h->sectorMode = true;
    return NO_ERROR;
}

namespace {

// Moves the handle's position (in its units) by `ib` from where `method`
// says, up to `most`.
APIRET SetPosition(HFILE hf, int64_t ib, ULONG method, uint64_t most, uint64_t* reached) {
    Handle* h = lx::Lookup(hf);
    if (!h || h->physical) return ERROR_INVALID_HANDLE;
    int64_t target;
    switch (method) {
    case FILE_BEGIN:
        target = ib;
        break;
    case FILE_CURRENT:
        target = int64_t(h->pos) + ib;
        break;
    case FILE_END: {
        int64_t size = lx::SizeBytes(h->dev);
        if (size < 0) return lx::CodeFromErrno(int(-size), Op::Other);
        target = size / int64_t(lx::UnitBytes(*h)) + ib;
        break;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    if (uint64_t(target) > most) return ERROR_SEEK;
    h->pos = uint64_t(target);
    *reached = h->pos;
    return NO_ERROR;
}

}  // namespace

APIRET DosSetFilePtr(HFILE hf, LONG ib, ULONG method, ULONG* ibActual) {
    // From the beginning the distance is an unsigned 32-bit position.
    const int64_t distance = method == FILE_BEGIN ? int64_t(static_cast<ULONG>(ib)) : int64_t(ib);
    uint64_t reached = 0;
    if (APIRET rc = SetPosition(hf, distance, method, 0xFFFFFFFFull, &reached)) return rc;
    if (ibActual) *ibActual = static_cast<ULONG>(reached);
    return NO_ERROR;
}

APIRET DosSetFilePtrL(HFILE hf, LONGLONG ib, ULONG method, LONGLONG* ibActual) {
    uint64_t reached = 0;
    if (APIRET rc = SetPosition(hf, ib, method, uint64_t(INT64_MAX), &reached)) return rc;
    if (ibActual) *ibActual = LONGLONG(reached);
    return NO_ERROR;
}

namespace {

// One transfer at the handle's position; the position moves by what moved.
APIRET Transfer(HFILE hf, void* rbuf, const void* wbuf, ULONG count, ULONG* actual) {
    Handle* h = lx::Lookup(hf);
    if (!h || h->physical) return ERROR_INVALID_HANDLE;
    if (wbuf ? !h->dev.writable : !h->readable) return ERROR_ACCESS_DENIED;
    const uint64_t unit = lx::UnitBytes(*h);
    if (h->pos > UINT64_MAX / unit) return ERROR_SEEK;
    const uint64_t off = h->pos * unit;
    const size_t len = static_cast<size_t>(uint64_t(count) * unit);
    if (!wbuf && lx::IoCancelled()) return ERROR_INTERRUPT;
    int64_t n = wbuf ? lx::WriteAt(h->dev, wbuf, len, off) : lx::ReadAt(h->dev, rbuf, len, off);
    // A read the program's end cut short is no answer of the device.
    if (!wbuf && lx::IoCancelled()) return ERROR_INTERRUPT;
    if (n < 0) return lx::TransferFailure(h->dev, int(-n), wbuf ? Op::Write : Op::Read);
    if (size_t(n) < len)
        if (APIRET rc = lx::ShortTransfer(h->dev, off, len)) return rc;
    const uint64_t moved = uint64_t(n) / unit;
    h->pos += moved;
    if (actual) *actual = static_cast<ULONG>(moved);
    return NO_ERROR;
}

}  // namespace

void DosCancelIO() { lx::CancelIO(); }

APIRET DosRead(HFILE hf, void* buf, ULONG cb, ULONG* actual) {
    if (!buf && cb) return ERROR_INVALID_PARAMETER;
    return Transfer(hf, buf, nullptr, cb, actual);
}

APIRET DosWrite(HFILE hf, const void* buf, ULONG cb, ULONG* actual) {
    if (!buf && cb) return ERROR_INVALID_PARAMETER;
    static const unsigned char none = 0;
    return Transfer(hf, nullptr, buf ? buf : &none, cb, actual);
}

APIRET DosQueryFileInfo(HFILE hf, ULONG level, void* info, ULONG cb) {
    Handle* h = lx::Lookup(hf);
    if (!h || h->physical) return ERROR_INVALID_HANDLE;
    const bool wide = level == FIL_STANDARDL;
    if ((level != FIL_STANDARD && !wide) || !info || cb < (wide ? sizeof(FILESTATUS3L) : sizeof(FILESTATUS3)))
        return ERROR_INVALID_PARAMETER;
    int64_t bytes = lx::SizeBytes(h->dev);
    if (bytes < 0) return lx::CodeFromErrno(int(-bytes), Op::Other);
    uint64_t units = uint64_t(bytes) / lx::UnitBytes(*h);
    if (wide) {
        FILESTATUS3L fs{};
        fs.cbFile = fs.cbFileAlloc = LONGLONG(units);
        std::memcpy(info, &fs, sizeof fs);
        return NO_ERROR;
    }
    // A drive beyond 32-bit counts cannot be told: a capped size would have
    // it scanned in part as if that were all of it.
    if (units > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    FILESTATUS3 fs{};
    fs.cbFile = fs.cbFileAlloc = static_cast<ULONG>(units);
    std::memcpy(info, &fs, sizeof fs);
    return NO_ERROR;
}

APIRET DosDevIOCtl(HFILE hf, ULONG category, ULONG function, void* parm, ULONG parmMax, ULONG* parmLen, void* data,
                   ULONG dataMax, ULONG* dataLen) {
    Handle* h = lx::Lookup(hf);
    if (!h) return ERROR_INVALID_HANDLE;
    ULONG plen = parmLen ? std::min(*parmLen, parmMax) : parmMax;
    ULONG dlen = dataLen ? std::min(*dataLen, dataMax) : dataMax;
    if (!parm) plen = 0;
    if (!data) dlen = 0;
    switch (category) {
    case IOCTL_DISK:
        if (h->physical) return ERROR_INVALID_CATEGORY;
        return lx::DiskIOCtl(*h, function, parm, plen, data, dlen);
    case IOCTL_PHYSICALDISK:
        if (!h->physical) return ERROR_INVALID_CATEGORY;
        return lx::PhysIOCtl(*h, function, parm, plen, data, dlen);
    case IOCTL_CDROMDISK:
        if (h->physical) return ERROR_INVALID_CATEGORY;
        return lx::CdromIOCtl(*h, function, parm, plen, data, dlen);
    default:
        return ERROR_INVALID_CATEGORY;
    }
}

namespace {

// Parses a disk name "n:" with n counted from 1.
bool ParseDiskName(const char* s, ULONG len, size_t* number) {
    if (len < 3 || s[len - 1] != '\0') return false;
    size_t n = 0, i = 0;
    for (; i + 1 < len && s[i] >= '0' && s[i] <= '9'; ++i) {
        n = n * 10 + size_t(s[i] - '0');
        if (n > 0xFFFF) return false;
    }
    if (i == 0 || s[i] != ':' || i + 2 != len) return false;
    *number = n;
    return true;
}

APIRET CountDisks(void* buf, ULONG cbBuf) {
    if (!buf || cbBuf < 2) return ERROR_INVALID_PARAMETER;
    const size_t n = lx::PhysicalDisks(lx::TheMachine()).size();
    const USHORT count = static_cast<USHORT>(std::min<size_t>(n, 0xFFFF));
    std::memcpy(buf, &count, 2);
    return NO_ERROR;
}

// Opens disk `path` for writing into `h`: claimed exclusively, so a disk that
// is mounted, swap, or held by another program is refused before anything
// is written; and neither used by a route the claim does not see, nor
// locked. The geometry follows from its size.
// An image on an overlay mount is opened as the layer's file the mount
// shows, where it has been copied up: the same bytes, and a file whose lease
// every opener breaks, through the mount or not.
// A disk the operator was told of (`pinned`) is opened as it was resolved
// then, and only if the descriptor is still that disk: nothing else is
// written, whatever the name leads to now.
APIRET OpenPhysicalDisk(const std::string& listed, const lx::DiskIdentity* pinned, Handle& h) {
    const std::string named = pinned ? pinned->target : listed;
    const std::string path = pinned ? pinned->path : lx::RealFile(named, lx::TheMachine().roots());
    if (APIRET rc = lx::OpenDevice(lx::TheMachine(), path, true, true, h.dev, true)) {
        // A running program's executable cannot be opened for writing.
        if (rc == ERROR_SHARING_VIOLATION && errno == ETXTBSY)
            lx::Refusal() = named + " is a running program's executable";
        else if (rc == ERROR_SHARING_VIOLATION)
            lx::Refusal() = lx::WhyInUse(lx::TheMachine(), named);
        return rc;
    }
    if (pinned) {
        lx::Refusal() = lx::IdentityChange(lx::TheMachine(), *pinned, h.dev.fd.get());
        if (!lx::Refusal().empty()) return ERROR_WRONG_DISK;
    }
    if (APIRET rc = lx::ClaimDisk(lx::TheMachine(), h.dev.fd.get(), named, &h.lockFd, &h.guard, &lx::Refusal()))
        return rc;
    const int64_t bytes = lx::SizeBytes(h.dev);
    if (bytes < 0) return lx::CodeFromErrno(int(-bytes), Op::Open);
    h.physical = true;
    h.geo = lx::DeriveGeometry(uint64_t(bytes) / 512, h.dev.blockBytes / 512);
    return NO_ERROR;
}

// The disk a name ("1:") gives: its number and its path in the list; 87
// for a name that is none, 15 for a number the list does not have.
APIRET ListedDisk(const void* parms, ULONG cbParms, size_t* number, std::string* path) {
    if (!parms || !ParseDiskName(static_cast<const char*>(parms), cbParms, number)) return ERROR_INVALID_PARAMETER;
    const std::vector<std::string> disks = lx::PhysicalDisks(lx::TheMachine());
    if (*number < 1 || *number > disks.size()) return ERROR_INVALID_DRIVE;
    *path = disks[*number - 1];
    return NO_ERROR;
}

// The disk is named: what it is now is kept, and its open later must find
// the same disk.
const lx::DiskIdentity& PinDisk(size_t number, const std::string& path) {
    return lx::NamedDisks()[number] = lx::PinIdentity(lx::TheMachine(), path);
}

APIRET GetIoctlHandle(void* buf, ULONG cbBuf, void* parms, ULONG cbParms) {
    size_t number = 0;
    std::string listed;
    if (!buf || cbBuf < 2) return ERROR_INVALID_PARAMETER;
    lx::Refusal().clear();
    if (APIRET rc = ListedDisk(parms, cbParms, &number, &listed)) return rc;
    HFILE hf = 0;
    Handle* h = nullptr;
    if (APIRET rc = lx::AllocHandle(&hf, &h)) return rc;
    const auto pin = lx::NamedDisks().find(number);
    if (APIRET rc = OpenPhysicalDisk(listed, pin == lx::NamedDisks().end() ? nullptr : &pin->second, *h)) {
        lx::FreeHandle(*h);
        return rc;
    }
    const USHORT out = static_cast<USHORT>(hf);
    std::memcpy(buf, &out, 2);
    return NO_ERROR;
}

// What a disk of the list is, for the operator, from what can be told of its
// path without opening it for writing.
std::string DescribeText(const std::string& path) {
    const lx::PathFacts f = lx::Describe(lx::TheMachine(), path);
    if (f.type == "missing") return path + ": not there (no such file or device)";
    std::string t = path + ": ";
    t += f.type == "file"   ? "an image file"
         : f.type == "loop" ? "a loop device"
         : f.type == "part" ? "a partition"
         : f.type == "rom"  ? "an optical drive"
         : f.type == "disk" ? "a disk"
                            : "neither a disk nor an image file";
    if (!f.backing.empty()) t += " over " + f.backing;
    if (!f.model.empty()) t += ", " + f.model;
    if (!f.serial.empty()) t += ", serial " + f.serial;
    if (f.bytes >= 0) {
        char size[96];
        // GB (10^9 bytes) from a gigabyte, MB from a megabyte, else kB.
        const double unit = f.bytes >= 1000000000 ? 1e9 : f.bytes >= 1000000 ? 1e6 : 1e3;
        std::snprintf(size, sizeof size, ", %lld bytes (%.1f %s)", static_cast<long long>(f.bytes),
                      double(f.bytes) / unit, unit == 1e9 ? "GB" : unit == 1e6 ? "MB" : "kB");
        t += size;
    }
    // Root writes a file whatever its mode: the operator is told that its
    // owner keeps it from writes, before any answer.
    struct stat st;
    if (f.type == "file" && lx::sys.stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
        t += "; read-only for its owner";
    for (const std::string& u : f.uses) t += "; " + u;
    if (!f.inUse.empty()) t += "; in use: " + f.inUse;
    return t;
}

// The path a name stands for: the device behind a drive letter ("D:"), or
// a disk by its number ("1:"), that one pinned where `pin` asks.
APIRET NamedPath(void* parms, ULONG cbParms, bool pin, bool* letter, std::string* path) {
    const char* name = static_cast<const char*>(parms);
    *letter = cbParms == 3 && name[0] >= 'A' && name[0] <= 'Z' && name[1] == ':' && name[2] == '\0';
    if (*letter) {
        *path = lx::DrivePath(name[0], lx::TheMachine());
        return NO_ERROR;
    }
    size_t number = 0;
    if (APIRET rc = ListedDisk(parms, cbParms, &number, path)) return rc;
    if (pin) *path = PinDisk(number, *path).target;
    return NO_ERROR;
}

// `text` into the caller's buffer of `cbBuf` bytes, cut, zero-terminated.
void CopyText(const std::string& text, void* buf, ULONG cbBuf) {
    const size_t n = std::min<size_t>(text.size(), cbBuf - 1);
    std::memcpy(buf, text.data(), n);
    static_cast<char*>(buf)[n] = '\0';
}

// A disk by its number ("1:"), or the device behind a drive letter ("D:").
APIRET DescribeDisk(void* buf, ULONG cbBuf, void* parms, ULONG cbParms) {
    if (!buf || cbBuf < 1 || !parms) return ERROR_INVALID_PARAMETER;
    bool letter = false;
    std::string path;
    if (APIRET rc = NamedPath(parms, cbParms, true, &letter, &path)) return rc;
    if (letter && path.empty()) return ERROR_INVALID_DRIVE;
    CopyText(DescribeText(path), buf, cbBuf);
    return NO_ERROR;
}

// Whether standard output or error is the disk or the drive named: asked
// before the dialogue, so nothing is pinned.
APIRET QueryOutputUse(void* buf, ULONG cbBuf, void* parms, ULONG cbParms) {
    if (!buf || cbBuf < 1 || !parms) return ERROR_INVALID_PARAMETER;
    bool letter = false;
    std::string path;
    if (APIRET rc = NamedPath(parms, cbParms, false, &letter, &path)) return rc;
    CopyText(path.empty() ? std::string() : lx::OutputOn(lx::TheMachine(), path), buf, cbBuf);
    return NO_ERROR;
}

APIRET NameDisk(void* parms, ULONG cbParms) {
    size_t number = 0;
    std::string path;
    if (APIRET rc = ListedDisk(parms, cbParms, &number, &path)) return rc;
    PinDisk(number, path);
    return NO_ERROR;
}

// What a record of the wipe keeps of a disk: as it was named, where it was.
APIRET DiskFacts(void* buf, ULONG cbBuf, void* parms, ULONG cbParms) {
    size_t number = 0;
    std::string path;
    if (!buf || cbBuf < 1) return ERROR_INVALID_PARAMETER;
    if (APIRET rc = ListedDisk(parms, cbParms, &number, &path)) return rc;
    const auto pin = lx::NamedDisks().find(number);
    const std::string text = lx::DeviceRecordFacts(lx::TheMachine(), pin != lx::NamedDisks().end() ? pin->second.target : path);
    if (text.size() >= cbBuf) return ERROR_BAD_LENGTH;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return NO_ERROR;
}

APIRET QueryRefusal(void* buf, ULONG cbBuf) {
    if (!buf || cbBuf < 1) return ERROR_INVALID_PARAMETER;
    const size_t n = std::min<size_t>(lx::Refusal().size(), cbBuf - 1);
    std::memcpy(buf, lx::Refusal().data(), n);
    static_cast<char*>(buf)[n] = '\0';
    return NO_ERROR;
}

// The disk is flushed and closed; the handle goes in any case.
APIRET FreeIoctlHandle(void* parms, ULONG cbParms) {
    USHORT hv = 0;
    if (!parms || cbParms < 2) return ERROR_INVALID_PARAMETER;
    std::memcpy(&hv, parms, 2);
    Handle* h = lx::Lookup(hv);
    if (!h || !h->physical) return ERROR_INVALID_HANDLE;
    // Queued writes land first; one that failed and whose outcome was never
    // taken fails the close, as nothing else would say it.
    lx::AwaitQueuedWrites(h->dev);
    APIRET rc = lx::sys.fsync(h->dev.fd.get()) < 0 ? lx::CodeFromErrno(errno, Op::Flush) : NO_ERROR;
    if (rc == NO_ERROR && lx::UntakenFailure(h->dev)) rc = ERROR_WRITE_FAULT;
    const int err = lx::CloseDevice(h->dev);
    if (err < 0 && rc == NO_ERROR) rc = lx::CodeFromErrno(-err, Op::Close);
    lx::FreeHandle(*h);
    return rc;
}

}  // namespace

// Nanoseconds of the monotonic clock, through the system-call table, so that
// a test that steps the clock steps the programs' and the layer's alike.
APIRET DosTmrQueryTime(QWORD* time) {
    if (!time) return ERROR_INVALID_PARAMETER;
    const uint64_t ns = uint64_t(lx::sys.clockNs());
    time->ulLo = ULONG(ns);
    time->ulHi = ULONG(ns >> 32);
    return NO_ERROR;
}

APIRET DosTmrQueryFreq(ULONG* hz) {
    if (!hz) return ERROR_INVALID_PARAMETER;
    *hz = 1000000000u;
    return NO_ERROR;
}

APIRET DosPhysicalDisk(ULONG function, void* buf, ULONG cbBuf, void* parms, ULONG cbParms) {
    switch (function) {
    case INFO_COUNT_PARTITIONABLE_DISKS:
        return CountDisks(buf, cbBuf);
    case INFO_GETIOCTLHANDLE:
        return GetIoctlHandle(buf, cbBuf, parms, cbParms);
    case INFO_QUERYREFUSAL:
        return QueryRefusal(buf, cbBuf);
    case INFO_DESCRIBEDISK:
        return DescribeDisk(buf, cbBuf, parms, cbParms);
    case INFO_NAMEDISK:
        return NameDisk(parms, cbParms);
    case INFO_DISKFACTS:
        return DiskFacts(buf, cbBuf, parms, cbParms);
    case INFO_QUERYOUTPUTUSE:
        return QueryOutputUse(buf, cbBuf, parms, cbParms);
    case INFO_FREEIOCTLHANDLE:
        return FreeIoctlHandle(parms, cbParms);
    default:
        return ERROR_INVALID_FUNCTION;
    }
}
