// The door tools and volscan against a real (emulated) ATAPI CD-ROM drive: a
// small Linux guest under QEMU runs the built programs on /dev/sr0, and the
// host reads the door's state through QEMU's QMP monitor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <poll.h>
#include <thread>

#include "tests/support/run.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBin = PROGRAM_DIR;  // where the built programs are
const std::string kCache = KERNEL_CACHE;  // the unpacked guest kernel is kept here

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

int ConnectUnix(const std::string& path, Clock::time_point deadline) {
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
        if (poll(&p, 1, int(std::min<long long>(left, 500))) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        pending.append(buf, size_t(n));
    }
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Kernel and modules from the Debian package the cloud kernel depends on,
// fetched once and kept in the cache.
bool FetchKernel(std::string* kernel, std::string* why) {
    std::string found = Trim(t::Shell("ls " + kCache + "/root/boot/vmlinuz-* 2>/dev/null | head -1"));
    if (found.empty()) {
        int st = 0;
        std::string pkg = Trim(t::Shell(
            "apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'"));
        if (pkg.empty()) {
            *why = "cannot find the cloud kernel package (apt-get update first)";
            return false;
        }
        t::Shell("mkdir -p '" + kCache + "' && cd '" + kCache + "' && rm -f *.deb && apt-get download " + pkg +
                     " >/dev/null 2>&1 && dpkg-deb -x " + pkg + "_*.deb root && rm -f *.deb",
                 &st);
        found = Trim(t::Shell("ls " + kCache + "/root/boot/vmlinuz-* 2>/dev/null | head -1"));
        if (st != 0 || found.empty()) {
            *why = "cannot download " + pkg;
            return false;
        }
    }
    *kernel = found;
    return true;
}

const char* const kInit = R"INIT(#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in scsi_common scsi_mod libata ata_piix cdrom sr_mod; do insmod /lib/mod/$m.ko 2>/dev/null; done
i=0
while [ ! -b /dev/sr0 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
stty -F /dev/ttyS1 raw -echo
# Held open throughout: input that reaches a closed port is lost.
exec 3< /dev/ttyS1
for l in A B C D E F G H I J K L M N O P Q R S T U V W X Y Z; do export OS2_DRIVE_$l=; done
export OS2_PHYSICAL_DISKS= OS2_DRIVE_E=/dev/sr0
step() {
    name=$1; shift
    timeout 30 "$@" > /tmp/out
    rc=$?
    echo "@@STEP $name $rc $(od -An -v -tx1 /tmp/out | tr -d ' \n')"
    read -r go <&3
}
echo "@@READY $(ls /dev/sr0)"
read -r go <&3
step hold /prog/cdhold E:
step pop-locked /prog/cdpop E:
step scan sh -c 'printf "4\n0\nn\n" | /prog/volscan'
step free /prog/cdfree E:
step pop /prog/cdpop E:
step hold-open /prog/cdhold E:
step free-open /prog/cdfree E:
echo "@@DONE"
poweroff -f
)INIT";

class OpticalDrive : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        for (const char* tool : {"qemu-system-x86_64", "busybox", "genisoimage", "cpio"}) {
            int st = 0;
            t::Shell(std::string("command -v ") + tool + " >/dev/null 2>&1", &st);
            if (st != 0)
                GTEST_SKIP() << tool << " is not installed (qemu-system-x86, busybox-static, genisoimage, cpio)";
        }
        std::string why;
        if (!FetchKernel(&kernel_, &why)) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (qemu_ > 0) {
            kill(qemu_, SIGKILL);
            waitpid(qemu_, nullptr, 0);
        }
        for (int fd : {out_, qmp_, ctl_})
            if (fd >= 0) close(fd);
    }

    // The initramfs: busybox, the CD modules, the programs and their libraries.
    void BuildGuest() {
        const std::string root = dir_.File("initramfs");
        const std::string modules = Trim(t::Shell("ls -d " + kCache + "/root/lib/modules/* | head -1"));
        std::string script = "set -e; R='" + root + "'; mkdir -p $R/bin $R/proc $R/sys $R/dev $R/tmp $R/prog $R/lib/mod; "
            "cp \"$(command -v busybox)\" $R/bin/busybox; "
            "for m in scsi_common scsi_mod libata ata_piix cdrom sr_mod; do "
            "  f=$(find '" + modules + "' -name \"$m.ko*\" | head -1); "
            "  case $f in *.xz) xz -dc $f > $R/lib/mod/$m.ko;; *.zst) zstd -qdc $f > $R/lib/mod/$m.ko;; *) cp $f $R/lib/mod/$m.ko;; esac; "
            "done; "
            "for p in volscan cdhold cdfree cdpop; do cp '" + kBin + "'/$p $R/prog/; "
            "  for l in $(ldd '" + kBin + "'/$p | grep -o '/[^ ]*'); do mkdir -p $R$(dirname $l); cp -L $l $R$l; done; done";
        std::ofstream(root + ".init") << kInit;
        int st = 0;
        t::Shell(script + " && cp '" + root + ".init' '" + root + "/init' && chmod +x '" + root + "/init' && cd '" + root +
                     "' && find . | cpio -o -H newc 2>/dev/null | gzip > '" + dir_.File("initrd.gz") + "'",
                 &st);
        ASSERT_EQ(st, 0);
        // A small ISO: 2 MiB of data in one file.
        t::Shell("mkdir -p '" + dir_.File("iso") + "' && head -c 2097152 /dev/urandom > '" + dir_.File("iso/data.bin") +
                     "' && genisoimage -quiet -o '" + dir_.File("cd.iso") + "' '" + dir_.File("iso") + "'",
                 &st);
        ASSERT_EQ(st, 0);
    }

    void Boot() {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        std::vector<std::string> args = {
            "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "512", "-nodefaults", "-display", "none",
            "-no-reboot", "-kernel", kernel_, "-initrd", dir_.File("initrd.gz"),
            "-append", "console=ttyS0 panic=-1 loglevel=3",
            "-serial", "stdio", "-serial", "unix:" + dir_.File("ctl") + ",server=on,wait=off",
            "-qmp", "unix:" + dir_.File("qmp") + ",server=on,wait=off",
            "-drive", "if=none,id=cd0,file=" + dir_.File("cd.iso") + ",media=cdrom,readonly=on,format=raw",
            "-device", "ide-cd,drive=cd0,id=cdrom0,bus=ide.1,unit=0"};
        const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        qemu_ = t::Spawn(args, devnull, p[1], devnull);
        close(devnull);
        close(p[1]);
        ASSERT_GT(qemu_, 0);
        out_ = p[0];
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        qmp_ = ConnectUnix(dir_.File("qmp"), deadline);
        ctl_ = ConnectUnix(dir_.File("ctl"), deadline);
        ASSERT_GE(qmp_, 0);
        ASSERT_GE(ctl_, 0);
        ASSERT_NE(Qmp(R"({"execute":"qmp_capabilities"})").find("\"return\""), std::string::npos);
    }

    // Sends a QMP command and returns its reply, skipping events.
    std::string Qmp(const std::string& cmd) {
        std::string all = cmd + "\n";
        EXPECT_EQ(write(qmp_, all.data(), all.size()), ssize_t(all.size()));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string line = ReadLine(qmp_, qmpPending_, deadline);
            if (line.empty()) return "";
            if (line.find("\"event\"") != std::string::npos || line.find("\"QMP\"") != std::string::npos) continue;
            return line;
        }
    }
    std::string Block() { return Qmp(R"({"execute":"query-block"})"); }

    // Reads the guest's console until a line with `mark`; gives what follows
    // the mark on that line.
    void WaitFor(const std::string& mark, int seconds, std::string* rest) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            std::string line = ReadLine(out_, outPending_, deadline);
            console_ += line;
            ASSERT_FALSE(line.empty()) << "no \"" << mark << "\" from the guest; its console:\n" << console_;
            auto at = line.find(mark);
            if (at == std::string::npos) continue;
            *rest = Trim(line.substr(at + mark.size()));
            return;
        }
    }

    // Waits for the guest's line for a step: its exit code and output.
    void Step(const std::string& name, int* rc, std::string* out, int seconds = 60) {
        std::string rest;
        ASSERT_NO_FATAL_FAILURE(WaitFor("@@STEP " + name + " ", seconds, &rest));
        auto sp = rest.find(' ');
        *rc = std::stoi(rest.substr(0, sp));
        *out = sp == std::string::npos ? "" : Unhex(rest.substr(sp + 1));
    }
    void Go() { ASSERT_EQ(write(ctl_, "go\n", 3), 3); }

    t::TempDir dir_;
    std::string kernel_;
    pid_t qemu_ = -1;
    int out_ = -1, qmp_ = -1, ctl_ = -1;
    std::string outPending_, qmpPending_, console_;
};

