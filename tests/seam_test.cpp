// The layer's rules near failures, each pinned in milliseconds through the
// system-call table: a scripted device (its bytes, the alignment it takes,
// its bad sectors, whether it still answers), a ring that answers each read
// at once, and a clock that moves by what each read is said to take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os2/linux/io/depth.h"
#include "os2/linux/io/io.h"
#include "os2/linux/machine/machine.h"
#include "os2/linux/syscalls.h"
#include "tests/support/run.h"

namespace {

struct Read {
    uint64_t off;
    size_t len;
    int64_t result;  // bytes, or -errno
    bool ring;
    size_t pending = 0;  // ring requests queued and not yet taken when it was queued
    int64_t ns = 0;      // what it took on the script's clock
};

// What the scripted device is and does.
struct Script {
    std::string data;                 // its bytes
    uint32_t align = 0;               // a read or write off this alignment: EINVAL; 0: any
    uint32_t toldAlign = 0;           // what statx tells of direct I/O; 0: nothing
    std::set<uint64_t> bad;           // sectors whose every read fails (EIO)
    std::map<uint64_t, int> failing;  // sectors whose next N reads fail, then read well
    bool dead = false;                // every read fails: the device stopped answering
    int64_t readNs = 1000000;         // what a read takes: 1 ms...
    int64_t failNs = 100000000;       // ...and a failing one, 100 ms
    // A device that serves its ring's requests side by side: each is back
    // `latencyNs` after it was queued, but no sooner than `transferNs` a
    // MiB after the one before it. 0: the ring answers at once.
    int64_t latencyNs = 0;
    int64_t transferNs = 0;
    int64_t lastBackAt = 0;
    int64_t now = 1, lastNs = 0;
    std::vector<Read> reads;
    std::deque<std::pair<int, void*>> completions;
    std::deque<int64_t> backAt;  // with a latency: when each completion is there
    unsigned position = 0;
};
Script* g_script = nullptr;

int64_t Serve(void* buf, size_t len, uint64_t off) {
    Script& s = *g_script;
    if (s.align && (off % s.align || len % s.align)) return -EINVAL;
    bool fails = s.dead;
    for (uint64_t sector = off / 512; sector * 512 < off + len; ++sector) {
        fails = fails || s.bad.count(sector);
        auto f = s.failing.find(sector);
        if (f != s.failing.end() && f->second > 0) {
            --f->second;
            fails = true;
        }
    }
    s.lastNs = fails ? s.failNs : s.readNs;
    s.now += s.lastNs;
    if (fails) return -EIO;
    if (off >= s.data.size()) return 0;
    const size_t n = std::min<uint64_t>(len, s.data.size() - off);
    std::memcpy(buf, s.data.data() + off, n);
    return int64_t(n);
}

ssize_t Pread(int, void* buf, size_t len, off_t off) {
    const int64_t r = Serve(buf, len, uint64_t(off));
    g_script->reads.push_back({uint64_t(off), len, r, false, 0, g_script->lastNs});
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    return ssize_t(r);
}

int OpenWithoutDirect(const char* path, int flags) { return lx::RealSyscalls().open(path, flags & ~O_DIRECT); }

int Statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx) {
    const int rc = lx::RealSyscalls().statx(dirfd, path, flags, mask, sx);
    if (rc == 0) {
        sx->stx_mask &= ~STATX_DIOALIGN;
        if (g_script->toldAlign) {
            sx->stx_mask |= STATX_DIOALIGN;
            sx->stx_dio_offset_align = g_script->toldAlign;
            sx->stx_dio_mem_align = 512;
        }
    }
    return rc;
}

int RingInit(unsigned, io_uring*) { return 0; }
void RingExit(io_uring*) {}
bool RingQueueRead(io_uring*, int, void* buf, unsigned len, uint64_t off, void* data) {
    Script& s = *g_script;
    const int64_t queuedAt = s.now;
    const int64_t r = Serve(buf, len, off);
    s.reads.push_back({off, len, r, true, s.completions.size(), s.lastNs});
    s.completions.push_back({int(r), data});
    if (s.latencyNs > 0) {
        s.now = queuedAt;  // served side by side, not in turn
        s.lastBackAt = std::max(queuedAt + s.latencyNs, s.lastBackAt + s.transferNs * int64_t(len) / (1 << 20));
        s.backAt.push_back(s.lastBackAt);
    }
    return true;
}
int RingSubmit(io_uring*) { return 0; }
int RingTake(io_uring*, bool wait, int* res, void** data, unsigned* position) {
    Script& s = *g_script;
    if (s.completions.empty()) return -EAGAIN;
    if (s.latencyNs > 0) {
        if (s.backAt.front() > s.now) {
            if (!wait) return -EAGAIN;
            s.now = s.backAt.front();
        }
        s.backAt.pop_front();
    }
    *res = g_script->completions.front().first;
    *data = g_script->completions.front().second;
    *position = g_script->position++;
    g_script->completions.pop_front();
    return 0;
}
int RingNotify(io_uring*, int) { return -ENOSYS; }
void RingUnnotify(io_uring*) {}
int64_t Clock() { return g_script->now; }

