// The wipe writes the disk it named or nothing: what the name leads to when
// the operator answers is not what is wiped unless it is still that disk;
// keys pressed ahead of the naming line answer nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/run.h"

namespace {

const std::string kExe = DISKZERO_EXE;

bool AllBytes(const std::string& s, char c) { return s.find_first_not_of(c) == std::string::npos; }

// Reads `fd` into `got` until `marker` is in it or the output ends; false
// after 60 s or at the end without it.
bool ReadUntil(int fd, std::string* got, const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (got->find(marker) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got->append(buf, size_t(n));
    }
    return true;
}

// A wipe of disk 0 of `disks` that waits at "Are you sure?" while `between`
// changes what the name leads to, then is answered y and n.
struct Outcome {
    int exitCode = -1;
    std::string out;  // standard output and error, as they came
};
Outcome WipeWithChangeAtTheQuestion(const std::string& disks, const std::function<void()>& between) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return {};
    const pid_t pid = t::Start(kExe, {{"OS2_PHYSICAL_DISKS", disks}}, in[0], out[1], out[1]);
    close(in[0]);
    close(out[1]);
    Outcome o;
    (void)!write(in[1], "0\n", 2);
    const bool asked = ReadUntil(out[0], &o.out, "Are you sure? [y/n]: ");
    if (asked) between();
    (void)!write(in[1], "y\nn\n", 4);
    close(in[1]);
    ReadUntil(out[0], &o.out, "\x01never");  // to the end
    close(out[0]);
    const int status = t::Wait(pid, 60);
    o.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(asked) << o.out;
    return o;
}

class WipeIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
        t::MakeImage(a, 16 << 20, 0xAA);
        t::MakeImage(b, 32 << 20, 0xBB);
    }
    t::TempDir dir{"/var/tmp"};
    std::string a = dir.File("A.img"), b = dir.File("B.img");
};

// Each way the name can come to lead elsewhere between the naming and the
// answers. Where the named disk is gone, nothing is written to what is there
// now, and the change is said; a link is followed once, at the naming, so a
// retargeted link still leads the wipe to the disk named.
TEST_F(WipeIdentity, TheDiskNamedIsTheDiskWrittenOrNothing) {
    // An image renamed over the path.
    {
        const std::string path = dir.File("disk.img");
        ASSERT_EQ(link(a.c_str(), path.c_str()), 0);
        const Outcome o = WipeWithChangeAtTheQuestion(path, [&] { ASSERT_EQ(rename(b.c_str(), path.c_str()), 0); });
        EXPECT_EQ(o.exitCode, 34) << o.out;
        EXPECT_NE(o.out.find("diskzero: disk 0 is no longer the device named: " + path +
                             " was an image file of 16777216 bytes (inode "),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find(", it is now an image file of 33554432 bytes"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("Drive parameters"), std::string::npos) << o.out;
        EXPECT_TRUE(AllBytes(t::ReadFile(path), '\xbb'));
        EXPECT_TRUE(AllBytes(t::ReadFile(a), '\xaa'));
        ASSERT_EQ(rename(path.c_str(), b.c_str()), 0);
    }
    // A link retargeted: the disk named is what it led to.
    {
        const std::string link = dir.File("link");
        ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
        const Outcome o = WipeWithChangeAtTheQuestion(link, [&] {
            ASSERT_EQ(unlink(link.c_str()), 0);
            ASSERT_EQ(symlink(b.c_str(), link.c_str()), 0);
        });
        EXPECT_EQ(o.exitCode, 0) << o.out;
        EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));
        EXPECT_TRUE(AllBytes(t::ReadFile(b), '\xbb'));
        t::MakeImage(a, 16 << 20, 0xAA);
    }
    // A loop device detached and its number given to another file (by this
    // test or by whatever took the number first).
    {
        std::string node = t::Shell("losetup -f --show --direct-io=on " + a);
        while (!node.empty() && node.back() == '\n') node.pop_back();
        ASSERT_EQ(node.rfind("/dev/loop", 0), 0u) << node;
        const Outcome o = WipeWithChangeAtTheQuestion(node, [&] {
            t::DetachLoop(node);
            t::Shell("losetup " + node + " " + b + " 2>/dev/null");
        });
        for (const std::string& f : {a, b}) t::DetachLoopsOver(f);
        EXPECT_EQ(o.exitCode, 34) << o.out;
        EXPECT_NE(o.out.find("diskzero: disk 0 is no longer the device named: " + node + " was "), std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find(" over " + a + ", 16777216 bytes, it is now "), std::string::npos) << o.out;
        EXPECT_TRUE(AllBytes(t::ReadFile(a), '\xaa'));
        EXPECT_TRUE(AllBytes(t::ReadFile(b), '\xbb'));
    }
    // A device node replaced by one of another device.
    {
        t::LoopDevice la(a), lb(b);
        ASSERT_TRUE(la.ok() && lb.ok());
        struct stat sa, sb;
        ASSERT_EQ(stat(la.path().c_str(), &sa), 0);
        ASSERT_EQ(stat(lb.path().c_str(), &sb), 0);
        const std::string node = dir.File("node");
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, sa.st_rdev), 0);
        const Outcome o = WipeWithChangeAtTheQuestion(node, [&] {
            ASSERT_EQ(unlink(node.c_str()), 0);
            ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, sb.st_rdev), 0);
        });
        EXPECT_EQ(o.exitCode, 34) << o.out;
        EXPECT_NE(o.out.find("diskzero: disk 0 is no longer the device named: " + node + " was "), std::string::npos)
            << o.out;
        EXPECT_TRUE(AllBytes(t::ReadFile(a), '\xaa'));
        EXPECT_TRUE(AllBytes(t::ReadFile(b), '\xbb'));
    }
}

