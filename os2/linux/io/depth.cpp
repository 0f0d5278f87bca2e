#include "os2/linux/io/depth.h"

#include <sys/stat.h>

#include <algorithm>

#include "os2/linux/io/io.h"
#include "os2/linux/syscalls.h"
#include "os2/linux/sysfs/sysfs.h"

namespace lx {
namespace {

// An epoch is twice the depth of requests, and at least kEpochMin. A
// deeper queue is kept when it moves at least kGain times the bytes a
// second of the one before; the depth comes back when the rate falls below
// kSlower times its best, and a depth that did not help is not tried again
// for kHoldEpochs. An epoch in which the program waited for its requests at
// least kWaitedShare of the time is one where the device, not the program,
// sets the pace.
constexpr unsigned kEpochMin = 16;
constexpr double kGain = 1.1;
constexpr double kSlower = 0.7;
constexpr unsigned kHoldEpochs = 16;
constexpr double kWaitedShare = 0.25;
// Each probe in a row that did not help holds twice as long as the one
// before, up to 2^kMostBackOff times: on a device the depth does not speed
// up, the deeper queue is tried ever more rarely.
constexpr unsigned kMostBackOff = 4;

void Change(DepthGauge& g, unsigned depth) {
    g.depth = depth;
    g.changed = true;
    g.judged = 0;
}

// The depth after an epoch at `rate` bytes a nanosecond. The epoch after a
// change is not counted: the requests in flight were still those of the
// depth before. The rate at a depth is the mean of its last kJudged
// epochs, as one epoch's rate may be off by a third on a device that serves
// in bursts. A probe (the depth just doubled) is kept when it raised the
// rate by kGain, else the depth comes back and stays a while. A depth above
// the first that reads below kSlower times its best, with the device
// setting the pace, comes back too. Where the program waited, nothing
// holds, and the device's queue has room, the depth doubles to see whether
// that helps.
void Adapt(DepthGauge& g, double rate, bool waited) {
    if (g.changed) {
        g.changed = false;
        return;
    }
    g.rates[g.judged++ % DepthGauge::kJudged] = rate;
    if (g.judged < DepthGauge::kJudged) return;
    double mean = 0;
    for (double r : g.rates) mean += r / DepthGauge::kJudged;
    if (g.probing) {
        g.probing = false;
        if (mean >= g.baseRate * kGain) {
            g.bestRate = mean;
            g.refused = 0;
        } else {
            Change(g, g.depth / 2);
            g.hold = kHoldEpochs << std::min(g.refused, kMostBackOff);
            ++g.refused;
        }
        return;
    }
    if (g.depth > g.first && waited && mean < g.bestRate * kSlower) {
        Change(g, g.depth / 2);
        g.bestRate = 0;
        g.hold = kHoldEpochs;
        return;
    }
    g.bestRate = std::max(g.bestRate, mean);
    if (g.hold > 0) {
        --g.hold;
        return;
    }
    if (waited && g.depth * 2 <= g.most) {
        g.baseRate = mean;
        Change(g, g.depth * 2);
        g.probing = true;
    }
}

}  // namespace

DepthGauge MakeDepthGauge(unsigned first, unsigned most) {
    DepthGauge g;
    g.first = g.depth = first;
    g.most = std::max(first, most);
    return g;
}

void DepthServed(DepthGauge& g, uint64_t bytes, int64_t waitedNs, int64_t nowNs) {
    DepthGauge::Epoch& e = g.epoch;
    if (e.served == 0) {
        // The epoch runs from here: this request's wait belongs to the one before.
        e = {nowNs, 0, 1, 0};
        return;
    }
    e.bytes += bytes;
    e.waitedNs += waitedNs;
    if (++e.served <= std::max(kEpochMin, 2 * g.depth)) return;
    const int64_t took = nowNs - e.startNs;
    if (took > 0) Adapt(g, double(e.bytes) / double(took), double(e.waitedNs) >= double(took) * kWaitedShare);
    e = {nowNs, 0, 1, 0};
}

void DepthRestart(DepthGauge& g) { g.epoch = {}; }

unsigned DeviceQueueDepth(const Device& d, uint64_t bytes, unsigned least, unsigned most) {
    if (!d.blockDevice) return most;
    struct stat st;
    if (sys.fstat(d.fd.get(), &st) < 0) return least;
    const std::string dir = sysfs::DeviceDir(d.machine->roots().sys, st.st_rdev);
    if (dir.empty()) return least;
    const uint64_t requests = sysfs::QueueRequests(dir), largest = sysfs::MaxRequestBytes(dir);
    if (requests == 0) return most;
    const uint64_t pieces = largest > 0 ? (bytes + largest - 1) / largest : 1;
    return unsigned(std::clamp<uint64_t>(requests / pieces, least, most));
}

}  // namespace lx
