// What volscan and diskzero do alike, one table over both programs: the
// end of the answers, a device that cannot be opened, a drive beyond 32-bit
// sector numbers, and loop devices of 512- and 4096-byte sectors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/dialogue.h"
#include "tests/support/faulty.h"
#include "tests/support/run.h"

namespace {

struct Program {
    const char* name;
    std::string exe;
    std::string variable;   // what points it at the test's device, as its first choice
    std::string go;         // the answers that run it on that device, sector numbers not shown...
    std::string goShowing;  // ...and shown
    const char* verb;       // of its progress lines
    std::string asked;      // what it shows before it opens the device
    // Answers that end before a question, and what is shown by then.
    std::vector<std::pair<std::string, std::string>> unanswered;
    std::string openFailure;  // its line for a device that cannot be opened
    bool writes;              // it zeroes the device
};

// Shown by name in the test list.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const std::string kVolscanAsked = t::kDriveQuestion + t::kActionQuestion + t::kDisplayQuestion;
const std::string kDiskzeroAsked = t::DiskQuestions(1) + t::Confirmation(0) + t::kDisplayQuestion;

const Program kPrograms[] = {
    {"volscan",
     VOLSCAN_EXE,
     "OS2_DRIVE_D",
     "3\n0\nn\n",
     "3\n0\ny\n",
     "Reading",
     kVolscanAsked,
     {{"", t::kDriveQuestion},
      {"3\n", t::kDriveQuestion + t::kActionQuestion},
      {"3\n0\n", kVolscanAsked},
      {"3\n0\nq\n", kVolscanAsked + t::kDisplayQuestion}},
     "\r\nLDrvOpen(3,) - rc 15\r\n",
     false},
    {"diskzero",
     DISKZERO_EXE,
     "OS2_PHYSICAL_DISKS",
     "0\ny\nn\n",
     "0\ny\ny\n",
     "Clearing",
     kDiskzeroAsked,
     {{"", t::DiskQuestions(1)},
      {"0\n", t::DiskQuestions(1) + t::Confirmation(0)},
      {"0\ny\n", kDiskzeroAsked},
      {"0\nq\ny\nz\n",
       t::DiskQuestions(1) + t::Confirmation(0) + t::Confirmation(0) + t::kDisplayQuestion + t::kDisplayQuestion}},
     "\r\nPDskOpen(0,) - rc 15\r\n",
     true},
};

class BothPrograms : public ::testing::TestWithParam<Program> {
protected:
    t::Env EnvFor(const std::string& device) const { return {{GetParam().variable, device}}; }
    t::TempDir dir;
    std::string image = dir.File("disk.img");
};

INSTANTIATE_TEST_SUITE_P(Programs, BothPrograms, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& p) { return std::string(p.param.name); });

TEST_P(BothPrograms, EndOfInputAtEachQuestionOpensNothing) {
    const Program& p = GetParam();
    t::MakeImage(image, 64 * 512, -1);
    const std::string before = t::ReadFile(image);
    for (t::Stdin kind : {t::Stdin::Pipe, t::Stdin::File}) {
        for (const auto& [input, shown] : p.unanswered) {
            SCOPED_TRACE(input);
            auto r = t::Run(p.exe, {}, EnvFor(image), kind, input);
            EXPECT_EQ(r.out, shown + "\r\nNo answer: end of input\r\n");
            EXPECT_EQ(r.exitCode, 38);
        }
    }
    auto r = t::Run(p.exe, {}, EnvFor(image), t::Stdin::DevNull, "");
    EXPECT_EQ(r.out, p.unanswered.front().second + "\r\nNo answer: end of input\r\n");
    EXPECT_EQ(r.exitCode, 38);
    EXPECT_EQ(t::ReadFile(image), before);
}

