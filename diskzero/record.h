// The record of a wipe a program asks for with DISKZERO_RECORD=PATH: which
// disk was wiped, how and with what result, in JSON, written also when the
// wipe failed or was interrupted.
#pragma once

#include <cstdint>
#include <string>

#include "os2/os2.h"

struct WipeRecord {
    std::string facts;   // what the layer tells of the disk, a JSON object
    std::string verify;  // the read-back asked for: off, sample or all
    int64_t startMs = 0, endMs = 0;  // the calendar time, milliseconds since 1970
    uint64_t elapsedMs = 0;          // the wipe's own time, as the report counts it
    uint64_t sectors = 0;            // the sectors to wipe
    uint64_t zeroed = 0;             // the sectors known to be zero
    // complete, interrupted, failed, verification failed, or not started
    std::string result = "not started";
    bool hasSector = false;
    uint64_t sector = 0;  // where it stopped, failed or the read-back first failed
    ULONG rc = NO_ERROR;  // the code it ended with
    std::string readBack;  // what the read-back found, as it said it
    bool readBackTimed = false;
    uint64_t readBackMs = 0;  // the read-back's own time, where it was made
};

// The path asked for, or null.
const char* RecordPath();
// Milliseconds since 1970, by the calendar clock.
int64_t RecordNowMs();
// Whether `path` is one of the files that hold the disk's bytes, by the
// identities the facts list: a record there would replace the disk.
bool RecordOnTheDisk(const std::string& facts, const std::string& path);
// Writes the record to RecordPath() as a new file renamed into place, never
// through a link nor onto a device; NO_ERROR, or 29 with the reason said.
ULONG WriteRecord(const WipeRecord& r);
