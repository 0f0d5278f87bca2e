// What every part of the Linux layer uses around its system calls: one
// helper for interrupted calls, and owners for descriptors and aligned
// memory that release them when they go.
#pragma once

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

namespace lx {

// Calls `f` again while it fails with EINTR (a result of -1 and errno EINTR),
// as every system call the layer makes on a descriptor is.
template <typename F>
auto RetryOnEintr(F f) -> decltype(f()) {
    decltype(f()) r;
    do r = f();
    while (r == -1 && errno == EINTR);
    return r;
}

// A dev_t as the kernel encodes it for user space in loop_info64
// (`lo_device`, `lo_rdevice`).
inline uint64_t KernelDev(uint64_t v) {
    return makedev(unsigned((v & 0xfff00) >> 8), unsigned((v & 0xff) | ((v >> 12) & 0xfff00)));
}

// An open descriptor, closed when its owner goes. Close() closes it at a
// time of the caller's choosing and tells how that went.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // 0, or the errno of a failed close; the descriptor is gone either way
    // (Linux frees it even when close fails, so it is never closed twice).
    int Close() {
        if (fd_ < 0) return 0;
        const int err = ::close(std::exchange(fd_, -1)) < 0 ? errno : 0;
        return err == EINTR ? 0 : err;
    }

private:
    int fd_ = -1;
};

// Memory from posix_memalign, freed when its owner goes.
struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<unsigned char[], FreeMemory>;

// `bytes` bytes aligned to `alignment`; empty when they cannot be had.
inline AlignedBytes AllocateAligned(size_t alignment, size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, bytes) != 0) return AlignedBytes();
    return AlignedBytes(static_cast<unsigned char*>(p));
}

}  // namespace lx
