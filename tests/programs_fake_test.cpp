// The programs' main sequences against the fake services, for outcomes no
// real device gives on demand: a failing size query or disk count, and
// geometries the Linux layer never reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "diskzero/diskzero.h"
#include "doortools/doortool.h"
#include "runtime/console.h"
#include "tests/fake/fake_os2.h"
#include "tests/support/dialogue.h"
#include "volscan/volscan.h"

namespace {

// What a run printed and returned. The code is unsigned, so a -1 from below appears as 4294967295.
struct Outcome {
    std::string out;
    ULONG rc;
};

// Runs a main sequence with `input` on a pipe and its output in a file.
Outcome RunMain(const std::function<ULONG()>& main, const std::string& input) {
    const int in = t::AnswerPipe(input);
    EXPECT_GE(in, 0);
    char path[] = "/tmp/dasdtools-out-XXXXXX";
    int out = mkstemp(path);
    // The name goes at once, while the open descriptor keeps the file usable until it is closed,
    // so no run leaves a file behind.
    unlink(path);
    ConInit(in, out);
    Outcome o;
    o.rc = main();
    // Buffered output must reach the file before the console is pointed back at descriptors 0 and
    // 1, and that must happen before in and out are closed, or the console would be left with dead
    // descriptors.
    ConFlush();
    ConInit(0, 1);
    close(in);
    // Writing left the file offset at the end, so without this the loop below would read nothing.
    lseek(out, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) o.out.append(buf, size_t(n));
    close(out);
    return o;
}

// The prompts that precede the results. The answers come from a pipe and are not echoed, so they
// do not appear in the expected text.
const std::string kVolscanQ = t::kDriveQuestion + t::kActionQuestion + t::kDisplayQuestion;

TEST(VolscanMain, FailingSizeQueryScansNothingAndEndsWithItsCode) {
    FakeReset();
    g_fake.queryRc = ERROR_NOT_READY;
    Outcome o = RunMain([] { return VolscanMain(0, nullptr); }, "2\n1\nn\n");
    EXPECT_EQ(o.out, kVolscanQ + "Drive capacity: 0 MBytes\r\nLDrvQuerySize - rc 21\r\n");
    EXPECT_EQ(o.rc, ERROR_NOT_READY);
    EXPECT_TRUE(g_fake.Calls("DosRead").empty());
    EXPECT_EQ(g_fake.Calls("DosClose").size(), 1u);
}

TEST(VolscanMain, ShortReadsAndTheLastReadDecide) {
    FakeReset();
    g_fake.fileSize = 3;
    // The read itself reports success but moves no bytes, which must count as a failure with code
    // 4294967295. Each of the three sectors is still tried, and the code of the last read is the
    // one returned.
    g_fake.moved = 0;  // every read moves nothing
    Outcome o = RunMain([] { return VolscanMain(0, nullptr); }, "2\n0\ny\n");
    EXPECT_EQ(o.out, kVolscanQ +
                         "Drive capacity: 0 MBytes\r\n"
                         "\rReading sector          0...\r\n\tLDrvRead(0) failed - rc 4294967295\r\n"
                         "\rReading sector          1...\r\n\tLDrvRead(1) failed - rc 4294967295\r\n"
                         "\rReading sector          2...\r\n\tLDrvRead(2) failed - rc 4294967295\r\n");
    EXPECT_EQ(o.rc, 4294967295u);
}

// A random scan reads some sectors more than once: a sector that fails every
// time is counted once in its region of the map, however often it was read.
TEST(VolscanMain, TheMapCountsASectorThatFailsAgainOnce) {
    FakeReset();
    g_fake.fileSize = 64;
    g_fake.readRc = ERROR_CRC;
    char dir[] = "/tmp/dasdtools-map-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string stem = std::string(dir) + "/m";
    setenv("VOLSCAN_MAP", stem.c_str(), 1);
    Outcome o = RunMain([] { return VolscanMain(0, nullptr); }, "2\n1\nn\n");
    unsetenv("VOLSCAN_MAP");
    EXPECT_EQ(o.rc, ERROR_CRC);
    std::set<unsigned long> sectors;
    size_t lines = 0;
    const std::regex failure(R"(LDrvRead\((\d+)\) failed - rc 23)");
    for (std::sregex_iterator m(o.out.begin(), o.out.end(), failure), end; m != end; ++m, ++lines)
        sectors.insert(std::stoul((*m)[1]));
    EXPECT_EQ(lines, 64u);
    // 64 positions over 64 sectors, low ones far more often: some twice.
    EXPECT_LT(sectors.size(), lines);
    std::ifstream table(stem + ".tsv");
    std::string line;
    unsigned long counted = 0;
    bool header = false;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!header) {
            header = true;
            continue;
        }
        // The failed column, the seventh.
        size_t at = 0;
        for (int tab = 0; tab < 6; ++tab) at = line.find('\t', at) + 1;
        counted += std::stoul(line.substr(at));
    }
    EXPECT_TRUE(header);
    EXPECT_EQ(counted, sectors.size());
    std::remove((stem + ".tsv").c_str());
    std::remove((stem + ".svg").c_str());
    rmdir(dir);
}

