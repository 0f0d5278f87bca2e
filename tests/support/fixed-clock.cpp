// Preloaded into a program under test: time() answers the calendar second in
// FIXED_CLOCK_SECONDS, so that a run seeded from the clock is repeatable.
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t* out) {
    const char* v = std::getenv("FIXED_CLOCK_SECONDS");
    const time_t now = v ? time_t(std::strtoll(v, nullptr, 10)) : 0;
    if (out) *out = now;
    return now;
}
