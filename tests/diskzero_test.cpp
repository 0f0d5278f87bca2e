// The built diskzero as a real process on image files and loop devices.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fcntl.h>
#include <liburing.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "tests/support/dialogue.h"
#include "tests/support/run.h"

namespace {

const std::string kExe = DISKZERO_EXE;
const std::regex& kReport = t::kReportLine;

std::string Confirm(unsigned disk) { return t::Confirmation(disk); }
// The read-back's line after a wipe of a small disk, read back whole.
const std::string kVerifiedWhole = "diskzero: verified: every sector \\([0-9.]+ MiB\\) read back as zeros in [0-9.]+ s\n";
const std::string& kDisplayQ = t::kDisplayQuestion;

bool AllBytes(const std::string& s, char c) { return s.find_first_not_of(c) == std::string::npos; }

// The throughput report counts `sectors` sectors: seconds times the rate gives
// back sectors / 2 kilobytes.
void ExpectReportCounts(const std::string& report, unsigned long sectors) {
    double seconds = 0, rate = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "%lf s, physical I/O was: %lf KB/s", &seconds, &rate), 2) << report;
    if (seconds == 0) return;  // nothing to tell from when no millisecond passed
    EXPECT_NEAR(seconds * rate, double(sectors / 2), 0.001 * seconds + 0.5) << report;
}

std::string DiskzeroIn(const std::string& disks, const std::string& redirections, const std::string& input,
                       int* status) {
    return t::Shell("printf '" + input + "' | env -i OS2_PHYSICAL_DISKS='" + disks + "' " + kExe + " " + redirections,
                    status);
}

// Waits, up to `seconds`, for `ready`, looking every few milliseconds.
bool AwaitEvent(const std::function<bool()>& ready, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until process `pid` runs `program` with `path` open; false after 20 s.
bool WaitForOpen(pid_t pid, const std::string& program, const std::string& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return AwaitEvent(
        [&] {
            return t::ReadFile(proc + "/comm") == program + "\n" &&
                   !t::Shell("ls -l " + proc + "/fd 2>/dev/null | grep -F -- '-> " + path + "'").empty();
        },
        20);
}

// Waits until the wipe `pid` sleeps between two looks of its wait for other
// processes, so it has seen what it waits for; false after 30 s.
bool AwaitWaiting(pid_t pid) {
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    return AwaitEvent([&] { return t::ReadFile(wchan).find("nanosleep") != std::string::npos; });
}

// Ends a helper started for a test.
void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Whether the lock table shows a process waiting for this one's lease on a
// file to be given up (the kernel holds its open back meanwhile).
bool LeaseBreaking() { return t::ReadFile("/proc/locks").find("LEASE  BREAKER") != std::string::npos; }

// A helper process stopped when the test leaves its scope, on every path.
struct Stopped {
    pid_t pid = -1;
    ~Stopped() {
        if (pid > 0) Stop(pid);
    }
};

class Diskzero : public ::testing::Test {
protected:
    t::TempDir dir;
    std::string a = dir.File("a.img"), b = dir.File("b.img");
    t::Env env{{"OS2_PHYSICAL_DISKS", a + ":" + b}};
};

TEST_F(Diskzero, WipesTheChosenDiskAndNothingElse) {
    t::MakeImage(a, 1 << 20, 0xFF);
    t::MakeImage(b, (2048 << 9) + 300, 0xFF);  // a part sector at the end stays
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "1\ny\nn\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string head = "Number of physical harddisks: 2\r\nWhich disk to wipe? [0-1]: " + Confirm(1) + kDisplayQ +
                             "Drive parameters: 1 cylinders, 1 heads, 2048 sectors/track\r\n"
                             "Drive capacity: 1 MBytes\r\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(r.out.substr(head.size()), kReport)) << r.out;
    const std::string after = t::ReadFile(b);
    EXPECT_TRUE(AllBytes(after.substr(0, 2048 * 512), '\0'));
    EXPECT_EQ(after.substr(2048 * 512), std::string(300, '\xff'));
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\xff'));
}

// Every sector is written, the tail too: a disk whose size has a prime factor
// above 65535 (2 x 65537 sectors) has no exact geometry of large tracks, and
// its last cylinder reaches past the end.
TEST_F(Diskzero, EverySectorIsWrittenTheTailToo) {
    t::MakeImage(a, 2 * 65537ull * 512, -1);
    env = {{"OS2_PHYSICAL_DISKS", a}};
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(
        r.out.find("Drive parameters: 33 cylinders, 1 heads, 4096 sectors/track\r\nDrive capacity: 64 MBytes\r\n"),
        std::string::npos)
        << r.out;
    const std::string after = t::ReadFile(a);
    EXPECT_EQ(after.size(), 2 * 65537ull * 512);
    EXPECT_TRUE(AllBytes(after, '\0'));
}

// A request per track gives the output of one request per sector, in both
// display modes: a progress line for every sector, the last one total - 1,
// and a report that counts the whole disk. 4099 sectors: a track of 4096 and
// a last one of 3.
TEST_F(Diskzero, OutputIsThatOfOneRequestPerSector) {
    constexpr unsigned long kSectors = 4099;
    env = {{"OS2_PHYSICAL_DISKS", a}};
    const std::string head = "Number of physical harddisks: 1\r\nWhich disk to wipe? [0-0]: " + Confirm(0) + kDisplayQ +
                             "Drive parameters: 2 cylinders, 1 heads, 4096 sectors/track\r\n"
                             "Drive capacity: 2 MBytes\r\n";
    t::MakeImage(a, kSectors * 512, -1);
    auto shown = t::Run(kExe, {}, env, t::Stdin::Pipe, "0\ny\ny\n");
    EXPECT_EQ(shown.exitCode, 0);
    std::string expected = head;
    char line[40];
    for (unsigned long s = 0; s < kSectors; ++s) {
        std::snprintf(line, sizeof line, "\rClearing sector %10lu...", s);
        expected += line;
    }
    EXPECT_TRUE(shown.out == expected) << shown.out.substr(0, 400);
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));

    t::MakeImage(a, kSectors * 512, -1);
    auto quiet = t::Run(kExe, {}, env, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_EQ(quiet.exitCode, 0);
    ASSERT_EQ(quiet.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(quiet.out.substr(head.size()), kReport)) << quiet.out;
    ExpectReportCounts(quiet.out.substr(head.size()), kSectors);
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));
}

TEST_F(Diskzero, NoOrAnUnclearAnswerLeavesDisksUntouched) {
    t::MakeImage(a, 64 * 512, -1);
    t::MakeImage(b, 64 * 512, -1);
    const std::string before = t::ReadFile(a);
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "2\n-1\nabc\n0\nmaybe\nN\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Number of physical harddisks: 2\r\n" + std::string("Which disk to wipe? [0-1]: ") +
                         "Which disk to wipe? [0-1]: Which disk to wipe? [0-1]: Which disk to wipe? [0-1]: " +
                         Confirm(0) + Confirm(0));
    EXPECT_EQ(t::ReadFile(a), before);
    EXPECT_EQ(t::ReadFile(b), before);
}

// Only a real answer starts the wipe: no "y" inside a word from a file, and
// no remainder of an overlong line from a pipe.
TEST_F(Diskzero, OnlyARealYesStartsTheWipe) {
    t::MakeImage(a, 64 * 512, -1);
    const std::string before = t::ReadFile(a);
    env = {{"OS2_PHYSICAL_DISKS", a}};
    for (const char* words : {"0\nmaybe not\n", "0\nsorry, no\n", "0\nabsolutely not\n", "0 nay\n"}) {
        SCOPED_TRACE(words);
        auto r = t::Run(kExe, {}, env, t::Stdin::File, words);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out.find(kDisplayQ), std::string::npos) << r.out;
    }
    for (const std::string& line : {"0" + std::string(70000, 'y') + "\nn\n", "0" + std::string(65535, ' ') + "y\nn\n",
                                    "0" + std::string(65535, 'x') + "y\nn\n"}) {
        auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, line);
        EXPECT_EQ(r.exitCode, 0) << r.out.substr(0, 300);
        EXPECT_EQ(r.out.find(kDisplayQ), std::string::npos) << r.out.substr(0, 300);
    }
    EXPECT_TRUE(t::ReadFile(a) == before);
    // A word that means yes still does, and answers on one line from a file
    // still answer one question each.
    auto r = t::Run(kExe, {}, env, t::Stdin::File, "0 yes no\n");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));
}

// The reader of the output goes away mid-wipe: the wipe finishes, and the run
// ends with 29, so the shell's pipeline status cannot read as success. (The
// program starts with SIGPIPE at its default, as from a login shell.)
TEST_F(Diskzero, AReaderThatGoesAwayNeitherStopsTheWipeNorReadsAsSuccess) {
    t::MakeImage(a, 4096 * 512, -1);
    const std::string script = dir.File("pipeline.sh");
    std::ofstream(script) << "printf '0\\ny\\ny\\n' | env --default-signal=PIPE -i OS2_PHYSICAL_DISKS='" << a << "' "
                          << kExe << " 2>/dev/null | head -c 300 >/dev/null; echo \"${PIPESTATUS[*]}\"\n";
    EXPECT_EQ(t::Shell("bash '" + script + "'"), "0 29 0\n");
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));
}

