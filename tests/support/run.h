// Running the built programs as real processes, and the images and loop
// devices they work on. Every run gets a hermetic environment: no disk list and
// no drive letter reaches the machine's own disks unless the test names it.
#pragma once

#include <sys/types.h>

#include <map>
#include <functional>
#include <string>
#include <vector>

namespace t {

// Pty: standard input, output and error are one terminal; each line of the
// input is typed when a question ("...]: ") shows, never ahead of it. PtyOutPiped: an
// operator's terminal with the report sent on (`volscan | tee log`):
// standard input and error are the terminal, standard output a pipe.
enum class Stdin { Pipe, File, DevNull, Pty, PtyOutPiped };

struct RunResult {
    std::string out;    // standard output (and, for Pty, what the terminal showed: standard error too)
    std::string term;   // PtyOutPiped: what the terminal showed (standard error)
    int exitCode = -1;  // -1 when the process did not exit normally
    bool timedOut = false;
};

using Env = std::map<std::string, std::string>;

// `env` for a run with the read-ahead `mode`: "on" is the default, the
// variable left unset, as users run; "off" sets OS2_READAHEAD=off.
Env WithReadAhead(Env env, const std::string& mode);

// `env` for a run whose monotonic clock comes `stepMs` milliseconds later at
// each reading than the one before (the fixed-clock preload at `preload`,
// let come before a sanitizer's runtime), so that a run lasts as long as a
// test needs however fast the machine is.
Env WithSteppedClock(Env env, const std::string& preload, const std::string& stepMs);

RunResult Run(const std::string& exe, const std::vector<std::string>& args, const Env& env, Stdin kind,
              const std::string& input, int timeoutSeconds = 120);

// Makes the kernel refuse io_uring to this process and its children from
// now on (io_uring_setup fails with ENOSYS), as some container runtimes'
// seccomp profiles do. False where it could not be installed.
bool RefuseIoUring();

// Makes every open with O_DIRECT fail with EINVAL from now on, for this
// process and its children, as a file system that takes no direct I/O does.
// False where it could not be installed.
bool RefuseDirectOpens();

// Makes io_uring_enter fail with `err` from now on: every call, or those that
// submit exactly `toSubmit` requests (toSubmit >= 0). False where it could
// not be installed.
bool FailIoUringEnter(int err, long toSubmit = -1);

// A scratch directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& base = "/tmp");
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes an image of `bytes` bytes; each 512-byte sector is filled with `fill`,
// or, when fill < 0, with a pattern naming its sector number.
void MakeImage(const std::string& path, unsigned long long bytes, int fill);
std::string ReadFile(const std::string& path);
std::string SectorPattern(unsigned long long sector);

// Root and loop devices are needed for the block-device tests.
bool CanUseLoopDevices(std::string* why);

// A loop device over a file, detached when it goes out of scope. With
// `partitions`, the partitions of the table in the file are added as
// LOOPpN devices (partx, which needs no partition parser in the kernel) and
// removed again before the detach. With `readOnly`, the device is attached
// read-only (a flag of the attachment, gone with it: the device node does
// not stay read-only for the next user).
// Detaches a loop device and waits, up to 10 s, until the kernel has let go
// of its backing: a detach asked while something still has the device open
// only happens at its last close, and a later test must not find it bound.
void DetachLoop(const std::string& node);

// The loop devices over `file` ("/dev/loop3"), told by the paths sysfs
// shows: nothing is asked of any loop device (losetup -j asks them all, and
// one over a stopped FUSE server does not answer).
std::vector<std::string> LoopsOver(const std::string& file);
// Detaches every loop device over `file`.
void DetachLoopsOver(const std::string& file);

class LoopDevice {
public:
    LoopDevice(const std::string& file, unsigned sectorSize = 512, bool directIo = true, bool partitions = false,
               bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
    bool partitions_ = false;
};

// Makes an ext4 file system on `device`, with `options` for mkfs.ext4 beside
// the usual quiet and forced ones; false when mkfs.ext4 fails.
bool MakeExt4(const std::string& device, const std::string& options = "");

// A file system mounted on a new directory for the length of a test and
// unmounted on every path.
class Mounted {
public:
    Mounted(const std::string& source, const std::string& dir, const std::string& type,
            const std::string& options = "");
    ~Mounted();
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    bool ok_ = false;
};

// The failure lines "\r\n\t<op>(sector) failed - rc code\r\n" in order, as
// (sector, code) pairs.
std::vector<std::pair<unsigned long, unsigned long>> Failures(const std::string& out, const char* op);

// The sector numbers of the progress lines "\r<verb> sector %10lu..." in order.
std::vector<unsigned long> ProgressNumbers(const std::string& out, const std::string& verb);

// Starts a long-running helper, args[0] looked up on PATH, with the given
// descriptors as its standard input, output and error (-1 keeps the test's own).
// Returns its process id, or -1.
pid_t Spawn(const std::vector<std::string>& args, int in = -1, int out = -1, int err = -1);

// A built program started with the hermetic environment of Run, standard
// input, output and error on the given descriptors (-1: /dev/null). Returns
// its process id.
pid_t Start(const std::string& exe, const Env& env, int in, int out, int err = -1);

// A built program run with `answers` on standard input, stopped by SIGINT
// once what it wrote on standard output satisfies `enough` (and what it
// said on standard error `enoughErr`, where given; and, with `dir` and
// `name`, once that file has been put into place there): what it wrote,
// what it said on standard error, and its wait status.
struct Stopped {
    std::string out, err;
    int status = -1;
};
Stopped RunUntil(const std::string& exe, const Env& env, const std::string& answers,
                 const std::function<bool(const std::string&)>& enough, const std::string& dir = "",
                 const std::string& name = "",
                 const std::function<bool(const std::string&)>& enoughErr = nullptr);

// Waits for a process up to `seconds`: its wait status, or -1 after a
// time-out (the process is killed then).
int Wait(pid_t pid, int seconds);

// A built program run with its answers in a pipe and its output into a pipe
// that the test reads when it says: as it comes, or not at all for a while
// (the program then blocks in a write to the full pipe).
class LiveRun {
public:
    // `errorsToo`: standard error goes into the same pipe, else nowhere.
    LiveRun(const std::string& exe, const Env& env, const std::string& answers, bool errorsToo = false);
    ~LiveRun();
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    pid_t pid() const { return pid_; }
    const std::string& got() const { return got_; }
    // Reads until `marker` is in the output, or the output ends.
    void ReadUntil(const std::string& marker);
    // Waits (up to 30 s) until the program is blocked in a write to the
    // full pipe; false when it never is.
    bool AwaitBlockedWrite();
    // Reads to the end; the wait status.
    int Finish();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string got_;
};

// Shell command output (stdout), for the set-up tools the tests use.
std::string Shell(const std::string& cmd, int* status = nullptr);

// Whether every tool is on the PATH (or in /sbin, /usr/sbin); else `why`
// names the first one missing, and the packages that bring them if given.
bool HaveTools(const std::vector<std::string>& tools, const std::string& packages, std::string* why);

// A scan map's table (STEM.tsv): its comment lines without the "# ", its
// header line, and its rows split at the tabs.
struct MapTable {
    std::vector<std::string> comments;
    std::string header;
    std::vector<std::vector<std::string>> rows;
};
MapTable ReadMapTable(const std::string& path);
// The comment line of a map's table that starts with `key`, or "".
std::string MapComment(const MapTable& m, const std::string& key);

}  // namespace t
