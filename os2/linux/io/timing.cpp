// The times of a handle's device requests, kept in a fixed table of rows.
#include <algorithm>
#include <cerrno>

#include "os2/linux/io/io.h"
#include "os2/linux/syscalls.h"

namespace lx {

int64_t NowNs() { return sys.clockNs(); }

void RequestTimes::Done(const Completed* done, size_t n, int64_t now) {
    if (n == 0) return;
    int64_t earliest = now;
    for (size_t i = 0; i < n; ++i) earliest = std::min(earliest, done[i].sent);
    const int64_t shared = std::max<int64_t>(now - std::max(earliest, lastDone), 0) / int64_t(n);
    lastDone = std::max(lastDone, now);
    for (size_t i = 0; i < n; ++i) {
        const Completed& c = done[i];
        // Never more than the request's own time since its submission.
        const uint64_t ns = uint64_t(std::min(shared, std::max<int64_t>(now - c.sent, 0)));
        const uint64_t us = ns / 1000;
        ++classes[std::upper_bound(std::begin(REQUEST_CLASS_LIMITS_US), std::end(REQUEST_CLASS_LIMITS_US), us) -
                  std::begin(REQUEST_CLASS_LIMITS_US)];
        if (c.len == 0 || rowBytes == 0) continue;
        const uint64_t end = c.off + c.len;
        recent[recentNext] = {ns, c.len};
        recentNext = (recentNext + 1) % kRecent;
        uint64_t charged = 0, bytes = 0;
        for (const Recent& k : recent) {
            charged += k.ns;
            bytes += k.len;
        }
        const uint64_t share = uint64_t((unsigned __int128)charged * c.len / bytes);
        const uint64_t deviceNs = std::max(ns, share);
        for (uint64_t r = c.off / rowBytes; r < rows.size() && r * rowBytes < end; ++r) {
            REQUESTROW& row = rows[r];
            row.ulSlowestUs = std::max<ULONG>(row.ulSlowestUs, ULONG(std::min<uint64_t>(us, 0xFFFFFFFFu)));
            ++row.ulRequests;
            if (us >= REQUEST_SLOW_US) ++row.ulSlowRequests;
            // The request's time, shared among its rows by its bytes in each.
            const uint64_t in = std::min(end, (r + 1) * rowBytes) - std::max(c.off, r * rowBytes);
            row.ullDeviceNs += uint64_t((unsigned __int128)deviceNs * in / c.len);
        }
    }
}

ssize_t TimedPRead(Device& d, void* buf, size_t len, uint64_t off) {
    if (!d.times) return PRead(d.fd.get(), buf, len, off);
    const int64_t sent = NowNs();
    const ssize_t n = PRead(d.fd.get(), buf, len, off);
    const int err = errno;
    const RequestTimes::Completed done{off, uint32_t(len), sent};
    d.times->Done(&done, 1, NowNs());
    errno = err;
    return n;
}

}  // namespace lx
