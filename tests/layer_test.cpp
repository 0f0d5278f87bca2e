// The Linux implementation of the OS/2 services on real image files and loop
// devices: both counting modes, alignment, sizes, locks, the drive map, the
// disk list, the derived geometry and the track requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <fstream>
#include <set>
#include <thread>

#include "os2/linux/codes/codes.h"
#include "os2/linux/drives/drives.h"
#include "os2/linux/inuse/inuse.h"
#include "os2/linux/procfs/procfs.h"
#include "os2/linux/services/services.h"
#include "os2/linux/syscalls.h"
#include "os2/linux/sysfs/sysfs.h"
#include "os2/os2.h"
#include "tests/support/faulty.h"
#include "tests/support/run.h"
#include "tests/support/sysfs.h"

namespace {

constexpr ULONG kMode = 0xB320;  // whole volume, uncached, read-only, deny write

HFILE OpenDrive(char letter, ULONG mode = kMode, APIRET expect = 0) {
    char name[3] = {letter, ':', 0};
    HFILE h = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(name, &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, mode, nullptr), expect);
    return h;
}

void SectorMode(HFILE h) {
    ULONG sig = 0xDEADFACE, plen = 4, dlen = 0;
    ASSERT_EQ(DosFSCtl(nullptr, 0, &dlen, &sig, 4, &plen, 0x9014, nullptr, h, FSCTL_HANDLE), 0u);
}

ULONG Size(HFILE h) {
    FILESTATUS3 fs{};
    EXPECT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &fs, sizeof fs), 0u);
    return fs.cbFile;
}

std::string ReadAt(HFILE h, ULONG pos, ULONG len, ULONG unit, APIRET expect = 0, size_t misalign = 0) {
    alignas(4096) static char buf[65536 + 4096];
    ULONG reached = 0, moved = 0;
    EXPECT_EQ(DosSetFilePtr(h, LONG(pos), FILE_BEGIN, &reached), 0u);
    EXPECT_EQ(reached, pos);
    APIRET rc = DosRead(h, buf + misalign, len, &moved);
    EXPECT_EQ(rc, expect);
    if (rc) return {};
    return std::string(buf + misalign, moved * unit);
}

// The read-ahead of this process's opens: "on" is the default (the variable
// unset), "off" switches it off.
void SetReadAhead(const std::string& mode) {
    if (mode == "off")
        setenv("OS2_READAHEAD", "off", 1);
    else
        unsetenv("OS2_READAHEAD");
}

class Layer : public ::testing::Test {
protected:
    void SetUp() override {
        t::MakeImage(image, 2048 * 512 + 300, -1);
        setenv("OS2_DRIVE_D", image.c_str(), 1);
        setenv("OS2_DRIVE_Q", "", 1);
        setenv("OS2_PHYSICAL_DISKS", "", 1);
    }
    void TearDown() override {
        unsetenv("OS2_DRIVE_D");
        unsetenv("OS2_DRIVE_Q");
        unsetenv("OS2_PHYSICAL_DISKS");
    }
    t::TempDir dir;
    std::string image = dir.File("d.img");
};

TEST_F(Layer, SectorModeCountsSectors) {
    HFILE h = OpenDrive('D');
    SectorMode(h);
    EXPECT_EQ(Size(h), 2048u);
    EXPECT_EQ(ReadAt(h, 5, 1, 512), t::SectorPattern(5));
    EXPECT_EQ(ReadAt(h, 2046, 2, 512), t::SectorPattern(2046) + t::SectorPattern(2047));
    EXPECT_EQ(ReadAt(h, 7, 1, 512, 0, 1), t::SectorPattern(7));  // a buffer off alignment
    EXPECT_EQ(ReadAt(h, 2048, 1, 512), "");                      // the end moves nothing
    ULONG pos = 0;
    EXPECT_EQ(DosSetFilePtr(h, 0, FILE_CURRENT, &pos), 0u);
    EXPECT_EQ(pos, 2048u);
    EXPECT_EQ(DosClose(h), 0u);
    EXPECT_EQ(DosClose(h), ERROR_INVALID_HANDLE);
}

TEST_F(Layer, ByteModeCountsBytes) {
    HFILE h = OpenDrive('d');
    EXPECT_EQ(Size(h), 2048u * 512 + 300);
    EXPECT_EQ(ReadAt(h, 9 * 512, 512, 1), t::SectorPattern(9));
    EXPECT_EQ(ReadAt(h, 3 * 512 + 10, 100, 1), t::SectorPattern(3).substr(10, 100));
    EXPECT_EQ(ReadAt(h, 2048 * 512, 512, 1), t::ReadFile(image).substr(2048 * 512));  // the part sector
    EXPECT_EQ(DosClose(h), 0u);
}

TEST_F(Layer, OpenRefusals) {
    OpenDrive('Q', kMode, ERROR_INVALID_DRIVE);  // set but empty
    setenv("OS2_DRIVE_Q", dir.File("missing.img").c_str(), 1);
    OpenDrive('Q', kMode, ERROR_INVALID_DRIVE);
    setenv("OS2_DRIVE_Q", dir.path().c_str(), 1);  // a directory is no drive
    OpenDrive('Q', kMode, ERROR_INVALID_DRIVE);
    // Paths that lead nowhere: no device there either.
    const std::string loop = dir.File("loop");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    for (const std::string& path : {loop, image + "/x", dir.File(std::string(300, 'n')), std::string("/dev/null/x")}) {
        SCOPED_TRACE(path);
        setenv("OS2_DRIVE_Q", path.c_str(), 1);
        OpenDrive('Q', kMode, ERROR_INVALID_DRIVE);
    }
    HFILE h = 0;
    ULONG a = 0;
    EXPECT_EQ(DosOpen("DD", &h, &a, 0, 0, 1, kMode, nullptr), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosOpen("D:", &h, &a, 0, 0, 1, 0x0020, nullptr), ERROR_NOT_SUPPORTED);
}

TEST_F(Layer, ReadOnlyHandleRefusesWrites) {
    HFILE h = OpenDrive('D');
    char buf[512] = {};
    ULONG moved = 0;
    EXPECT_EQ(DosWrite(h, buf, 512, &moved), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosClose(h), 0u);
    EXPECT_EQ(t::ReadFile(image).substr(0, 512), t::SectorPattern(0));
}

// A file system that refuses O_DIRECT (made so here with a seccomp filter,
// as tmpfs did before Linux 6.6): the drive opens buffered and reads.
TEST_F(Layer, AFileSystemWithoutDirectIoFallsBackToBufferedIo) {
    EXPECT_EXIT(
        {
            if (!t::RefuseDirectOpens()) {
                std::fprintf(stderr, "no seccomp");
                _exit(1);
            }
            HFILE h = 0;
            ULONG action = 0;
            const APIRET rc = DosOpen("D:", &h, &action, 0, 0, 1, kMode, nullptr);
            lx::HandleView view;
            const bool open = rc == NO_ERROR && lx::Inspect(h, &view);
            std::string got;
            if (open) {
                SectorMode(h);
                got = ReadAt(h, 63, 1, 512);
            }
            // Opened, without direct I/O (no alignment to keep), and reads.
            const bool ok = open && view.align == 1 && got == t::SectorPattern(63);
            std::fprintf(stderr, "%s", ok ? "" : "not buffered");
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST_F(Layer, DenyWriteAndDriveLockUseAdvisoryLocks) {
    int other = open(image.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // a writer at work
    OpenDrive('D', kMode, ERROR_SHARING_VIOLATION);
    ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);  // another reader
    HFILE h = OpenDrive('D');
    UCHAR p = 0, d = 0;
    ULONG pl = 1, dl = 1;
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_DISK, DSK_LOCKDRIVE, &p, 1, &pl, &d, 1, &dl), ERROR_DRIVE_LOCKED);
    ASSERT_EQ(flock(other, LOCK_UN), 0);
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_DISK, DSK_LOCKDRIVE, &p, 1, &pl, &d, 1, &dl), 0u);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_DISK, DSK_UNLOCKDRIVE, &p, 1, &pl, &d, 1, &dl), 0u);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);                                       // readers may share again
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);                                      // writers still may not
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_DISK, DSK_UNLOCKDRIVE, &p, 1, &pl, &d, 1, &dl), 0u);  // twice is fine
    EXPECT_EQ(DosClose(h), 0u);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

// The descriptors an open holds (the device, a read-ahead's ring) all go
// with the close,
// and none stays behind an open that was refused after the device was
// opened (here by another process's lock) or a disk refused as in use.
TEST_F(Layer, OpensAndRefusalsLeaveNoDescriptorOpen) {
    // Counted in this process, so no helper's own descriptors are counted.
    auto count = [] { return lx::sysfs::Entries("/proc/self/fd").size(); };
    setenv("OS2_PHYSICAL_DISKS", image.c_str(), 1);
    const int locker = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locker, 0);
    const size_t before = count();
    for (int i = 0; i < 20; ++i) {
        HFILE h = OpenDrive('D');  // read-only and direct: with its read-ahead
        EXPECT_EQ(ReadAt(h, 0, 512, 1).size(), 512u);
        EXPECT_EQ(DosClose(h), 0u);
        USHORT disk = 0;
        char name[] = "1:";
        ASSERT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &disk, 2, name, 3), 0u);  // writable and direct
        EXPECT_EQ(DosPhysicalDisk(INFO_FREEIOCTLHANDLE, nullptr, 0, &disk, 2), 0u);
        ASSERT_EQ(flock(locker, LOCK_EX | LOCK_NB), 0);
        OpenDrive('D', kMode, ERROR_SHARING_VIOLATION);  // the device opened, then the lock refused
        ASSERT_EQ(flock(locker, LOCK_UN), 0);
    }
    EXPECT_EQ(count(), before);
    close(locker);

    // A read-only disk is refused at the open, its descriptor just opened.
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << "the read-only disk: " << why;
    t::LoopDevice loop(image, 512, true, false, true);
    ASSERT_TRUE(loop.ok());
    setenv("OS2_PHYSICAL_DISKS", loop.path().c_str(), 1);
    const size_t withLoop = count();
    for (int i = 0; i < 20; ++i) {
        USHORT disk = 0;
        char name[] = "1:";
        EXPECT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &disk, 2, name, 3), ERROR_WRITE_PROTECT);
    }
    EXPECT_EQ(count(), withLoop);
}

