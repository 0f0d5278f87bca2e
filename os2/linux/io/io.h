// Device I/O: an open block device or image file, and aligned transfers at
// 64-bit offsets on it, with direct I/O, a bounce buffer for what breaks the
// alignment, and read-ahead for sequential reads. Also the one judgement of
// whether a failed transfer means the device has gone.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os2/linux/codes/codes.h"
#include "os2/linux/machine/machine.h"
#include "os2/linux/posix.h"
#include "os2/os2.h"

namespace lx {

struct ReadAhead;
// Ends the read-ahead's requests and frees it (readahead.cpp).
struct ReadAheadRelease {
    void operator()(ReadAhead* ra) const;
};
struct WriteQueue;
// Waits for the queued writes in flight and frees the queue (writequeue.cpp).
struct WriteQueueRelease {
    void operator()(WriteQueue* q) const;
};

// The times of the device requests that read a handle, when asked for
// (timing.cpp): rows of equal runs of sectors, fixed in number, each with
// the slowest request that covered it, how many did, and the device's time
// on the bytes it read well; and the requests by time class.
//
// A request's own time runs from the later of its submission and the last
// completion, posted before its own, of a request submitted before it, to
// its completion: on a device that serves one request at a time (a hard
// disk, a drive that retries) that is the time the device spent on it, and
// a request it served out of turn does not make the one it passed look
// quick. Completions posted together (a device or a kernel that posts them
// in batches, within a millisecond) all took the time since the one before,
// however they were looked at. Each time is judged against the device's own usual time for a
// request of its size in this run: a row's slowest requests that took
// kUnusual times that, and REQUEST_SLOW_US or more, are unusual.
//
// A row's rate is the device's throughput over a span: consecutive groups
// that took kSpanNs or more in all and include a request submitted after
// the span began (so the requests that were in flight together at its start
// are in it), the span's time spread over the bytes read well in it. A
// group that took kAloneNs or more on its own (nothing was delivered for
// that long) is a span of its own, its time shared by its requests' own
// times, and the span before it is closed first where
// it holds a request sent after it began; else (a batch posted the moment
// before, after the same wait) it joins. A span shorter than kSpanNs is
// charged no faster than the device's best span of kSpanNs and more.
// Failed requests carry no rate: the bytes read well in a group with one,
// if any, are a span of their own.
// The read-ahead dates each completion by when the kernel posted it (its
// ring signals an eventfd that a thread of its own waits on), not when the
// program next looks.
struct RequestTimes {
    struct Completed {
        uint64_t off;
        uint32_t len;
        int64_t sent;     // ns
        int32_t res = 0;  // bytes read, or -errno
    };
    static constexpr int64_t kSpanNs = 50000000;
    // A group that took this long while nothing else came back is a stall:
    // a span of its own, never spread over the bytes around it.
    static constexpr int64_t kAloneNs = 20000000;
    // Completions posted less than kBatchNs after a group's first are of it.
    static constexpr int64_t kBatchNs = 1000000;
    static constexpr unsigned kUnusual = 4;
    // Requests are judged against the usual time of their size (sizes by
    // powers of two from 512 bytes) where that has kUsualSamples, else
    // against the nearest size that has: a larger one's time as it is, a
    // smaller one's scaled up by the sizes (generous both ways).
    static constexpr size_t kSizes = 16, kBins = 160;
    static constexpr uint32_t kUsualSamples = 8;

    // Starts timing into `rows` rows of `rowBytes` bytes each.
    void Start(uint64_t rowBytes, size_t rows);
    // Requests seen complete together at `posted`.
    void Done(const Completed* done, size_t n, int64_t posted);
    // The times so far, as if the run ended now (what is still open
    // settled, each row's slowest requests judged): the summary and up to
    // `n` rows.
    void Report(REQUESTSUMMARY* sum, REQUESTROW* rows, size_t n) const;

