// Preloaded into a program under test: time() answers the calendar second in
// FIXED_CLOCK_SECONDS, so that a run seeded from the clock is repeatable; and
// with FIXED_CLOCK_STEP_MS=N each reading of the monotonic clock comes N
// milliseconds later than the one before it would have, so that any two
// readings lie at least N ms apart however fast the run is.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t* out) {
    const char* v = std::getenv("FIXED_CLOCK_SECONDS");
    const time_t now = v ? time_t(std::strtoll(v, nullptr, 10)) : 0;
    if (out) *out = now;
    return now;
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
    if (syscall(SYS_clock_gettime, id, ts) != 0) return -1;
    const char* v = std::getenv("FIXED_CLOCK_STEP_MS");
    if (!v || (id != CLOCK_MONOTONIC && id != CLOCK_MONOTONIC_RAW && id != CLOCK_BOOTTIME)) return 0;
    static std::atomic<long long> readings{0};
    const __int128 later = __int128(readings++) * std::strtoll(v, nullptr, 10) * 1000000 +
                           __int128(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    const int64_t capped = later > INT64_MAX ? INT64_MAX : int64_t(later);
    ts->tv_sec = time_t(capped / 1000000000);
    ts->tv_nsec = long(capped % 1000000000);
    return 0;
}
