// volscan and diskzero on disks whose reads or writes really fail: the kernel
// returns the errors, through nbdkit filters, FUSE and loop devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/dialogue.h"
#include "tests/support/faulty.h"
#include "tests/support/run.h"

namespace {

const std::string kVolscan = VOLSCAN_EXE, kDiskzero = DISKZERO_EXE;

// The sector list the flaky-sector filter reads, one number a line.
template <typename Sectors>
void WriteSectorList(const std::string& path, const Sectors& sectors) {
    std::ofstream f(path);
    for (unsigned long s : sectors) f << s << "\n";
}

// A program started with its answers on a pipe and its output into the
// file `outPath` (into a pipe where it is empty), sent `sig` once
// `ready(output so far)` holds or 30 s have passed: what it wrote, and its
// wait status.
struct Signalled {
    std::string out;
    int status;
};
Signalled RunAndSignal(const std::string& exe, const t::Env& env, const std::string& answers,
                       const std::string& outPath, int sig, const std::function<bool(const std::string&)>& ready) {
    const bool toFile = !outPath.empty();
    int pipeFds[2] = {-1, -1};
    int out = -1;
    if (toFile) {
        out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else if (pipe2(pipeFds, O_CLOEXEC) == 0) {
        out = pipeFds[1];
    }
    const int in = t::AnswerPipe(answers);
    EXPECT_TRUE(in >= 0 && out >= 0);
    const pid_t pid = t::Start(exe, env, in, out);
    close(in);
    if (!toFile) close(pipeFds[1]);
    std::string got;
    bool ended = false;               // the pipe was closed: the program is gone
    auto take = [&](int timeoutMs) {  // what the program wrote since the last look
        if (toFile) {
            got = t::ReadFile(outPath);
            return;
        }
        char buf[4096];
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return;
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        ended = n <= 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (take(0); !ended && !ready(got) && std::chrono::steady_clock::now() < deadline; take(100))
        if (toFile) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, sig);
    const int status = t::Wait(pid, 30);
    if (toFile) {
        close(out);
        got = t::ReadFile(outPath);
    } else {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        close(pipeFds[0]);
    }
    return {got, status};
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
        // A later good read does not make the scan a success.
        {"last sector good", {{0, 1}, {100, 4}, {1001, 1}, {3000, 9}}, 23},
        {"last sector bad", {{7, 2}, {4090, 6}}, 23},
    };
    t::MakeImage(image, kSectors * 512, 0x5A);
    for (const Layout& l : layouts) {
        for (const char* readAhead : {"on", "off"}) {
            SCOPED_TRACE(std::string(l.what) + ", read-ahead " + readAhead);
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
                    auto r = t::Run(kVolscan, {}, t::WithReadAhead({{"OS2_DRIVE_H", dev}}, readAhead), t::Stdin::Pipe,
                                    std::string("7\n0\n") + display + "\n");
                    auto failures = t::Failures(r.out, "LDrvRead");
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
    auto failures = t::Failures(r.out, "LDrvRead");
    EXPECT_FALSE(failures.empty());
    for (auto [sector, rc] : failures) {
        const bool inBad = sector < 600 || (sector >= 1500 && sector < 1600);
        EXPECT_TRUE(inBad || sector >= kSectors) << sector;
        EXPECT_EQ(rc, sector >= kSectors ? 4294967295u : 23u) << sector;
    }
}

// Wipes the rig's disk, or with `loop` a loop device set up over it (kept
// in `*keep` until the caller is done), with sector numbers shown or not.
t::RunResult WipeRig(const t::FaultyDisk& disk, bool loop, const char* display, std::unique_ptr<t::LoopDevice>* keep) {
    if (loop) {
        *keep = std::make_unique<t::LoopDevice>(disk.file());
        if (!(*keep)->ok()) {
            ADD_FAILURE() << "no loop device over " << disk.file();
            return {};
        }
    }
    return t::Run(kDiskzero, {}, {{"OS2_PHYSICAL_DISKS", loop ? (*keep)->path() : disk.file()}}, t::Stdin::Pipe,
                  std::string("0\ny\n") + display + "\n", 300);
}

// A wipe that failed once, at sector `k` with `code`, and ended with it.
void ExpectStoppedAt(const t::RunResult& r, unsigned long k, unsigned long code) {
    const auto failures = t::Failures(r.out, "PDskWrite");
    ASSERT_EQ(failures.size(), 1u) << r.out;
    EXPECT_EQ(failures[0].first, k);
    EXPECT_EQ(failures[0].second, code);
    EXPECT_EQ(r.exitCode, int(code));
}

// A failed wipe's closing line: its rate counts the `written` sectors below
// the failure, not the whole disk.
void ExpectRateCounts(const std::string& out, unsigned long written) {
    double seconds = 0, rate = 0;
    const std::string report = out.substr(out.rfind("\r\n", out.size() - 3) + 2);
    ASSERT_EQ(std::sscanf(report.c_str(), "%lf s, physical I/O was: %lf KB/s", &seconds, &rate), 2) << report;
    if (seconds > 0) {
        EXPECT_NEAR(seconds * rate, double(written / 2), 0.001 * seconds + 0.5) << report;
    }
}

// The wipe writes a track per request; a failing track is written again
// sector by sector, so the first sector that fails is named exactly wherever
// it lies in its track.
TEST_F(Faults, WipeStopsAtTheFirstRefusedWrite) {
    constexpr unsigned long kSectors = 8197;  // tracks of 4096 sectors: two whole, one of 5
    struct Case {
        const char* what;
        unsigned long firstBad;
        bool loop;
        const char* display;
        unsigned long code;  // EPERM from the file, EIO through the loop device, EINVAL
        bool invalid;        // refused with EINVAL, before any write has succeeded
    } cases[] = {{"file, the first sector", 0, false, "n", 5, false},
                 {"file, the last sector of a track", 4095, false, "y", 5, false},
                 {"loop device, the first sector of a track", 4096, true, "n", 29, false},
                 {"file, inside a track", 5000, false, "n", 5, false},
                 {"loop device, inside a track", 777, true, "y", 29, false},
                 {"loop device, the disk's last sector", kSectors - 1, true, "y", 29, false},
                 // A file whose alignment the file system does not tell: an
                 // EINVAL that no wider alignment cures is the write's own.
                 {"file, EINVAL from the first sector", 0, false, "n", 87, true},
                 {"file, EINVAL from sector 2", 2, false, "y", 87, true},
                 {"file, EINVAL from sector 7", 7, false, "n", 87, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t::MakeImage(image, kSectors * 512, -1);
        const std::string before = t::ReadFile(image);
        t::FaultyDisk disk(dir.path(),
                           c.invalid ? t::InvalidWriteServer(image, c.firstBad)
                                     : std::vector<std::string>{"file", image, "--filter=protect",
                                                                "protect=" + std::to_string(c.firstBad * 512) + "-"});
        ASSERT_TRUE(disk.ok());
        std::unique_ptr<t::LoopDevice> loop;
        const t::RunResult r = WipeRig(disk, c.loop, c.display, &loop);
        ExpectStoppedAt(r, c.firstBad, c.code);
        if (c.display[0] == 'y') {
            EXPECT_EQ(t::ProgressNumbers(r.out, "Clearing").size(), c.firstBad + 1);
        } else {
            EXPECT_TRUE(r.out.ends_with("KB/s\r\n"));
            ExpectRateCounts(r.out, c.firstBad);
        }
        loop.reset();
        const std::string after = t::ReadFile(image);
        EXPECT_EQ(after.substr(0, c.firstBad * 512), std::string(c.firstBad * 512, '\0'));
        EXPECT_EQ(after.substr(c.firstBad * 512), before.substr(c.firstBad * 512));
    }
}

// Interrupted, hung up or told to end in the middle of a scan: the capacity
// line and every failure line found so far are on standard output, whether
// that is a file or a pipe, and the signal ends the process as before.
TEST_F(Faults, ASignalKeepsTheReportPrintedSoFar) {
    constexpr unsigned long kSectors = 32768;
    t::MakeImage(image, kSectors * 512, 0);
    // Bad sectors early on, then a long bad run that keeps the scan busy.
    t::WriteRescueMap(map, kSectors, {{100, 1}, {200, 4}, {1000, kSectors - 1000}});
    t::FaultyDisk disk(dir.path(), image,
                       {"--filter=delay", "rdelay=1ms", "--filter=ddrescue", "ddrescue-mapfile=" + map});
    ASSERT_TRUE(disk.ok());
    const std::string want = "Drive capacity: 16 MBytes\r\n";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (bool toFile : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (toFile ? " to a file" : " to a pipe"));
            // Once the failure of sector 1000 is out, the signal comes.
            const auto [got, status] =
                RunAndSignal(kVolscan, {{"OS2_DRIVE_H", disk.file()}}, "7\n0\nn\n", toFile ? dir.File("out") : "", sig,
                             [](const std::string& out) { return out.find("LDrvRead(1000)") != std::string::npos; });
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_NE(got.find(want), std::string::npos) << got.substr(0, 300);
            auto failures = t::Failures(got, "LDrvRead");
            ASSERT_GE(failures.size(), 6u) << got.substr(0, 300);
            const std::vector<std::pair<unsigned long, unsigned long>> first = {{100, 23}, {200, 23}, {201, 23},
                                                                                {202, 23}, {203, 23}, {1000, 23}};
            EXPECT_EQ(std::vector(failures.begin(), failures.begin() + 6), first);
        }
    }
}

// A scan ended by a signal (no map asked for) says on standard error how far
// it got, as the wipe says where its zeros end: sequential, from which
// sector on nothing was scanned; random, how many of its reads were made.
// Standard output has no such line.
TEST(ScanSignal, TheScanSaysHowFarItGot) {
    t::TempDir dir;
    const std::string image = dir.File("big.img");
    ASSERT_EQ(truncate(image.c_str(), 0), -1);  // not there yet
    { std::ofstream(image).close(); }
    constexpr unsigned long long kSectors = 16ull << 21;  // 16 GiB, sparse
    ASSERT_EQ(truncate(image.c_str(), off_t(kSectors * 512)), 0);
    struct Case {
        const char* action;
        std::regex note;
    } cases[] = {
        {"0", std::regex("Interrupted: sectors from ([0-9]+) on were not scanned\n")},
        {"1", std::regex("Interrupted: ([0-9]+) of " + std::to_string(kSectors) + " reads were made\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const int in = t::AnswerPipe(std::string("3\n") + c.action + "\nn\n");
        const pid_t pid = t::Start(kVolscan, {{"OS2_DRIVE_D", image}}, in, out[1], err[1]);
        close(in);
        close(out[1]);
        close(err[1]);
        std::string got;
        char buf[4096];
        ssize_t n;
        while (got.find("MBytes\r\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        kill(pid, SIGINT);
        const int status = t::Wait(pid, 60);
        while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        std::string said;
        while ((n = read(err[0], buf, sizeof buf)) > 0) said.append(buf, size_t(n));
        close(out[0]);
        close(err[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << status << got;
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(said, m, c.note)) << said;
        EXPECT_LT(std::stoull(m[1]), kSectors);
        EXPECT_EQ(got.find("Interrupted"), std::string::npos) << got;
    }
}

// The sector numbers a scan showing them read, in order.
std::vector<unsigned long long> ShownSectors(const std::string& out) {
    std::vector<unsigned long long> got;
    for (size_t at = 0; (at = out.find("Reading sector ", at)) != std::string::npos; at += 15) {
        const size_t end = out.find("...", at);
        if (end == std::string::npos) break;
        got.push_back(std::stoull(out.substr(at + 15, end - at - 15)));
    }
    return got;
}

// Drives of every size, the largest beyond 32-bit sector numbers: sparse
// images, and disks that read as zeros (nbdkit's null plugin behind
// nbdfuse) where no file system here holds an image that large; each also
// as a loop device of 4096-byte sectors. The capacity line has the whole number; a random scan's
// positions all lie inside the drive and, past 2^32 sectors, reach beyond
// 2^32; a sequential scan stopped by a signal says from where nothing was
// scanned, and its map the whole size and how far it got.
TEST(ScanSignal, DrivesOfEverySizeAreReadWhole) {
    t::TempDir dir;
    std::string why;
    const bool loops = t::CanUseLoopDevices(&why), rigs = t::CanUseFaultRig(&why);
    if (!loops || !rigs) GTEST_SKIP() << why;
    enum class Kind { File, Loop4096, Null, NullLoop4096 };
    struct Case {
        const char* name;
        unsigned long long sectors;  // of 512 bytes
        Kind kind;
    } cases[] = {
        {"2 TiB - 512 B", (1ull << 32) - 1, Kind::File},
        {"2 TiB", 1ull << 32, Kind::File},
        {"3 TiB", 3ull << 31, Kind::File},
        {"2 TiB of 4096-byte sectors", 1ull << 32, Kind::Loop4096},
        {"3 TiB of 4096-byte sectors", 3ull << 31, Kind::Loop4096},
        {"16 TiB", 1ull << 35, Kind::Null},
        {"64 TiB", 1ull << 37, Kind::Null},
        {"16 TiB of 4096-byte sectors", 1ull << 35, Kind::NullLoop4096},
        {"64 TiB of 4096-byte sectors", 1ull << 37, Kind::NullLoop4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.File("big.img");
        std::unique_ptr<t::LoopDevice> loop;
        std::unique_ptr<t::FaultyDisk> null;
        std::string drive = image;
        if (c.kind == Kind::Null || c.kind == Kind::NullLoop4096) {
            null = std::make_unique<t::FaultyDisk>(dir.path(), std::vector<std::string>{
                                                                   "null", "size=" + std::to_string(c.sectors * 512)});
            ASSERT_TRUE(null->ok());
            drive = null->file();
            if (c.kind == Kind::NullLoop4096) {
                // Buffered: the FUSE file takes no direct I/O from a loop device.
                loop = std::make_unique<t::LoopDevice>(null->file(), 4096, false);
                ASSERT_TRUE(loop->ok());
                drive = loop->path();
            }
        } else {
            std::ofstream(image).close();
            ASSERT_EQ(truncate(image.c_str(), off_t(c.sectors * 512)), 0);
            if (c.kind == Kind::Loop4096) {
                loop = std::make_unique<t::LoopDevice>(image, 4096);
                ASSERT_TRUE(loop->ok());
                drive = loop->path();
            }
        }
        const std::string capacity = "Drive capacity: " + std::to_string(c.sectors / 2048) + " MBytes\r\n";
        // Past 2^32 sectors some positions lie past 2^32 (at exactly 2^32, the
        // last is 2^32 - 1).
        const bool wide = c.sectors > (1ull << 32);
        {
            SCOPED_TRACE("random");
            const auto enough = [&](const std::string& out) {
                const auto shown = ShownSectors(out);
                if (shown.size() >= 20000) return true;
                return wide && std::any_of(shown.begin(), shown.end(), [](auto s) { return s > 0xFFFFFFFFull; });
            };
            const t::Stopped s = t::RunUntil(kVolscan, {{"OS2_DRIVE_D", drive}}, "3\n1\ny\n", enough);
            ASSERT_NE(s.out.find(capacity), std::string::npos) << s.out.substr(0, 400);
            EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGINT) << s.status;
            const auto shown = ShownSectors(s.out);
            ASSERT_FALSE(shown.empty());
            for (unsigned long long sector : shown) ASSERT_LT(sector, c.sectors);
            if (wide) {
                EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](auto s) { return s > 0xFFFFFFFFull; }));
            }
            EXPECT_EQ(s.out.find("failed"), std::string::npos);
        }
        {
            SCOPED_TRACE("sequential, with a map");
            const std::string stem = dir.File("map");
            const t::Stopped s = t::RunUntil(
                kVolscan, {{"OS2_DRIVE_D", drive}, {"VOLSCAN_MAP", stem}}, "3\n0\nn\n",
                [&](const std::string& out) { return out.find(capacity) != std::string::npos; }, dir.path(), "map.tsv");
            ASSERT_NE(s.out.find(capacity), std::string::npos) << s.out.substr(0, 400);
            EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGINT) << s.status;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(s.err, m, std::regex("Interrupted: sectors from ([0-9]+) on were not scanned\n")))
                << s.err;
            EXPECT_LT(std::stoull(m[1]), c.sectors);
            const std::string map = t::ReadFile(stem + ".tsv");
            EXPECT_NE(map.find("# size\t" + std::to_string(c.sectors) + " sectors, " +
                               std::to_string(c.sectors / 2048) + " MBytes\n"),
                      std::string::npos)
                << map.substr(0, 600);
            EXPECT_TRUE(std::regex_search(map, std::regex("# state\tstopped by SIGINT after [0-9]+ of " +
                                                          std::to_string(c.sectors) + " reads\n")))
                << map.substr(0, 600);
        }
        loop.reset();
        null.reset();
        std::remove(image.c_str());
    }
}

// A bad area past 2^32 sectors, which no test could read up to in its time:
// the reads of a 3 TiB image fail from sector 5000000000 on (a preloaded
// pread), and a random scan reaches there at once. Each failure line has the
// whole sector number, the one just shown, and the map counts it in its
// region.
TEST(ScanSignal, AFailurePastThirtyTwoBitsIsNamedInFull) {
    t::TempDir dir;
    const std::string image = dir.File("big.img"), stem = dir.File("map");
    constexpr unsigned long long kSectors = 3ull << 31, kBadFrom = 5000000000ull;
    std::ofstream(image).close();
    ASSERT_EQ(truncate(image.c_str(), off_t(kSectors * 512)), 0);
    const t::Env env = {{"OS2_DRIVE_D", image},
                        {"LD_PRELOAD", FAILING_READS},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                        {"FAILING_READS_FROM", std::to_string(kBadFrom * 512)}};
    const t::Stopped s = t::RunUntil(kVolscan, env, "3\n1\ny\n", [](const std::string& out) {
        return t::Failures(out, "LDrvRead").size() >= 3;
    });
    EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGINT) << s.status;
    const auto failures = t::Failures(s.out, "LDrvRead");
    ASSERT_GE(failures.size(), 3u) << s.out.substr(0, 400);
    for (auto [sector, rc] : failures) {
        EXPECT_GE(sector, kBadFrom);
        EXPECT_LT(sector, kSectors);
        EXPECT_EQ(rc, 23u);
        const std::string shown = std::to_string(sector);
        EXPECT_NE(s.out.find("\rReading sector " + std::string(10 - std::min<size_t>(shown.size(), 10), ' ') + shown +
                             "...\r\n\tLDrvRead(" + shown + ") failed - rc 23\r\n"),
                  std::string::npos)
            << shown;
    }
    // Every read shown below the bad area came back.
    for (unsigned long long sector : ShownSectors(s.out)) {
        if (sector >= kBadFrom) continue;
        EXPECT_EQ(s.out.find("LDrvRead(" + std::to_string(sector) + ")"), std::string::npos) << sector;
    }
}

// The same for a wipe: the geometry and capacity lines are in the file when
// the wipe is interrupted, then the progress lines of the tracks written, and
// a line naming the first sector not known to be zero, and the signal ends
// it.
TEST_F(Faults, ASignalKeepsTheWipeReportPrintedSoFar) {
    // More tracks than the wipe keeps in flight (20 of 2 MiB), so that the
    // last ones are still to be sent when the first is counted.
    constexpr unsigned long kSectors = 20 * 4096;
    t::MakeImage(image, kSectors * 512, -1);
    t::FaultyDisk disk(dir.path(), image, {"--filter=rate", "rate=64M", "burstiness=0.1"});  // 8 MB/s: 5 s for the wipe
    ASSERT_TRUE(disk.ok());
    // Once the first track of 4096 sectors is written, as its last progress
    // line says (the kernel may tell of a write well after its bytes are on
    // the image, and the wipe counts it only then), the signal comes.
    const auto [got, status] = RunAndSignal(kDiskzero, {{"OS2_PHYSICAL_DISKS", disk.file()}}, "0\ny\ny\n",
                                            dir.File("out"), SIGINT, [&](const std::string& out) {
                                                return out.find("Clearing sector       4095...") != std::string::npos;
                                            });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_NE(got.find("[y/n]: Drive parameters: "), std::string::npos) << got;
    // No report, the loop was cut short: after the capacity line only
    // progress lines, then the note. The zeros reach at least as far as the
    // note says.
    const size_t lines = got.find(" MBytes\r\n"), note = got.rfind("...\r\nInterrupted: ");
    ASSERT_NE(lines, std::string::npos) << got;
    ASSERT_NE(note, std::string::npos) << got.substr(got.size() - std::min<size_t>(got.size(), 300));
    EXPECT_EQ(got.find('\n', lines + 9), note + 4);
    const std::string tail = got.substr(note + 3);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail, m, std::regex("\r\nInterrupted: sectors from (\\d+) on are not known to be zero\r\n")))
        << tail;
    const unsigned long from = std::stoul(m[1]);
    EXPECT_GE(from, 4096u);
    EXPECT_LT(from, kSectors);
    EXPECT_EQ(t::ReadFile(image).substr(0, from * 512), std::string(from * 512, '\0'));
}