    struct Slow {
        ULONG us = 0;
        uint8_t size = 0;
    };
    struct Span {
        int64_t ns = 0;
        uint64_t bytes = 0;
        int64_t began = 0;     // when its first group's time began
        bool covered = false;  // holds a request sent after that
        uint64_t early = 0;    // of its bytes, those of requests sent before it began
        std::vector<std::pair<uint64_t, uint64_t>> parts;  // (row, bytes read well)
    };
    struct Group {
        int64_t posted = 0, last = 0;  // its first post, and its last
        std::vector<Completed> members;
    };
    struct State {
        uint64_t rowBytes = 0;
        std::vector<REQUESTROW> rows;
        std::vector<std::array<Slow, 2>> slowest;  // each row's two slowest requests
        ULONG classes[REQUEST_CLASSES] = {};
        uint32_t hist[kSizes][kBins] = {};
        uint32_t counts[kSizes] = {};
        bool settledAny = false;
        // The submission and post of the last completions settled, for the
        // requests' own times (more than are ever in flight).
        std::array<std::pair<int64_t, int64_t>, 128> recent{};
        size_t recentNext = 0;
        int64_t lastPosted = 0;  // the last group settled
        double best = 0;         // bytes a ns of the fastest whole span
        uint64_t spanBytes = 0, spanNs = 0;  // of all the spans closed
        Group pending;
        Span open;
    };

private:
    State s_;
    // Done comes from the reading thread, Report from any.
    mutable std::mutex m_;
};
// Whether DosCancelIO was called (CancelIO): no device request may be sent.
bool IoCancelled();
void CancelIO();

// The steady clock in nanoseconds, as the times are kept: the seam's
// (sys.clockNs), so a test's clock moves every reading of it.
int64_t NowNs();

// The alignment direct transfers need, in their offset and length and in
// memory, and how it is known. The kernel tells it (a block device's
// logical block, a file system's statx), or, for an image whose file system
// tells nothing, it is guessed: one sector at first, widened on EINVAL (to
// 4096 bytes at most) until a transfer that needed the guess succeeded,
// which proves it: one whose offset or length is off twice the alignment (a
// track on a 2 MiB boundary proves nothing about 512 bytes). Once proven,
// an EINVAL is the device's answer. A transfer that failed at a widened
// guess that it did not prove puts the guess back, whatever the error was,
// so the transfers around a bad sector are not made wider.
struct Alignment {
    uint32_t bytes = 1;   // offset and length; 1 when buffered
    uint32_t memory = 1;  // buffer
    bool guessed = false;
    bool proven = false;

    // Whether a transfer of `len` bytes at `off` from `buf` breaks it.
    bool BrokenBy(const void* buf, size_t len, uint64_t off) const {
        if (bytes <= 1) return false;
        return reinterpret_cast<uintptr_t>(buf) % memory != 0 || off % bytes != 0 || len % bytes != 0;
    }
    // After an EINVAL: the next larger guess; false when there is none.
    bool Widen() {
        if (!guessed || proven || bytes >= 4096) return false;
        bytes = memory = bytes * 2;
        return true;
    }
    // A direct transfer of [off, off + len) succeeded.
    void Succeeded(uint64_t off, size_t len) {
        const uint64_t twice = uint64_t(bytes) * 2;
        if (bytes > 1 && (off % twice != 0 || len % twice != 0)) proven = true;
    }
    // After a transfer begun at `before` ended with `n`: the guess it widened
    // and did not prove goes back. True when it changed.
    bool UndoUnproven(const Alignment& before, int64_t n) {
        if (n >= 0 || bytes == before.bytes) return false;
        bytes = before.bytes;
        memory = before.memory;
        return true;
    }
};

// An open device or image file. Its owners close and free it: the
// read-ahead first, then the buffer, then the descriptors.
struct Device {
    // ---- What is open, and how.
    const Machine* machine = nullptr;  // the machine it is on, asked when it may have gone
    Fd fd;
    // Image files opened for direct writes: writes whose aligned span would
    // reach past the end of the file (a direct write of the whole block
    // would lengthen it) go through the page cache.
    bool tailBuffered = false;
    std::string path;
    bool blockDevice = false;
    bool optical = false;
    bool writable = false;
    uint64_t openSize = 0;  // the size of the device or file at open, in bytes
    uint64_t fileSize = 0;  // regular files: the size as last seen

