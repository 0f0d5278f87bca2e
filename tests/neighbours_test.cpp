// Unrelated devices on the same machine neither refuse, stop nor hang a
// wipe, a listing or a scan: a loop device over a FUSE file whose server is
// stopped, and another program attaching and detaching loop devices.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/faulty.h"
#include "tests/support/run.h"

namespace {

const std::string kDiskzero = DISKZERO_EXE;
const std::string kDrivemap = DRIVEMAP_EXE;
const std::string kVolscan = VOLSCAN_EXE;

bool AllBytes(const std::string& s, char c) { return s.find_first_not_of(c) == std::string::npos; }

// Waits until a look at `file` is no longer answered from the kernel's caches
// but waits on its stopped server: a stat in a child that has not returned
// after a while. The children that wait are left to end when the server
// goes on. False after 30 s.
bool AwaitLooksThatWait(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t pid = fork();
        if (pid == 0) {
            struct stat st;
            // A fresh lookup and attributes, as a loop device's status asks.
            _exit(stat(file.c_str(), &st) == 0 ? 0 : 1);
        }
        // Answered from the caches at once, or waiting: 300 ms tell them apart.
        bool done = false;
        for (int i = 0; i < 30 && !done; ++i) {
            done = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!done) usleep(10000);
        }
        if (!done) return true;
    }
    return false;
}

class Neighbours : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
        if (!t::CanUseFaultRig(&why)) GTEST_SKIP() << why;
    }
    t::TempDir dir{"/var/tmp"};
};

// A loop device over a file of a FUSE server that stopped answering: the
// wipe of an image and of a loop device, drivemap and a scan go through as
// if it were not there.
TEST_F(Neighbours, ALoopDeviceOverAStoppedServerNeitherRefusesNorHangs) {
    t::MakeImage(dir.File("served.img"), 8 << 20, 0x11);
    t::FaultyDisk served(dir.path(), {"file", dir.File("served.img")});
    ASSERT_TRUE(served.ok());
    t::LoopDevice stuck(served.file(), 512, false);
    ASSERT_TRUE(stuck.ok());
    const std::string image = dir.File("disk.img"), backing = dir.File("loop.img");
    t::MakeImage(image, 4 << 20, 0xAA);
    t::MakeImage(backing, 4 << 20, 0xAA);
    t::LoopDevice loop(backing);
    ASSERT_TRUE(loop.ok());
    struct Resumed {
        t::FaultyDisk& d;
        ~Resumed() { d.Resume(); }
    } resumed{served};
    served.Pause();
    ASSERT_TRUE(AwaitLooksThatWait(served.file()));

    for (const std::string& disk : {image, loop.path()}) {
        SCOPED_TRACE(disk);
        const auto r = t::Run(kDiskzero, {}, {{"OS2_PHYSICAL_DISKS", disk}}, t::Stdin::Pipe, "0\ny\nn\n", 60);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
    EXPECT_TRUE(AllBytes(t::ReadFile(image), '\0'));
    EXPECT_TRUE(AllBytes(t::ReadFile(backing), '\0'));
    const auto map = t::Run(kDrivemap, {}, {{"OS2_PHYSICAL_DISKS", image + ":" + loop.path()}, {"OS2_DRIVE_L", image}},
                            t::Stdin::DevNull, "", 60);
    EXPECT_FALSE(map.timedOut);
    EXPECT_EQ(map.exitCode, 0) << map.out;
    EXPECT_NE(map.out.find(loop.path()), std::string::npos) << map.out;
    const auto scan = t::Run(kVolscan, {}, {{"OS2_DRIVE_L", loop.path()}}, t::Stdin::Pipe, "11\n0\nn\n", 60);
    EXPECT_FALSE(scan.timedOut);
    EXPECT_EQ(scan.exitCode, 0) << scan.out;
}

// Another program attaching and detaching loop devices over a file of its
// own, as fast as it can: no wipe of an idle loop device is refused for it.
TEST_F(Neighbours, LoopDevicesComingAndGoingRefuseNoWipe) {
    const std::string churned = dir.File("churn.img");
    t::MakeImage(churned, 1 << 20, 0);
    const pid_t churner = t::Spawn(
        {"bash", "-c", "while :; do l=$(losetup -f --show '" + churned + "' 2>/dev/null) && losetup -d \"$l\"; done"});
    ASSERT_GT(churner, 0);
    struct Stopped {
        pid_t pid;
        std::string file;
        ~Stopped() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            t::DetachLoopsOver(file);
        }
    } stopped{churner, churned};
    const std::string backing = dir.File("loop.img");
    t::MakeImage(backing, 1 << 20, 0xAA);
    t::LoopDevice loop(backing);
    ASSERT_TRUE(loop.ok());
    // The churner is under way once a device over its file has been seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (t::LoopsOver(churned).empty() && std::chrono::steady_clock::now() < deadline) {}
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto r = t::Run(kDiskzero, {}, {{"OS2_PHYSICAL_DISKS", loop.path()}}, t::Stdin::Pipe, "0\ny\nn\n", 60);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        const auto map = t::Run(kDrivemap, {}, {{"OS2_PHYSICAL_DISKS", loop.path()}}, t::Stdin::DevNull, "", 60);
        EXPECT_EQ(map.exitCode, 0) << map.out;
        EXPECT_EQ(map.out.find("cannot tell"), std::string::npos) << map.out;
    }
}

}  // namespace