// Deny-write on a free block device claims it: mkfs and mount are kept out
// while the drive is open. A mounted device cannot be claimed, and the drive
// still opens beside the file system.
TEST_F(Layer, DenyWriteClaimsAFreeBlockDevice) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    t::MakeImage(image, 8 << 20, 0);
    t::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    setenv("OS2_DRIVE_D", loop.path().c_str(), 1);
    {
        HFILE h = OpenDrive('D');
        EXPECT_FALSE(t::MakeExt4(loop.path())) << "mkfs ran while the drive was open";
        EXPECT_EQ(Size(h), 16384u * 512);  // byte mode: still open and working
        EXPECT_EQ(DosClose(h), 0u);
    }
    ASSERT_TRUE(t::MakeExt4(loop.path()));
    {
        HFILE h = OpenDrive('D');
        t::Mounted refused(loop.path(), dir.File("m1"), "ext4");
        EXPECT_FALSE(refused.ok()) << "mounted while the drive was open";
        EXPECT_EQ(DosClose(h), 0u);
    }
    t::Mounted fs(loop.path(), dir.File("m2"), "ext4");
    ASSERT_TRUE(fs.ok());
    HFILE h = OpenDrive('D');
    SectorMode(h);
    EXPECT_EQ(ReadAt(h, 0, 1, 512).size(), 512u);
    EXPECT_EQ(DosClose(h), 0u);
}

// Sequential reads served from the read-ahead windows bring each sector's own
// bytes, across window boundaries, after jumps back and forth, and at the end
// of the device; so do the same reads with read-ahead off.
TEST_F(Layer, ReadAheadServesEachSectorsOwnBytes) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    constexpr ULONG kSectors = 6000;  // not a whole number of windows
    t::MakeImage(image, kSectors * 512ull, -1);
    for (const char* ra : {"on", "off"}) {
        for (unsigned sectorSize : {0u, 512u, 4096u}) {  // 0: the image file itself
            SCOPED_TRACE(std::string(ra) + " " + std::to_string(sectorSize));
            SetReadAhead(ra);
            std::unique_ptr<t::LoopDevice> loop;
            if (sectorSize) {
                loop = std::make_unique<t::LoopDevice>(image, sectorSize);
                ASSERT_TRUE(loop->ok());
                setenv("OS2_DRIVE_D", loop->path().c_str(), 1);
            }
            HFILE h = OpenDrive('D');
            SectorMode(h);
            ASSERT_EQ(Size(h), kSectors);
            auto scan = [&](ULONG from, ULONG to) {
                for (ULONG s = from; s < to; ++s) ASSERT_EQ(ReadAt(h, s, 1, 512), t::SectorPattern(s)) << s;
            };
            scan(0, 3000);
            scan(100, 200);  // a jump back
            scan(4500, kSectors);
            scan(2999, 4600);
            EXPECT_EQ(ReadAt(h, kSectors, 1, 512), "");  // past the end: nothing moves
            EXPECT_EQ(DosClose(h), 0u);
            setenv("OS2_DRIVE_D", image.c_str(), 1);
        }
    }
    unsetenv("OS2_READAHEAD");
}

// Reads every sector of drive D: one by one and compares each with its
// pattern, or, for a bad one, with failure 23: "" when all match, else the
// first that does not. Plain code, no assertions, so that a child process
// can run it too.
std::string ScanAgainst(ULONG sectors, const std::set<ULONG>& bad) {
    char name[3] = {'D', ':', 0};
    HFILE h = 0;
    ULONG action = 0, sig = 0xDEADFACE, plen = 4, dlen = 0;
    if (DosOpen(name, &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, kMode, nullptr) != 0) return "open failed";
    std::string mismatch;
    if (DosFSCtl(nullptr, 0, &dlen, &sig, 4, &plen, 0x9014, nullptr, h, FSCTL_HANDLE) != 0) mismatch = "no sector mode";
    alignas(4096) static char buf[512];
    for (ULONG s = 0; s < sectors && mismatch.empty(); ++s) {
        ULONG reached = 0, moved = 0;
        DosSetFilePtr(h, LONG(s), FILE_BEGIN, &reached);
        const APIRET rc = DosRead(h, buf, 1, &moved);
        const bool ok = bad.count(s) ? rc == 23 : rc == 0 && moved == 1 && std::string(buf, 512) == t::SectorPattern(s);
        if (!ok) mismatch = "sector " + std::to_string(s) + ": rc " + std::to_string(rc);
    }
    DosClose(h);
    return mismatch;
}

// Around sectors that really fail (an nbdkit rescue-map rig), the windows
// read again in pieces still bring every good sector its own bytes, and each
// bad one its own failure: at a window's first and last sector, across a
// piece boundary, in windows read ahead behind a failed one, and at the end.
// The same holds where the kernel refuses io_uring, as some container
// runtimes' seccomp profiles do, and the windows are read with pread.
TEST_F(Layer, ReadAheadAroundBadSectorsServesGoodBytesAndEachFailure) {
    std::string why;
    if (!t::CanUseFaultRig(&why)) GTEST_SKIP() << why;
    constexpr ULONG kSectors = 9000;
    const std::vector<t::BadRange> bad = {{0, 1}, {15, 3}, {2047, 2}, {2100, 1}, {3000, 40}, {5000, 1}, {8999, 1}};
    std::set<ULONG> badSet;
    for (const auto& b : bad)
        for (ULONG s = ULONG(b.first); s < b.first + b.count; ++s) badSet.insert(s);
    t::MakeImage(image, kSectors * 512ull, -1);
    const std::string map = dir.File("disk.map");
    t::WriteRescueMap(map, kSectors, bad);
    t::FaultyDisk disk(dir.path(), image, {"--filter=ddrescue", "ddrescue-mapfile=" + map});
    ASSERT_TRUE(disk.ok());
    t::LoopDevice loop(disk.file());
    ASSERT_TRUE(loop.ok());
    SetReadAhead("on");
    for (const std::string& dev : {disk.file(), loop.path()}) {
        SCOPED_TRACE(dev);
        setenv("OS2_DRIVE_D", dev.c_str(), 1);
        EXPECT_EQ(ScanAgainst(kSectors, badSet), "");
        EXPECT_EXIT(
            {
                const std::string r = t::RefuseIoUring() ? ScanAgainst(kSectors, badSet) : "no seccomp";
                std::fprintf(stderr, "%s", r.c_str());
                _exit(r.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "^$");
        // The kernel refuses a submission while a failed window's blocks are
        // queued (64 at a time: the first even blocks of its split):
        // the ring is given up, and those blocks are read again the
        // ordinary way, not taken for bad.
        EXPECT_EXIT(
            {
                const std::string r = t::FailIoUringEnter(EAGAIN, 64) ? ScanAgainst(kSectors, badSet) : "no seccomp";
                std::fprintf(stderr, "%s", r.c_str());
                _exit(r.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "^$");
        // Every submission interrupted, for ever: the ring is given up after
        // a bounded number of tries, and the scan ends.
        EXPECT_EXIT(
            {
                alarm(120);
                const std::string r = t::FailIoUringEnter(EINTR) ? ScanAgainst(kSectors, badSet) : "no seccomp";
                std::fprintf(stderr, "%s", r.c_str());
                _exit(r.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "^$");
    }
    // A ring whose probe says it cannot read (kernels before 5.6 fail every
    // read request with EINVAL): the read-ahead goes without the ring.
    {
        lx::TheMachine().RingTransfersAs([](void*) { return false; });
        setenv("OS2_DRIVE_D", loop.path().c_str(), 1);
        EXPECT_EQ(ScanAgainst(kSectors, badSet), "");
        lx::TheMachine().RingTransfersAs(nullptr);
    }
    unsetenv("OS2_READAHEAD");
    setenv("OS2_DRIVE_D", image.c_str(), 1);
}

// OS2_READAHEAD: the usual spellings of off, in any case, switch the
// read-ahead off; anything else leaves it on.
TEST_F(Layer, ReadAheadSwitchSpellings) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"off", false},      {"OFF", false}, {"Off", false},   {"0", false},     {"no", false},
                 {"No", false},       {"n", false},   {"false", false}, {"FALSE", false}, {"disable", false},
                 {"Disabled", false}, {"on", true},   {"1", true},      {"yes", true},    {"", true}};
    // A handle without direct I/O has none either way: the image must be
    // where direct I/O works for the switch to show.
    const int direct = open(image.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (direct < 0) GTEST_SKIP() << "the image's file system takes no direct I/O";
    close(direct);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("OS2_READAHEAD", c.value, 1);
        HFILE h = OpenDrive('D');
        lx::HandleView view;
        ASSERT_TRUE(lx::Inspect(h, &view));
        EXPECT_GT(view.align, 1u);
        EXPECT_EQ(view.readAhead, c.on);
        EXPECT_EQ(DosClose(h), 0u);
    }
    unsetenv("OS2_READAHEAD");
}

TEST_F(Layer, DoorCommandsOnSomethingElseAreNotSupported) {
    HFILE h = OpenDrive('D');
    UCHAR lock[5] = {'C', 'D', '0', '1', 1}, eject[4] = {'C', 'D', '0', '1'};
    ULONG l5 = 5, l4 = 4;
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_CDROMDISK, CDROMDISK_LOCKDOOR, lock, 5, &l5, nullptr, 0, nullptr),
              ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_CDROMDISK, CDROMDISK_EJECTDISK, eject, 4, &l4, nullptr, 0, nullptr),
              ERROR_NOT_SUPPORTED);
    UCHAR bad[5] = {'C', 'D', '0', '2', 1}, cmd2[5] = {'C', 'D', '0', '1', 2};
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_CDROMDISK, CDROMDISK_LOCKDOOR, bad, 5, &l5, nullptr, 0, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_CDROMDISK, CDROMDISK_LOCKDOOR, cmd2, 5, &l5, nullptr, 0, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_CDROMDISK, CDROMDISK_EJECTDISK, lock, 5, &l5, nullptr, 0, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(h), 0u);
}

