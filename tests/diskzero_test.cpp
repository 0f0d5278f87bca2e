// The built diskzero as a real process on image files and loop devices.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <regex>

#include "tests/support/run.h"

namespace {

const std::string kExe = DISKZERO_EXE;
const std::regex kReport(R"( *\d+\.\d{3} s, physical I/O was: *\d+\.\d{3} KB/s\r\n)");

std::string Confirm(unsigned disk) {
    return "About to wipe physical disk " + std::to_string(disk) + "\r\nAre you sure? [y/n]: ";
}
const std::string kDisplayQ = "Display sector numbers? [y/n]: ";

bool AllBytes(const std::string& s, char c) { return s.find_first_not_of(c) == std::string::npos; }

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
                             "Drive parameters: 1 cylinders, 64 heads, 32 sectors/track\r\n"
                             "Drive capacity: 1 MBytes\r\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(r.out.substr(head.size()), kReport)) << r.out;
    const std::string after = t::ReadFile(b);
    EXPECT_TRUE(AllBytes(after.substr(0, 2048 * 512), '\0'));
    EXPECT_EQ(after.substr(2048 * 512), std::string(300, '\xff'));
    EXPECT_TRUE(AllBytes(t::ReadFile(a), '\xff'));
}

TEST_F(Diskzero, ATailTheGeometryCannotCoverStaysAsItWas) {
    t::MakeImage(a, 65537ull * 512, 0xFF);  // 65537 sectors: prime, beyond one field
    env = {{"OS2_PHYSICAL_DISKS", a}};
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "0\nY\ny\n");
    EXPECT_EQ(r.exitCode, 0);
    std::vector<unsigned long> seen = t::ProgressNumbers(r.out, "Clearing");
    ASSERT_EQ(seen.size(), 65536u);
    EXPECT_EQ(seen.back(), 65535u);
    EXPECT_TRUE(r.out.ends_with("\rClearing sector      65535..."));
    EXPECT_EQ(r.out.find("KB/s"), std::string::npos);
    const std::string after = t::ReadFile(a);
    EXPECT_TRUE(AllBytes(after.substr(0, 65536 * 512), '\0'));
    EXPECT_TRUE(AllBytes(after.substr(65536 * 512), '\xff'));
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

TEST_F(Diskzero, EndOfInputAtEachQuestionOpensNothing) {
    t::MakeImage(a, 64 * 512, -1);
    const std::string before = t::ReadFile(a);
    env = {{"OS2_PHYSICAL_DISKS", a}};
    const std::string count = "Number of physical harddisks: 1\r\n", diskQ = "Which disk to wipe? [0-0]: ";
    struct Case {
        std::string input, shown;
    } cases[] = {{"", count + diskQ},
                 {"0\n", count + diskQ + Confirm(0)},
                 {"0\ny\n", count + diskQ + Confirm(0) + kDisplayQ},
                 {"0\nq\ny\nz\n", count + diskQ + Confirm(0) + Confirm(0) + kDisplayQ + kDisplayQ}};
    for (t::Stdin kind : {t::Stdin::Pipe, t::Stdin::File, t::Stdin::DevNull}) {
        for (const Case& c : cases) {
            if (kind == t::Stdin::DevNull && !c.input.empty()) continue;
            SCOPED_TRACE(c.input);
            auto r = t::Run(kExe, {}, env, kind, c.input);
            EXPECT_EQ(r.out, c.shown + "\r\nNo answer: end of input\r\n");
            EXPECT_EQ(r.exitCode, 38);
        }
    }
    auto stuck = t::Run(kExe, {}, env, t::Stdin::File, "zero\n");
    EXPECT_EQ(stuck.out, count + diskQ + "\r\nNo answer: the input cannot be read as a number\r\n");
    EXPECT_EQ(stuck.exitCode, 13);
    EXPECT_EQ(t::ReadFile(a), before);
}

TEST_F(Diskzero, NoDisksOnlyCounts) {
    auto r = t::Run(kExe, {}, {}, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_EQ(r.out, "Number of physical harddisks: 0\r\n");
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(Diskzero, OpenFailureNamesDiskAndCode) {
    env = {{"OS2_PHYSICAL_DISKS", dir.File("missing.img")}};
    auto r = t::Run(kExe, {}, env, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_EQ(r.out, "Number of physical harddisks: 1\r\nWhich disk to wipe? [0-0]: " + Confirm(0) + kDisplayQ +
                         "\r\nPDskOpen(0,) - rc 15\r\n");
    EXPECT_EQ(r.exitCode, 15);
}

class DiskzeroRoot : public Diskzero {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    }
};

TEST_F(DiskzeroRoot, WipesLoopDevicesOf512And4096ByteSectors) {
    for (unsigned sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        t::MakeImage(a, 2 << 20, 0xFF);
        t::LoopDevice loop(a, sectorSize);
        ASSERT_TRUE(loop.ok());
        auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", loop.path()}}, t::Stdin::Pipe, "0\ny\nn\n");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("Drive capacity: 2 MBytes\r\n"), std::string::npos);
        EXPECT_TRUE(AllBytes(t::ReadFile(a), '\0'));
    }
}

// A disk that fills up part-way: a sparse image on a small tmpfs. Sectors that
// already hold data can be written; the first write into the hole past the
// free space fails with ENOSPC.
TEST_F(DiskzeroRoot, StopsAtTheFirstFailingWrite) {
    const std::string mnt = dir.File("small");
    ASSERT_EQ(system(("mkdir -p '" + mnt + "'").c_str()), 0);
    if (mount("dasdtools", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string img = mnt + "/disk.img";
    t::MakeImage(img, 256 * 1024, 0xAB);  // data at the start
    ASSERT_EQ(truncate(img.c_str(), 4 << 20), 0);  // a hole up to 4 MiB
    const std::string before = t::ReadFile(img);

    auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", img}}, t::Stdin::Pipe, "0\ny\nn\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\r\n\tPDskWrite\((\d+)\) failed - rc 112\r\n)"))) << r.out;
    const size_t k = std::stoul(m[1].str());
    EXPECT_TRUE(std::regex_match(m.suffix().str(), kReport));
    EXPECT_EQ(r.exitCode, 112);
    EXPECT_GT(k, 512u);  // the data part and some of the hole were written
    const std::string after = t::ReadFile(img);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(AllBytes(after.substr(0, k * 512), '\0'));
    EXPECT_EQ(after.substr(k * 512), before.substr(k * 512));
}

}  // namespace
