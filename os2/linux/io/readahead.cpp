// Read-ahead for direct sequential reads on a read-only handle.
//
// A program that reads one sector per call still gets large device requests:
// once a handle reads sequentially (each read starts where the last ended),
// the layer reads a window ahead with one aligned direct request and serves
// the following reads from it. While the program consumes one window the next
// ones are already being read (io_uring), so the device's latency is
// overlapped. Windows grow from a few sectors to 1 MiB and never reach past
// the end of the device. Four are in flight at first; where the program
// waits for them and more in flight read faster (a device that answers each
// request after a millisecond or more), up to 16, as the device's queue
// allows (depth.h). A jump ends the run and drops the windows, so random
// reads stay one request each.
//
// Failures stay exact, and a failing area is touched no more than the
// report needs: each failing read may cost a real disk seconds of retries.
// A window whose request fails is read again one logical block at a time,
// many blocks in flight (Split): a bad sector then fails once more, alone,
// and is not read again, so an isolated bad sector costs two failing
// requests (its window and itself). Every block that fails keeps its own
// error, which the read of that sector then returns; the good blocks around
// it are served from their own reads. So that a sector that fails only now
// and then is not lost, the pieces of the window that hold no failed block
// are read again a few times, and the blocks of one that fails then are read
// until one fails. A window failure is never lost: one that never shows
// again is reported at the first block it could be in.
// Near a failure, single blocks are cheaper than windows: a bad sector then
// costs one failing request, not a failed window and itself. After a failure
// the reads go one block each (the ordinary way) for as long as their time
// adds up to less than a failing read took, measured on this device; then
// the windows start again (the ski-rental rule: never more than twice the
// cost of the best choice made in hindsight). A run of bad sectors thus costs
// about one failing request a sector, wherever it lies; on a drive of
// 4096-byte blocks one a bad block, its other sectors getting the error the
// ordinary path kept (blockio.cpp). The windows in flight
// when a failure shows are read all the same; so that fewer are, the reads
// within 256 MiB past a failure get two windows ahead, not four.
// What a short window brought is good; once a window fails because the
// device has gone, the windows stop and every read goes the ordinary way.
// Nothing outlives the pass: windows are dropped on a jump, on any write and
// at close, and each sector comes from the medium once on a healthy device.
#include <liburing.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "os2/linux/io/depth.h"
#include "os2/linux/io/io.h"
#include "os2/linux/syscalls.h"

namespace lx {

namespace {

constexpr size_t kFirstWindow = 4096;
constexpr size_t kMaxWindow = 1 << 20;
// Windows in the ring: one being served, the others read ahead meanwhile:
// kFirstDepth at first, up to kMaxWindows where that reads faster (the
// depth's gauge). Within kFailingReach bytes past a failure, only
// kFailingWindows: a window already in flight when the next failure comes
// is a failing read that the single blocks near that failure would have
// spared. Farther on the depth is the gauge's again, so that one bad area
// early on a large drive does not slow the rest of it.
constexpr unsigned kFirstDepth = 4;
constexpr unsigned kMaxWindows = 16;
constexpr unsigned kFailingWindows = 2;
constexpr uint64_t kFailingReach = 256ull << 20;
// The pieces of a failed window that hold no failed block are read this many
// times more, and the blocks of a piece that fails up to kBlockRounds times,
// until one fails.
constexpr size_t kPieces = 64;
constexpr unsigned kPieceRereads = 4;
constexpr unsigned kBlockRounds = 6;
// Requests of a split in the ring at once.
constexpr size_t kInFlight = 64;
// The third read in a row starts the windows: two reads that happen to be
// adjacent in a random scan do not.
constexpr unsigned kRunToStart = 2;
// The single blocks' stretch after a failure grows to at most this many
// times the failing read's cost, where the windows keep costing more.
constexpr int64_t kMaxScale = 64;

}  // namespace

// One request in the ring: its outcome, bytes or -errno, once complete.
struct Request {
    int32_t res = 0;
    bool inflight = false;
    bool givenUp = false;  // the ring went away under it: its outcome is unknown
    // What it reads and when it was sent, for the requests' times.
    uint64_t off = 0;
    uint32_t len = 0;
    int64_t sent = 0;  // ns
};

// When each completion of a ring was posted, near enough: the kernel signals
// an eventfd at every completion, and a thread of its own, woken at once,
// notes the time and how far the completion queue then reaches. A
// completion is then dated by the first note that covers it, whenever the
// program takes it from the ring.
class CompletionClock {
public:
    bool Start(io_uring& ring) {
        efd_ = eventfd(0, EFD_CLOEXEC);
        if (efd_ < 0) return false;
        if (sys.ringNotify(&ring, efd_) != 0) {
            close(efd_);
            efd_ = -1;
            return false;
        }
        ring_ = &ring;
        // The thread takes none of the process's signals: they stay the
        // program's own flow's to handle.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {}
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!thread_.joinable()) Stop();
        return thread_.joinable();
    }
    void Stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t w = write(efd_, &one, sizeof one);
            thread_.join();
        }
        if (ring_) sys.ringUnnotify(ring_);
        if (efd_ >= 0) close(efd_);
        efd_ = -1;
        ring_ = nullptr;
    }
    ~CompletionClock() { Stop(); }

    // When the completion at queue index `at` was posted: the first note
    // past it, waited for a moment (the thread was told of it and is on its
    // way); now, where none comes.
    int64_t PostedAt(unsigned at) {
        std::unique_lock<std::mutex> lock(m_);
        auto covered = [&] {
            while (!notes_.empty() && int(notes_.front().first - at) <= 0) notes_.pop_front();
            return !notes_.empty();
        };
        if (!covered() && !noted_.wait_for(lock, std::chrono::milliseconds(5), covered)) return NowNs();
        return notes_.front().second;
    }
    bool running() const { return thread_.joinable(); }