// Every disk gets a geometry whose tracks are large and a whole number of its
// blocks, and whose product covers it: exactly where a large track allows it,
// else reaching past the end by less than a cylinder.
TEST(Geometry, LargeTracksOfWholeBlocksCoverTheDisk) {
    struct Case {
        uint64_t sectors;
        uint32_t block;
        bool exact;
    } cases[] = {
        {2048, 1, true},
        {2048, 8, true},
        {100ull * 2048, 1, true},
        {65535ull * 2048, 8, true},
        {3907029168ull, 8, true},  // 2 TB
        {2 * 65537, 1, false},
        {65537, 1, false},
        {500118192ull, 8, false},  // 500 GB
        {937703088ull, 8, false},  // 480 GB
        {468862128ull, 8, false},  // 240 GB
        {4294967295ull, 1, false},
        {4294967291ull, 1, false},
        {12345, 1, true},
        {1ull << 32, 8, true},
        {6442450944ull, 8, true},  // 3 TiB: beyond 32-bit sector numbers, described whole
        {28, 8, false},
        {64, 1, true},
        {1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sectors << " sectors, blocks of " << c.block);
        const lx::Geometry g = lx::DeriveGeometry(c.sectors, c.block);
        ASSERT_TRUE(g.cylinders >= 1 && g.heads >= 1 && g.sectors >= 1);
        const uint64_t covered = uint64_t(g.cylinders) * g.heads * g.sectors;
        EXPECT_EQ(g.sectors % c.block, 0u);
        if (c.sectors > 256) {
            EXPECT_GE(g.sectors, 256u);
            EXPECT_LE(g.sectors, 4096u);
        }
        EXPECT_GE(covered, c.sectors);
        EXPECT_LT(covered - c.sectors, uint64_t(g.heads) * g.sectors);
        EXPECT_EQ(covered == c.sectors, c.exact);
        // A disk within 32-bit sector numbers keeps a product within them
        // wherever a cylinder allows it.
        if (c.sectors <= 0xFFFFFFFFull - 65535ull * 4096) {
            EXPECT_LE(covered, 0xFFFFFFFFull);
        }
    }
    // Familiar head counts where they cost nothing: 1 GiB, 16 heads.
    const lx::Geometry gib = lx::DeriveGeometry(1ull << 21, 8);
    EXPECT_EQ(gib.heads, 16);
    EXPECT_EQ(gib.sectors, 4096);
    EXPECT_EQ(lx::DeriveGeometry(0, 1).cylinders, 0);
}

// Letters as OS/2 gives them: the first primary partition of each disk, then
// the logical drives disk by disk, then the other primaries, then the optical
// drives. Here sysfs alone tells the kinds (the devices cannot be read).
TEST(DriveMap, MachineScanGivesLettersInTheOs2Order) {
    t::TempDir dir;
    t::FakeSysfs sys(dir.path());
    sys.Disk("sdb", "8:16");  // no partition table
    sys.Disk("sda", "8:0");   // MBR: a primary, an extended container, two logical drives
    sys.Partition("sda", "sda1", "8:1", 1, 2048, 2048);
    sys.Partition("sda", "sda2", "8:2", 2, 4096, 2);
    sys.Partition("sda", "sda10", "8:10", 10, 10240, 4096);
    sys.Partition("sda", "sda5", "8:5", 5, 4098, 4096);
    sys.Disk("sdc", "8:32");  // GPT: six primaries
    for (int i = 1; i <= 6; ++i) sys.Partition("sdc", "sdc" + std::to_string(i), "8:" + std::to_string(32 + i), i);
    sys.Disk("sdd", "8:48", 65536, 4096);  // MBR on 4096-byte sectors: the container is one block, 8 units
    sys.Partition("sdd", "sdd1", "8:49", 1, 2048, 8192);
    sys.Partition("sdd", "sdd2", "8:50", 2, 16384, 8);
    sys.Partition("sdd", "sdd5", "8:53", 5, 16400, 8192);
    sys.Disk("loop0", "7:0", 2048, 0, false);
    sys.Disk("zram0", "252:0");
    sys.Disk("sr0", "11:0");
    sys.Disk("fd0", "2:0");
    lx::MachineDrives m = lx::ScanMachine(sys.root(), dir.File("dev"));
    const std::string d = dir.File("dev") + "/";
    EXPECT_EQ(m.disks, (std::vector<std::string>{d + "sda", d + "sdb", d + "sdc", d + "sdd"}));
    const std::vector<std::string> letters = lx::AssignLetters(m);
    const std::vector<std::string> expected = {d + "fd0",  "",          d + "sda1", d + "sdb",  d + "sdc1", d + "sdd1",
                                               d + "sda5", d + "sda10", d + "sdd5", d + "sdc2", d + "sdc3", d + "sdc4",
                                               d + "sdc5", d + "sdc6",  d + "sr0",  ""};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(letters[i], expected[i]) << char('A' + i);
}

// The in-use rules on a machine of the test's own, for what no loop device
// here can make: device-mapper and md on a disk, an NVMe disk's swap, a
// btrfs mount (an anonymous device, named by its source), and an extended
// partition on a disk of 4096-byte sectors, whose container is one block.
// A proc tree of a test's own under `dir`: the mount table, the swap list
// (its lines under the heading) and the kernel's file systems, by default a
// usual machine's.
std::string FakeProc(const t::TempDir& dir, const std::string& mountinfo, const std::string& swaps,
                     const std::string& filesystems =
                         "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\toverlay\n"
                         "nodev\tfuse\n\text4\n\tbtrfs\n\txfs\n\tvfat\n\tiso9660\n") {
    const std::string proc = dir.File("proc");
    std::filesystem::create_directories(proc + "/self");
    std::ofstream(proc + "/self/mountinfo") << mountinfo;
    std::ofstream(proc + "/swaps") << "Filename\tType\tSize\tUsed\tPriority\n" << swaps;
    if (!filesystems.empty()) std::ofstream(proc + "/filesystems") << filesystems;
    return proc;
}

TEST(InUse, RulesOnAMachineTree) {
    t::TempDir dir;
    t::FakeSysfs sys(dir.path());
    sys.Disk("sdb", "8:16", 65536);
    sys.Partition("sdb", "sdb1", "8:17", 1, 2048, 4096);
    sys.Partition("sdb", "sdb2", "8:18", 2, 8192, 2);  // extended container
    sys.Partition("sdb", "sdb5", "8:21", 5, 8194, 4000);
    sys.Disk("dm-0", "253:0", 4096, 0, false);
    sys.Holder("sdb1", "dm-0");
    sys.Disk("sdc", "8:32", 65536, 4096);
    sys.Partition("sdc", "sdc1", "8:33", 1, 2048, 8192);
    sys.Partition("sdc", "sdc2", "8:34", 2, 16384, 8);  // extended container: one 4096-byte block
    sys.Partition("sdc", "sdc5", "8:37", 5, 16400, 8192);
    sys.Disk("sdd", "8:48", 65536);
    sys.Disk("md0", "9:0", 2048, 0, false);
    sys.Partition("md0", "md0p1", "259:0", 1, 2048);
    sys.Holder("sdd", "md0");
    sys.Disk("nvme0n1", "259:1", 65536);
    sys.Partition("nvme0n1", "nvme0n1p1", "259:2", 1, 2048);
    sys.Disk("sde", "8:64", 65536);
    sys.Partition("sde", "sde1", "8:65", 1, 2048);
    sys.Disk("sdf", "8:80", 65536);
    sys.Partition("sdf", "sdf1", "8:81", 1, 2048, 4096);
    sys.Partition("sdf", "sdf2", "8:82", 2, 8192, 4096);
    sys.Partition("sdf", "sdf3", "8:83", 3, 12288, 4096);  // begins where sdf2 ends
    sys.Disk("sdg", "8:96");
    sys.Disk("sdh", "8:112");  // the second device of the btrfs on sde1
    for (const char* d : {"sde1", "sdh"})
        std::filesystem::create_directories(sys.root() + "/fs/btrfs/5f1c-uuid/devices/" + std::string(d));
    const std::string proc =
        FakeProc(dir,
                 "30 1 8:37 / /srv rw - ext4 /dev/sdc5 rw\n"
                 "31 1 0:45 / /vol rw - btrfs /dev/sde1 rw\n"
                 "32 1 8:81 / /data rw - ext4 /dev/sdf1 rw\n"
                 "34 1 8:83 / /next rw - ext4 /dev/sdf3 rw\n"
                 "33 1 0:46 / /mnt/sdg rw - tmpfs /dev/sdg rw\n"
                 "35 1 0:47 / /ro ro - erofs " + dir.File("fs.img") + " ro\n"
                 "36 1 0:48 / /t rw - tmpfs " + dir.File("other.img") + " rw\n",
                 "/dev/nvme0n1p1 partition 1024 0 -2\n" + dir.File("swapfile") + " file 1024 0 -3\n");
    t::MakeImage(dir.File("swapfile"), 4096, 0);
    t::MakeImage(dir.File("fs.img"), 4096, 0);
    t::MakeImage(dir.File("other.img"), 4096, 0);
    lx::Roots roots;
    roots.sys = sys.root();
    roots.dev = dir.File("dev");  // no nodes: every name is looked up in the tree
    roots.proc = proc;

    struct Case {
        unsigned maj, min;
        const char* why;
    } cases[] = {
        {8, 16, "sdb1 has dm-0 stacked on it"},
        {8, 17, "sdb1 has dm-0 stacked on it"},
        {8, 18, ""},  // the extended partition lies beside sdb1
        {8, 21, ""},
        {8, 32, "sdc5 is mounted on /srv"},
        {8, 34, "sdc5 is mounted on /srv"},  // the container holds sdc5
        {8, 33, ""},
        {8, 48, "sdd has md0 stacked on it"},
        {259, 1, "nvme0n1p1 is in use as swap"},
        {8, 64, "sde1 is mounted on /vol"},
        {8, 80, "sdf1 is mounted on /data"},
        {8, 82, ""},  // sdf1 lies apart, sdf3 begins where it ends: neither overlaps it
        {8, 96, ""},  // a tmpfs named like it stands on no device
        {8, 112, "sdh is mounted on /vol"},
    };
    for (const Case& c : cases) {
        struct stat st {};
        st.st_mode = S_IFBLK | 0600;
        st.st_rdev = makedev(c.maj, c.min);
        EXPECT_EQ(lx::LastingUse(st, "/dev/x", roots), c.why) << c.maj << ":" << c.min;
    }
    // A swap file, and a file system mounted from an image file with no loop
    // device between, by the file's identity. Another file beside them, and
    // one a device-less file system only names, are not in use.
    struct FileCase {
        const char* name;
        const char* why;
    } files[] = {{"swapfile", " is in use as swap"}, {"fs.img", " is mounted on /ro"}, {"other.img", nullptr}};
    for (const FileCase& c : files) {
        struct stat st {};
        ASSERT_EQ(stat(dir.File(c.name).c_str(), &st), 0);
        EXPECT_EQ(lx::LastingUse(st, dir.File(c.name), roots), c.why ? dir.File(c.name) + c.why : "") << c.name;
    }
}

