// OS/2 Control Program services used by the drive libraries.
//
// These are the declarations the libraries compile against; they include no
// platform header. The Linux implementation lives in os2/linux/, and tests may
// link a fake of the same functions in its place.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef ULONG APIRET;
typedef ULONG HFILE;
typedef int64_t LONGLONG;

// ---- Return codes ---------------------------------------------------------
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_INVALID_FUNCTION = 1;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_ACCESS = 12;
constexpr APIRET ERROR_INVALID_DATA = 13;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_WRITE_PROTECT = 19;
constexpr APIRET ERROR_BAD_UNIT = 20;
constexpr APIRET ERROR_NOT_READY = 21;
constexpr APIRET ERROR_BAD_COMMAND = 22;
constexpr APIRET ERROR_CRC = 23;
constexpr APIRET ERROR_BAD_LENGTH = 24;
constexpr APIRET ERROR_SEEK = 25;
constexpr APIRET ERROR_NOT_DOS_DISK = 26;
constexpr APIRET ERROR_SECTOR_NOT_FOUND = 27;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;
constexpr APIRET ERROR_LOCK_VIOLATION = 33;
constexpr APIRET ERROR_WRONG_DISK = 34;
constexpr APIRET ERROR_HANDLE_EOF = 38;
constexpr APIRET ERROR_HANDLE_DISK_FULL = 39;
constexpr APIRET ERROR_NOT_SUPPORTED = 50;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_DRIVE_LOCKED = 108;
constexpr APIRET ERROR_OPEN_FAILED = 110;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_INVALID_CATEGORY = 117;
constexpr APIRET ERROR_DIRECT_ACCESS_HANDLE = 130;
constexpr APIRET ERROR_NEGATIVE_SEEK = 131;
constexpr APIRET ERROR_SEEK_ON_DEVICE = 132;

// ---- DosOpen --------------------------------------------------------------
constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;

constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_ACCESS_MASK = 0x0007;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
constexpr ULONG OPEN_SHARE_MASK = 0x0070;
constexpr ULONG OPEN_FLAGS_RANDOMSEQUENTIAL = 0x0300;
constexpr ULONG OPEN_FLAGS_NO_CACHE = 0x1000;
constexpr ULONG OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;
constexpr ULONG OPEN_FLAGS_DASD = 0x8000;

// ---- DosSetFilePtr --------------------------------------------------------
constexpr ULONG FILE_BEGIN = 0;
constexpr ULONG FILE_CURRENT = 1;
constexpr ULONG FILE_END = 2;

// ---- DosQueryFileInfo -----------------------------------------------------
constexpr ULONG FIL_STANDARD = 1;

#pragma pack(push, 1)
// Level 1 file information: three date/time pairs, then sizes and attributes.
struct FILESTATUS3 {
    USHORT fdateCreation;
    USHORT ftimeCreation;
    USHORT fdateLastAccess;
    USHORT ftimeLastAccess;
    USHORT fdateLastWrite;
    USHORT ftimeLastWrite;
    ULONG cbFile;  // size: bytes, or sectors once the handle is in sector mode
    ULONG cbFileAlloc;
    ULONG attrFile;
};
#pragma pack(pop)
static_assert(sizeof(FILESTATUS3) == 24, "FILESTATUS3 is 24 bytes");

// Level 11: the same with 64-bit sizes, for a drive of more units than 32
// bits count (over 2 TiB in 512-byte sectors).
constexpr ULONG FIL_STANDARDL = 11;
#pragma pack(push, 1)
struct FILESTATUS3L {
    USHORT fdateCreation;
    USHORT ftimeCreation;
    USHORT fdateLastAccess;
    USHORT ftimeLastAccess;
    USHORT fdateLastWrite;
    USHORT ftimeLastWrite;
    LONGLONG cbFile;  // size: bytes, or sectors once the handle is in sector mode
    LONGLONG cbFileAlloc;
    ULONG attrFile;
};
#pragma pack(pop)
static_assert(sizeof(FILESTATUS3L) == 32, "FILESTATUS3L is 32 bytes");
static_assert(offsetof(FILESTATUS3L, cbFile) == 12, "file size sits at offset 12");
static_assert(offsetof(FILESTATUS3, cbFile) == 12, "file size sits at offset 12");

// ---- DosFSCtl -------------------------------------------------------------
constexpr ULONG FSCTL_HANDLE = 1;
constexpr ULONG FSCTL_PATHNAME = 2;
constexpr ULONG FSCTL_FSDNAME = 3;
// Switches a whole-volume handle to counting in 512-byte sectors.
constexpr ULONG FSCTL_SECTORMODE = 0x9014;
constexpr ULONG FSCTL_SECTORMODE_SIGNATURE = 0xDEADFACE;

