// A wipe's read-back: stretches of the disk read, many at once through a
// ring of their own, and every byte checked to be zero. A piece that does
// not read is read again a block at a time, so that the first sector told
// is the first that does not read.
#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "os2/linux/io/io.h"
#include "os2/linux/machine/machine.h"
#include "os2/linux/syscalls.h"

namespace lx {
namespace {

// Pieces in flight at once: up to kDepth, and up to kInFlightBytes of them.
// Large pieces (a read of every sector) go 16 at a time, which a fast device
// serves at its best; the small ones of a sample go 64 at a time, so that a
// device that takes long over each request serves many together. Each
// piece has a buffer of its own, which only what is read into it touches.
constexpr unsigned kDepth = 64;
constexpr uint64_t kPieceBytes = 1 << 20;  // the largest piece a read asks for
constexpr uint64_t kInFlightBytes = 16 * kPieceBytes;

// Whether n bytes are all zero: words or-ed together a sector at a time (a
// loop the compiler makes wide), so that checking keeps up with the device.
bool AllZero(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i + 512 <= n) {
        uint64_t acc = 0;
        for (size_t k = 0; k < 512; k += 8) {
            uint64_t v;
            std::memcpy(&v, p + i + k, 8);
            acc |= v;
        }
        if (acc) return false;
        i += 512;
    }
    for (; i < n; ++i)
        if (p[i]) return false;
    return true;
}

struct Piece {
    uint64_t off = 0;  // bytes
    size_t len = 0;    // what is read: whole blocks
    size_t want = 0;   // what is checked: up to the end of the disk
    unsigned char* buf = nullptr;
};

class Checker {
public:
    Checker(Device& d, ZeroCheck* out) : d_(d), out_(out), block_(std::max<uint32_t>(d.alignment.bytes, 512)) {}

    // A piece read back whole: each of its 512-byte sectors zero or not.
    void Read(const Piece& p, int64_t res) {
        if (res >= int64_t(p.want)) {
            Check(p.buf, p.off, p.want);
            return;
        }
        // Read again a block at a time, on its own.
        for (size_t i = 0; i < p.want && !out_->gone; i += block_) {
            const size_t n = std::min<size_t>(block_, p.len - i), want = std::min<size_t>(n, p.want - i);
            const int64_t r = ReadDirect(d_, p.buf + i, n, p.off + i);
            if (r >= int64_t(want)) {
                Check(p.buf + i, p.off + i, want);
                continue;
            }
            const int err = r < 0 ? int(-r) : EIO;
            const APIRET rc = r < 0 ? TransferFailure(d_, err, Op::Read) : ERROR_READ_FAULT;
            for (size_t k = 0; k < want; k += 512) Bad((p.off + i + k) / 512, rc);
            // A device that went or stopped answering reads no more.
            if (rc != ERROR_CRC && rc != ERROR_READ_FAULT && rc != ERROR_SECTOR_NOT_FOUND) out_->gone = true;
        }
    }

private:
    // Bytes [off, off + len) read into `buf`: each 512-byte sector zero or not.
    void Check(const unsigned char* buf, uint64_t off, size_t len) {
        if (AllZero(buf, len)) return;  // the usual case: the piece whole
        for (size_t i = 0; i < len; i += 512)
            if (!AllZero(buf + i, std::min<size_t>(512, len - i))) Bad((off + i) / 512, 0);
    }

    // The lowest sector found is the first, whatever order the reads came back in.
    void Bad(uint64_t sector, APIRET rc) {
        if (!out_->anyBad || sector < out_->firstBad) {
            out_->anyBad = true;
            out_->firstBad = sector;
            out_->firstRc = rc;
        }
        ++(rc ? out_->unreadable : out_->notZero);
    }

    Device& d_;
    ZeroCheck* out_;
    const uint32_t block_;
};

}  // namespace

