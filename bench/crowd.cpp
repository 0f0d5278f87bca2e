// A crowd of processes for measuring the in-use check: N children, each
// holding FDS descriptors of FILE open and a shared writable mapping of it,
// as a busy machine's processes hold theirs; or, with "lock", FDS
// descriptors of FILE open for reading and a shared flock on one of them.
// Prints "ready" when every child is set up, and ends them all when it is
// ended.
//
//   crowd N FDS FILE [lock]
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: crowd N FDS FILE [lock]\n");
        return 1;
    }
    const int n = std::atoi(argv[1]), fds = std::atoi(argv[2]);
    const bool lock = argc == 5;
    int ready[2];
    if (pipe(ready) != 0) return 1;
    for (int i = 0; i < n; ++i) {
        if (fork() != 0) continue;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        const rlimit limit{rlim_t(fds) + 16, rlim_t(fds) + 16};
        setrlimit(RLIMIT_NOFILE, &limit);
        int fd = -1;
        for (int k = 0; k < fds; ++k) fd = open(argv[3], lock ? O_RDONLY : O_RDWR);
        if (fd < 0) _exit(1);
        if (lock ? flock(fd, LOCK_SH) != 0
                 : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED)
            _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    for (int got = 0; got < n; ++got)
        if (read(ready[0], &c, 1) != 1) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
