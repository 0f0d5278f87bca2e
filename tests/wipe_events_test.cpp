// A newcomer to a disk being wiped stops the wipe at once, where the kernel's
// lease does not guard it: told by the kernel (an open of the device's node,
// a new loop device over its bytes, an open of an image held back until the
// wipe let go), not found by a later look. What the newcomer writes ahead of
// the wipe is never zeroed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "tests/support/run.h"

namespace {

const std::string kExe = DISKZERO_EXE;
constexpr size_t kDisk = 256 << 20;  // more than the writes in flight ahead of the wipe
constexpr size_t kMarkerAt = kDisk - (1 << 20);
const std::string kMarker(4096, 'M');

bool AllBytes(const std::string& s, char c) { return s.find_first_not_of(c) == std::string::npos; }

bool WriteMarker(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, kMarker.data(), kMarker.size(), off_t(kMarkerAt)) == ssize_t(kMarker.size()) &&
                    fsync(fd) == 0;
    close(fd);
    return ok;
}

TEST(WipeEvents, ANewcomerIsToldAtOnceAndWhatItWritesAheadStays) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    enum class Route { WriterOnTheDevice, LoopOverTheFile, WriterBesideAReader };
    struct Case {
        const char* name;
        Route route;
        const char* reason;  // the reason line, a pattern
    } cases[] = {
        {"a writer opens the loop device", Route::WriterOnTheDevice, "loop[0-9]+ is open for writing by .*"},
        {"a loop device set up over the disk's file", Route::LoopOverTheFile,
         "loop[0-9]+ .*(was set up during the wipe|stacked on it)"},
        {"a writer opens an image a reader holds", Route::WriterBesideAReader,
         ".*/disk.img is being opened by sh \\(PID [0-9]+\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t::TempDir dir("/var/tmp");
        const std::string image = dir.File("disk.img");
        t::MakeImage(image, kDisk, -1);
        const std::string before = t::ReadFile(image);
        std::unique_ptr<t::LoopDevice> disk, newcomer;
        pid_t reader = -1, writer = -1;
        if (c.route == Route::WriterBesideAReader) {
            // A reader the lease cannot be had beside: the wipe goes on
            // without it, and says so.
            reader = t::Spawn({"sh", "-c", "exec 3<'" + image + "'; exec sleep 600"});
            ASSERT_GT(reader, 0);
            for (int i = 0; i < 4000 && t::Shell("ls -l /proc/" + std::to_string(reader) + "/fd | grep -F " + image)
                                            .empty();
                 ++i) {}
        } else {
            disk = std::make_unique<t::LoopDevice>(image);
            ASSERT_TRUE(disk->ok());
        }
        const std::string name = disk ? disk->path() : image;
        // With sector numbers shown, the wipe stops at the full pipe after
        // its first track, while the newcomer comes and writes.
        t::LiveRun run(kExe, {{"OS2_PHYSICAL_DISKS", name}}, "0\ny\ny\n");
        ASSERT_TRUE(run.AwaitBlockedWrite());
        switch (c.route) {
        case Route::WriterOnTheDevice: {
            const int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, kMarker.data(), kMarker.size(), off_t(kMarkerAt)), ssize_t(kMarker.size()));
            ASSERT_EQ(fsync(fd), 0);
            // Kept open while the wipe goes on: closed once it ended.
            run.ReadUntil("Disk 0 is in use");
            close(fd);
            break;
        }
        case Route::LoopOverTheFile:
            newcomer = std::make_unique<t::LoopDevice>(image);
            ASSERT_TRUE(newcomer->ok());
            ASSERT_TRUE(WriteMarker(newcomer->path()));
            break;
        case Route::WriterBesideAReader:
            // Its open is held until the wipe has stopped; then it writes.
            writer = t::Spawn({"sh", "-c",
                               "exec 3<>'" + image + "' && printf '%s' '" + kMarker + "' | dd of='" + image +
                                   "' bs=4096 seek=" + std::to_string(kMarkerAt / 4096) +
                                   " conv=notrunc,fsync status=none"});
            ASSERT_GT(writer, 0);
            break;
        }
        const int status = run.Finish();
        if (writer > 0) {
            EXPECT_EQ(t::Wait(writer, 60), 0);
        }
        if (reader > 0) {
            kill(reader, SIGKILL);
            waitpid(reader, nullptr, 0);
        }
        newcomer.reset();
        disk.reset();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 32);
        const std::string& got = run.got();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got, m,
                                      std::regex("\r\nInterrupted: sectors from ([0-9]+) on are not known to be "
                                                 "zero\r\nDisk 0 is in use: (.*)\r\n$")))
            << got.substr(got.size() - std::min<size_t>(got.size(), 300));
        EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(c.reason))) << m[2];
        const size_t k = std::stoul(m[1].str());
        ASSERT_LT(k * 512, kMarkerAt);
        std::string expected = before;
        expected.replace(kMarkerAt, kMarker.size(), kMarker);
        const std::string after = t::ReadFile(image);
        EXPECT_TRUE(AllBytes(after.substr(0, k * 512), '\0'));
        EXPECT_TRUE(after.substr(k * 512) == expected.substr(k * 512)) << "bytes from sector " << k << " changed";
    }
}

}  // namespace