// Keys pressed before the disk could be named answer nothing: the wipe asks
// and waits, and the answer typed after the question is the one taken. From
// a pipe the same keys are the answers (the other tests' every wipe).
TEST(WipeAtATerminal, KeysTypedAheadAnswerNothing) {
    t::TempDir dir;
    const std::string img = dir.File("disk.img");
    t::MakeImage(img, 1 << 20, 0xAA);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios tio;
    tcgetattr(slave, &tio);
    tio.c_lflag &= ~ECHO;
    tcsetattr(slave, TCSANOW, &tio);
    // Typed before the program has even started.
    ASSERT_EQ(write(master, "0\ny\nn\n", 6), 6);
    const pid_t pid = t::Start(kExe, {{"OS2_PHYSICAL_DISKS", img}}, slave, slave, slave);
    close(slave);
    std::string got;
    ASSERT_TRUE(ReadUntil(master, &got, "Are you sure? [y/n]: ")) << got;
    ASSERT_EQ(write(master, "n\n", 2), 2);
    const int status = t::Wait(pid, 60);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << got;
    EXPECT_EQ(WEXITSTATUS(status), 0) << got;
    EXPECT_EQ(got.find("Display sector numbers?"), std::string::npos) << got;
    EXPECT_TRUE(AllBytes(t::ReadFile(img), '\xaa'));
}

// An image that is a running program's executable is in use, and said so.
TEST(WipeInUse, ARunningProgramsExecutableIsRefusedWithItsReason) {
    t::TempDir dir;
    const std::string exe = dir.File("sleeper");
    ASSERT_EQ(t::Shell("cp /bin/sleep " + exe + " && echo ok"), "ok\n");
    const std::string image = t::ReadFile(exe);
    const pid_t sleeper = t::Spawn({exe, "600"});
    ASSERT_GT(sleeper, 0);
    // Running once /proc shows it as the program.
    for (int i = 0; i < 2000 && t::ReadFile("/proc/" + std::to_string(sleeper) + "/comm") != "sleeper\n"; ++i)
        usleep(5000);
    const auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", exe}}, t::Stdin::Pipe, "0\ny\nn\n");
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(r.exitCode, 32) << r.out;
    EXPECT_NE(r.out.find("\r\nPDskOpen(0,) - rc 32\r\nDisk 0 is in use: " + exe + " is a running program's executable\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(t::ReadFile(exe), image);
}

}  // namespace