void CheckZeros(Device& d, const std::vector<std::pair<uint64_t, uint64_t>>& stretches, ZeroCheck* out) {
    // The pieces: each stretch in reads of at most kPieceBytes, on the
    // device's blocks.
    const uint64_t block = std::max<uint32_t>(d.alignment.bytes, 512), size = d.openSize;
    std::deque<Piece> todo;
    for (const auto& [first, count] : stretches) {
        uint64_t a = first * 512 / block * block;
        const uint64_t b = (first + count) * 512;
        const uint64_t end = (b + block - 1) / block * block;
        // Checked up to the stretch's end, read in whole blocks.
        const uint64_t limit = std::min(size, b);
        for (; a < limit; a += kPieceBytes) {
            const size_t len = size_t(std::min(kPieceBytes, end - a));
            todo.push_back({a, len, size_t(std::min<uint64_t>(len, limit - a)), nullptr});
        }
    }
    unsigned char* pool = static_cast<unsigned char*>(std::aligned_alloc(4096, kDepth * kPieceBytes));
    if (!pool) {
        out->firstRc = ERROR_NOT_ENOUGH_MEMORY;
        out->anyBad = out->gone = true;
        return;
    }
    std::vector<unsigned char*> free;
    for (unsigned i = 0; i < kDepth; ++i) free.push_back(pool + i * kPieceBytes);
    Checker check(d, out);
    io_uring ring{};
    bool ringOk = sys.ringInit(kDepth, &ring) == 0;
    if (ringOk && !d.machine->RingTransfers(&ring)) {
        sys.ringExit(&ring);
        ringOk = false;
    }
    std::vector<Piece> inFlight(kDepth);
    unsigned pending = 0;
    uint64_t pendingBytes = 0;
    while ((!todo.empty() || pending) && !out->gone) {
        while (!todo.empty() && !free.empty() && !out->gone && pendingBytes + todo.front().len <= kInFlightBytes) {
            Piece p = todo.front();
            todo.pop_front();
            p.buf = free.back();
            free.pop_back();
            if (!ringOk) {
                check.Read(p, ReadDirect(d, p.buf, p.len, p.off));
                free.push_back(p.buf);
                continue;
            }
            const size_t slot = size_t(p.buf - pool) / kPieceBytes;
            inFlight[slot] = p;
            if (!sys.ringQueueRead(&ring, d.fd.get(), p.buf, unsigned(p.len), p.off, &inFlight[slot])) {
                check.Read(p, ReadDirect(d, p.buf, p.len, p.off));
                free.push_back(p.buf);
                continue;
            }
            ++pending;
            pendingBytes += p.len;
        }
        if (!pending) continue;
        int res = 0;
        void* data = nullptr;
        unsigned position = 0;
        if (sys.ringSubmit(&ring) < 0 || sys.ringTake(&ring, true, &res, &data, &position) < 0) {
            // The ring failed: what it held is read again the plain way, into
            // buffers of their own (the kernel may still fill the ring's), and
            // the rest too.
            for (unsigned i = 0; i < kDepth; ++i)
                if (std::find(free.begin(), free.end(), pool + i * kPieceBytes) == free.end())
                    todo.push_front({inFlight[i].off, inFlight[i].len, inFlight[i].want, nullptr});
            pool = nullptr;  // left to the kernel
            std::vector<unsigned char*>().swap(free);
            unsigned char* own = static_cast<unsigned char*>(std::aligned_alloc(4096, kPieceBytes));
            for (; own && !todo.empty() && !out->gone; todo.pop_front()) {
                Piece q = todo.front();
                q.buf = own;
                check.Read(q, ReadDirect(d, q.buf, q.len, q.off));
            }
            std::free(own);
            return;
        }
        --pending;
        const Piece p = *static_cast<Piece*>(data);
        pendingBytes -= p.len;
        check.Read(p, res);
        free.push_back(p.buf);
    }
    // What is still in flight ends before its buffers go.
    while (ringOk && pending > 0) {
        int res = 0;
        void* data = nullptr;
        unsigned position = 0;
        if (sys.ringTake(&ring, true, &res, &data, &position) < 0) break;
        --pending;
    }
    if (ringOk) sys.ringExit(&ring);
    std::free(pool);
}

}  // namespace lx