private:
    void Run() {
        for (;;) {
            uint64_t n = 0;
            if (read(efd_, &n, sizeof n) != ssize_t(sizeof n)) {
                if (errno == EINTR) continue;
                return;
            }
            if (stop_.load()) return;
            const int64_t now = NowNs();
            const unsigned tail = io_uring_smp_load_acquire(ring_->cq.ktail);
            {
                std::lock_guard<std::mutex> lock(m_);
                if (notes_.size() < 4096) notes_.push_back({tail, now});
            }
            noted_.notify_one();
        }
    }
    int efd_ = -1;
    io_uring* ring_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable noted_;
    std::deque<std::pair<unsigned, int64_t>> notes_;  // (queue tail then, ns)
};

struct ReadAhead {
    struct Window {
        unsigned char* buf = nullptr;
        // After a failure: per logical block, the bytes its read brought or
        // -errno; empty while the window's one request covers it.
        std::vector<int32_t> blocks;
        uint64_t off = 0;
        size_t asked = 0;  // length of the request
        size_t valid = 0;  // bytes it brought, once complete
        Request req;
        // Its request came back and was checked: whole, or read again in
        // pieces (`blocks`). Until then each read waits for it.
        bool settled = false;
    };
    io_uring ring{};
    bool ring_ok = false;
    void* mem = nullptr;  // the windows' buffers, one mapping
    size_t memLen = 0;
    Window w[kMaxWindows];
    struct FailedWindow {
        Request pieces[kPieces];           // the pieces of a failed window...
        Request blocks[kMaxWindow / 512];  // ...and its blocks
    } split;
    unsigned head = 0;                 // w[head] is served...
    unsigned count = 0;                // ...and the count - 1 after it are read ahead
    uint64_t next = UINT64_MAX;        // where a sequential read starts
    unsigned run = 0;                  // sequential reads in a row
    size_t size = kFirstWindow;        // length of the next window
    uint64_t end = 0;                  // the device's size; windows stay below it
    bool stopped = false;              // the device went away once: no more windows
    // Near a failure: reads go one block each until their time adds up to
    // `budget` nanoseconds (what a failing read took here, times `scale`).
    struct NearFailure {
        bool single = false;
        int64_t budget = 0;
        // The price of each way, as observed: what the single blocks took a
        // byte, and from where and when the windows started again after
        // them. A window failing again where the windows cost more a byte
        // than the singles did (failures everywhere, each cheap) doubles the
        // singles' stretch; one where they cost less halves it again.
        int64_t scale = 1;
        int64_t singleNs = 0;
        uint64_t singleBytes = 0;
        uint64_t restartOff = UINT64_MAX;
        int64_t restartNs = 0;
        uint64_t failEnd = UINT64_MAX;  // where the last failed read ended; none yet
    } near;
    // While the device's requests are timed (the map).
    struct Timed {
        RequestTimes* times = nullptr;  // the device's
        CompletionClock clock;          // when each completion was posted
        // The completions of one look at the ring, each with when it was posted.
        RequestTimes::Completed batch[kMaxWindows + kInFlight];
        int64_t posted[kMaxWindows + kInFlight];
        size_t seen = 0;
    } timed;
    // The windows kept in flight while no read has failed, and the time
    // the program waited for the one it serves.
    DepthGauge depth = MakeDepthGauge(kFirstDepth, kMaxWindows);
    int64_t waitedNs = 0;