// The member set: what a disk stands on and what stands beside it reaches
// the same bytes. Loop devices over one file or one device, by the range
// each covers; recursion through a loop device over a loop device; a
// partition of a loop device; a backing whose partition is mounted or held.
TEST(InUse, MemberSetOnAMachineTree) {
    t::TempDir dir;
    t::FakeSysfs sys(dir.path());
    const std::string f = dir.File("f.img"), f2 = dir.File("f2.img");
    t::MakeImage(f, 4096, 0);
    t::MakeImage(f2, 4096, 0);
    struct stat fs {
    }, fs2{};
    ASSERT_EQ(stat(f.c_str(), &fs), 0);
    ASSERT_EQ(stat(f2.c_str(), &fs2), 0);
    const uint64_t mib = 1 << 20;
    std::vector<lx::LoopInfo> loops;
    auto loop = [&](const std::string& name, unsigned minor, uint64_t sectors, const struct stat* file, uint64_t rdev,
                    uint64_t offset) {
        sys.Disk(name, "7:" + std::to_string(minor), sectors, 0, false);
        lx::LoopInfo l;
        l.dev = makedev(7, minor);
        l.known = true;
        if (file) l.fileDev = file->st_dev, l.fileIno = file->st_ino, l.file = file == &fs ? f : f2;
        l.rdev = rdev;
        l.offset = offset;
        loops.push_back(l);
    };
    loop("loop1", 1, 32768, &fs, 0, 0);         // f, [0, 16 MiB)
    loop("loop2", 2, 32768, &fs, 0, 0);         // f, [0, 16 MiB), mounted
    loop("loop3", 3, 16384, &fs, 0, 32 * mib);  // f, [32, 40 MiB), mounted
    loop("loop4", 4, 16384, &fs, 0, 20 * mib);  // f, [20, 28 MiB): overlaps neither
    sys.Disk("sdb", "8:16", 65536);
    sys.Partition("sdb", "sdb1", "8:17", 1, 2048, 4096);  // mounted
    sys.Partition("sdb", "sdb2", "8:18", 2, 8192, 8192);
    loop("loop5", 5, 65536, nullptr, makedev(8, 16), 0);          // all of sdb
    loop("loop6", 6, 8192, nullptr, makedev(8, 16), 8192 * 512);  // sdb2's sectors only
    sys.Disk("sdc", "8:32", 65536);
    sys.Partition("sdc", "sdc1", "8:33", 1, 2048, 8192);
    sys.Disk("dm-0", "253:0", 8192, 0, false);
    sys.Holder("sdc1", "dm-0");
    loop("loop9", 9, 8192, nullptr, makedev(8, 33), 0);           // on sdc1, which dm-0 holds
    loop("loop10", 10, 65536, nullptr, makedev(7, 5), 0);         // on loop5, which is on sdb
    loop("loop12", 12, 8192, &fs2, 0, 0);                         // f2, with a partition
    sys.Partition("loop12", "loop12p1", "259:5", 1, 2048, 2048);  // f2's [1, 2 MiB)
    loop("loop13", 13, 2048, &fs2, 0, mib);                       // f2's [1, 2 MiB), mounted
    loop("loop14", 14, 2048, &fs2, 0, 3 * mib);                   // f2's [3, 4 MiB), mounted
    const std::string proc = FakeProc(dir,
                                      "40 1 7:2 / /mnt rw - ext4 /dev/loop2 rw\n"
                                      "41 1 7:3 / /far rw - ext4 /dev/loop3 rw\n"
                                      "42 1 8:17 / /data rw - ext4 /dev/sdb1 rw\n"
                                      "43 1 7:13 / /p rw - ext4 /dev/loop13 rw\n"
                                      "44 1 7:14 / /q rw - ext4 /dev/loop14 rw\n"
                                      "45 1 0:50 / /ssh rw - fuse.sshfs /dev/sdb2 rw\n",
                                      "", "nodev\tsysfs\nnodev\tfuse\n\text4\n\tfuseblk\n");
    lx::Roots roots;
    roots.sys = sys.root();
    roots.dev = dir.File("dev");  // no nodes, and none can be made: nothing of the machine is opened
    roots.proc = proc;

    struct Case {
        unsigned maj, min;
        std::string why;
    } cases[] = {
        {7, 1, "loop2 (on the same file as loop1) is mounted on /mnt"},
        {7, 4, ""},  // its range of f overlaps no mounted loop device's
        {7, 5, "loop5 has loop10 stacked on it"},
        {7, 6, ""},  // sdb2's sectors only: sdb1 lies beside them; a FUSE mount only names sdb2
        {7, 9, "sdc1 (under loop9) has dm-0 stacked on it"},
        {7, 10, "sdb1 (under loop10) is mounted on /data"},
        {259, 5, "loop13 (on the same file as loop12p1) is mounted on /p"},
        {8, 16, "sdb has loop5 stacked on it"},
        {8, 18, "sdb has loop5 stacked on it"},  // loop5 covers sdb2 too
    };
    for (const Case& c : cases) {
        struct stat st {};
        st.st_mode = S_IFBLK | 0600;
        st.st_rdev = makedev(c.maj, c.min);
        EXPECT_EQ(lx::LastingUse(st, "/dev/x", roots, loops), c.why) << c.maj << ":" << c.min;
    }
    EXPECT_EQ(lx::LastingUse(fs, f, roots, loops), f + " has loop1 stacked on it");

    // Who the members are, for one closure: loop10, under it loop5, sdb and
    // the partition of sdb it covers, and beside it loop6 on the same device.
    struct stat st {};
    st.st_mode = S_IFBLK | 0600;
    st.st_rdev = makedev(7, 10);
    std::vector<std::string> labels;
    for (const lx::Member& m : lx::BuildMembers(st, "/dev/x", roots, loops).members) labels.push_back(m.label);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.front(), "loop10");
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels,
              (std::vector<std::string>{"loop10", "loop5 (under loop10)", "loop6 (on the same device as loop10)",
                                        "sdb (under loop10)", "sdb1 (under loop10)", "sdb2 (under loop10)"}));

    // A loop device over a sibling is named by what it stands on; a backing
    // whose path leads elsewhere here (another mount namespace, renamed) is
    // named as the loop device's file, with the path it was set up with.
    const std::string f3 = dir.File("f3.img");
    t::MakeImage(f3, 4096, 0);
    struct stat fs3 {};
    ASSERT_EQ(stat(f3.c_str(), &fs3), 0);
    auto onF3 = [&](const std::string& name, unsigned minor, const std::string& shown, uint64_t rdev) {
        sys.Disk(name, "7:" + std::to_string(minor), 2048, 0, false);
        lx::LoopInfo l;
        l.dev = makedev(7, minor);
        l.known = true;
        if (!rdev) l.fileDev = fs3.st_dev, l.fileIno = fs3.st_ino, l.file = shown;
        l.rdev = rdev;
        loops.push_back(l);
    };
    onF3("loop21", 21, f3, 0);
    onF3("loop22", 22, "/elsewhere/f3.img", 0);
    onF3("loop23", 23, "", makedev(7, 22));  // over loop22, mounted
    const std::string proc2 = dir.File("proc2");
    std::filesystem::create_directories(proc2 + "/self");
    std::filesystem::copy_file(proc + "/filesystems", proc2 + "/filesystems");
    std::ofstream(proc2 + "/self/mountinfo") << "46 1 7:23 / /r rw - ext4 /dev/loop23 rw\n";
    std::ofstream(proc2 + "/swaps") << "Filename\tType\tSize\tUsed\tPriority\n";
    lx::Roots roots2 = roots;
    roots2.proc = proc2;
    st.st_rdev = makedev(7, 21);
    EXPECT_EQ(lx::LastingUse(st, "/dev/x", roots2, loops),
              "loop23 (over loop22, on the same file as loop21) is mounted on /r");
    st.st_rdev = makedev(7, 22);
    labels.clear();
    for (const lx::Member& m : lx::BuildMembers(st, "/dev/x", roots2, loops).members) labels.push_back(m.label);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "the file of loop22, set up as /elsewhere/f3.img (under loop22)"),
              labels.end());

    // A loop device whose backing cannot be told refuses every wipe.
    lx::LoopInfo unknown;
    unknown.dev = makedev(7, 20);
    loops.push_back(unknown);
    sys.Disk("loop20", "7:20", 2048, 0, false);
    st.st_rdev = makedev(7, 4);
    EXPECT_EQ(lx::LastingUse(st, "/dev/x", roots, loops), "cannot tell what loop20 stands on");
}

