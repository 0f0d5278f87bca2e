// The built volscan as a real process on image files and loop devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <set>

#include "tests/support/dialogue.h"
#include "tests/support/run.h"

namespace {

const std::string kExe = VOLSCAN_EXE;

const std::string& kDriveQ = t::kDriveQuestion;
const std::string& kActionQ = t::kActionQuestion;
const std::string& kDisplayQ = t::kDisplayQuestion;
const std::regex& kReport = t::kReportLine;

std::string Questions() { return kDriveQ + kActionQ + kDisplayQ; }

class Volscan : public ::testing::Test {
protected:
    t::TempDir dir;
    std::string image = dir.File("drive.img");
    t::Env env{{"OS2_DRIVE_D", image}};
};

TEST_F(Volscan, SequentialScanPrintsCapacityAndReport) {
    t::MakeImage(image, 3 << 20, -1);
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "3\n0\nn\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string head = Questions() + "Drive capacity: 3 MBytes\r\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(r.out.substr(head.size()), kReport)) << r.out;
}

TEST_F(Volscan, DisplayYShowsEverySectorAndNoReport) {
    t::MakeImage(image, 1000 * 512 + 100, 0);  // a part sector at the end is not counted
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "3\n0\nyes\n");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out.substr(0, Questions().size()), Questions());
    std::vector<unsigned long> seen = t::ProgressNumbers(r.out, "Reading");
    ASSERT_EQ(seen.size(), 1000u);
    for (unsigned long i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_TRUE(r.out.ends_with("\rReading sector        999...")) << r.out.substr(r.out.size() - 40);
    EXPECT_EQ(r.out.find("KB/s"), std::string::npos);
}

// The random scan is seeded from the calendar second: with the clock fixed
// (a preloaded time()), a 64-sector drive is read at these positions, every
// one inside the drive (the draws whose formula falls past the end, sector
// 64, are scaled inside: here the last sector, 63), and none fails.
TEST_F(Volscan, RandomScanReadsNPositionsFromTheTimeSeed) {
    t::MakeImage(image, 64 * 512, 0);
    t::Env fixed = env;
    fixed["LD_PRELOAD"] = FIXED_CLOCK;
    fixed["ASAN_OPTIONS"] = "verify_asan_link_order=0";  // the preload comes before a sanitizer's runtime
    struct Case {
        const char* seconds;
        std::vector<unsigned long> positions;
    } cases[] = {
        {"1234567", {30, 16, 19, 0,  4, 1,  25, 1,  20, 5, 1,  5,  13, 12, 3, 1,  36, 5, 2,  37, 15, 48,
                     47, 9,  6,  10, 1, 1,  3,  27, 23, 5, 37, 17, 35, 17, 9, 11, 3,  1, 6,  23, 18, 55,
                     20, 38, 14, 27, 2, 46, 19, 6,  6,  3, 0,  3,  30, 1,  6, 4,  9,  2, 16, 3}},
        {"1711631368", {16, 1,  11, 21, 0,  28, 45, 9,  0,  22, 11, 10, 1,  22, 21, 25, 5,  0, 11, 36, 19, 12,
                        0,  1,  4,  19, 63, 19, 4,  45, 21, 14, 20, 15, 42, 6,  16, 29, 15, 0, 0,  7,  15, 5,
                        27, 51, 18, 19, 19, 10, 4,  3,  3,  12, 5,  5,  39, 47, 6,  34, 5,  6, 22, 29}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        fixed["FIXED_CLOCK_SECONDS"] = c.seconds;
        auto r = t::Run(kExe, {}, fixed, t::Stdin::Pipe, "3\n1\ny\n");
        EXPECT_EQ(t::ProgressNumbers(r.out, "Reading"), c.positions);
        EXPECT_EQ(r.out.find("failed"), std::string::npos);
        EXPECT_EQ(r.exitCode, 0) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 200));
    }
}

using t::WithoutTimes;

const char kMapHeader[] =
    "first_sector\tsectors\tmb_per_s\tslowest_ms\trequests\tslow_requests\tfailed\tunusual";

