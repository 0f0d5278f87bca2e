// The console runtime: the answer conversions, dropping unused input, CR LF
// output, the throughput line and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/console.h"
#include "runtime/process.h"
#include "runtime/progress.h"
#include "tests/support/run.h"

namespace {

// Feeds `input` to the dialogue through a real pipe or a real regular file.
class Input {
public:
    Input(const std::string& input, bool regularFile) {
        if (regularFile) {
            path_ = dir_.File("answers");
            int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
            lseek(fd, 0, SEEK_SET);
            fd_ = fd;
        } else {
            int p[2];
            EXPECT_EQ(pipe(p), 0);
            EXPECT_EQ(write(p[1], input.data(), input.size()), ssize_t(input.size()));
            close(p[1]);
            fd_ = p[0];
        }
        ConInit(fd_, out_ = open("/dev/null", O_WRONLY));
    }
    ~Input() {
        ConInit(0, 1);
        close(fd_);
        close(out_);
    }
    int fd() const { return fd_; }

private:
    t::TempDir dir_;
    std::string path_;
    int fd_ = -1, out_ = -1;
};

TEST(Dialogue, NumberConversions) {
    struct Case {
        const char* input;
        ULONG rc, value;
    } cases[] = {
        {"-1\n", 0, 4294967295u},
        {"+5\n", 0, 5},
        {"4294967295\n", 0, 4294967295u},
        {"4294967296\n", 0, 4294967295u},
        {"99999999999\n", 0, 4294967295u},
        {"-99999999999\n", 0, 4294967295u},
        {"-4294967295\n", 0, 1},
        {"-0\n", 0, 0},
        {"007\n", 0, 7},
        {"3abc\n", 0, 3},
        {"abc\n", 0, 1234},
        {"-\n", 0, 1234},
        {"+ 5\n", 0, 1234},
        {" \t\n\n  42  \n", 0, 42},
        {"12", 0, 12},
        {"", ERROR_HANDLE_EOF, 1234},
        {"\n \t\n", ERROR_HANDLE_EOF, 1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.input << '"');
        Input in(c.input, false);
        ULONG v = 1234;
        EXPECT_EQ(DlgNumber(&v), c.rc);
        EXPECT_EQ(v, c.value);
    }
}

TEST(Dialogue, LetterConversions) {
    struct Case {
        const char* input;
        ULONG rc;
        char value;
    } cases[] = {{"y\n", 0, 'Y'}, {" \tn", 0, 'N'}, {"\n\nYes", 0, 'Y'},        {"\xe9\n", 0, '\xe9'},
                 {"z", 0, 'Z'},   {"{", 0, '{'},    {"", ERROR_HANDLE_EOF, '?'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Input in(c.input, false);
        char v = '?';
        EXPECT_EQ(DlgLetter(&v), c.rc);
        EXPECT_EQ(v, c.value);
    }
}

TEST(Dialogue, PipeDropsRestOfLineFileKeepsIt) {
    {
        Input in("5 6\n7\n", false);
        ULONG a = 0, b = 0;
        EXPECT_EQ(DlgNumber(&a), 0u);
        EXPECT_EQ(DlgNumber(&b), 0u);
        EXPECT_EQ(a, 5u);
        EXPECT_EQ(b, 7u);
    }
    {
        Input in("5 6\n7\n", true);
        ULONG a = 0, b = 0, c = 0;
        EXPECT_EQ(DlgNumber(&a), 0u);
        EXPECT_EQ(DlgNumber(&b), 0u);
        EXPECT_EQ(DlgNumber(&c), 0u);
        EXPECT_EQ(a * 100 + b * 10 + c, 567u);
        // At the end the file position stands just behind the last character used.
        ConEnd();
        EXPECT_EQ(lseek(in.fd(), 0, SEEK_CUR), 5);
    }
}

// A letter answer is the first letter of a word: from a file the rest of
// the word goes with it, so no letter inside a word answers a later asking;
// words on one line still answer one asking each.
TEST(Dialogue, LetterAnswersAreWordsFromAFile) {
    struct Case {
        const char* input;
        const char* answers;  // one letter per asking until the input ends
    } cases[] = {
        {"maybe not\n", "MN"}, {"sorry, no\n", "SN"}, {"absolutely not\n", "AN"},
        {"y n\n", "YN"},       {"yes\nno\n", "YN"},   {"yyyy\tnnn y\n", "YNY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Input in(c.input, true);
        std::string got;
        char v = '?';
        while (DlgLetter(&v) == 0) got += v;
        EXPECT_EQ(got, c.answers);
    }
}

TEST(Dialogue, UnconvertibleFileTextEndsWhereAPipeGoesOn) {
    {
        Input in("x\n", true);
        ULONG v = 9;
        EXPECT_EQ(DlgNumber(&v), ERROR_INVALID_DATA);
        EXPECT_EQ(v, 9u);
    }
    {
        Input in("- 5\n", true);  // the sign is used up; the next asking finds 5
        ULONG v = 9;
        EXPECT_EQ(DlgNumber(&v), 0u);
        EXPECT_EQ(v, 9u);
        EXPECT_EQ(DlgNumber(&v), 0u);
        EXPECT_EQ(v, 5u);
    }
    {
        Input in("x\n8\n", false);
        ULONG v = 9;
        EXPECT_EQ(DlgNumber(&v), 0u);
        EXPECT_EQ(DlgNumber(&v), 0u);
        EXPECT_EQ(v, 8u);
    }
}

TEST(Dialogue, NonBlockingInputWaitsForTheAnswer) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(write(p[1], "7\n", 2), 2);
        close(p[1]);
    });
    int out = open("/dev/null", O_WRONLY);
    ConInit(p[0], out);
    ULONG v = 0;
    EXPECT_EQ(DlgNumber(&v), 0u);  // not taken for the end of input
    EXPECT_EQ(v, 7u);
    writer.join();
    ConInit(0, 1);
    close(p[0]);
    close(out);
}