// A SCSI disk or NVMe controller on its way out says so in its device's
// state before its entry goes: it and its partitions count as gone then, and
// only then (an NVMe controller that is well is "live", not "running").
// procfs's questions on a tree of the test's own: the numbered entries only,
// a process's program, a table read line by line until told to stop, and
// a descriptor's fdinfo; a process that has gone has no program.
TEST(Procfs, QuestionsOnATreeOfItsOwn) {
    t::TempDir root;
    std::filesystem::create_directories(root.File("123/fd"));
    std::filesystem::create_directories(root.File("123/fdinfo"));
    std::filesystem::create_directories(root.File("self"));
    std::ofstream(root.File("123/comm")) << "qemu-system-x86\n";
    std::ofstream(root.File("123/fdinfo/7")) << "pos:\t0\nflags:\t02\n";
    std::ofstream(root.File("locks")) << "1: FLOCK ADVISORY WRITE 123 08:01:5 0 EOF\n2: POSIX\n3: LEASE\n";
    std::ofstream(root.File("4x")) << "";
    std::vector<std::string> names;
    ASSERT_TRUE(lx::procfs::Numbered(root.path(), &names));
    EXPECT_EQ(names, std::vector<std::string>{"123"});
    EXPECT_FALSE(lx::procfs::Numbered(root.File("999/fd"), &names));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(lx::procfs::Program(root.path(), 123), "qemu-system-x86");
    EXPECT_EQ(lx::procfs::Program(root.path(), 999), "");
    EXPECT_EQ(lx::procfs::Fdinfo(lx::procfs::Dir(root.path(), 123), "7"), "pos:\t0\nflags:\t02\n");
    std::vector<std::string> lines;
    lx::procfs::EachLine(root.File("locks"), [&](const std::string& l) {
        lines.push_back(l);
        return lines.size() < 2;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"1: FLOCK ADVISORY WRITE 123 08:01:5 0 EOF", "2: POSIX"}));
}

TEST(Sysfs, ADiskBeingRemovedSaysSoInItsState) {
    t::TempDir dir;
    t::FakeSysfs sys(dir.path());
    sys.Disk("sdb", "8:16");
    sys.Partition("sdb", "sdb1", "8:17", 1);
    sys.Disk("loop0", "7:0", 2048, 0, false);  // no device, no state
    struct Case {
        const char* state;  // nullptr: no state file
        bool removed;
    } cases[] = {{nullptr, false},   {"running", false}, {"offline", true}, {"transport-offline", true},
                 {"deleted", true},  {"cancel", true},   {"live", false},   {"resetting", false},
                 {"deleting", true}, {"dead", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state ? c.state : "none");
        std::filesystem::remove(sys.root() + "/block/sdb/device/state");
        if (c.state) sys.Put("block/sdb/device/state", std::string(c.state) + "\n");
        EXPECT_EQ(lx::sysfs::BeingRemoved(sys.root(), makedev(8, 16)), c.removed);
        EXPECT_EQ(lx::sysfs::BeingRemoved(sys.root(), makedev(8, 17)), c.removed);
        EXPECT_FALSE(lx::sysfs::BeingRemoved(sys.root(), makedev(7, 0)));
    }
}

// One rule tells an extended partition's container from what sysfs shows,
// for the drive letters and for the wipe's in-use check alike: numbered 1 to
// 4, and the size of one logical block (two 512-byte units on a disk of
// 512-byte sectors, eight on one of 4096-byte sectors).
TEST(DriveMap, ExtendedContainerRule) {
    struct Case {
        unsigned long number;
        uint64_t size, block;
        bool container;
    } cases[] = {{2, 2, 512, true},  {3, 1, 512, true},   {2, 3, 512, false},  {5, 2, 512, false}, {2, 8, 4096, true},
                 {4, 2, 4096, true}, {2, 9, 4096, false}, {6, 8, 4096, false}, {1, 0, 512, false}, {2, 2, 0, true}};
    for (const Case& c : cases)
        EXPECT_EQ(lx::IsExtendedContainer(c.number, c.size, c.block), c.container)
            << c.number << " " << c.size << " " << c.block;
}

TEST(ErrorMap, LinuxErrorsBecomeOs2Codes) {
    using lx::Op;
    struct Case {
        int err;
        Op op;
        APIRET code;
    } cases[] = {
        {EIO, Op::Read, 23},
        {EIO, Op::Write, 29},
        {ENOMEDIUM, Op::Read, 21},
        {EACCES, Op::Open, 5},
        {EPERM, Op::Write, 5},
        {EROFS, Op::Open, 19},
        {EBUSY, Op::Open, 32},
        {EBUSY, Op::Door, 108},
        {ENOMEM, Op::Read, 8},
        {EINVAL, Op::Read, 87},
        {EINVAL, Op::Door, 50},
        {ENOTTY, Op::Lock, 1},
        {ENOSPC, Op::Write, 112},
        {ENOENT, Op::Open, 15},
        {ENXIO, Op::Read, 21},
        {EWOULDBLOCK, Op::Lock, 108},
        {ELOOP, Op::Read, 31},
        // Medium errors as the block layer gives them on SCSI, SATA and NVMe.
        {ENODATA, Op::Read, 23},
        {EILSEQ, Op::Read, 23},
        {ENODATA, Op::Write, 29},
        {EILSEQ, Op::Flush, 29},
        {ENODATA, Op::Other, 31},
        // The device stopped answering.
        {ETIMEDOUT, Op::Read, 21},
        {ENOLINK, Op::Write, 21},
        {ENODEV, Op::Read, 21},
        {ECONNABORTED, Op::Read, 21},
        {ECONNRESET, Op::Read, 21},
        {ENOTCONN, Op::Read, 21},
        {ESHUTDOWN, Op::Write, 21},
        {EREMOTEIO, Op::Read, 31},
        {EBADE, Op::Write, 33},
        // Paths that lead nowhere at the open.
        {ENOTDIR, Op::Open, 15},
        {ELOOP, Op::Open, 15},
        {ENAMETOOLONG, Op::Open, 15},
        {ENXIO, Op::Open, 15},
        {ENODEV, Op::Open, 15},
    };
    for (const Case& c : cases) EXPECT_EQ(lx::CodeFromErrno(c.err, c.op), c.code) << c.err;
}

}  // namespace

namespace {

// Track requests on real images through DosPhysicalDisk and category 9.
class PhysLayer : public ::testing::Test {
protected:
    void SetUp() override {
        t::MakeImage(a, 8192 * 512, -1);  // 8192 sectors: 2 cylinders, 1 head, 4096 sectors
        setenv("OS2_PHYSICAL_DISKS", (a + "::" + dir.File("missing")).c_str(), 1);
    }
    void TearDown() override { unsetenv("OS2_PHYSICAL_DISKS"); }
    USHORT Open(const char* name, APIRET expect = 0) {
        USHORT h = 0;
        EXPECT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &h, 2, const_cast<char*>(name), ULONG(strlen(name) + 1)),
                  expect);
        return h;
    }
    APIRET Free(USHORT h) { return DosPhysicalDisk(INFO_FREEIOCTLHANDLE, nullptr, 0, &h, 2); }
    static std::vector<unsigned char> Layout(USHORT cyl, USHORT head, USHORT first, USHORT count) {
        std::vector<unsigned char> p(9 + 4 * count, 0);
        p[1] = UCHAR(head), p[2] = UCHAR(head >> 8), p[3] = UCHAR(cyl), p[4] = UCHAR(cyl >> 8);
        p[7] = UCHAR(count), p[8] = UCHAR(count >> 8);
        for (USHORT i = 0; i < count; ++i) {
            p[9 + 4 * i] = UCHAR(first + i), p[10 + 4 * i] = UCHAR((first + i) >> 8);
            p[11 + 4 * i] = 0, p[12 + 4 * i] = 2;
        }
        return p;
    }
    // A packet with byte `at` set to `value`.
    static std::vector<unsigned char> Patched(std::vector<unsigned char> p, size_t at, unsigned char value) {
        p[at] = value;
        return p;
    }
    static APIRET Track(USHORT h, ULONG fn, std::vector<unsigned char> p, void* data, ULONG dlen) {
        ULONG pl = ULONG(p.size()), dl = dlen;
        return DosDevIOCtl(h, IOCTL_PHYSICALDISK, fn, p.data(), pl, &pl, data, dlen, &dl);
    }
    t::TempDir dir;
    std::string a = dir.File("a.img");
};

TEST_F(PhysLayer, DiskListNamesAndGeometry) {
    USHORT count = 0;
    EXPECT_EQ(DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, &count, 2, nullptr, 0), 0u);
    EXPECT_EQ(count, 2);  // empty items of the list are skipped
    Open("3:", ERROR_INVALID_DRIVE);
    Open("0:", ERROR_INVALID_DRIVE);
    Open("x:", ERROR_INVALID_PARAMETER);
    Open("1", ERROR_INVALID_PARAMETER);
    Open("2:", ERROR_INVALID_DRIVE);  // listed, but nothing there
    USHORT h = Open("1:");
    UCHAR parm = 0;
    DEVICEPARAMETERBLOCK b{};
    ULONG pl = 1, dl = 16;
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_PHYSICALDISK, PDSK_GETPHYSDEVICEPARAMS, &parm, 1, &pl, &b, 16, &dl), 0u);
    EXPECT_EQ(b.cCylinders, 2);
    EXPECT_EQ(b.cHeads, 1);
    EXPECT_EQ(b.cSectorsPerTrack, 4096);
    uint64_t size = 0;
    dl = 8;
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_PHYSICALDISK, PDSK_QUERYPHYSSIZE, &parm, 1, &pl, &size, 8, &dl), 0u);
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(Free(h), 0u);
    EXPECT_EQ(Free(h), ERROR_INVALID_HANDLE);
    setenv("OS2_PHYSICAL_DISKS", "", 1);
    EXPECT_EQ(DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, &count, 2, nullptr, 0), 0u);
    EXPECT_EQ(count, 0);
}