// The elapsed time and the rate are measured in 64 bits: a run that lasts
// longer than 2^32 milliseconds (49.7 days; a random scan of a large hard
// disk takes months) shows its whole length. Here each reading of the
// monotonic clock comes 2^32 + 1000 ms after the one before (a preload), so
// the run's start and end lie at least that far apart, however fast it is.
TEST_P(BothPrograms, ARunPastFortyNineDaysShowsItsWholeLength) {
    const Program& p = GetParam();
    t::MakeImage(image, 16 << 20, 0);
    auto r = t::Run(p.exe, {}, t::WithSteppedClock(EnvFor(image), FIXED_CLOCK, "4294968296"), t::Stdin::Pipe, p.go);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const size_t at = r.out.rfind("\r\n", r.out.size() - 3);
    ASSERT_NE(at, std::string::npos) << r.out;
    double seconds = 0, rate = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at + 2, "%lf s, physical I/O was: %lf KB/s", &seconds, &rate), 2) << r.out;
    EXPECT_GT(seconds, 4294967.296) << r.out;
    EXPECT_NEAR(rate, 16384.0 / seconds, 0.0006) << r.out;  // the rate is shown to 0.001
}

// A slow run at a terminal: each reading of the monotonic clock comes 300 ms
// after the one before (a preload), so the run lasts long enough to show its
// progress however fast the machine is. `term` for the terminal's bytes.
t::RunResult SlowRun(const Program& p, const t::Env& env, t::Stdin kind, bool showingSectors = false) {
    return t::Run(p.exe, {}, t::WithSteppedClock(env, FIXED_CLOCK, "300"), kind, showingSectors ? p.goShowing : p.go);
}

// A scan steps a sector at a time, a wipe a track (4096 sectors here) at a
// time: 16 MiB gives the wipe steps enough to show its line more than once.
unsigned long long ProgressImageBytes(const Program& p) { return p.writes ? 16 << 20 : 1 << 20; }