    // ---- Direct I/O.
    Alignment alignment;
    uint32_t blockBytes = 512;    // the device's physical block, or the file's direct-I/O block
    uint32_t logicalBytes = 512;  // a block device's logical block, read once at open

    // ---- What the device has done so far.
    bool served = false;            // it has completed a transfer
    uint64_t goodOff = UINT64_MAX;  // an aligned block it last read or wrote, to ask it again
    bool revalidated = false;       // an optical drive's medium was checked again once
    bool gone = false;              // the last failure said it stopped answering

    // ---- Bounce buffer for transfers that break the alignment. It also
    // holds the last aligned span read, [cacheOff, cacheOff + cacheLen), so
    // the sectors of one large block are read from the device once.
    AlignedBytes bounce;
    size_t bounceCap = 0;
    uint64_t cacheOff = 0;
    size_t cacheLen = 0;
    // The last aligned span whose read failed with a medium error, and that
    // error (-errno): its other sectors get the same answer without asking
    // the device again, as a good span's come from the cache. A block fails
    // whole; reading it once for each of its sectors would only add failing
    // requests, each of which may cost a failing disk seconds of retries.
    uint64_t failedOff = 0;
    size_t failedLen = 0;
    int failedErr = 0;

    // ---- The requests' times, once asked for.
    std::unique_ptr<RequestTimes> times;

