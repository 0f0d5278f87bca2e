// The system calls the layer makes on devices and files, and the clock it
// times them by, in one table that a test may replace: a script of errors,
// short transfers, a device that takes only aligned requests, a ring that
// answers at once, a clock that moves as told. Every call on a device goes
// through `sys`; a test points entries at its own functions and puts the
// real ones back (RealSyscalls) when it is done.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct io_uring;
struct stat;
struct statx;

namespace lx {

struct Syscalls {
    int (*open)(const char* path, int flags);
    int (*stat)(const char* path, struct stat* st);
    int (*fstat)(int fd, struct stat* st);
    int (*statx)(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx);
    ssize_t (*pread)(int fd, void* buf, size_t len, off_t off);
    ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t off);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*fcntl)(int fd, int cmd, long arg);
    int (*flock)(int fd, int how);
    int (*fsync)(int fd);

    // The rings of the read-ahead and of queued writes. ringInit and
    // ringExit set one up and end it; ringQueueRead and ringQueueWrite queue
    // one transfer carrying `data` (sending what the
    // ring holds first when it is full; false when it still has no room);
    // ringSubmit sends what is queued: 0 when the kernel took all of it,
    // else -errno; ringTake takes the next completion, waiting for one when
    // `wait`: 0 with its result, its data and its place in the completion
    // queue, or -errno (-EAGAIN: none there yet). ringNotify asks for an
    // eventfd signal at every completion.
    int (*ringInit)(unsigned entries, io_uring* ring);
    void (*ringExit)(io_uring* ring);
    bool (*ringQueueRead)(io_uring* ring, int fd, void* buf, unsigned len, uint64_t off, void* data);
    bool (*ringQueueWrite)(io_uring* ring, int fd, const void* buf, unsigned len, uint64_t off, void* data);
    int (*ringSubmit)(io_uring* ring);
    int (*ringTake)(io_uring* ring, bool wait, int* res, void** data, unsigned* position);
    int (*ringNotify)(io_uring* ring, int efd);
    void (*ringUnnotify)(io_uring* ring);

    // The monotonic clock, in nanoseconds.
    int64_t (*clockNs)();

    // What the claim and the guard ask of other processes' files and of the
    // kernel's notices.
    ssize_t (*readlink)(const char* path, char* buf, size_t len);
    int (*lstat)(const char* path, struct stat* st);
    int (*fanotifyInit)(unsigned flags, unsigned eventFlags);
    int (*fanotifyMark)(int fd, unsigned flags, uint64_t mask, int dirfd, const char* path);
    int (*inotifyInit)(int flags);
    int (*inotifyAddWatch)(int fd, const char* path, uint32_t mask);
};

// The table in use.
extern Syscalls sys;
// The real system calls.
const Syscalls& RealSyscalls();

}  // namespace lx
