// Preloaded into a program under test: time() answers the calendar second in
// FIXED_CLOCK_SECONDS, so that a run seeded from the clock is repeatable; and
// with FIXED_CLOCK_SPEED=F the monotonic clock runs F times as fast from its
// first reading on, so that a run of milliseconds lasts months to the program.
#include <sys/syscall.h>
#include <unistd.h>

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
    const char* v = std::getenv("FIXED_CLOCK_SPEED");
    if (!v || (id != CLOCK_MONOTONIC && id != CLOCK_MONOTONIC_RAW && id != CLOCK_BOOTTIME)) return 0;
    static int64_t base = -1;
    const int64_t now = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    if (base < 0) base = now;
    const __int128 fast = __int128(now - base) * std::strtoll(v, nullptr, 10) + base;
    const int64_t capped = fast > INT64_MAX ? INT64_MAX : int64_t(fast);
    ts->tv_sec = time_t(capped / 1000000000);
    ts->tv_nsec = long(capped % 1000000000);
    return 0;
}