// The device requests a map's table counts over its time classes; -1 when
// its line is not as it should be.
long Requests(const t::MapTable& m) {
    std::smatch classes;
    const std::string times = t::MapComment(m, "request times");
    if (!std::regex_match(times, classes,
                          std::regex(R"(request times\t<5 ms (\d+)\t<20 ms (\d+)\t<50 ms (\d+)\t)"
                                     R"(<150 ms (\d+)\t<500 ms (\d+)\t>=500 ms (\d+))")))
        return -1;
    long requests = 0;
    for (size_t i = 1; i <= 6; ++i) requests += std::stol(classes[i]);
    return requests;
}

// VOLSCAN_MAP=STEM writes STEM.tsv and STEM.svg beside the usual run, which
// stays what it is without the map, time figures aside. The table's rows cut
// the drive into regions of 1 MiB, every sector in one, in drive order; a
// sequential scan gives each its rate. The picture is an SVG document that
// renders.
TEST_F(Volscan, MapTableAndPictureBesideTheSameRun) {
    std::string why;
    if (!t::HaveTools({"xmllint", "rsvg-convert"}, "libxml2-utils librsvg2-bin", &why)) GTEST_SKIP() << why;
    constexpr unsigned long kSectors = 5 * 2048 + 3;  // a short last region
    t::MakeImage(image, kSectors * 512, -1);
    const auto plain = t::Run(kExe, {}, env, t::Stdin::Pipe, "3\n0\nn\n");
    t::Env mapped = env;
    const std::string stem = dir.File("map");
    mapped["VOLSCAN_MAP"] = stem;
    const auto r = t::Run(kExe, {}, mapped, t::Stdin::Pipe, "3\n0\nn\n");
    EXPECT_EQ(r.exitCode, plain.exitCode);
    EXPECT_EQ(WithoutTimes(r.out), WithoutTimes(plain.out));
    EXPECT_EQ(plain.out.find("TIME"), std::string::npos);

    const t::MapTable m = t::ReadMapTable(stem + ".tsv");
    EXPECT_EQ(t::MapComment(m, "drive"), "drive\tD: (3)");
    EXPECT_EQ(t::MapComment(m, "size"), "size\t10243 sectors, 5 MBytes");
    EXPECT_EQ(t::MapComment(m, "mode"), "mode\tsequential");
    EXPECT_TRUE(std::regex_match(t::MapComment(m, "date"), std::regex(R"(date\t\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")))
        << t::MapComment(m, "date");
    const long requests = Requests(m);
    EXPECT_GE(requests, 6);  // at least one a region
    EXPECT_NE(t::MapComment(m, "slowest regions"), "");
    EXPECT_EQ(m.header, kMapHeader);
    ASSERT_EQ(m.rows.size(), 6u);
    unsigned long next = 0;
    for (const auto& row : m.rows) {
        ASSERT_EQ(row.size(), 8u);
        EXPECT_EQ(std::stoul(row[0]), next);
        next += std::stoul(row[1]);
        EXPECT_GT(std::stod(row[2]), 0) << "a rate for every region";
        EXPECT_GE(std::stod(row[3]), 0);
        EXPECT_GE(std::stoul(row[4]), 1u) << "a request for every region";
        EXPECT_EQ(row[6], "0");
    }
    EXPECT_EQ(next, kSectors);
    EXPECT_EQ(m.rows.back()[1], "3");

    int st = -1;
    const std::string xml = t::Shell("xmllint --noout '" + stem + ".svg' 2>&1", &st);
    EXPECT_EQ(st, 0) << xml;
    const std::string png = dir.File("map.png");
    t::Shell("rsvg-convert -o '" + png + "' '" + stem + ".svg' 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(t::ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::string svg = t::ReadFile(stem + ".svg");
    EXPECT_NE(svg.find("volscan map: drive D: (3), 10243 sectors (5 MBytes), sequential read"), std::string::npos);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
}

// A random scan has no rate: its regions' mb_per_s is empty.
TEST_F(Volscan, MapOfARandomScanHasNoRate) {
    t::MakeImage(image, 4096 * 512, -1);
    t::Env mapped = env;
    const std::string stem = dir.File("random");
    mapped["VOLSCAN_MAP"] = stem;
    const auto r = t::Run(kExe, {}, mapped, t::Stdin::Pipe, "3\n1\nn\n");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const t::MapTable m = t::ReadMapTable(stem + ".tsv");
    EXPECT_EQ(t::MapComment(m, "mode"), "mode\trandom");
    ASSERT_EQ(m.rows.size(), 2u);
    for (const auto& row : m.rows) {
        ASSERT_EQ(row.size(), 8u);
        EXPECT_EQ(row[2], "");
        EXPECT_EQ(row[6], "0");
    }
    EXPECT_NE(t::ReadFile(stem + ".svg").find("a random read has no rate"), std::string::npos);
}

// A map that cannot be written is said on standard error, and the scan, its
// output and its exit status are what they are without it.
TEST_F(Volscan, AMapThatCannotBeWrittenIsSaidAndChangesNothingElse) {
    t::MakeImage(image, 2048 * 512, -1);
    const auto plain = t::Run(kExe, {}, env, t::Stdin::Pipe, "3\n0\nn\n");
    const std::string stem = dir.File("missing/map"), out = dir.File("out"), err = dir.File("err");
    int status = -1;
    t::Shell("printf '3\\n0\\nn\\n' | env -i OS2_DRIVE_D='" + image + "' VOLSCAN_MAP='" + stem + "' " + kExe + " >'" +
                 out + "' 2>'" + err + "'",
             &status);
    EXPECT_EQ(status, plain.exitCode);
    EXPECT_EQ(WithoutTimes(t::ReadFile(out)), WithoutTimes(plain.out));
    EXPECT_EQ(t::ReadFile(err), "volscan: cannot write the map to " + stem +
                                    ".tsv: No such file or directory\n"
                                    "volscan: cannot write the map to " +
                                    stem + ".svg: No such file or directory\n");
}

// The map's names are never written through: a link at a name is replaced
// by the new file (here a link to the very image being scanned, left as it
// was), and a name that leads to a device is not written, which is said.
// The scan and its status are what they are without the map.
TEST_F(Volscan, TheMapsNamesAreReplacedNeverWrittenThrough) {
    t::MakeImage(image, 2048 * 512, -1);
    const std::string before = t::ReadFile(image);
    const std::string stem = dir.File("map"), err = dir.File("err");
    ASSERT_EQ(symlink(image.c_str(), (stem + ".tsv").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (stem + ".svg").c_str()), 0);
    int status = -1;
    t::Shell("printf '3\\n0\\nn\\n' | env -i OS2_DRIVE_D='" + image + "' VOLSCAN_MAP='" + stem + "' " + kExe +
                 " >/dev/null 2>'" + err + "'",
             &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(t::ReadFile(image), before);
    struct stat st;
    ASSERT_EQ(lstat((stem + ".tsv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(t::MapComment(t::ReadMapTable(stem + ".tsv"), "mode"), "mode\tsequential");
    char target[64] = "";
    EXPECT_GT(readlink((stem + ".svg").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    EXPECT_EQ(t::ReadFile(err),
              "volscan: not writing the map to " + stem + ".svg: the name leads to something else than a file\n");
    EXPECT_EQ(t::Shell("ls '" + dir.path() + "' | grep -c '\\.new-' || true"), "0\n");  // nothing left beside
}

// A scan with a map that a signal ends (the usual end of a long scan of a
// dying disk) writes its map first, marked as not a whole scan, and then
// ends by the signal as before.
TEST_F(Volscan, TheMapIsWrittenWhenASignalEndsTheScan) {
    t::MakeImage(image, 64 << 20, -1);
    const std::string stem = dir.File("map");
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::remove((stem + ".tsv").c_str());
        t::Env mapped = env;
        mapped["VOLSCAN_MAP"] = stem;
        // With sector numbers shown, the scan stops at the full pipe.
        t::LiveRun run(kExe, mapped, "3\n0\ny\n");
        ASSERT_TRUE(run.AwaitBlockedWrite());
        ASSERT_EQ(kill(run.pid(), sig), 0);
        const int status = run.Finish();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        const t::MapTable m = t::ReadMapTable(stem + ".tsv");
        std::smatch got;
        const std::string state = t::MapComment(m, "state");
        ASSERT_TRUE(std::regex_match(state, got,
                                     std::regex(std::string("state\tstopped by SIG") + sigabbrev_np(sig) +
                                                " after ([0-9]+) of 131072 reads")))
            << state;
        const unsigned long reads = std::stoul(got[1].str());
        EXPECT_GT(reads, 0u);
        EXPECT_LT(reads, 131072u);
        // It stopped where the output says it was reading: the signal came
        // while that line was being written, and the read after it was
        // never made.
        const std::vector<unsigned long> shown = t::ProgressNumbers(run.got(), "Reading");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), reads);
        EXPECT_EQ(m.rows.size(), 64u);
        EXPECT_NE(t::ReadFile(stem + ".svg").find("not a whole scan: stopped by"), std::string::npos);
    }
}

// A map under way is written every half minute, marked as unfinished: here
// each reading of the monotonic clock comes 31 s after the one before (a
// preload), so the half minute has passed at the first look.
TEST_F(Volscan, AMapUnderWayIsWrittenEveryHalfMinute) {
    t::MakeImage(image, 64 << 20, -1);
    const std::string stem = dir.File("map");
    t::Env mapped = t::WithSteppedClock(env, FIXED_CLOCK, "31000");
    mapped["VOLSCAN_MAP"] = stem;
    t::LiveRun run(kExe, mapped, "3\n0\ny\n");
    ASSERT_TRUE(run.AwaitBlockedWrite());
    const std::string state = t::MapComment(t::ReadMapTable(stem + ".tsv"), "state");
    EXPECT_TRUE(std::regex_match(state, std::regex("state\tunfinished: [0-9]+ of 131072 reads done"))) << state;
    run.Finish();
    EXPECT_EQ(t::MapComment(t::ReadMapTable(stem + ".tsv"), "state"), "state\tfinished");
}

// A run whose last line the program leaves open (sector numbers shown) gets
// its line end on standard error at a terminal, so the shell's prompt starts
// a line of its own; standard output stays as it is, and off a terminal
// nothing is added.
TEST_F(Volscan, TheLastLineIsEndedAtATerminalOnly) {
    t::MakeImage(image, 16 * 512, 0);
    auto pty = t::Run(kExe, {}, env, t::Stdin::Pty, "3\n0\ny\n");
    EXPECT_EQ(pty.exitCode, 0);
    // The terminal shows the bytes as written (no CR added): the LF is the
    // one on standard error.
    EXPECT_TRUE(pty.out.ends_with("\rReading sector         15...\n")) << pty.out;
    auto pipe = t::Run(kExe, {}, env, t::Stdin::Pipe, "3\n0\ny\n");
    EXPECT_TRUE(pipe.out.ends_with("\rReading sector         15...")) << pipe.out;
    int status = -1;
    const std::string err = dir.File("err");
    t::Shell("printf '3\\n0\\ny\\n' | env -i OS2_DRIVE_D='" + image + "' " + kExe + " >/dev/null 2>'" + err + "'",
             &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(t::ReadFile(err), "");
}

TEST_F(Volscan, DriveQuestionRepeatsUntilInRange) {
    t::MakeImage(image, 4096, 0);
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "26\n-1\nabc\n\n\n3abc\n2\n0\nx\nN\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string expect = kDriveQ + kDriveQ + kDriveQ + kDriveQ + kActionQ + kActionQ + kDisplayQ + kDisplayQ +
                               "Drive capacity: 0 MBytes\r\n";
    EXPECT_EQ(r.out.substr(0, expect.size()), expect);
}

TEST_F(Volscan, RegularFileAnswersShareALineAndUnconvertibleTextEnds) {
    t::MakeImage(image, 2048 * 512, 0);
    auto ok = t::Run(kExe, {}, env, t::Stdin::File, "3 0 n\n");
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_NE(ok.out.find("Drive capacity: 1 MBytes\r\n"), std::string::npos);

    auto stuck = t::Run(kExe, {}, env, t::Stdin::File, "3 -x\n0 n\n");
    EXPECT_EQ(stuck.out, kDriveQ + kActionQ + kActionQ + "\r\nNo answer: the input cannot be read as a number\r\n");
    EXPECT_EQ(stuck.exitCode, 13);
}

TEST_F(Volscan, PipeDropsTheRestOfTheAnswerLine) {
    t::MakeImage(image, 2048 * 512, 0);
    // "3 0 n" on one line from a pipe answers only the first question.
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "3 0 n\n1\nn\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.substr(0, Questions().size()), Questions());
    EXPECT_EQ(t::ProgressNumbers(r.out, "Reading").size(), 0u);
}

TEST_F(Volscan, TerminalDialogue) {
    t::MakeImage(image, 16 * 512, 0);
    auto r = t::Run(kExe, {}, env, t::Stdin::Pty, "  3 and more\nx1\n0 1\nnope\n");
    EXPECT_EQ(r.exitCode, 0);
    // The terminal echoes nothing here: the question's line is ended before
    // standard error names the drive.
    const std::string head = kDriveQ + kActionQ + kActionQ + kDisplayQ + "\nvolscan: drive D: is " + image +
                             ": an image file, 8192 bytes (8.2 kB)\nDrive capacity: 0 MBytes\r\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    EXPECT_TRUE(std::regex_match(r.out.substr(head.size()), kReport)) << r.out;
}

// A report that cannot be written is a failure: said once on standard error,
// exit 29, and a scan stops rather than run on for nobody. A closed pipe with
// SIGPIPE at its default ends the scan by the signal, silently, as it ends
// any other tool in a pipeline.
TEST_F(Volscan, OutputThatCannotBeWrittenFails) {
    // 16384 sector numbers are about 475 KB of output: more than a pipe
    // holds, so the scan cannot end before head has gone, however slow the
    // machine is.
    t::MakeImage(image, 16384 * 512, 0);
    const std::string err = dir.File("err");
    // The scan's output into head, which leaves after 100 bytes; `how` runs
    // the program.
    auto toHead = [&](const std::string& how) {
        return "printf '3\\n0\\ny\\n' | " + how + kExe + " | head -c 100 >/dev/null; exit \\${PIPESTATUS[1]}";
    };
    struct Case {
        const char* what;
        std::string command;
        int status;
        bool said;
    } cases[] = {
        {"full disk", "printf '3\\n0\\nn\\n' | " + kExe + " >/dev/full", 29, true},
        // SIGPIPE ignored: the write fails with EPIPE once head has gone.
        {"closed pipe, SIGPIPE ignored", "trap '' PIPE; " + toHead(""), 29, true},
        {"closed pipe, SIGPIPE at its default", toHead("env --default-signal=PIPE "), 141, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        t::Shell("env -i OS2_DRIVE_D='" + image + "' bash -c \"" + c.command + "\" 2>'" + err + "'", &status);
        EXPECT_EQ(status, c.status);
        const std::string said = t::ReadFile(err);
        if (!c.said) {
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(said.find("volscan: cannot write to standard output: "), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

class VolscanLoop : public Volscan {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    }
};

// A map whose name is the drive itself, or (as root) the file under the
// loop device scanned, is not written: the scan says so on standard error,
// goes on, and the drive is untouched; the other file of the map is
// written, and its device line names the drive, never as claimed by
// another program (the claim is the scan's own).
TEST_F(VolscanLoop, TheMapIsNeverPutOverTheDrive) {
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "the file under a loop device" : "the image scanned");
        const std::string stem = dir.File(loop ? "under" : "drive"), file = stem + (loop ? ".svg" : ".tsv");
        const std::string other = stem + (loop ? ".tsv" : ".svg");
        t::MakeImage(file, 1 << 20, -1);
        const std::string before = t::ReadFile(file);
        std::unique_ptr<t::LoopDevice> dev;
        if (loop) {
            dev = std::make_unique<t::LoopDevice>(file);
            ASSERT_TRUE(dev->ok());
        }
        const std::string drive = loop ? dev->path() : file;
        const std::string err = dir.File("err");
        int status = -1;
        t::Shell("printf '3\\n0\\nn\\n' | env -i OS2_DRIVE_D='" + drive + "' VOLSCAN_MAP='" + stem + "' " + kExe +
                     " >/dev/null 2>'" + err + "'",
                 &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(t::ReadFile(err).find("volscan: not writing the map to " + file + ": it is " + file),
                  std::string::npos)
            << t::ReadFile(err);
        EXPECT_EQ(t::ReadFile(file), before);
        const std::string written = t::ReadFile(other);
        EXPECT_FALSE(written.empty());
        EXPECT_NE(written.find(drive + ": "), std::string::npos);
        EXPECT_EQ(written.find("claimed by another program"), std::string::npos) << written.substr(0, 400);
    }
}

// A block device of size 0 holds no medium (an unbound loop device here, a
// card reader without a card on a real machine): not ready, not an empty
// drive.
// A block device of size 0 has no medium; one that holds less than a block
// has a medium and no sector.
TEST_F(VolscanLoop, ABlockDeviceWithoutAMediumIsNotReady) {
    // A free loop device may be taken by another program between the
    // asking and the scan: tried again then, with the next free one.
    t::RunResult r;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string free = t::Shell("losetup -f 2>/dev/null");
        while (!free.empty() && free.back() == '\n') free.pop_back();
        ASSERT_EQ(free.rfind("/dev/loop", 0), 0u) << free;
        t::Env mapped{{"OS2_DRIVE_E", free}, {"VOLSCAN_MAP", dir.File("unbound")}};
        r = t::Run(kExe, {}, mapped, t::Stdin::Pipe, "4\n0\nn\n");
        if (r.exitCode == 21) break;
    }
    EXPECT_TRUE(r.out.ends_with("Drive capacity: 0 MBytes\r\nLDrvQuerySize - rc 21\r\n")) << r.out;
    EXPECT_EQ(r.exitCode, 21);
    EXPECT_EQ(t::MapComment(t::ReadMapTable(dir.File("unbound") + ".tsv"), "size"),
              "size\tnot known: LDrvQuerySize - rc 21; nothing was read");
    // An empty image file is a drive of 0 sectors; so is a loop device of
    // 4096-byte sectors over a file of 7 sectors: it is there, with no whole
    // block to read.
    t::MakeImage(image, 0, 0);
    EXPECT_EQ(t::Run(kExe, {}, env, t::Stdin::Pipe, "3\n0\nn\n").exitCode, 0);
    t::MakeImage(image, 7 * 512, -1);
    t::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.ok());
    r = t::Run(kExe, {}, {{"OS2_DRIVE_E", loop.path()}}, t::Stdin::Pipe, "4\n0\nn\n");
    EXPECT_NE(r.out.find("Drive capacity: 0 MBytes\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(t::Failures(r.out, "LDrvRead").size(), 0u);
    EXPECT_EQ(r.exitCode, 0);
}

// A drive's size is a whole number of its logical blocks: a 4096-byte-sector
// loop device over a file of 10243 sectors holds 10240, and every one of them
// reads, read-ahead on and off.
TEST_F(VolscanLoop, APartialLastBlockIsNotPartOfTheDrive) {
    t::MakeImage(image, 10243 * 512, -1);
    t::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.ok());
    for (const char* readAhead : {"on", "off"}) {
        SCOPED_TRACE(readAhead);
        auto r =
            t::Run(kExe, {}, t::WithReadAhead({{"OS2_DRIVE_E", loop.path()}}, readAhead), t::Stdin::Pipe, "4\n0\ny\n");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out.substr(r.out.find("failed") - 40, 200);
        std::vector<unsigned long> seen = t::ProgressNumbers(r.out, "Reading");
        ASSERT_EQ(seen.size(), 10240u);
        EXPECT_EQ(seen.back(), 10239u);
    }
}

// A scan never writes the drive: with its standard output on the drive (an
// image file, or a loop device or the file under it), the open is refused
// with 32 and the refusal said on standard error. Past the questions, which
// were written before the drive was chosen, the drive is as it was.
TEST_F(Volscan, RefusesADriveItsOwnOutputIsOn) {
    t::MakeImage(image, 1 << 20, -1);
    const std::string before = t::ReadFile(image);
    const std::string err = dir.File("err");
    int status = -1;
    t::Shell("printf '3\\n0\\nn\\n' | env -i OS2_DRIVE_D='" + image + "' " + kExe + " 1<>'" + image + "' 2>'" + err +
                 "'; exit $?",
             &status);
    EXPECT_EQ(status, 32);
    // Seen before the first question: nothing lands on the drive, and the
    // dialogue and the report go to standard error.
    const std::string why = image + " is this program's standard output";
    EXPECT_EQ(t::ReadFile(err), "volscan: not writing to drive D: " + why +
                                    "; the dialogue and the report go to standard error\n" + Questions() +
                                    "\r\nLDrvOpen(3,) - rc 32\r\nDrive D: is in use: " + why + "\r\n");
    EXPECT_EQ(t::ReadFile(image), before);
    // With standard error the same file, nothing at all is written.
    t::Shell("printf '3\\n0\\nn\\n' | env -i OS2_DRIVE_D='" + image + "' " + kExe + " 1<>'" + image + "' 2>&1; exit $?",
             &status);
    EXPECT_EQ(status, 32);
    EXPECT_EQ(t::ReadFile(image), before);
}

// With the read-ahead off every sector of a loop device of 512-byte sectors
// is a device request of its own, and every one is timed: the table counts
// as many requests as sectors.
TEST_F(VolscanLoop, MapTimesEveryRequestWithTheReadAheadOff) {
    constexpr unsigned long kSectors = 2 * 2048 + 10;
    t::MakeImage(image, kSectors * 512, -1);
    t::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    t::Env mapped = t::WithReadAhead({{"OS2_DRIVE_D", loop.path()}}, "off");
    const std::string stem = dir.File("off");
    mapped["VOLSCAN_MAP"] = stem;
    const auto r = t::Run(kExe, {}, mapped, t::Stdin::Pipe, "3\n0\nn\n");
    EXPECT_EQ(r.exitCode, 0);
    const t::MapTable m = t::ReadMapTable(stem + ".tsv");
    const long requests = Requests(m);
    EXPECT_EQ(requests, long(kSectors));
    ASSERT_EQ(m.rows.size(), 3u);
    for (const auto& row : m.rows) EXPECT_GT(std::stod(row[2]), 0) << "a rate for every region";
}

TEST_F(VolscanLoop, RefusesADriveItsOwnOutputIsOn) {
    t::MakeImage(image, 1 << 20, -1);
    t::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const std::string name = loop.path().substr(loop.path().rfind('/') + 1);
    const std::string before = t::ReadFile(image);
    const std::string err = dir.File("err");
    struct Case {
        std::string output, why;
    } cases[] = {{loop.path(), name}, {image, image + " (under " + name + ")"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        int status = -1;
        t::Shell("printf '4\\n0\\nn\\n' | env -i OS2_DRIVE_E='" + loop.path() + "' " + kExe + " 1<>'" + c.output +
                     "' 2>'" + err + "'; exit $?",
                 &status);
        EXPECT_EQ(status, 32);
        const std::string why = c.why + " is this program's standard output";
        EXPECT_EQ(t::ReadFile(err), "volscan: not writing to drive E: " + why +
                                        "; the dialogue and the report go to standard error\n" + Questions() +
                                        "\r\nLDrvOpen(4,) - rc 32\r\nDrive E: is in use: " + why + "\r\n");
        t::Shell("blockdev --flushbufs '" + loop.path() + "'");
        EXPECT_EQ(t::ReadFile(image), before);
    }
}

}  // namespace