TEST_F(PhysLayer, TrackTransfersAndRefusedPackets) {
    USHORT h = Open("1:");
    alignas(4096) static char buf[512 * 3];
    // Cylinder 1, head 0, sectors 5-7 are linear sectors 4096+4 = 4100..4102.
    ASSERT_EQ(Track(h, PDSK_READPHYSTRACK, Layout(1, 0, 5, 3), buf + 1, 1536), 0u);
    EXPECT_EQ(std::string(buf + 1, 1536), t::SectorPattern(4100) + t::SectorPattern(4101) + t::SectorPattern(4102));
    std::memset(buf, 'z', 512);
    ASSERT_EQ(Track(h, PDSK_WRITEPHYSTRACK, Layout(0, 0, 32, 1), buf, 512), 0u);

    struct Bad {
        const char* what;
        std::vector<unsigned char> packet;
        ULONG dlen;
    } bad[] = {
        {"command", Patched(Layout(0, 0, 1, 1), 0, 1), 512},
        {"first index", Patched(Layout(0, 0, 1, 1), 5, 1), 512},
        {"no sectors", Layout(0, 0, 1, 0), 512},
        {"sector 0", Layout(0, 0, 0, 1), 512},
        {"past the track", Layout(0, 0, 4096, 2), 1024},
        {"not consecutive", Patched(Layout(0, 0, 1, 2), 13, 3), 1024},
        {"size", Patched(Layout(0, 0, 1, 1), 12, 4), 512},
        {"head", Layout(0, 1, 1, 1), 512},
        {"cylinder", Layout(2, 0, 1, 1), 512},
        {"short data", Layout(0, 0, 1, 2), 512},
        {"short packet", {0, 0, 0, 0, 0, 0, 0, 1, 0}, 512},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Track(h, PDSK_WRITEPHYSTRACK, c.packet, buf, c.dlen), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(Free(h), 0u);
    const std::string after = t::ReadFile(a);
    EXPECT_EQ(after.substr(30 * 512, 512), t::SectorPattern(30));
    EXPECT_EQ(after.substr(31 * 512, 512), std::string(512, 'z'));  // sector 32 of the track is linear 31
    EXPECT_EQ(after.substr(32 * 512, 512), t::SectorPattern(32));
    EXPECT_EQ(after.substr(0, 512), t::SectorPattern(0));  // no refused packet wrote
}

// Where the geometry reaches past the end of the disk (4099 sectors: two
// tracks of 4096), the sectors there move nothing: a write leaves the file's
// length as it was, a read gives zeros.
TEST_F(PhysLayer, TransfersPastTheEndMoveNothing) {
    t::MakeImage(a, 4099 * 512, -1);
    USHORT h = Open("1:");
    std::vector<char> track(4096 * 512, 'z');
    void* mem = nullptr;
    ASSERT_EQ(posix_memalign(&mem, 4096, track.size()), 0);
    char* buf = static_cast<char*>(mem);
    std::memset(buf, 'q', track.size());
    ASSERT_EQ(Track(h, PDSK_READPHYSTRACK, Layout(1, 0, 1, 4096), buf, 4096 * 512), 0u);
    EXPECT_EQ(std::string(buf, 1536), t::SectorPattern(4096) + t::SectorPattern(4097) + t::SectorPattern(4098));
    EXPECT_EQ(std::string(buf + 1536, 4093 * 512), std::string(4093 * 512, '\0'));
    std::memcpy(buf, track.data(), track.size());
    ASSERT_EQ(Track(h, PDSK_WRITEPHYSTRACK, Layout(1, 0, 1, 4096), buf, 4096 * 512), 0u);
    EXPECT_EQ(Track(h, PDSK_WRITEPHYSTRACK, Layout(1, 0, 5, 1), buf, 512), 0u);  // wholly past the end
    EXPECT_EQ(Free(h), 0u);
    std::free(mem);
    const std::string after = t::ReadFile(a);
    ASSERT_EQ(after.size(), 4099u * 512);
    EXPECT_EQ(after.substr(4096 * 512), std::string(3 * 512, 'z'));
    EXPECT_EQ(after.substr(4095 * 512, 512), t::SectorPattern(4095));
}

TEST_F(PhysLayer, OneSectorWritesOn4096ByteSectorsKeepTheirNeighbours) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    t::LoopDevice loop(a, 4096);
    ASSERT_TRUE(loop.ok());
    setenv("OS2_PHYSICAL_DISKS", loop.path().c_str(), 1);
    USHORT h = Open("1:");
    char buf[512];
    std::memset(buf, 'w', sizeof buf);
    ASSERT_EQ(Track(h, PDSK_WRITEPHYSTRACK, Layout(0, 0, 4, 1), buf, 512), 0u);  // sector 3
    ASSERT_EQ(Track(h, PDSK_WRITEPHYSTRACK, Layout(0, 0, 6, 1), buf, 512), 0u);  // sector 5, same block
    ASSERT_EQ(Track(h, PDSK_READPHYSTRACK, Layout(0, 0, 5, 1), buf, 512), 0u);   // sector 4 from the block
    EXPECT_EQ(std::string(buf, 512), t::SectorPattern(4));
    EXPECT_EQ(Free(h), 0u);
    const std::string after = t::ReadFile(a);
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ(after.substr(size_t(s) * 512, 512), (s == 3 || s == 5) ? std::string(512, 'w') : t::SectorPattern(s))
            << s;
}


constexpr uint64_t kMiB = 1 << 20;
constexpr int64_t kMs = 1000000;

// A device model for the request times: requests of 1 MiB in order, one
// a row, `depth` of them kept in flight (the next sent as one completes),
// served one at a time (`serial`) or each in its own time from its
// submission; `cost(i)` is request i's time. With `pairs`, the kernel posts
// each even completion only with the odd one after it, and each is looked
// at alone.
struct Model {
    size_t requests = 32;
    size_t depth = 4;
    bool serial = true;
    bool pairs = false;
    std::function<int64_t(size_t)> cost;
    std::function<bool(size_t)> fails = [](size_t) { return false; };
};

std::vector<REQUESTROW> Timed(const Model& m, REQUESTSUMMARY* sum = nullptr) {
    struct Req {
        int64_t sent = 0, done = 0, posted = 0;
    };
    std::vector<Req> q(m.requests);
    int64_t free = 0;
    for (size_t i = 0; i < m.requests; ++i) {
        q[i].sent = i < m.depth ? 0 : q[i - m.depth].posted;
        const int64_t start = m.serial ? std::max(q[i].sent, free) : q[i].sent;
        q[i].done = q[i].posted = free = start + m.cost(i);
        if (m.pairs && i % 2 == 1) q[i - 1].posted = q[i].done;
        // A pair's first is posted late, so what waited on it is sent late.
    }
    std::vector<size_t> order(m.requests);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return q[a].posted < q[b].posted; });
    lx::RequestTimes t;
    t.Start(kMiB, m.requests);
    for (size_t i : order) {
        const lx::RequestTimes::Completed c{i * kMiB, uint32_t(kMiB), q[i].sent,
                                            m.fails(i) ? -EIO : int32_t(kMiB)};
        t.Done(&c, 1, q[i].posted);
    }
    std::vector<REQUESTROW> rows(m.requests);
    REQUESTSUMMARY s;
    t.Report(&s, rows.data(), rows.size());
    if (sum) *sum = s;
    return rows;
}

double Rate(const REQUESTROW& r) { return double(r.ullTimedBytes) / double(r.ullDeviceNs); }  // bytes a ns

