// The OS/2 services on Linux: the table of open handles behind DosOpen and
// DosPhysicalDisk, the disk's geometry, and the DosDevIOCtl categories.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <string>

#include "os2/linux/inuse/inuse.h"
#include "os2/linux/io/io.h"
#include "os2/linux/posix.h"
#include "os2/os2.h"

namespace lx {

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

// ---- Identity ---------------------------------------------------------------
// A disk of the list as it was when the operator was told of it.
struct DiskIdentity {
    std::string named;   // as the list names it
    std::string target;  // where its links led then: the name the operator is shown
    std::string path;    // what is opened: the target, or the layer's file an overlay mount shows of it
    bool exists = false;
    bool block = false;
    uint64_t dev = 0, ino = 0;  // the file's, or the node's
    uint64_t rdev = 0;          // a block device's number
    uint64_t diskseq = 0;       // a block device's disk sequence number; 0 when not told
    uint64_t bytes = 0;
    std::string name;     // a block device's kernel name
    std::string backing;  // a loop device's backing file, as sysfs shows it
};
// Resolves `named` once and keeps what it is.
DiskIdentity PinIdentity(const Machine& machine, const std::string& named);
// Whether `fd` is the disk `was` describes: empty when it is, else what
// changed ("/dev/loop10 was loop10 (7:10, diskseq 11) over /a.img, ..., it is
// now ...").
std::string IdentityChange(const Machine& machine, const DiskIdentity& was, int fd);

// ---- Handles ----------------------------------------------------------------
// An open handle: what the service was asked for, and the device.
struct Handle {
    bool used = false;
    bool physical = false;    // from DosPhysicalDisk, else from DosOpen
    bool sectorMode = false;  // DosOpen handles: positions count sectors
    bool readable = true;
    bool shareLock = false;  // holds the shared flock that stands for deny-write
    uint64_t pos = 0;        // in bytes, or in sectors in sector mode
    Geometry geo{};          // physical disks
    // A physical disk opened by a path that is not its whole disk's node:
    // that node, open only to hold the exclusive advisory lock.
    Fd lockFd;
    // A physical disk's claim, kept while it is written.
    DiskGuard guard;
    // The queued track writes whose outcomes are still to be taken: their
    // first sector and count, in order.
    std::deque<std::pair<uint64_t, ULONG>> queued;
    Device dev;
};

Handle* Lookup(HFILE h);
// A free handle, reset; 4 when the table is full.
APIRET AllocHandle(HFILE* out, Handle** h);
// Releases the handle and everything it holds.
void FreeHandle(Handle& h);

// The reason the last open refused its disk or drive as in use; empty after
// any other outcome.
std::string& Refusal();
// The disks described to the operator so far, by number ("1:" is 1).
std::map<size_t, DiskIdentity>& NamedDisks();

// What a test may see of an open handle.
struct HandleView {
    uint32_t align = 1;      // the alignment its direct I/O needs; 1 when buffered
    bool readAhead = false;  // its reads go through the read-ahead
};
// False for a handle that is not open.
bool Inspect(HFILE h, HandleView* view);

// Category dispatch for DosDevIOCtl.
APIRET DiskIOCtl(Handle& h, ULONG function, void* parm, ULONG parmLen, void* data, ULONG dataLen);
APIRET PhysIOCtl(Handle& h, ULONG function, void* parm, ULONG parmLen, void* data, ULONG dataLen);
APIRET CdromIOCtl(Handle& h, ULONG function, void* parm, ULONG parmLen, void* data, ULONG dataLen);

}  // namespace lx
