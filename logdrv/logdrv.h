// Logical drive access: a drive A: to Z: opened as one device that covers the
// whole volume, read and written in 512-byte sectors by sector number.
#pragma once

#include "os2/os2.h"

struct LDrvEntry;
typedef LDrvEntry* LDrvHandle;

// The code for a positioning or a transfer that the system accepted but that
// ended elsewhere or moved another amount than asked.
constexpr APIRET LDRV_ERROR_MOVED = 0xFFFFFFFFu;

APIRET LDrvOpen(ULONG drive, LDrvHandle* handle);
// Why the last LDrvOpen was refused with 32 (the drive in use), where the
// platform can tell: a zero-terminated phrase such as "loop3 is this
// program's standard output", written only when the code is 0 and empty
// when nothing is known.
APIRET LDrvQueryRefusal(char* text, ULONG size);
// What the device behind drive `drive` is, for the operator, without opening
// it: a zero-terminated text such as "/dev/sdb1: a partition, 8000000 bytes
// (0.0 GB)", cut to `size`, written only on success.
APIRET LDrvDescribe(ULONG drive, char* text, ULONG size);
// Whether standard output or error is the drive's device or file (or holds
// its bytes): the phrase saying which, or empty. Asked before any question.
APIRET LDrvQueryOutputUse(ULONG drive, char* text, ULONG size);
APIRET LDrvClose(LDrvHandle handle);
APIRET LDrvQuerySize(LDrvHandle handle, ULONG* sectors);
APIRET LDrvRead(LDrvHandle handle, ULONG first, USHORT count, void* buffer);
APIRET LDrvWrite(LDrvHandle handle, ULONG first, USHORT count, const void* buffer);
// For a drive of more sectors than 32 bits count, which LDrvQuerySize
// refuses with ERROR_INVALID_PARAMETER: its size and its reads with 64-bit
// sector numbers (sector mode only).
APIRET LDrvQuerySize64(LDrvHandle handle, uint64_t* sectors);
APIRET LDrvRead64(LDrvHandle handle, uint64_t first, USHORT count, void* buffer);
APIRET LDrvLock(LDrvHandle handle);
APIRET LDrvUnlock(LDrvHandle handle);

// Request timing, this platform's own: from LDrvTimeRequests on, every
// device request that reads the drive is timed and charged to rows of
// `rowSectors` sectors, `rows` of them (at most REQUEST_MAX_ROWS).
// LDrvQueryRequestTimes writes the times so far: the summary, and its
// ulRows rows into `rows`, which holds `maxRows`; both only on success.
APIRET LDrvTimeRequests(LDrvHandle handle, ULONG rowSectors, ULONG rows);
APIRET LDrvQueryRequestTimes(LDrvHandle handle, REQUESTSUMMARY* summary, REQUESTROW* rows, ULONG maxRows);

// Whether a file the program would put at `name` (a new file renamed over
// it) would replace the drive or anything that reaches its bytes: NO_ERROR
// when not; else ERROR_SHARING_VIOLATION, and what it would replace in
// `what` (zero-terminated, cut to `size`).
APIRET LDrvQueryNameUse(LDrvHandle handle, const char* name, char* what, ULONG size);

// CD-ROM door commands on a handle from LDrvOpen.
APIRET LDrvLockCD(LDrvHandle handle);
APIRET LDrvUnlockCD(LDrvHandle handle);
APIRET LDrvEjectCD(LDrvHandle handle);
