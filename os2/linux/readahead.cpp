// Read-ahead for direct sequential reads on a read-only handle.
//
// A program that reads one sector per call still gets large device requests:
// once a handle reads sequentially (each read starts where the last ended),
// the layer reads a window ahead with one aligned direct request and serves
// the following reads from it. While the program consumes one window the next
// is already being read (io_uring), so the device's latency is overlapped.
// Windows grow from a few sectors to 512 KiB and never reach past the end
// of the device. A jump ends the run and drops the windows, so random reads stay
// one request each.
//
// Failures stay exact: a window whose request fails or comes back short is
// read again in 64 pieces, each piece that fails in 64 again, down to single
// logical blocks. Every block that fails on its own keeps its own error, which
// the read of that sector then returns; the good blocks around it are served
// from the pieces that succeeded. A bad sector costs three failing requests
// (its window, its piece, itself), which matters on a real disk where each
// failing read may take seconds, and some fast good ones, not a request per
// block of its window. Windows start small again after it. Nothing outlives the pass:
// windows are dropped on a jump, on any write and at close, and each sector
// comes from the medium once on a healthy device.
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "os2/linux/lx.h"

namespace lx {

namespace {

constexpr size_t kFirstWindow = 4096;
constexpr size_t kMaxWindow = 1 << 19;
// Windows in the ring: one being served, the others read ahead meanwhile.
constexpr unsigned kWindows = 8;
// A failed window is read again in this many pieces, and so on down.
constexpr size_t kPieces = 64;
// The third read in a row starts the windows: two reads that happen to be
// adjacent in a random scan do not.
constexpr unsigned kRunToStart = 2;

uint64_t AlignDown(uint64_t v, uint64_t a) { return v - v % a; }
uint64_t AlignUp(uint64_t v, uint64_t a) { return AlignDown(v + a - 1, a); }

}  // namespace

struct ReadAhead {
    struct Window {
        unsigned char* buf = nullptr;
        // After a failure: per logical block, the bytes its read brought or
        // -errno; empty while the window's one request covers it.
        std::vector<int32_t> blocks;
        uint64_t off = 0;
        size_t asked = 0;    // length of the request
        size_t valid = 0;    // bytes it brought, once complete
        bool inflight = false;
        bool ready = false;  // complete and not failed
    };
    io_uring ring{};
    bool ring_ok = false;
    Window w[kWindows];
    unsigned head = 0;                 // w[head] is served...
    unsigned count = 0;                // ...and the count - 1 after it are read ahead
    uint64_t next = UINT64_MAX;        // where a sequential read starts
    unsigned run = 0;                  // sequential reads in a row
    size_t size = kFirstWindow;        // length of the next window
    uint64_t end = 0;                  // the device's size; windows stay below it

    Window& At(unsigned i) { return w[(head + i) % kWindows]; }
};

namespace {

bool Disabled() {
    const char* v = std::getenv("OS2_READAHEAD");
    return v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0 || std::strcmp(v, "no") == 0);
}

// Sends the request for a window; without io_uring the read is made here.
void Issue(Handle& h, ReadAhead::Window& w, uint64_t off, size_t len) {
    ReadAhead& ra = *h.ra;
    w.off = off;
    w.asked = len;
    w.valid = 0;
    w.ready = false;
    if (ra.ring_ok) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ra.ring)) {
            io_uring_prep_read(sqe, h.fd, w.buf, unsigned(len), off);
            io_uring_sqe_set_data(sqe, &w);
            if (io_uring_submit(&ra.ring) == 1) {
                w.inflight = true;
                return;
            }
        }
    }
    ssize_t n;
    do n = pread(h.fd, w.buf, len, off_t(off));
    while (n < 0 && errno == EINTR);
    w.inflight = false;
    w.ready = n >= 0;
    w.valid = n >= 0 ? size_t(n) : 0;
}

