#include "runtime/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/console.h"
#include "runtime/process.h"

namespace {

constexpr uint64_t kShowEveryMs = 250;  // at most four lines a second
// The line's own thread looks this often, and shows the line where the
// run's flow has not for kStaleMs.
constexpr uint64_t kTickMs = 250, kStaleMs = 500;
constexpr uint64_t kLookSoonestMs = 20, kLookLatestMs = 100;
constexpr uint64_t kMaxStride = uint64_t(1) << 20;

// "1:24:03"
void Clock(uint64_t ms, char* out, size_t size) {
    const uint64_t s = ms / 1000;
    std::snprintf(out, size, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
}

// Shows the line for `done` at `now`, unless it was shown less than `gap` ms
// before (asked again under the lock: the other thread may have shown it).
void Show(Progress* p, uint64_t done, ULONG failing, uint64_t now, uint64_t gap) {
    std::lock_guard<std::mutex> lock(p->showing);
    const uint64_t shown = p->shownMs.load();
    if (now < shown || now - shown < gap) return;
    p->shownMs.store(now);
    char text[256];
    ProgText(*p, done, failing, now - p->startMs, text, sizeof text, ConErrorColumns());
    ConStatus(text);
}

}  // namespace

Progress::~Progress() { ProgEnd(this); }

bool ProgWanted() {
    const char* v = std::getenv("DASD_PROGRESS");
    if (v && std::strcmp(v, "0") == 0) return false;
    if (v && std::strcmp(v, "1") == 0) return true;
    return ConErrorIsTerminal();
}

void ProgStart(Progress* p, const char* program, uint64_t total, bool reads, bool countsFailures, bool on) {
    ProgEnd(p);
    p->program = program;
    p->total = total;
    p->reads = reads;
    p->countsFailures = countsFailures;
    p->on = on && total > 0;
    p->next = 0;
    p->stride = 1;
    p->startMs = p->lookedMs = ProcMsClock64();
    p->shownMs = p->startMs;
    p->done = 0;
    p->failing = 0;
    if (!p->on) return;
    // Where no thread can be had, the line is shown by the run's flow alone.
    TickStart(&p->ticker, kTickMs, [p] {
        const uint64_t now = ProcMsClock64();
        if (now >= p->shownMs.load() + kStaleMs)
            Show(p, p->done.load(std::memory_order_relaxed), p->failing.load(std::memory_order_relaxed), now, kStaleMs);
    });
}

void ProgText(const Progress& p, uint64_t done, ULONG failing, uint64_t elapsedMs, char* text, size_t size,
              size_t columns) {
    const double share = p.total ? 100.0 * double(done) / double(p.total) : 100.0;
    const double seconds = double(elapsedMs) / 1000;
    char where[64], rate[32], elapsed[24], left[24] = "--:--:--";
    if (p.reads) {
        std::snprintf(where, sizeof where, "%llu of %llu reads", static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(p.total));
        if (seconds > 0)
            std::snprintf(rate, sizeof rate, "%.0f reads/s", double(done) / seconds);
        else
            std::snprintf(rate, sizeof rate, "- reads/s");
    } else {
        // GB (10^9 bytes) on drives of a gigabyte or more, else MB.
        const bool gb = p.total * 512 >= 1000000000ull;
        const double unit = gb ? 1e9 : 1e6;
        std::snprintf(where, sizeof where, "%.1f of %.1f %s", double(done) * 512 / unit, double(p.total) * 512 / unit,
                      gb ? "GB" : "MB");
        const double mbs = seconds > 0 ? double(done) * 512 / 1e6 / seconds : 0;
        if (seconds > 0)
            std::snprintf(rate, sizeof rate, mbs >= 100 ? "%.0f MB/s" : "%.1f MB/s", mbs);
        else
            std::snprintf(rate, sizeof rate, "- MB/s");
    }
    Clock(elapsedMs, elapsed, sizeof elapsed);
    if (done > 0 && done <= p.total)
        Clock(uint64_t(double(elapsedMs) * double(p.total - done) / double(done)), left, sizeof left);
    char tail[32] = "";
    if (p.countsFailures) std::snprintf(tail, sizeof tail, ", %lu failing", static_cast<unsigned long>(failing));
    // Narrower terminals lose the elapsed time, then the position, then the
    // rate; the share, the time left and the failing count stay while they
    // fit, then the share and the failing count.
    for (int level = 0; level <= 4; ++level) {
        if (level == 0)
            std::snprintf(text, size, "%s: %.1f%%  %s  %s  %s elapsed, %s left%s", p.program, share, where, rate,
                          elapsed, left, tail);
        else if (level == 1)
            std::snprintf(text, size, "%s: %.1f%%  %s  %s  %s left%s", p.program, share, where, rate, left, tail);
        else if (level == 2)
            std::snprintf(text, size, "%s: %.1f%%  %s  %s left%s", p.program, share, rate, left, tail);
        else if (level == 3)
            std::snprintf(text, size, "%s: %.1f%%  %s left%s", p.program, share, left, tail);
        else
            std::snprintf(text, size, "%s: %.1f%%%s", p.program, share, tail);
        if (columns == 0 || std::strlen(text) < columns) return;
    }
}

void ProgLook(Progress* p, uint64_t done, ULONG failing) {
    const uint64_t now = ProcMsClock64();
    const uint64_t since = now - p->lookedMs;
    if (since < kLookSoonestMs)
        p->stride = std::min(p->stride * 2, kMaxStride);
    else if (since > kLookLatestMs)
        p->stride = std::max<uint64_t>(p->stride / 2, 1);
    p->lookedMs = now;
    p->next = done + p->stride;
    if (done == 0 || now - p->shownMs.load() < kShowEveryMs) return;
    Show(p, done, failing, now, kShowEveryMs);
}

void ProgEnd(Progress* p) {
    TickStop(&p->ticker);
    if (p->on) ConStatusClear();
    p->on = false;
}