// Descriptors 0 to 2 closed by the caller are opened on /dev/null before the
// disk is opened, so the disk can never take the number of standard output.
// On tmpfs, where writes go through the page cache, a progress line sent to
// a disk that took descriptor 1 would land in the image.
TEST_F(Diskzero, ClosedStandardDescriptorsNeverReachTheDisk) {
    t::TempDir shm("/dev/shm");
    const std::string img = shm.File("disk.img");
    for (const char* closed : {">&-", "2>&-", ">&- 2>&-"}) {
        SCOPED_TRACE(closed);
        t::MakeImage(img, 256 * 512, -1);
        int status = -1;
        DiskzeroIn(img, closed, "0\\ny\\ny\\n", &status);
        EXPECT_EQ(status, 0);
        const std::string after = t::ReadFile(img);
        EXPECT_EQ(after.size(), 256u * 512);
        EXPECT_TRUE(AllBytes(after, '\0')) << after.substr(0, 80);
    }
}

// The questions cannot be shown: nothing is asked and nothing is opened.
// A file size limit (ulimit -f) below the image's size fails the write
// that reaches it, which is reported like any failing write, instead of
// ending the process with SIGXFSZ and no word of where it stopped.
TEST_F(Diskzero, AFileSizeLimitFailsTheWriteItStops) {
    t::MakeImage(a, 2 << 20, -1);
    const std::string before = t::ReadFile(a);
    // 512 blocks of 1024 bytes: sector 1024 on is beyond the limit.
    auto r = t::Run("/bin/bash", {"-c", "ulimit -f 512; exec " + kExe}, {{"OS2_PHYSICAL_DISKS", a}}, t::Stdin::Pipe,
                    "0\ny\nn\n");
    EXPECT_EQ(t::Failures(r.out, "PDskWrite"), (std::vector<std::pair<unsigned long, unsigned long>>{{1024, 112}}))
        << r.out;
    EXPECT_EQ(r.exitCode, 112);
    const std::string after = t::ReadFile(a);
    EXPECT_TRUE(AllBytes(after.substr(0, 1024 * 512), '\0'));
    EXPECT_EQ(after.substr(1024 * 512), before.substr(1024 * 512));
}

// Whether every sector of `after` from byte `from` on holds zeros or what
// `before` held there: the writes queued behind the last one reported may
// have landed, and nothing else.
bool ZerosOrAsBefore(const std::string& after, const std::string& before, size_t from) {
    for (size_t at = from; at < after.size(); at += 512) {
        const std::string sector = after.substr(at, 512);
        if (sector != std::string(sector.size(), '\0') && sector != before.substr(at, 512)) return false;
    }
    return after.size() == before.size();
}

// A signal that comes while a write of the progress lines is under way ends
// the wipe with every byte written once: the lines of the track written so
// far, each once, then the line naming the first sector not known to be zero.
TEST_F(Diskzero, ASignalDuringAWriteOfTheOutputWritesEachByteOnce) {
    t::MakeImage(a, 8 << 20, -1);  // two tracks of 4096 sectors
    const std::string before = t::ReadFile(a);
    t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", a}}, "0\ny\ny\n");
    ASSERT_TRUE(run.AwaitBlockedWrite());
    kill(run.pid(), SIGTERM);
    const int status = run.Finish();
    const std::string& got = run.got();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    std::vector<unsigned long> expected(4096);
    for (unsigned long i = 0; i < expected.size(); ++i) expected[i] = i;
    EXPECT_EQ(t::ProgressNumbers(got, "Clearing"), expected);
    EXPECT_TRUE(got.ends_with(
        "Clearing sector       4095...\r\nInterrupted: sectors from 4096 on are not known to be zero\r\n"))
        << got.substr(got.size() - std::min<size_t>(got.size(), 200));
    const std::string after = t::ReadFile(a);
    EXPECT_TRUE(AllBytes(after.substr(0, 4096 * 512), '\0'));
    EXPECT_TRUE(ZerosOrAsBefore(after, before, 4096 * 512));
}

// A second ending signal while the first one's handler writes out what was
// buffered, to a reader that takes its time: each byte still goes out once.
TEST_F(Diskzero, ASecondSignalWritesNothingTwice) {
    t::MakeImage(a, 16 << 20, -1);
    t::LiveRun run(kExe, env, "0\ny\ny\n");
    run.ReadUntil("Clearing sector");
    ASSERT_TRUE(run.AwaitBlockedWrite());
    kill(run.pid(), SIGINT);
    // The handler is blocked writing the rest to the full pipe.
    ASSERT_TRUE(run.AwaitBlockedWrite());
    kill(run.pid(), SIGTERM);
    const int status = run.Finish();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    const std::vector<unsigned long> seen = t::ProgressNumbers(run.got(), "Clearing");
    ASSERT_FALSE(seen.empty());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << "line " << i << " of " << seen.size();
    EXPECT_TRUE(std::regex_search(run.got(), std::regex("\r\nInterrupted: sectors from [0-9]+ on are not known to "
                                                        "be zero\r\n$")));
}

// A file size limit on the output (ulimit -f) fails the write it stops, from
// the first question on: said on standard error, and 29, never a death by
// SIGXFSZ with nothing said.
TEST_F(Diskzero, AFileSizeLimitOnTheOutputIsAFailureSaid) {
    t::MakeImage(a, 1 << 20, -1);
    const std::string before = t::ReadFile(a);
    for (const std::string& exe : {kExe, std::string(VOLSCAN_EXE)}) {
        SCOPED_TRACE(exe);
        int status = -1;
        // The limit holds for the program alone; its standard error is a pipe.
        const std::string err = t::Shell("printf '0\\nn\\n' | (ulimit -f 0; exec env -i OS2_PHYSICAL_DISKS='" + a +
                                             "' " + exe + " >" + dir.File("out") + ") 2>&1",
                                         &status);
        EXPECT_EQ(err, exe.substr(exe.rfind('/') + 1) + ": cannot write to standard output: File too large\n");
        EXPECT_EQ(status, 29) << err;
    }
    EXPECT_EQ(t::ReadFile(a), before);
}

// An image file truncated in the middle of the wipe is not the disk that was
// asked for: the wipe stops with the line that says its size changed and 21,
// and never writes the file back to its old length.
TEST_F(Diskzero, AnImageTruncatedDuringTheWipeStopsIt) {
    // Under the wipe's lease, the truncation is held back by the kernel and
    // stops the wipe, which lets it go on; without the lease (a reader holds
    // the image), the wipe finds the size changed at its next write.
    for (const bool leased : {true, false}) {
        SCOPED_TRACE(leased ? "under the lease" : "without the lease");
        t::MakeImage(a, 64 << 20, -1);
        const pid_t reader = leased ? -1 : t::Spawn({"sh", "-c", "exec 3<'" + a + "'; exec sleep 600"});
        Stopped readerGuard{reader};
        if (!leased) {
            ASSERT_TRUE(WaitForOpen(reader, "sleep", a));
        }
        t::LiveRun run(kExe, env, "0\ny\ny\n");
        run.ReadUntil("Clearing sector");
        ASSERT_TRUE(run.AwaitBlockedWrite());  // within the first track's lines
        // truncate(2) on the path, which waits for the lease (truncate(1)
        // opens without blocking and gives up at once).
        const pid_t cutter =
            t::Spawn({"perl", "-e", "truncate($ARGV[0], " + std::to_string(32 << 20) + ") or exit 1", a});
        if (leased) {
            ASSERT_TRUE(AwaitEvent(LeaseBreaking));  // held back until the wipe lets go
        } else {
            EXPECT_EQ(t::Wait(cutter, 30), 0);
        }
        const int status = run.Finish();
        if (leased) {
            EXPECT_EQ(t::Wait(cutter, 30), 0);
        }
        ASSERT_TRUE(WIFEXITED(status));
        const std::string tail = run.got().substr(run.got().size() > 300 ? run.got().size() - 300 : 0);
        if (leased) {
            EXPECT_EQ(WEXITSTATUS(status), 32);
            EXPECT_TRUE(std::regex_search(
                run.got(), std::regex("\r\nInterrupted: sectors from [0-9]+ on are not known to be zero\r\nDisk 0 is "
                                      "in use: " +
                                      a + " is being opened or truncated by perl \\(PID " +
                                      std::to_string(cutter) + "\\)\r\n$")))
                << tail;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 21);
            EXPECT_TRUE(run.got().ends_with(
                "\r\nDisk size changed during the wipe: 131072 sectors, now 65536 - not all of it is zero\r\n"))
                << tail;
        }
        struct stat st;
        ASSERT_EQ(stat(a.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 32 << 20);
    }
}