// A device that answers EINVAL to every read for a while after it has served
// reads, even to a read of a block it served, has stopped answering: 21 for
// those reads. It answers again later, and the layer kept its alignment, so
// a bad sector further on is still pinned to its own 512 bytes.
TEST_F(Faults, EinvalFromADeviceThatServedDoesNotWidenTheAlignment) {
    constexpr unsigned long kSectors = 16384, kBad = 15001;
    t::MakeImage(image, kSectors * 512, 0);
    t::WriteRescueMap(map, kSectors, {{kBad, 1}});
    const std::string trigger = dir.File("einval");
    // 4 MB/s: the 8 MiB scan takes about two seconds; refused reads are
    // answered at once.
    t::FaultyDisk disk(
        dir.path(), image,
        {"--filter=error", "--filter=rate", "--filter=ddrescue", "error-pread=EINVAL", "error-pread-rate=100%",
         "error-pread-file=" + trigger, "rate=32M", "burstiness=0.1", "ddrescue-mapfile=" + map});
    ASSERT_TRUE(disk.ok());
    t::LiveRun run(kVolscan, {{"OS2_DRIVE_H", disk.file()}}, "7\n0\nn\n");
    // Once the scan is under way the device refuses reads for a while...
    run.ReadUntil("MBytes\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(trigger) << "on\n";
    // ...until the first refused read is reported.
    run.ReadUntil("rc 21");
    unlink(trigger.c_str());
    const int status = run.Finish();
    const std::string& got = run.got();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 23);
    auto failures = t::Failures(got, "LDrvRead");
    ASSERT_GE(failures.size(), 2u) << got;
    // Refused reads, each 21, then the one bad sector, on its own.
    EXPECT_EQ(failures.back(), std::make_pair(kBad, 23ul));
    failures.pop_back();
    for (auto [sector, rc] : failures) {
        EXPECT_EQ(rc, 21u) << sector;
        EXPECT_LT(sector, kBad);
    }
}

