// An nbdkit filter that delays every read by a number of microseconds
// (read-us=N), for a rig with a hard disk's request latency below the one
// millisecond that nbdkit's own delay filter can give.
#include <nbdkit-filter.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

long g_readUs = 0;

int Config(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key, const char* value) {
    if (std::strcmp(key, "read-us") == 0) {
        g_readUs = std::strtol(value, nullptr, 10);
        return 0;
    }
    return next(nxdata, key, value);
}

int Pread(nbdkit_next* next, void*, void* buf, uint32_t count, uint64_t offset, uint32_t flags, int* err) {
    timespec ts{g_readUs / 1000000, (g_readUs % 1000000) * 1000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
    return next->pread(next, buf, count, offset, flags, err);
}

nbdkit_filter Make() {
    nbdkit_filter f{};
    f.name = "usdelay";
    f.longname = "delay reads by microseconds";
    f.config = Config;
    f.config_help = "read-us=<N>   Delay every read by N microseconds.";
    f.pread = Pread;
    return f;
}

nbdkit_filter filter = Make();

}  // namespace

NBDKIT_REGISTER_FILTER(filter)