TEST_F(OpticalDrive, DoorCommandsAndScanOnAnEmulatedDrive) {
    const auto start = Clock::now();
    BuildGuest();
    Boot();
    {
        std::string drive;
        ASSERT_NO_FATAL_FAILURE(WaitFor("@@READY ", 90, &drive));
        ASSERT_EQ(drive, "/dev/sr0") << "the guest did not find its drive:\n" << console_;
    }
    std::string block = Block();
    ASSERT_NE(block.find("\"locked\": false"), std::string::npos) << block;
    Go();

    int rc = -1;
    std::string out;
    // 1. The lock outlives cdhold.
    ASSERT_NO_FATAL_FAILURE(Step("hold", &rc, &out));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    block = Block();
    EXPECT_NE(block.find("\"locked\": true"), std::string::npos) << block;
    // 2. The monitor cannot eject a locked door without force.
    std::string eject = Qmp(R"({"execute":"eject","arguments":{"id":"cdrom0"}})");
    EXPECT_NE(eject.find("\"error\""), std::string::npos) << eject;
    Go();

    // 3. cdpop on the locked door fails, and the tray stays shut.
    ASSERT_NO_FATAL_FAILURE(Step("pop-locked", &rc, &out));
    EXPECT_EQ(out, "\r\nLDrvEjectCD(4,) - rc 108\r\n");
    EXPECT_EQ(rc, 108);
    block = Block();
    EXPECT_NE(block.find("\"tray_open\": false"), std::string::npos) << block;
    Go();

    // 4. A scan of the whole disc through 2048-byte blocks.
    ASSERT_NO_FATAL_FAILURE(Step("scan", &rc, &out, 120));
    EXPECT_EQ(rc, 0) << out;
    struct stat st;
    ASSERT_EQ(stat(dir_.File("cd.iso").c_str(), &st), 0);
    const unsigned long mbytes = static_cast<unsigned long>(st.st_size / 512 / 2048);
    EXPECT_NE(out.find("Drive capacity: " + std::to_string(mbytes) + " MBytes\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_NE(out.find("KB/s\r\n"), std::string::npos) << out;
    Go();

    // 5. cdfree unlocks.
    ASSERT_NO_FATAL_FAILURE(Step("free", &rc, &out));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    block = Block();
    EXPECT_NE(block.find("\"locked\": false"), std::string::npos) << block;
    Go();

    // 6. cdpop ejects.
    ASSERT_NO_FATAL_FAILURE(Step("pop", &rc, &out));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    block = Block();
    EXPECT_NE(block.find("\"tray_open\": true"), std::string::npos) << block;
    Go();

    // 7. With the tray open the drive still opens, and the door commands work.
    ASSERT_NO_FATAL_FAILURE(Step("hold-open", &rc, &out));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
    Go();
    ASSERT_NO_FATAL_FAILURE(Step("free-open", &rc, &out));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
    Go();

    EXPECT_LT(Clock::now() - start, std::chrono::seconds(120));
}

}  // namespace
