// Opening a device or image file and moving bytes at 64-bit offsets with
// O_DIRECT. Transfers whose offset, length or buffer break the device's
// direct-I/O alignment go through an aligned bounce buffer: reads fetch the
// enclosing blocks, writes read, modify and write them.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/linux/io/io.h"
#include "os2/linux/syscalls.h"
#include "os2/linux/sysfs/sysfs.h"

namespace lx {
namespace {

ssize_t PWrite(int fd, const void* buf, size_t len, uint64_t off) {
    return RetryOnEintr([&] { return sys.pwrite(fd, buf, len, static_cast<off_t>(off)); });
}

// Makes room for `span` bytes in the bounce buffer; growing it drops the cache.
bool EnsureBounce(Device& d, size_t span) {
    if (span <= d.bounceCap) return true;
    AlignedBytes p = AllocateAligned(std::max<size_t>({d.alignment.bytes, d.alignment.memory, 4096}), span);
    if (!p) return false;
    d.bounce = std::move(p);
    d.bounceCap = span;
    ForgetSpans(d);
    return true;
}

bool CacheHolds(const Device& d, uint64_t lo, uint64_t hi) {
    return d.cacheLen > 0 && lo >= d.cacheOff && hi <= d.cacheOff + d.cacheLen;
}

// After an EINVAL at a guessed alignment: the next larger one, the cached
// span dropped.
bool WidenAlignment(Device& d) {
    if (!d.alignment.Widen()) return false;
    ForgetSpans(d);
    return true;
}

int64_t ReadOnce(Device& d, void* buf, size_t len, uint64_t off) {
    if (len == 0) return 0;
    if (!d.alignment.BrokenBy(buf, len, off)) {
        ssize_t n = TimedPRead(d, buf, len, off);
        if (n > 0) d.alignment.Succeeded(off, len);
        return n < 0 ? -errno : n;
    }
    const uint64_t lo = AlignDown(off, d.alignment.bytes), hi = AlignUp(off + len, d.alignment.bytes);
    if (CacheHolds(d, off, off + len)) {
        std::memcpy(buf, d.bounce.get() + (off - d.cacheOff), len);
        return static_cast<int64_t>(len);
    }
    if (d.failedLen > 0 && lo >= d.failedOff && hi <= d.failedOff + d.failedLen) return d.failedErr;
    const size_t span = static_cast<size_t>(hi - lo);
    if (!EnsureBounce(d, span)) return -ENOMEM;
    ForgetSpans(d);
    ssize_t n = TimedPRead(d, d.bounce.get(), span, lo);
    if (n < 0) {
        const int err = errno;
        if (err == EIO || err == ENODATA || err == EILSEQ) {
            d.failedOff = lo;
            d.failedLen = span;
            d.failedErr = -err;
        }
        return -err;
    }
    if (n > 0) d.alignment.Succeeded(lo, span);
    d.cacheOff = lo;
    d.cacheLen = static_cast<size_t>(n);
    const uint64_t skip = off - lo;
    const size_t moved = n > static_cast<ssize_t>(skip) ? std::min<size_t>(len, size_t(n) - skip) : 0;
    std::memcpy(buf, d.bounce.get() + skip, moved);
    return static_cast<int64_t>(moved);
}

// Whether the aligned span of a write reaches past the end of an image file.
bool SpanPastEnd(Device& d, uint64_t hi) {
    if (!d.tailBuffered || hi <= d.fileSize) return false;
    struct stat st;
    if (sys.fstat(d.fd.get(), &st) == 0) d.fileSize = uint64_t(st.st_size);
    return hi > d.fileSize;
}

// A write through the page cache on the descriptor opened for direct I/O:
// O_DIRECT is cleared for it and set again. One descriptor only, so that
// the file's lease sees no second writer.
int64_t BufferedWrite(Device& d, const void* buf, size_t len, uint64_t off) {
    const int fd = d.fd.get();
    const int flags = sys.fcntl(fd, F_GETFL, 0);
    if (flags < 0 || sys.fcntl(fd, F_SETFL, flags & ~O_DIRECT) < 0) return -errno;
    const ssize_t n = PWrite(fd, buf, len, off);
    const int err = errno;
    if (sys.fcntl(fd, F_SETFL, flags) < 0 && n >= 0) return -errno;
    return n < 0 ? -err : n;
}

int64_t WriteOnce(Device& d, const void* buf, size_t len, uint64_t off) {
    if (len == 0) return 0;
    if (!d.alignment.BrokenBy(buf, len, off)) {
        ForgetSpansWrittenOver(d, off, len);
        ssize_t n = PWrite(d.fd.get(), buf, len, off);
        if (n > 0) d.alignment.Succeeded(off, len);
        return n < 0 ? -errno : n;
    }
    if (SpanPastEnd(d, AlignUp(off + len, d.alignment.bytes))) {
        // Only the bytes asked for are written, through the page cache; the
        // file keeps its length. Direct reads see them: the kernel writes
        // cached pages back before it reads around them.
        ForgetSpans(d);
        return BufferedWrite(d, buf, len, off);
    }
    const uint64_t lo = AlignDown(off, d.alignment.bytes), hi = AlignUp(off + len, d.alignment.bytes);
    const size_t span = static_cast<size_t>(hi - lo);
    const bool partial = off != lo || off + len != hi;
    const bool cached = d.cacheOff == lo && d.cacheLen == span;
    if (!EnsureBounce(d, span)) return -ENOMEM;
    if (partial && !(cached && CacheHolds(d, lo, hi))) {
        ForgetSpans(d);
        ssize_t n = PRead(d.fd.get(), d.bounce.get(), span, lo);
        if (n < 0) return -errno;
        if (static_cast<size_t>(n) < span) std::memset(d.bounce.get() + n, 0, span - size_t(n));
    }
    ForgetSpans(d);
    std::memcpy(d.bounce.get() + (off - lo), buf, len);
    ssize_t n = PWrite(d.fd.get(), d.bounce.get(), span, lo);
    if (n < 0) return -errno;
    if (n > 0) d.alignment.Succeeded(lo, span);
    if (static_cast<size_t>(n) == span) {
        d.cacheOff = lo;
        d.cacheLen = span;
    }
    const uint64_t skip = off - lo;
    return n > static_cast<ssize_t>(skip) ? static_cast<int64_t>(std::min<size_t>(len, size_t(n) - skip)) : 0;
}

// An optical drive answers the first commands after a medium change with
// "not ready" and "unit attention" until the kernel has looked at the medium,
// which a blocking open makes it do. The drive was opened without blocking
// (so the door tools work with no medium), so the first failing read of a
// device that has read nothing yet checks the medium once and is tried again.
bool RevalidateMedium(Device& d) {
    if (!d.optical || d.served || d.revalidated) return false;
    d.revalidated = true;
    if (!Fd(sys.open(d.path.c_str(), O_RDONLY | O_CLOEXEC)).valid()) return false;
    ForgetSpans(d);
    return true;
}

// A transfer that failed at a wider alignment did not prove it: the guess
// goes back to where it was (Alignment::UndoUnproven), the cached span dropped.
void UndoUnprovenAlignment(Device& d, int64_t n, const Alignment& before) {
    if (d.alignment.UndoUnproven(before, n)) ForgetSpans(d);
}

// Whether a loop device (or a partition of one) of `bytes` bytes, open on
// `fd`, stands on a file that has gone, judged by identity: the loop device
// was detached, its file can no longer be reached (the FUSE server behind it
// died: ENOTCONN), or the file its path still leads to, the very one it
// stands on, is now shorter than the device (truncated, the device not yet
// refreshed). A path this mount namespace does not see, or that leads to
// another file by now, tells nothing.
bool LoopBackingGone(const std::string& sysRoot, int fd, uint64_t dev, uint64_t bytes) {
    sysfs::LoopBacking b;
    if (!sysfs::LoopBackingOf(sysRoot, dev, &b)) return false;
    loop_info64 info{};
    const bool known = sys.ioctl(fd, LOOP_GET_STATUS64, &info) == 0;  // a partition's node cannot be asked
    if (!known && errno == ENXIO) return true;                    // detached
    if (b.deleted) return false;  // still there for the loop device; the path may name another file
    struct stat st;
    if (sys.stat(b.file.c_str(), &st) < 0) return errno == ENOTCONN;
    const bool same = known && KernelDev(info.lo_device) == st.st_dev && info.lo_inode == st.st_ino;
    return same && S_ISREG(st.st_mode) && uint64_t(st.st_size) < b.offset + bytes;
}

// Whether the device has gone, by what can be asked of it: a block device
// that was unplugged or deleted answers its transfers with EIO, and is told
// apart from a bad sector by its sysfs entry, which is gone, or its size,
// which the kernel sets to 0. A device or image whose size cannot be read
// any more (a file on a mount whose server died), or that shrank below what
// it was at the open (a loop device whose file was truncated), is gone too.
bool DeviceGone(const Device& d) {
    if (d.blockDevice) {
        struct stat st;
        if (sys.fstat(d.fd.get(), &st) < 0) return true;
        const std::string& sys = d.machine->roots().sys;
        if (sysfs::DeviceRemoved(sys, st.st_rdev) || sysfs::BeingRemoved(sys, st.st_rdev)) return true;
        if (LoopBackingGone(sys, d.fd.get(), st.st_rdev, d.openSize)) return true;
    }
    const int64_t size = SizeBytes(d);
    return size < 0 || uint64_t(size) < d.openSize;
}

// After an EINVAL or EIO on a device that has served transfers: reads the
// block it last read or wrote, its first block, and the last again, and
// tells whether any of them came back. One that refuses even those (a dead
// connection answers EINVAL or EIO to everything) has stopped answering; a
// sector that fails now and then does not fail three reads of two places.
bool MayStillAnswer(Device& d) {
    if (!d.served || d.goodOff == UINT64_MAX) return true;
    const size_t len = std::max<uint32_t>(d.alignment.bytes, 512);
    const AlignedBytes buf = AllocateAligned(std::max<size_t>({d.alignment.memory, len, 4096}), len);
    if (!buf) return true;
    for (uint64_t at : {d.goodOff, uint64_t(0), d.goodOff})
        if (PRead(d.fd.get(), buf.get(), len, at) > 0) return true;
    return false;
}

}  // namespace

namespace {
std::atomic<bool> g_cancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
}  // namespace

bool IoCancelled() { return g_cancelled.load(std::memory_order_relaxed); }
void CancelIO() { g_cancelled.store(true, std::memory_order_relaxed); }

ssize_t PRead(int fd, void* buf, size_t len, uint64_t off) {
    return RetryOnEintr([&]() -> ssize_t {
        if (IoCancelled()) {
            errno = ECANCELED;
            return -1;
        }
        return sys.pread(fd, buf, len, static_cast<off_t>(off));
    });
}

int64_t ReadDirect(Device& d, void* buf, size_t len, uint64_t off) {
    const Alignment before = d.alignment;
    int64_t n;
    for (;;) {
        n = ReadOnce(d, buf, len, off);
        if (n == -EINVAL && WidenAlignment(d)) continue;
        if (n < 0 && RevalidateMedium(d)) continue;
        break;
    }
    UndoUnprovenAlignment(d, n, before);
    return n;
}

// A transfer at `off` came back: the device answers, and that block is
// the one a probe reads first.
static void NoteAnswered(Device& d, uint64_t off) {
    d.goodOff = AlignDown(off, std::max<uint32_t>(d.alignment.bytes, 1));
    d.served = true;
    d.gone = false;
}

int64_t ReadAt(Device& d, void* buf, size_t len, uint64_t off) {
    const int64_t n = d.ra ? ReadAheadRead(d, buf, len, off) : ReadDirect(d, buf, len, off);
    if (n > 0) NoteAnswered(d, off);
    return n;
}

int64_t WriteAt(Device& d, const void* buf, size_t len, uint64_t off) {
    ReadAheadDrop(d);  // nothing read ahead may outlive a write
    const Alignment before = d.alignment;
    int64_t n;
    while ((n = WriteOnce(d, buf, len, off)) == -EINVAL && WidenAlignment(d)) {}
    UndoUnprovenAlignment(d, n, before);
    if (n > 0) NoteAnswered(d, off);
    return n;
}

bool MarkIfGone(Device& d, int err, Op op) {
    if (!d.gone && ((err && CodeFromErrno(err, op) == ERROR_NOT_READY) || DeviceGone(d) ||
                    ((err == EINVAL || err == EIO) && !MayStillAnswer(d))))
        d.gone = true;
    return d.gone;
}

APIRET TransferFailure(Device& d, int err, Op op) {
    return MarkIfGone(d, err, op) ? ERROR_NOT_READY : CodeFromErrno(err, op);
}

APIRET ShortTransfer(Device& d, uint64_t off, size_t len) {
    return off + len <= d.openSize && MarkIfGone(d, 0, Op::Read) ? ERROR_NOT_READY : NO_ERROR;
}

int64_t SizeBytes(const Device& d) {
    if (d.blockDevice) {
        uint64_t bytes = 0;
        if (sys.ioctl(d.fd.get(), BLKGETSIZE64, &bytes) < 0) return -errno;
        // A block device of no size has no medium (an unbound loop device, a
        // card reader without a card); an empty image file is a drive of 0.
        if (bytes == 0) return -ENOMEDIUM;
        // A whole number of logical blocks: the kernel counts the partial
        // last block of a loop device's file, which no direct read reaches.
        // One that holds less than a block is there, with no sector to read.
        if (d.logicalBytes > 512) bytes -= bytes % d.logicalBytes;
        return static_cast<int64_t>(bytes);
    }
    struct stat st;
    if (sys.fstat(d.fd.get(), &st) < 0) return -errno;
    return st.st_size;
}

namespace {

// Opens the node: block devices with O_NONBLOCK, so that an optical drive
// opens with no medium and with its tray out (the flag is dropped again for
// other disks), and claimed with O_EXCL where asked; with O_DIRECT where
// asked and the file system takes it (tmpfs and others refuse it: `direct`
// is then cleared). A device opened for writing must not be read-only.
APIRET OpenNode(const std::string& path, bool blk, bool write, bool& direct, bool exclusive, Fd* out) {
    const int flags =
        (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | (blk ? O_NONBLOCK : 0) | (blk && exclusive ? O_EXCL : 0);
    Fd fd(sys.open(path.c_str(), flags | (direct ? O_DIRECT : 0)));
    if (!fd.valid() && direct && errno == EINVAL) {
        direct = false;
        fd = Fd(sys.open(path.c_str(), flags));
    }
    if (!fd.valid()) return CodeFromErrno(errno, Op::Open);
    if (blk && write) {
        // A read-only device is refused at the open, before any write.
        int ro = 0;
        if (sys.ioctl(fd.get(), BLKROGET, &ro) == 0 && ro) return ERROR_WRITE_PROTECT;
    }
    *out = std::move(fd);
    return NO_ERROR;
}

// A block device's kind and blocks: an optical drive keeps O_NONBLOCK; the
// direct-I/O alignment is the logical block, the block the larger of the
// logical and physical ones.
void LearnBlockDevice(Device& d, bool direct) {
    const int fd = d.fd.get();
    d.optical = sys.ioctl(fd, CDROM_GET_CAPABILITY, nullptr) >= 0;
    if (!d.optical) sys.fcntl(fd, F_SETFL, sys.fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    int lbs = 512;
    if (sys.ioctl(fd, BLKSSZGET, &lbs) < 0 || lbs < 512) lbs = 512;
    d.logicalBytes = static_cast<uint32_t>(lbs);
    if (direct) d.alignment.bytes = d.alignment.memory = static_cast<uint32_t>(lbs);
    unsigned int pbs = 0;
    if (sys.ioctl(fd, BLKPBSZGET, &pbs) < 0) pbs = 0;
    d.blockBytes = std::max<uint32_t>(uint32_t(lbs), pbs);
}

// An image file's direct-I/O alignment, as the file system tells it or
// guessed; and for direct writes, that the tail is written buffered.
APIRET LearnImageFile(Device& d, uint64_t size, bool write) {
    const int fd = d.fd.get();
    struct statx sx {};
    if (sys.statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
        if (sx.stx_dio_offset_align == 0) {
            // The file system takes no direct I/O for this file.
            sys.fcntl(fd, F_SETFL, sys.fcntl(fd, F_GETFL, 0) & ~O_DIRECT);
        } else {
            d.alignment.bytes = std::max<uint32_t>(sx.stx_dio_offset_align, 1);
            d.alignment.memory = std::max<uint32_t>(sx.stx_dio_mem_align, 1);
        }
    } else {
        // Not told: start at one sector, so that a bad sector is not
        // widened to a page, and widen when a transfer is refused.
        d.alignment.bytes = d.alignment.memory = 512;
        d.alignment.guessed = true;
    }
    d.blockBytes = std::max<uint32_t>(d.alignment.bytes, 512);
    if (write && d.alignment.bytes > 1) {
        d.fileSize = size;
        d.tailBuffered = true;
    }
    return NO_ERROR;
}

}  // namespace

APIRET OpenDevice(const Machine& machine, const std::string& path, bool write, bool direct, Device& d, bool exclusive) {
    struct stat st;
    if (sys.stat(path.c_str(), &st) < 0) return CodeFromErrno(errno, Op::Open);
    const bool blk = S_ISBLK(st.st_mode);
    if (!blk && !S_ISREG(st.st_mode)) return ERROR_INVALID_DRIVE;
    Device n;
    if (APIRET rc = OpenNode(path, blk, write, direct, exclusive, &n.fd)) return rc;
    n.path = path;
    n.machine = &machine;
    n.blockDevice = blk;
    n.writable = write;
    if (blk)
        LearnBlockDevice(n, direct);
    else if (direct)
        if (APIRET rc = LearnImageFile(n, uint64_t(st.st_size), write)) return rc;
    const int64_t size = SizeBytes(n);
    n.openSize = size > 0 ? uint64_t(size) : 0;
    if (!write && direct) ReadAheadSetUp(n);
    d = std::move(n);
    return NO_ERROR;
}

int CloseDevice(Device& d) {
    d.ra.reset();
    d.wq.reset();
    return -d.fd.Close();
}

}  // namespace lx
