// How many requests to keep in flight on a device, set as a congestion
// window is: the read-ahead's windows and the queued writes of a wipe. A
// pass starts at `first`; where the program waits for its requests and more
// in flight move more bytes a second (a device that answers each request
// after a millisecond or more: a network disk, a USB bridge, a RAID
// controller), the depth doubles, up to `most` or what the device's queue
// takes, and it comes back where that does not help.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lx {

struct Device;

struct DepthGauge {
    static constexpr size_t kJudged = 2;
    unsigned first = 4;
    unsigned most = 16;
    unsigned depth = 4;  // in flight now
    // The epoch now running: requests served, bytes, and the time the
    // program waited for them.
    struct Epoch {
        int64_t startNs = 0;
        uint64_t bytes = 0;
        unsigned served = 0;
        int64_t waitedNs = 0;
    } epoch;
    double rates[kJudged] = {};  // the rates of the last epochs at this depth
    unsigned judged = 0;         // epochs counted at this depth
    double baseRate = 0;         // the rate before the probe
    double bestRate = 0;         // the best rate at this depth
    bool probing = false;        // the depth was just doubled: its epochs tell whether it helped
    bool changed = false;        // the depth changed in the epoch now running
    unsigned hold = 0;           // epochs before a deeper queue is tried again
    unsigned refused = 0;        // probes in a row that did not help: each holds twice as long
};

// A gauge from `first` in flight up to `most`.
DepthGauge MakeDepthGauge(unsigned first, unsigned most);

// A request of the steady size was served, `bytes` of it, the program
// having waited `waitedNs` for it, at `nowNs`: counted in the epoch, which
// ends after twice the depth of them (at least 16), and then the depth is
// judged.
void DepthServed(DepthGauge& g, uint64_t bytes, int64_t waitedNs, int64_t nowNs);

// The epoch starts anew: after a jump, a failure, or a request of another
// size.
void DepthRestart(DepthGauge& g);

// How many requests of `bytes` bytes the queue of the block device behind
// `d` takes at once (its nr_requests over the pieces such a request
// becomes at its largest request), within [least, most]; `most` for an
// image file or where the device does not tell.
unsigned DeviceQueueDepth(const Device& d, uint64_t bytes, unsigned least, unsigned most);

}  // namespace lx