// Every write succeeds but the flush at the close fails: the zeros may not be
// on the medium, so the wipe ends with the flush's code, not with success.
TEST_F(Faults, WipeWhoseFlushFailsIsAFailure) {
    t::MakeImage(image, 128 * 512, -1);
    t::FaultyDisk disk(dir.path(), t::FailingFlushServer(image));
    ASSERT_TRUE(disk.ok());
    auto r = t::Run(kDiskzero, {}, {{"OS2_PHYSICAL_DISKS", disk.file()}}, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_TRUE(t::Failures(r.out, "PDskWrite").empty());
    EXPECT_TRUE(r.out.ends_with("KB/s\r\n\r\nPDskClose(0,) - rc 29\r\n")) << r.out;
    EXPECT_EQ(r.exitCode, 29);
    EXPECT_EQ(t::ReadFile(image), std::string(128 * 512, '\0'));
}

// A file system that takes only 4096-byte-aligned direct transfers and does
// not say so (ext4 on a disk of 4096-byte sectors before Linux 6.1): the
// guessed 512-byte alignment is proven only by a transfer that needed it,
// never by a track that happens to lie on a 4 KiB boundary, so the track and
// the sectors that do not are written with the alignment that works. A
// healthy image is wiped whole; an EIO is reported at its own sector with
// its own code.
TEST_F(Faults, AnAlignmentGuessIsProvenOnlyByATransferThatNeededIt) {
    constexpr unsigned long kSectors = 8201;  // two tracks of 2 MiB, then one of 9 sectors
    struct Case {
        unsigned long bad;  // 0: none
        int exitCode;
    } cases[] = {{0, 0}, {5000, 29}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad);
        t::MakeImage(image, kSectors * 512, -1);
        t::FaultyDisk disk(dir.path(), t::AlignedOnlyServer(image, c.bad));
        ASSERT_TRUE(disk.ok());
        auto r = t::Run(kDiskzero, {}, {{"OS2_PHYSICAL_DISKS", disk.file()}}, t::Stdin::Pipe, "0\ny\nn\n");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        const std::string after = t::ReadFile(image);
        if (c.bad == 0) {
            EXPECT_TRUE(t::Failures(r.out, "PDskWrite").empty()) << r.out;
            EXPECT_TRUE(after == std::string(kSectors * 512, '\0'));
        } else {
            EXPECT_EQ(t::Failures(r.out, "PDskWrite"),
                      (std::vector<std::pair<unsigned long, unsigned long>>{{c.bad, 29}}));
            // Zeros below it; the track whose write failed may have reached
            // past it before the device refused it.
            EXPECT_TRUE(after.substr(0, c.bad * 512) == std::string(c.bad * 512, '\0'));
        }
    }
}

// A signal while the wipe waits for its closing flush ends it with the note,
// never with the throughput line as its last word: until the flush returns,
// none of the zeros is known to have reached the medium.
TEST_F(Faults, ASignalDuringTheClosingFlushLeavesTheNote) {
    t::MakeImage(image, 128 * 512, -1);
    t::FaultyDisk disk(dir.path(), t::SlowFlushServer(image, 5));
    ASSERT_TRUE(disk.ok());
    const auto [got, status] =
        RunAndSignal(kDiskzero, {{"OS2_PHYSICAL_DISKS", disk.file()}}, "0\ny\nn\n", "", SIGINT,
                     [](const std::string& out) { return out.find("KB/s\r\n") != std::string::npos; });
    ASSERT_TRUE(WIFSIGNALED(status)) << status << got;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(
        std::regex_search(got, std::regex("KB/s\r\n\r\nInterrupted: sectors from 0 on are not known to be zero\r\n$")))
        << got;
}

// Once a device has stopped answering, every failure is 21 and so is the exit
// code: never 87 (a dead connection answers EINVAL), never 23 (a read in
// flight when the server died fails with EIO, but the device no longer
// reads even what it read before) and never 4294967295 (a read that brings
// nothing).
void ExpectGoneFromSomeLine(const std::string& out, int exitCode) {
    auto failures = t::Failures(out, "LDrvRead");
    ASSERT_FALSE(failures.empty()) << out.substr(0, 300);
    EXPECT_EQ(exitCode, 21);
    for (auto [sector, rc] : failures) {
        EXPECT_EQ(rc, 21u) << sector;
        if (rc != 21u) break;
    }
}

// The nbdkit server under the FUSE file dies in the middle of a scan, at
// moments from the first window to near the end, with the read-ahead on (the
// default) and off, on the file and on a loop device over it. The window in
// flight then completes with ENOTCONN, and the dead connection answers EINVAL
// to anything asked after it; a loop device answers EIO to everything, and
// has gone with the file it stands on.
TEST_F(Faults, AServerThatDiesGivesNotReadyOverRepeatedRuns) {
    constexpr unsigned long kSectors = 32768;  // 16 MiB at 4 MB/s: a scan of about 4 s
    t::MakeImage(image, kSectors * 512, 0);
    struct Moment {
        int ms;
        bool loop;
    } moments[] = {{60, false},   {300, false},  {900, false}, {1700, false},
                   {2600, false}, {3600, false}, {300, true},  {1700, true}};
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    for (const char* readAhead : {"on", "off"}) {
        int cut = 0, loopCut = 0;  // runs the kill really cut short, on the file and on a loop device
        for (const Moment& m : moments) {
            const int ms = m.ms;
            SCOPED_TRACE(std::string("read-ahead ") + readAhead + ", killed after " + std::to_string(ms) + " ms" +
                         (m.loop ? ", loop device" : ""));
            t::FaultyDisk disk(dir.path(), image,
                               {"--filter=delay", "--filter=rate", "rdelay=1ms", "rate=32M", "burstiness=0.1"});
            ASSERT_TRUE(disk.ok());
            std::unique_ptr<t::LoopDevice> loop;
            if (m.loop) {
                loop = std::make_unique<t::LoopDevice>(disk.file());
                ASSERT_TRUE(loop->ok());
            }
            const t::Env env = t::WithReadAhead({{"OS2_DRIVE_H", m.loop ? loop->path() : disk.file()}}, readAhead);
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                disk.KillServer();
            });
            auto r = t::Run(kVolscan, {}, env, t::Stdin::Pipe, "7\n0\nn\n", 120);
            killer.join();
            if (r.out.find("LDrvRead") == std::string::npos && r.exitCode == 0) continue;  // done before the kill
            ++cut;
            // On a loop device too every line is 21: a read that failed
            // with EIO as the server died is not taken for a bad sector.
            ExpectGoneFromSomeLine(r.out, r.exitCode);
            loopCut += m.loop;
        }
        // The early kills land in the middle of the scan: a run of the test
        // where none did has shown nothing.
        EXPECT_GE(cut, 4) << "read-ahead " << readAhead;
        EXPECT_GE(loopCut, 1) << "read-ahead " << readAhead;
    }
}

// The failing requests a flaky-filter log holds ("offset+count" in bytes).
size_t FailingRequests(const std::string& log) {
    std::ifstream f(log);
    unsigned long long offset = 0, count = 0;
    char plus = 0;
    size_t n = 0;
    while (f >> offset >> plus >> count) ++n;
    return n;
}

// The fault rig with our flaky-sector filter, where it was built.
class FlakyFaults : public Faults {
protected:
    void SetUp() override {
        Faults::SetUp();
        if (IsSkipped()) return;
        if (filter.empty()) GTEST_SKIP() << "the flaky-sector filter was not built (nbdkit-plugin-dev)";
    }
    const std::string filter = FLAKY_FILTER;

    // Scans drive H: on a disk whose sectors `bad` always fail, each failing
    // read taking `delayMs`; expects each reported once with 23, in order.
    // The number of failing requests the disk saw.
    size_t ScanBad(const std::vector<unsigned long>& bad, int delayMs) {
        const std::string list = dir.File("bad.txt"), log = dir.File("failed.log");
        WriteSectorList(list, bad);
        std::remove(log.c_str());
        t::FaultyDisk disk(dir.path(), image,
                           {"--filter=" + filter, "flaky-sectors=" + list, "flaky-p=1",
                            "flaky-delay=" + std::to_string(delayMs), "flaky-log=" + log});
        EXPECT_TRUE(disk.ok());
        if (!disk.ok()) return 0;
        auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", disk.file()}}, t::Stdin::Pipe, "7\n0\nn\n", 300);
        std::vector<std::pair<unsigned long, unsigned long>> want;
        for (unsigned long s : bad) want.push_back({s, 23});
        EXPECT_EQ(t::Failures(r.out, "LDrvRead"), want);
        EXPECT_EQ(r.exitCode, 23);
        lastLog = t::ReadFile(log);
        return FailingRequests(log);
    }
    std::string lastLog;  // the failing requests of the last ScanBad, "offset+count" a line
};