    // ---- Read-ahead of a read-only direct device, or none. Last, so that
    // it ends before the buffer and the descriptor go.
    std::unique_ptr<ReadAhead, ReadAheadRelease> ra;
    // ---- Queued writes, once a write was queued; they too end before the
    // descriptor goes.
    std::unique_ptr<WriteQueue, WriteQueueRelease> wq;
};

// Opens `path` into `d` (written only on success); returns 0 or an OS/2 code.
// `exclusive` claims a block device for this process alone (O_EXCL): the
// open fails with 32 while it or a partition of it is mounted, is swap, or
// is held by another exclusive opener. Image files are opened as they are.
APIRET OpenDevice(const Machine& machine, const std::string& path, bool write, bool direct, Device& d,
                  bool exclusive = false);

// Ends the read-ahead and closes the descriptors; 0 or -errno of a close.
int CloseDevice(Device& d);

// Size of the open device or file in bytes, or -errno; -ENOMEDIUM for a block
// device of size 0.
int64_t SizeBytes(const Device& d);

// Aligned transfers: bytes moved (a short count at the end of the device), or
// -errno. ReadAt serves sequential reads from the read-ahead where the device
// has one; ReadDirect makes the one request itself.
int64_t ReadAt(Device& d, void* buf, size_t len, uint64_t off);
int64_t ReadDirect(Device& d, void* buf, size_t len, uint64_t off);
// Forgets the span the bounce buffer holds, and the failed one: the device
// is to be asked again.
inline void ForgetSpans(Device& d) {
    d.cacheLen = 0;
    d.failedLen = 0;
}
// A write of [off, off + len) on its way: the cached span, where it
// overlaps, is no longer the device's, and the failed one may be mended.
inline void ForgetSpansWrittenOver(Device& d, uint64_t off, size_t len) {
    if (d.cacheLen > 0 && off < d.cacheOff + d.cacheLen && off + len > d.cacheOff) d.cacheLen = 0;
    d.failedLen = 0;
}
int64_t WriteAt(Device& d, const void* buf, size_t len, uint64_t off);

// ---- Helpers of the transfers and the read-ahead (blockio.cpp) ----------------
inline uint64_t AlignDown(uint64_t v, uint64_t a) { return v - v % a; }
inline uint64_t AlignUp(uint64_t v, uint64_t a) { return AlignDown(v + a - 1, a); }
// pread at a 64-bit offset, tried again when interrupted: bytes or -1.
ssize_t PRead(int fd, void* buf, size_t len, uint64_t off);
// PRead of the device, one device request, timed when the device's requests
// are.
ssize_t TimedPRead(Device& d, void* buf, size_t len, uint64_t off);

// ---- The device has gone -------------------------------------------------
// Judges whether a failed or short transfer means the device has gone, and
// records the verdict in d.gone (it may read the device to ask), rather than
// a bad sector or a refused request; `err` is the failure's errno, 0 for a
// short count. It has gone when the error says so (a dead connection, a
// device taken away), when sysfs no longer has it, when its size can no
// longer be read or has shrunk since the open, when a loop device's file
// can no longer be reached or is shorter than the device, or after an
// EINVAL to a read when it no longer reads even the block it last read.
// Once gone it stays gone (whatever it answers next: EIO, EINVAL from a dead
// connection) until a transfer succeeds again. Every path that reports a
// failure asks this, the read-ahead included.
bool MarkIfGone(Device& d, int err, Op op);

// The code of a failed transfer: 21 when the device has gone, else the
// errno's own.
APIRET TransferFailure(Device& d, int err, Op op);

// A transfer inside the size at open that moved less than asked: 21 when the
// device has gone (a loop device whose file was truncated reads 0 bytes),
// else 0 and the short count stands.
APIRET ShortTransfer(Device& d, uint64_t off, size_t len);

// ---- A wipe's read-back (readback.cpp) -----------------------------------------
// What reading stretches back found: the first sector that is not zero or
// does not read (and its read's code, 0 for one that reads), how many of
// each, and whether the device went or stopped answering (nothing read after).
struct ZeroCheck {
    bool anyBad = false;
    uint64_t firstBad = 0;
    APIRET firstRc = 0;
    uint64_t notZero = 0, unreadable = 0;
    bool gone = false;
};
// Reads [first, first + count) of 512-byte sectors for each stretch, many
// reads in flight, direct, and checks every byte is zero.
void CheckZeros(Device& d, const std::vector<std::pair<uint64_t, uint64_t>>& stretches, ZeroCheck* out);

// ---- Read-ahead (readahead.cpp) --------------------------------------------
// Set up for a read-only device with direct I/O unless OS2_READAHEAD says off
// (off, 0, no, n, false, disable or disabled, in any case); dropped on
// writes.
void ReadAheadSetUp(Device& d);

void ReadAheadDrop(Device& d);
int64_t ReadAheadRead(Device& d, void* buf, size_t len, uint64_t off);
// Times every device request that reads `d` from now on, into `rows` rows of
// `rowBytes` bytes each.
void TimeRequests(Device& d, uint64_t rowBytes, size_t rows);

// ---- Queued writes (writequeue.cpp) -----------------------------------------
// Sends a write of [off, off + len) from `buf`, which stays as it is until
// the write's outcome is taken; waits while the queue's depth of writes is
// in flight. False when no queue could be had: nothing was written.
bool QueueWrite(Device& d, const void* buf, size_t len, uint64_t off);
// The oldest queued write: where it wrote, and once `done` its outcome,
// bytes written or -errno. With `wait` it waits for it. False when none
// is queued.
struct QueuedOutcome {
    uint64_t off;
    size_t len;
    int64_t result;
    bool done;
};
bool TakeWrite(Device& d, bool wait, QueuedOutcome* out);
// Waits for every queued write in flight; their outcomes stay to be taken.
void AwaitQueuedWrites(Device& d);
// Whether a queued write's outcome failed and is still to be taken.
bool UntakenFailure(const Device& d);

}  // namespace lx