// The device requests' times against devices of known shape. A slow area
// on a device that serves one request at a time, its completions posted in
// pairs: every region inside shows the area's time and is unusual, every
// region two or more away shows its own, and no region next to it takes
// on its rate. A device that serves 16 at once, posting them in bursts:
// no region faster than it delivers, nor much slower. A uniformly slow
// device: nothing unusual. Failed requests: no rate.
TEST(RequestTimes, EachRegionShowsWhatTheDeviceDidThere) {
    constexpr int64_t kFast = kMs, kSlow = 150 * kMs;
    auto slowArea = [](size_t i) { return i >= 8 && i < 16 ? kSlow : kFast; };
    for (bool pairs : {false, true}) {
        SCOPED_TRACE(pairs ? "posted in pairs" : "posted one by one");
        Model m;
        m.pairs = pairs;
        m.cost = slowArea;
        REQUESTSUMMARY sum;
        const auto rows = Timed(m, &sum);
        EXPECT_EQ(sum.ulUsualBytes, kMiB);
        EXPECT_LT(sum.ulUsualUs, 5000u);
        for (size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(rows[r].ulRequests, 1u);
            EXPECT_EQ(rows[r].ullTimedBytes, kMiB);
            if (r >= 8 && r < 16) {
                EXPECT_GE(rows[r].ulSlowestUs, 100000u);
                EXPECT_EQ(rows[r].ulUnusual, 1u);
                EXPECT_LE(Rate(rows[r]), 1.25 * double(kMiB) / double(kSlow));
            } else if (r < 6 || r >= 18) {
                EXPECT_LT(rows[r].ulSlowestUs, 75000u);
                EXPECT_EQ(rows[r].ulUnusual, 0u);
                // The device's healthy rate (1 MiB a ms), within a half.
                EXPECT_GE(Rate(rows[r]), 0.5 * double(kMiB) / double(kFast));
                EXPECT_LE(Rate(rows[r]), 1.25 * double(kMiB) / double(kFast));
            }
        }
    }
    {
        SCOPED_TRACE("16 at once, 8 ms each");
        Model m;
        m.requests = 256;
        m.depth = 16;
        m.serial = false;
        m.cost = [](size_t i) { return 8 * kMs + int64_t(i % 3) * kMs / 10; };
        const double device = 16.0 * double(kMiB) / double(8 * kMs);
        const auto rows = Timed(m);
        for (size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_LE(Rate(rows[r]), 1.25 * device);
            EXPECT_GE(Rate(rows[r]), 0.5 * device);
            EXPECT_EQ(rows[r].ulUnusual, 0u);
        }
    }
    {
        SCOPED_TRACE("4 at once, 500 ms each: bursts, and no span of 50 ms between them");
        Model m;
        m.requests = 8;
        m.serial = false;
        m.cost = [](size_t i) { return 500 * kMs + int64_t(i % 4) * 2 * kMs; };
        const double device = 4.0 * double(kMiB) / double(500 * kMs);
        const auto rows = Timed(m);
        for (size_t r = 0; r < rows.size(); ++r) EXPECT_LE(Rate(rows[r]), 1.25 * device) << r;
    }
    {
        SCOPED_TRACE("uniformly slow: 200 ms a request");
        Model m;
        m.cost = [](size_t i) { return 200 * kMs + int64_t(i % 5) * 10 * kMs; };
        const auto rows = Timed(m);
        for (size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(rows[r].ulUnusual, 0u);
            EXPECT_GE(rows[r].ulSlowestUs, 200000u);
            EXPECT_NEAR(Rate(rows[r]) * 1e3, double(kMiB) / 200e6 * 1e3, double(kMiB) / 200e6 * 1e3 * 0.25);
        }
    }
    {
        SCOPED_TRACE("a failing stretch");
        Model m;
        m.cost = slowArea;
        m.fails = [](size_t i) { return i >= 8 && i < 16; };
        const auto rows = Timed(m);
        for (size_t r = 8; r < 16; ++r) {
            EXPECT_EQ(rows[r].ullTimedBytes, 0u) << r;
            EXPECT_EQ(rows[r].ullDeviceNs, 0u) << r;
            EXPECT_GE(rows[r].ulSlowestUs, 100000u) << r;  // the time is still the request's
        }
        for (size_t r = 18; r < rows.size(); ++r) EXPECT_GE(Rate(rows[r]), 0.5 * double(kMiB) / double(kFast)) << r;
    }
}

// A stall and a quick request the kernel posted with it (within the batch's
// millisecond): the stall's time goes to the stall, not half to the quick
// one beside it.
TEST(RequestTimes, AQuickRequestPostedWithAStallKeepsItsRate) {
    lx::RequestTimes t;
    t.Start(kMiB, 2);
    const lx::RequestTimes::Completed slow{0, uint32_t(kMiB), 0, int32_t(kMiB)},
        quick{kMiB, uint32_t(kMiB), 149500000, int32_t(kMiB)};
    t.Done(&slow, 1, 150 * kMs);
    t.Done(&quick, 1, 150 * kMs + 400000);
    std::vector<REQUESTROW> rows(2);
    REQUESTSUMMARY sum;
    t.Report(&sum, rows.data(), rows.size());
    EXPECT_LE(Rate(rows[0]), double(kMiB) / double(100 * kMs));
    EXPECT_GE(Rate(rows[1]), 0.5 * double(kMiB) / double(kMs));
    EXPECT_GE(rows[0].ulSlowestUs, 150000u);
    EXPECT_LT(rows[1].ulSlowestUs, 1000u);
}

// The classes' limits hold exactly (5.000 ms is not below 5 ms; 4.999 ms
// is), and a request over two rows counts in both, its bytes in each.
TEST(RequestTimes, ClassesAndRowsAreExact) {
    lx::RequestTimes t;
    t.Start(kMiB, 2);
    const lx::RequestTimes::Completed a{0, 512, 0, 512}, b{kMiB - 512, 1024, 4999000, 1024};
    t.Done(&a, 1, 4999000);
    t.Done(&b, 1, 9999000);
    REQUESTSUMMARY sum;
    std::vector<REQUESTROW> rows(2);
    t.Report(&sum, rows.data(), 2);
    EXPECT_EQ(sum.aulClasses[0], 1u);
    EXPECT_EQ(sum.aulClasses[1], 1u);
    EXPECT_EQ(rows[0].ulRequests, 2u);
    EXPECT_EQ(rows[1].ulRequests, 1u);
    EXPECT_EQ(rows[0].ullTimedBytes, 1024u);
    EXPECT_EQ(rows[1].ullTimedBytes, 512u);
}

// The last region of a drive of 2^32 - 1 sectors, 1048576 sectors long but
// for one, gets the requests that read it: rows are counted in 64 bits.
TEST(RequestTimes, TheLastRegionOfTheLargestDriveIsCharged) {
    constexpr uint64_t kRowBytes = uint64_t(1048576) * 512;
    lx::RequestTimes t;
    t.Start(kRowBytes, 4096);
    const uint64_t last = (uint64_t(0xFFFFFFFFu) - 1) * 512;
    const lx::RequestTimes::Completed tail{last, 512, 0, 512};
    t.Done(&tail, 1, 2000000);
    std::vector<REQUESTROW> rows(4096);
    REQUESTSUMMARY sum;
    t.Report(&sum, rows.data(), rows.size());
    EXPECT_EQ(rows[4095].ulRequests, 1u);
    EXPECT_EQ(rows[4095].ullDeviceNs, 2000000u);
    EXPECT_EQ(rows[0].ulRequests, 0u);
}

}  // namespace