// Whether a reported sector is one of `flaky`, or, with the read-ahead, the
// first sector of a window whose failure never showed again: a flaky sector
// lies within the window's 1 MiB behind it.
bool Explained(const std::set<unsigned long>& flaky, unsigned long sector, bool readAhead) {
    if (flaky.count(sector)) return true;
    const auto next = flaky.lower_bound(sector);
    return readAhead && next != flaky.end() && *next < sector + 2048;
}

// Sectors that fail now and then (50 of 16384, each read of one failing with
// probability 1/2): the read-ahead reports them at least as often as one read
// a sector does, since a window that failed has each of its blocks read on its
// own, and one whose failure does not show again is read again until it does
// or is reported at its start; and it never reports a sector away from them.
TEST_F(FlakyFaults, IntermittentSectorsAreFoundAtLeastAsOftenWithTheReadAhead) {
    constexpr unsigned long kSectors = 16384;
    t::MakeImage(image, kSectors * 512, 0);
    std::set<unsigned long> flaky;
    for (unsigned long k = 0; k < 50; ++k) flaky.insert(97 + k * 327 + (k * k) % 100);
    const std::string list = dir.File("flaky.txt");
    WriteSectorList(list, flaky);
    std::map<std::string, size_t> found;
    for (int run = 0; run < 5; ++run) {
        for (const char* readAhead : {"on", "off"}) {
            SCOPED_TRACE(std::string(readAhead) + " " + std::to_string(run));
            t::FaultyDisk disk(
                dir.path(), image,
                {"--filter=" + filter, "flaky-sectors=" + list, "flaky-p=0.5", "flaky-seed=" + std::to_string(run)});
            ASSERT_TRUE(disk.ok());
            auto r = t::Run(kVolscan, {}, t::WithReadAhead({{"OS2_DRIVE_H", disk.file()}}, readAhead), t::Stdin::Pipe,
                            "7\n0\nn\n", 120);
            for (auto [sector, rc] : t::Failures(r.out, "LDrvRead")) {
                EXPECT_TRUE(Explained(flaky, sector, std::string(readAhead) == "on")) << sector;
                EXPECT_EQ(rc, 23u);
            }
            const size_t n = t::Failures(r.out, "LDrvRead").size();
            EXPECT_EQ(r.exitCode, n ? 23 : 0);
            found[readAhead] += n;
        }
    }
    EXPECT_GE(found["on"], found["off"]) << "with the read-ahead " << found["on"] << ", without " << found["off"];
}

