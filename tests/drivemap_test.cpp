// drivemap: the listing in-process against a sysfs tree, and the built
// program against maps given through the environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <memory>

#include "drivemap/drivemap.h"
#include "tests/support/run.h"
#include "tests/support/sysfs.h"

namespace {

namespace fs = std::filesystem;

// The listing with every run of blanks made one, so rows can be matched
// whatever the column widths.
std::string Squeeze(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    return out;
}

// A machine of two disks, an optical drive and a floppy drive, as sysfs,
// mountinfo and the swap list show it.
class MachineTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the tree decides: no variable maps a letter or the disk list.
        unsetenv("OS2_PHYSICAL_DISKS");
        for (char l = 'A'; l <= 'Z'; ++l) unsetenv((std::string("OS2_DRIVE_") + l).c_str());
        src.sys = sys.root();
        src.dev = tree.File("dev");  // no such directory: nothing real is looked at
        src.proc = tree.File("proc");
        fs::create_directories(src.proc + "/self");
        sys.Disk("sda", "8:0", 41943040);
        sys.Put("block/sda/device/model", "QEMU HARDDISK\n");
        sys.Partition("sda", "sda1", "8:1", 1, 2048, 2097152);
        sys.Partition("sda", "sda2", "8:2", 2, 2099200, 4096);
        // SCSI unit serial number page: header, then the text.
        sys.Put("block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x06QM0001", 10));
        sys.Disk("vdb", "254:16", 16384);
        sys.Put("block/vdb/serial", "data-disk\n");
        sys.Disk("sr0", "11:0", 0);
        sys.Put("block/sr0/device/model", "QEMU DVD-ROM\n");
        sys.Disk("fd0", "2:0", 0);
        std::ofstream(src.proc + "/self/mountinfo") << "22 1 8:1 / /boot rw - ext4 /dev/sda1 rw\n"
                                                       "23 1 0:21 / /proc rw - proc proc rw\n"
                                                       "24 1 254:16 / /srv/my\\040data rw - ext4 /dev/vdb rw\n";
        std::ofstream(src.proc + "/swaps") << "Filename\tType\tSize\tUsed\tPriority\n/dev/sda2 partition 1024 0 -2\n";
    }

    // The machine over the tree, made once the tree is there.
    lx::Machine& Machine() {
        if (!machine_) machine_ = std::make_unique<lx::Machine>(src);
        return *machine_;
    }

    t::TempDir tree;
    t::FakeSysfs sys{tree.path()};
    lx::Roots src;

private:
    std::unique_ptr<lx::Machine> machine_;
};

