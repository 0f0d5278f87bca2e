/*
 * Answers the OS/2 file, disk and timer calls from values a test puts in the global g_fake,
 * without touching a real device. Apart from DosCancelIO and the timer, a service first notes its
 * arguments in g_fake.calls, so refused calls are recorded too, then returns its configured code
 * or fills in a result. Some state carries over between calls: handles count up, scripted track
 * codes are used up, and queued track writes wait in g_fake.queued until PDSK_TAKEPHYSTRACK takes
 * them in order. FakeReset puts everything back to the defaults, so settings and calls of one test
 * do not reach the next.
 */
#include "tests/fake/fake_os2.h"

#include <chrono>
#include <cstring>
#include <utility>

FakeOs2 g_fake;

void FakeReset() { g_fake = FakeOs2{}; }

std::vector<FakeCall> FakeOs2::Calls(const std::string& service) const {
    std::vector<FakeCall> out;
    for (const auto& c : calls)
        if (c.service == service) out.push_back(c);
    return out;
}

namespace {
// The reference points into g_fake.calls and holds only until the next Record, whose push_back may
// move the entries. With recording off, callers fill one shared scratch entry instead, blanked at
// each call so a long run does not grow memory.
FakeCall& Record(const char* service) {
    if (!g_fake.record) {
        static FakeCall none;
        none = FakeCall{};
        return none;
    }
    g_fake.calls.push_back(FakeCall{});
    g_fake.calls.back().service = service;
    return g_fake.calls.back();
}
std::vector<unsigned char> Bytes(const void* p, ULONG n) {
    // A null packet gives an empty vector whatever length was passed with it.
    if (!p) return {};
    auto* b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
}
}  // namespace

APIRET DosOpen(const char* name, HFILE* phf, ULONG* action, ULONG, ULONG, ULONG flags, ULONG mode, void*) {
    FakeCall& c = Record("DosOpen");
    c.name = name;
    c.openFlags = flags;
    c.openMode = mode;
    // On a refusal neither the handle nor the action is written, and no handle number is used up.
    if (g_fake.openRc) return g_fake.openRc;
    *phf = g_fake.nextHandle++;
    if (action) *action = 1;
    return NO_ERROR;
}

APIRET DosFSCtl(void* data, ULONG cbData, ULONG* pcbData, void* parms, ULONG cbParms, ULONG* pcbParms, ULONG function,
                const char* route, HFILE hf, ULONG method) {
    FakeCall& c = Record("DosFSCtl");
    c.handle = hf;
    c.function = function;
    c.parm = Bytes(parms, cbParms);
    c.parmMax = cbParms;
    c.parmIo = pcbParms ? *pcbParms : 0;
    c.dataNull = data == nullptr;
    c.dataMax = cbData;
    // FakeCall has no flag for a null length pointer here, so all ones stands for it and a passed
    // length of 0 stays distinct.
    c.dataIo = pcbData ? *pcbData : 0xFFFFFFFF;
    c.route = method;
    c.routeNameNull = route == nullptr;
    return g_fake.fsctlRc;
}

APIRET DosSetFilePtr(HFILE hf, LONG ib, ULONG method, ULONG* actual) {
    FakeCall& c = Record("DosSetFilePtr");
    c.handle = hf;
    c.position = static_cast<ULONG>(ib);
    c.method = method;
    if (g_fake.setPtrRc) return g_fake.setPtrRc;
    *actual = g_fake.reportedPosition.value_or(static_cast<ULONG>(ib));
    return NO_ERROR;
}

APIRET DosSetFilePtrL(HFILE hf, LONGLONG ib, ULONG method, LONGLONG* actual) {
    FakeCall& c = Record("DosSetFilePtrL");
    c.handle = hf;
    // Only the low 32 bits are recorded: a seek to 0x100000200 is noted as 0x200, while the caller
    // gets the whole position back.
    c.position = static_cast<ULONG>(ib);
    c.method = method;
    if (g_fake.setPtrRc) return g_fake.setPtrRc;
    *actual = ib;
    return NO_ERROR;
}

// The buffer is left untouched; only the count is reported, the full request unless `moved` sets
// another, such as a short transfer.
APIRET DosRead(HFILE hf, void*, ULONG cb, ULONG* actual) {
    FakeCall& c = Record("DosRead");
    c.handle = hf;
    c.length = cb;
    if (g_fake.readRc) return g_fake.readRc;
    *actual = g_fake.moved.value_or(cb);
    return NO_ERROR;
}

