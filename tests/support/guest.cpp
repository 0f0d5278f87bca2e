/*
 * Packs an initramfs, boots it under QEMU and runs the guest in lockstep with the host.
 * FetchGuestKernel fills the GuestKernel that Build and Boot need, and Build must come before
 * Boot, which loads the initrd.gz it wrote. After that the console pipe carries marks to WaitFor
 * and Step, the control socket carries Go's answers back, and the QMP socket takes device
 * commands. Bytes read past a line stay in a buffer per channel, and console_ gathers the console
 * lines for failure messages.
 */
#include "tests/support/guest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/run.h"

namespace t {
namespace {

using Clock = std::chrono::steady_clock;

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

int ConnectUnix(const std::string& path, Clock::time_point deadline) {
    // QEMU creates its sockets some time after it is spawned, so early attempts fail. Each attempt
    // uses a fresh socket, and -1 comes back only after the deadline.
    while (Clock::now() < deadline) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Reads one line from fd within the deadline ("" when none came).
std::string ReadLine(int fd, std::string& pending, Clock::time_point deadline) {
    // The returned line keeps its newline, so a blank line is "\n" and differs from the "" of a
    // timeout, end of file or error. If one read brings "a\nb", the result is "a\n" and "b" waits
    // in pending for the next call.
    for (;;) {
        auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        // A wait of at most 500 ms, after which the loop checks the deadline again; an interrupted
        // poll takes the same path.
        if (poll(&p, 1, int(std::min<long long>(left, 500))) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        pending.append(buf, size_t(n));
    }
}

// Two digits make one byte, so "4f4b" gives "OK"; an odd digit at the end is dropped. Characters
// that are not hex make stoi throw.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// "usb-storage" and "usb_storage" name the same module.
std::string ModuleName(const std::string& path) {
    // For "kernel/drivers/usb/storage/usb-storage.ko.xz" the result is "usb_storage". Without a
    // slash rfind gives npos, and adding 1 wraps to 0, so a bare file name works too.
    std::string n = path.substr(path.rfind('/') + 1);
    n = n.substr(0, n.find(".ko"));
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
}

// The modules to load, dependencies first, as paths under the modules tree.
std::vector<std::string> LoadOrder(const std::string& modulesDir, const std::vector<std::string>& wanted) {
    // Each line of modules.dep reads "path: dependency dependency...", with paths relative to the
    // modules directory.
    std::map<std::string, std::vector<std::string>> deps;  // path -> its dependencies
    std::map<std::string, std::string> byName;
    std::ifstream f(modulesDir + "/modules.dep");
    std::string line;
    while (std::getline(f, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(0, colon);
        std::istringstream rest(line.substr(colon + 1));
        std::string d;
        while (rest >> d) deps[path].push_back(d);
        byName[ModuleName(path)] = path;
    }
    std::vector<std::string> order;
    std::set<std::string> seen;
    // Depth first, adding a module after what it depends on: if A needs B and B needs C, the order
    // is C, B, A. Marking a path as seen before descending lists a shared dependency once and ends
    // the recursion on a cycle.
    std::function<void(const std::string&)> visit = [&](const std::string& path) {
        if (!seen.insert(path).second) return;
        // The recursion may insert into deps while this loop runs; std::map keeps references to
        // its elements valid through that.
        for (const std::string& d : deps[path]) visit(d);
        order.push_back(path);
    };
    for (const std::string& w : wanted) {
        std::string name = w;
        for (char& c : name)
            if (c == '-') c = '_';
        auto it = byName.find(name);
        if (it != byName.end()) visit(it->second);  // else built in, or not there
    }
    return order;
}

// The guest's side of the protocol, run as its init. insmod resolves no dependencies, so the order
// file must already list them first. A step sends its output as hex to keep control and binary
// bytes intact within one console line, then blocks on descriptor 3 until Go writes a line.
// Standard error is discarded, so Step returns standard output only.
const char* const kPrelude = R"INIT(#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /mnt
while read -r m; do insmod "/lib/mod/$m" 2>/dev/null; done < /lib/mod/order
stty -F /dev/ttyS1 raw -echo
# Held open throughout: input that reaches a closed port is lost.
exec 3< /dev/ttyS1
# Says "@@STARTED NAME" once the next step's program has printed its capacity
# line: its device is open and its run under way. For a host that changes a
# device during a run, instead of waiting a fixed time.
started() {
    rm -f /tmp/out
    ( while ! grep -q MBytes /tmp/out 2>/dev/null; do sleep 0.1 2>/dev/null || sleep 1; done; echo "@@STARTED $1" ) &
}
step() {
    name=$1; shift
    timeout "${STEP_TIMEOUT:-30}" "$@" > /tmp/out 2>/dev/null
    rc=$?
    echo "@@STEP $name $rc $(od -An -v -tx1 /tmp/out | tr -d ' \n')"
    read -r go <&3
}
wait_dev() {
    i=0
    while [ ! -b "$1" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
}
)INIT";

}  // namespace

bool CanRunGuests(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root";
        return false;
    }
    return HaveTools({"qemu-system-x86_64", "busybox", "cpio", "depmod"}, "qemu-system-x86, busybox-static, cpio, kmod",
                     why);
}

bool FetchGuestKernel(const std::string& cache, GuestKernel* k, std::string* why) {
    // A kernel already unpacked in the cache is used as it is, without calling apt.
    auto find = [&] { return Trim(Shell("ls " + cache + "/root/boot/vmlinuz-* 2>/dev/null | head -1")); };
    std::string image = find();
    if (image.empty()) {
        int st = 0;
        // linux-image-amd64 is a metapackage; its first linux-image dependency names the package
        // that holds the kernel.
        const std::string pkg = Trim(
            Shell("apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'"));
        if (pkg.empty()) {
            *why = "cannot find the generic kernel package (apt-get update first)";
            return false;
        }
        // The old root goes first, so that find() cannot pick up remains of an earlier unpacking.
        // The && chain makes st report a failure of any step.
        Shell("mkdir -p '" + cache + "' && cd '" + cache + "' && rm -rf root *.deb && apt-get download " + pkg +
                  " >/dev/null 2>&1 && dpkg-deb -x " + pkg + "_*.deb root && rm -f *.deb",
              &st);
        image = find();
        if (st != 0 || image.empty()) {
            *why = "cannot download " + pkg;
            return false;
        }
    }
    const std::string version = image.substr(image.rfind("vmlinuz-") + 8);
    k->image = image;
    k->modules = cache + "/root/lib/modules/" + version;
    int st = 0;
    // dpkg-deb -x only unpacks and runs no package scripts, so the index LoadOrder reads has to be
    // generated here. When it exists already, st stays 0.
    if (access((k->modules + "/modules.dep").c_str(), F_OK) != 0)
        Shell("PATH=$PATH:/sbin:/usr/sbin depmod -b '" + cache + "/root' " + version + " 2>/dev/null", &st);
    if (st != 0 || access((k->modules + "/modules.dep").c_str(), F_OK) != 0) {
        *why = "depmod failed on the guest kernel's modules";
        return false;
    }
    return true;
}

Guest::Guest(const std::string& dir) : dir_(dir) {}

Guest::~Guest() {
    // WaitForExit resets qemu_ once it has reaped the process, so a guest that ended by itself is
    // not signalled here.
    if (qemu_ > 0) {
        kill(qemu_, SIGKILL);
        waitpid(qemu_, nullptr, 0);
    }
    for (int fd : {out_, qmp_, ctl_})
        if (fd >= 0) close(fd);
}

bool PrepareGuest(const std::string& cache, const std::vector<std::string>& tools, const std::string& packages,
                  GuestKernel* kernel, std::string* why) {
    // Stops at the first failure, so why describes that one and nothing is downloaded while tools
    // are missing.
    return CanRunGuests(why) && HaveTools(tools, packages, why) && FetchGuestKernel(cache, kernel, why);
}

void Guest::Build(const GuestKernel& kernel, const std::vector<std::string>& modules, const std::string& programDir,
                  const std::vector<std::string>& programs, const std::string& script) {
    const std::string root = File("initramfs");
    std::string cmd = "set -e; R='" + root +
                      "'; rm -rf $R; mkdir -p $R/bin $R/proc $R/sys $R/dev $R/tmp $R/prog $R/lib/mod; "
                      "cp \"$(command -v busybox)\" $R/bin/busybox; ";
    std::string order;
    for (const std::string& m : LoadOrder(kernel.modules, modules)) {
        // Modules are stored unpacked under their normalised name, the same name that goes into
        // the order file, whatever their compression was.
        const std::string name = ModuleName(m) + ".ko";
        cmd += "f='" + kernel.modules + "/" + m + "'; case $f in *.xz) xz -dc $f > $R/lib/mod/" + name +
               ";; *.zst) zstd -qdc $f > $R/lib/mod/" + name + ";; *) cp $f $R/lib/mod/" + name + ";; esac; ";
        order += name + "\n";
    }
    // ldd's absolute paths are copied to the same places in the guest, where the loader looks for
    // them. cp -L stores the library itself instead of a symlink whose target would be absent.
    for (const std::string& p : programs) {
        cmd += "cp '" + programDir + "/" + p + "' $R/prog/; for l in $(ldd '" + programDir + "/" + p +
               "' | grep -o '/[^ ]*'); do mkdir -p $R$(dirname $l); cp -L $l $R$l; done; ";
    }
    // These temporary streams close at the end of their statements, so both files are complete
    // before the shell copies them.
    std::ofstream(root + ".order") << order;
    std::ofstream(root + ".init") << kPrelude << script << "\necho \"@@DONE\"\npoweroff -f\n";
    int st = 0;
    Shell(cmd + "cp '" + root + ".order' $R/lib/mod/order; cp '" + root + ".init' $R/init; chmod +x $R/init; cd $R; " +
              "find . | cpio -o -H newc 2>/dev/null | gzip > '" + File("initrd.gz") + "'",
          &st);
    // A fatal assertion returns from this function only; the calling test has to check for it
    // before booting.
    ASSERT_EQ(st, 0) << "the guest's initramfs could not be built";
}

void Guest::Boot(const GuestKernel& kernel, const std::vector<std::string>& devices, int memoryMb) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The order of the serial ports matters: the first is ttyS0, the console, and the second is
    // ttyS1, which the init reads. With panic=-1 a kernel panic reboots at once, and -no-reboot
    // turns that into QEMU's exit. wait=off lets the guest start before the host has connected.
    std::vector<std::string> args = {"qemu-system-x86_64",
                                     "-machine",
                                     "pc",
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     std::to_string(memoryMb),
                                     "-nodefaults",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-kernel",
                                     kernel.image,
                                     "-initrd",
                                     File("initrd.gz"),
                                     "-append",
                                     "console=ttyS0 panic=-1 loglevel=3",
                                     "-serial",
                                     "stdio",
                                     "-serial",
                                     "unix:" + File("ctl") + ",server=on,wait=off",
                                     "-qmp",
                                     "unix:" + File("qmp") + ",server=on,wait=off"};
    args.insert(args.end(), devices.begin(), devices.end());
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    qemu_ = Spawn(args, devnull, p[1], devnull);
    close(devnull);
    // With the host's copy of the write end closed, reading the console reaches end of file when
    // QEMU dies, instead of waiting out the deadline.
    close(p[1]);
    ASSERT_GT(qemu_, 0);
    out_ = p[0];
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    qmp_ = ConnectUnix(File("qmp"), deadline);
    ctl_ = ConnectUnix(File("ctl"), deadline);
    ASSERT_GE(qmp_, 0) << "QEMU did not start";
    ASSERT_GE(ctl_, 0);
    // QMP accepts no other command until capabilities have been negotiated.
    ASSERT_NE(Qmp(R"({"execute":"qmp_capabilities"})").find("\"return\""), std::string::npos);
}

std::string Guest::Qmp(const std::string& command) {
    std::string all = command + "\n";
    EXPECT_EQ(write(qmp_, all.data(), all.size()), ssize_t(all.size()));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string line = ReadLine(qmp_, qmpPending_, deadline);
        if (line.empty()) return "";
        // Events may arrive at any time and the greeting comes first on the connection; neither is
        // the reply. An error reply is returned like a success, so callers look for "return" in
        // it.
        if (line.find("\"event\"") != std::string::npos || line.find("\"QMP\"") != std::string::npos) continue;
        return line;
    }
}

void Guest::WaitFor(const std::string& mark, int seconds, std::string* rest) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::string line = ReadLine(out_, outPending_, deadline);
        // Added before the check so that a failure message shows everything read. Lines without
        // the mark are consumed, so marks must be awaited in the order the guest prints them.
        console_ += line;
        ASSERT_FALSE(line.empty()) << "no \"" << mark << "\" from the guest; its console:\n" << console_;
        auto at = line.find(mark);
        if (at == std::string::npos) continue;
        *rest = Trim(line.substr(at + mark.size()));
        return;
    }
}