// Bad sectors that always fail, each failing read logged by the rig: with
// the read-ahead (the default) every bad sector is reported, and the disk
// sees at most one failing request a bad sector plus one a window that held
// some. A failed range is never read again whole: each bad sector fails once
// on its own, never inside a piece.
TEST_F(FlakyFaults, AFailingDiskIsReadNoMoreThanTheReportNeeds) {
    constexpr unsigned long kSectors = 32768;
    t::MakeImage(image, kSectors * 512, 0);
    std::vector<unsigned long> run;
    for (unsigned long s = 2000; s <= 2100; ++s) run.push_back(s);  // across the window boundary at sector 2048
    struct Case {
        const char* what;
        std::vector<unsigned long> bad;
        unsigned long windows;  // windows that hold them, at most
    } cases[] = {
        {"one isolated bad sector", {5000}, 1},
        {"two in the same window", {5000, 5100}, 1},
        {"a run across a window boundary", run, 2},
        {"the first and the last sector", {0, kSectors - 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanBad(c.bad, 0);
        // The failing requests the disk saw: "offset+count" in bytes.
        std::map<unsigned long, int> alone;  // bad sector -> its failing one-sector reads
        unsigned long larger = 0;
        std::istringstream f(lastLog);
        unsigned long long offset = 0, count = 0;
        char plus = 0;
        while (f >> offset >> plus >> count) {
            if (count == 512)
                ++alone[offset / 512];
            else
                ++larger;
        }
        for (unsigned long s : c.bad) EXPECT_EQ(alone[s], 1) << "sector " << s;
        EXPECT_EQ(alone.size(), c.bad.size());
        EXPECT_LE(larger, c.windows);
    }
}

// What the read-ahead (the default) costs a failing disk, in failing
// requests: a failing read costs a real disk seconds (20 ms here). Near a
// failure single blocks are read for as long as they cost less than a
// failing read, so a bad sector among others costs one failing request, a
// run from the first sector included; one far from any other costs its
// window and itself. Every bad sector is reported, as one read a sector
// reports it.
TEST_F(FlakyFaults, EachBadSectorCostsAboutOneFailingRequestNearOthers) {
    constexpr unsigned long kSectors = 32768;
    t::MakeImage(image, kSectors * 512, 0);
    auto range = [](unsigned long from, unsigned long n, unsigned long step) {
        std::vector<unsigned long> v;
        for (unsigned long i = 0; i < n; ++i) v.push_back(from + i * step);
        return v;
    };
    std::vector<unsigned long> dense;  // 8 % of a MiB, at pseudo-random places
    for (unsigned long s = 8192; s < 10240; ++s)
        if ((s * 2654435761u >> 7) % 100 < 8) dense.push_back(s);
    struct Case {
        const char* what;
        std::vector<unsigned long> bad;
        double perSector;  // failing requests a bad sector, at most
    } cases[] = {
        {"a run of 10 from the first sector", range(0, 10, 1), 1.1},
        {"a run of 100 from the first sector", range(0, 100, 1), 1.1},
        {"a run of 100 inside the drive", range(5000, 100, 1), 1.1},
        {"1 % scattered", range(3001, 60, 100), 1.2},
        {"a dense area", dense, 1.2},
        {"isolated sectors 1 MiB apart", range(1000, 15, 2048), 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t failing = ScanBad(c.bad, 20);
        EXPECT_LE(double(failing), c.perSector * double(c.bad.size())) << failing << " for " << c.bad.size();
    }
}

// A drive of 4096-byte sectors (a loop device of that sector size), whose
// bad blocks each hold one bad 512-byte sector: each of a bad block's eight
// sectors is reported, in order, with the code one read a sector gives; but
// the block itself is read alone, failing, once (a block fails whole: its
// other sectors need no read of their own), in the single blocks near a
// failure as in a split window.
TEST_F(FlakyFaults, OnA4096ByteSectorDriveEachBadBlockFailsOneReadAlone) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    constexpr unsigned long kSectors = 32768;
    t::MakeImage(image, kSectors * 512, 0);
    auto blocks = [](unsigned long from, unsigned long n, unsigned long step) {
        std::vector<unsigned long> v;  // the third sector of each block
        for (unsigned long i = 0; i < n; ++i) v.push_back((from + i * step) * 8 + 2);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<unsigned long> bad;
        double perBlock;  // failing requests a bad block, at most
    } cases[] = {
        {"a run of 20 blocks", blocks(600, 20, 1), 1.1},
        {"every fifth block of 400", blocks(1000, 80, 5), 1.2},
        {"isolated blocks 1 MiB apart", blocks(100, 12, 256), 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = dir.File("bad.txt"), log = dir.File("failed.log");
        WriteSectorList(list, c.bad);
        std::remove(log.c_str());
        t::FaultyDisk disk(dir.path(), image,
                           {"--filter=" + filter, "flaky-sectors=" + list, "flaky-p=1", "flaky-delay=20",
                            "flaky-log=" + log});
        ASSERT_TRUE(disk.ok());
        t::LoopDevice loop(disk.file(), 4096);
        ASSERT_TRUE(loop.ok());
        const auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", loop.path()}}, t::Stdin::Pipe, "7\n0\nn\n", 300);
        std::vector<std::pair<unsigned long, unsigned long>> want;
        for (unsigned long s : c.bad)
            for (unsigned long k = 0; k < 8; ++k) want.push_back({s / 8 * 8 + k, 23});
        EXPECT_EQ(t::Failures(r.out, "LDrvRead"), want);
        EXPECT_EQ(r.exitCode, 23);
        std::map<unsigned long, int> alone;  // bad block -> its failing reads of it alone
        std::ifstream f(log);
        unsigned long long offset = 0, count = 0, failing = 0;
        char plus = 0;
        while (f >> offset >> plus >> count) {
            ++failing;
            if (count == 4096) ++alone[offset / 4096];
        }
        for (unsigned long s : c.bad) EXPECT_EQ(alone[s / 8], 1) << "block " << s / 8;
        EXPECT_EQ(alone.size(), c.bad.size());
        EXPECT_LE(double(failing), c.perBlock * double(c.bad.size())) << failing << " for " << c.bad.size();
    }
}

// Sectors that fail only the first read that covers them, and read well
// after: one read a sector reports each exactly; the read-ahead's window was
// that first read, and the failure never shows again, so each is reported at
// the start of its window, never lost.
// The most bytes of reads and of writes the rig saw in flight at once, as
// its flaky-inflight file keeps them.
std::pair<unsigned long long, unsigned long long> MostInFlight(const std::string& file) {
    std::ifstream f(file);
    unsigned long long reads = 0, writes = 0;
    f >> reads >> writes;
    return {reads, writes};
}

// A disk that answers every write 20 ms late, as a network disk does, and
// refuses every write from sector k on: the wipe has several track writes
// queued, and still stops at exactly k, said once, its rate counting
// the sectors below k; below k the disk is zeros, from k on what it held.
TEST_F(FlakyFaults, AWipeWithWritesInFlightStopsAtTheFirstRefusedSector) {
    constexpr unsigned long kTrack = 4096, kSectors = 12 * kTrack;  // 24 MiB, tracks of 2 MiB
    struct Case {
        const char* what;
        unsigned long k;
        bool loop;
        const char* display;
        unsigned long code;  // EPERM from the file, EIO through the loop device
    } cases[] = {{"loop device, inside the sixth track", 5 * kTrack + 100, true, "n", 29},
                 {"loop device, the first sector of the fourth track", 3 * kTrack, true, "y", 29},
                 {"file, inside the first track", 77, false, "n", 5},
                 {"file, the first sector of the last track", kSectors - kTrack, false, "n", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t::MakeImage(image, kSectors * 512, -1);
        const std::string before = t::ReadFile(image);
        t::FaultyDisk disk(dir.path(), image,
                           {"--filter=" + filter, "--filter=delay", "wdelay=20ms",
                            "--filter=protect", "protect=" + std::to_string(c.k * 512) + "-"});
        ASSERT_TRUE(disk.ok());
        std::unique_ptr<t::LoopDevice> loop;
        const t::RunResult r = WipeRig(disk, c.loop, c.display, &loop);
        ExpectStoppedAt(r, c.k, c.code);
        if (c.display[0] == 'y') {
            // The lines of every sector below k, in order, and of k.
            const auto shown = t::ProgressNumbers(r.out, "Clearing");
            ASSERT_EQ(shown.size(), c.k + 1);
            for (unsigned long s = 0; s <= c.k; ++s) ASSERT_EQ(shown[s], s);
        } else {
            ExpectRateCounts(r.out, c.k);
        }
        loop.reset();
        const std::string after = t::ReadFile(image);
        EXPECT_EQ(after.substr(0, c.k * 512), std::string(c.k * 512, '\0'));
        EXPECT_TRUE(after.substr(c.k * 512) == before.substr(c.k * 512));
    }
}

// Bad sectors behind a disk that answers each read of its first 96 MiB
// 200 ms late: the read-ahead has more than four windows in flight there, as
// more raise the rate (even for a slow program: four bring 20 MB/s), and
// they are still in flight when the reads reach the bad sectors just past
// it; the failure lines are still exactly the bad sectors, each once, in
// order, as a scan of one read a sector gives them. (Past the 96 MiB the
// reads are answered at once, so that the many small reads around the bad
// sectors cost the test no time.)
TEST_F(FlakyFaults, FailureLinesAreExactWithMoreWindowsInFlight) {
    constexpr unsigned long kSectors = 262144;  // 128 MiB
    t::MakeImage(image, kSectors * 512, 0x3C);
    // A pair and two single ones, past the first 96 MiB (196608 sectors),
    // which the depth takes to grow.
    const std::vector<unsigned long> bad = {200000, 200001, 200200, 200600};
    const std::string list = dir.File("bad.txt"), inflight = dir.File("inflight.txt");
    WriteSectorList(list, bad);
    t::FaultyDisk disk(dir.path(), image,
                       {"--filter=" + filter, "flaky-sectors=" + list, "flaky-p=1", "flaky-inflight=" + inflight,
                        "flaky-latency=200", "flaky-latency-end=" + std::to_string(96ull << 20)});
    ASSERT_TRUE(disk.ok());
    std::vector<std::pair<unsigned long, unsigned long>> want;
    for (unsigned long s : bad) want.push_back({s, 23});
    // Four windows are 4 MiB at most, the one being served among them. The
    // depth grows by what the program measures, and once in a while a run
    // on a loaded machine does not try a deeper queue before the bad
    // sectors: the lines are checked in every run, and at least one of
    // three must have had more in flight (the server keeps the most it saw).
    unsigned long long most = 0;
    for (int run = 0; run < 3 && most <= (4ull << 20); ++run) {
        SCOPED_TRACE(run);
        auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", disk.file()}}, t::Stdin::Pipe, "7\n0\nn\n", 300);
        EXPECT_EQ(t::Failures(r.out, "LDrvRead"), want);
        EXPECT_EQ(r.exitCode, 23);
        most = MostInFlight(inflight).first;
    }
    EXPECT_GT(most, 4ull << 20);
}

TEST_F(FlakyFaults, AFailureThatNeverShowsAgainIsReported) {
    constexpr unsigned long kSectors = 32768;
    t::MakeImage(image, kSectors * 512, 0);
    std::set<unsigned long> flaky;
    for (unsigned long k = 0; k < 16; ++k) flaky.insert(1000 + k * 2048);
    const std::string list = dir.File("first.txt");
    WriteSectorList(list, flaky);
    for (const char* readAhead : {"on", "off"}) {
        SCOPED_TRACE(readAhead);
        t::FaultyDisk disk(dir.path(), image, {"--filter=" + filter, "flaky-sectors=" + list, "flaky-first=1"});
        ASSERT_TRUE(disk.ok());
        auto r = t::Run(kVolscan, {}, t::WithReadAhead({{"OS2_DRIVE_H", disk.file()}}, readAhead), t::Stdin::Pipe,
                        "7\n0\nn\n", 120);
        const auto lines = t::Failures(r.out, "LDrvRead");
        ASSERT_EQ(lines.size(), flaky.size()) << r.out;
        auto f = flaky.begin();
        for (auto [sector, rc] : lines) {
            if (std::string(readAhead) == "off")
                EXPECT_EQ(sector, *f);
            else
                EXPECT_TRUE(sector <= *f && *f < sector + 2048) << sector << " for " << *f;
            EXPECT_EQ(rc, 23u);
            ++f;
        }
        EXPECT_EQ(r.exitCode, 23);
    }
}

// A drive with a worn area (1000 sectors whose every read takes 150 ms, and
// reads well) and three bad sectors, scanned with VOLSCAN_MAP: the worn
// area's regions show a slowest request of 100 ms or more, the regions no
// request over it reached stay under 50 ms, each bad sector is counted in
// its region, and the run is the one without the map, time figures aside.
TEST_F(FlakyFaults, TheMapShowsAWornAreaAndTheBadSectors) {
    constexpr unsigned long kSectors = 32768, kRow = 2048, kWornFrom = 10000, kWornTo = 11000;
    t::MakeImage(image, kSectors * 512, 0);
    const std::string bad = dir.File("bad.txt"), worn = dir.File("worn.txt");
    const std::vector<unsigned long> badSectors{3000, 20000, 30000};
    WriteSectorList(bad, badSectors);
    std::vector<unsigned long> wornSectors;
    for (unsigned long s = kWornFrom; s < kWornTo; ++s) wornSectors.push_back(s);
    WriteSectorList(worn, wornSectors);
    const std::string stem = dir.File("map");
    std::string outs[2];
    for (int mapped = 0; mapped < 2; ++mapped) {
        t::FaultyDisk disk(dir.path(), image,
                           {"--filter=" + filter, "flaky-sectors=" + bad, "flaky-p=1", "flaky-slow-sectors=" + worn,
                            "flaky-slow-delay=150"});
        ASSERT_TRUE(disk.ok());
        t::Env env{{"OS2_DRIVE_H", disk.file()}};
        if (mapped) env["VOLSCAN_MAP"] = stem;
        auto r = t::Run(kVolscan, {}, env, t::Stdin::Pipe, "7\n0\nn\n", 300);
        EXPECT_EQ(r.exitCode, 23);
        outs[mapped] = t::WithoutTimes(r.out);
    }
    EXPECT_EQ(outs[1], outs[0]);
    const t::MapTable m = t::ReadMapTable(stem + ".tsv");
    ASSERT_EQ(m.rows.size(), kSectors / kRow);
    // Load can only make a request slower: a worn region reads its delay
    // or more; the healthy regions are compared with the worn ones by their
    // median, which a few requests held up by the machine do not move.
    std::vector<double> healthy, healthyRates, wornRates;
    double wornLeast = 1e9;
    for (size_t i = 0; i < m.rows.size(); ++i) {
        SCOPED_TRACE("region " + m.rows[i][0]);
        const unsigned long first = i * kRow, end = first + kRow;
        const double slowest = std::stod(m.rows[i][3]);
        const bool worn = first < kWornTo && end > kWornFrom;
        // A window of up to 1 MiB over the worn area may reach the region
        // on either side of it.
        const bool reached = first < kWornTo + kRow && end + kRow > kWornFrom;
        if (worn) {
            EXPECT_GE(slowest, 100);
            wornLeast = std::min(wornLeast, slowest);
        } else if (!reached) {
            healthy.push_back(slowest);
        }
        const bool hasBad =
            std::any_of(badSectors.begin(), badSectors.end(), [&](unsigned long s) { return first <= s && s < end; });
        EXPECT_EQ(m.rows[i][6], hasBad ? "1" : "0");
        // Every worn region counts its slow requests.
        if (worn) {
            EXPECT_GE(std::stoul(m.rows[i][5]), 1u);
            wornRates.push_back(std::stod(m.rows[i][2]));
        } else if (!reached) {
            healthyRates.push_back(std::stod(m.rows[i][2]));
        }
    }
    ASSERT_FALSE(healthy.empty());
    std::nth_element(healthy.begin(), healthy.begin() + healthy.size() / 2, healthy.end());
    EXPECT_LT(healthy[healthy.size() / 2], wornLeast / 2);
    // The rate is the device's: the worn regions read slower than the
    // healthy ones, however early their reads arrived.
    ASSERT_FALSE(wornRates.empty());
    std::nth_element(healthyRates.begin(), healthyRates.begin() + healthyRates.size() / 2, healthyRates.end());
    for (double rate : wornRates) EXPECT_LT(rate, healthyRates[healthyRates.size() / 2] / 2);
}

// A scan with a map of a loop device whose run of bad sectors takes 100 ms
// a failing read, served one at a time: the first SIGINT, once the scan is
// in the run, stops the reads (the device serves no more failing reads
// between the signal and the end than were in flight: the scan went on
// for hundreds before), the map is written whole, marked as stopped, and
// the signal ends the program. A map is there from the start, so a second
// signal at any moment leaves one.
TEST_F(FlakyFaults, TheFirstSignalStopsTheReads) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    constexpr unsigned long kSectors = 32768;
    t::MakeImage(image, kSectors * 512, 0);
    std::vector<unsigned long> bad;
    for (unsigned long s = 4096; s < 12288; ++s) bad.push_back(s);
    const std::string list = dir.File("bad.txt"), log = dir.File("failed.log"), stem = dir.File("map");
    WriteSectorList(list, bad);
    t::FaultyDisk disk(dir.path(), image,
                       {"--filter=" + filter, "--filter=noparallel", "flaky-sectors=" + list, "flaky-p=1",
                        "flaky-delay=100", "flaky-log=" + log, "serialize=all-requests"});
    ASSERT_TRUE(disk.ok());
    t::LoopDevice loop(disk.file());
    ASSERT_TRUE(loop.ok());
    size_t atSignal = 0;
    bool mapFirst = false;
    const Signalled r = RunAndSignal(kVolscan, {{"OS2_DRIVE_H", loop.path()}, {"VOLSCAN_MAP", stem}}, "7\n0\nn\n",
                                     "", SIGINT, [&](const std::string&) {
                                         if (FailingRequests(log) < 20) return false;
                                         mapFirst = !t::ReadFile(stem + ".tsv").empty();
                                         atSignal = FailingRequests(log);
                                         return true;
                                     });
    const size_t atEnd = FailingRequests(log);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out;
    EXPECT_EQ(WTERMSIG(r.status), SIGINT);
    EXPECT_TRUE(mapFirst);
    EXPECT_GE(atSignal, 20u);
    EXPECT_LE(atEnd - atSignal, 64u) << "failing reads the device served after the signal";
    const t::MapTable m = t::ReadMapTable(stem + ".tsv");
    EXPECT_EQ(m.rows.size(), kSectors / 2048);
    const std::string state = t::MapComment(m, "state");
    EXPECT_TRUE(state.rfind("state\tstopped by SIGINT after ", 0) == 0) << state;
    // Every failure reported is a bad sector's, and none is the signal's.
    for (const auto& [sector, rc] : t::Failures(r.out, "LDrvRead")) {
        EXPECT_EQ(rc, 23u);
        EXPECT_TRUE(sector >= 4096 && sector < 12288) << sector;
    }
}

// Every read of the disk takes 5 s, as in a slow bad area. While the first
// one is under way the status line is shown again and again, and the map
// under way is written again, each time with nothing read yet. The clock
// steps 10 s a reading, so that the map's half minute passes within the read.
TEST_F(FlakyFaults, TheLineAndTheMapRunOnThroughASlowRead) {
    constexpr unsigned long kSectors = 2048;
    t::MakeImage(image, kSectors * 512, 0);
    std::vector<unsigned long> every(kSectors);
    for (unsigned long s = 0; s < kSectors; ++s) every[s] = s;
    const std::string slow = dir.File("slow.txt"), stem = dir.File("map");
    WriteSectorList(slow, every);
    t::FaultyDisk disk(dir.path(), image, {"--filter=" + filter, "flaky-slow-sectors=" + slow, "flaky-slow-delay=5000"});
    ASSERT_TRUE(disk.ok());
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const int in = t::AnswerPipe("7\n1\nn\n");
    const t::Env env = t::WithSteppedClock(
        {{"OS2_DRIVE_H", disk.file()}, {"VOLSCAN_MAP", stem}, {"DASD_PROGRESS", "1"}}, FIXED_CLOCK, "10000");
    const pid_t pid = t::Start(kVolscan, env, in, -1, err[1]);
    close(in);
    close(err[1]);
    const std::string none = "unfinished: 0 of 2048 reads done";
    std::string shown;
    size_t mapsAtNone = 0, linesAtNone = 0;
    bool movedOn = false;  // a read came back: too late to tell
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((mapsAtNone < 3 || linesAtNone < 2) && !movedOn && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{err[0], POLLIN, 0}, {watch, POLLIN, 0}};
        if (poll(p, 2, 1000) <= 0) continue;
        char buf[4096];
        if (p[0].revents) {
            const ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, size_t(n));
            linesAtNone = 0;
            for (size_t at = 0; (at = shown.find("volscan: 0.0%  0 of 2048 reads", at)) != std::string::npos; ++at)
                ++linesAtNone;
            movedOn = movedOn || std::regex_search(shown, std::regex("  [1-9][0-9]* of 2048 reads"));
        }
        if (p[1].revents) {
            const ssize_t n = read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && std::strcmp(e->name, "map.tsv") == 0) {
                    const std::string state = t::MapComment(t::ReadMapTable(stem + ".tsv"), "state");
                    if (state == "state\t" + none)
                        ++mapsAtNone;
                    else if (state.rfind("state\tunfinished: ", 0) == 0)
                        movedOn = true;
                }
                at += ssize_t(sizeof *e + e->len);
            }
        }
    }
    kill(pid, SIGTERM);
    const int status = t::Wait(pid, 60);
    close(err[0]);
    close(watch);
    EXPECT_FALSE(movedOn) << "a read of 5 s came back before the test could tell";
    // The first map is the scan's start; the others came while it read.
    EXPECT_GE(mapsAtNone, 3u);
    EXPECT_GE(linesAtNone, 2u) << shown;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(t::MapComment(t::ReadMapTable(stem + ".tsv"), "state").rfind("state\tstopped by SIGTERM after ", 0), 0u);
}