TEST(Console, LineEndsAreCrLfAndThroughputNeverDividesByZero) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ConInit(0, p[1]);
    ConPrintf("a\nb\rc\n");
    ConThroughput(7, 7, 0);
    ConThroughput(1000, 3000, 4097);
    ConFlush();
    ConInit(0, 1);
    close(p[1]);
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)),
              "a\r\nb\rc\r\n"
              "  0.000 s, physical I/O was:   0.000 KB/s\r\n"
              "  2.000 s, physical I/O was: 1024.000 KB/s\r\n");
}

TEST(Process, ExitStatusKeepsCodesThatFitAndNeverReadsAsSuccess) {
    EXPECT_EQ(ProcExitStatus(0), 0);
    EXPECT_EQ(ProcExitStatus(38), 38);
    EXPECT_EQ(ProcExitStatus(255), 255);
    EXPECT_EQ(ProcExitStatus(256), 255);
    EXPECT_EQ(ProcExitStatus(0xFFFFFFFFu), 255);
}

// The progress line's text: the share, the position in GB on a drive of a
// gigabyte or more and in MB below, or the reads of a random scan; the
// average rate; the time elapsed and left at that rate, unknown before the
// first step; the failing reads of a scan.
TEST(Progress, TheLineSaysWhereTheRunIsAndWhatIsLeft) {
    struct Case {
        const char* program;
        uint64_t total;
        bool reads, failing;
        uint64_t done, ms;
        ULONG failed;
        const char* text;
    } cases[] = {
        {"volscan", 3907029168u, false, true, 1465135938u, 5043000, 3,
         "volscan: 37.5%  750.1 of 2000.4 GB  149 MB/s  1:24:03 elapsed, 2:20:05 left, 3 failing"},
        {"diskzero", 16384, false, false, 4096, 500, 0,
         "diskzero: 25.0%  2.1 of 8.4 MB  4.2 MB/s  0:00:00 elapsed, 0:00:01 left"},
        {"volscan", 32768, true, true, 8192, 2000, 1,
         "volscan: 25.0%  8192 of 32768 reads  4096 reads/s  0:00:02 elapsed, 0:00:06 left, 1 failing"},
        {"diskzero", 2048, false, false, 0, 0, 0, "diskzero: 0.0%  0.0 of 1.0 MB  - MB/s  0:00:00 elapsed, --:--:-- left"},
    };
    for (const Case& c : cases) {
        Progress p;
        ProgStart(&p, c.program, c.total, c.reads, c.failing, false);
        char text[256];
        ProgText(p, c.done, c.failed, c.ms, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // Narrower terminals: the share, the time left and the failing count
    // within 80 columns; the share and the failing count within 40.
    Progress p;
    ProgStart(&p, "volscan", 3907029168u, false, true, false);
    struct Narrow {
        size_t columns;
        const char* text;
    } narrow[] = {
        {80, "volscan: 37.5%  750.1 of 2000.4 GB  149 MB/s  2:20:05 left, 3 failing"},
        {60, "volscan: 37.5%  149 MB/s  2:20:05 left, 3 failing"},
        {48, "volscan: 37.5%  2:20:05 left, 3 failing"},
        {40, "volscan: 37.5%  2:20:05 left, 3 failing"},
        {32, "volscan: 37.5%, 3 failing"},
    };
    for (const Narrow& n : narrow) {
        char text[256];
        ProgText(p, 1465135938u, 3, 5043000, text, sizeof text, n.columns);
        EXPECT_STREQ(text, n.text) << n.columns;
        EXPECT_LT(std::strlen(text), n.columns);
    }
}

// A run whose flow waits on one long request still has its line shown,
// again and again, by the line's own thread; the end wipes it, and nothing
// comes after.
TEST(Progress, TheLineRunsOnWhileTheRunWaits) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    dup2(fds[1], 2);
    close(fds[1]);
    std::string got;
    const std::string line = "\rvolscan: 0.7%  7 of 1000 reads";
    auto times = [&] {
        size_t n = 0;
        for (size_t at = 0; (at = got.find(line, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    {
        Progress p;
        ProgStart(&p, "volscan", 1000, true, true, true);
        ProgStep(&p, 7, 1);  // and then the flow waits
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (times() < 2 && std::chrono::steady_clock::now() < deadline) {
            pollfd pf{fds[0], POLLIN, 0};
            char buf[512];
            if (poll(&pf, 1, 1000) > 0) {
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0) got.append(buf, size_t(n));
            }
        }
        ProgEnd(&p);
    }
    dup2(saved, 2);
    close(saved);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(fds[0]);
    EXPECT_GE(times(), 2u) << got;
    EXPECT_NE(got.find(", 1 failing"), std::string::npos) << got;
    // The last thing written is the wipe: CR, spaces, CR.
    ASSERT_FALSE(got.empty());
    const size_t cr = got.rfind('\r', got.size() - 2);
    ASSERT_NE(cr, std::string::npos);
    EXPECT_EQ(got.back(), '\r');
    EXPECT_EQ(got.find_first_not_of(' ', cr + 1), got.size() - 1) << got;
}

}  // namespace
