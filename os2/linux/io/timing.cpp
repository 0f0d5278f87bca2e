// The times of a handle's device requests, kept in a fixed table of rows.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "os2/linux/io/io.h"
#include "os2/linux/syscalls.h"

namespace lx {

int64_t NowNs() { return sys.clockNs(); }

namespace {

using State = RequestTimes::State;
using Span = RequestTimes::Span;

constexpr double kBinsAnOctave = 6;  // a time bin is 2^(1/6) wide: 12 %

size_t ClassOf(uint64_t us) {
    return size_t(std::upper_bound(std::begin(REQUEST_CLASS_LIMITS_US), std::end(REQUEST_CLASS_LIMITS_US), us) -
                  std::begin(REQUEST_CLASS_LIMITS_US));
}

// Sizes by powers of two from 512 bytes: the smallest that holds `len`.
uint8_t SizeOf(uint32_t len) {
    uint8_t s = 0;
    while (size_t(s) + 1 < RequestTimes::kSizes && (uint64_t(512) << s) < len) ++s;
    return s;
}

size_t BinOf(uint64_t us) {
    return std::min<size_t>(size_t(std::log2(1.0 + double(us)) * kBinsAnOctave), RequestTimes::kBins - 1);
}
double BinMiddle(size_t b) { return std::exp2((double(b) + 0.5) / kBinsAnOctave) - 1; }

double Median(const State& st, size_t size) {
    const uint32_t half = (st.counts[size] + 1) / 2;
    uint32_t seen = 0;
    for (size_t b = 0; b < RequestTimes::kBins; ++b)
        if ((seen += st.hist[size][b]) >= half) return BinMiddle(b);
    return 0;
}

// The usual time of a request of size `size`, in microseconds: its median
// where it has samples enough, else the nearest size's that has, scaled up
// from a smaller size; 0 when no size has.
double Usual(const State& st, size_t size) {
    for (size_t d = 0; d < RequestTimes::kSizes; ++d) {
        if (size + d < RequestTimes::kSizes && st.counts[size + d] >= RequestTimes::kUsualSamples)
            return Median(st, size + d);
        if (d > 0 && d <= size && st.counts[size - d] >= RequestTimes::kUsualSamples)
            return Median(st, size - d) * std::exp2(double(d));
    }
    return 0;
}

// Whether a span's rate means something: it holds a request sent after it
// began, so the device delivered its bytes within it (a batch posted the
// moment after a long wait, whose requests were all sent before, does not).
bool Trusted(const Span& s) { return s.bytes > 0 && s.ns > 0 && s.covered; }

// Charges a span's time `ns` to its rows by their bytes, and starts the next.
// A span shorter than kSpanNs is charged no faster than the device's best
// over the spans that closed `whole` (kSpanNs of several groups, holding
// the requests in flight when they began, and kWholeShare times their
// bytes): the requests in flight at a short span's start weigh more in it.
// (A span of small requests at the start of a run, most of its bytes in
// flight before it began, says little of the device's best.)
constexpr uint64_t kWholeShare = 4;
void Close(State& st, Span& s, int64_t ns, bool whole = false) {
    if (ns < RequestTimes::kSpanNs && st.best > 0 && s.bytes > 0)
        ns = std::max<int64_t>(ns, int64_t(double(s.bytes) / st.best));
    if (s.bytes > 0 && ns > 0) {
        for (const auto& [r, bytes] : s.parts) {
            st.rows[r].ullDeviceNs += uint64_t((unsigned __int128)uint64_t(ns) * bytes / s.bytes);
            st.rows[r].ullTimedBytes += bytes;
        }
        if (whole) st.best = std::max(st.best, double(s.bytes) / double(ns));
        st.spanBytes += s.bytes;
        st.spanNs += uint64_t(ns);
    }
    s = Span{};
}

// Adds the bytes a completion read well to a span.
void AddBytes(State& st, Span& s, const RequestTimes::Completed& c) {
    if (c.res <= 0 || st.rowBytes == 0) return;
    const uint64_t end = c.off + uint64_t(std::min<int64_t>(c.res, c.len));
    for (uint64_t r = c.off / st.rowBytes; r < st.rows.size() && r * st.rowBytes < end; ++r) {
        const uint64_t in = std::min(end, (r + 1) * st.rowBytes) - std::max(c.off, r * st.rowBytes);
        if (!s.parts.empty() && s.parts.back().first == r)
            s.parts.back().second += in;
        else
            s.parts.push_back({r, in});
        s.bytes += in;
    }
}

void SettleGroup(State& st, RequestTimes::Group& g) {
    if (g.members.empty()) return;
    int64_t earliest = g.posted;
    bool failed = false;
    for (const auto& c : g.members) {
        earliest = std::min(earliest, c.sent);
        failed = failed || c.res < 0;
    }
    const int64_t begin = st.settledAny ? std::max(st.lastPosted, earliest) : earliest;
    const int64_t took = std::max<int64_t>(g.last - begin, 0);
    std::vector<int64_t> own;  // each member's own time, ns
    own.reserve(g.members.size());
    for (const auto& c : g.members) {
        // From the later of its submission and the last completion, in a
        // group before, of a request submitted before it: a request the
        // device took out of turn does not make the one it passed look
        // quick.
        int64_t from = c.sent;
        for (const auto& [sent, posted] : st.recent)
            if (sent <= c.sent) from = std::max(from, posted);
        own.push_back(std::max<int64_t>(g.last - from, 0));
        const uint64_t us = uint64_t(own.back()) / 1000;
        ++st.classes[ClassOf(us)];
        if (c.len == 0) continue;
        const uint8_t size = SizeOf(c.len);
        ++st.hist[size][BinOf(us)];
        ++st.counts[size];
        if (st.rowBytes == 0) continue;
        const ULONG u = ULONG(std::min<uint64_t>(us, 0xFFFFFFFFu));
        const uint64_t end = c.off + c.len;
        for (uint64_t r = c.off / st.rowBytes; r < st.rows.size() && r * st.rowBytes < end; ++r) {
            REQUESTROW& row = st.rows[r];
            row.ulSlowestUs = std::max(row.ulSlowestUs, u);
            ++row.ulRequests;
            if (u >= REQUEST_SLOW_US) ++row.ulSlowRequests;
            auto& two = st.slowest[r];
            if (u > two[0].us) {
                two[1] = two[0];
                two[0] = {u, size};
            } else if (u > two[1].us) {
                two[1] = {u, size};
            }
        }
    }
    st.settledAny = true;
    st.lastPosted = std::max(st.lastPosted, g.last);
    for (const auto& c : g.members) {
        st.recent[st.recentNext] = {c.sent, g.last};
        st.recentNext = (st.recentNext + 1) % st.recent.size();
    }
    Span& open = st.open;
    // A failed request carries no rate: its group's time goes to the bytes
    // read well with it, if any, in a span of their own.
    const bool alone = took >= RequestTimes::kAloneNs || failed;
    if (alone && Trusted(open)) Close(st, open, open.ns);
    // A stall on its own: its time goes to its requests by their own times
    // (a quick one the kernel posted with it took little of it).
    if (alone && open.parts.empty() && open.ns == 0) {
        int64_t sum = 0;
        uint64_t bytes = 0;
        for (size_t i = 0; i < g.members.size(); ++i)
            if (g.members[i].res > 0) {
                sum += own[i];
                bytes += uint64_t(g.members[i].res);
            }
        for (size_t i = 0; i < g.members.size(); ++i) {
            const RequestTimes::Completed& c = g.members[i];
            if (c.res <= 0) continue;
            Span one;
            AddBytes(st, one, c);
            const int64_t ns = sum > 0 ? int64_t((__int128)took * own[i] / sum)
                                       : int64_t((__int128)took * c.res / int64_t(std::max<uint64_t>(bytes, 1)));
            Close(st, one, ns);
        }
        return;
    }
    if (open.parts.empty() && open.ns == 0) open.began = begin;
    open.ns += took;
    for (const auto& c : g.members) {
        const uint64_t before = open.bytes;
        AddBytes(st, open, c);
        if (c.sent >= open.began)
            open.covered = true;
        else
            open.early += open.bytes - before;
    }
    if (alone) open.covered = true;
    if (alone)
        Close(st, open, open.ns);
    else if (open.ns >= RequestTimes::kSpanNs && open.covered)
        Close(st, open, open.ns, open.bytes >= kWholeShare * open.early);
}

}  // namespace

void RequestTimes::Start(uint64_t rowBytes, size_t rows) {
    std::lock_guard<std::mutex> lock(m_);
    s_ = State{};
    s_.rowBytes = rowBytes;
    s_.rows.assign(rows, REQUESTROW{});
    s_.slowest.assign(rows, {});
}

void RequestTimes::Done(const Completed* done, size_t n, int64_t posted) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(m_);
    // Posted within kBatchNs of the group's first post (a kernel posts a
    // batch over up to a millisecond, and the clock may note its posts one
    // by one): the same group, however it was looked at.
    Group& g = s_.pending;
    if (!g.members.empty() && posted < g.posted + kBatchNs) {
        g.members.insert(g.members.end(), done, done + n);
        g.last = std::max(g.last, posted);
        return;
    }
    SettleGroup(s_, g);
    g.posted = g.last = posted;
    g.members.assign(done, done + n);
}

