// A fake of the OS/2 services for the faults the real layer cannot produce on
// demand: short transfers, refused sector mode, failing closes, full tables.
// It records every call and answers with the values set in g_fake.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os2/os2.h"

struct FakeCall {
    std::string service;
    std::string name;  // DosOpen file name, DosPhysicalDisk parameter text
    HFILE handle = 0;
    ULONG openFlags = 0, openMode = 0;
    ULONG category = 0, function = 0;
    std::vector<unsigned char> parm;  // parameter packet as passed (up to its length)
    ULONG parmMax = 0, parmIo = 0;
    bool parmLenNull = false;
    bool dataNull = false;
    ULONG dataMax = 0, dataIo = 0;
    bool dataLenNull = false;
    ULONG position = 0, method = 0, length = 0;
    ULONG route = 0;  // DosFSCtl routing method
    bool routeNameNull = false;
};

struct FakeOs2 {
    bool cancelled = false;  // DosCancelIO was called
    std::vector<FakeCall> calls;
    bool record = true;  // false: a run of millions of calls keeps none
    HFILE nextHandle = 100;
    APIRET openRc = 0, fsctlRc = 0, setPtrRc = 0, readRc = 0, writeRc = 0, queryRc = 0, closeRc = 0, ioctlRc = 0;
    std::optional<ULONG> reportedPosition;  // DosSetFilePtr reports this instead
    std::optional<ULONG> moved;             // DosRead/DosWrite move this amount instead
    ULONG fileSize = 0;
    // Physical disks.
    APIRET countRc = 0, getHandleRc = 0, freeRc = 0, paramsRc = 0, trackRc = 0;
    USHORT diskCount = 1;
    DEVICEPARAMETERBLOCK params{};
    // The size PDSK_QUERYPHYSSIZE reports; unset, the request is unknown (1),
    // as on a system without it.
    std::optional<uint64_t> diskSectors;
    // Queued track writes not yet taken: first sector and count. With
    // `answersLate`, the oldest is still in flight to a look that does not
    // wait for it.
    std::vector<std::pair<uint64_t, ULONG>> queued;
    bool answersLate = false;
    // The outcome the first queued write is taken with; later ones succeed.
    APIRET firstQueuedResult = 0;
    // The codes of the track writes sent on their own, in turn; trackRc once
    // these are used up.
    std::vector<APIRET> trackScript;
    // Track writes from this sector on fail with ERROR_WRITE_FAULT, queued
    // or not: a bad area of a large disk.
    std::optional<uint64_t> failWritesFrom;

    std::vector<FakeCall> Calls(const std::string& service) const;
};

extern FakeOs2 g_fake;
void FakeReset();