TEST_F(MachineTree, DescribesEachDeviceFromSysfs) {
    const std::string dev = src.dev;
    struct Case {
        std::string path, type, size, model, serial;
        std::vector<std::string> uses;
    } cases[] = {
        {dev + "/sda", "disk", "20.0 GiB", "QEMU HARDDISK", "QM0001", {"sda1 on /boot", "sda2 swap"}},
        {dev + "/sda1", "part", "1.0 GiB", "QEMU HARDDISK", "QM0001", {"on /boot"}},
        {dev + "/vdb", "disk", "8.0 MiB", "", "data-disk", {"on /srv/my data"}},
        {dev + "/sr0", "rom", "?", "QEMU DVD-ROM", "", {}},
        {dev + "/sdz", "missing", "?", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        drivemap::DeviceFacts f = lx::Describe(Machine(), c.path);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(drivemap::HumanSize(f.bytes), c.size);
        EXPECT_EQ(f.model, c.model);
        EXPECT_EQ(f.serial, c.serial);
        EXPECT_EQ(f.uses, c.uses);
    }
}

TEST_F(MachineTree, ReportListsLettersAndDisksAsTheProgramsSeeThem) {
    const std::string out = Squeeze(drivemap::Report(Machine()));
    const std::string dev = src.dev;
    // The letters as the OS/2 rule gives them for this tree: the floppy, the
    // first primary of each disk (sda1, then vdb, a disk without a table),
    // the remaining primaries (sda2), the optical drive last.
    const std::string letters = out.substr(0, out.find("Physical disks"));
    // A row as the listing shows it once blanks are squeezed: its columns,
    // each after a blank.
    auto row = [](std::initializer_list<std::string> columns) {
        std::string r;
        for (const std::string& c : columns) r += " " + c;
        return r + "\n";
    };
    for (const std::string& r :
         {row({"A:", "(0)", dev + "/fd0", "disk", "?", "-", "-", "-", "-", "machine"}),
          row({"C:", "(2)", dev + "/sda1", "part", "1.0 GiB", "QEMU HARDDISK", "QM0001", "-",
               "sda1 is mounted on /boot", "machine"}),
          row({"D:", "(3)", dev + "/vdb", "disk", "8.0 MiB", "-", "data-disk", "-", "vdb is mounted on /srv/my data",
               "machine"}),
          row({"E:", "(4)", dev + "/sda2", "part", "2.0 MiB", "QEMU HARDDISK", "QM0001", "-", "sda2 is in use as swap",
               "machine"}),
          row({"F:", "(5)", dev + "/sr0", "rom", "?", "QEMU DVD-ROM", "-", "-", "-", "machine"})})
        EXPECT_NE(letters.find(r), std::string::npos) << r << letters;
    EXPECT_EQ(std::count(letters.begin(), letters.end(), '\n'), 8) << "two heading lines, five letters, a blank line";
    const size_t disks = out.find("Physical disks");
    // IN USE is what diskzero would refuse the disk for, in its words.
    EXPECT_NE(
        out.find(" 0 " + dev + "/sda disk 20.0 GiB QEMU HARDDISK QM0001 - sda1 is mounted on /boot machine\n", disks),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(" 1 " + dev + "/vdb disk 8.0 MiB - data-disk - vdb is mounted on /srv/my data machine\n", disks),
              std::string::npos);
    EXPECT_EQ(out.find(dev + "/sr0", disks), std::string::npos) << "no optical drive among the disks";
}

const std::string kExe = DRIVEMAP_EXE;

TEST(DrivemapProgram, ShowsTheMapGivenThroughTheEnvironment) {
    t::TempDir dir;
    const std::string a = dir.File("a.img"), b = dir.File("b.img");
    t::MakeImage(a, 8 << 20, 0);
    t::MakeImage(b, 1536, 0);
    auto r = t::Run(kExe, {}, {{"OS2_DRIVE_D", a}, {"OS2_PHYSICAL_DISKS", b + ":" + dir.File("gone.img")}},
                    t::Stdin::DevNull, "");
    EXPECT_EQ(r.exitCode, 0);
    const std::string out = Squeeze(r.out);
    EXPECT_NE(out.find(" D: (3) " + a + " file 8.0 MiB - - - - OS2_DRIVE_D\n"), std::string::npos) << r.out;
    EXPECT_NE(out.find(" 0 " + b + " file 1.5 KiB - - - - OS2_PHYSICAL_DISKS\n"), std::string::npos) << r.out;
    EXPECT_NE(out.find(" 1 " + dir.File("gone.img") + " missing ? - - - - OS2_PHYSICAL_DISKS\n"), std::string::npos);
    // Only D: is mapped: no other letter is listed.
    EXPECT_EQ(out.find(" C:"), std::string::npos);

    auto none = t::Run(kExe, {}, {}, t::Stdin::DevNull, "");
    EXPECT_EQ(none.out,
              "Drive letters (volscan asks for the number in brackets; the door tools take the letter):\n"
              "  none\n\nPhysical disks (the numbers diskzero asks for):\n  none\n");
}

// A loop device's backing file has a column of its own; a loop device
// another program claims, and an image whose loop device is mounted, are in
// use for the listing as for the wipe, with the wipe's reason.
TEST(DrivemapProgram, ShowsTheBackingFileOfALoopDeviceAndWhatTheWipeWouldRefuse) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    t::TempDir dir;
    const std::string img = dir.File("disk.img");
    t::MakeImage(img, 4 << 20, 0);
    t::LoopDevice loop(img);
    ASSERT_TRUE(loop.ok());
    auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", loop.path()}}, t::Stdin::DevNull, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(Squeeze(r.out).find(" 0 " + loop.path() + " loop 4.0 MiB - - " + img + " - OS2_PHYSICAL_DISKS\n"),
              std::string::npos)
        << r.out;
    const std::string name = loop.path().substr(loop.path().rfind('/') + 1);
    {
        // Held exclusively by another program (mkfs, a partitioner, a file
        // system mounted in another mount namespace): in use for the listing
        // as for the wipe, in the same words.
        const int held = open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(held, 0);
        r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", loop.path()}}, t::Stdin::DevNull, "");
        const auto wipe =
            t::Run(DISKZERO_EXE_FOR_DRIVEMAP, {}, {{"OS2_PHYSICAL_DISKS", loop.path()}}, t::Stdin::Pipe, "0\ny\nn\n");
        close(held);
        EXPECT_NE(Squeeze(r.out).find(" 0 " + loop.path() + " loop 4.0 MiB - - " + img + " " + name +
                                      " is claimed by another program OS2_PHYSICAL_DISKS\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(wipe.out.ends_with("Disk 0 is in use: " + name + " is claimed by another program\r\n"))
            << wipe.out;
    }
    ASSERT_TRUE(t::MakeExt4(loop.path()));
    t::Mounted fs(loop.path(), dir.File("fs"), "ext4");
    ASSERT_TRUE(fs.ok());
    r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", img}}, t::Stdin::DevNull, "");
    EXPECT_NE(Squeeze(r.out).find(" 0 " + img + " file 4.0 MiB - - - " + img + " has " + name +
                                  " stacked on it OS2_PHYSICAL_DISKS\n"),
              std::string::npos)
        << r.out;
    const auto wipe = t::Run(DISKZERO_EXE_FOR_DRIVEMAP, {}, {{"OS2_PHYSICAL_DISKS", img}}, t::Stdin::Pipe, "0\ny\nn\n");
    EXPECT_TRUE(wipe.out.ends_with("Disk 0 is in use: " + img + " has " + name + " stacked on it\r\n")) << wipe.out;
}

// A drive or disk of more sectors than 32-bit sector numbers reach is read
// and wiped whole like any other: its row has its whole size and nothing in
// use (a sparse image; nothing is read).
TEST(DrivemapProgram, ADeviceBeyondThirtyTwoBitSectorNumbersIsLikeAnyOther) {
    t::TempDir dir;
    const std::string big = dir.File("big.img"), edge = dir.File("edge.img");
    for (const auto& [path, sectors] : {std::pair<std::string, unsigned long long>{big, (1ull << 32)},
                                        {edge, (1ull << 32) - 1}}) {
        std::ofstream(path).close();
        ASSERT_EQ(truncate(path.c_str(), off_t(sectors * 512)), 0);
    }
    auto r = t::Run(kExe, {}, {{"OS2_DRIVE_D", big}, {"OS2_PHYSICAL_DISKS", big + ":" + edge}}, t::Stdin::DevNull, "");
    EXPECT_EQ(r.exitCode, 0);
    const std::string out = Squeeze(r.out);
    EXPECT_NE(out.find(" D: (3) " + big + " file 2.0 TiB - - - - OS2_DRIVE_D\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(out.find(" 0 " + big + " file 2.0 TiB - - - - OS2_PHYSICAL_DISKS\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(out.find(" 1 " + edge + " file 2.0 TiB - - - - OS2_PHYSICAL_DISKS\n"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A node's device number decides which device it is, and mounts and swap are
// matched by device, not by name: a node named like another loop device, a
// swap area switched on through a node of another name, a swap file named
// like the disk, and a btrfs mount (an anonymous device in mountinfo).
class DrivemapDevices : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    }
    // A block node at `path` for the device `of`.
    static void Node(const std::string& path, const std::string& of) {
        struct stat st {};
        ASSERT_EQ(stat(of.c_str(), &st), 0);
        ASSERT_EQ(mknod(path.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    }
    static std::string Row(const std::string& disk) {
        auto r = t::Run(kExe, {}, {{"OS2_PHYSICAL_DISKS", disk}}, t::Stdin::DevNull, "");
        EXPECT_EQ(r.exitCode, 0);
        const size_t at = Squeeze(r.out).find(" 0 " + disk + " ");
        return at == std::string::npos ? Squeeze(r.out) : Squeeze(r.out).substr(at);
    }
    t::TempDir dir;
};

TEST_F(DrivemapDevices, ANodeIsTheDeviceOfItsNumber) {
    const std::string small = dir.File("small.img"), big = dir.File("big.img");
    t::MakeImage(small, 8 << 20, 0);
    t::MakeImage(big, 64 << 20, 0);
    t::LoopDevice a(small), b(big);
    ASSERT_TRUE(a.ok() && b.ok());
    // Named like a (8 MiB), but the number is b's (64 MiB): diskzero would
    // wipe b, so b is what is shown.
    const std::string node = dir.File(fs::path(a.path()).filename().string());
    Node(node, b.path());
    EXPECT_EQ(Row(node), " 0 " + node + " loop 64.0 MiB - - " + big + " - OS2_PHYSICAL_DISKS\n");
}

TEST_F(DrivemapDevices, MountsAndSwapAreMatchedByDevice) {
    std::string why;
    if (!t::HaveTools({"mkswap", "swapon", "swapoff"}, "util-linux", &why)) GTEST_SKIP() << why;
    if (!t::HaveTools({"mkfs.btrfs"}, "btrfs-progs", &why)) GTEST_SKIP() << why;
    const std::string img = dir.File("swap.img");
    t::MakeImage(img, 8 << 20, 0);
    t::LoopDevice disk(img);
    ASSERT_TRUE(disk.ok());
    int st = -1;
    {
        SCOPED_TRACE("swap through a node of another name");
        t::Shell("mkswap '" + disk.path() + "' >/dev/null 2>&1", &st);
        ASSERT_EQ(st, 0);
        const std::string node = dir.File("myswap");
        Node(node, disk.path());
        t::Shell("swapon '" + node + "' 2>/dev/null", &st);
        ASSERT_EQ(st, 0) << "swapon refused";
        const std::string row = Row(disk.path());
        t::Shell("swapoff '" + node + "'");
        EXPECT_NE(row.find(" swap OS2_PHYSICAL_DISKS\n"), std::string::npos) << row;
    }
    {
        SCOPED_TRACE("a swap file named like the disk");
        const std::string fsImg = dir.File("fs.img");
        t::MakeImage(fsImg, 32 << 20, 0);
        t::LoopDevice fsLoop(fsImg);
        ASSERT_TRUE(fsLoop.ok());
        ASSERT_TRUE(t::MakeExt4(fsLoop.path()));
        t::Mounted fs(fsLoop.path(), dir.File("fs"), "ext4");
        ASSERT_TRUE(fs.ok());
        const std::string file = fs.dir() + "/" + fs::path(disk.path()).filename().string();
        t::Shell("dd if=/dev/zero of='" + file + "' bs=1M count=4 status=none && chmod 600 '" + file + "' && mkswap '" +
                     file + "' >/dev/null && swapon '" + file + "'",
                 &st);
        ASSERT_EQ(st, 0);
        const std::string row = Row(disk.path());
        const std::string fsRow = Row(fsLoop.path());
        t::Shell("swapoff '" + file + "'");
        EXPECT_EQ(row.find("swap OS2"), std::string::npos) << row;
        EXPECT_NE(fsRow.find(" on " + fs.dir() + " "), std::string::npos) << fsRow;
    }
    {
        SCOPED_TRACE("btrfs");
        const std::string fsImg = dir.File("btrfs.img");
        t::MakeImage(fsImg, 128 << 20, 0);
        t::LoopDevice fsLoop(fsImg);
        ASSERT_TRUE(fsLoop.ok());
        t::Shell("mkfs.btrfs -q -f '" + fsLoop.path() + "' >/dev/null 2>&1", &st);
        ASSERT_EQ(st, 0);
        t::Mounted fs(fsLoop.path(), dir.File("btrfs"), "btrfs");
        ASSERT_TRUE(fs.ok()) << "btrfs not mounted";
        const std::string row = Row(fsLoop.path());
        EXPECT_NE(row.find(" on " + fs.dir() + " OS2_PHYSICAL_DISKS\n"), std::string::npos) << row;
    }
}

}  // namespace