// ---- DosDevIOCtl categories and functions ---------------------------------
constexpr ULONG IOCTL_DISK = 0x08;
constexpr ULONG DSK_LOCKDRIVE = 0x00;
constexpr ULONG DSK_UNLOCKDRIVE = 0x01;
// Not OS/2 functions: this layer's own timing of the device requests that
// read a drive. DSK_TIMEREQUESTS starts it (parameter packet a
// REQUESTTIMING: rows of ulRowSectors sectors each, ulRows of them, at most
// REQUEST_MAX_ROWS); every request from then on is charged to the rows it
// covers. DSK_QUERYREQUESTTIMES gives the times so far (data packet a
// REQUESTSUMMARY, then ulRows REQUESTROW entries).
constexpr ULONG DSK_TIMEREQUESTS = 0xE1;
constexpr ULONG DSK_QUERYREQUESTTIMES = 0xE2;
// Not an OS/2 function either: whether a file the program would write at a
// name (parameter packet: the name, zero-terminated) would replace the
// drive or anything that reaches its bytes. NO_ERROR when not; else
// ERROR_SHARING_VIOLATION, with what it would replace as the data packet (a
// zero-terminated text).
constexpr ULONG DSK_QUERYNAMEUSE = 0xE3;
constexpr ULONG REQUEST_MAX_ROWS = 4096;
// The classes of request times, in milliseconds: below 5, 20, 50, 150, 500,
// and 500 or more; the limits in microseconds.
constexpr ULONG REQUEST_CLASSES = 6;
constexpr ULONG REQUEST_CLASS_LIMITS_US[REQUEST_CLASSES - 1] = {5000, 20000, 50000, 150000, 500000};
// A request this long or longer is slow: a seek and a rotation take less
// on any healthy disk.
constexpr ULONG REQUEST_SLOW_US = 50000;

constexpr ULONG IOCTL_PHYSICALDISK = 0x09;
constexpr ULONG PDSK_LOCKPHYSDRIVE = 0x00;
constexpr ULONG PDSK_UNLOCKPHYSDRIVE = 0x01;
constexpr ULONG PDSK_WRITEPHYSTRACK = 0x44;
constexpr ULONG PDSK_GETPHYSDEVICEPARAMS = 0x63;
constexpr ULONG PDSK_READPHYSTRACK = 0x64;
// Not an OS/2 function: this layer's own request for the disk's size in
// 512-byte sectors, which a derived geometry can only approximate. Parameter
// packet one byte 0; data packet the 64-bit count, 8 bytes.
constexpr ULONG PDSK_QUERYPHYSSIZE = 0xE0;
// Not OS/2 functions: this layer's own queued track writes, several in
// flight at once. PDSK_QUEUEPHYSTRACK takes what PDSK_WRITEPHYSTRACK takes
// and returns once the write is sent, waiting while the layer's depth of
// writes is in flight; the data packet must stay as it is until the write's
// outcome is taken. It returns NO_ERROR, or the code of a write refused
// before it was sent (that write's own outcome; with 32, every write sent
// before it is back). PDSK_TAKEPHYSTRACK gives the outcomes in the order the
// writes were queued: parameter packet one byte, 1 to wait for the oldest
// write, 0 not to; data packet a QUEUEDTRACK.
constexpr ULONG PDSK_QUEUEPHYSTRACK = 0xE4;
constexpr ULONG PDSK_TAKEPHYSTRACK = 0xE5;
// Not an OS/2 function: this layer's own flush of a physical disk, what its
// close does first: every queued write landed, then the device's cache
// written out. Parameter packet one byte 0; no data packet. NO_ERROR, or the
// code of the flush (29 for a queued write that failed and was never taken).
constexpr ULONG PDSK_FLUSHPHYS = 0xE6;
// Not an OS/2 function: this layer's own read-back of a wiped disk. The
// parameter packet is a ULONG count, then that many ZEROSTRETCH records; the
// stretches are read, many reads in flight, direct, and every byte checked
// to be zero. Data packet a ZEROCHECK. NO_ERROR whatever was found (the
// ZEROCHECK says it), or the code of a packet that is not right.
constexpr ULONG PDSK_CHECKZEROS = 0xE7;
constexpr ULONG QUEUED_NONE = 0;     // no write is queued
constexpr ULONG QUEUED_PENDING = 1;  // the oldest is still in flight
constexpr ULONG QUEUED_DONE = 2;     // the oldest is back: its outcome

constexpr ULONG IOCTL_CDROMDISK = 0x80;
constexpr ULONG CDROMDISK_EJECTDISK = 0x44;
constexpr ULONG CDROMDISK_LOCKDOOR = 0x46;