bool RingTransfers(void*) { return true; }

class Seam : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("OS2_READAHEAD");
        g_script = &script;
        lx::sys.open = OpenWithoutDirect;
        lx::sys.statx = Statx;
        lx::sys.pread = Pread;
        lx::sys.ringInit = RingInit;
        lx::sys.ringExit = RingExit;
        lx::sys.ringQueueRead = RingQueueRead;
        lx::sys.ringSubmit = RingSubmit;
        lx::sys.ringTake = RingTake;
        lx::sys.ringNotify = RingNotify;
        lx::sys.ringUnnotify = RingUnnotify;
        lx::sys.clockNs = Clock;
        machine.RingTransfersAs(RingTransfers);
    }
    void TearDown() override {
        lx::CloseDevice(device);
        lx::sys = lx::RealSyscalls();
        g_script = nullptr;
    }

    // Opens a scripted device of `sectors` sectors, each filled with its
    // number's pattern, read-only and direct: with the read-ahead.
    void Open(uint64_t sectors) {
        for (uint64_t s = 0; s < sectors; ++s) script.data += t::SectorPattern(s);
        const std::string path = dir.File("disk.img");
        t::MakeImage(path, sectors * 512, 0);  // the real file gives the size
        ASSERT_EQ(lx::OpenDevice(machine, path, false, true, device), 0u);
    }
    // Reads sector `s` as a scan does, 512 bytes; the result.
    int64_t ReadSector(uint64_t s, std::string* got = nullptr) {
        alignas(4096) static char buf[512];
        const int64_t n = lx::ReadAt(device, buf, 512, s * 512);
        if (got) got->assign(buf, 512);
        return n;
    }
    // Reads the reads made from `from` on that asked for [off, off + len).
    std::vector<Read> ReadsOf(size_t from, uint64_t off, size_t len) const {
        std::vector<Read> r;
        for (size_t i = from; i < script.reads.size(); ++i)
            if (script.reads[i].off == off && script.reads[i].len == len) r.push_back(script.reads[i]);
        return r;
    }

    t::TempDir dir;
    Script script;
    lx::Machine machine;
    lx::Device device;
};

