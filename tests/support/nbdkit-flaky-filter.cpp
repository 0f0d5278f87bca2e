// An nbdkit filter for sectors that fail now and then, or always: a read that
// covers one of the listed 512-byte sectors fails with EIO with probability
// p (1 for sectors that always fail), drawn for each listed sector it covers.
// A failing read can take its time, as a real disk's retries do, and each one
// can be logged, so a test counts the failing requests that reached the disk.
// With flaky-first=1 each listed sector fails only the first read that covers
// it, and reads well from then on. Sectors that read slowly but well, as a
// worn area does while the drive retries, are another list: a read that
// covers one of them takes flaky-slow-delay before it is served. Writes pass.
// With flaky-inflight=FILE, the most bytes of reads and of writes that were
// in flight at once are kept in FILE, as "reads writes", rewritten as they
// grow: in front of nbdkit's delay filter, how deep the client's queue was.
// With flaky-latency=MS, each read that starts below byte flaky-latency-end
// (all of them without it) is answered MS late, side by side with others:
// a network disk's latency over part of the disk only.
// With flaky-drop=START-END (bytes), writes are acknowledged but whatever
// they hold of [START, END) never reaches the disk: a device that loses what
// it said it wrote.
//
//   nbdkit --filter=./nbdkit-flaky-filter.so file disk.img
//          flaky-sectors=list.txt flaky-p=0.5 [flaky-seed=N]
//          [flaky-delay=MS] [flaky-log=FILE] [flaky-first=1]
//          [flaky-slow-sectors=list.txt flaky-slow-delay=MS]
//          [flaky-inflight=FILE] [flaky-latency=MS flaky-latency-end=BYTES]
//          [flaky-drop=START-END]
//
// The lists hold sector numbers separated by blanks or line ends; the log
// gets a line "offset+count" (in bytes) for each failing read.
#include <nbdkit-filter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint64_t> g_sectors;  // sorted
std::vector<uint64_t> g_slow;     // sorted
int g_slowMs = 0;
double g_p = 0.5;
std::mt19937_64 g_rng{1};
int g_delayMs = 0;
std::string g_log;
bool g_firstOnly = false;
std::vector<bool> g_read;  // flaky-first: which listed sectors were read once
std::mutex g_lock;
// flaky-inflight: the bytes in flight now and the most seen, reads and writes.
std::string g_inflightFile;
uint64_t g_inflight[2] = {}, g_most[2] = {};
int g_latencyMs = 0;
uint64_t g_latencyEnd = UINT64_MAX;
uint64_t g_dropStart = 0, g_dropEnd = 0;  // flaky-drop: bytes whose writes are lost

// A request of `count` bytes starts (`sign` 1) or ends (-1); kind 0 reads, 1 writes.
void InFlight(int kind, uint32_t count, int sign) {
    if (g_inflightFile.empty()) return;
    std::lock_guard<std::mutex> hold(g_lock);
    g_inflight[kind] += sign > 0 ? count : -uint64_t(count);
    if (g_inflight[kind] <= g_most[kind]) return;
    g_most[kind] = g_inflight[kind];
    std::ofstream(g_inflightFile, std::ios::trunc) << g_most[0] << " " << g_most[1] << "\n";
}

void ReadList(const char* file, std::vector<uint64_t>& list) {
    std::ifstream f(file);
    uint64_t s;
    while (f >> s) list.push_back(s);
    std::sort(list.begin(), list.end());
}

int Config(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key, const char* value) {
    if (std::strcmp(key, "flaky-sectors") == 0) {
        ReadList(value, g_sectors);
        return 0;
    }
    if (std::strcmp(key, "flaky-slow-sectors") == 0) {
        ReadList(value, g_slow);
        return 0;
    }
    if (std::strcmp(key, "flaky-slow-delay") == 0) {
        g_slowMs = std::atoi(value);
        return 0;
    }
    if (std::strcmp(key, "flaky-p") == 0) {
        g_p = std::strtod(value, nullptr);
        return 0;
    }
    if (std::strcmp(key, "flaky-delay") == 0) {
        g_delayMs = std::atoi(value);
        return 0;
    }
    if (std::strcmp(key, "flaky-log") == 0) {
        g_log = value;
        return 0;
    }
    if (std::strcmp(key, "flaky-first") == 0) {
        g_firstOnly = std::atoi(value) != 0;
        return 0;
    }
    if (std::strcmp(key, "flaky-latency") == 0) {
        g_latencyMs = std::atoi(value);
        return 0;
    }
    if (std::strcmp(key, "flaky-latency-end") == 0) {
        g_latencyEnd = std::strtoull(value, nullptr, 10);
        return 0;
    }
    if (std::strcmp(key, "flaky-drop") == 0) {
        char* end = nullptr;
        g_dropStart = std::strtoull(value, &end, 10);
        g_dropEnd = end && *end == '-' ? std::strtoull(end + 1, nullptr, 10) : g_dropStart;
        return 0;
    }
    if (std::strcmp(key, "flaky-inflight") == 0) {
        g_inflightFile = value;
        return 0;
    }
    if (std::strcmp(key, "flaky-seed") == 0) {
        g_rng.seed(std::strtoull(value, nullptr, 10));
        return 0;
    }
    return next(nxdata, key, value);
}

