// Preloaded into a program under test: with FAILING_READS_FROM=BYTES every
// pread of a file or device at or past that byte fails with EIO, as a disk's
// bad area does. For sectors no test could read up to in its time (past
// 2^32 on a sparse image of terabytes).
#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

namespace {
using PRead = ssize_t (*)(int, void*, size_t, off_t);

PRead Real() {
    static PRead real = reinterpret_cast<PRead>(dlsym(RTLD_NEXT, "pread64"));
    return real;
}

bool Fails(off_t off) {
    const char* v = std::getenv("FAILING_READS_FROM");
    return v && *v && off >= 0 && static_cast<unsigned long long>(off) >= std::strtoull(v, nullptr, 10);
}
}  // namespace

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off_t off) {
    if (Fails(off)) {
        errno = EIO;
        return -1;
    }
    return Real()(fd, buf, count, off);
}

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t off) { return pread64(fd, buf, count, off); }
