// Opening a device or image file and moving bytes at 64-bit offsets with
// O_DIRECT. Transfers whose offset, length or buffer break the device's
// direct-I/O alignment go through an aligned bounce buffer: reads fetch the
// enclosing blocks, writes read, modify and write them.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/linux/lx.h"

namespace lx {
namespace {

uint64_t AlignDown(uint64_t v, uint64_t a) { return v - v % a; }
uint64_t AlignUp(uint64_t v, uint64_t a) { return AlignDown(v + a - 1, a); }

ssize_t PRead(int fd, void* buf, size_t len, uint64_t off) {
    return RetryOnEintr([&] { return pread(fd, buf, len, static_cast<off_t>(off)); });
}

ssize_t PWrite(int fd, const void* buf, size_t len, uint64_t off) {
    return RetryOnEintr([&] { return pwrite(fd, buf, len, static_cast<off_t>(off)); });
}

bool NeedsBounce(const Handle& h, const void* buf, size_t len, uint64_t off) {
    if (h.align <= 1) return false;
    return (reinterpret_cast<uintptr_t>(buf) % h.memAlign) != 0 || off % h.align != 0 ||
           len % h.align != 0;
}

// Makes room for `span` bytes in the bounce buffer; growing it drops the cache.
bool EnsureBounce(Handle& h, size_t span) {
    if (span <= h.bounceCap) return true;
    void* p = nullptr;
    size_t alignment = std::max<size_t>({h.align, h.memAlign, 4096});
    if (posix_memalign(&p, alignment, span) != 0) return false;
    std::free(h.bounce);
    h.bounce = static_cast<unsigned char*>(p);
    h.bounceCap = span;
    h.cacheLen = 0;
    return true;
}

bool CacheHolds(const Handle& h, uint64_t lo, uint64_t hi) {
    return h.cacheLen > 0 && lo >= h.cacheOff && hi <= h.cacheOff + h.cacheLen;
}

// After a direct transfer was refused with EINVAL at a guessed alignment, the
// next larger one is tried, up to 4096 bytes. Once the device has served a
// transfer the alignment is known to work: a later EINVAL is the device's
// answer, not the alignment's fault.
bool WidenAlignment(Handle& h) {
    if (!h.alignGuessed || h.served || h.align >= 4096) return false;
    h.align = h.memAlign = h.align * 2;
    h.cacheLen = 0;
    return true;
}

int64_t ReadOnce(Handle& h, void* buf, size_t len, uint64_t off) {
    if (len == 0) return 0;
    if (!NeedsBounce(h, buf, len, off)) {
        ssize_t n = PRead(h.fd, buf, len, off);
        return n < 0 ? -errno : n;
    }
    const uint64_t lo = AlignDown(off, h.align), hi = AlignUp(off + len, h.align);
    if (CacheHolds(h, off, off + len)) {
        std::memcpy(buf, h.bounce + (off - h.cacheOff), len);
        return static_cast<int64_t>(len);
    }
    const size_t span = static_cast<size_t>(hi - lo);
    if (!EnsureBounce(h, span)) return -ENOMEM;
    h.cacheLen = 0;
    ssize_t n = PRead(h.fd, h.bounce, span, lo);
    if (n < 0) return -errno;
    h.cacheOff = lo;
    h.cacheLen = static_cast<size_t>(n);
    const uint64_t skip = off - lo;
    const size_t moved = n > static_cast<ssize_t>(skip) ? std::min<size_t>(len, size_t(n) - skip) : 0;
    std::memcpy(buf, h.bounce + skip, moved);
    return static_cast<int64_t>(moved);
}

// Whether the aligned span of a write reaches past the end of an image file.
bool SpanPastEnd(Handle& h, uint64_t hi) {
    if (h.tailFd < 0 || hi <= h.fileSize) return false;
    struct stat st;
    if (fstat(h.fd, &st) == 0) h.fileSize = uint64_t(st.st_size);
    return hi > h.fileSize;
}

int64_t WriteOnce(Handle& h, const void* buf, size_t len, uint64_t off) {
    if (len == 0) return 0;
    if (!NeedsBounce(h, buf, len, off)) {
        // Keep the cached span true to the device.
        if (h.cacheLen > 0 && off < h.cacheOff + h.cacheLen && off + len > h.cacheOff) h.cacheLen = 0;
        ssize_t n = PWrite(h.fd, buf, len, off);
        return n < 0 ? -errno : n;
    }
    if (SpanPastEnd(h, AlignUp(off + len, h.align))) {
        // Only the bytes asked for are written, through the page cache; the
        // file keeps its length. Direct reads see them: the kernel writes
        // cached pages back before it reads around them.
        h.cacheLen = 0;
        ssize_t n = PWrite(h.tailFd, buf, len, off);
        return n < 0 ? -errno : n;
    }
    const uint64_t lo = AlignDown(off, h.align), hi = AlignUp(off + len, h.align);
    const size_t span = static_cast<size_t>(hi - lo);
    const bool partial = off != lo || off + len != hi;
    const bool cached = h.cacheOff == lo && h.cacheLen == span;
    if (!EnsureBounce(h, span)) return -ENOMEM;
    if (partial && !(cached && CacheHolds(h, lo, hi))) {
        h.cacheLen = 0;
        ssize_t n = PRead(h.fd, h.bounce, span, lo);
        if (n < 0) return -errno;
        if (static_cast<size_t>(n) < span) std::memset(h.bounce + n, 0, span - size_t(n));
    }
    h.cacheLen = 0;
    std::memcpy(h.bounce + (off - lo), buf, len);
    ssize_t n = PWrite(h.fd, h.bounce, span, lo);
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) == span) {
        h.cacheOff = lo;
        h.cacheLen = span;
    }
    const uint64_t skip = off - lo;
    return n > static_cast<ssize_t>(skip) ? static_cast<int64_t>(std::min<size_t>(len, size_t(n) - skip)) : 0;
}

}  // namespace