int Serve(nbdkit_next* next, void* buf, uint32_t count, uint64_t offset, uint32_t flags, int* err) {
    const uint64_t first = offset / 512, last = (offset + count + 511) / 512;
    bool fail = false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        std::bernoulli_distribution flake(g_p);
        g_read.resize(g_sectors.size());
        for (auto it = std::lower_bound(g_sectors.begin(), g_sectors.end(), first); it != g_sectors.end() && *it < last;
             ++it) {
            if (g_firstOnly) {
                const size_t i = size_t(it - g_sectors.begin());
                fail = !g_read[i] || fail;
                g_read[i] = true;
            } else {
                fail = flake(g_rng) || fail;
            }
        }
    }
    if (fail) {
        if (g_delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delayMs));
        if (!g_log.empty()) {
            std::lock_guard<std::mutex> hold(g_lock);
            std::ofstream(g_log, std::ios::app) << offset << "+" << count << "\n";
        }
        nbdkit_error("flaky sector in %" PRIu64 "+%" PRIu32, offset, count);
        *err = EIO;
        return -1;
    }
    const auto slow = std::lower_bound(g_slow.begin(), g_slow.end(), first);
    if (g_slowMs > 0 && slow != g_slow.end() && *slow < last)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_slowMs));
    return next->pread(next, buf, count, offset, flags, err);
}

int Pread(nbdkit_next* next, void*, void* buf, uint32_t count, uint64_t offset, uint32_t flags, int* err) {
    InFlight(0, count, 1);
    if (g_latencyMs > 0 && offset < g_latencyEnd) std::this_thread::sleep_for(std::chrono::milliseconds(g_latencyMs));
    const int rc = Serve(next, buf, count, offset, flags, err);
    InFlight(0, count, -1);
    return rc;
}

int Pwrite(nbdkit_next* next, void*, const void* buf, uint32_t count, uint64_t offset, uint32_t flags, int* err) {
    InFlight(1, count, 1);
    int rc = 0;
    const uint64_t end = offset + count;
    if (g_dropEnd > g_dropStart && offset < g_dropEnd && end > g_dropStart) {
        // Only the parts outside the lost range are written; the whole is acknowledged.
        const auto* bytes = static_cast<const char*>(buf);
        if (offset < g_dropStart)
            rc = next->pwrite(next, bytes, uint32_t(g_dropStart - offset), offset, flags, err);
        if (rc == 0 && end > g_dropEnd)
            rc = next->pwrite(next, bytes + (g_dropEnd - offset), uint32_t(end - g_dropEnd), g_dropEnd, flags, err);
    } else {
        rc = next->pwrite(next, buf, count, offset, flags, err);
    }
    InFlight(1, count, -1);
    return rc;
}

nbdkit_filter Make() {
    nbdkit_filter f{};
    f.name = "flaky";
    f.longname = "sectors whose reads fail now and then";
    f.config = Config;
    f.config_help =
        "flaky-sectors=<FILE>  The sectors that fail now and then.\n"
        "flaky-p=<P>           The chance that a read of one of them fails.\n"
        "flaky-seed=<N>        Seed of the draws.\n"
        "flaky-delay=<MS>      How long a failing read takes.\n"
        "flaky-log=<FILE>      Where each failing read is logged.\n"
        "flaky-first=1         Each sector fails only its first read.\n"
        "flaky-slow-sectors=<FILE> Sectors that read slowly but well.\n"
        "flaky-slow-delay=<MS> How long a read of one of them takes.\n"
        "flaky-inflight=<FILE> Where the most bytes in flight at once are kept.\n"
        "flaky-latency=<MS>    How late each read is answered...\n"
        "flaky-latency-end=<BYTES> ...that starts below this byte.\n"
        "flaky-drop=<START-END> Writes to these bytes are acknowledged and lost.";
    f.pread = Pread;
    f.pwrite = Pwrite;
    return f;
}

nbdkit_filter filter = Make();

}  // namespace

NBDKIT_REGISTER_FILTER(filter)