// The status lines a terminal showed: each one CR, the program's name and
// its figures, spaces over what the one before showed past its end, CR.
std::vector<std::string> StatusLines(const std::string& term, const Program& p) {
    std::vector<std::string> lines;
    const std::string head = std::string("\r") + p.name + ": ";
    for (size_t at = 0; (at = term.find(head, at)) != std::string::npos; ++at) {
        const size_t end = term.find('\r', at + 1);
        lines.push_back(term.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    }
    return lines;
}

// At a terminal, a long run shows one status line on standard error, written
// over in place: the share done, where it is, the rate, the time elapsed and
// left, and for the scan the failing sectors. It is wiped before the report,
// and standard output is byte for byte what it is without it.
TEST_P(BothPrograms, ShowsItsProgressAtATerminalOnStandardErrorOnly) {
    const Program& p = GetParam();
    t::MakeImage(image, ProgressImageBytes(p), 0);
    const auto shown = SlowRun(p, EnvFor(image), t::Stdin::PtyOutPiped);
    EXPECT_EQ(shown.exitCode, 0) << shown.out;
    const auto plain = SlowRun(p, EnvFor(image), t::Stdin::Pipe);
    EXPECT_EQ(t::WithoutTimes(shown.out), t::WithoutTimes(plain.out));
    // A wipe ends with its read-back's line, after the status lines.
    std::string term = shown.term;
    if (p.writes) {
        const size_t verified = term.rfind("diskzero: verified: ");
        ASSERT_NE(verified, std::string::npos) << term;
        term.resize(verified);
    }
    const std::vector<std::string> lines = StatusLines(term, p);
    ASSERT_GE(lines.size(), 2u) << term;
    const std::regex line(std::string(p.name) +
                          R"(: \d+\.\d%  \d+\.\d of (1\.0|16\.8) MB  [\d.]+ MB/s  \d+:\d\d:\d\d elapsed, )"
                          R"((\d+:\d\d:\d\d|--:--:--) left)" +
                          (p.writes ? "" : ", 0 failing") + " *");
    double last = -1;
    for (const std::string& l : lines) {
        SCOPED_TRACE(l);
        EXPECT_TRUE(std::regex_match(l, line));
        const double share = std::stod(l.substr(std::strlen(p.name) + 2));
        EXPECT_GE(share, last);  // the share only grows
        last = share;
    }
    // The terminal ends with the last line wiped: CR, spaces, CR.
    const size_t wipe = term.rfind('\r', term.size() - 2);
    ASSERT_NE(wipe, std::string::npos);
    EXPECT_EQ(term.substr(wipe + 1, term.size() - wipe - 2), std::string(term.size() - wipe - 2, ' '));
    EXPECT_EQ(term.back(), '\r');
}

// No status line in a file or a pipe, unless DASD_PROGRESS=1 asks for one;
// DASD_PROGRESS=0 keeps it off a terminal; with sector numbers shown there
// is none either.
TEST_P(BothPrograms, ShowsNoProgressWhereNoOneAsked) {
    const Program& p = GetParam();
    t::MakeImage(image, ProgressImageBytes(p), 0);
    const std::string err = dir.File("err");
    struct Case {
        const char* what;
        const char* setting;  // DASD_PROGRESS, or null
        bool shown;
    } cases[] = {{"standard error a file", nullptr, false}, {"asked for in a file", "1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        t::Shell(std::string("printf '") + (p.writes ? "0\\ny\\nn\\n" : "3\\n0\\nn\\n") + "' | env -i " +
                     p.variable + "='" + image + "' LD_PRELOAD='" + FIXED_CLOCK +
                     "' FIXED_CLOCK_STEP_MS=300 ASAN_OPTIONS=verify_asan_link_order=0 " +
                     (c.setting ? std::string("DASD_PROGRESS=") + c.setting + " " : "") + p.exe + " >/dev/null 2>'" +
                     err + "'",
                 &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(StatusLines(t::ReadFile(err), p).size() >= 2, c.shown) << t::ReadFile(err);
    }
    t::Env off = EnvFor(image);
    off["DASD_PROGRESS"] = "0";
    const auto quiet = SlowRun(p, off, t::Stdin::PtyOutPiped);
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_TRUE(StatusLines(quiet.term, p).empty()) << quiet.term;
    const auto counting = SlowRun(p, EnvFor(image), t::Stdin::PtyOutPiped, true);
    EXPECT_EQ(counting.exitCode, 0);
    EXPECT_TRUE(StatusLines(counting.term, p).empty()) << counting.term;
}

TEST_P(BothPrograms, OpenFailureNamesTheDeviceAndCode) {
    const Program& p = GetParam();
    auto r = t::Run(p.exe, {}, EnvFor(dir.File("missing.img")), t::Stdin::Pipe, p.go);
    EXPECT_EQ(r.out, p.asked + p.openFailure);
    EXPECT_EQ(r.exitCode, 15);
}

// A device past 2^32 sectors is taken whole, with 64-bit sector numbers:
// the capacity line has the whole number, and the run is stopped once it
// shows. The scan reads a sparse image, which stays as it was; the wipe
// writes a disk that reads as zeros and keeps nothing (nbdkit's null
// plugin), so that no test fills a file system, and its signal line says
// where the zeros end.
TEST_P(BothPrograms, ADeviceBeyondThirtyTwoBitSectorNumbersIsTakenWhole) {
    const Program& p = GetParam();
    constexpr unsigned long long kSectors = (1ull << 32) + 1, kBytes = kSectors * 512;
    const std::string capacity = "Drive capacity: 2097152 MBytes\r\n";
    auto shown = [&](const std::string& out) { return out.find(capacity) != std::string::npos; };
    if (p.writes) {
        std::string why;
        if (!t::CanUseFaultRig(&why)) GTEST_SKIP() << why;
        t::FaultyDisk null(dir.path(), std::vector<std::string>{"null", "size=" + std::to_string(kBytes)});
        ASSERT_TRUE(null.ok());
        // Stopped once it writes: its sector numbers shown.
        const t::Stopped r = t::RunUntil(p.exe, EnvFor(null.file()), p.goShowing, [](const std::string& out) {
            return out.find("Clearing sector") != std::string::npos;
        });
        EXPECT_NE(r.out.find(capacity), std::string::npos) << r.out;
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << r.status;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("\r\nInterrupted: sectors from ([0-9]+) on are not known to be zero\r\n")))
            << r.out;
        EXPECT_EQ(r.out.find("failed"), std::string::npos);
        // With the status line (sector numbers not shown): its figures are
        // the whole disk's, and no more written than the signal's line says.
        t::Env env = EnvFor(null.file());
        env["DASD_PROGRESS"] = "1";
        const std::regex line("diskzero: ([0-9.]+)%  ([0-9.]+) of 2199\\.0 GB");
        const t::Stopped q = t::RunUntil(
            p.exe, env, p.go, shown, "", "", [&](const std::string& err) { return std::regex_search(err, line); });
        EXPECT_TRUE(WIFSIGNALED(q.status) && WTERMSIG(q.status) == SIGINT) << q.status;
        std::smatch shownLine, note;
        ASSERT_TRUE(std::regex_search(q.err, shownLine, line)) << q.err;
        ASSERT_TRUE(std::regex_search(q.out, note, std::regex("Interrupted: sectors from ([0-9]+) on are not known")))
            << q.out;
        EXPECT_LE(std::stod(shownLine[2]) * 1e9, double(std::stoull(note[1])) * 512 + 0.05e9);
        EXPECT_LE(std::stod(shownLine[1]), 100.0);
        return;
    }
    {
        std::ofstream f(image, std::ios::binary);
        f << t::SectorPattern(0);
        f.seekp(std::streamoff(kBytes - 512));
        f << t::SectorPattern(kSectors - 1);
    }
    struct stat before {};
    ASSERT_EQ(stat(image.c_str(), &before), 0);
    const t::Stopped r = t::RunUntil(p.exe, EnvFor(image), p.go, shown);
    EXPECT_NE(r.out.find(capacity), std::string::npos) << r.out;
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << r.status;
    EXPECT_EQ(r.out.find("failed"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(stat(image.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    std::ifstream f(image, std::ios::binary);
    std::string first(512, '\0'), last(512, '\0');
    f.read(first.data(), 512);
    f.seekg(std::streamoff(kBytes - 512));
    f.read(last.data(), 512);
    EXPECT_EQ(first, t::SectorPattern(0));
    EXPECT_EQ(last, t::SectorPattern(kSectors - 1));
}

TEST_P(BothPrograms, LoopDevicesOf512And4096ByteSectors) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    const Program& p = GetParam();
    for (unsigned sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        t::MakeImage(image, 4 << 20, -1);
        const std::string before = t::ReadFile(image);
        std::string out;
        {
            t::LoopDevice loop(image, sectorSize);
            ASSERT_TRUE(loop.ok());
            auto r = t::Run(p.exe, {}, EnvFor(loop.path()), t::Stdin::Pipe, p.goShowing);
            EXPECT_EQ(r.exitCode, 0) << r.out.substr(0, 400);
            out = r.out;
        }
        EXPECT_NE(out.find("Drive capacity: 4 MBytes\r\n"), std::string::npos) << out.substr(0, 400);
        const std::vector<unsigned long> seen = t::ProgressNumbers(out, p.verb);
        ASSERT_EQ(seen.size(), 8192u);
        EXPECT_EQ(seen.back(), 8191u);
        EXPECT_EQ(out.find("failed"), std::string::npos);
        const std::string after = t::ReadFile(image);
        EXPECT_EQ(after, p.writes ? std::string(before.size(), '\0') : before);
    }
}

}  // namespace