// Waits for a window's request; true when it brought every byte asked for,
// up to the end of the device.
bool Complete(ReadAhead& ra, ReadAhead::Window& w) {
    while (w.inflight) {
        io_uring_cqe* cqe = nullptr;
        int rc;
        do rc = io_uring_wait_cqe(&ra.ring, &cqe);
        while (rc == -EINTR);
        if (rc < 0) {
            // The ring itself failed; its requests' fate is unknown, so every
            // window counts as failed and is read again the ordinary way.
            io_uring_queue_exit(&ra.ring);
            ra.ring_ok = false;
            for (ReadAhead::Window& x : ra.w) x.inflight = x.ready = false;
            return false;
        }
        auto* done = static_cast<ReadAhead::Window*>(io_uring_cqe_get_data(cqe));
        const int res = cqe->res;
        io_uring_cqe_seen(&ra.ring, cqe);
        done->inflight = false;
        done->ready = res >= 0;
        done->valid = res >= 0 ? size_t(res) : 0;
    }
    if (!w.ready) return false;
    const uint64_t expected = std::min<uint64_t>(w.asked, ra.end > w.off ? ra.end - w.off : 0);
    return w.valid >= expected && w.valid > 0;
}

void Drop(ReadAhead& ra) {
    for (ReadAhead::Window& w : ra.w) {
        if (w.inflight) Complete(ra, w);
        w.ready = false;
        w.valid = 0;
        w.blocks.clear();
    }
    ra.count = 0;
}

// Reads [off, off + len) of a failed window again, in pieces where it fails,
// and records each logical block's outcome.
void Split(Handle& h, ReadAhead::Window& w, uint64_t off, size_t len) {
    const size_t block = h.align;
    const size_t first = size_t(off - w.off) / block, n = (len + block - 1) / block;
    const int64_t got = ReadDirect(h, w.buf + (off - w.off), len, off);
    if (got == int64_t(len) || n == 1) {
        // One block: its outcome as the ordinary path gives it.
        for (size_t i = 0; i < n; ++i)
            w.blocks[first + i] = got < 0 ? int32_t(got) : int32_t(std::min<int64_t>(block, std::max<int64_t>(got - int64_t(i * block), 0)));
        return;
    }
    const size_t piece = std::max<size_t>(n / kPieces, 1) * block;
    for (size_t at = 0; at < len; at += piece) Split(h, w, off + at, std::min(piece, len - at));
}

// Serves a read from a window that failed and was split: the bytes of its
// good blocks, the error of a bad one, or a short count where a block was
// short, as the ordinary path would have answered.
int64_t ServeSplit(Handle& h, const ReadAhead::Window& w, void* buf, size_t len, uint64_t off) {
    const size_t block = h.align;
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
// one before up to the largest, until the end of the device.
void TopUp(Handle& h) {
    ReadAhead& ra = *h.ra;
    while (ra.count > 0 && ra.count < kWindows) {
        const ReadAhead::Window& last = ra.At(ra.count - 1);
        const uint64_t off = last.off + last.asked;
        if (off >= ra.end) return;
        ra.size = std::min(ra.size * 2, kMaxWindow);
        const size_t len = size_t(std::min<uint64_t>(ra.size, AlignUp(ra.end - off, h.align)));
        Issue(h, ra.At(ra.count), off, len);
        ++ra.count;
    }
}

// Starts the ring at the read (off, len): where the device has not been read
// yet, behind the block the ordinary path read last, so no block is read
// twice. Returns false when that block holds the whole read; it is copied.
bool Start(Handle& h, void* buf, size_t len, uint64_t off) {
    ReadAhead& ra = *h.ra;
    uint64_t start = AlignDown(off, h.align);
    if (h.cacheLen > 0 && off >= h.cacheOff && off < h.cacheOff + h.cacheLen) {
        if (off + len <= h.cacheOff + h.cacheLen) {
            std::memcpy(buf, h.bounce + (off - h.cacheOff), len);
            return false;
        }
        start = h.cacheOff + h.cacheLen;
    }
    ra.head = 0;
    ra.size = std::max<size_t>(ra.size, AlignUp(off + len - start, h.align));
    // The first window ends on a boundary of its size, so the windows behind
    // it start on page boundaries too, as the file systems under image files
    // and loop devices like them.
    const uint64_t stop = std::min<uint64_t>({AlignUp(start + ra.size, kFirstWindow), AlignUp(ra.end, h.align),
                                              start + kMaxWindow});  // never more than a window's buffer
    const size_t want = size_t(stop - start);
    Issue(h, ra.At(0), start, want);
    ra.count = 1;
    return true;
}

}  // namespace