APIRET DosWrite(HFILE hf, const void*, ULONG cb, ULONG* actual) {
    FakeCall& c = Record("DosWrite");
    c.handle = hf;
    c.length = cb;
    if (g_fake.writeRc) return g_fake.writeRc;
    *actual = g_fake.moved.value_or(cb);
    return NO_ERROR;
}

APIRET DosQueryFileInfo(HFILE hf, ULONG level, void* info, ULONG cb) {
    FakeCall& c = Record("DosQueryFileInfo");
    c.handle = hf;
    c.method = level;
    c.length = cb;
    if (g_fake.queryRc) return g_fake.queryRc;
    FILESTATUS3 fs{};
    fs.cbFile = g_fake.fileSize;
    // Copies the whole structure whatever `cb` says, so the caller's buffer must hold a full
    // FILESTATUS3; fields other than the size are zero.
    std::memcpy(info, &fs, sizeof fs);
    return NO_ERROR;
}

void DosCancelIO() { g_fake.cancelled = true; }

APIRET DosClose(HFILE hf) {
    FakeCall& c = Record("DosClose");
    c.handle = hf;
    return g_fake.closeRc;
}

// The order of the checks matters: an earlier match hides later settings, and a request that
// matches none ends at ioctlRc.
APIRET DosDevIOCtl(HFILE hf, ULONG category, ULONG function, void* parm, ULONG parmMax, ULONG* parmLen, void* data,
                   ULONG dataMax, ULONG* dataLen) {
    FakeCall& c = Record("DosDevIOCtl");
    c.handle = hf;
    c.category = category;
    c.function = function;
    // Skipped when recording is off, since the copy would cost an allocation a call only to be
    // thrown away.
    if (g_fake.record) c.parm = Bytes(parm, parmMax);
    c.parmMax = parmMax;
    c.parmLenNull = parmLen == nullptr;
    c.parmIo = parmLen ? *parmLen : 0;
    c.dataNull = data == nullptr;
    c.dataMax = dataMax;
    c.dataLenNull = dataLen == nullptr;
    c.dataIo = dataLen ? *dataLen : 0;
    if (category == IOCTL_PHYSICALDISK && function == PDSK_GETPHYSDEVICEPARAMS) {
        if (g_fake.paramsRc) return g_fake.paramsRc;
        std::memcpy(data, &g_fake.params, sizeof g_fake.params);
        return NO_ERROR;
    }
    if (category == IOCTL_PHYSICALDISK && function == PDSK_QUERYPHYSSIZE) {
        if (!g_fake.diskSectors) return ERROR_INVALID_FUNCTION;
        std::memcpy(data, &*g_fake.diskSectors, 8);
        return NO_ERROR;
    }
    // The first sector a track request names, in 64 bits.
    auto firstOf = [&]() -> uint64_t {
        // The first 9 bytes are the packet's head; the first track entry follows them directly.
        TRACKLAYOUT t{};
        std::memcpy(&t, parm, 9);
        TRACKENTRY e{};
        std::memcpy(&e, static_cast<unsigned char*>(parm) + 9, sizeof e);
        // Copies of the packed fields: a reference to one may be misaligned.
        const uint64_t perTrack = g_fake.params.cSectorsPerTrack, heads = g_fake.params.cHeads;
        const uint64_t cylinder = t.usCylinder, head = t.usHead, sector = e.usSectorNumber;
        // Sectors count from 1 within a track, hence the -1. With 255 heads and 63 sectors a
        // track, cylinder 1, head 2, sector 3 gives (1 * 255 + 2) * 63 + 3 - 1 = 16193.
        return (cylinder * heads + head) * perTrack + sector - 1;
    };
    // Tested before the script, so a write failing here uses up no scripted code. Only the
    // request's first sector counts: one that starts below the limit and runs past it does not
    // fail here.
    if (category == IOCTL_PHYSICALDISK && function == PDSK_WRITEPHYSTRACK && g_fake.failWritesFrom &&
        firstOf() >= *g_fake.failWritesFrom)
        return ERROR_WRITE_FAULT;
    if (category == IOCTL_PHYSICALDISK && function == PDSK_WRITEPHYSTRACK && !g_fake.trackScript.empty()) {
        const APIRET rc = g_fake.trackScript.front();
        g_fake.trackScript.erase(g_fake.trackScript.begin());
        return rc;
    }
    // A read brings back the zeros every write put there.
    if (category == IOCTL_PHYSICALDISK && function == PDSK_READPHYSTRACK && !g_fake.trackRc && data)
        std::memset(data, 0, dataMax);
    if (category == IOCTL_PHYSICALDISK && (function == PDSK_WRITEPHYSTRACK || function == PDSK_READPHYSTRACK))
        return g_fake.trackRc;
    // Queued writes: refused as a track is, else back at once, in order.
    if (category == IOCTL_PHYSICALDISK && function == PDSK_QUEUEPHYSTRACK) {
        // A refused request is never queued, so there is nothing to take for it later.
        if (g_fake.trackRc) return g_fake.trackRc;
        TRACKLAYOUT t{};
        std::memcpy(&t, parm, 9);
        const ULONG count = t.cSectors;
        // failWritesFrom is not looked at yet: such a write is accepted here and its fault comes
        // out when it is taken.
        g_fake.queued.push_back({firstOf(), count});
        return NO_ERROR;
    }
    if (category == IOCTL_PHYSICALDISK && function == PDSK_TAKEPHYSTRACK) {
        // With nothing queued this goes back all zeros, still with NO_ERROR.
        QUEUEDTRACK out{};
        // A nonzero first parameter byte asks to wait; a null packet means not waiting.
        const bool wait = parm && *static_cast<const unsigned char*>(parm) != 0;
        if (!g_fake.queued.empty() && g_fake.answersLate && !wait) {
            // The entry stays in the queue, so a later call that waits still gets it.
            out.ulState = QUEUED_PENDING;
        } else if (!g_fake.queued.empty()) {
            const auto [first, count] = g_fake.queued.front();
            // The exchange makes this result good for one take only; it is used up even where the
            // bad area on the next line overrides it.
            APIRET result = std::exchange(g_fake.firstQueuedResult, NO_ERROR);
            if (g_fake.failWritesFrom && first >= *g_fake.failWritesFrom) result = ERROR_WRITE_FAULT;
            // The 64-bit sector is split in two halves: 5000000000 goes back as low 705032704 and
            // high 1.
            out = {QUEUED_DONE, ULONG(first), count, result, ULONG(first >> 32)};
            g_fake.queued.erase(g_fake.queued.begin());
        }
        std::memcpy(data, &out, sizeof out);
        return NO_ERROR;
    }
    return g_fake.ioctlRc;
}