#pragma pack(push, 1)
// Geometry of a physical disk, as PDSK_GETPHYSDEVICEPARAMS returns it.
struct DEVICEPARAMETERBLOCK {
    USHORT reserved1;
    USHORT cCylinders;
    USHORT cHeads;
    USHORT cSectorsPerTrack;
    USHORT reserved2;
    USHORT reserved3;
    USHORT reserved4;
    USHORT reserved5;
};

// One entry of a track table: the 1-based sector number and its size.
struct TRACKENTRY {
    USHORT usSectorNumber;
    USHORT usSectorSize;
};

// Parameter packet of a physical track transfer; TrackTable holds cSectors
// entries, so the packet is 9 + 4 * cSectors bytes long.
struct TRACKLAYOUT {
    BYTE bCommand;
    USHORT usHead;
    USHORT usCylinder;
    USHORT usFirstSector;  // index of the first track-table entry to transfer
    USHORT cSectors;
    TRACKENTRY TrackTable[1];
};

// A stretch of a disk to read back (PDSK_CHECKZEROS): 512-byte sectors.
struct ZEROSTRETCH {
    uint64_t ullFirstSector;
    uint64_t cSectors;
};
static_assert(sizeof(ZEROSTRETCH) == 16);
// What the read-back found.
struct ZEROCHECK {
    uint64_t ullFirstBad;    // the first sector not zero or not read, where fAnyBad
    uint64_t cNotZero;       // sectors read but not zero
    uint64_t cUnreadable;    // sectors that did not read
    ULONG ulFirstResult;     // the code of the first bad sector's read; 0: it read, not as zeros
    UCHAR fAnyBad;
    UCHAR fStopped;          // the device went or stopped answering: nothing read after
    UCHAR abReserved[2];
};
static_assert(sizeof(ZEROCHECK) == 32);

// The outcome of the oldest queued track write (PDSK_TAKEPHYSTRACK).
struct QUEUEDTRACK {
    ULONG ulState;        // QUEUED_NONE, QUEUED_PENDING or QUEUED_DONE
    ULONG ulFirstSector;  // its first sector, linear
    ULONG cSectors;       // and how many it wrote
    ULONG ulResult;       // its code, once done
    ULONG ulFirstSectorHigh;  // the first sector's high 32 bits, on a disk past 2^32 sectors
};

struct REQUESTTIMING {
    ULONG ulRowSectors;
    ULONG ulRows;
};

// A request's time runs from its submission, or from the completion posted
// before it where that came later, to its completion; completions posted
// together all took their group's time. The usual time is the device's
// median, in this run, for requests of the size it was asked for most.
struct REQUESTSUMMARY {
    ULONG aulClasses[REQUEST_CLASSES];  // requests by time class
    ULONG ulRows;
    ULONG ulUsualBytes;  // the size asked for most; 0 when nothing was timed
    ULONG ulUsualUs;     // its usual time
};
struct REQUESTROW {
    ULONG ulSlowestUs;     // the longest request that covered the row
    ULONG ulRequests;      // requests that covered the row
    uint64_t ullDeviceNs;  // the device's time on the bytes read well: the
                           // spans' times, shared by their bytes
    ULONG ulSlowRequests;  // of the requests, those of REQUEST_SLOW_US or more
    ULONG ulUnusual;       // of its two slowest, those that took well beyond
                           // the device's usual time for their size (0 to 2)
    uint64_t ullTimedBytes;  // bytes read well and timed
};
#pragma pack(pop)
static_assert(sizeof(DEVICEPARAMETERBLOCK) == 16, "DEVICEPARAMETERBLOCK is 16 bytes");
static_assert(offsetof(DEVICEPARAMETERBLOCK, cCylinders) == 2);
static_assert(offsetof(DEVICEPARAMETERBLOCK, cSectorsPerTrack) == 6);
static_assert(sizeof(TRACKENTRY) == 4);
static_assert(offsetof(TRACKLAYOUT, cSectors) == 7);
static_assert(offsetof(TRACKLAYOUT, TrackTable) == 9);
static_assert(sizeof(TRACKLAYOUT) == 13, "a one-sector TRACKLAYOUT is 13 bytes");
static_assert(sizeof(REQUESTROW) == 32);
static_assert(offsetof(REQUESTROW, ullDeviceNs) == 8, "the 64-bit field on 8 bytes in every row");