// A scan of a disk with bad sectors at a terminal, standard output and error
// one screen, with its progress line (each reading of the clock 300 ms after
// the one before, so the line shows however fast the rig is): once the
// status lines and their wipes are taken out, the screen holds exactly what
// standard output holds without a terminal, each failure line whole.
TEST_F(Faults, FailureLinesAtATerminalAreNeverMixedWithTheProgressLine) {
    constexpr unsigned long kSectors = 8192;
    t::MakeImage(image, kSectors * 512, 0);
    t::WriteRescueMap(map, kSectors, {{1000, 1}, {3000, 2}, {7000, 1}});
    t::FaultyDisk disk(dir.path(), image, {"--filter=ddrescue", "ddrescue-mapfile=" + map});
    ASSERT_TRUE(disk.ok());
    const t::Env env = t::WithSteppedClock({{"OS2_DRIVE_H", disk.file()}}, FIXED_CLOCK, "300");
    const auto plain = t::Run(kVolscan, {}, env, t::Stdin::Pipe, "7\n0\nn\n");
    const auto shown = t::Run(kVolscan, {}, env, t::Stdin::Pty, "7\n0\nn\n");
    EXPECT_EQ(shown.exitCode, 23);
    EXPECT_EQ(plain.exitCode, 23);
    std::string screen = shown.out;
    const std::regex status("\rvolscan: [0-9.]+%");
    const size_t statuses =
        size_t(std::distance(std::sregex_iterator(screen.begin(), screen.end(), status), std::sregex_iterator()));
    EXPECT_GE(statuses, 2u) << screen;
    // Each status line is written over by the next or wiped before anything
    // else comes, so no other text lands beside it on the screen.
    const std::regex left("\rvolscan: [0-9.]+%[^\r\n]*\r(?!\rvolscan: |\r +\r)");
    EXPECT_FALSE(std::regex_search(screen, left)) << screen;
    // The status lines (CR, text, CR), their wipes (CR, spaces, CR), and the
    // line naming the drive (standard error, LF alone) come out.
    screen = std::regex_replace(screen, std::regex("\rvolscan: [^\r\n]*\r"), "");
    screen = std::regex_replace(screen, std::regex("\r +\r"), "");
    screen = std::regex_replace(screen, std::regex("\nvolscan: drive H: is [^\n]*\n"), "");
    EXPECT_EQ(t::WithoutTimes(screen), t::WithoutTimes(plain.out));
    EXPECT_EQ(t::Failures(shown.out, "LDrvRead"), t::Failures(plain.out, "LDrvRead"));
}

// Behind a device that delivers 2 MB/s (nbdkit's rate filter), no region of
// the map reads faster than that: its rate is the bytes over the device's
// time on them, not the program's pace through windows that had arrived
// ahead of it. Load can only slow the device's requests, never speed them.
TEST_F(Faults, NoRegionOfTheMapIsFasterThanTheDevice) {
    constexpr unsigned long kSectors = 8192;
    constexpr double kDeviceMBs = 2.0;  // rate=16M: 16 Mbit a second
    t::MakeImage(image, kSectors * 512, 0);
    t::FaultyDisk disk(dir.path(), image, {"--filter=rate", "rate=16M", "burstiness=0.05"});
    ASSERT_TRUE(disk.ok());
    const std::string stem = dir.File("map");
    auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", disk.file()}, {"VOLSCAN_MAP", stem}}, t::Stdin::Pipe, "7\n0\nn\n",
                    300);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const t::MapTable m = t::ReadMapTable(stem + ".tsv");
    ASSERT_EQ(m.rows.size(), kSectors / 2048);
    for (const auto& row : m.rows) {
        SCOPED_TRACE("region " + row[0]);
        ASSERT_FALSE(row[2].empty());
        // A bucket of 50 ms at the start is the only burst the filter allows.
        EXPECT_LE(std::stod(row[2]), kDeviceMBs * 1.2);
        EXPECT_GT(std::stod(row[2]), 0);
    }
}

// The server of a FUSE image under a loop device dies in the middle of a
// wipe: the writes in flight fail with EIO, and the device no longer reads
// even what was written before, so it has stopped answering: 21, never a
// bad sector's 29 nor 87. The disk holds many more tracks than the wipe
// keeps in flight, so most are still to be written at the kill.
TEST_F(Faults, AServerThatDiesUnderAWriteGivesNotReady) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    t::MakeImage(image, 131072 * 512, -1);
    t::FaultyDisk disk(dir.path(), image, {"--filter=rate", "rate=80M", "burstiness=0.1"});  // 10 MB/s: 6.4 s
    ASSERT_TRUE(disk.ok());
    t::LoopDevice loop(disk.file());
    ASSERT_TRUE(loop.ok());
    const std::string out = dir.File("out");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    ASSERT_EQ(write(answers[1], "0\ny\nn\n", 6), 6);
    close(answers[1]);
    const pid_t pid = t::Start(kDiskzero, {{"OS2_PHYSICAL_DISKS", loop.path()}}, answers[0], fd);
    close(answers[0]);
    close(fd);
    // Killed once the first track is on the image.
    const std::string firstTrack(4096 * 512, '\0');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (t::ReadFile(image).substr(0, firstTrack.size()) != firstTrack && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    disk.KillServer();
    const int status = t::Wait(pid, 120);
    const std::string got = t::ReadFile(out);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 21) << got;
    const auto failures = t::Failures(got, "PDskWrite");
    ASSERT_EQ(failures.size(), 1u) << got;
    EXPECT_EQ(failures[0].second, 21u);
    EXPECT_GE(failures[0].first, 4096u);
}

// A loop device over `file` set up inside a mount namespace of its own,
// through a bind mount of the file's directory at `hidden` that this
// namespace does not have; detached when it goes. `node` is empty where it
// could not be made.
struct HiddenLoop {
    std::string node;
    HiddenLoop(const std::string& file, const std::string& hidden, bool direct) {
        if (mkdir(hidden.c_str(), 0700) != 0) return;
        const std::string name = file.substr(file.rfind('/') + 1), dirOf = file.substr(0, file.rfind('/'));
        node = t::Shell("unshare -m --propagation private sh -c \"mount --bind '" + dirOf + "' '" + hidden +
                        "' && losetup -f --show " + (direct ? "--direct-io=on " : "") + "'" + hidden + "/" + name +
                        "'\"");
        if (!node.empty()) node.pop_back();
    }
    ~HiddenLoop() {
        if (!node.empty()) t::DetachLoop(node);
    }
    HiddenLoop(const HiddenLoop&) = delete;
    HiddenLoop& operator=(const HiddenLoop&) = delete;
};

