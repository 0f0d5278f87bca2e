// volscan and diskzero on disks whose reads or writes really fail: the kernel
// returns the errors, through nbdkit filters, FUSE and loop devices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/faulty.h"
#include "tests/support/run.h"

namespace {

const std::string kVolscan = VOLSCAN_EXE, kDiskzero = DISKZERO_EXE;

std::vector<std::pair<unsigned long, unsigned long>> Failures(const std::string& out, const char* op) {
    std::vector<std::pair<unsigned long, unsigned long>> v;
    const std::regex line(std::string(R"(\r\n\t)") + op + R"(\((\d+)\) failed - rc (\d+)\r\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        v.emplace_back(std::stoul((*it)[1].str()), std::stoul((*it)[2].str()));
    return v;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseFaultRig(&why)) GTEST_SKIP() << why;
    }
    t::TempDir dir;
    std::string image = dir.File("disk.img");
    std::string map = dir.File("disk.map");
};

TEST_F(Faults, SequentialScanReportsExactlyTheBadSectors) {
    constexpr unsigned long kSectors = 4096;
    struct Layout {
        const char* what;
        std::vector<t::BadRange> bad;
        int exit;
    } layouts[] = {
        {"last sector good", {{0, 1}, {100, 4}, {1001, 1}, {3000, 9}}, 0},
        {"last sector bad", {{7, 2}, {4090, 6}}, 23},
    };
    t::MakeImage(image, kSectors * 512, 0x5A);
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        t::WriteRescueMap(map, kSectors, l.bad);
        std::set<unsigned long> expected;
        for (const auto& b : l.bad)
            for (unsigned long s = b.first; s < b.first + b.count; ++s) expected.insert(s);
        t::FaultyDisk disk(dir.path(), image, {"--filter=ddrescue", "ddrescue-mapfile=" + map});
        ASSERT_TRUE(disk.ok());
        t::LoopDevice loop(disk.file());
        ASSERT_TRUE(loop.ok());
        for (const std::string& dev : {disk.file(), loop.path()}) {
            for (const char* display : {"n", "y"}) {
                SCOPED_TRACE(dev + " display " + display);
                auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", dev}}, t::Stdin::Pipe, std::string("7\n0\n") + display + "\n");
                auto failures = Failures(r.out, "LDrvRead");
                std::set<unsigned long> seen;
                for (auto [sector, rc] : failures) {
                    EXPECT_EQ(rc, 23u) << sector;
                    EXPECT_TRUE(seen.insert(sector).second) << "reported twice: " << sector;
                }
                EXPECT_EQ(seen, expected);
                EXPECT_EQ(r.exitCode, l.exit);
                if (display[0] == 'y') {
                    EXPECT_EQ(t::ProgressNumbers(r.out, "Reading").size(), kSectors);
                } else {
                    EXPECT_NE(r.out.find("KB/s\r\n"), std::string::npos);
                }
            }
        }
    }
}

TEST_F(Faults, RandomScanFailsOnlyInBadRangesOrPastTheEnd) {
    constexpr unsigned long kSectors = 2048;
    const std::vector<t::BadRange> bad = {{0, 600}, {1500, 100}};
    t::MakeImage(image, kSectors * 512, 0);
    t::WriteRescueMap(map, kSectors, bad);
    t::FaultyDisk disk(dir.path(), image, {"--filter=ddrescue", "ddrescue-mapfile=" + map});
    ASSERT_TRUE(disk.ok());
    auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", disk.file()}}, t::Stdin::Pipe, "7\n1\ny\n");
    EXPECT_EQ(t::ProgressNumbers(r.out, "Reading").size(), kSectors);
    auto failures = Failures(r.out, "LDrvRead");
    EXPECT_FALSE(failures.empty());
    for (auto [sector, rc] : failures) {
        const bool inBad = sector < 600 || (sector >= 1500 && sector < 1600);
        EXPECT_TRUE(inBad || sector >= kSectors) << sector;
        EXPECT_EQ(rc, sector >= kSectors ? 4294967295u : 23u) << sector;
    }
}