// ---- DosPhysicalDisk ------------------------------------------------------
constexpr ULONG INFO_COUNT_PARTITIONABLE_DISKS = 1;
constexpr ULONG INFO_GETIOCTLHANDLE = 2;
constexpr ULONG INFO_FREEIOCTLHANDLE = 3;
// Not an OS/2 function: this layer's own query of why the last
// INFO_GETIOCTLHANDLE, or DosOpen of a drive, refused its disk as in use
// (code 32), or found another disk than the one described (code 34). Data
// buffer: a zero-terminated phrase that names the device and the reason
// ("sdb1 is mounted on /mnt"; "/dev/loop10 was ... over /a.img, it is now
// ... over /b.img"), empty when there is none; no parameters.
constexpr ULONG INFO_QUERYREFUSAL = 0xE1;
// Not an OS/2 function: this layer's own description of a disk for the
// operator, before anything is opened for writing. Parameters: the disk's
// name as for INFO_GETIOCTLHANDLE ("1:"), or a drive letter and a colon
// ("D:") for the device behind that drive; data buffer: a zero-terminated
// text ("/dev/sdb: a disk, WDC WD20EZRZ, serial WD-123, 2000398934016 bytes
// (2000.4 GB)"), cut to the buffer. A disk described by its number is kept
// as it is now (links followed, its device number, diskseq and size, or its
// file's device, inode and size): INFO_GETIOCTLHANDLE then opens that disk
// and refuses with 34 whatever else the name leads to by then.
constexpr ULONG INFO_DESCRIBEDISK = 0xE2;
// Not an OS/2 function: the disk named ("1:" as parameters, no data buffer)
// kept as INFO_DESCRIBEDISK keeps it, with no text to make: for a program
// that names the disk where no operator reads the description.
constexpr ULONG INFO_NAMEDISK = 0xE3;
// Not an OS/2 function: what a record of a wipe keeps of a disk (parameters
// "1:"), as it was named: a zero-terminated JSON object in the data buffer
// (path, kind, backing, model, serial, transport, firmware, bytes, sectors,
// logical_sector_size, and "files", the [device, inode] pairs of the files
// that hold its bytes); 24 when it does not fit.
constexpr ULONG INFO_DISKFACTS = 0xE4;
// Not an OS/2 function: whether this program's standard output or error is
// the disk ("1:") or the device behind a drive letter ("D:"), or a file or
// device that holds its bytes; asked before anything is written, so that
// no question lands on a disk. Data buffer: a zero-terminated text, empty
// when neither is ("/tmp/disk.img is this program's standard output").
constexpr ULONG INFO_QUERYOUTPUTUSE = 0xE5;
// How such a phrase ends when the disk is the program's own standard output:
// the refusal is then said on standard error, never written onto the disk.
constexpr const char* REFUSAL_OWN_OUTPUT = " is this program's standard output";

// ---- Services -------------------------------------------------------------
APIRET DosOpen(const char* pszFileName, HFILE* phf, ULONG* pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, void* peaop2);

APIRET DosFSCtl(void* pData, ULONG cbData, ULONG* pcbData, void* pParms, ULONG cbParms, ULONG* pcbParms, ULONG xfsctl,
                const char* pszRoute, HFILE hFile, ULONG method);

// With FILE_BEGIN the distance is taken as an unsigned 32-bit position.
APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, ULONG* ibActual);
// The same with a 64-bit distance and position: every sector of a drive of
// more than 2^32 of them.
APIRET DosSetFilePtrL(HFILE hFile, LONGLONG ib, ULONG method, LONGLONG* ibActual);

APIRET DosRead(HFILE hFile, void* pBuffer, ULONG cbRead, ULONG* pcbActual);

APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, ULONG* pcbActual);

APIRET DosQueryFileInfo(HFILE hFile, ULONG ulInfoLevel, void* pInfo, ULONG cbInfoBuf);

APIRET DosClose(HFILE hFile);

APIRET DosDevIOCtl(HFILE hDevice, ULONG category, ULONG function, void* pParams, ULONG cbParmLenMax, ULONG* pcbParmLen,
                   void* pData, ULONG cbDataLenMax, ULONG* pcbDataLen);

APIRET DosPhysicalDisk(ULONG function, void* pBuf, ULONG cbBuf, void* pParams, ULONG cbParams);

// The timer: a count that only grows, and how many counts make a second.
// The programs' elapsed times and the layer's request times are one clock.
struct QWORD {
    ULONG ulLo;
    ULONG ulHi;
};
APIRET DosTmrQueryTime(QWORD* pqwTmrTime);
APIRET DosTmrQueryFreq(ULONG* pulTmrFreq);

// Not an OS/2 service: this layer's own, for a program that ends on a
// signal. From then on no device request is sent on any handle, and every
// transfer, the one under way too, ends at its next wait with
// ERROR_INTERRUPT, leaving the requests in flight to the kernel. Safe in a
// signal handler.
void DosCancelIO(void);
