// A small Linux guest under QEMU (software emulation), for tests on emulated
// hardware: Debian's generic kernel, an initramfs with busybox, the kernel
// modules a test names (with what they depend on), the built programs and an
// init script of the test's. The guest reports each step on its console; the
// host answers on a second serial port and watches the devices through QMP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace t {

// Whether guests can run here (root, QEMU, busybox, cpio, kmod); `why` says
// what is missing.
bool CanRunGuests(std::string* why);

struct GuestKernel {
    std::string image;    // vmlinuz
    std::string modules;  // lib/modules/VERSION, indexed by depmod
};

// Debian's generic kernel package, fetched with apt-get download into `cache`
// the first time and unpacked there.
bool FetchGuestKernel(const std::string& cache, GuestKernel* kernel, std::string* why);

// All a test's guest needs: guests can run, the test's own host tools are
// installed (`packages` bring them), and the kernel is fetched.
bool PrepareGuest(const std::string& cache, const std::vector<std::string>& tools, const std::string& packages,
                  GuestKernel* kernel, std::string* why);

class Guest {
public:
    explicit Guest(const std::string& dir);  // scratch space for the guest's files
    ~Guest();
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    // The initramfs. The init mounts /proc, /sys and /dev, loads `modules`
    // in dependency order, opens the control port and defines
    //   step NAME COMMAND...  runs a command (30 s at most unless STEP_TIMEOUT
    //                         is set), prints "@@STEP NAME RC HEX-OF-OUTPUT"
    //                         and waits for the host's go;
    //   wait_dev PATH          waits up to 30 s for a block device;
    // then runs `script`, prints "@@DONE" and powers off. The programs are
    // under /prog with their shared libraries.
    void Build(const GuestKernel& kernel, const std::vector<std::string>& modules, const std::string& programDir,
               const std::vector<std::string>& programs, const std::string& script);

    // Starts QEMU with the console on a pipe, the control port and QMP on
    // sockets, and `devices` (its -drive, -device ... arguments).
    void Boot(const GuestKernel& kernel, const std::vector<std::string>& devices, int memoryMb = 512);

    // Sends a QMP command; its reply, events skipped.
    std::string Qmp(const std::string& command);

    // Reads the console up to a line holding `mark`; what follows the mark.
    void WaitFor(const std::string& mark, int seconds, std::string* rest);
    // The exit code and output of step `name`.
    void Step(const std::string& name, int* rc, std::string* out, int seconds = 60);
    // Lets the guest go on to its next step; `words` follow "go" on the line
    // the guest reads (its script may read them: read -r go a b <&3).
    void Go(const std::string& words = "");
    // Waits for QEMU to end (the guest powered off); false after `seconds`.
    bool WaitForExit(int seconds);

    const std::string& console() const { return console_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    pid_t qemu_ = -1;
    int out_ = -1, qmp_ = -1, ctl_ = -1;
    std::string outPending_, qmpPending_, console_;
};

}  // namespace t