TEST_F(Faults, WipeStopsAtTheFirstRefusedWrite) {
    constexpr unsigned long kSectors = 2048;
    struct Case {
        const char* what;
        unsigned long firstBad;
        bool loop;
        const char* display;
        unsigned long code;  // EPERM from the file, EIO through the loop device
    } cases[] = {{"file", 1234, false, "n", 5}, {"loop device", 777, true, "y", 29}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t::MakeImage(image, kSectors * 512, -1);
        const std::string before = t::ReadFile(image);
        t::FaultyDisk disk(dir.path(), image, {"--filter=protect", "protect=" + std::to_string(c.firstBad * 512) + "-"});
        ASSERT_TRUE(disk.ok());
        std::unique_ptr<t::LoopDevice> loop;
        if (c.loop) {
            loop = std::make_unique<t::LoopDevice>(disk.file());
            ASSERT_TRUE(loop->ok());
        }
        auto r = t::Run(kDiskzero, {}, {{"OS2_PHYSICAL_DISKS", c.loop ? loop->path() : disk.file()}}, t::Stdin::Pipe,
                        std::string("0\ny\n") + c.display + "\n");
        auto failures = Failures(r.out, "PDskWrite");
        ASSERT_EQ(failures.size(), 1u) << r.out;
        EXPECT_EQ(failures[0].first, c.firstBad);
        EXPECT_EQ(failures[0].second, c.code);
        EXPECT_EQ(r.exitCode, int(c.code));
        if (c.display[0] == 'y') {
            EXPECT_EQ(t::ProgressNumbers(r.out, "Clearing").size(), c.firstBad + 1);
        } else {
            EXPECT_TRUE(r.out.ends_with("KB/s\r\n"));
            // The rate counts the sectors written, not the whole disk.
            double seconds = 0, rate = 0;
            const std::string report = r.out.substr(r.out.rfind("\r\n", r.out.size() - 3) + 2);
            ASSERT_EQ(std::sscanf(report.c_str(), "%lf s, physical I/O was: %lf KB/s", &seconds, &rate), 2) << report;
            ASSERT_GT(seconds, 0.0);
            EXPECT_NEAR(seconds * rate, double(c.firstBad / 2), 0.001 * seconds + 0.5) << report;
        }
        loop.reset();
        const std::string after = t::ReadFile(image);
        EXPECT_EQ(after.substr(0, c.firstBad * 512), std::string(c.firstBad * 512, '\0'));
        EXPECT_EQ(after.substr(c.firstBad * 512), before.substr(c.firstBad * 512));
    }
}

// Every write succeeds but the flush at the close fails: the zeros may not be
// on the medium, so the wipe ends with the flush's code, not with success.
TEST_F(Faults, WipeWhoseFlushFailsIsAFailure) {
    t::MakeImage(image, 128 * 512, -1);
    t::FaultyDisk disk(dir.path(), t::FailingFlushServer(image));
    ASSERT_TRUE(disk.ok());
    auto r = t::Run(kDiskzero, {}, {{"OS2_PHYSICAL_DISKS", disk.file()}}, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_TRUE(Failures(r.out, "PDskWrite").empty());
    EXPECT_TRUE(r.out.ends_with("KB/s\r\n\r\nPDskClose(0,) - rc 29\r\n")) << r.out;
    EXPECT_EQ(r.exitCode, 29);
    EXPECT_EQ(t::ReadFile(image), std::string(128 * 512, '\0'));
}

// The server stops in the middle of a run: the program reports failures, ends
// in bounded time, and neither hangs nor crashes.
TEST_F(Faults, DeviceThatGoesAwayMidRun) {
    constexpr unsigned long kSectors = 16384;
    t::MakeImage(image, kSectors * 512, 0);
    struct Case {
        const char* what;
        std::string exe, var, input, op;
        std::vector<std::string> filter;
        bool loop;
    } cases[] = {
        {"volscan on the file", kVolscan, "OS2_DRIVE_H", "7\n0\nn\n", "LDrvRead", {"--filter=delay", "rdelay=2ms"}, false},
        {"volscan on a loop device", kVolscan, "OS2_DRIVE_H", "7\n0\nn\n", "LDrvRead", {"--filter=delay", "rdelay=2ms"}, true},
        {"diskzero on the file", kDiskzero, "OS2_PHYSICAL_DISKS", "0\ny\nn\n", "PDskWrite", {"--filter=delay", "wdelay=2ms"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t::FaultyDisk disk(dir.path(), image, c.filter);
        ASSERT_TRUE(disk.ok());
        std::unique_ptr<t::LoopDevice> loop;
        if (c.loop) {
            loop = std::make_unique<t::LoopDevice>(disk.file());
            ASSERT_TRUE(loop->ok());
        }
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            disk.Kill();
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = t::Run(c.exe, {}, {{c.var, c.loop ? loop->path() : disk.file()}}, t::Stdin::Pipe, c.input, 90);
        killer.join();
        EXPECT_FALSE(r.timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
        EXPECT_GT(r.exitCode, 0);
        EXPECT_LT(r.exitCode, 256);  // exited, not killed by a signal
        EXPECT_FALSE(Failures(r.out, c.op.c_str()).empty()) << r.out.substr(0, 400);
    }
}

}  // namespace