// A loop device over a file that only another mount namespace sees: a bad
// sector in it is a bad sector (23), and the device has not gone for the
// path sysfs shows being out of this namespace's sight.
TEST_F(FlakyFaults, ALoopDeviceOverAnotherNamespacesFileHasNotGone) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    if (!t::HaveTools({"unshare", "losetup"}, "util-linux", &why)) GTEST_SKIP() << why;
    t::MakeImage(image, 16384 * 512, 0);
    const std::string list = dir.File("bad.txt");
    WriteSectorList(list, std::vector<unsigned long>{4096});
    t::FaultyDisk disk(dir.path(), image, {"--filter=" + filter, "flaky-sectors=" + list, "flaky-p=1"});
    ASSERT_TRUE(disk.ok());
    // The loop device is set up inside a namespace of its own, through a
    // bind mount this one does not have.
    const HiddenLoop loop(disk.file(), dir.File("hidden"), true);
    const std::string& node = loop.node;
    ASSERT_FALSE(node.empty());
    // Here, the path sysfs shows does not lead to the file.
    const std::string shown = t::ReadFile("/sys/block/" + node.substr(5) + "/loop/backing_file");
    struct stat st {
    }, real{};
    ASSERT_EQ(stat(disk.file().c_str(), &real), 0);
    ASSERT_FALSE(stat(shown.substr(0, shown.size() - 1).c_str(), &st) == 0 && st.st_ino == real.st_ino) << shown;
    for (const char* readAhead : {"on", "off"}) {
        SCOPED_TRACE(readAhead);
        auto r = t::Run(kVolscan, {}, t::WithReadAhead({{"OS2_DRIVE_H", node}}, readAhead), t::Stdin::Pipe, "7\n0\nn\n",
                        120);
        EXPECT_EQ(t::Failures(r.out, "LDrvRead"), (std::vector<std::pair<unsigned long, unsigned long>>{{4096, 23}}));
        EXPECT_EQ(r.exitCode, 23);
    }
}

// Another program's loop device, set up in a mount namespace of its own
// over a FUSE file whose server then died: it answers nothing of what it
// stands on (ENOTCONN), and it reaches nothing. A wipe of an unrelated loop
// device and a scan of it go ahead beside it.
TEST_F(FlakyFaults, ALoopDeviceOverADeadServerInAnotherNamespaceStopsNothing) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    if (!t::HaveTools({"unshare", "losetup"}, "util-linux", &why)) GTEST_SKIP() << why;
    t::MakeImage(image, 4096 * 512, 0);
    const std::string list = dir.File("bad.txt");
    WriteSectorList(list, std::vector<unsigned long>{});
    t::FaultyDisk disk(dir.path(), image, {"--filter=" + filter, "flaky-sectors=" + list});
    ASSERT_TRUE(disk.ok());
    const HiddenLoop loop(disk.file(), dir.File("hidden"), false);
    const std::string& node = loop.node;
    ASSERT_FALSE(node.empty());
    disk.Kill();
    // The device cannot say what it stands on once the kernel's cached
    // attributes of its file have run out.
    const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int err = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        loop_info64 info{};
        if (ioctl(fd, LOOP_GET_STATUS64, &info) < 0 && (err = errno) == ENOTCONN) break;
    }
    close(fd);
    ASSERT_EQ(err, ENOTCONN);
    const std::string own = dir.File("own.img");
    t::MakeImage(own, 2048 * 512, 0x5a);
    t::LoopDevice ownLoop(own);
    ASSERT_TRUE(ownLoop.ok());
    int status = -1;
    const std::string out = t::Shell(
        "printf '0\\ny\\nn\\n' | env -i OS2_PHYSICAL_DISKS='" + ownLoop.path() + "' " + kDiskzero + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(t::ReadFile(own), std::string(2048 * 512, '\0'));
    auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", ownLoop.path()}}, t::Stdin::Pipe, "7\n0\nn\n", 120);
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

// An image file whose length is not a whole number of the 4096-byte blocks
// its file system needs for direct I/O (ext4 on a 4096-byte-sector disk),
// with a bad sector in its last window: the window's pieces and blocks keep
// that alignment to its end, so only the bad block's sectors fail, each with
// 23, and nothing is refused with 87.
TEST_F(Faults, APartialLastBlockOfAFileIsReadWithTheAlignmentOfTheRest) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    constexpr unsigned long long kFsBytes = 64ull << 20, kFileBytes = 6168164;
    const std::string fsImage = dir.File("fs.img");
    t::MakeImage(fsImage, kFsBytes, 0);
    uint64_t physical = 0;  // where the file's last sector lies on the disk, in bytes
    const uint64_t lastSector = kFileBytes / 512 - 1;
    {
        t::LoopDevice loop(fsImage, 4096);
        ASSERT_TRUE(loop.ok());
        ASSERT_TRUE(t::MakeExt4(loop.path(), "-b 4096"));
        t::Mounted fs(loop.path(), dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        const std::string file = fs.dir() + "/disk.img";
        t::MakeImage(file, kFileBytes, -1);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fsync(fd), 0);
        alignas(fiemap) char space[sizeof(fiemap) + 8 * sizeof(fiemap_extent)] = {};
        auto* map = reinterpret_cast<fiemap*>(space);
        map->fm_start = lastSector * 512;
        map->fm_length = 512;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = 8;
        ASSERT_EQ(ioctl(fd, FS_IOC_FIEMAP, map), 0);
        close(fd);
        ASSERT_GE(map->fm_mapped_extents, 1u);
        const fiemap_extent& e = map->fm_extents[0];
        physical = e.fe_physical + (lastSector * 512 - e.fe_logical);
    }
    t::WriteRescueMap(map, kFsBytes / 512, {{physical / 512, 1}});
    t::FaultyDisk disk(dir.path(), fsImage, {"--filter=ddrescue", "ddrescue-mapfile=" + map});
    ASSERT_TRUE(disk.ok());
    t::LoopDevice loop(disk.file(), 4096);
    ASSERT_TRUE(loop.ok());
    t::Mounted fs(loop.path(), dir.File("fs2"), "ext4", "ro,noload");
    ASSERT_TRUE(fs.ok());
    auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", fs.dir() + "/disk.img"}}, t::Stdin::Pipe, "7\n0\nn\n", 120);
    std::vector<std::pair<unsigned long, unsigned long>> want;
    for (unsigned long s = lastSector / 8 * 8; s <= lastSector; ++s) want.push_back({s, 23});
    EXPECT_EQ(t::Failures(r.out, "LDrvRead"), want) << r.out.substr(0, 600);
    EXPECT_EQ(r.exitCode, 23);
}

// A direct-I/O loop device whose file is truncated in the middle of a scan:
// to nothing, or part-way (the device refreshed with losetup -c, or not yet,
// when it still has its old size and fails the reads past the file's end).
// The drive has gone: 21 from the first read past the new end to the end,
// never for a sector that can still be read, and the same lines with the
// read-ahead on and off.
TEST_F(Faults, ALoopDeviceWhoseFileIsTruncatedHasGone) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    constexpr unsigned long long kPartWay = 40ull * 1048576 + 300000;  // sector 82505 is the first past it
    struct Case {
        const char* what;
        unsigned long long size;
        bool refresh;
    } cases[] = {{"to nothing, refreshed", 0, true},
                 {"part-way, refreshed", kPartWay, true},
                 {"part-way, not refreshed", kPartWay, false}};
    for (const Case& c : cases) {
        std::map<std::string, std::vector<std::pair<unsigned long, unsigned long>>> lines;
        for (const char* readAhead : {"on", "off"}) {
            SCOPED_TRACE(std::string(c.what) + ", read-ahead " + readAhead);
            t::MakeImage(image, 64ull << 20, 0);
            t::LoopDevice loop(image);
            ASSERT_TRUE(loop.ok());
            const t::Env env = t::WithReadAhead({{"OS2_DRIVE_H", loop.path()}}, readAhead);
            t::LiveRun run(kVolscan, env, "7\n0\nn\n");
            // Stopped as soon as the scan has begun, while the file goes.
            run.ReadUntil("MBytes\r\n");
            kill(run.pid(), SIGSTOP);
            ASSERT_EQ(truncate(image.c_str(), off_t(c.size)), 0);
            int st = 0;
            if (c.refresh) t::Shell("losetup -c '" + loop.path() + "'", &st);
            kill(run.pid(), SIGCONT);
            ASSERT_EQ(st, 0);
            const int status = run.Finish();
            ASSERT_TRUE(WIFEXITED(status)) << status;
            auto failures = t::Failures(run.got(), "LDrvRead");
            ASSERT_FALSE(failures.empty());
            EXPECT_EQ(WEXITSTATUS(status), 21);
            size_t wrong = 0;
            for (auto [sector, rc] : failures) wrong += rc != 21;
            EXPECT_EQ(wrong, 0u) << failures.front().first << " rc " << failures.front().second;
            if (c.size > 0) {
                EXPECT_EQ(failures.front().first, c.size / 512);
                EXPECT_EQ(failures.size(), (64ull << 20) / 512 - c.size / 512);
            }
            lines[readAhead] = failures;
        }
        // Truncated to nothing, the windows read before the stop hold sectors
        // the device gave while it could; past that, both modes say the same.
        if (c.size > 0) {
            EXPECT_TRUE(lines["on"] == lines["off"]) << c.what;
        }
    }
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
        {"volscan on the file",
         kVolscan,
         "OS2_DRIVE_H",
         "7\n0\nn\n",
         "LDrvRead",
         {"--filter=rate", "rate=16M", "burstiness=0.1"},
         false},
        {"volscan on a loop device",
         kVolscan,
         "OS2_DRIVE_H",
         "7\n0\nn\n",
         "LDrvRead",
         {"--filter=rate", "rate=16M", "burstiness=0.1"},
         true},
        {"diskzero on the file",
         kDiskzero,
         "OS2_PHYSICAL_DISKS",
         "0\ny\nn\n",
         "PDskWrite",
         {"--filter=rate", "rate=8M", "burstiness=0.1"},
         false},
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
        const auto start = std::chrono::steady_clock::now();
        // Killed once the device is open and its size read: at 2 MB/s the
        // 8 MiB run is still under way then, however busy the machine.
        t::LiveRun run(c.exe, {{c.var, c.loop ? loop->path() : disk.file()}}, c.input);
        run.ReadUntil("MBytes\r\n");
        ASSERT_NE(run.got().find("MBytes\r\n"), std::string::npos) << run.got();
        disk.Kill();
        const int status = run.Finish();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
        ASSERT_TRUE(WIFEXITED(status)) << status;  // exited, not killed by a signal
        EXPECT_GT(WEXITSTATUS(status), 0);
        EXPECT_FALSE(t::Failures(run.got(), c.op.c_str()).empty()) << run.got().substr(0, 400);
    }
}

}  // namespace

