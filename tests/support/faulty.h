// A disk with real faults: nbdkit serves an image through a filter, nbdfuse
// shows it as a file, and (optionally) a loop device sits on that file. The
// kernel itself then fails the reads or writes the filter names.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace t {

// Whether the rig can run here; `why` says what is missing.
bool CanUseFaultRig(std::string* why);

struct BadRange {
    unsigned long long first, count;  // in 512-byte sectors
};

// nbdkit arguments of a disk served from `image` by shell commands, whose
// flush (fsync) fails with EIO: every write reaches the image.
std::vector<std::string> FailingFlushServer(const std::string& image);
// Serves the image as a file system that takes only 4096-byte-aligned direct
// transfers and does not say so: anything else is refused with EINVAL (but
// a transfer that ends at the end of the file, as a buffered one there is). A write that covers sector `bad` fails with
// EIO (none when 0).
std::vector<std::string> AlignedOnlyServer(const std::string& image, unsigned long long bad);
// Serves the image; a flush takes `seconds` and then succeeds.
std::vector<std::string> SlowFlushServer(const std::string& image, int seconds);

// nbdkit arguments of a disk served from `image` by shell commands that
// refuse with EINVAL every write reaching sector `first` or beyond.
std::vector<std::string> InvalidWriteServer(const std::string& image, unsigned long long first);

// Writes a ddrescue map of `sectors` sectors with the given ranges bad.
void WriteRescueMap(const std::string& path, unsigned long long sectors, const std::vector<BadRange>& bad);

class FaultyDisk {
public:
    // `filterArgs`: the nbdkit filter and its parameters, as separate words.
    FaultyDisk(const std::string& dir, const std::string& image, const std::vector<std::string>& filterArgs);
    // Any nbdkit plugin with its parameters and filters, as separate words.
    FaultyDisk(const std::string& dir, const std::vector<std::string>& serverArgs);
    ~FaultyDisk();
    FaultyDisk(const FaultyDisk&) = delete;
    FaultyDisk& operator=(const FaultyDisk&) = delete;

    bool ok() const { return ok_; }
    const std::string& file() const { return file_; }
    void Kill();        // the FUSE side goes away at once: the file stops answering
    void KillServer();  // the nbdkit server under it goes away at once
    // The FUSE side and its server stopped (SIGSTOP), and going on again:
    // a look at the file that the kernel's caches cannot answer waits.
    void Pause();
    void Resume();

private:
    std::string mount_, file_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace t