// A process out of descriptors (ulimit -n) cannot open what a wipe of an
// image file needs (the file, and a second descriptor for its tail): the
// open fails with 4, too many open files, as OS/2 says it, and nothing is
// written.
TEST_F(Diskzero, NoDescriptorLeftIsTooManyOpenFiles) {
    t::MakeImage(a, 1 << 20, -1);
    const std::string before = t::ReadFile(a);
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    ASSERT_EQ(write(answers[1], "0\ny\nn\n", 6), 6);
    close(answers[1]);
    // The output in a pipe: with a file there the program first asks
    // whether the file is the disk, and the sanitizers' own checks of memory
    // need descriptors of their own, which this process does not have.
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const int fd = output[1];
    const std::string var = "OS2_PHYSICAL_DISKS=" + a;
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input, output and error, and one descriptor more for
        // the loader: nothing inherited, nothing to spare.
        dup2(answers[0], 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close_range(3, ~0U, 0);
        const rlimit limit{4, 4};
        setrlimit(RLIMIT_NOFILE, &limit);
        char* const argv[] = {const_cast<char*>(kExe.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(var.c_str()), nullptr};
        execve(kExe.c_str(), argv, envp);
        _exit(127);
    }
    close(answers[0]);
    close(fd);
    const int status = t::Wait(pid, 60);  // what it writes fits in the pipe
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(output[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(output[0]);
    EXPECT_TRUE(got.ends_with("\r\nPDskOpen(0,) - rc 4\r\n")) << got;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(t::ReadFile(a), before);
}

TEST_F(Diskzero, OutputThatCannotBeWrittenOpensNothing) {
    t::MakeImage(a, 64 * 512, -1);
    const std::string before = t::ReadFile(a);
    int status = -1;
    DiskzeroIn(a, ">/dev/full 2>/dev/null", "0\\ny\\nn\\n", &status);
    EXPECT_EQ(status, 29);
    EXPECT_EQ(t::ReadFile(a), before);
}

TEST_F(Diskzero, NoDisksOnlyCounts) {
    auto r = t::Run(kExe, {}, {}, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_EQ(r.out, "Number of physical harddisks: 0\r\n");
    EXPECT_EQ(r.exitCode, 0);
}

// At a console the operator sees which device the number is before the
// question, on standard error: an image file, a path that is not there;
// standard output's dialogue stays byte for byte the same, and off a
// terminal nothing is added.
TEST_F(Diskzero, NamesTheDiskBeforeTheQuestionAtATerminal) {
    t::MakeImage(a, 1 << 20, -1);
    const std::string before = t::ReadFile(a);
    auto check = [&](const std::string& disk, const std::string& said) {
        SCOPED_TRACE(disk);
        auto pty = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", disk}}, t::Stdin::Pty, "0\nn\n");
        EXPECT_EQ(pty.exitCode, 0);
        // The terminal does not echo here: the line starts a line of its own.
        EXPECT_EQ(pty.out, "Number of physical harddisks: 1\r\nWhich disk to wipe? [0-0]: \ndiskzero: disk 0 is " +
                               disk + ": " + said + "\nAbout to wipe physical disk 0\r\nAre you sure? [y/n]: \n")
            << pty.out;
        auto pipe = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", disk}}, t::Stdin::Pipe, "0\nn\n");
        EXPECT_EQ(pipe.out, "Number of physical harddisks: 1\r\nWhich disk to wipe? [0-0]: " + Confirm(0));
    };
    check(a, "an image file, 1048576 bytes (1.0 MB)");
    check(dir.File("gone.img"), "not there (no such file or device)");
    // A file its owner made read-only: root would write it all the same.
    ASSERT_EQ(chmod(a.c_str(), 0444), 0);
    check(a, "an image file, 1048576 bytes (1.0 MB); read-only for its owner");
    ASSERT_EQ(chmod(a.c_str(), 0644), 0);
    // A loop device over the image, where loop devices can be had; the
    // image under it is then in use, and says so.
    std::string why;
    if (t::CanUseLoopDevices(&why)) {
        t::LoopDevice loop(a);
        ASSERT_TRUE(loop.ok());
        check(loop.path(), "a loop device over " + a + ", 1048576 bytes (1.0 MB)");
        check(a, "an image file, 1048576 bytes (1.0 MB); in use: " + a + " has " +
                     loop.path().substr(loop.path().rfind('/') + 1) + " stacked on it");
    }
    EXPECT_EQ(t::ReadFile(a), before);
}

class DiskzeroRoot : public Diskzero {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
        if (!t::HaveTools({"partx", "sfdisk"}, "util-linux fdisk", &why)) GTEST_SKIP() << why;
    }

    // Wipes `disk` (disk 0) with the answers piped in; expects the refusal
    // with 32, its reason line matching `why` (a regular expression).
    void ExpectRefusal(const std::string& disk, const std::string& why) {
        auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", disk}}, t::Stdin::Pipe, "0\ny\nn\n");
        const std::string refused = "Number of physical harddisks: 1\r\nWhich disk to wipe? [0-0]: " + Confirm(0) +
                                    kDisplayQ + "\r\nPDskOpen(0,) - rc 32\r\nDisk 0 is in use: ";
        EXPECT_EQ(r.out.substr(0, refused.size()), refused);
        EXPECT_TRUE(r.out.size() > refused.size() &&
                    std::regex_match(r.out.substr(refused.size()), std::regex(why + "\r\n")))
            << r.out;
        EXPECT_EQ(r.exitCode, 32);
    }
    // The kernel name of a block device node, as the reasons give it.
    static std::string Name(const std::string& node) { return node.substr(node.rfind('/') + 1); }
    // A holder as the reasons name it, "PROGRAM (PID n)", as a regular
    // expression.
    static std::string Holder(const std::string& program, pid_t pid) {
        return program + R"( \(PID )" + std::to_string(pid) + R"(\))";
    }
    // Wipes `disk` (disk 0) while `holder` uses it, and ends the holder once
    // the wipe is waiting for it to pass; expects the wipe to go through, and
    // `image` behind it to be zero.
    void ExpectWipedOncePassed(const std::string& disk, const std::string& image, pid_t holder);
    // Wipes `disk` (disk 0) with the answers piped in; expects it to go
    // through, and `image` behind it to be zero.
    void ExpectWiped(const std::string& disk, const std::string& image) {
        auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", disk}}, t::Stdin::Pipe, "0\ny\nn\n");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_TRUE(AllBytes(t::ReadFile(image), '\0'));
    }
};

// A disk that fills up part-way: a sparse image on a small tmpfs. Sectors that
// already hold data can be written; the first write into the hole past the
// free space fails with ENOSPC.
TEST_F(DiskzeroRoot, StopsAtTheFirstFailingWrite) {
    t::Mounted small("dasdtools", dir.File("small"), "tmpfs", "size=1m");
    if (!small.ok()) GTEST_SKIP() << "cannot mount tmpfs";
    const std::string img = small.dir() + "/disk.img";
    t::MakeImage(img, 256 * 1024, 0xAB);           // data at the start
    ASSERT_EQ(truncate(img.c_str(), 4 << 20), 0);  // a hole up to 4 MiB
    const std::string before = t::ReadFile(img);

    auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", img}}, t::Stdin::Pipe, "0\ny\nn\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\r\n\tPDskWrite\((\d+)\) failed - rc 112\r\n)"))) << r.out;
    const size_t k = std::stoul(m[1].str());
    EXPECT_TRUE(std::regex_match(m.suffix().str(), kReport));
    ExpectReportCounts(m.suffix().str(), k);
    EXPECT_EQ(r.exitCode, 112);
    EXPECT_GT(k, 512u);  // the data part and some of the hole were written
    const std::string after = t::ReadFile(img);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(AllBytes(after.substr(0, k * 512), '\0'));
    EXPECT_EQ(after.substr(k * 512), before.substr(k * 512));
}

}  // namespace

namespace {

// An image on an ext4 file system of 4096-byte blocks: its last block is
// partly past the end of the file, and the wipe must not lengthen it.
TEST_F(DiskzeroRoot, KeepsTheLengthOfAnImageOnAFileSystemOf4096ByteBlocks) {
    const std::string fsImage = dir.File("fs.img");
    t::MakeImage(fsImage, 16 << 20, 0);
    t::LoopDevice fsLoop(fsImage, 4096);
    ASSERT_TRUE(fsLoop.ok());
    ASSERT_TRUE(t::MakeExt4(fsLoop.path()));
    t::Mounted fs(fsLoop.path(), dir.File("fs"), "ext4");
    ASSERT_TRUE(fs.ok());
    const std::string img = fs.dir() + "/disk.img";
    t::MakeImage(img, 14336, 0xFF);  // 28 sectors: three and a half blocks
    auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", img}}, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string after = t::ReadFile(img);
    EXPECT_EQ(after.size(), 14336u);
    EXPECT_TRUE(AllBytes(after, '\0'));
}

// A read-only disk is refused at the open, before any write.
// A disk that grows during the wipe (a loop device's file lengthened and the
// device refreshed) has sectors the wipe never reached: a failed wipe.
TEST_F(DiskzeroRoot, ADiskThatGrowsDuringTheWipeIsAFailedWipe) {
    t::MakeImage(a, 64 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    // With sector numbers shown, the wipe stops at the full pipe after the
    // first track's write, while the disk is grown.
    t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", disk.path()}}, "0\ny\ny\n");
    ASSERT_TRUE(run.AwaitBlockedWrite());
    int st = -1;
    // Lengthened by a program that has closed the file again before the
    // refresh: one that still held it open for writing would be a newcomer.
    t::Shell("truncate -s 128M '" + a + "' && losetup -c '" + disk.path() + "'", &st);
    ASSERT_EQ(st, 0);
    const int status = run.Finish();
    const std::string& got = run.got();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 21);
    EXPECT_TRUE(
        got.ends_with("Clearing sector     131071...\r\nDisk size changed during the wipe: 131072 sectors, now "
                      "262144 - not all of it is zero\r\n"))
        << got.substr(got.size() - std::min<size_t>(got.size(), 200));
    EXPECT_TRUE(AllBytes(t::ReadFile(a).substr(0, 64 << 20), '\0'));
}

TEST_F(DiskzeroRoot, RefusesAReadOnlyDisk) {
    t::MakeImage(a, 1 << 20, -1);
    const std::string before = t::ReadFile(a);
    t::RunResult r;
    {
        t::LoopDevice loop(a, 512, true, false, true);
        ASSERT_TRUE(loop.ok());
        r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", loop.path()}}, t::Stdin::Pipe, "0\ny\nn\n");
    }
    EXPECT_TRUE(r.out.ends_with("\r\nPDskOpen(0,) - rc 19\r\n")) << r.out;
    EXPECT_EQ(r.exitCode, 19);
    EXPECT_EQ(t::ReadFile(a), before);
}

// A disk that is in use is refused at the open with 32, before any write:
// a mounted disk, a disk whose partition is mounted, and a disk another
// program holds exclusively.
TEST_F(DiskzeroRoot, RefusesADiskInUse) {
    auto wipe = [&](const std::string& disk, const std::string& why) { ExpectRefusal(disk, why); };
    int st = -1;
    {
        SCOPED_TRACE("held by another program");
        t::MakeImage(a, 1 << 20, -1);
        const std::string before = t::ReadFile(a);
        t::LoopDevice loop(a);
        ASSERT_TRUE(loop.ok());
        const int held = open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(held, 0);
        wipe(loop.path(), Name(loop.path()) + " is claimed by another program");
        close(held);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("mounted");
        t::MakeImage(a, 8 << 20, 0);
        t::LoopDevice loop(a);
        ASSERT_TRUE(loop.ok());
        ASSERT_TRUE(t::MakeExt4(loop.path()));
        t::Mounted fs(loop.path(), dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        wipe(loop.path(), Name(loop.path()) + " is mounted on " + fs.dir());
        EXPECT_EQ(t::Shell("blkid -p -o value -s TYPE '" + loop.path() + "'"), "ext4\n");
    }
    {
        SCOPED_TRACE("a partition mounted, the whole disk offered");
        t::MakeImage(a, 16 << 20, 0xA5);
        t::Shell("printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, type=83\\n' | sfdisk -q '" + a +
                     "' 2>&1",
                 &st);
        ASSERT_EQ(st, 0);
        t::LoopDevice loop(a, 512, true, true);
        ASSERT_TRUE(loop.ok()) << "partitions of the loop device not added (partx)";
        ASSERT_TRUE(t::MakeExt4(loop.path() + "p1", "-E nodiscard"));
        t::Mounted fs(loop.path() + "p1", dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        const std::string tableBefore = t::ReadFile(a).substr(0, 512);
        wipe(loop.path(), Name(loop.path()) + "p1 is mounted on " + fs.dir());
        const std::string after = t::ReadFile(a);
        EXPECT_EQ(after.substr(0, 512), tableBefore);                           // the partition table is still there
        EXPECT_EQ(after.substr(10240 * 512, 4096), std::string(4096, '\xa5'));  // the other partition is untouched
    }
}

}  // namespace

namespace {

// Routes to a disk in use that the exclusive open alone does not see. Each
// is refused with 32 at the open and the image is left as it was.
class DiskzeroInUse : public DiskzeroRoot {
protected:
    void ExpectRefused(const std::string& disk, const std::string& why) { ExpectRefusal(disk, why); }

    // An image of 16 MiB with an MBR: p1 and p2 primary, p3 an extended
    // partition holding the logical drive p5; every sector outside the table
    // named by its number.
    void MakePartitioned(const std::string& img) {
        t::MakeImage(img, 16 << 20, -1);
        int st = -1;
        t::Shell(
            "printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=4096, type=83\\n"
            "start=10240, type=5\\nstart=12288, type=83\\n' | sfdisk -q '" +
                img + "' 2>&1",
            &st);
        ASSERT_EQ(st, 0);
    }
};

TEST_F(DiskzeroInUse, RefusesADiskUnderAStackedLoopDevice) {
    {
        SCOPED_TRACE("a mounted loop device over the disk");
        t::MakeImage(a, 16 << 20, 0);
        t::LoopDevice disk(a);
        ASSERT_TRUE(disk.ok());
        t::LoopDevice upper(disk.path());
        ASSERT_TRUE(upper.ok());
        ASSERT_TRUE(t::MakeExt4(upper.path()));
        t::Mounted fs(upper.path(), dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        const std::string before = t::ReadFile(a);
        ExpectRefused(disk.path(), Name(disk.path()) + " has " + Name(upper.path()) + " stacked on it");
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("an idle loop device over a partition, the whole disk offered");
        MakePartitioned(a);
        t::LoopDevice disk(a, 512, true, true);
        ASSERT_TRUE(disk.ok()) << "partitions of the loop device not added (partx)";
        t::LoopDevice upper(disk.path() + "p2");
        ASSERT_TRUE(upper.ok());
        const std::string before = t::ReadFile(a);
        ExpectRefused(disk.path(), Name(disk.path()) + "p2 has " + Name(upper.path()) + " stacked on it");
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("an image file with a loop device over it");
        t::MakeImage(b, 1 << 20, -1);
        t::LoopDevice upper(b);
        ASSERT_TRUE(upper.ok());
        const std::string before = t::ReadFile(b);
        ExpectRefused(b, b + " has " + Name(upper.path()) + " stacked on it");
        EXPECT_EQ(t::ReadFile(b), before);
    }
}

// An extended partition's container overlaps its logical drives, which the
// kernel takes for siblings: a mounted logical drive, or one another program
// holds, keeps the container from being wiped. A partition beside it that
// does not overlap does not.
TEST_F(DiskzeroInUse, RefusesAPartitionOverlappingOneInUse) {
    MakePartitioned(a);
    t::LoopDevice disk(a, 512, true, true);
    ASSERT_TRUE(disk.ok()) << "partitions of the loop device not added (partx)";
    {
        SCOPED_TRACE("p5 mounted");
        ASSERT_TRUE(t::MakeExt4(disk.path() + "p5", "-E nodiscard"));
        std::string formatted;
        {
            t::Mounted fs(disk.path() + "p5", dir.File("fs"), "ext4");
            ASSERT_TRUE(fs.ok());
            formatted = t::ReadFile(a);
            ExpectRefused(disk.path() + "p3", Name(disk.path()) + "p5 is mounted on " + fs.dir());
        }
        // p5's boot record and file system are still there.
        EXPECT_EQ(t::Shell("blkid -p -o value -s TYPE '" + disk.path() + "p5'"), "ext4\n");
        EXPECT_EQ(t::ReadFile(a).substr(0, 12288 * 512), formatted.substr(0, 12288 * 512));
    }
    {
        SCOPED_TRACE("p5 held by another program");
        const int held = open((disk.path() + "p5").c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string now = t::ReadFile(a);
        ExpectRefused(disk.path() + "p3", Name(disk.path()) + "p5 is claimed by another program");
        // The whole disk cannot be claimed while p5 is: the reason names p5.
        ExpectRefused(disk.path(), Name(disk.path()) + "p5 is claimed by another program");
        EXPECT_EQ(t::ReadFile(a), now);
        // p1 does not overlap p5: its wipe goes ahead beside it.
        auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", disk.path() + "p1"}}, t::Stdin::Pipe, "0\ny\nn\n");
        close(held);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        const std::string after = t::ReadFile(a);
        EXPECT_TRUE(AllBytes(after.substr(2048 * 512, 4096 * 512), '\0'));
        EXPECT_EQ(after.substr(6144 * 512), now.substr(6144 * 512));
    }
}

// Another program's exclusive lock on the whole disk, as the tools that
// change a disk take it.
// A partition's wipe holds the exclusive lock on its whole disk's node for
// as long as it runs, as the tools that change a disk look for it there.
TEST_F(DiskzeroInUse, APartitionWipeLocksItsWholeDisk) {
    MakePartitioned(a);
    t::LoopDevice disk(a, 512, true, true);
    ASSERT_TRUE(disk.ok()) << "partitions of the loop device not added (partx)";
    t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", disk.path() + "p1"}}, "0\ny\ny\n");
    ASSERT_TRUE(run.AwaitBlockedWrite());  // the wipe is under way, held by its full pipe
    int st = -1;
    t::Shell("flock -n -x '" + disk.path() + "' true", &st);
    EXPECT_EQ(st, 1) << "the whole disk could be locked during the wipe";
    const int status = run.Finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    t::Shell("flock -n -x '" + disk.path() + "' true", &st);
    EXPECT_EQ(st, 0) << "the lock outlived the wipe";
}

TEST_F(DiskzeroInUse, RefusesADiskAnotherProgramHasLocked) {
    MakePartitioned(a);
    t::LoopDevice disk(a, 512, true, true);
    ASSERT_TRUE(disk.ok()) << "partitions of the loop device not added (partx)";
    const std::string before = t::ReadFile(a);
    // This process is the other program: its lock is what flock(1) takes.
    const int held = open(disk.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    // Held past the wait, it is named with its holder.
    const std::string holder = Name(disk.path()) + " is locked by " + Holder("program_tests", getpid());
    ExpectRefused(disk.path(), holder);
    ExpectRefused(disk.path() + "p2", holder);  // a partition: the lock is on its whole disk
    close(held);
    EXPECT_TRUE(t::ReadFile(a) == before);
}

// Standard input, output or error on the disk, one of its partitions or a
// device stacked on it: the open is refused, so no zero is written around
// what the redirection itself put there. With standard output on the disk,
// the refusal is said on standard error: past the questions, which were
// written before the disk was chosen, the disk is as it was.
TEST_F(DiskzeroInUse, RefusesADiskItsOwnStandardStreamsUse) {
    MakePartitioned(a);
    t::LoopDevice disk(a, 512, true, true);
    ASSERT_TRUE(disk.ok()) << "partitions of the loop device not added (partx)";
    const std::string q = disk.path();
    const std::string pattern = t::ReadFile(a);
    const std::string name = Name(q);
    const std::string questions =
        "Number of physical harddisks: 1\r\nWhich disk to wipe? [0-0]: " + Confirm(0) + kDisplayQ;
    const std::string err = dir.File("err");
    struct Case {
        std::string redirections;
        size_t at;         // where the program's own text would land on the disk
        bool outputThere;  // whether its standard output is that place
        std::string why;   // the reason the refusal gives
    } cases[] = {
        {"> " + q, 0, true, name + " is this program's standard output"},
        {">> " + q, 0, true, name + " is this program's standard output"},
        {"1<> " + q, 0, true, name + " is this program's standard output"},
        {"> " + q + "p5", 12288 * 512, true, name + "p5 is this program's standard output"},
        {"2> " + q, 0, false, name + " is this program's standard error"},
        {"2> " + q + "p1", 0, false, name + "p1 is this program's standard error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirections);
        std::ofstream(a, std::ios::binary | std::ios::in).write(pattern.data(), std::streamsize(pattern.size()));
        t::Shell("blockdev --flushbufs '" + q + "' 2>/dev/null");
        int status = -1;
        const std::string out =
            DiskzeroIn(q, c.redirections + (c.outputThere ? " 2>" + err : ""), "0\\ny\\nn\\n", &status);
        EXPECT_EQ(status, 32);
        t::Shell("blockdev --flushbufs '" + q + "' '" + q + "p5' '" + q + "p1' 2>/dev/null");
        const std::string after = t::ReadFile(a);
        ASSERT_EQ(after.size(), pattern.size());
        const std::string tail = "\r\nPDskOpen(0,) - rc 32\r\nDisk 0 is in use: " + c.why + "\r\n";
        size_t end = c.at;
        if (c.outputThere) {
            // Seen before the first question: nothing lands on the disk,
            // and the dialogue and the report go to standard error.
            EXPECT_EQ(t::ReadFile(err), "diskzero: not writing to disk 0: " + c.why +
                                            "; the dialogue and the report go to standard error\n" + questions + tail);
        } else {
            EXPECT_TRUE(out.ends_with(tail)) << out;
        }
        EXPECT_EQ(after.substr(0, c.at), pattern.substr(0, c.at));
        EXPECT_EQ(after.substr(end), pattern.substr(end));
    }
    {
        SCOPED_TRACE("answers read from the disk itself");
        std::string answers = pattern;
        answers.replace(0, 6, "0\ny\nn\n");
        std::ofstream(a, std::ios::binary | std::ios::in).write(answers.data(), std::streamsize(answers.size()));
        t::Shell("blockdev --flushbufs '" + q + "' 2>/dev/null");
        int status = -1;
        const std::string out = DiskzeroIn(q, "< " + q, "", &status);
        EXPECT_EQ(status, 32) << out;
        EXPECT_EQ(t::ReadFile(a), answers);
    }
    {
        SCOPED_TRACE("output on a loop device stacked on the disk");
        std::ofstream(a, std::ios::binary | std::ios::in).write(pattern.data(), std::streamsize(pattern.size()));
        t::LoopDevice upper(q + "p2");
        ASSERT_TRUE(upper.ok());
        // A device stacked on the disk refuses it before its use as output
        // is looked at: the reason names the stacking.
        int status = -1;
        const std::string out = DiskzeroIn(q, "> " + upper.path(), "0\\ny\\nn\\n", &status);
        EXPECT_EQ(status, 32);
        t::Shell("blockdev --flushbufs '" + upper.path() + "' 2>/dev/null");
        const std::string on = t::ReadFile(upper.path());
        EXPECT_NE(on.find("\r\nPDskOpen(0,) - rc 32\r\nDisk 0 is in use: " + name + "p2 has " + Name(upper.path()) +
                          " stacked on it\r\n"),
                  std::string::npos);
    }
}

// Loop devices are matched by what backs them, whatever became of the path
// they were set up with: a name since deleted, a node since removed.
TEST_F(DiskzeroInUse, FindsLoopDevicesByWhatBacksThemNotByName) {
    {
        SCOPED_TRACE("an image whose loop device was set up through a name since deleted");
        t::MakeImage(b, 1 << 20, -1);
        const std::string other = dir.File("other.img");
        ASSERT_EQ(link(b.c_str(), other.c_str()), 0);
        t::LoopDevice upper(other);
        ASSERT_TRUE(upper.ok());
        ASSERT_EQ(unlink(other.c_str()), 0);
        const std::string before = t::ReadFile(b);
        ExpectRefused(b, b + " has " + Name(upper.path()) + " stacked on it");
        EXPECT_EQ(t::ReadFile(b), before);
    }
    {
        SCOPED_TRACE("a disk whose loop device was set up through a node since removed");
        t::MakeImage(a, 1 << 20, -1);
        t::LoopDevice disk(a);
        ASSERT_TRUE(disk.ok());
        struct stat st;
        ASSERT_EQ(stat(disk.path().c_str(), &st), 0);
        const std::string node = dir.File("node");
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
        t::LoopDevice upper(node);
        ASSERT_TRUE(upper.ok());
        ASSERT_EQ(unlink(node.c_str()), 0);
        const std::string before = t::ReadFile(a);
        ExpectRefused(disk.path(), Name(disk.path()) + " has " + Name(upper.path()) + " stacked on it");
        EXPECT_EQ(t::ReadFile(a), before);
    }
}

namespace {

}  // namespace

// Another process holding the disk open for writing (a virtual machine, a
// server exporting it, a shell) is found by the device it holds, whatever
// node it opened. A process that only reads it does not stop the wipe.
TEST_F(DiskzeroInUse, RefusesADiskAnotherProcessWritesButNotOneThatReads) {
    t::MakeImage(a, 1 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    const std::string before = t::ReadFile(a);
    {
        SCOPED_TRACE("open for writing through a node of another name");
        struct stat st;
        ASSERT_EQ(stat(disk.path().c_str(), &st), 0);
        const std::string node = dir.File("node");
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
        const pid_t pid = t::Spawn({"sh", "-c", "exec 3<>'" + node + "'; exec sleep 600"});
        ASSERT_TRUE(WaitForOpen(pid, "sleep", node));
        ExpectRefused(disk.path(), Name(disk.path()) + " is open for writing by " + Holder("sleep", pid));
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("open for reading");
        const pid_t pid = t::Spawn({"sh", "-c", "exec 3<'" + disk.path() + "'; exec sleep 600"});
        ASSERT_TRUE(WaitForOpen(pid, "sleep", disk.path()));
        ExpectWiped(disk.path(), a);
        Stop(pid);
    }
}

// A virtual machine with the disk attached, stopped before it runs: QEMU
// holds it open for writing, or, attached read-only, holds its locks on it.
TEST_F(DiskzeroInUse, RefusesADiskAVirtualMachineHolds) {
    std::string why;
    if (!t::HaveTools({"qemu-system-x86_64"}, "qemu-system-x86", &why)) GTEST_SKIP() << why;
    t::MakeImage(a, 1 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    const std::string before = t::ReadFile(a);
    for (const std::string& mode : {std::string(), std::string(",readonly=on")}) {
        SCOPED_TRACE(mode.empty() ? "attached for writing" : "attached read-only");
        const pid_t pid =
            t::Spawn({"qemu-system-x86_64", "-S", "-nodefaults", "-display", "none", "-monitor", "none", "-serial",
                      "none", "-drive", "file=" + disk.path() + ",format=raw,if=virtio" + mode});
        ASSERT_TRUE(WaitForOpen(pid, "qemu-system-x86", disk.path()));
        ExpectRefused(disk.path(), Name(disk.path()) + (mode.empty() ? " is open for writing by " : " is locked by ") +
                                       Holder("qemu-system-x86", pid));
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("the image under the loop device attached read-only");
        const pid_t pid = t::Spawn({"qemu-system-x86_64", "-S", "-nodefaults", "-display", "none", "-monitor", "none",
                                    "-serial", "none", "-drive", "file=" + a + ",format=raw,if=virtio,readonly=on"});
        ASSERT_TRUE(WaitForOpen(pid, "qemu-system-x86", a));
        ExpectRefused(disk.path(),
                      a + " \\(under " + Name(disk.path()) + "\\) is locked by " + Holder("qemu-system-x86", pid));
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
}

void DiskzeroRoot::ExpectWipedOncePassed(const std::string& disk, const std::string& image, pid_t holder) {
    t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", disk}}, "0\ny\nn\n");
    EXPECT_TRUE(AwaitWaiting(run.pid()));
    Stop(holder);
    const int status = run.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.got();
    EXPECT_TRUE(AllBytes(t::ReadFile(image), '\0'));
}

// A shared lock held for a moment, as udev holds one while it probes a disk
// that a writer has just closed, is waited out; one held past the wait is
// refused and named.
TEST_F(DiskzeroInUse, WaitsOutAPassingLock) {
    t::MakeImage(a, 1 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    auto lockedBy = [&](const std::string& seconds) {
        const pid_t pid = t::Spawn({"sh", "-c", "exec 3<'" + disk.path() + "'; flock -s 3; exec sleep " + seconds});
        // Held once this process can no longer take it.
        const int fd = open(disk.path().c_str(), O_RDONLY | O_CLOEXEC);
        while (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            flock(fd, LOCK_UN);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
        return pid;
    };
    {
        SCOPED_TRACE("let go while the wipe waits");
        ExpectWipedOncePassed(disk.path(), a, lockedBy("600"));
    }
    {
        SCOPED_TRACE("held for longer than the wait");
        t::MakeImage(a, 1 << 20, -1);
        const std::string before = t::ReadFile(a);
        const pid_t pid = lockedBy("60");
        ExpectRefused(disk.path(), Name(disk.path()) + " is locked by " + Holder("sleep", pid));
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("the file under the loop device locked, not the device");
        t::MakeImage(a, 1 << 20, -1);
        const std::string before = t::ReadFile(a);
        Stopped holder{t::Spawn({"sh", "-c", "exec 3<'" + a + "'; flock -s 3; exec sleep 60"})};
        ASSERT_TRUE(WaitForOpen(holder.pid, "sleep", a));
        ExpectRefused(disk.path(), a + " \\(under " + Name(disk.path()) + "\\) is locked by " +
                                       Holder("sleep", holder.pid));
        EXPECT_EQ(t::ReadFile(a), before);
    }
}

// A file system that needs no device (tmpfs) mounted with the disk's name as
// its source does not use the disk.
TEST_F(DiskzeroInUse, AMountThatOnlyNamesTheDiskDoesNotUseIt) {
    t::MakeImage(a, 1 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    t::Mounted fs(disk.path(), dir.File("tmp"), "tmpfs");
    ASSERT_TRUE(fs.ok());
    ExpectWiped(disk.path(), a);
}

// Everything that reaches the disk's bytes is asked, not only the disk: a
// loop device on the same file, the file under a loop device, a whole disk
// under a loop device whose partition is mounted. A range another loop
// device does not cover is not in use.
TEST_F(DiskzeroInUse, RefusesADiskWhoseBytesAreReachedAnotherWay) {
    {
        SCOPED_TRACE("another loop device on the same file, mounted");
        t::MakeImage(a, 32 << 20, 0);
        ASSERT_TRUE(t::MakeExt4(a));
        t::LoopDevice first(a), second(a);
        ASSERT_TRUE(first.ok() && second.ok());
        t::Mounted fs(second.path(), dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        t::Shell("echo precious > '" + fs.dir() + "/f' && sync");
        ExpectRefused(first.path(), Name(second.path()) + " \\(on the same file as " + Name(first.path()) +
                                        "\\) is mounted on " + fs.dir());
        EXPECT_EQ(t::ReadFile(fs.dir() + "/f"), "precious\n");
    }
    {
        SCOPED_TRACE("another loop device on a range of the file that does not overlap");
        const std::string a = dir.File("ranges.img");
        t::MakeImage(a, 32 << 20, -1);
        // The first covers the first 16 MiB, the second the last 16, held by
        // another program.
        struct Attached {
            std::string node;
            explicit Attached(const std::string& how, const std::string& file) {
                node = t::Shell("losetup -f --show " + how + " '" + file + "'");
                if (!node.empty()) node.pop_back();
            }
            ~Attached() {
                if (!node.empty()) t::DetachLoop(node);
            }
        } first("--sizelimit " + std::to_string(16 << 20), a), second("--offset " + std::to_string(16 << 20), a);
        ASSERT_FALSE(first.node.empty() || second.node.empty());
        const int held = open(second.node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        EXPECT_GE(held, 0);
        const std::string before = t::ReadFile(a);
        auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", first.node}}, t::Stdin::Pipe, "0\ny\nn\n");
        if (held >= 0) close(held);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        const std::string after = t::ReadFile(a);
        EXPECT_TRUE(AllBytes(after.substr(0, 16 << 20), '\0'));
        EXPECT_EQ(after.substr(16 << 20), before.substr(16 << 20));
    }
    {
        SCOPED_TRACE("the file under the loop device open for writing");
        const std::string a = dir.File("written.img");
        t::MakeImage(a, 1 << 20, -1);
        t::LoopDevice disk(a);
        ASSERT_TRUE(disk.ok());
        const std::string before = t::ReadFile(a);
        const pid_t pid = t::Spawn({"sh", "-c", "exec 3<>'" + a + "'; exec sleep 600"});
        ASSERT_TRUE(WaitForOpen(pid, "sleep", a));
        ExpectRefused(disk.path(),
                      a + " \\(under " + Name(disk.path()) + "\\) is open for writing by " + Holder("sleep", pid));
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("a loop device over a whole disk whose partition is mounted");
        const std::string a = dir.File("parted.img");
        MakePartitioned(a);
        t::LoopDevice disk(a, 512, true, true);
        ASSERT_TRUE(disk.ok()) << "partitions of the loop device not added (partx)";
        ASSERT_TRUE(t::MakeExt4(disk.path() + "p1", "-E nodiscard"));
        t::Mounted fs(disk.path() + "p1", dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        t::LoopDevice upper(disk.path());
        ASSERT_TRUE(upper.ok());
        // The mounted file system writes p1 (sectors 2048 to 6143) on its own
        // (journal, lazy initialisation): the rest of the disk is compared,
        // sector 0, where a wipe would begin, among it.
        auto outsideP1 = [&] {
            const std::string all = t::ReadFile(a);
            return all.substr(0, 2048 * 512) + all.substr(6144 * 512);
        };
        const std::string before = outsideP1();
        ExpectRefused(upper.path(),
                      Name(disk.path()) + "p1 \\(under " + Name(upper.path()) + "\\) is mounted on " + fs.dir());
        EXPECT_EQ(outsideP1(), before);
    }
}

namespace {

// Moves a loop device's node out of /dev for as long as it lives, and back.
class HiddenNode {
public:
    explicit HiddenNode(const std::string& node) : node_(node), hidden_("/dev/.dasdtools-test-" + Base(node)) {
        moved_ = rename(node_.c_str(), hidden_.c_str()) == 0;
    }
    ~HiddenNode() {
        if (moved_) rename(hidden_.c_str(), node_.c_str());
    }
    bool ok() const { return moved_; }

private:
    static std::string Base(const std::string& p) { return p.substr(p.rfind('/') + 1); }
    std::string node_, hidden_;
    bool moved_ = false;
};

}  // namespace

// A loop device on the image whose node is not in /dev and whose backing
// path no longer leads to the image is still found: it is asked through a
// node of the check's own.
TEST_F(DiskzeroInUse, FindsALoopDeviceThatHasNoNode) {
    t::MakeImage(b, 16 << 20, 0);
    ASSERT_TRUE(t::MakeExt4(b));
    const std::string other = dir.File("other.img");
    ASSERT_EQ(link(b.c_str(), other.c_str()), 0);
    t::LoopDevice upper(other);
    ASSERT_TRUE(upper.ok());
    ASSERT_EQ(unlink(other.c_str()), 0);
    t::Mounted fs(upper.path(), dir.File("fs"), "ext4");
    ASSERT_TRUE(fs.ok());
    t::Shell("echo precious > '" + fs.dir() + "/f' && sync");
    {
        HiddenNode hidden(upper.path());
        ASSERT_TRUE(hidden.ok());
        ExpectRefused(b, b + " has " + Name(upper.path()) + " stacked on it");
    }
    EXPECT_EQ(t::ReadFile(fs.dir() + "/f"), "precious\n");
    EXPECT_EQ(t::Shell("ls -a /dev | grep -c '^.dasdtools-' || true"), "0\n");  // no private node left behind
}

namespace {

// How a child of this process holds `path` where no descriptor of its own
// shows it: a shared writable mapping, a file registered with io_uring, a
// shared mapping made read-only with mprotect (it may be made writable
// again), a descriptor of a thread with a table of its own, or a descriptor
// in flight over a socket that nobody has received.
enum class Hold { Mapping, Ring, ReadOnlyMapping, ThreadTable, InFlight };

// Starts the child; its descriptor of the main table is closed before this
// returns. -1 when it could not be made.
pid_t HoldWithoutDescriptor(const std::string& path, Hold how) {
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (how == Hold::ThreadTable) {
            // The thread's own table has the descriptor; the process's does not.
            std::thread([&] {
                if (unshare(CLONE_FILES) != 0 || open(path.c_str(), O_RDWR | O_CLOEXEC) < 0) _exit(1);
                if (write(p[1], "x", 1) != 1) _exit(1);
                for (;;) pause();
            }).detach();
            for (;;) pause();
        }
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) _exit(1);
        io_uring r;
        int pair[2];
        if (how == Hold::Ring) {
            if (io_uring_queue_init(4, &r, 0) != 0 || io_uring_register_files(&r, &fd, 1) != 0) _exit(1);
        } else if (how == Hold::InFlight) {
            // Sent with SCM_RIGHTS and never received: the socket holds it.
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(1);
            char byte = 'x';
            iovec iov{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
            if (sendmsg(pair[0], &msg, 0) != 1) _exit(1);
        } else {
            void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m == MAP_FAILED) _exit(1);
            if (how == Hold::ReadOnlyMapping && mprotect(m, 4096, PROT_READ) != 0) _exit(1);
        }
        close(fd);
        if (write(p[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(p[1]);
    char c = 0;
    const bool ready = read(p[0], &c, 1) == 1;
    close(p[0]);
    if (!ready && pid > 0) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

// Writers that hold no descriptor of the process's own table: a shared
// writable mapping, one made read-only (it may be made writable again), a
// file registered with io_uring, all kept after the descriptor was closed,
// and a thread's own descriptor table.
TEST_F(DiskzeroInUse, RefusesADiskWrittenWithoutADescriptor) {
    t::MakeImage(a, 1 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    const std::string before = t::ReadFile(a);
    struct Case {
        Hold how;
        const char* name;
        const char* through;
    } cases[] = {{Hold::Mapping, "shared mapping", " through a shared mapping"},
                 {Hold::Ring, "io_uring", " through io_uring"},
                 {Hold::ReadOnlyMapping, "shared mapping made read-only", " through a shared mapping"},
                 {Hold::ThreadTable, "a thread's own descriptor table", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = HoldWithoutDescriptor(disk.path(), c.how);
        ASSERT_GT(pid, 0);
        ExpectRefused(disk.path(),
                      Name(disk.path()) + " is open for writing by " + Holder("program_tests", pid) + c.through);
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("the image under the loop device mapped");
        const pid_t pid = HoldWithoutDescriptor(a, Hold::Mapping);
        ASSERT_GT(pid, 0);
        ExpectRefused(disk.path(), a + " \\(under " + Name(disk.path()) + "\\) is open for writing by " +
                                       Holder("program_tests", pid) + " through a shared mapping");
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
}

// A tool that opens the disk for writing for a moment (a probe, a partition
// tool) is waited out as a passing lock is; one that keeps it is refused
// after the wait.
TEST_F(DiskzeroInUse, WaitsOutAPassingWriter) {
    t::MakeImage(a, 1 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    // The writer is there when the wipe starts, and ends while it waits.
    const pid_t pid = t::Spawn({"sh", "-c", "exec 3<>'" + disk.path() + "'; exec sleep 600"});
    ASSERT_TRUE(WaitForOpen(pid, "sleep", disk.path()));
    ExpectWipedOncePassed(disk.path(), a, pid);
}

// A lock is named by the process whose descriptor holds it: not a reader
// that has the disk open too, nor the process that took the lock and has
// ended since.
TEST_F(DiskzeroInUse, NamesTheProcessThatHoldsTheLock) {
    t::MakeImage(a, 1 << 20, -1);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    const pid_t reader = t::Spawn({"sh", "-c", "exec 3<'" + disk.path() + "'; exec sleep 600"});
    ASSERT_TRUE(WaitForOpen(reader, "sleep", disk.path()));
    // flock(1) takes the lock on the shell's descriptor and ends; the shell
    // then becomes sleep, which holds it.
    const pid_t holder = t::Spawn({"sh", "-c", "exec 3<'" + disk.path() + "'; flock -s 3; exec sleep 600"});
    ASSERT_TRUE(WaitForOpen(holder, "sleep", disk.path()));
    const std::string before = t::ReadFile(a);
    ExpectRefused(disk.path(), Name(disk.path()) + " is locked by " + Holder("sleep", holder));
    Stop(holder);
    Stop(reader);
    EXPECT_EQ(t::ReadFile(a), before);
}

// overlayfs shows a file of its upper layer as a file of its own: a writer
// through one path writes the bytes the wipe would reach through the other.
TEST_F(DiskzeroInUse, FindsAWriterThroughTheOtherPathOfAnOverlay) {
    for (const std::string d : {"lower", "upper", "work", "merged"}) ASSERT_EQ(mkdir(dir.File(d).c_str(), 0700), 0);
    t::Mounted fs("overlay", dir.File("merged"), "overlay",
                  "lowerdir=" + dir.File("lower") + ",upperdir=" + dir.File("upper") + ",workdir=" + dir.File("work"));
    if (!fs.ok()) GTEST_SKIP() << "overlayfs cannot be mounted here";
    const std::string upper = dir.File("upper") + "/disk.img", merged = fs.dir() + "/disk.img";
    t::MakeImage(upper, 1 << 20, -1);
    const std::string before = t::ReadFile(upper);
    // The merged path is wiped through the upper layer's file: a writer of
    // that file writes the disk itself.
    struct Case {
        std::string writer, wiped, named;
    } cases[] = {{upper, merged, merged}, {merged, upper, merged + " \\(the same file as " + upper + "\\)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("writer through " + c.writer);
        const pid_t pid = t::Spawn({"sh", "-c", "exec 3<>'" + c.writer + "'; exec sleep 600"});
        ASSERT_TRUE(WaitForOpen(pid, "sleep", c.writer));
        ExpectRefused(c.wiped, c.named + " is open for writing by " + Holder("sleep", pid));
        Stop(pid);
        EXPECT_EQ(t::ReadFile(upper), before);
    }
}

// An operator who is not root cannot look into other users' processes: the
// check says so on standard error, once, and goes on with what it can see.
TEST_F(DiskzeroInUse, SaysWhenOtherProcessesCannotBeLookedInto) {
    std::string why;
    if (!t::HaveTools({"setpriv"}, "util-linux", &why)) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    t::MakeImage(a, 1 << 20, -1);
    ASSERT_EQ(chown(a.c_str(), 65534, 65534), 0);
    int status = -1;
    const std::string err = dir.File("err");
    t::Shell("printf '0\\ny\\nn\\n' | env -i OS2_PHYSICAL_DISKS='" + a +
                 "' setpriv --reuid=65534 --regid=65534 --clear-groups " + kExe + " >/dev/null 2>'" + err + "'",
             &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::regex_match(t::ReadFile(err),
                                 std::regex("diskzero: [0-9]+ processes could not be looked into \\(permission "
                                            "denied\\): whether they use the disk is not known\n" +
                                            kVerifiedWhole)))
        << t::ReadFile(err);
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));
}

}  // namespace

namespace {

// The first line of a file, for the node losetup printed.
std::string FirstLine(const std::string& path) {
    std::string text = t::ReadFile(path);
    return text.substr(0, text.find('\n'));
}

}  // namespace

// The kernel's lease sees what no list of processes can: a descriptor in
// flight over a socket, held by no process's table. Files registered with
// io_uring are matched by what they are, not by their name: through another
// hard link they are found, and another file of the same name elsewhere is
// no use of the disk.
TEST_F(DiskzeroInUse, AnImageIsAskedOfTheKernel) {
    t::MakeImage(a, 1 << 20, -1);
    const std::string before = t::ReadFile(a);
    {
        SCOPED_TRACE("a descriptor in flight over a socket");
        const pid_t pid = HoldWithoutDescriptor(a, Hold::InFlight);
        ASSERT_GT(pid, 0);
        ExpectRefused(a, a + " is open by a program this check cannot name");
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("registered with io_uring through another hard link");
        const std::string link = dir.File("link.img");
        ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
        const pid_t pid = HoldWithoutDescriptor(link, Hold::Ring);
        ASSERT_GT(pid, 0);
        ExpectRefused(a, a + " is open for writing by " + Holder("program_tests", pid) + " through io_uring");
        Stop(pid);
        EXPECT_EQ(t::ReadFile(a), before);
    }
    {
        SCOPED_TRACE("another file of the same name registered with io_uring");
        ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0700), 0);
        const std::string other = dir.File("elsewhere/a.img");
        t::MakeImage(other, 4096, -1);
        const pid_t pid = HoldWithoutDescriptor(other, Hold::Ring);
        ASSERT_GT(pid, 0);
        ExpectWiped(a, a);
        Stop(pid);
    }
}

// A process that only reads the image keeps the kernel from granting the
// lease: the wipe goes on without it, says so, and looks again as it goes.
TEST_F(DiskzeroInUse, AReaderOfAnImageIsSaidAndTheWipeGoesOn) {
    t::MakeImage(a, 1 << 20, -1);
    const pid_t pid = t::Spawn({"sh", "-c", "exec 3<'" + a + "'; exec sleep 600"});
    Stopped reader{pid};
    ASSERT_TRUE(WaitForOpen(pid, "sleep", a));
    int status = -1;
    const std::string err = dir.File("err");
    DiskzeroIn(a, ">/dev/null 2>'" + err + "'", "0\\ny\\nn\\n", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::regex_match(t::ReadFile(err),
                                 std::regex("diskzero: " + a + " is open for reading by sleep \\(PID " +
                                            std::to_string(pid) +
                                            "\\): it is wiped without the kernel's lease, looked at again twice a "
                                            "second\n" +
                                            kVerifiedWhole)))
        << t::ReadFile(err);
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));
}

// Something that reaches the disk's bytes during the wipe stops it at once:
// a program opening the image (held back by the kernel until the wipe has
// given up its lease, then let go on), a loop device set up over the image
// or over the disk. The wipe ends as an interrupted one, with 32: zeros
// below the sector it names, the old bytes from it on. The disk holds many
// more tracks than the wipe keeps in flight, so it is still writing when
// the newcomer comes.
TEST_F(DiskzeroInUse, ANewcomerDuringTheWipeStopsIt) {
    constexpr size_t kImage = 128 << 20;  // 64 tracks of 2 MiB
    enum class Disk { Image, LoopDevice };
    struct Case {
        const char* name;
        Disk disk;
        bool attach;  // a loop device is set up, else the image is opened for reading
    } cases[] = {{"the image opened", Disk::Image, false},
                 {"a loop device set up over the image", Disk::Image, true},
                 {"a loop device set up over the disk", Disk::LoopDevice, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t::MakeImage(a, kImage, -1);
        const std::string before = t::ReadFile(a);
        std::unique_ptr<t::LoopDevice> loop;
        if (c.disk == Disk::LoopDevice) {
            loop = std::make_unique<t::LoopDevice>(a);
            ASSERT_TRUE(loop->ok());
        }
        const std::string disk = loop ? loop->path() : a;
        // With sector numbers shown, the wipe stops at the full pipe after
        // its first track, while the newcomer comes.
        t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", disk}}, "0\ny\ny\n");
        ASSERT_TRUE(run.AwaitBlockedWrite());
        const std::string printed = dir.File("node");
        const int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        const pid_t opener = c.attach ? t::Spawn({"losetup", "-f", "--show", disk}, -1, out)
                                      : t::Spawn({"sh", "-c", "exec 3<'" + a + "'; exec sleep 600"});
        close(out);
        Stopped stopOpener{c.attach ? -1 : opener};
        std::string why;
        if (c.disk == Disk::Image) {
            // Held back until the wipe lets go.
            ASSERT_TRUE(AwaitEvent(LeaseBreaking));
            why = a + " is being opened or truncated by " + Holder(c.attach ? "losetup" : "sh", opener);
        } else {
            ASSERT_EQ(t::Wait(opener, 30), 0);
            why = Name(disk) + " has " + Name(FirstLine(printed)) + " stacked on it";
        }
        const int status = run.Finish();
        // The newcomer went on.
        std::string attached;
        if (c.attach) {
            if (c.disk == Disk::Image) {
                EXPECT_EQ(t::Wait(opener, 30), 0);
            }
            attached = FirstLine(printed);
            EXPECT_TRUE(attached.starts_with("/dev/loop")) << attached;
        } else {
            EXPECT_TRUE(WaitForOpen(opener, "sleep", a));
        }
        if (attached.starts_with("/dev/loop")) t::DetachLoop(attached);
        loop.reset();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 32);
        std::smatch m;
        const std::string& got = run.got();
        ASSERT_TRUE(std::regex_search(got, m,
                                      std::regex("\r\nInterrupted: sectors from ([0-9]+) on are not known to be "
                                                 "zero\r\nDisk 0 is in use: (.*)\r\n$")))
            << got.substr(got.size() - std::min<size_t>(got.size(), 300));
        EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(why))) << m[2];
        const size_t k = std::stoul(m[1].str());
        EXPECT_GT(k, 0u);
        EXPECT_LT(k, kImage / 512);
        const std::string after = t::ReadFile(a);
        EXPECT_TRUE(AllBytes(after.substr(0, k * 512), '\0'));
        EXPECT_EQ(after.substr(k * 512), before.substr(k * 512));
    }
}

namespace {

// A child of this process that holds `path` open for writing until told
// (a byte on `*go`), then leaves the descriptor to a child of its own and
// ends; that child's PID comes on `*born`.
pid_t WriterThatHandsOver(const std::string& path, int* go, int* born) {
    int g[2], b[2], ready[2];
    if (pipe(g) != 0 || pipe(b) != 0 || pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the test holds the other ends: if it ends first, the read
        // below sees the end of the pipe and this process goes too.
        close(g[1]);
        close(b[0]);
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDWR);
        if (fd < 0 || write(ready[1], "x", 1) != 1) _exit(1);
        char c;
        if (read(g[0], &c, 1) != 1) _exit(1);
        const pid_t child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        if (write(b[1], &child, sizeof child) != sizeof child) _exit(1);
        _exit(0);
    }
    close(g[0]);
    close(b[1]);
    close(ready[1]);
    char c;
    const bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    *go = g[1];
    *born = b[0];
    return ok ? pid : -1;
}

}  // namespace

// What comes while the wipe waits for a passing writer is seen: the whole
// check is made again once the wait is over, every process looked at. A
// loop device set up over the disk and mounted, and a writer that leaves
// its descriptor to a child and ends, are refused.
TEST_F(DiskzeroInUse, LooksAgainAfterTheWait) {
    {
        SCOPED_TRACE("a loop device set up and mounted during the wait");
        t::MakeImage(a, 16 << 20, 0);
        ASSERT_TRUE(t::MakeExt4(a));
        t::LoopDevice disk(a);
        ASSERT_TRUE(disk.ok());
        Stopped writer{t::Spawn({"sh", "-c", "exec 3<>'" + disk.path() + "'; exec sleep 600"})};
        ASSERT_TRUE(WaitForOpen(writer.pid, "sleep", disk.path()));
        t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", disk.path()}}, "0\ny\nn\n");
        ASSERT_TRUE(AwaitWaiting(run.pid()));
        t::LoopDevice upper(disk.path(), 512, false);
        ASSERT_TRUE(upper.ok());
        t::Mounted fs(upper.path(), dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        t::Shell("echo precious > '" + fs.dir() + "/f' && sync");
        Stop(std::exchange(writer.pid, -1));
        const int status = run.Finish();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 32);
        EXPECT_TRUE(run.got().ends_with("\r\nPDskOpen(0,) - rc 32\r\nDisk 0 is in use: " + Name(disk.path()) +
                                        " has " + Name(upper.path()) + " stacked on it\r\n"))
            << run.got();
        EXPECT_EQ(t::ReadFile(fs.dir() + "/f"), "precious\n");
    }
    {
        SCOPED_TRACE("a writer that leaves its descriptor to a child and ends");
        t::MakeImage(a, 1 << 20, -1);
        const std::string before = t::ReadFile(a);
        t::LoopDevice disk(a);
        ASSERT_TRUE(disk.ok());
        int go = -1, born = -1;
        const pid_t writer = WriterThatHandsOver(disk.path(), &go, &born);
        ASSERT_GT(writer, 0);
        t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", disk.path()}}, "0\ny\nn\n");
        ASSERT_TRUE(AwaitWaiting(run.pid()));
        ASSERT_EQ(write(go, "x", 1), 1);
        pid_t child = -1;
        const bool handed = read(born, &child, sizeof child) == ssize_t(sizeof child);
        close(go);
        close(born);
        waitpid(writer, nullptr, 0);
        const int status = run.Finish();
        if (handed) kill(child, SIGKILL);
        ASSERT_TRUE(handed);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 32);
        EXPECT_TRUE(run.got().ends_with("\r\nPDskOpen(0,) - rc 32\r\nDisk 0 is in use: " + Name(disk.path()) +
                                        " is open for writing by program_tests (PID " + std::to_string(child) +
                                        ")\r\n"))
            << run.got();
        EXPECT_EQ(t::ReadFile(a), before);
    }
}

// overlayfs: a loop device over either path of a file of the upper layer,
// or over the path through the mount of a file of the lower layer, reaches
// the bytes the wipe would write through the other.
TEST_F(DiskzeroInUse, FindsALoopDeviceOverTheOtherPathOfAnOverlay) {
    for (const std::string d : {"lower", "upper", "work", "merged"}) ASSERT_EQ(mkdir(dir.File(d).c_str(), 0700), 0);
    t::MakeImage(dir.File("upper") + "/up.img", 1 << 20, -1);
    t::MakeImage(dir.File("lower") + "/low.img", 1 << 20, -1);
    t::Mounted fs("overlay", dir.File("merged"), "overlay",
                  "lowerdir=" + dir.File("lower") + ",upperdir=" + dir.File("upper") + ",workdir=" + dir.File("work"));
    if (!fs.ok()) GTEST_SKIP() << "overlayfs cannot be mounted here";
    struct Case {
        std::string loopOver, wiped, real;
        bool readOnly;
    } cases[] = {{fs.dir() + "/up.img", dir.File("upper") + "/up.img", dir.File("upper") + "/up.img", false},
                 {dir.File("upper") + "/up.img", fs.dir() + "/up.img", dir.File("upper") + "/up.img", false},
                 {fs.dir() + "/low.img", dir.File("lower") + "/low.img", dir.File("lower") + "/low.img", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("a loop device over " + c.loopOver + ", " + c.wiped + " wiped");
        const std::string before = t::ReadFile(c.real);
        t::LoopDevice loop(c.loopOver, 512, false, false, c.readOnly);
        ASSERT_TRUE(loop.ok());
        ExpectRefused(c.wiped, c.wiped + " has " + Name(loop.path()) + " stacked on it");
        EXPECT_EQ(t::ReadFile(c.real), before);
    }
}

// Run in a PID namespace of its own, the check cannot see the processes
// outside it: it says so and refuses, rather than wipe a disk one of them
// is writing.
TEST_F(DiskzeroInUse, RefusesWhatItsOwnPidNamespaceCannotTell) {
    std::string why;
    if (!t::HaveTools({"unshare"}, "util-linux", &why)) GTEST_SKIP() << why;
    t::MakeImage(a, 1 << 20, -1);
    const std::string before = t::ReadFile(a);
    t::LoopDevice disk(a);
    ASSERT_TRUE(disk.ok());
    Stopped writer{t::Spawn({"sh", "-c", "exec 3<>'" + disk.path() + "'; exec sleep 600"})};
    ASSERT_TRUE(WaitForOpen(writer.pid, "sleep", disk.path()));
    int status = -1;
    const std::string err = dir.File("err");
    const std::string out = t::Shell("printf '0\\ny\\nn\\n' | unshare -p -f --mount-proc env -i OS2_PHYSICAL_DISKS='" +
                                         disk.path() + "' " + kExe + " 2>'" + err + "'",
                                     &status);
    EXPECT_EQ(status, 32) << out;
    EXPECT_TRUE(out.ends_with("\r\nPDskOpen(0,) - rc 32\r\nDisk 0 is in use: the processes outside this PID namespace "
                              "cannot be looked into\r\n"))
        << out;
    EXPECT_EQ(t::ReadFile(err),
              "diskzero: this program's /proc is a PID namespace's own: the processes outside it cannot be looked "
              "into\n");
    EXPECT_EQ(t::ReadFile(a), before);
}