namespace {

// A wipe of `disk` (disk 0) answered y and n, with the variables `vars`
// ("NAME=VALUE ..."): its standard output and error together, and status.
std::string WipeWith(const std::string& disk, const std::string& vars, int* status) {
    return t::Shell("printf '0\\ny\\nn\\n' | env -i OS2_PHYSICAL_DISKS='" + disk + "' " + vars + " " + kDiskzero +
                        " 2>&1",
                    status);
}
std::string WipeWithReadBack(const std::string& disk, const std::string& verify, int* status) {
    return WipeWith(disk, verify.empty() ? std::string() : "DISKZERO_VERIFY=" + verify, status);
}

// A device that acknowledges the writes of one MiB in the middle of 64 MiB
// and drops them: the default read-back and a read-back of every sector
// find it, name the first sector and fail the wipe with 29; with the
// read-back off the wipe is reported as before, the device's word taken.
// Through the FUSE file and a loop device over it.
TEST_F(FlakyFaults, WritesTheDeviceDroppedAreFoundByTheReadBack) {
    t::MakeImage(image, 64 << 20, 0xAA);
    t::FaultyDisk disk(dir.path(), image,
                       {"--filter=" + filter, "flaky-drop=" + std::to_string(32 << 20) + "-" + std::to_string(33 << 20)});
    ASSERT_TRUE(disk.ok());
    struct Case {
        const char* verify;
        int exit;
        const char* said;  // a pattern of the read-back's line
    } cases[] = {
        {"", 29, "diskzero: the wipe failed: sector 65536 reads back, but not as zeros \\(512 sectors read back are "
                 "not zero, 0 do not read\\)\n"},
        {"sample", 29, "diskzero: the wipe failed: sector 65536 reads back, but not as zeros \\(512 sectors"},
        {"all", 29, "diskzero: the wipe failed: sector 65536 reads back, but not as zeros \\(2048 sectors read back "
                    "are not zero, 0 do not read\\)\n"},
        {"off", 0, "^(?![\\s\\S]*diskzero:)"},
    };
    for (const bool throughLoop : {false, true}) {
        std::unique_ptr<t::LoopDevice> loop;
        if (throughLoop) {
            loop = std::make_unique<t::LoopDevice>(disk.file());
            ASSERT_TRUE(loop->ok());
        }
        const std::string dev = loop ? loop->path() : disk.file();
        for (const Case& c : cases) {
            SCOPED_TRACE(dev + " DISKZERO_VERIFY=" + c.verify);
            int status = -1;
            const std::string out = WipeWithReadBack(dev, c.verify, &status);
            EXPECT_EQ(status, c.exit) << out;
            EXPECT_TRUE(std::regex_search(out, std::regex(c.said))) << out;
            // The dialogue and the report are as before.
            EXPECT_TRUE(std::regex_search(out, std::regex("Drive capacity: 64 MBytes\r\n *[0-9]+\\.[0-9]{3} s, physical "
                                                          "I/O was: *[0-9]+\\.[0-9]{3} KB/s\r\n")))
                << out;
        }
    }
}

// A wipe whose writes all land but whose read-back finds a sector that does
// not read fails with that read's code, the sector named; a device that
// goes during the read-back fails it with its code, and the read-back stops.
TEST_F(FlakyFaults, AReadBackThatCannotReadFailsTheWipe) {
    t::MakeImage(image, 8 << 20, 0xAA);
    const std::string list = dir.File("bad.txt");
    WriteSectorList(list, std::vector<unsigned long>{5000});
    {
        t::FaultyDisk disk(dir.path(), image, {"--filter=" + filter, "flaky-sectors=" + list, "flaky-p=1"});
        ASSERT_TRUE(disk.ok());
        int status = -1;
        const std::string out = WipeWithReadBack(disk.file(), "all", &status);
        EXPECT_EQ(status, 23) << out;
        EXPECT_NE(out.find("diskzero: the wipe failed: sector 5000 does not read back (rc 23; 1 sectors do not read, 0 "
                           "read but are not zero)\n"),
                  std::string::npos)
            << out;
    }
    // Each read-back request answered late, and the server killed once the
    // wipe's report is out.
    t::FaultyDisk disk(dir.path(), image, {"--filter=" + filter, "flaky-latency=100"});
    ASSERT_TRUE(disk.ok());
    t::LiveRun run(kDiskzero, {{"OS2_PHYSICAL_DISKS", disk.file()}, {"DISKZERO_VERIFY", "all"}}, "0\ny\nn\n", true);
    run.ReadUntil("KB/s\r\n");
    disk.KillServer();
    const int status = run.Finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    // The server may die before the closing flush that comes first: the
    // flush's failure fails the wipe then, and nothing is read back.
    EXPECT_TRUE(std::regex_search(run.got(), std::regex("KB/s\r\ndiskzero: the wipe failed: sector [0-9]+ does not "
                                                        "read back \\(rc [0-9]+; .*; the read-back stopped there\n$")) ||
                std::regex_search(run.got(), std::regex("KB/s\r\n(\r\n)?PDskClose\\(0,\\) - rc [0-9]+\r\n$")))
        << run.got();
}

}  // namespace

namespace {

nlohmann::json ReadRecord(const std::string& path) {
    const nlohmann::json j = nlohmann::json::parse(t::ReadFile(path), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << t::ReadFile(path);
    return j;
}

// The record of a wipe (DISKZERO_RECORD), parsed: of a complete wipe, of one
// whose writes fail at a sector, of one whose read-back finds dropped
// writes, and of one a signal interrupts. A link planted at the record's
// name is replaced, never written through; a record named as the disk
// itself refuses the wipe.
TEST_F(FlakyFaults, TheRecordSaysWhichDiskWasWipedHowAndWithWhatResult) {
    const std::string record = dir.File("wipe.json"), target = dir.File("target");
    t::MakeImage(image, 16 << 20, 0xAA);
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), record.c_str()), 0);
    {
        t::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        int status = -1;
        WipeWith(loop.path(), "DISKZERO_RECORD=" + record, &status);
        EXPECT_EQ(status, 0);
        const nlohmann::json j = ReadRecord(record);
        EXPECT_EQ(j["result"], "complete");
        EXPECT_EQ(j["rc"], 0);
        EXPECT_EQ(j["disk"]["path"], loop.path());
        EXPECT_EQ(j["disk"]["kind"], "loop");
        EXPECT_EQ(j["disk"]["backing"], image);
        EXPECT_EQ(j["disk"]["bytes"], 16 << 20);
        EXPECT_EQ(j["sectors"], 32768);
        EXPECT_EQ(j["sectors_zero"], 32768);
        EXPECT_EQ(j["verification"], "sample");
        EXPECT_EQ(j["method"], "zero, 1 pass");
        EXPECT_TRUE(std::regex_match(j["start"].get<std::string>(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
        EXPECT_NE(j["read_back"].get<std::string>().find("read back as zeros"), std::string::npos);
        EXPECT_TRUE(j["read_back_s"].is_number() && j["read_back_s"].get<double>() >= 0) << j.dump();
        EXPECT_EQ(t::ReadFile(target), "keep");
    }
    // Named as the disk itself: nothing is wiped, nothing written there.
    {
        t::MakeImage(image, 16 << 20, 0xAA);
        int status = -1;
        const std::string out = WipeWith(image, "DISKZERO_RECORD=" + image, &status);
        EXPECT_EQ(status, 87);
        EXPECT_TRUE(out.ends_with("diskzero: DISKZERO_RECORD=" + image + " is a file of disk 0 itself: nothing is wiped\n"))
            << out;
        EXPECT_EQ(t::ReadFile(image), std::string(16 << 20, '\xaa'));
    }
    // Writes that fail from sector 20000 on.
    {
        t::FaultyDisk disk(dir.path(), {"file", image, "--filter=protect", "protect=" + std::to_string(20000 * 512) + "-"});
        ASSERT_TRUE(disk.ok());
        int status = -1;
        WipeWith(disk.file(), "DISKZERO_RECORD=" + record, &status);
        EXPECT_NE(status, 0);
        const nlohmann::json j = ReadRecord(record);
        EXPECT_EQ(j["result"], "failed");
        EXPECT_EQ(j["at_sector"], 20000);
        EXPECT_EQ(j["sectors_zero"], 20000);
        EXPECT_EQ(j["rc"], status);
    }
    // Writes of one MiB dropped: the read-back fails the wipe.
    {
        t::MakeImage(image, 16 << 20, 0xAA);
        t::FaultyDisk disk(dir.path(), image, {"--filter=" + filter, "flaky-drop=" + std::to_string(8 << 20) + "-" +
                                                                         std::to_string(9 << 20)});
        ASSERT_TRUE(disk.ok());
        int status = -1;
        WipeWith(disk.file(), "DISKZERO_VERIFY=all DISKZERO_RECORD=" + record, &status);
        EXPECT_EQ(status, 29);
        const nlohmann::json j = ReadRecord(record);
        EXPECT_EQ(j["result"], "verification failed");
        EXPECT_EQ(j["at_sector"], 16384);
        EXPECT_EQ(j["verification"], "all");
        EXPECT_EQ(j["rc"], 29);
    }
    // A signal in the middle of a wipe at 8 MB/s: the writes in flight are
    // taken, the record says where the zeros end, then the signal ends it.
    {
        t::MakeImage(image, 40 << 20, -1);
        t::FaultyDisk disk(dir.path(), image, {"--filter=rate", "rate=64M", "burstiness=0.1"});
        ASSERT_TRUE(disk.ok());
        const auto [got, status] = RunAndSignal(
            kDiskzero, {{"OS2_PHYSICAL_DISKS", disk.file()}, {"DISKZERO_RECORD", record}}, "0\ny\ny\n", dir.File("out"),
            SIGINT, [&](const std::string& out) { return out.find("Clearing sector       4095...") != std::string::npos; });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got, m, std::regex("\r\nInterrupted: sectors from (\\d+) on are not known to be zero\r\n$")))
            << got.substr(got.size() - std::min<size_t>(got.size(), 300));
        const nlohmann::json j = ReadRecord(record);
        EXPECT_EQ(j["result"], "interrupted");
        EXPECT_EQ(j["sectors_zero"].get<unsigned long>(), std::stoul(m[1]));
        EXPECT_EQ(t::ReadFile(image).substr(0, std::stoul(m[1]) * 512), std::string(std::stoul(m[1]) * 512, '\0'));
    }
}

}  // namespace