// The disk named is the disk opened: a file's identity kept at the naming
// and checked on a descriptor, with what changed said.
TEST(DiskIdentity, TheDescriptorIsTheDiskNamedOrTheChangeIsSaid) {
    t::TempDir dir;
    const std::string path = dir.File("disk.img"), other = dir.File("other.img"), link = dir.File("link");
    t::MakeImage(path, 1 << 20, 0);
    t::MakeImage(other, 2 << 20, 0);
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    lx::Machine machine;
    auto changeOn = [&](const lx::DiskIdentity& pin, const std::string& now) {
        const int fd = open(now.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << now;
        const std::string change = lx::IdentityChange(machine, pin, fd);
        close(fd);
        return change;
    };
    // Named through a link: its target is what is kept and opened.
    const lx::DiskIdentity pin = lx::PinIdentity(machine, link);
    EXPECT_EQ(pin.target, path);
    EXPECT_EQ(pin.path, path);
    EXPECT_EQ(changeOn(pin, path), "");
    // Another file renamed over the name.
    EXPECT_EQ(changeOn(pin, other).rfind(path + " was an image file of 1048576 bytes (inode ", 0), 0u);
    EXPECT_NE(changeOn(pin, other).find(", it is now an image file of 2097152 bytes (inode "), std::string::npos);
    // The same file, grown.
    ASSERT_EQ(truncate(path.c_str(), 4 << 20), 0);
    EXPECT_NE(changeOn(pin, path).find("it is now an image file of 4194304 bytes"), std::string::npos);
    // Not there when named, there now.
    const lx::DiskIdentity missing = lx::PinIdentity(machine, dir.File("later.img"));
    EXPECT_FALSE(missing.exists);
    EXPECT_EQ(changeOn(missing, other).rfind(dir.File("later.img") + " was not there, it is now an image file", 0), 0u);
}

// A loop device over a file of a server's file system is told by the mount
// it lies on and asked nothing: it is no reason against a disk it cannot
// reach, and one that may reach it is looked at closer (here it has no node
// to be asked through: not known, said with why).
TEST(InUse, ALoopDeviceOverAServersFileIsAskedOnlyWhereItCouldReach) {
    t::TempDir dir;
    t::FakeSysfs sys(dir.path());
    sys.Disk("loop7", "7:7", 8192, 0, false);
    sys.Put("block/loop7/loop/backing_file", "/mnt/served/disk\n");
    sys.Put("block/loop7/loop/offset", "0\n");
    const std::string image = dir.File("disk.img");
    t::MakeImage(image, 4096, 0);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    auto mountinfo = [&](uint64_t servedDev) {
        return "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n40 1 " + std::to_string(major(servedDev)) + ":" +
               std::to_string(minor(servedDev)) + " / /mnt/served rw,nosuid,nodev - fuse /dev/fuse rw\n";
    };
    lx::Roots roots;
    roots.sys = sys.root();
    roots.dev = dir.File("dev");
    // On another file system than the image's: told, pending, no reason.
    roots.proc = FakeProc(dir, mountinfo(makedev(0, 250)), "");
    const std::vector<lx::LoopInfo> loops = lx::ReadLoops(roots);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_TRUE(loops[0].known);
    EXPECT_TRUE(loops[0].pending);
    EXPECT_FALSE(loops[0].mayBeNode);
    EXPECT_EQ(loops[0].fileDev, makedev(0, 250));
    EXPECT_EQ(lx::LastingUse(st, image, roots), "");
    // On the image's own file system: it may stand on the image.
    std::filesystem::remove_all(roots.proc);
    roots.proc = FakeProc(dir, mountinfo(st.st_dev), "");
    EXPECT_EQ(lx::LastingUse(st, image, roots),
              "cannot tell what loop7 stands on: its file is on fuse at /mnt/served, which has no node to ask it "
              "through");
}

namespace {

ssize_t FailingPwrite(int, const void*, size_t, off_t) {
    errno = EIO;
    return -1;
}
int NoRing(unsigned, io_uring*) { return -ENOSYS; }

// A queued track write that failed and whose outcome was never taken fails
// the close with 29: nothing else would say it. Taken, it is said by its
// taker, and the close succeeds.
TEST_F(PhysLayer, ACloseWithAnUntakenFailedWriteFails) {
    for (const bool take : {false, true}) {
        SCOPED_TRACE(take ? "taken" : "never taken");
        lx::sys.pwrite = FailingPwrite;
        lx::sys.ringInit = NoRing;
        USHORT h = Open("1:");
        alignas(4096) static char zeros[4096 * 512];
        ASSERT_EQ(Track(h, PDSK_QUEUEPHYSTRACK, Layout(0, 0, 1, 8), zeros, 8 * 512), 0u);
        if (take) {
            UCHAR wait = 1;
            QUEUEDTRACK o{};
            ULONG pl = 1, dl = sizeof o;
            ASSERT_EQ(DosDevIOCtl(h, IOCTL_PHYSICALDISK, PDSK_TAKEPHYSTRACK, &wait, 1, &pl, &o, sizeof o, &dl), 0u);
            EXPECT_EQ(o.ulState, QUEUED_DONE);
            EXPECT_EQ(o.ulResult, ERROR_WRITE_FAULT);
        }
        const APIRET closed = Free(h);
        lx::sys = lx::RealSyscalls();
        EXPECT_EQ(closed, take ? NO_ERROR : ERROR_WRITE_FAULT);
    }
}

}  // namespace

namespace {

// Links of a made-up process table, read as a descriptor open for reading
// shows (a real symbolic link always shows every permission).
int ReadOnlyLinks(const char* path, struct stat* st) {
    const int rc = lstat(path, st);
    if (rc == 0 && S_ISLNK(st->st_mode)) st->st_mode = S_IFLNK | 0500;
    return rc;
}

// Other processes on a process table of the test's own: a file registered
// with io_uring is matched by what its path leads to, not by its name; a
// lock is matched to the target through the descriptors that hold its file
// open, and a lock on another file is no use of it.
TEST(InUse, OtherProcessesByIdentityOnAProcTree) {
    t::TempDir dir;
    const std::string img = dir.File("disk.img"), hard = dir.File("another-name"), other = dir.File("other.img");
    t::MakeImage(img, 4096, 0);
    t::MakeImage(other, 4096, 0);
    std::filesystem::create_directories(dir.File("sub"));
    t::MakeImage(dir.File("sub/disk.img"), 4096, 0);  // the name, another file
    ASSERT_EQ(link(img.c_str(), hard.c_str()), 0);
    struct stat si {}, so {};
    ASSERT_EQ(stat(img.c_str(), &si), 0);
    ASSERT_EQ(stat(other.c_str(), &so), 0);
    auto where = [](const struct stat& s) {
        char w[64];
        std::snprintf(w, sizeof w, "%02x:%02x:%llu", major(s.st_dev), minor(s.st_dev),
                      static_cast<unsigned long long>(s.st_ino));
        return std::string(w);
    };
    lx::UseTarget target;
    target.files.insert({si.st_dev, si.st_ino});
    target.names.insert("disk.img");
    const std::string proc = dir.File("proc");
    auto process = [&](int pid, const std::string& comm, int fd, const std::string& linkText, const std::string& fdinfo) {
        const std::string d = proc + "/" + std::to_string(pid);
        std::filesystem::create_directories(d + "/fd");
        std::filesystem::create_directories(d + "/fdinfo");
        std::ofstream(d + "/comm") << comm << "\n";
        std::filesystem::create_symlink(linkText, d + "/fd/" + std::to_string(fd));
        std::ofstream(d + "/fdinfo/" + std::to_string(fd)) << fdinfo;
    };
    auto look = [&] {
        lx::ProcScan scan;
        lx::OtherUse use;
        lx::sys.lstat = ReadOnlyLinks;
        const bool found = lx::FindOtherUse(target, proc, &scan, &use);
        lx::sys = lx::RealSyscalls();
        return found ? std::to_string(use.pid) + " " + use.program + (use.lock ? " lock" : " writes") + use.how
                     : std::string("none");
    };
    std::filesystem::create_directories(proc);
    std::ofstream(proc + "/locks") << "1: FLOCK  ADVISORY  WRITE 300 " << where(so) << " 0 EOF\n";
    // A ring whose file has the target's name but is another file; a lock
    // on another file, by a process with no descriptor of the target.
    process(100, "namesake", 7, "anon_inode:[io_uring]",
            "pos:\t0\nflags:\t02\nmnt_id:\t15\nUserFiles:\t1\n    0: " + dir.File("sub/disk.img") + "\n");
    process(300, "elsewhere", 3, other, "pos:\t0\nflags:\t0100000\nmnt_id:\t1\nlock:\t1: FLOCK  ADVISORY  WRITE 300 " +
                                            where(so) + " 0 EOF\n");
    EXPECT_EQ(look(), "none");
    // A ring whose file is the target under another name.
    process(200, "ringer", 7, "anon_inode:[io_uring]",
            "pos:\t0\nflags:\t02\nmnt_id:\t15\nUserFiles:\t1\n    0: " + hard + "\n");
    EXPECT_EQ(look(), "200 ringer writes through io_uring");
    std::filesystem::remove_all(proc + "/200");
    // A reader that holds a lock on the target.
    std::ofstream(proc + "/locks", std::ios::app) << "2: FLOCK  ADVISORY  WRITE 400 " << where(si) << " 0 EOF\n";
    process(400, "locker", 5, img, "pos:\t0\nflags:\t0100000\nmnt_id:\t1\nlock:\t2: FLOCK  ADVISORY  WRITE 400 " +
                                       where(si) + " 0 EOF\n");
    EXPECT_EQ(look(), "400 locker lock");
}

}  // namespace

// A process table that does not show the kernel's threads is a PID
// namespace's own: the machine's other processes cannot be looked into.
TEST(InUse, APidNamespacesOwnTableIsToldByTheKernelsThreads) {
    t::TempDir dir;
    lx::Roots roots;
    roots.proc = dir.File("proc");
    std::filesystem::create_directories(roots.proc + "/2");
    struct Case {
        const char* status;  // PID 2's, or none
        bool all;
    } cases[] = {{"Name:\tkthreadd\nPPid:\t0\n", true}, {"Name:\tsh\nPPid:\t1\n", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status ? c.status : "no PID 2");
        std::filesystem::remove_all(roots.proc + "/2");
        if (c.status) {
            std::filesystem::create_directories(roots.proc + "/2");
            std::ofstream(roots.proc + "/2/status") << c.status;
        }
        EXPECT_EQ(lx::SeesAllProcesses(roots), c.all);
    }
}

namespace {

// How often the claim has looked at PID 1's descriptors: once a look at
// every process.
int g_firstProcessLooks = 0;
int g_refusedLocks = 0;
int64_t g_clockStep = 0;
ssize_t CountingReadlink(const char* path, char* buf, size_t len) {
    if (std::string(path) == "/proc/1/fd/0") ++g_firstProcessLooks;
    return readlink(path, buf, len);
}
int FlockRefusedOnce(int fd, int how) {
    if (g_refusedLocks-- > 0) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return flock(fd, how);
}
int64_t SteppingClock() { return lx::RealSyscalls().clockNs() + (g_clockStep += 1'000'000'000); }
// A clock that does not move: no look seems long, however busy the machine.
int64_t StillClock() { return 1'000'000'000; }

// The claim of an image looks at every process once; after a wait (a lock
// refused for a moment) or a first look that took long, it looks at every
// process once more before it is done.
TEST(InUse, TheClaimLooksAgainAfterAWaitOrALongLook) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (PID 1's descriptors)";
    t::TempDir dir;
    const std::string img = dir.File("disk.img");
    t::MakeImage(img, 1 << 20, 0);
    struct Case {
        const char* name;
        int refused;
        bool slowClock;
        int looks;
    } cases[] = {{"no wait", 0, false, 1}, {"a lock refused once", 1, false, 2}, {"a long first look", 0, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lx::Machine machine;
        lx::Fd fd(open(img.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        g_firstProcessLooks = 0;
        g_refusedLocks = c.refused;
        lx::sys.readlink = CountingReadlink;
        lx::sys.flock = FlockRefusedOnce;
        lx::sys.clockNs = c.slowClock ? SteppingClock : StillClock;
        lx::Fd lockFd;
        lx::DiskGuard guard;
        std::string why;
        const APIRET rc = lx::ClaimDisk(machine, fd.get(), img, &lockFd, &guard, &why);
        lx::sys = lx::RealSyscalls();
        EXPECT_EQ(rc, NO_ERROR) << why;
        EXPECT_EQ(g_firstProcessLooks, c.looks);
        lx::ReleaseGuard(fd.get(), &guard);
    }
}

}  // namespace

// The guard's timer looks at everything again on its own, with no write
// asked for and no notice from the kernel: a device stacked on the disk
// since the claim (on a tree of the test's own, which sends no uevent)
// stops the wipe within a look or two.
TEST(InUse, TheGuardsTimerFindsWhatNoNoticeTold) {
    t::TempDir dir;
    t::FakeSysfs sys(dir.path());
    sys.Disk("loop7", "7:7", 8192, 0, false);
    lx::Roots roots;
    roots.sys = sys.root();
    roots.dev = dir.File("dev");
    roots.proc = FakeProc(dir, "", "");
    lx::Machine machine(roots);
    lx::DiskGuard g;
    g.active = true;
    g.target.st_mode = S_IFBLK | 0600;
    g.target.st_rdev = makedev(7, 7);
    g.path = "/dev/loop7";
    g.members = {{makedev(7, 7), 0}};
    bool marked = true;
    auto watch = lx::StartWatch(machine, g, lx::WatchFacts{}, &marked);
    ASSERT_TRUE(watch);
    EXPECT_FALSE(marked);
    std::string why;
    EXPECT_FALSE(lx::WatchStopped(*watch, &why));
    sys.Disk("dm-0", "253:0", 8192, 0, false);
    sys.Holder("loop7", "dm-0");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lx::WatchStopped(*watch, &why) && std::chrono::steady_clock::now() < deadline) {
        // Each look is the timer's: nothing else wakes the watcher here.
        std::this_thread::yield();
    }
    EXPECT_EQ(why, "loop7 has dm-0 stacked on it");
    lx::WatchRelease(*watch);
}
