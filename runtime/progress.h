// The progress of a long run (a scan, a wipe) as one status line on standard
// error, rewritten in place a few times a second: the share done, where it
// is, the rate, the time elapsed and left, and for a scan the failing sectors
// found so far. It is shown where standard error is a terminal, unless
// DASD_PROGRESS=0; DASD_PROGRESS=1 shows it anywhere (a file, a pipe).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "os2/os2.h"
#include "runtime/ticker.h"

struct Progress {
    const char* program = "";
    uint64_t total = 0;           // sectors, or reads of a random scan
    bool reads = false;           // counts reads at random positions, not sectors
    bool countsFailures = false;  // shows the failing reads found so far
    bool on = false;
    // The clock is read only when `done` reaches `next`; the stride between
    // readings grows while they come too often and shrinks when too seldom,
    // so that the run pays a compare a step and a clock reading every few
    // tens of milliseconds.
    uint64_t next = 0;
    uint64_t stride = 1;
    uint64_t startMs = 0, lookedMs = 0;
    // Where the run is, for a thread of its own that shows the line when
    // the run's flow has not for a while: a device request that takes
    // seconds does not stop the clock on the screen.
    std::atomic<uint64_t> done{0};
    std::atomic<ULONG> failing{0};
    std::atomic<uint64_t> shownMs{0};
    std::mutex showing;
    Ticker ticker;

    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();
};

// Whether a run should show its progress: DASD_PROGRESS, else whether
// standard error is a terminal.
bool ProgWanted();

// Starts `p` (when `on`) at the clock's now.
void ProgStart(Progress* p, const char* program, uint64_t total, bool reads, bool countsFailures, bool on);

// The text of the line after `done` of `total` in `elapsedMs`, made to fit
// in fewer than `columns` columns where that is not 0.
void ProgText(const Progress& p, uint64_t done, ULONG failing, uint64_t elapsedMs, char* text, size_t size,
              size_t columns = 0);

// Where `done` steps have been made and `failing` sectors failed: shows the
// line when it is time to.
void ProgLook(Progress* p, uint64_t done, ULONG failing);
inline void ProgStep(Progress* p, uint64_t done, ULONG failing) {
    if (!p->on) return;
    p->done.store(done, std::memory_order_relaxed);
    p->failing.store(failing, std::memory_order_relaxed);
    if (done >= p->next) ProgLook(p, done, failing);
}

// Wipes the line and shows no more (its thread is stopped first).
void ProgEnd(Progress* p);