void RequestTimes::Report(REQUESTSUMMARY* sum, REQUESTROW* rows, size_t n) const {
    State st;
    {
        std::lock_guard<std::mutex> lock(m_);
        st = s_;
    }
    SettleGroup(st, st.pending);
    // A span left open whose requests were all in flight before it began
    // (a batch posted after a wait that the batch before it ended) is no
    // faster than the run so far.
    Span& open = st.open;
    int64_t ns = open.ns;
    if (!Trusted(open) && st.spanNs > 0 && open.bytes > 0)
        ns = std::max<int64_t>(ns, int64_t(double(open.bytes) * double(st.spanNs) / double(st.spanBytes)));
    Close(st, open, ns);
    *sum = REQUESTSUMMARY{};
    std::copy(std::begin(st.classes), std::end(st.classes), sum->aulClasses);
    const size_t most = size_t(std::max_element(std::begin(st.counts), std::end(st.counts)) - std::begin(st.counts));
    if (st.counts[most] > 0) {
        sum->ulUsualBytes = ULONG(512) << most;
        sum->ulUsualUs = ULONG(std::lround(Median(st, most)));
    }
    // Each size's usual time once, for every row's judgement.
    double usual[kSizes];
    for (size_t size = 0; size < kSizes; ++size) usual[size] = Usual(st, size);
    n = std::min(n, st.rows.size());
    sum->ulRows = ULONG(n);
    for (size_t r = 0; r < n; ++r) {
        rows[r] = st.rows[r];
        rows[r].ulUnusual = 0;
        for (const Slow& s : st.slowest[r])
            if (s.us >= REQUEST_SLOW_US && (usual[s.size] <= 0 || s.us >= kUnusual * usual[s.size]))
                ++rows[r].ulUnusual;
    }
}

ssize_t TimedPRead(Device& d, void* buf, size_t len, uint64_t off) {
    if (!d.times) return PRead(d.fd.get(), buf, len, off);
    const int64_t sent = NowNs();
    const ssize_t n = PRead(d.fd.get(), buf, len, off);
    const int err = errno;
    const RequestTimes::Completed done{off, uint32_t(len), sent, n < 0 ? -err : int32_t(n)};
    d.times->Done(&done, 1, NowNs());
    errno = err;
    return n;
}

}  // namespace lx
