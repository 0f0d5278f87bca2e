// A newcomer to a disk being wiped, for bench/newcomer: it opens PATH for
// writing while the wipe of process PID runs, and prints, on one line,
//   the milliseconds from asking for the open to its return (long where the
//   kernel held it until the wipe let go);
//   the milliseconds from asking for the open to the wipe's end;
//   the bytes the wipe zeroed after the open was asked for.
// Where the zeros reach is found on a descriptor opened for reading before
// the wipe began (READER, a path: the same disk), by a binary search of
// 4 KiB direct reads: the wipe writes in order, so the zeros are a prefix
// but for the writes in flight at its front. It says "ready" once READER is
// open, then reads the wipe's PID from standard input and acts.
//
//   newcomer PATH READER SIZE
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int g_reader = -1;
alignas(4096) unsigned char g_buf[4096];

bool Zero(unsigned long long off) {
    if (pread(g_reader, g_buf, sizeof g_buf, off_t(off)) != ssize_t(sizeof g_buf)) return false;
    for (unsigned char c : g_buf)
        if (c) return false;
    return true;
}

// The end of the zeros from the start, to 4 KiB.
unsigned long long ZerosReach(unsigned long long size) {
    unsigned long long lo = 0, hi = size / 4096;  // [0, lo) zero; hi: first not known zero
    if (Zero((hi - 1) * 4096) && Zero(0)) return size;
    while (lo < hi) {
        const unsigned long long mid = lo + (hi - lo) / 2;
        if (Zero(mid * 4096))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo * 4096;
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: newcomer PATH READER SIZE\n");
        return 2;
    }
    const char* path = argv[1];
    g_reader = open(argv[2], O_RDONLY | O_DIRECT | O_CLOEXEC);
    const unsigned long long size = std::strtoull(argv[3], nullptr, 10);
    if (g_reader < 0) {
        std::perror(argv[2]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    long pid = 0;
    if (std::scanf("%ld", &pid) != 1) return 2;
    const pid_t wipe = pid_t(pid);
    const unsigned long long before = ZerosReach(size);
    const auto asked = std::chrono::steady_clock::now();
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const auto opened = std::chrono::steady_clock::now();
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    // The wipe's end: its process gone.
    const int pidfd = int(syscall(SYS_pidfd_open, wipe, 0));
    while (kill(wipe, 0) == 0) {
        if (pidfd >= 0) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(pidfd, &r);
            timeval tv{0, 100000};
            select(pidfd + 1, &r, nullptr, nullptr, &tv);
            if (FD_ISSET(pidfd, &r)) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const auto ended = std::chrono::steady_clock::now();
    const unsigned long long after = ZerosReach(size);
    std::printf("%.1f %.1f %llu\n", Ms(asked, opened), Ms(asked, ended), after > before ? after - before : 0);
    close(fd);
    return 0;
}