// The timer is the real one, not recorded: the calls the tests look at are
// the device's.
APIRET DosTmrQueryTime(QWORD* time) {
    const auto ns = uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    *time = {ULONG(ns), ULONG(ns >> 32)};
    return NO_ERROR;
}

// Must agree with DosTmrQueryTime, which counts nanoseconds: 1000000000 ticks a second.
APIRET DosTmrQueryFreq(ULONG* hz) {
    *hz = 1000000000u;
    return NO_ERROR;
}

APIRET DosPhysicalDisk(ULONG function, void* buf, ULONG cbBuf, void* parms, ULONG cbParms) {
    FakeCall& c = Record("DosPhysicalDisk");
    c.function = function;
    c.parm = Bytes(parms, cbParms);
    c.parmMax = cbParms;
    c.dataNull = buf == nullptr;
    c.dataMax = cbBuf;
    // Only for this function are the parameters read as text, which must end in a zero byte.
    if (function == INFO_GETIOCTLHANDLE && parms) c.name = static_cast<const char*>(parms);
    switch (function) {
    case INFO_COUNT_PARTITIONABLE_DISKS:
        if (g_fake.countRc) return g_fake.countRc;
        std::memcpy(buf, &g_fake.diskCount, 2);
        return NO_ERROR;
    case INFO_GETIOCTLHANDLE: {
        if (g_fake.getHandleRc) return g_fake.getHandleRc;
        // Drawn from the counter DosOpen uses, so the two kinds of handle do not collide while it
        // stays within 16 bits.
        USHORT h = static_cast<USHORT>(g_fake.nextHandle++);
        std::memcpy(buf, &h, 2);
        return NO_ERROR;
    }
    case INFO_FREEIOCTLHANDLE:
        return g_fake.freeRc;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}