const std::string kCount2 = "Number of physical harddisks: 2\r\n";
const std::string kDiskzeroQ = t::DiskQuestions(2) + t::Confirmation(1) + t::kDisplayQuestion;

// The fake services reset, with two disks whose geometry is C, H, S; the
// wipe answers for the second.
void FakeTwoDisks(USHORT c, USHORT h, USHORT sectors) {
    FakeReset();
    g_fake.diskCount = 2;
    g_fake.params.cCylinders = c;
    g_fake.params.cHeads = h;
    g_fake.params.cSectorsPerTrack = sectors;
}

// A disk of 3 TiB whose writes that start at sector 5000000000 or later
// fail: the wipe writes every track below with 64-bit sector numbers, and
// the failing sector is named in full. (A million tracks: the fake keeps no
// record of its calls.)
TEST(DiskzeroMain, AFailingWritePastThirtyTwoBitsIsNamedInFull) {
    FakeTwoDisks(49152, 32, 4096);  // 6442450944 sectors, exactly
    g_fake.record = false;
    g_fake.diskSectors = 6442450944ull;
    constexpr uint64_t kBad = 5000000000ull;
    g_fake.failWritesFrom = kBad;
    Outcome o = RunMain([] { return DiskzeroMain(0, nullptr); }, "1\ny\nn\n");
    EXPECT_NE(o.out.find("Drive parameters: 49152 cylinders, 32 heads, 4096 sectors/track\r\n"
                         "Drive capacity: 3145728 MBytes\r\n"),
              std::string::npos)
        << o.out;
    // The first track that starts in the bad area is written again one
    // sector at a time from its first sector, which fails at once.
    const uint64_t trackFirst = (kBad + 4095) / 4096 * 4096;
    EXPECT_NE(o.out.find("\r\n\tPDskWrite(" + std::to_string(trackFirst) + ") failed - rc 29\r\n"), std::string::npos)
        << o.out;
    EXPECT_EQ(o.rc, ERROR_WRITE_FAULT);
    g_fake.record = true;
}

// A failed count is shown as 0 and ends the program before any question, so the answers in the
// pipe stay unread.
TEST(DiskzeroMain, FailingCountShowsZeroAndEndsWithItsCode) {
    FakeReset();
    g_fake.countRc = ERROR_ACCESS_DENIED;
    Outcome o = RunMain([] { return DiskzeroMain(0, nullptr); }, "0\ny\nn\n");
    EXPECT_EQ(o.out, "Number of physical harddisks: 0\r\n");
    EXPECT_EQ(o.rc, ERROR_ACCESS_DENIED);
}