void ReadAheadSetUp(Handle& h) {
    if (h.writable || h.align <= 1 || Disabled()) return;
    auto* ra = new (std::nothrow) ReadAhead;
    if (!ra) return;
    const size_t alignment = std::max<size_t>({h.memAlign, h.align, 4096});
    for (ReadAhead::Window& w : ra->w) {
        void* p = nullptr;
        if (posix_memalign(&p, alignment, kMaxWindow) != 0) {
            for (ReadAhead::Window& x : ra->w) std::free(x.buf);
            delete ra;
            return;
        }
        w.buf = static_cast<unsigned char*>(p);
    }
    ra->ring_ok = io_uring_queue_init(kWindows, &ra->ring, 0) == 0;
    const int64_t size = SizeBytes(h);
    ra->end = size > 0 ? uint64_t(size) : 0;
    h.ra = ra;
}

void ReadAheadFree(Handle& h) {
    if (!h.ra) return;
    Drop(*h.ra);
    if (h.ra->ring_ok) io_uring_queue_exit(&h.ra->ring);
    for (ReadAhead::Window& w : h.ra->w) std::free(w.buf);
    delete h.ra;
    h.ra = nullptr;
}

void ReadAheadDrop(Handle& h) {
    if (!h.ra) return;
    Drop(*h.ra);
    h.ra->next = UINT64_MAX;
    h.ra->run = 0;
}

int64_t ReadAheadRead(Handle& h, void* buf, size_t len, uint64_t off) {
    ReadAhead& ra = *h.ra;
    if (off == ra.next) {
        ++ra.run;
    } else {
        Drop(ra);
        ra.run = 0;
        ra.size = kFirstWindow;
    }
    ra.next = off + len;
    // Short runs, large requests and the end of the device go the ordinary
    // way, one request each.
    if (ra.run < kRunToStart || len == 0 || len > kMaxWindow / 2 || off + len > ra.end)
        return ReadDirect(h, buf, len, off);

    for (;;) {
        if (ra.count == 0 && !Start(h, buf, len, off)) return int64_t(len);
        ReadAhead::Window& w = ra.At(0);
        if (off < w.off) {  // cannot happen in a run; read it the ordinary way
            Drop(ra);
            return ReadDirect(h, buf, len, off);
        }
        if (w.blocks.empty() && !Complete(ra, w)) {
            // The window failed or came back short. The windows read ahead
            // behind it are given up (they start small again after it), and
            // the window is read again in pieces down to single blocks.
            for (unsigned i = 1; i < ra.count; ++i) {
                ReadAhead::Window& x = ra.At(i);
                if (x.inflight) Complete(ra, x);
                x.ready = false;
            }
            ra.count = 1;
            ra.size = kFirstWindow;
            const uint64_t upTo = std::min<uint64_t>(w.off + w.asked, ra.end);
            w.blocks.assign((size_t(upTo - w.off) + h.align - 1) / h.align, 0);
            Split(h, w, w.off, size_t(upTo - w.off));
            w.ready = true;
            w.valid = size_t(upTo - w.off);
        }
        TopUp(h);
        if (off + len <= w.off + w.valid) {
            if (!w.blocks.empty()) return ServeSplit(h, w, buf, len, off);
            std::memcpy(buf, w.buf + (off - w.off), len);
            return int64_t(len);
        }
        // Served out: the next window takes its place.
        w.ready = false;
        w.blocks.clear();
        ra.head = (ra.head + 1) % kWindows;
        --ra.count;
    }
}

}  // namespace lx