// An optical drive answers the first commands after a medium change with
// "not ready" and "unit attention" until the kernel has looked at the medium,
// which a blocking open makes it do. The drive was opened without blocking
// (so the door tools work with no medium), so the first failing read of a
// handle that has read nothing yet checks the medium once and is tried again.
bool RevalidateMedium(Handle& h) {
    if (!h.optical || h.served || h.revalidated) return false;
    h.revalidated = true;
    const int fd = open(h.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    h.cacheLen = 0;
    return true;
}

// A transfer refused with EINVAL at every wider alignment was refused for
// itself, not for its alignment: the guess goes back to where it was, so
// that the transfers around it are not made wider (a write of one sector
// becoming a read-modify-write of the block that holds the refused one).
void KeepAlignmentOnRefusal(Handle& h, int64_t n, uint32_t align, uint32_t memAlign) {
    if (n != -EINVAL || h.align == align) return;
    h.align = align;
    h.memAlign = memAlign;
    h.cacheLen = 0;
}

int64_t ReadDirect(Handle& h, void* buf, size_t len, uint64_t off) {
    const uint32_t align = h.align, memAlign = h.memAlign;
    int64_t n;
    for (;;) {
        n = ReadOnce(h, buf, len, off);
        if (n == -EINVAL && WidenAlignment(h)) continue;
        if (n < 0 && RevalidateMedium(h)) continue;
        break;
    }
    KeepAlignmentOnRefusal(h, n, align, memAlign);
    return n;
}

int64_t ReadAt(Handle& h, void* buf, size_t len, uint64_t off) {
    const int64_t n = h.ra ? ReadAheadRead(h, buf, len, off) : ReadDirect(h, buf, len, off);
    if (n > 0) {
        h.goodOff = AlignDown(off, std::max<uint32_t>(h.align, 1));
        h.served = true;
        h.gone = false;
    }
    return n;
}

int64_t WriteAt(Handle& h, const void* buf, size_t len, uint64_t off) {
    ReadAheadDrop(h);  // nothing read ahead may outlive a write
    const uint32_t align = h.align, memAlign = h.memAlign;
    int64_t n;
    while ((n = WriteOnce(h, buf, len, off)) == -EINVAL && WidenAlignment(h)) {
    }
    KeepAlignmentOnRefusal(h, n, align, memAlign);
    if (n > 0) {
        h.served = true;
        h.gone = false;
    }
    return n;
}

bool DeviceGone(const Handle& h) {
    // A block device that was unplugged or deleted answers its transfers with
    // EIO; it is told apart from a bad sector by its sysfs entry, which is
    // gone, or its size, which the kernel sets to 0.
    if (h.blockDevice) {
        struct stat st;
        if (fstat(h.fd, &st) < 0) return true;
        char path[64];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
        if (access(path, F_OK) < 0 && errno == ENOENT) return true;
        // A loop device whose file has gone has gone with it.
        if (LoopBackingGone(st.st_rdev, h.openSize)) return true;
    }
    // A device or image whose size cannot be read any more (a file on a
    // mount whose server died), or that shrank below what it was at the open
    // (a loop device whose file was truncated), is gone too.
    const int64_t size = SizeBytes(h);
    return size < 0 || uint64_t(size) < h.openSize;
}

bool StillAnswers(Handle& h) {
    if (!h.served || h.goodOff == UINT64_MAX) return true;
    const size_t len = std::max<uint32_t>(h.align, 512);
    void* buf = nullptr;
    if (posix_memalign(&buf, std::max<size_t>({h.memAlign, len, 4096}), len) != 0) return true;
    const ssize_t n = PRead(h.fd, buf, len, h.goodOff);
    std::free(buf);
    return n > 0;
}

APIRET TransferFailure(Handle& h, int err, Op op) {
    APIRET rc = CodeFromErrno(err, op);
    if (rc != ERROR_NOT_READY && !h.gone && DeviceGone(h)) rc = ERROR_NOT_READY;
    if (err == EINVAL && op == Op::Read && !h.gone && !StillAnswers(h)) rc = ERROR_NOT_READY;
    if (rc == ERROR_NOT_READY) h.gone = true;
    return h.gone ? ERROR_NOT_READY : rc;
}

APIRET ShortTransfer(Handle& h, uint64_t off, size_t len) {
    if (off + len <= h.openSize && (h.gone || DeviceGone(h))) {
        h.gone = true;
        return ERROR_NOT_READY;
    }
    return NO_ERROR;
}

int64_t SizeBytes(const Handle& h) {
    if (h.blockDevice) {
        uint64_t bytes = 0;
        if (ioctl(h.fd, BLKGETSIZE64, &bytes) < 0) return -errno;
        // A block device of no size has no medium (an unbound loop device, a
        // card reader without a card); an empty image file is a drive of 0.
        if (bytes == 0) return -ENOMEDIUM;
        // A whole number of logical blocks: the kernel counts the partial
        // last block of a loop device's file, which no direct read reaches.
        // One that holds less than a block is there, with no sector to read.
        int lbs = 512;
        if (ioctl(h.fd, BLKSSZGET, &lbs) == 0 && lbs > 512) bytes -= bytes % uint64_t(lbs);
        return static_cast<int64_t>(bytes);
    }
    struct stat st;
    if (fstat(h.fd, &st) < 0) return -errno;
    return st.st_size;
}

APIRET OpenDevice(const std::string& path, bool write, bool direct, Handle& h, bool exclusive) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return CodeFromErrno(errno, Op::Open);
    const bool blk = S_ISBLK(st.st_mode);
    if (!blk && !S_ISREG(st.st_mode)) return ERROR_INVALID_DRIVE;

    // Block devices open with O_NONBLOCK so that an optical drive opens with no
    // medium and with its tray out; the flag is dropped again for other disks.
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | (blk ? O_NONBLOCK : 0) | (blk && exclusive ? O_EXCL : 0);
    int fd = open(path.c_str(), flags | (direct ? O_DIRECT : 0));
    if (fd < 0 && direct && errno == EINVAL) {  // tmpfs and others refuse O_DIRECT
        direct = false;
        fd = open(path.c_str(), flags);
    }
    if (fd < 0) return CodeFromErrno(errno, Op::Open);

    if (blk && write) {
        // A read-only device is refused at the open, before any write.
        int ro = 0;
        if (ioctl(fd, BLKROGET, &ro) == 0 && ro) {
            close(fd);
            return ERROR_WRITE_PROTECT;
        }
    }
    h.fd = fd;
    h.path = path;
    h.blockDevice = blk;
    h.writable = write;
    h.align = h.memAlign = 1;
    if (blk) {
        h.optical = ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0;
        if (!h.optical) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int lbs = 512;
        if (ioctl(fd, BLKSSZGET, &lbs) < 0 || lbs < 512) lbs = 512;
        if (direct) h.align = h.memAlign = static_cast<uint32_t>(lbs);
        unsigned int pbs = 0;
        if (ioctl(fd, BLKPBSZGET, &pbs) < 0) pbs = 0;
        h.blockBytes = std::max<uint32_t>(uint32_t(lbs), pbs);
    } else if (direct) {
        struct statx sx {};
        if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
            if (sx.stx_dio_offset_align == 0) {
                // The file system takes no direct I/O for this file.
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
            } else {
                h.align = std::max<uint32_t>(sx.stx_dio_offset_align, 1);
                h.memAlign = std::max<uint32_t>(sx.stx_dio_mem_align, 1);
            }
        } else {
            // Not told: start at one sector, so that a bad sector is not
            // widened to a page, and widen when a transfer is refused.
            h.align = h.memAlign = 512;
            h.alignGuessed = true;
        }
        h.blockBytes = std::max<uint32_t>(h.align, 512);
        if (write && h.align > 1) {
            h.fileSize = uint64_t(st.st_size);
            h.tailFd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (h.tailFd < 0) {
                const APIRET rc = CodeFromErrno(errno, Op::Open);
                close(fd);
                h.fd = -1;
                return rc;
            }
        }
    }
    const int64_t size = SizeBytes(h);
    h.openSize = size > 0 ? uint64_t(size) : 0;
    if (!write && direct) ReadAheadSetUp(h);
    return NO_ERROR;
}

int CloseDevice(Handle& h) {
    ReadAheadFree(h);
    int err = 0;
    if (h.tailFd >= 0 && close(h.tailFd) < 0) err = errno;
    h.tailFd = -1;
    if (h.lockFd >= 0) close(h.lockFd);
    h.lockFd = -1;
    if (h.fd >= 0 && close(h.fd) < 0 && err == 0) err = errno;
    h.fd = -1;
    return -err;
}

}  // namespace lx