TEST(DiskzeroMain, Geometries) {
    // One write request per track; where the platform tells the disk's size
    // and the geometry reaches past it, the disk's own sectors are counted
    // and written, the last track partly.
    struct Case {
        USHORT c, h, s;
        std::optional<uint64_t> disk;
        std::string lines;
        ULONG rc;
        size_t writes;
        ULONG lastCount;  // sectors of the last write request
    } cases[] = {
        {4,
         16,
         32,
         {},
         "Drive parameters: 4 cylinders, 16 heads, 32 sectors/track\r\nDrive capacity: 1 MBytes\r\n",
         0,
         64,
         32},
        {0,
         16,
         32,
         {},
         "Drive parameters: 0 cylinders, 16 heads, 32 sectors/track\r\nDrive capacity: 0 MBytes\r\n",
         0,
         0,
         0},
        {2, 1, 2048, 3000, "Drive parameters: 2 cylinders, 1 heads, 2048 sectors/track\r\nDrive capacity: 1 MBytes\r\n",
         0, 2, 952},
        {2, 1, 2048, 4097,
         "Drive parameters: 2 cylinders, 1 heads, 2048 sectors/track\r\n"
         "\r\nDisk of 4097 sectors is beyond its geometry - nothing written\r\n",
         ERROR_INVALID_PARAMETER, 0, 0},
        // The refusal shows the disk's size, not the geometry's product,
        // past 32 bits too.
        {2, 1, 2048, 4294967297ull,
         "Drive parameters: 2 cylinders, 1 heads, 2048 sectors/track\r\n"
         "\r\nDisk of 4294967297 sectors is beyond its geometry - nothing written\r\n",
         ERROR_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        FakeTwoDisks(c.c, c.h, c.s);
        g_fake.diskSectors = c.disk;
        Outcome o = RunMain([] { return DiskzeroMain(0, nullptr); }, "1\ny\nn\n");
        ASSERT_EQ(o.out.substr(0, kDiskzeroQ.size() + c.lines.size()), kDiskzeroQ + c.lines);
        EXPECT_EQ(o.rc, c.rc);
        size_t writes = 0;
        ULONG lastCount = 0;
        for (const FakeCall& k : g_fake.Calls("DosDevIOCtl")) {
            if (k.function != PDSK_WRITEPHYSTRACK && k.function != PDSK_QUEUEPHYSTRACK) continue;
            ++writes;
            lastCount = k.dataMax / 512;
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(lastCount, c.lastCount);
        EXPECT_EQ(g_fake.Calls("DosPhysicalDisk").back().function, INFO_FREEIOCTLHANDLE);  // closed
        if (c.rc == 0) {
            EXPECT_TRUE(std::regex_match(o.out.substr(kDiskzeroQ.size() + c.lines.size()), t::kReportLine));
        }
    }
}

// The wipe keeps its tracks in flight: while the oldest write is not back,
// it queues the next ones, and waits only once every track is queued.
TEST(DiskzeroMain, TracksAreQueuedWhileTheOldestIsInFlight) {
    FakeTwoDisks(2, 4, 256);
    g_fake.answersLate = true;
    Outcome o = RunMain([] { return DiskzeroMain(0, nullptr); }, "1\ny\nn\n");
    EXPECT_EQ(o.rc, NO_ERROR) << o.out;
    size_t queuedBeforeWait = 0;
    bool waited = false;
    for (const FakeCall& k : g_fake.Calls("DosDevIOCtl")) {
        if (k.function == PDSK_QUEUEPHYSTRACK && !waited) ++queuedBeforeWait;
        if (k.function == PDSK_TAKEPHYSTRACK && !k.parm.empty() && k.parm[0] == 1) waited = true;
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(queuedBeforeWait, 8u);  // every track of the disk
    EXPECT_TRUE(g_fake.queued.empty());
}

TEST(DiskzeroMain, FailingWriteStopsAndReportsTheWholeDisk) {
    FakeTwoDisks(1024, 255, 63);
    g_fake.trackRc = ERROR_WRITE_FAULT;
    Outcome o = RunMain([] { return DiskzeroMain(0, nullptr); }, "1\ny\nn\n");
    EXPECT_EQ(o.out.substr(0, kDiskzeroQ.size()), kDiskzeroQ);
    const std::string rest = o.out.substr(kDiskzeroQ.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex("Drive parameters: 1024 cylinders, 255 heads, 63 sectors/track\r\n"
                                                  "Drive capacity: 8032 MBytes\r\n"
                                                  "\r\n\tPDskWrite\\(0\\) failed - rc 29\r\n"
                                                  R"( *\d+\.\d{3} s, physical I/O was: *\d+\.\d{3} KB/s\r\n)")))
        << rest;
    EXPECT_EQ(o.rc, ERROR_WRITE_FAULT);
    EXPECT_EQ(g_fake.Calls("DosPhysicalDisk").back().function, INFO_FREEIOCTLHANDLE);
}

// A track whose queued write fails and whose sectors each write well on
// their own is written after all: the wipe goes on behind it and ends as a
// wipe of every sector, none said to have failed. The writes queued after
// the failed one do not count: every track after it is queued again.
TEST(DiskzeroMain, AWriteThatFailsOnceAndThenSucceedsIsNoFailure) {
    FakeTwoDisks(4, 1, 64);
    g_fake.answersLate = true;  // every track is queued before the first outcome is back
    g_fake.firstQueuedResult = ERROR_WRITE_FAULT;
    Outcome o = RunMain([] { return DiskzeroMain(0, nullptr); }, "1\ny\nn\n");
    EXPECT_EQ(o.rc, NO_ERROR) << o.out;
    EXPECT_EQ(o.out.find("failed - rc"), std::string::npos) << o.out;
    // Sector by sector over the failed track (64 writes of one sector), then
    // every later track queued anew from sector 64 on, whatever was queued
    // before the failure was seen.
    std::vector<ULONG> single, queuedAfter;
    bool rewritten = false;
    for (const FakeCall& k : g_fake.Calls("DosDevIOCtl")) {
        if (k.function == PDSK_WRITEPHYSTRACK) {
            TRACKENTRY e{};
            std::memcpy(&e, k.parm.data() + 9, sizeof e);
            single.push_back(ULONG(e.usSectorNumber) - 1);
            rewritten = true;
        }
        if (k.function == PDSK_QUEUEPHYSTRACK && rewritten) {
            TRACKLAYOUT t{};
            std::memcpy(&t, k.parm.data(), 9);
            queuedAfter.push_back(ULONG(t.usCylinder) * 64);
        }
    }
    ASSERT_EQ(single.size(), 64u);
    for (ULONG i = 0; i < 64; ++i) EXPECT_EQ(single[i], i);
    EXPECT_EQ(queuedAfter, (std::vector<ULONG>{64, 128, 192}));
}

// A newcomer refused by the guard while a failed track is written again
// sector by sector is the newcomer, not a bad sector: the sectors before
// it are zero, and nothing is said of the refused one as failing.
TEST(DiskzeroMain, ARefusalDuringTheOneSectorRewriteIsTheNewcomer) {
    FakeTwoDisks(1, 1, 64);
    g_fake.firstQueuedResult = ERROR_WRITE_FAULT;
    g_fake.trackScript = {NO_ERROR, NO_ERROR, ERROR_SHARING_VIOLATION};
    Outcome o = RunMain([] { return DiskzeroMain(0, nullptr); }, "1\ny\nn\n");
    EXPECT_EQ(o.rc, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(o.out.find("failed - rc"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\r\nInterrupted: sectors from 2 on are not known to be zero\r\n"), std::string::npos) << o.out;
}

}  // namespace

namespace {

// Runs the cdhold tool in this process with the given arguments behind the program name. The
// pointers in argv refer into args, so the name must be inserted before they are taken; a later
// insertion could move the strings. The closing null is not part of the count passed as argc.
Outcome RunDoor(std::vector<std::string> args) {
    args.insert(args.begin(), "cdhold");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return RunMain(
        [&] {
            return DoorToolRun({"cdhold", "LDrvLockCD", LDrvLockCD}, int(args.size()), argv.data());
        },
        "");
}

TEST(DoorToolRun, OneDoorCommandAndCloseOnlyAfterSuccess) {
    struct Case {
        const char* what;
        APIRET openRc, doorRc;
        std::string out;
        ULONG rc;
        std::vector<std::string> services;
    } cases[] = {
        {"success", 0, 0, "", 0, {"DosOpen", "DosFSCtl", "DosDevIOCtl", "DosDevIOCtl", "DosClose"}},
        {"door fails",
         0,
         0x10000,
         "\r\nLDrvLockCD(4,) - rc 65536\r\n",
         0x10000,
         {"DosOpen", "DosFSCtl", "DosDevIOCtl"}},
        // After a failed open the drive is described, for the reason on
        // standard error.
        {"open fails", ERROR_INVALID_DRIVE, 0, "\r\nLDrvOpen(4,) - rc 15\r\n", 15, {"DosOpen", "DosPhysicalDisk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeReset();
        g_fake.openRc = c.openRc;
        g_fake.ioctlRc = c.doorRc;
        Outcome o = RunDoor({"e:"});
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.rc, c.rc);
        std::vector<std::string> services;
        for (const FakeCall& k : g_fake.calls) services.push_back(k.service);
        EXPECT_EQ(services, c.services);
        if (c.services.size() >= 3) {
            EXPECT_EQ(g_fake.calls[2].category, IOCTL_CDROMDISK);  // the door command comes first
        }
        if (c.services.size() == 5) {
            EXPECT_EQ(g_fake.calls[3].category, IOCTL_DISK);  // then the close's drive unlock
        }
    }
}

}  // namespace