    Window& At(unsigned i) { return w[(head + i) % kMaxWindows]; }
};

namespace {

// Whether `off` lies within kFailingReach past the last failure (or before
// it, where a run went back).
bool NearFailure(const ReadAhead& ra, uint64_t off) {
    return ra.near.failEnd != UINT64_MAX && off < ra.near.failEnd + kFailingReach;
}

// OS2_READAHEAD switches the read-ahead off with any usual spelling of off,
// in any case: off, 0, no, n, false, disable, disabled.
bool Disabled() {
    const char* v = std::getenv("OS2_READAHEAD");
    if (!v) return false;
    for (const char* off : {"off", "0", "no", "n", "false", "disable", "disabled"})
        if (strcasecmp(v, off) == 0) return true;
    return false;
}

// A system call interrupted this many times in a row is not tried again: the
// ring is given up and the reads go the ordinary way.
constexpr int kMaxInterrupts = 100;

// Queues a read into the ring; false when the ring cannot take it.
bool QueueRead(ReadAhead& ra, int fd, void* buf, size_t len, uint64_t off, Request& r) {
    if (!ra.ring_ok || IoCancelled() || !sys.ringQueueRead(&ra.ring, fd, buf, unsigned(len), off, &r)) return false;
    r.inflight = true;
    r.off = off;
    r.len = uint32_t(len);
    if (ra.timed.times) r.sent = NowNs();
    return true;
}

// Gives the ring up: its requests' fate is unknown, so every one counts as
// failed and is read again the ordinary way.
void GiveUpReadRing(ReadAhead& ra) {
    ra.timed.clock.Stop();
    sys.ringExit(&ra.ring);
    ra.ring_ok = false;
    for (ReadAhead::Window& x : ra.w)
        if (x.req.inflight) x.req = {-EIO, false, true};
    for (Request& x : ra.split.pieces)
        if (x.inflight) x = {-EIO, false, true};
    for (Request& x : ra.split.blocks)
        if (x.inflight) x = {-EIO, false, true};
}

// Records the outcome of a completion taken from the ring, the
// `position`th of its queue, in its request.
void NoteCompletion(ReadAhead& ra, int res, void* data, unsigned position) {
    auto* done = static_cast<Request*>(data);
    if (ra.timed.times && ra.timed.seen < kMaxWindows + kInFlight) {
        ra.timed.posted[ra.timed.seen] = ra.timed.clock.running() ? ra.timed.clock.PostedAt(position) : 0;
        ra.timed.batch[ra.timed.seen++] = {done->off, done->len, done->sent, res};
    }
    *done = {res, false};
}

// Takes the next completion, waiting for it when `wait`: 0, or -errno
// (-EAGAIN when none is there).
int Take(ReadAhead& ra, bool wait) {
    int res = 0;
    void* data = nullptr;
    unsigned position = 0;
    const int rc = sys.ringTake(&ra.ring, wait, &res, &data, &position);
    if (rc == 0) NoteCompletion(ra, res, data, position);
    return rc;
}

// Charges the completions just taken: each group posted at one moment
// together at that moment; without the clock, all of them together now.
void Charge(ReadAhead& ra) {
    if (!ra.timed.times || ra.timed.seen == 0) {
        ra.timed.seen = 0;
        return;
    }
    if (!ra.timed.clock.running()) {
        ra.timed.times->Done(ra.timed.batch, ra.timed.seen, NowNs());
        ra.timed.seen = 0;
        return;
    }
    // The queue is posted in order: no completion before the one ahead of it.
    for (size_t i = 1; i < ra.timed.seen; ++i) ra.timed.posted[i] = std::max(ra.timed.posted[i], ra.timed.posted[i - 1]);
    for (size_t i = 0; i < ra.timed.seen;) {
        size_t j = i + 1;
        while (j < ra.timed.seen && ra.timed.posted[j] == ra.timed.posted[i]) ++j;
        ra.timed.times->Done(ra.timed.batch + i, j - i, ra.timed.posted[i]);
        i = j;
    }
    ra.timed.seen = 0;
}

// Records and charges every completion that is there already, without
// waiting.
void Drain(ReadAhead& ra) {
    while (ra.ring_ok && Take(ra, false) == 0) {}
    Charge(ra);
}

// Waits for a request, recording the outcome of every completion on the way.
void Reap(ReadAhead& ra, Request& r) {
    while (r.inflight) {
        int rc, tries = 0;
        do rc = Take(ra, true);
        while (rc == -EINTR && !IoCancelled() && ++tries < kMaxInterrupts);
        // The program ends: what is in flight is left to the kernel.
        if (rc < 0 || IoCancelled()) {
            GiveUpReadRing(ra);
            return;
        }
        // The one the wait returned for completed first, just now: it is
        // charged alone; those that came after it share what little time
        // has passed since.
        Charge(ra);
        Drain(ra);
    }
}

// Sends what was queued; when the kernel does not take it all, the ring is
// given up.
void Submit(ReadAhead& ra) {
    if (!ra.ring_ok) return;
    int rc, tries = 0;
    do rc = sys.ringSubmit(&ra.ring);
    while (rc == -EINTR && ++tries < kMaxInterrupts);
    if (rc < 0) GiveUpReadRing(ra);
}

// Reads a window: queued in the ring, or made here without one.
void Issue(Device& d, ReadAhead::Window& w, uint64_t off, size_t len) {
    ReadAhead& ra = *d.ra;
    w.off = off;
    w.asked = len;
    w.valid = 0;
    w.settled = false;
    if (QueueRead(ra, d.fd.get(), w.buf, len, off, w.req)) return;
    const ssize_t n = TimedPRead(d, w.buf, len, off);
    w.req = {n >= 0 ? int32_t(n) : -errno, false};
}

// Waits for a window's request; true when it brought every byte asked for,
// up to the end of the device.
bool Complete(ReadAhead& ra, ReadAhead::Window& w) {
    Reap(ra, w.req);
    if (w.req.res < 0) {
        w.valid = 0;
        return false;
    }
    w.valid = size_t(w.req.res);
    const uint64_t expected = std::min<uint64_t>(w.asked, ra.end > w.off ? ra.end - w.off : 0);
    return w.valid >= expected && w.valid > 0;
}

void Drop(ReadAhead& ra) {
    for (ReadAhead::Window& w : ra.w) {
        Reap(ra, w.req);
        w.settled = false;
        w.valid = 0;
        w.blocks.clear();
    }
    ra.count = 0;
    DepthRestart(ra.depth);
}

// Records the outcome of reading the blocks [first, first + n) of a window
// with one request that brought `got` bytes or failed with -errno.
void Record(ReadAhead::Window& w, size_t block, size_t first, size_t n, int64_t got) {
    for (size_t i = 0; i < n; ++i)
        w.blocks[first + i] =
            got < 0 ? int32_t(got) : int32_t(std::min<int64_t>(block, std::max<int64_t>(got - int64_t(i * block), 0)));
}

// Reads [at, at + len) of a window in units of `unit` bytes (the last may be
// shorter), the outcome of unit i in reqs[i]. Neighbouring units are never in
// flight together: the block layer would merge them into one request, which
// one bad sector fails whole. The even units go first, the odd ones once
// they are back; up to kInFlight at a time. With `wanted`, only the units it
// marks are read.
void ReadUnits(Device& d, ReadAhead::Window& w, size_t at, size_t len, size_t unit, Request* reqs,
               const bool* wanted = nullptr) {
    ReadAhead& ra = *d.ra;
    const size_t n = (len + unit - 1) / unit;
    auto direct = [&](size_t i) {
        const size_t from = at + i * unit, bytes = std::min(unit, at + len - from);
        reqs[i] = {int32_t(ReadDirect(d, w.buf + from, bytes, w.off + from)), false, false};
    };
    for (size_t pass = 0; pass < 2; ++pass) {
        size_t queued = pass, reaped = pass;
        while (reaped < n) {
            bool sent = false;
            for (; queued < n && (queued - reaped) / 2 < kInFlight; queued += 2) {
                const size_t from = at + queued * unit, bytes = std::min(unit, at + len - from);
                if (wanted && !wanted[queued])
                    reqs[queued] = {};
                else if (QueueRead(ra, d.fd.get(), w.buf + from, bytes, w.off + from, reqs[queued]))
                    sent = true;
                else
                    direct(queued);
            }
            if (sent) Submit(ra);
            // The oldest, and every one behind it that is back already.
            Reap(ra, reqs[reaped]);
            Drain(ra);
            do {
                // The ring went away under it: read the ordinary way, never
                // taken for the device's answer.
                if (reqs[reaped].givenUp) direct(reaped);
                reaped += 2;
            } while (reaped < queued && !reqs[reaped].inflight);
        }
    }
}

// Reads the blocks of [at, at + n) of a window on their own and records the
// outcome of every one, or with `onlyFailures` only a failure (a block that
// read well before stays good unless this read fails). True when one failed.
bool ReadBlocks(Device& d, ReadAhead::Window& w, size_t at, size_t n, bool onlyFailures) {
    ReadAhead& ra = *d.ra;
    const size_t block = d.alignment.bytes;
    ReadUnits(d, w, at, n, block, ra.split.blocks);
    bool failed = false;
    for (size_t b = 0; b * block < n; ++b) {
        int64_t got = ra.split.blocks[b].res;
        // Before the device has served a transfer, a failing block goes the
        // ordinary way where that may still widen a guessed alignment or
        // look at a changed medium; otherwise its error is the answer.
        if (got < 0 && ((d.alignment.guessed && !d.alignment.proven) || (d.optical && !d.served)))
            got = ReadDirect(d, w.buf + at + b * block, std::min(block, n - b * block), w.off + at + b * block);
        if (!onlyFailures || got < 0) Record(w, block, at / block + b, 1, got);
        // A short block (the end of a file) is an answer, not a failure.
        failed = failed || got < 0;
    }
    return failed;
}

// Reads [from, len) of a failed window again and records each logical
// block's outcome; the blocks before `from` are recorded already. Every block
// is read once on its own, so a bad sector fails once more and alone, and is
// not read again. A sector that fails only now and then must not vanish from
// the report, though one read of it may well succeed: the pieces that hold no
// failed block, which all read well, are read kPieceRereads times more, and
// the blocks of a piece that fails up to kBlockRounds times until one fails.
// A block is bad when any read of it failed. On a disk whose bad sectors stay
// bad, the rereads touch good sectors only. When no block failed at all, the
// window's failure (`err`, a negative errno; 0 for a short window, which is no
// failure) never showed again: it is recorded at the first block of the
// piece that failed again, or else of the range, so the report keeps it.
// Returns the blocks that failed.
size_t Split(Device& d, ReadAhead::Window& w, size_t from, size_t len, int32_t err) {
    ReadAhead& ra = *d.ra;
    const size_t block = d.alignment.bytes;
    ReadBlocks(d, w, from, len - from, false);
    const size_t piece = AlignUp((len - from + kPieces - 1) / kPieces, block);
    const size_t nPieces = (len - from + piece - 1) / piece;
    bool clean[kPieces];
    size_t failures = 0;
    for (size_t p = 0; p < nPieces; ++p) {
        const size_t at = from + p * piece, n = std::min(piece, len - at);
        clean[p] = true;
        for (size_t b = at / block; b * block < at + n; ++b) clean[p] = clean[p] && w.blocks[b] >= 0;
    }
    size_t suspect = SIZE_MAX;  // the first piece that failed again, whole
    for (unsigned round = 0; round < kPieceRereads; ++round) {
        // Only the clean pieces are asked for; the others stand idle.
        bool any = false;
        for (size_t p = 0; p < nPieces; ++p) any = any || clean[p];
        if (!any) break;
        ReadUnits(d, w, from, len - from, piece, ra.split.pieces, clean);
        for (size_t p = 0; p < nPieces; ++p) {
            const size_t at = from + p * piece, n = std::min(piece, len - at);
            if (!clean[p] || size_t(std::max(ra.split.pieces[p].res, 0)) == n) continue;
            clean[p] = false;
            if (suspect == SIZE_MAX) suspect = at;
            for (unsigned r = 0; r < kBlockRounds; ++r)
                if (ReadBlocks(d, w, at, n, true)) break;
        }
    }
    for (size_t b = from / block; b * block < len; ++b) failures += w.blocks[b] < 0;
    if (failures == 0 && err < 0) {
        Record(w, block, (suspect == SIZE_MAX ? from : suspect) / block, 1, err);
        failures = 1;
    }
    return failures;
}

// Serves a read from a window that failed and was split: the bytes of its
// good blocks, the error of a bad one, or a short count where a block was
// short, as the ordinary path would have answered.
int64_t ServeSplit(Device& d, const ReadAhead::Window& w, void* buf, size_t len, uint64_t off) {
    const size_t block = d.alignment.bytes;
    size_t done = 0;
    while (done < len) {
        const uint64_t at = off + done;
        const size_t i = size_t(at - w.off) / block;
        const int32_t r = w.blocks[i];
        if (r < 0) return done > 0 ? int64_t(done) : int64_t(r);
        const size_t inBlock = size_t(at - w.off) % block;
        if (size_t(r) <= inBlock) break;  // short: nothing here
        const size_t take = std::min(len - done, size_t(r) - inBlock);
        std::memcpy(static_cast<unsigned char*>(buf) + done, w.buf + (at - w.off), take);
        done += take;
        if (size_t(r) < block) break;
    }
    return int64_t(done);
}

// Keeps the ring full: windows behind the last one, each twice as long as the
// one before up to the largest, until the end of the device. Each is sent on
// its own, so the block layer does not merge neighbouring windows into one
// request that a single bad sector would fail whole.
void TopUp(Device& d) {
    ReadAhead& ra = *d.ra;
    while (ra.count > 0 && !ra.near.single) {
        const ReadAhead::Window& last = ra.At(ra.count - 1);
        const uint64_t off = last.off + last.asked;
        if (ra.count >= (NearFailure(ra, off) ? kFailingWindows : ra.depth.depth)) return;
        if (off >= ra.end) return;
        ra.size = std::min(ra.size * 2, kMaxWindow);
        const size_t len = size_t(std::min<uint64_t>(ra.size, AlignUp(ra.end - off, d.alignment.bytes)));
        Issue(d, ra.At(ra.count), off, len);
        Submit(ra);
        ++ra.count;
    }
}

// Starts the ring at the read (off, len): where the device has not been read
// yet, behind the block the ordinary path read last, so no block is read
// twice. Returns false when that block holds the whole read; it is copied.
bool Start(Device& d, void* buf, size_t len, uint64_t off) {
    ReadAhead& ra = *d.ra;
    uint64_t start = AlignDown(off, d.alignment.bytes);
    if (d.cacheLen > 0 && off >= d.cacheOff && off < d.cacheOff + d.cacheLen) {
        if (off + len <= d.cacheOff + d.cacheLen) {
            std::memcpy(buf, d.bounce.get() + (off - d.cacheOff), len);
            return false;
        }
        start = d.cacheOff + d.cacheLen;
    }
    ra.head = 0;
    ra.size = std::max<size_t>(ra.size, AlignUp(off + len - start, d.alignment.bytes));
    // The first window ends on a boundary of its size, so the windows behind
    // it start on page boundaries too, as the file systems under image files
    // and loop devices like them.
    const uint64_t stop =
        std::min<uint64_t>({AlignUp(start + ra.size, kFirstWindow), AlignUp(ra.end, d.alignment.bytes),
                            start + kMaxWindow});  // never more than a window's buffer
    const size_t want = size_t(stop - start);
    Issue(d, ra.At(0), start, want);
    Submit(ra);
    ra.count = 1;
    return true;
}

// A failure at `end` (where the failed read ends): when the windows had
// started again after single blocks, their price up to here (the time since,
// the failure's handling included, a byte) against the singles' sets how
// long the next single stretch is. The singles' account starts anew.
void Price(ReadAhead& ra, uint64_t end) {
    if (ra.near.restartOff != UINT64_MAX && ra.near.singleBytes > 0 && end > ra.near.restartOff) {
        const double windows = double(NowNs() - ra.near.restartNs) / double(end - ra.near.restartOff);
        const double singles = double(ra.near.singleNs) / double(ra.near.singleBytes);
        ra.near.scale = windows > singles ? std::min(ra.near.scale * 2, kMaxScale) : std::max<int64_t>(ra.near.scale / 2, 1);
    }
    ra.near.restartOff = UINT64_MAX;
    ra.near.singleNs = 0;
    ra.near.singleBytes = 0;
}

// Single blocks from now on, for `ns` of the failure's cost, scaled; the
// failure ended at `end`.
void GoSingle(ReadAhead& ra, int64_t ns, uint64_t end) {
    ra.near.single = true;
    ra.near.failEnd = end;
    ra.near.budget = ns * ra.near.scale;
}

// A read the ordinary way, timed for the rule near failures: a failure starts
// the single blocks with what it took as their budget, and each good read
// spends its time of it; once spent, the windows may start again.
int64_t ReadOutsideWindows(Device& d, void* buf, size_t len, uint64_t off) {
    ReadAhead& ra = *d.ra;
    const int64_t t0 = NowNs();
    const int64_t r = ReadDirect(d, buf, len, off);
    const int64_t ns = NowNs() - t0;
    if (r < 0) {
        Price(ra, off + len);
        GoSingle(ra, ns, off + len);
    } else if (ra.near.single) {
        ra.near.singleNs += ns;
        ra.near.singleBytes += uint64_t(r);
        if ((ra.near.budget -= ns) <= 0) {
            ra.near.single = false;
            ra.size = kFirstWindow;
            ra.near.restartOff = off + len;
            ra.near.restartNs = t0 + ns;
        }
    }
    return r;
}

// A window whose request failed or came back short. What a short window
// brought is good. The rest of it, or all of a failed one, to its last block
// (a piece that ended at the end of a file would break the direct-I/O
// alignment), is read again block by block. The windows in flight behind it
// go on; no new one is sent while single blocks cost less than a failing
// read, measured as the split's time over the blocks that failed in it (bad
// sectors come in groups). False when the device has gone instead: the
// window's failure, or its blocks' (a server dying behind a loop device
// fails them for that, not for bad sectors), was the device's loss.
bool RereadFailedWindow(Device& d, ReadAhead::Window& w) {
    ReadAhead& ra = *d.ra;
    if (MarkIfGone(d, w.req.res < 0 ? -w.req.res : 0, Op::Read)) return false;
    const size_t upTo = w.asked, block = d.alignment.bytes;
    const size_t good = w.req.res > 0 ? size_t(AlignDown(uint64_t(w.req.res), block)) : 0;
    w.blocks.assign((upTo + block - 1) / block, 0);
    Record(w, block, 0, good / block, int64_t(good));
    const int64_t t0 = NowNs();
    const size_t failures = Split(d, w, good, upTo, w.req.res < 0 ? w.req.res : 0);
    const int64_t ns = NowNs() - t0;
    const auto failed = std::find_if(w.blocks.begin(), w.blocks.end(), [](int32_t b) { return b < 0; });
    if (failed != w.blocks.end() && MarkIfGone(d, -*failed, Op::Read)) return false;
    if (failures > 0) {
        Price(ra, w.off + upTo);
        GoSingle(ra, ns / int64_t(failures), w.off + upTo);
    }
    ra.size = kFirstWindow;
    w.valid = upTo;
    return true;
}

// A window served out: counted by the depth's gauge away from a failure,
// where it was of the largest size, unsplit.
void Served(ReadAhead& ra, const ReadAhead::Window& w) {
    if (NearFailure(ra, w.off)) {
        DepthRestart(ra.depth);
        return;
    }
    if (w.asked != kMaxWindow || !w.blocks.empty()) {
        DepthRestart(ra.depth);
        return;
    }
    DepthServed(ra.depth, w.valid, ra.waitedNs, NowNs());
}

}  // namespace

