// Queued writes: several of a handle's writes in flight at once (io_uring),
// so that a device that answers each request after a millisecond or more is
// kept busy, with the outcome of each write taken in the order they were
// queued. The depth starts at 16 and adapts, up to 32 (depth.h): a write
// needs no buffer of its own, as a wipe writes one buffer of zeros. Writes
// that the ring cannot make as they are (no ring on this kernel, a buffered
// handle, one that breaks the alignment or reaches past the end of an
// image) are made the ordinary way, once the writes in flight are back, and
// their outcome is queued like the others; so is one refused with EINVAL at
// a guessed alignment, again when its outcome is taken.
#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "os2/linux/io/depth.h"
#include "os2/linux/io/io.h"
#include "os2/linux/syscalls.h"

namespace lx {
namespace {

// The depth starts at kFirstWrites where the device's queue takes them,
// never below kLeastWrites, and goes up to kMostWrites.
constexpr unsigned kLeastWrites = 8;
constexpr unsigned kFirstWrites = 16;
constexpr unsigned kMostWrites = 32;
// A system call interrupted this many times in a row is not tried again:
// the ring is given up and its writes made again the ordinary way.
constexpr int kMaxInterrupts = 100;

}  // namespace

struct WriteQueue {
    struct Entry {
        const void* buf = nullptr;
        uint64_t off = 0;
        size_t len = 0;
        int64_t result = 0;  // bytes, or -errno, once back
        bool inflight = false;
    };
    io_uring ring{};
    bool ring_ok = false;
    std::deque<Entry> entries;  // in the order queued; the front is taken next
    unsigned inflight = 0;
    DepthGauge depth;
    size_t steady = 0;       // the length of the first write: the gauge counts those
    int64_t waitedNs = 0;    // the time waited for writes since the last outcome taken
};

namespace {

// Ends the ring: the writes still in flight are made again the ordinary way
// (zeros written twice are zeros; an unknown outcome is never taken for one).
void GiveUpWriteRing(Device& d, WriteQueue& q) {
    sys.ringExit(&q.ring);
    q.ring_ok = false;
    for (WriteQueue::Entry& e : q.entries)
        if (e.inflight) {
            e.inflight = false;
            e.result = WriteAt(d, e.buf, e.len, e.off);
        }
    q.inflight = 0;
}

// Takes one completion, waiting for it when `wait`; false when none came.
bool TakeOne(Device& d, WriteQueue& q, bool wait) {
    int res = 0, rc = 0, tries = 0;
    void* data = nullptr;
    unsigned position = 0;
    do rc = sys.ringTake(&q.ring, wait, &res, &data, &position);
    while (rc == -EINTR && ++tries < kMaxInterrupts);
    if (rc == -EAGAIN && !wait) return false;
    if (rc < 0) {
        GiveUpWriteRing(d, q);
        return false;
    }
    auto* e = static_cast<WriteQueue::Entry*>(data);
    e->result = res;
    e->inflight = false;
    --q.inflight;
    return true;
}

// Waits for one completion, the time counted as waited.
void WaitOne(Device& d, WriteQueue& q) {
    const int64_t t0 = NowNs();
    TakeOne(d, q, true);
    q.waitedNs += NowNs() - t0;
}

WriteQueue* QueueOf(Device& d) {
    if (d.wq) return d.wq.get();
    auto* q = new (std::nothrow) WriteQueue;
    if (!q) return nullptr;
    q->ring_ok = sys.ringInit(kMostWrites, &q->ring) == 0;
    if (q->ring_ok && !d.machine->RingTransfers(&q->ring)) {
        sys.ringExit(&q->ring);
        q->ring_ok = false;
    }
    d.wq.reset(q);
    return q;
}

// Whether a write of [off, off + len) from `buf` goes through the ring.
bool ThroughRing(const Device& d, const WriteQueue& q, const void* buf, size_t len, uint64_t off) {
    const Alignment& a = d.alignment;
    if (!q.ring_ok || a.bytes <= 1 || a.BrokenBy(buf, len, off)) return false;
    return !(d.tailBuffered && off + len > d.fileSize);
}

}  // namespace

bool QueueWrite(Device& d, const void* buf, size_t len, uint64_t off) {
    WriteQueue* q = QueueOf(d);
    if (!q) return false;
    ReadAheadDrop(d);
    if (q->steady == 0) {
        q->steady = len;
        const unsigned most = DeviceQueueDepth(d, len, kLeastWrites, kMostWrites);
        q->depth = MakeDepthGauge(std::min(kFirstWrites, most), most);
    }
    q->entries.push_back({buf, off, len, 0, false});
    WriteQueue::Entry& e = q->entries.back();
    if (len == 0) return true;
    if (!ThroughRing(d, *q, buf, len, off)) {
        AwaitQueuedWrites(d);
        e.result = WriteAt(d, buf, len, off);
        return true;
    }
    while (q->ring_ok && q->inflight >= q->depth.depth) WaitOne(d, *q);
    ForgetSpansWrittenOver(d, off, len);
    if (q->ring_ok && sys.ringQueueWrite(&q->ring, d.fd.get(), buf, unsigned(len), off, &e)) {
        int rc, tries = 0;
        do rc = sys.ringSubmit(&q->ring);
        while (rc == -EINTR && ++tries < kMaxInterrupts);
        e.inflight = true;
        ++q->inflight;
        if (rc < 0) GiveUpWriteRing(d, *q);
        return true;
    }
    e.result = WriteAt(d, buf, len, off);
    return true;
}

bool TakeWrite(Device& d, bool wait, QueuedOutcome* out) {
    WriteQueue* q = d.wq.get();
    if (!q || q->entries.empty()) return false;
    WriteQueue::Entry& e = q->entries.front();
    while (e.inflight && q->ring_ok && TakeOne(d, *q, false)) {}
    if (e.inflight && !wait) {
        *out = {e.off, e.len, 0, false};
        return true;
    }
    while (e.inflight && q->ring_ok) WaitOne(d, *q);
    // Refused at an alignment guessed and not proven: made again the
    // ordinary way, which widens the guess where that is what the device
    // needs, and else gives the device's own answer.
    if (e.result == -EINVAL && d.alignment.guessed && !d.alignment.proven) e.result = WriteAt(d, e.buf, e.len, e.off);
    const int64_t n = e.result;
    if (n > 0) {
        d.goodOff = AlignDown(e.off, std::max<uint32_t>(d.alignment.bytes, 1));
        d.served = true;
        d.gone = false;
    }
    if (n == int64_t(q->steady) && e.len == q->steady)
        DepthServed(q->depth, e.len, q->waitedNs, NowNs());
    else
        DepthRestart(q->depth);
    q->waitedNs = 0;
    *out = {e.off, e.len, n, true};
    q->entries.pop_front();
    return true;
}

void AwaitQueuedWrites(Device& d) {
    WriteQueue* q = d.wq.get();
    while (q && q->ring_ok && q->inflight > 0) WaitOne(d, *q);
}

bool UntakenFailure(const Device& d) {
    if (!d.wq) return false;
    for (const WriteQueue::Entry& e : d.wq->entries)
        if (!e.inflight && (e.result < 0 || size_t(e.result) < e.len)) return true;
    return false;
}

void WriteQueueRelease::operator()(WriteQueue* q) const {
    // The writes still in flight end before the descriptor goes.
    while (q->ring_ok && q->inflight > 0) {
        int res = 0;
        void* data = nullptr;
        unsigned position = 0;
        if (sys.ringTake(&q->ring, true, &res, &data, &position) < 0) break;
        static_cast<WriteQueue::Entry*>(data)->inflight = false;
        --q->inflight;
    }
    if (q->ring_ok) sys.ringExit(&q->ring);
    delete q;
}

}  // namespace lx
