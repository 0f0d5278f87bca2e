/*
 * Puts the kernel and io_uring calls listed here behind one table of functions, `sys`, so that
 * callers such as DosClose reach fsync through an entry that can be replaced. The plain wrappers
 * pass arguments and results straight through, leaving a failure's reason in errno. The ring
 * functions that return int give a negative error code instead. A ring is set up first, then
 * transfers are queued, submitted and taken one completion at a time.
 */
#include "os2/linux/syscalls.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace lx {
namespace {

int Open(const char* path, int flags) { return ::open(path, flags); }
int Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx) {
    return ::statx(dirfd, path, flags, mask, sx);
}
ssize_t Pread(int fd, void* buf, size_t len, off_t off) { return ::pread(fd, buf, len, off); }
ssize_t Pwrite(int fd, const void* buf, size_t len, off_t off) { return ::pwrite(fd, buf, len, off); }
int Ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int Fcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
int Flock(int fd, int how) { return ::flock(fd, how); }
int Fsync(int fd) { return ::fsync(fd); }

int RingInit(unsigned entries, io_uring* ring) { return io_uring_queue_init(entries, ring, 0); }
void RingExit(io_uring* ring) { io_uring_queue_exit(ring); }
// A full submission queue is handed to the kernel to free entries, so earlier transfers may start
// before RingSubmit is called. False means this read was not queued. The buffer must live until
// its completion is taken.
bool RingQueueRead(io_uring* ring, int fd, void* buf, unsigned len, uint64_t off, void* data) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (!sqe) {
        io_uring_submit(ring);
        sqe = io_uring_get_sqe(ring);
        if (!sqe) return false;
    }
    io_uring_prep_read(sqe, fd, buf, len, off);
    io_uring_sqe_set_data(sqe, data);
    return true;
}
bool RingQueueWrite(io_uring* ring, int fd, const void* buf, unsigned len, uint64_t off, void* data) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (!sqe) {
        io_uring_submit(ring);
        sqe = io_uring_get_sqe(ring);
        if (!sqe) return false;
    }
    io_uring_prep_write(sqe, fd, buf, len, off);
    io_uring_sqe_set_data(sqe, data);
    return true;
}
// Zero means that nothing is left in the queue. With three entries queued and two accepted, one
// stays ready and the result is -EBUSY.
int RingSubmit(io_uring* ring) {
    const int rc = io_uring_submit(ring);
    if (rc < 0) return rc;
    return io_uring_sq_ready(ring) == 0 ? 0 : -EBUSY;
}
// The return value tells only whether a completion was there; the transfer's own byte count or
// negative error goes to `res`. Without `wait`, an empty queue gives -EAGAIN.
int RingTake(io_uring* ring, bool wait, int* res, void** data, unsigned* position) {
    io_uring_cqe* cqe = nullptr;
    const int rc = wait ? io_uring_wait_cqe(ring, &cqe) : io_uring_peek_cqe(ring, &cqe);
    if (rc < 0) return rc;
    *position = *ring->cq.khead;
    *res = cqe->res;
    *data = io_uring_cqe_get_data(cqe);
    // Comes last: it advances the head read into `position` and lets the kernel reuse the entry.
    io_uring_cqe_seen(ring, cqe);
    return 0;
}
int RingNotify(io_uring* ring, int efd) { return io_uring_register_eventfd(ring, efd); }
void RingUnnotify(io_uring* ring) { io_uring_unregister_eventfd(ring); }

int64_t ClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ssize_t Readlink(const char* path, char* buf, size_t len) { return ::readlink(path, buf, len); }
int Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int FanotifyInit(unsigned flags, unsigned eventFlags) { return ::fanotify_init(flags, eventFlags); }
int FanotifyMark(int fd, unsigned flags, uint64_t mask, int dirfd, const char* path) {
    return ::fanotify_mark(fd, flags, mask, dirfd, path);
}
int InotifyInit(int flags) { return ::inotify_init1(flags); }
int InotifyAddWatch(int fd, const char* path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }

// Entries are matched by position, so their order must follow the fields of Syscalls. Stat and
// Lstat share a signature, and swapping them would still compile.
constexpr Syscalls kReal = {Open,     Stat,          Fstat,          Statx,      Pread,    Pwrite,
                            Ioctl,    Fcntl,         Flock,          Fsync,      RingInit, RingExit,
                            RingQueueRead, RingQueueWrite, RingSubmit, RingTake, RingNotify, RingUnnotify,
                            ClockNs,  Readlink,      Lstat,          FanotifyInit, FanotifyMark, InotifyInit,
                            InotifyAddWatch};

}  // namespace

Syscalls sys = kReal;

const Syscalls& RealSyscalls() { return kReal; }

}  // namespace lx