// After a failure the device is asked again, at its own block size, at the
// block it last read, at block 0 and at the last again: a sector of its own
// that fails then is a bad sector; a device that reads none of them has
// stopped answering (21). A probe that passes once, of three, is enough.
TEST_F(Seam, TheProbeAfterAFailureReadsWholeBlocksThreeTimes) {
    struct Case {
        const char* what;
        uint32_t block;
        int failFirstProbes;  // the last good block's next reads that fail too
        bool dead;
        APIRET code;
    } cases[] = {
        {"512-byte device, bad sector", 512, 0, false, 23},
        {"4096-byte device, bad sector", 4096, 0, false, 23},
        {"the last good block and block 0 fail once each: the third probe answers", 512, 1, false, 23},
        {"4096-byte device that stopped answering", 4096, 0, true, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script = Script{};
        script.align = script.toldAlign = c.block;
        lx::CloseDevice(device);
        device = lx::Device{};
        Open(64);
        alignas(4096) static char buf[4096];
        // Block 0 read well: it is the last good block, and block 0.
        ASSERT_EQ(lx::ReadAt(device, buf, c.block, 0), int64_t(c.block));
        const uint64_t badOff = 8 * c.block;
        script.bad.insert(badOff / 512);
        if (c.failFirstProbes) script.failing[0] = 2;  // the first two probes fail
        script.dead = c.dead;
        const size_t before = script.reads.size();
        const int64_t n = lx::ReadAt(device, buf, c.block, badOff);
        ASSERT_LT(n, 0);
        EXPECT_EQ(lx::TransferFailure(device, int(-n), lx::Op::Read), c.code);
        // The probes: whole blocks, never 512 bytes of a larger one.
        std::vector<Read> probes;
        for (size_t i = before; i < script.reads.size(); ++i)
            if (script.reads[i].off != badOff) probes.push_back(script.reads[i]);
        ASSERT_FALSE(probes.empty());
        for (const Read& p : probes) EXPECT_EQ(p.len, c.block);
        if (c.failFirstProbes || c.dead) {
            EXPECT_EQ(probes.size(), 3u);
        }
    }
}

// The alignment on its own: a guess widens to 4096 at most, and never once
// proven or when told; a success proves it by its offset or its length off
// twice the alignment; a failure puts back a guess it widened and did not
// prove, and nothing else.
TEST(Alignment, WidensIsProvenAndIsPutBack) {
    lx::Alignment told{4096, 4096, false, false};
    EXPECT_FALSE(told.Widen());
    lx::Alignment a{512, 512, true, false};
    const lx::Alignment before = a;
    EXPECT_TRUE(a.Widen());
    EXPECT_EQ(a.bytes, 1024u);
    EXPECT_EQ(a.memory, 1024u);
    EXPECT_TRUE(a.Widen() && a.Widen());
    EXPECT_EQ(a.bytes, 4096u);
    EXPECT_FALSE(a.Widen());  // no more than a page
    EXPECT_TRUE(a.UndoUnproven(before, -EIO));
    EXPECT_EQ(a.bytes, 512u);
    EXPECT_FALSE(a.UndoUnproven(before, -EIO));  // nothing widened: nothing to put back
    struct Case {
        uint64_t off;
        size_t len;
        bool proves;
    } cases[] = {{0, 8192, false}, {8192, 16384, false}, {4096, 8192, true}, {8192, 4096, true}, {4096, 4096, true}};
    for (const Case& c : cases) {
        lx::Alignment w{4096, 4096, true, false};
        w.Succeeded(c.off, c.len);
        EXPECT_EQ(w.proven, c.proves) << c.off << " " << c.len;
        EXPECT_EQ(w.Widen(), false);  // at 4096 already, or proven
    }
    lx::Alignment widened{1024, 1024, true, false};
    EXPECT_FALSE(widened.UndoUnproven(widened, 512));  // a success keeps it
    EXPECT_EQ(widened.bytes, 1024u);
    EXPECT_TRUE(lx::Alignment({4096, 512, false, false}).BrokenBy(nullptr, 512, 0));
    EXPECT_FALSE(lx::Alignment({1, 1, false, false}).BrokenBy(reinterpret_cast<void*>(1), 3, 5));
}

// A guessed alignment (the file system told nothing) widens on EINVAL until
// a transfer succeeds. A failure at a wider guess that did not prove it puts
// the guess back, whatever the error: the transfers around a bad sector are
// not made wider. A transfer proves the alignment it needed when its offset
// or its length is off twice that alignment.
TEST_F(Seam, TheGuessedAlignmentWidensIsProvenAndIsPutBack) {
    script.align = 4096;  // the device takes 4096-byte requests only
    Open(64);
    EXPECT_TRUE(device.alignment.guessed);
    EXPECT_EQ(device.alignment.bytes, 512u);
    alignas(4096) static char buf[8192];
    // A bad sector at a guess the device refuses: 512, 1024 and 2048 are
    // refused (EINVAL); 4096 reaches the bad sector, EIO.
    script.bad.insert(9);
    EXPECT_EQ(lx::ReadAt(device, buf, 512, 9 * 512), -EIO);
    EXPECT_EQ(device.alignment.bytes, 512u) << "a failure at 4096 proved nothing: back to the guess";
    EXPECT_FALSE(device.alignment.proven);
    // A good read widens to 4096 and proves it.
    EXPECT_EQ(lx::ReadAt(device, buf, 512, 11776), 512);
    EXPECT_EQ(device.alignment.bytes, 4096u);
    EXPECT_TRUE(device.alignment.proven);
    // A proven alignment stays: a refusal now is the device's answer.
    script.align = 8192;
    const size_t before = script.reads.size();
    EXPECT_EQ(lx::ReadAt(device, buf, 512, 4096 * 5), -EINVAL);
    EXPECT_EQ(device.alignment.bytes, 4096u);
    EXPECT_EQ(ReadsOf(before, 4096 * 5, 4096).size(), 1u);
    EXPECT_EQ(script.reads.size(), before + 1);
}

// The device takes 4096-byte requests only; the guess widens past 1024 and
// 2048, whose spans it refuses, to 4096. That transfer proves the
// alignment when its offset is off twice it, or its length is: either one.
TEST_F(Seam, EitherTheOffsetOrTheLengthProvesTheAlignment) {
    struct Case {
        const char* what;
        uint64_t off;
        size_t len;  // the span at 4096: [off rounded down, off + len rounded up)
    } cases[] = {{"span 8192 + 4096: its length is off 8192", 11776, 512},
                 {"span 4096 + 8192: its offset is off 8192", 7680, 4608}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script = Script{};
        script.align = 4096;
        lx::CloseDevice(device);
        device = lx::Device{};
        Open(64);
        alignas(4096) static char buf[8192];
        EXPECT_EQ(lx::ReadAt(device, buf, c.len, c.off), int64_t(c.len));
        EXPECT_EQ(device.alignment.bytes, 4096u);
        EXPECT_TRUE(device.alignment.proven);
    }
}

// Near a failure the read-ahead reads single blocks until their time adds up
// to what the failing window's split cost a failed block, then starts its
// windows again; and once the device has failed, no more than two windows
// are in the ring, the one served and one ahead, so a window read ahead over
// the next bad sector is one failing read, not three.
TEST_F(Seam, NearAFailureSingleBlocksSpendTheBudgetAndFewerWindowsGoAhead) {
    constexpr uint64_t kSectors = 32768;  // 16 MiB
    Open(kSectors);
    script.bad = {2500, 20000};
    std::vector<uint64_t> failed;
    for (uint64_t s = 0; s < kSectors; ++s) {
        std::string got;
        const int64_t n = ReadSector(s, &got);
        if (n < 0)
            failed.push_back(s);
        else
            EXPECT_EQ(got, t::SectorPattern(s)) << s;
    }
    EXPECT_EQ(failed, (std::vector<uint64_t>{2500, 20000}));
    const std::vector<Read>& reads = script.reads;
    auto covers = [](const Read& r, uint64_t sector) { return r.off <= sector * 512 && r.off + r.len > sector * 512; };
    size_t window = 0;
    while (window < reads.size() && !(reads[window].ring && reads[window].result < 0 && covers(reads[window], 2500)))
        ++window;
    ASSERT_LT(window, reads.size()) << "no window failed over the first bad sector";
    const Read& w = reads[window];
    // The split: the window's blocks and pieces read again, in the ring.
    int64_t splitNs = 0;
    size_t i = window + 1;
    for (; i < reads.size() && !(reads[i].off >= w.off + w.len && !reads[i].ring); ++i)
        if (reads[i].ring && reads[i].off >= w.off && reads[i].off < w.off + w.len) splitNs += reads[i].ns;
    // Then single blocks, one request each, until they have spent what the
    // split cost its one failed block; then a window again.
    size_t singles = 0;
    for (; i < reads.size() && !(reads[i].ring && reads[i].len >= 4096); ++i) singles += !reads[i].ring;
    ASSERT_LT(i, reads.size()) << "the windows never started again";
    const size_t restart = i;
    EXPECT_EQ(singles, size_t((splitNs + script.readNs - 1) / script.readNs));
    // Windows in the ring besides the one served: up to three before the
    // first failure, none once the windows start again after it.
    size_t before = 0, after = 0;
    std::vector<std::pair<uint64_t, uint64_t>> split;  // windows that failed: read again inside
    for (size_t k = 0; k < reads.size(); ++k) {
        const Read& r = reads[k];
        const bool inSplit = std::any_of(split.begin(), split.end(),
                                         [&](const auto& f) { return r.off >= f.first && r.off < f.second; });
        if (!r.ring || r.len < 4096 || inSplit) continue;
        if (r.result < 0) split.push_back({r.off, r.off + r.len});
        if (k < window) before = std::max(before, r.pending);
        if (k >= restart) after = std::max(after, r.pending);
    }
    EXPECT_GE(before, 1u);
    EXPECT_EQ(after, 0u);
}

// Where bad sectors are everywhere and a failing read costs no more than a
// good one, the windows, each failing again soon after it started, cost more
// a byte than the single blocks did: the singles' stretch doubles each time,
// so the windows are tried a few times, not at every bad sector. Past the
// bad area they run again.
TEST_F(Seam, TheSinglesStretchGrowsWhereWindowsCostMore) {
    constexpr uint64_t kSectors = 16384, kDenseEnd = 4096;
    Open(kSectors);
    script.failNs = script.readNs;
    for (uint64_t s = 5; s < kDenseEnd; s += 10) script.bad.insert(s);
    size_t failures = 0;
    for (uint64_t s = 0; s < kSectors; ++s) failures += ReadSector(s) < 0;
    EXPECT_EQ(failures, script.bad.size());
    // A start of the windows: a ring read of a first window's length after
    // a read made on its own.
    size_t starts = 0;
    bool past = false;
    for (size_t i = 1; i < script.reads.size(); ++i) {
        const Read& r = script.reads[i];
        if (!(r.ring && r.len == 4096 && !script.reads[i - 1].ring)) continue;
        if (r.off < kDenseEnd * 512) ++starts;
        past = past || (r.off >= kDenseEnd * 512 && r.off < (kDenseEnd + 4096) * 512);
    }
    EXPECT_LE(starts, 12u) << "the windows started again at most every few bad sectors";
    EXPECT_TRUE(past) << "past the bad area the windows run again";
}

// A sector that fails only on its first read is still reported: the pieces
// of the failed window that read well are read again, and where nothing
// fails again the window's failure is kept at the first block. No sector is
// lost, and a good one is never reported.
TEST_F(Seam, AFailureThatDoesNotShowAgainIsKept) {
    Open(4096);
    script.failing[3000] = 1;
    std::vector<uint64_t> failed;
    for (uint64_t s = 0; s < 4096; ++s)
        if (ReadSector(s) < 0) failed.push_back(s);
    ASSERT_EQ(failed.size(), 1u);
    // Reported inside the window that failed.
    const auto w = std::find_if(script.reads.begin(), script.reads.end(), [](const Read& r) { return r.result < 0; });
    ASSERT_NE(w, script.reads.end());
    EXPECT_GE(failed[0] * 512, w->off);
    EXPECT_LT(failed[0] * 512, w->off + w->len);
}

// The depth's gauge against devices of known shape, each request 1 MiB:
// the depth grows where a deeper queue moves more bytes a second and the
// program waits for the device, and only there; it stays within the
// device's queue, and comes back where a deeper queue does not help or
// the device slows.
TEST(DepthGauge, FollowsWhatADeeperQueueGives) {
    constexpr double kMiB = 1 << 20;
    struct Case {
        const char* what;
        unsigned most;
        double (*rate)(unsigned depth, size_t request);  // bytes a ns
        double waited;                                    // the share of the time the program waits
        unsigned endsAt;
        unsigned highest;
    } cases[] = {
        {"latency that only more in flight hides", 16, [](unsigned d, size_t) { return 0.05 * d; }, 0.9, 16, 16},
        {"a queue of eight", 8, [](unsigned d, size_t) { return 0.05 * d; }, 0.9, 8, 8},
        {"the program sets the pace", 16, [](unsigned d, size_t) { return 0.05 * d; }, 0.0, 4, 4},
        {"a disk the depth does not speed up", 16, [](unsigned, size_t) { return 1.0; }, 0.9, 4, 8},
        {"a disk a deeper queue slows", 16, [](unsigned d, size_t) { return d > 4 ? 0.8 : 1.0; }, 0.9, 4, 8},
        // From request 1000 on, a quarter of the rate, whatever the depth:
        // the full depth is tried now and then, not kept (endsAt 0: either).
        {"latency hidden, then a slower device that the depth does not speed up", 16,
         [](unsigned d, size_t i) { return i < 1000 ? 0.05 * d : 0.2; }, 0.9, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lx::DepthGauge g = lx::MakeDepthGauge(4, c.most);
        int64_t now = 1;
        unsigned highest = 0;
        size_t deeper = 0;  // requests served above the first depth
        size_t fullLate = 0;  // requests served at the full depth past 1300
        unsigned lowestLate = 16;  // the least depth past 1000
        for (size_t i = 0; i < 4000; ++i) {
            const int64_t took = int64_t(kMiB / c.rate(g.depth, i));
            now += took;
            lx::DepthServed(g, uint64_t(kMiB), int64_t(double(took) * c.waited), now);
            highest = std::max(highest, g.depth);
            deeper += g.depth > 4;
            fullLate += i > 1300 && g.depth == c.most;
            if (i > 1000) lowestLate = std::min(lowestLate, g.depth);
        }
        if (c.endsAt) {
            EXPECT_EQ(g.depth, c.endsAt);
        } else {
            EXPECT_LT(lowestLate, 16u) << "the slower device was not seen";
            EXPECT_LT(fullLate, 2700u / 5) << "the full depth kept on a device it does not speed up";
        }
        EXPECT_EQ(highest, c.highest);
        // Where a deeper queue does not help, it is tried now and then, not kept.
        if (c.endsAt == 4 && c.highest > 4) {
            EXPECT_LT(deeper, 4000u / 5);
        }
    }
}

// Behind a device that answers each request 5 ms late, side by side, the
// read-ahead keeps more windows in flight than the four it starts with, and
// the bad sectors past that are reported exactly, as one read a sector
// gives them. Behind one whose transfers take their time whatever is in
// flight, the depth does not stay up.
// One bad sector near the start of a drive: the windows near it go two at a
// time, and past 256 MiB from it as many as before it, so that one bad
// area does not slow all the rest of a large drive.
TEST_F(Seam, FewerWindowsGoAheadOnlyNearAFailure) {
    constexpr uint64_t kSectors = 1048576;  // 512 MiB
    script = Script{};
    script.latencyNs = 5000000;  // 5 ms a request, side by side
    script.transferNs = 250000;
    lx::CloseDevice(device);
    device = lx::Device{};
    Open(kSectors);
    script.bad.insert(2500);
    std::vector<uint64_t> failed;
    for (uint64_t s = 0; s < kSectors; ++s)
        if (ReadSector(s) < 0) failed.push_back(s);
    EXPECT_EQ(failed, std::vector<uint64_t>{2500});
    // The most windows of 1 MiB pending beside the one queued: within
    // 250 MiB after the failure, and from 300 MiB on.
    size_t near = 0, far = 0;
    bool seenFailure = false;
    for (const Read& r : script.reads) {
        seenFailure = seenFailure || r.result < 0;
        if (!seenFailure || !r.ring || r.len != 1 << 20) continue;
        if (r.off < (250ull << 20)) near = std::max(near, r.pending);
        if (r.off >= (300ull << 20)) far = std::max(far, r.pending);
    }
    EXPECT_LE(near, 2u) << "two windows near the failure";
    EXPECT_GT(far, near) << "more past it";
}

TEST_F(Seam, TheWindowsInFlightGrowWhereTheyHideTheDevicesLatency) {
    constexpr uint64_t kSectors = 262144;  // 128 MiB
    const std::vector<uint64_t> bad = {240000, 240001, 245000, kSectors - 1};
    struct Case {
        const char* what;
        int64_t latencyNs, transferNs;
        bool grows;
    } cases[] = {{"5 ms a request, side by side", 5000000, 250000, true},
                 {"a MiB every 1.25 ms, however many are in flight", 100000, 1250000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script = Script{};
        script.latencyNs = c.latencyNs;
        script.transferNs = c.transferNs;
        script.readNs = 0;  // the ring's requests take the device's time; single reads none
        lx::CloseDevice(device);
        device = lx::Device{};
        Open(kSectors);
        for (uint64_t s : bad) script.bad.insert(s);
        std::vector<uint64_t> failed;
        size_t mostPending = 0, firstFailure = SIZE_MAX;
        for (uint64_t s = 0; s < kSectors; ++s)
            if (ReadSector(s) < 0) failed.push_back(s);
        for (size_t i = 0; i < script.reads.size(); ++i) {
            if (script.reads[i].result < 0) firstFailure = std::min(firstFailure, i);
            if (i < firstFailure && script.reads[i].ring && script.reads[i].len == 1 << 20)
                mostPending = std::max(mostPending, script.reads[i].pending);
        }
        EXPECT_EQ(failed, bad);
        if (c.grows) {
            EXPECT_GE(mostPending, 5u) << "more than four windows in flight";
        } else {
            // Tried at eight once or twice, not kept: the last windows before
            // the failures went four at a time.
            size_t lastPending = 0;
            for (size_t i = 0; i < firstFailure && i < script.reads.size(); ++i)
                if (script.reads[i].ring && script.reads[i].len == 1 << 20) lastPending = script.reads[i].pending;
            EXPECT_LE(lastPending, 3u);
        }
    }
}

}  // namespace