void Guest::Step(const std::string& name, int* rc, std::string* out, int seconds) {
    std::string rest;
    // The space after the name keeps a step "read" from matching "read2". If the wait fails, the
    // macro returns here, before stoi could throw on an empty string.
    ASSERT_NO_FATAL_FAILURE(WaitFor("@@STEP " + name + " ", seconds, &rest));
    // "0 4f4b" gives code 0 and output "OK". A step without output leaves "0 ", which Trim cuts to
    // "0", so no space is found and the output is empty.
    auto sp = rest.find(' ');
    *rc = std::stoi(rest.substr(0, sp));
    *out = sp == std::string::npos ? "" : Unhex(rest.substr(sp + 1));
}

void Guest::Go(const std::string& words) {
    // The newline completes the guest's read. Send one line per step, since the guest waits once
    // after each.
    const std::string line = "go" + (words.empty() ? "" : " " + words) + "\n";
    ASSERT_EQ(write(ctl_, line.data(), line.size()), ssize_t(line.size()));
}

bool Guest::WaitForExit(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        // Reaps QEMU and forgets its pid, so the destructor neither kills nor waits for it. After
        // a false result QEMU still runs and is left to the destructor.
        if (waitpid(qemu_, nullptr, WNOHANG) == qemu_) {
            qemu_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace t
