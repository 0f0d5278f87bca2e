/*
 * Puts a disk with chosen faults behind an ordinary file. The server functions build nbdkit
 * argument lists, mostly for its eval plugin, whose small shell scripts receive a request's byte
 * count as $3 and its offset as $4. FaultyDisk starts nbdfuse with such a list, waits until the
 * file appears, and then signals or unmounts that process tree through pid_. Image paths and the
 * mount path go into shell text between single quotes, so they must not contain one.
 */
#include "tests/support/faulty.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/run.h"

namespace t {

bool CanUseFaultRig(std::string* why) {
    if (geteuid() != 0) {
        *why = "the fault rig needs root";
        return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "no /dev/fuse";
        return false;
    }
    return HaveTools({"nbdkit", "nbdfuse", "fusermount3"}, "nbdkit, libnbd-bin, fuse3", why);
}

// The ranges in `bad` must be sorted, disjoint and within `sectors`, since the gaps between them
// come from unsigned subtraction and would wrap. With 100 sectors and the bad range {10, 2} the
// lines are 0x0+0x1400 good, 0x1400+0x400 bad and 0x1800+0xB000 good.
void WriteRescueMap(const std::string& path, unsigned long long sectors, const std::vector<BadRange>& bad) {
    std::ofstream f(path);
    f << "# Rescue Logfile\n0x00000000     +\n#      pos        size  status\n";
    unsigned long long at = 0;
    char line[96];
    auto range = [&](unsigned long long first, unsigned long long count, char status) {
        // A bad range at sector 0, at the disk's end or right after another leaves an empty gap,
        // which gets no line.
        if (count == 0) return;
        std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n", first * 512, count * 512, status);
        f << line;
    };
    for (const BadRange& b : bad) {
        range(at, b.first - at, '+');
        range(b.first, b.count, '-');
        at = b.first + b.count;
    }
    range(at, sectors - at, '+');
}

// The flush entry must stay last, because SlowFlushServer replaces it by position. conv=notrunc
// keeps dd from cutting the image off at the offset it writes to.
std::vector<std::string> FailingFlushServer(const std::string& image) {
    const std::string q = "'" + image + "'";
    return {"eval",
            "get_size=stat -c %s " + q,
            "pread=dd if=" + q + " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none",
            "pwrite=dd of=" + q + " seek=$4 conv=notrunc oflag=seek_bytes status=none",
            "can_write=exit 0",
            "can_flush=exit 0",
            "flush=echo EIO flush refused >&2; exit 1"};
}

// With a 10240-byte image, 2048 bytes at 8192 pass because they end at the file's end, while 2048
// bytes at 4096 are refused.
std::vector<std::string> AlignedOnlyServer(const std::string& image, unsigned long long bad) {
    const std::string q = "'" + image + "'";
    // Unaligned, and not ending at the end of the file.
    const std::string refused =
        "{ [ $(($4 % 4096)) -ne 0 ] || [ $(($3 % 4096)) -ne 0 ]; } && [ $(($4 + $3)) -ne $(stat -c %s " + q + ") ]";
    // For sector 10 this is byte 5120, so a write of 4096 bytes at 4096 fails: it starts at or
    // before that byte and ends after it.
    const std::string badAt = std::to_string(bad * 512);
    return {"eval",
            "get_size=stat -c %s " + q,
            "pread=if " + refused + "; then echo EINVAL unaligned >&2; exit 1; fi; dd if=" + q +
                " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none",
            "pwrite=if " + refused + "; then cat >/dev/null; echo EINVAL unaligned >&2; exit 1; fi; if [ " +
                std::to_string(bad) + " -gt 0 ] && [ $4 -le " + badAt + " ] && [ $(($4 + $3)) -gt " + badAt +
                " ]; then cat >/dev/null; echo EIO bad sector >&2; exit 1; fi; dd of=" + q +
                " seek=$4 conv=notrunc oflag=seek_bytes status=none",
            "can_write=exit 0",
            "can_flush=exit 0",
            "flush=exit 0"};
}

std::vector<std::string> SlowFlushServer(const std::string& image, int seconds) {
    std::vector<std::string> args = FailingFlushServer(image);
    args.back() = "flush=sleep " + std::to_string(seconds);
    return args;
}

// The end of the write decides: with `first` 8, a write ending at byte 4096 passes, and one
// reaching further is refused whole, even if it starts below.
std::vector<std::string> InvalidWriteServer(const std::string& image, unsigned long long first) {
    const std::string q = "'" + image + "'";
    return {"eval", "get_size=stat -c %s " + q,
            "pread=dd if=" + q + " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none",
            "pwrite=if [ $(($4 + $3)) -gt " + std::to_string(first * 512) +
                " ]; then cat >/dev/null; echo EINVAL refused >&2; exit 1; fi; dd of=" + q +
                " seek=$4 conv=notrunc oflag=seek_bytes status=none",
            "can_write=exit 0"};
}

namespace {
std::vector<std::string> FileServer(const std::string& image, const std::vector<std::string>& filterArgs) {
    std::vector<std::string> args = {"file", image};
    args.insert(args.end(), filterArgs.begin(), filterArgs.end());
    return args;
}
}  // namespace

FaultyDisk::FaultyDisk(const std::string& dir, const std::string& image, const std::vector<std::string>& filterArgs)
    : FaultyDisk(dir, FileServer(image, filterArgs)) {}

FaultyDisk::FaultyDisk(const std::string& dir, const std::vector<std::string>& serverArgs) {
    mount_ = dir + "/fuse";
    file_ = mount_ + "/disk";
    mkdir(mount_.c_str(), 0700);
    // With -s nbdkit serves its one client over stdin and stdout, as a child of nbdfuse;
    // KillServer and Pause find it by that parentage.
    std::vector<std::string> args = {"nbdfuse", file_, "--command", "nbdkit", "-s"};
    args.insert(args.end(), serverArgs.begin(), serverArgs.end());
    pid_ = Spawn(args);
    // nbdfuse stays in the foreground until unmounted; wait for the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    struct stat st;
    while (std::chrono::steady_clock::now() < deadline) {
        // On a timeout ok_ stays false but pid_ is kept, so the destructor still ends the process.
        if (stat(file_.c_str(), &st) == 0 && st.st_size > 0) {
            ok_ = true;
            return;
        }
        // nbdfuse ended early and is now reaped; clearing pid_ keeps later calls from signalling a
        // reused process number.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The process is not reaped here, so pid_ stays valid until the destructor waits for it.
void FaultyDisk::Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
}

void FaultyDisk::KillServer() {
    if (pid_ > 0) Shell("pkill -KILL -P " + std::to_string(pid_) + " -x nbdkit");
}

void FaultyDisk::Pause() {
    if (pid_ > 0) Shell("kill -STOP " + std::to_string(pid_) + " $(pgrep -P " + std::to_string(pid_) + ")");
}

void FaultyDisk::Resume() {
    if (pid_ > 0) Shell("kill -CONT " + std::to_string(pid_) + " $(pgrep -P " + std::to_string(pid_) + ")");
}

FaultyDisk::~FaultyDisk() {
    // A stopped process could neither answer the unmount nor exit after it, so a paused disk must
    // go on first.
    Resume();
    Shell("fusermount3 -u '" + mount_ + "' 2>/dev/null || umount -l '" + mount_ + "' 2>/dev/null");
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Zero means still running; after 10 seconds SIGKILL bounds the wait.
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    rmdir(mount_.c_str());
}

}  // namespace t
