// The door tools and volscan against a real (emulated) ATAPI CD-ROM drive: a
// small Linux guest under QEMU runs the built programs on /dev/sr0, and the
// host reads the door's state through QEMU's QMP monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "tests/support/guest.h"
#include "tests/support/run.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kScript = R"INIT(
for l in A B C D E F G H I J K L M N O P Q R S T U V W X Y Z; do export OS2_DRIVE_$l=; done
export OS2_PHYSICAL_DISKS= OS2_DRIVE_E=/dev/sr0 OS2_DRIVE_C=/dev/sda
wait_dev /dev/sr0
wait_dev /dev/sda
echo "@@READY $(ls /dev/sr0)"
read -r go <&3
step hold /prog/cdhold E:
step pop-locked /prog/cdpop E:
step scan sh -c 'printf "4\n0\nn\n" | /prog/volscan'
step free /prog/cdfree E:
step pop /prog/cdpop E:
step hold-open /prog/cdhold E:
step free-open /prog/cdfree E:
step scan-new sh -c 'printf "4\n0\nn\n" | /prog/volscan'
step pop-disk /prog/cdpop C:
)INIT";

class OpticalDrive : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!t::PrepareGuest(KERNEL_CACHE, {"genisoimage"}, "", &kernel_, &why)) GTEST_SKIP() << why;
    }

    void BuildAndBoot() {
        ASSERT_NO_FATAL_FAILURE(guest_.Build(kernel_, {"ata_piix", "sr_mod", "sd_mod"}, PROGRAM_DIR,
                                             {"volscan", "cdhold", "cdfree", "cdpop"}, kScript));
        // A small ISO: 2 MiB of data in one file; and a hard disk beside it.
        int st = 0;
        t::Shell("mkdir -p '" + dir_.File("iso") + "' && head -c 2097152 /dev/urandom > '" + dir_.File("iso/data.bin") +
                     "' && genisoimage -quiet -o '" + dir_.File("cd.iso") + "' '" + dir_.File("iso") +
                     "' && truncate -s 8M '" + dir_.File("hd.img") + "'",
                 &st);
        ASSERT_EQ(st, 0);
        ASSERT_NO_FATAL_FAILURE(guest_.Boot(
            kernel_, {"-drive", "if=none,id=cd0,file=" + dir_.File("cd.iso") + ",media=cdrom,readonly=on,format=raw",
                      "-device", "ide-cd,drive=cd0,id=cdrom0,bus=ide.1,unit=0", "-drive",
                      "if=none,id=hd0,file=" + dir_.File("hd.img") + ",format=raw", "-device",
                      "ide-hd,drive=hd0,bus=ide.0,unit=0"}));
    }
    std::string Block() { return guest_.Qmp(R"({"execute":"query-block"})"); }

    t::TempDir dir_;
    t::Guest guest_{dir_.path()};
    t::GuestKernel kernel_;
};

TEST_F(OpticalDrive, DoorCommandsAndScanOnAnEmulatedDrive) {
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(BuildAndBoot());
    {
        std::string drive;
        ASSERT_NO_FATAL_FAILURE(guest_.WaitFor("@@READY ", 90, &drive));
        ASSERT_EQ(drive, "/dev/sr0") << "the guest did not find its drive:\n" << guest_.console();
    }
    std::string block = Block();
    ASSERT_NE(block.find("\"locked\": false"), std::string::npos) << block;
    guest_.Go();

    int rc = -1;
    std::string out;
    // 1. The lock outlives cdhold.
    ASSERT_NO_FATAL_FAILURE(guest_.Step("hold", &rc, &out));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    block = Block();
    EXPECT_NE(block.find("\"locked\": true"), std::string::npos) << block;
    // 2. The monitor cannot eject a locked door without force.
    std::string eject = guest_.Qmp(R"({"execute":"eject","arguments":{"id":"cdrom0"}})");
    EXPECT_NE(eject.find("\"error\""), std::string::npos) << eject;
    guest_.Go();

    // 3. cdpop on the locked door fails, and the tray stays shut.
    ASSERT_NO_FATAL_FAILURE(guest_.Step("pop-locked", &rc, &out));
    EXPECT_EQ(out, "\r\nLDrvEjectCD(4,) - rc 108\r\n");
    EXPECT_EQ(rc, 108);
    block = Block();
    EXPECT_NE(block.find("\"tray_open\": false"), std::string::npos) << block;
    guest_.Go();

    // 4. A scan of the whole disc through 2048-byte blocks.
    ASSERT_NO_FATAL_FAILURE(guest_.Step("scan", &rc, &out, 120));
    EXPECT_EQ(rc, 0) << out;
    struct stat st;
    ASSERT_EQ(stat(dir_.File("cd.iso").c_str(), &st), 0);
    const unsigned long mbytes = static_cast<unsigned long>(st.st_size / 512 / 2048);
    EXPECT_NE(out.find("Drive capacity: " + std::to_string(mbytes) + " MBytes\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_NE(out.find("KB/s\r\n"), std::string::npos) << out;
    guest_.Go();

    // 5. cdfree unlocks.
    ASSERT_NO_FATAL_FAILURE(guest_.Step("free", &rc, &out));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    block = Block();
    EXPECT_NE(block.find("\"locked\": false"), std::string::npos) << block;
    guest_.Go();

    // 6. cdpop ejects.
    ASSERT_NO_FATAL_FAILURE(guest_.Step("pop", &rc, &out));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    block = Block();
    EXPECT_NE(block.find("\"tray_open\": true"), std::string::npos) << block;
    guest_.Go();

    // 7. With the tray open the drive still opens, and the door commands work.
    ASSERT_NO_FATAL_FAILURE(guest_.Step("hold-open", &rc, &out));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
    guest_.Go();
    ASSERT_NO_FATAL_FAILURE(guest_.Step("free-open", &rc, &out));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");

    // 8. A disc inserted and scanned at once: the first open after a medium
    //    change reads the whole disc, though the drive answers "not ready"
    //    and "unit attention" first.
    std::string change = guest_.Qmp(R"({"execute":"blockdev-change-medium","arguments":{"id":"cdrom0","filename":")" +
                                    dir_.File("cd.iso") + R"(","format":"raw","read-only-mode":"read-only"}})");
    EXPECT_NE(change.find("\"return\""), std::string::npos) << change;
    guest_.Go();
    ASSERT_NO_FATAL_FAILURE(guest_.Step("scan-new", &rc, &out, 120));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_NE(out.find("Drive capacity: " + std::to_string(mbytes) + " MBytes\r\n"), std::string::npos) << out;
    guest_.Go();

    // 9. A door command on a hard disk is not supported there: 50, not a
    //    locked door (the disk would refuse the eject with a positive return).
    ASSERT_NO_FATAL_FAILURE(guest_.Step("pop-disk", &rc, &out));
    EXPECT_EQ(out, "\r\nLDrvEjectCD(2,) - rc 50\r\n");
    EXPECT_EQ(rc, 50);
    guest_.Go();

    EXPECT_LT(Clock::now() - start, std::chrono::seconds(150));
}

}  // namespace