void ReadAheadSetUp(Device& d) {
    // Blocks of at least 512 bytes: a failed window then never has more
    // blocks a piece than ra.split.blocks holds.
    if (d.writable || d.alignment.bytes < 512 || Disabled()) return;
    auto* ra = new (std::nothrow) ReadAhead;
    if (!ra) return;
    // The windows' buffers lie in one mapping on a 2 MiB boundary, which the
    // kernel may back with huge pages: their first use then costs two page
    // faults instead of a thousand.
    constexpr size_t kHuge = 2 << 20, kAll = kMaxWindows * kMaxWindow;
    void* mem = mmap(nullptr, kAll + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        delete ra;
        return;
    }
    // The slack before and after the aligned part goes back at once.
    auto* raw = static_cast<unsigned char*>(mem);
    auto* base = reinterpret_cast<unsigned char*>(AlignUp(reinterpret_cast<uintptr_t>(raw), kHuge));
    if (base > raw) munmap(raw, size_t(base - raw));
    if (raw + kHuge > base) munmap(base + kAll, size_t(raw + kHuge - base));
    ra->mem = base;
    ra->memLen = kAll;
    madvise(base, kAll, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
    for (unsigned i = 0; i < kMaxWindows; ++i) ra->w[i].buf = base + i * kMaxWindow;
    // Room for every window and the requests of a split at once. A ring
    // without the read operation (kernels before 5.6) would fail every
    // request: the reads then go without it.
    ra->ring_ok = sys.ringInit(kMaxWindows + kInFlight, &ra->ring) == 0;
    if (ra->ring_ok && !d.machine->RingTransfers(&ra->ring)) {
        sys.ringExit(&ra->ring);
        ra->ring_ok = false;
    }
    ra->end = d.openSize;
    ra->depth = MakeDepthGauge(kFirstDepth, DeviceQueueDepth(d, kMaxWindow, kFirstDepth, kMaxWindows));
    d.ra.reset(ra);
}

void ReadAheadRelease::operator()(ReadAhead* ra) const {
    Drop(*ra);
    ra->timed.clock.Stop();
    if (ra->ring_ok) sys.ringExit(&ra->ring);
    munmap(ra->mem, ra->memLen);
    delete ra;
}

void ReadAheadDrop(Device& d) {
    if (!d.ra) return;
    Drop(*d.ra);
    d.ra->next = UINT64_MAX;
    d.ra->run = 0;
}

int64_t ReadAheadRead(Device& d, void* buf, size_t len, uint64_t off) {
    ReadAhead& ra = *d.ra;
    if (off == ra.next) {
        ++ra.run;
    } else {
        Drop(ra);
        ra.run = 0;
        ra.size = kFirstWindow;
        ra.near.single = false;
    }
    ra.next = off + len;
    // Short runs, large requests and the end of the device go the ordinary
    // way, one request each; so does every read once the device has gone.
    if (d.gone) Drop(ra);
    if (ra.run < kRunToStart || len == 0 || len > kMaxWindow / 2 || off + len > ra.end || d.gone || ra.stopped)
        return ReadOutsideWindows(d, buf, len, off);

    for (;;) {
        if (ra.count == 0 && ra.near.single) return ReadOutsideWindows(d, buf, len, off);
        if (ra.count == 0 && !Start(d, buf, len, off)) return int64_t(len);
        ReadAhead::Window& w = ra.At(0);
        if (off < w.off) {  // cannot happen in a run; read it the ordinary way
            Drop(ra);
            return ReadDirect(d, buf, len, off);
        }
        if (!w.settled) {
            // Whether the program waits for this window: the device, not the
            // program, sets the pace (what is back already is taken first).
            if (w.req.inflight && ra.ring_ok) {
                while (w.req.inflight && Take(ra, false) == 0) {}
                Charge(ra);
            }
            const int64_t t0 = w.req.inflight ? NowNs() : 0;
            const bool whole = Complete(ra, w);
            ra.waitedNs = t0 != 0 ? NowNs() - t0 : 0;
            if (!whole && !RereadFailedWindow(d, w)) {
                // The device stopped answering, went away or shrank: from
                // here on every read goes the ordinary way, one request
                // each, so the scan reports what one without the read-ahead
                // reports, line for line.
                Drop(ra);
                ra.stopped = true;
                return ReadDirect(d, buf, len, off);
            }
            w.settled = true;
        }
        TopUp(d);
        if (off + len <= w.off + w.valid) {
            if (!w.blocks.empty()) return ServeSplit(d, w, buf, len, off);
            std::memcpy(buf, w.buf + (off - w.off), len);
            return int64_t(len);
        }
        // Served out: the next window takes its place. While the requests
        // are timed, the ring is looked at here too (no system call), so a
        // completion is seen within a window's reads, not only when waited
        // for.
        if (ra.timed.times) Drain(ra);
        Served(ra, w);
        w.settled = false;
        w.blocks.clear();
        ra.head = (ra.head + 1) % kMaxWindows;
        --ra.count;
    }
}

void TimeRequests(Device& d, uint64_t rowBytes, size_t rows) {
    d.times = std::make_unique<RequestTimes>();
    d.times->Start(rowBytes, rows);
    if (d.ra) {
        d.ra->timed.times = d.times.get();
        if (d.ra->ring_ok) d.ra->timed.clock.Start(d.ra->ring);
    }
}

}  // namespace lx
