// Physical disk access: the machine's partitionable hard disks, below
// partitions and file systems, addressed by linear 512-byte sector numbers that
// the library turns into cylinder, head and sector requests.
#pragma once

#include "os2/os2.h"

struct PDskEntry;
typedef PDskEntry* PDskHandle;

APIRET PDskQueryCount(ULONG* count);
APIRET PDskOpen(ULONG disk, PDskHandle* handle);  // disk 0 is the first
APIRET PDskQueryParams(PDskHandle handle, DEVICEPARAMETERBLOCK* params);
// The disk's size in 512-byte sectors, where the platform can tell it; the
// geometry may reach past the end of the disk by less than a cylinder.
APIRET PDskQuerySize(PDskHandle handle, uint64_t* sectors);
// Why the last PDskOpen was refused with 32 (the disk in use), where the
// platform can tell: a zero-terminated phrase such as "sdb1 is mounted on
// /mnt", written only when the code is 0 and empty when nothing is known.
APIRET PDskQueryRefusal(char* text, ULONG size);
// What disk `disk` is, for the operator, before it is opened: a
// zero-terminated text naming its device or file, its kind, what a loop
// device stands on, model, serial, size, and where it is in use; written
// only when the code is 0.
APIRET PDskDescribe(ULONG disk, char* text, ULONG size);
APIRET PDskName(ULONG disk);  // kept as PDskDescribe keeps it, with no text
APIRET PDskQueryFacts(ULONG disk, char* text, ULONG size);  // a JSON object, for a record
// Whether standard output or error is the disk (or holds its bytes): the
// phrase saying which, or empty. Asked before any question is written.
APIRET PDskQueryOutputUse(ULONG disk, char* text, ULONG size);
APIRET PDskRead(PDskHandle handle, ULONG first, USHORT count, void* buffer);
APIRET PDskWrite(PDskHandle handle, ULONG first, USHORT count, const void* buffer);
// Queued writes, several in flight at once where the platform can: the
// write is sent and the call returns, waiting only while the platform's
// depth of writes is in flight; `buffer` must stay as it is until the
// write's outcome is taken. The code is 0, or that of a write refused
// before it was sent. PDskTakeWrite gives the outcomes in the order the
// writes were queued (waiting for the oldest when `wait`): the record's
// state says whether one is queued and whether it is back, and then its
// first sector, count and code.
APIRET PDskQueueWrite(PDskHandle handle, ULONG first, USHORT count, const void* buffer);
// The same with 64-bit sector numbers, for a disk past 2^32 sectors: its
// geometry addresses every sector by cylinder, head and sector all the same.
APIRET PDskRead64(PDskHandle handle, uint64_t first, USHORT count, void* buffer);
APIRET PDskWrite64(PDskHandle handle, uint64_t first, USHORT count, const void* buffer);
APIRET PDskQueueWrite64(PDskHandle handle, uint64_t first, USHORT count, const void* buffer);
APIRET PDskTakeWrite(PDskHandle handle, bool wait, QUEUEDTRACK* outcome);
APIRET PDskFlush(PDskHandle handle);  // every write landed and the device's cache written out
// Reads the stretches back, many reads in flight, and checks they are zero.
APIRET PDskCheckZeros(PDskHandle handle, const ZEROSTRETCH* stretches, ULONG count, ZEROCHECK* found);
APIRET PDskLock(PDskHandle handle);
APIRET PDskUnlock(PDskHandle handle);
APIRET PDskClose(PDskHandle handle);
