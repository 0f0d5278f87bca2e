// Internals of the Linux implementation of the OS/2 services. Nothing outside
// os2/linux/ and the layer's own tests includes this.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os2/linux/machine.h"
#include "os2/os2.h"

namespace lx {

// Calls `f` again while it fails with EINTR (a result of -1 and errno EINTR),
// as every system call the layer makes on a descriptor is.
template <typename F>
auto RetryOnEintr(F f) -> decltype(f()) {
    decltype(f()) r;
    do r = f();
    while (r == -1 && errno == EINTR);
    return r;
}

// ---- errno to OS/2 return code ------------------------------------------
enum class Op { Open, Read, Write, Flush, Close, Lock, Door, Other };
APIRET CodeFromErrno(int err, Op op);

// ---- Geometry -------------------------------------------------------------
struct Geometry {
    USHORT cylinders;
    USHORT heads;
    USHORT sectors;
};
// A geometry with C, H, S in 1..65535 for a disk of `totalSectors` whose
// blocks are `blockSectors` sectors: the track is large (128 KiB to 2 MiB
// where the disk is larger) and a whole number of blocks; C × H × S is the
// size exactly where a track of that kind allows it, else it reaches past the
// end by less than a cylinder. The product may exceed 32 bits: it describes
// the whole disk. A disk under one sector gets 0 cylinders.
Geometry DeriveGeometry(uint64_t totalSectors, uint32_t blockSectors);

// ---- Open devices ---------------------------------------------------------
struct ReadAhead;

struct Handle {
    bool used = false;
    bool physical = false;     // from DosPhysicalDisk, else from DosOpen
    bool sectorMode = false;
    bool writable = false;
    bool readable = true;
    bool blockDevice = false;
    bool optical = false;
    bool shareLock = false;    // holds the shared flock that stands for deny-write
    int fd = -1;
    // Image files opened for direct writes: a second descriptor without
    // O_DIRECT, for writes whose aligned span would reach past the end of
    // the file (a direct write of the whole block would lengthen it).
    int tailFd = -1;
    // A physical disk opened by a path that is not its whole disk's node: that
    // node, open only to hold the exclusive advisory lock until the close.
    int lockFd = -1;
    uint64_t fileSize = 0;     // regular files: the size at open
    uint64_t openSize = 0;     // the size of the device or file at open, in bytes
    ULONG pos = 0;             // in bytes, or in sectors in sector mode
    uint32_t align = 1;        // offset/length alignment direct I/O needs; 1 when buffered
    uint32_t memAlign = 1;     // buffer alignment direct I/O needs
    uint32_t blockBytes = 512; // the device's physical block, or the file's direct-I/O block
    bool alignGuessed = false; // the file system did not tell: widen on EINVAL...
    bool served = false;       // ...but only until the device has completed a transfer
    uint64_t goodOff = UINT64_MAX;  // an aligned block the device last read, to ask it again
    bool revalidated = false;  // an optical drive's medium was checked again once
    bool gone = false;         // the last failure said the device stopped answering
    std::string path;
    ReadAhead* ra = nullptr;   // read-ahead of a read-only direct handle, or none
    Geometry geo{};
    // Bounce buffer for transfers that break the alignment. It also holds the
    // last aligned span read, [cacheOff, cacheOff + cacheLen), so the sectors
    // of one large block are read from the device once.
    unsigned char* bounce = nullptr;
    size_t bounceCap = 0;
    uint64_t cacheOff = 0;
    size_t cacheLen = 0;
};

Handle* Lookup(HFILE h);

// Aligned transfers: bytes moved (a short count at the end of the device), or
// -errno. ReadAt serves sequential reads from the read-ahead where the handle
// has one; ReadDirect makes the one request itself.
int64_t ReadAt(Handle& h, void* buf, size_t len, uint64_t off);
int64_t ReadDirect(Handle& h, void* buf, size_t len, uint64_t off);
int64_t WriteAt(Handle& h, const void* buf, size_t len, uint64_t off);

// Read-ahead (readahead.cpp): set up for a read-only handle with direct I/O
// unless OS2_READAHEAD says off (off, 0, no, n, false, disable or disabled,
// in any case); dropped on writes; freed by CloseDevice, before the
// descriptor closes.
void ReadAheadSetUp(Handle& h);
// Whether an io_uring ring (an io_uring*) offers the read operation: the
// ring's probe. Tests may put a probe of their own here.
extern bool (*g_ringReads)(void* ring);
void ReadAheadDrop(Handle& h);
void ReadAheadFree(Handle& h);
int64_t ReadAheadRead(Handle& h, void* buf, size_t len, uint64_t off);

// The code of a failed transfer. Once the device has stopped answering (21),
// whatever it answers next (EIO, EINVAL from a dead connection) is 21 too,
// until a transfer succeeds again: a vanished device is not a run of bad
// sectors or of refused requests.
APIRET TransferFailure(Handle& h, int err, Op op);

// Whether the device has gone: a block device unplugged, a size that can no
// longer be read, or one smaller than at the open.
bool DeviceGone(const Handle& h);

// Whether a loop device (or a partition of one) of `bytes` bytes stands on a
// file that has gone: one that can no longer be reached (the FUSE server
// behind it died: ENOTCONN; its mount went: ENOENT), or that is now shorter
// than the device (truncated, the device not yet refreshed).
bool LoopBackingGone(uint64_t dev, uint64_t bytes);

// After an EINVAL on a handle that has served reads: whether the device still
// reads the block it last read. One that refuses even that (a dead
// connection answers EINVAL to everything) has stopped answering.
bool StillAnswers(Handle& h);

// A transfer inside the size at open that moved less than asked: 21 when the
// device has gone (a loop device whose file was truncated reads 0 bytes),
// else 0 and the short count stands.
APIRET ShortTransfer(Handle& h, uint64_t off, size_t len);

// Size of the open device or file in bytes, or -errno; -ENOMEDIUM for a block
// device of size 0.
int64_t SizeBytes(const Handle& h);

// Opens `path` and fills the alignment facts of `h`; returns 0 or an OS/2 code.
// `exclusive` claims a block device for this process alone (O_EXCL): the open
// fails with 32 while it or a partition of it is mounted, is swap, or is held
// by another exclusive opener. Image files are opened as they are.
APIRET OpenDevice(const std::string& path, bool write, bool direct, Handle& h, bool exclusive = false);

// ---- Disks in use -----------------------------------------------------------
// What another process's use of a disk is checked against: block devices by
// number, an image file by its device and inode, and nodes (device and inode
// of the node itself) that locks may name.
struct UseTarget {
    std::set<uint64_t> devs;
    bool file = false;
    uint64_t fileDev = 0, fileIno = 0;
    std::vector<std::pair<uint64_t, uint64_t>> nodes;
};
// Another process's use: a lock (`lock`) or a descriptor open for writing.
struct OtherUse {
    bool lock = false;
    long pid = 0;          // 0 when the holder cannot be told
    std::string program;   // its name, from /proc/PID/comm
    uint64_t dev = 0;      // the block device it holds, where it is one
};
// Whether a process other than this one has the target open for writing
// (found first), or holds a lock of any kind on it (flock, POSIX, OFD).
// Readers without a lock are no use. `procRoot` is normally "/proc".
bool FindOtherUse(const UseTarget& target, const std::string& procRoot, OtherUse* out);

// Makes sure a physical disk just claimed (OpenDevice with `exclusive`) may be
// written, and takes the exclusive advisory lock on it (and on its whole
// disk's node) until the close. 32 when a device stands on it or on a
// partition overlapping it (holders, loop devices backed by it, found by
// identity), when an overlapping partition of the same disk is mounted, swap
// or claimed by another program, when another process has any of them open
// for writing, when standard input, output or error is the disk, such a
// partition or a device stacked on it, or when another process holds a lock
// on any of them for longer than kLockWaitMs (a passing probe, as udev makes
// after every writer closes a disk, is waited out). An image file is in use
// when a loop device is backed by it, another process writes or locks it, or
// a standard stream is that file. `why` gets one phrase naming the device and
// the reason ("sdb1 is mounted on /mnt").
constexpr int kLockWaitMs = 5000;
APIRET ClaimDisk(Handle& h, std::string* why);

// Why a disk whose exclusive open was refused is in use: the same reasons as
// ClaimDisk, looked for without claiming or locking anything; "NAME is
// claimed by another program" where none shows.
std::string WhyInUse(const std::string& path);

// The reason the last INFO_GETIOCTLHANDLE refused its disk as in use; empty
// after any other outcome.
extern std::string g_refusal;

// Closes the descriptors of an open handle; returns 0 or -errno of the close.
int CloseDevice(Handle& h);

// Category dispatch for DosDevIOCtl.
APIRET DiskIOCtl(Handle& h, ULONG function, void* parm, ULONG parmLen, void* data,
                 ULONG dataLen);
APIRET PhysIOCtl(Handle& h, ULONG function, void* parm, ULONG parmLen, void* data,
                 ULONG dataLen);
APIRET CdromIOCtl(Handle& h, ULONG function, void* parm, ULONG parmLen, void* data,
                  ULONG dataLen);

// Handle table management, shared by DosOpen and DosPhysicalDisk.
APIRET AllocHandle(HFILE* out, Handle** h);
void FreeHandle(Handle& h);

}  // namespace lx
