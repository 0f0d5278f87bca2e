// The times of a handle's device requests, kept in a fixed table of rows.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "os2/linux/io/io.h"

namespace lx {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RequestTimes::Advance(int64_t now) {
    if (inflight > 0) shared += double(now - lastEvent) / inflight;
    lastEvent = now;
}

double RequestTimes::Sent(int64_t now) {
    Advance(now);
    ++inflight;
    return shared;
}

void RequestTimes::Lost(int64_t now) {
    Advance(now);
    if (inflight > 0) --inflight;
}

void RequestTimes::Done(uint64_t off, size_t len, double mark, int64_t now) {
    Advance(now);
    if (inflight > 0) --inflight;
    const uint64_t us = uint64_t(std::max(shared - mark, 0.0) / 1000);
    static constexpr uint64_t kClassUs[REQUEST_CLASSES - 1] = {5000, 20000, 50000, 150000, 500000};
    ++classes[std::upper_bound(std::begin(kClassUs), std::end(kClassUs), us) - std::begin(kClassUs)];
    if (len == 0 || rowBytes == 0) return;
    const uint64_t end = off + len;
    for (uint64_t r = off / rowBytes; r < rows.size() && r * rowBytes < end; ++r) {
        const uint64_t lo = std::max(off, r * rowBytes), hi = std::min(end, (r + 1) * rowBytes);
        REQUESTROW& row = rows[r];
        row.ullBusyUs += us * (hi - lo) / len;  // shared by the bytes it read of each row
        row.ulSlowestUs = std::max<ULONG>(row.ulSlowestUs, ULONG(std::min<uint64_t>(us, 0xFFFFFFFFu)));
        ++row.ulRequests;
    }
}

ssize_t TimedPRead(Device& d, void* buf, size_t len, uint64_t off) {
    if (!d.times) return PRead(d.fd.get(), buf, len, off);
    const double mark = d.times->Sent(NowNs());
    const ssize_t n = PRead(d.fd.get(), buf, len, off);
    const int err = errno;
    d.times->Done(off, len, mark, NowNs());
    errno = err;
    return n;
}

}  // namespace lx
