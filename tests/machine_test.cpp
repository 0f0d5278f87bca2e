// The programs on an emulated machine with a disk on every common bus: SATA
// (AHCI), SCSI (virtio-scsi), NVMe with 4096-byte blocks, USB mass storage and
// virtio-blk, with MBR, extended and GPT partition tables, bad sectors that
// fail through each bus's own kernel error path (QEMU's blkdebug), a disk in
// use, and disks unplugged in the middle of a run. Nothing in the guest sets
// an OS2_ variable: the programs use the machine's own letters and disks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/guest.h"
#include "tests/support/run.h"

namespace {

using Sectors = std::vector<unsigned long long>;

struct Part {
    int number;  // as Linux numbers it: MBR primaries 1-4, logical drives from 5
    unsigned long long start, size;
    bool logical;
};

struct Disk {
    std::string bus;
    unsigned long long sectors;  // 512-byte sectors; each disk has its own size
    std::string table;           // sfdisk script, or empty for none
    std::vector<Part> parts;     // the partitions that get letters
    Sectors badReads;            // blkdebug read errors (512-byte sector numbers)
    long long badWrite;          // blkdebug write error, or -1
    std::string id;              // QEMU device id
};

const std::vector<Disk>& Disks() {
    static const std::vector<Disk> disks = {
        {"SATA",
         16384,
         "label: dos\nstart=2048,size=4096,type=83\nstart=6144,type=5\nsize=3072,type=83\nsize=2048,type=83\n",
         {{1, 2048, 4096, false}, {5, 8192, 3072, true}, {6, 13312, 2048, true}},
         {2100, 9000, 9001},
         -1,
         "satadisk"},
        {"SCSI",
         18432,
         "label: gpt\nstart=2048,size=6144\nstart=8192,size=8192\n",
         {{1, 2048, 6144, false}, {2, 8192, 8192, false}},
         {3000, 10000},
         -1,
         "scsidisk"},
        // A second SCSI disk, one drive, unplugged in the middle of a scan.
        {"SCSI2", 12288, "", {{0, 0, 12288, false}}, {}, -1, "scsidisk2"},
        {"NVMe", 20480, "", {{0, 0, 20480, false}}, {18000}, 16000, "nvmedisk"},
        {"USB",
         22528,
         "label: dos\nstart=2048,size=8192,type=83\nstart=10240,size=12288,type=83\n",
         {{1, 2048, 8192, false}, {2, 10240, 12288, false}},
         {5000},
         -1,
         "usbdisk"},
        {"virtio",
         24576,
         "label: dos\nstart=2048,size=8192,type=83\nstart=10240,type=5\nsize=10240,type=83\n",
         {{1, 2048, 8192, false}, {5, 12288, 10240, true}},
         {20000},
         15000,
         "virtiodisk"},
    };
    return disks;
}

// A bad 512-byte sector fails the whole logical block around it.
std::set<unsigned long long> BadIn(const Disk& d, const Part& p) {
    const unsigned long long per = d.bus == "NVMe" ? 8 : 1;
    std::set<unsigned long long> out;
    for (unsigned long long s : d.badReads)
        for (unsigned long long b = s / per * per; b < s / per * per + per; ++b)
            if (b >= p.start && b < p.start + p.size) out.insert(b - p.start);
    return out;
}

const char* const kScript = R"INIT(
# The disks appear as their buses find them; USB takes longest.
i=0
while [ $(ls /sys/block | grep -c -E '^(sd|vd|nvme)') -lt 6 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
wait_dev /dev/sr0
echo "@@DISKS $(for d in /sys/block/*; do [ -e $d/device ] && echo -n "${d##*/}:$(cat $d/dev):$(cat $d/size) "; done)"
read -r go SATA SATAI NVMEI USB USBI VIRTIOI USBLETTER <&3
step map /prog/drivemap
i=2
for l in C D E F G H I J K L M N O P; do
    STEP_TIMEOUT=600 step "seq-$l" sh -c "printf '$i\n0\nn\n' | /prog/volscan"
    STEP_TIMEOUT=600 step "rand-$l" sh -c "printf '$i\n1\nn\n' | /prog/volscan"
    i=$((i+1))
done
step cdpop-disk /prog/cdpop C:

# A disk in use is refused: a mounted partition, and swap on another disk.
step use sh -c "mke2fs -q /dev/${SATA}6 >/dev/null 2>&1 && mount -t ext2 /dev/${SATA}6 /mnt 2>&1 && \
    mkswap /dev/${USB}2 >/dev/null 2>&1 && swapon /dev/${USB}2 2>&1 && echo ok"
step wipe-mounted sh -c "printf '$SATAI\ny\nn\n' | /prog/diskzero"
step wipe-swap sh -c "printf '$USBI\ny\nn\n' | /prog/diskzero"
step unuse sh -c "umount /mnt && swapoff /dev/${USB}2 && echo ok"
# A loop device on a partition: it claims nothing, but stands on the disk.
step stack sh -c "losetup /dev/loop0 /dev/${SATA}1 && echo ok"
step wipe-stacked sh -c "printf '$SATAI\ny\nn\n' | /prog/diskzero"
step unstack sh -c "losetup -d /dev/loop0 && echo ok"
for n in $SATAI $USBI $NVMEI $VIRTIOI; do
    STEP_TIMEOUT=600 step "wipe-$n" sh -c "printf '$n\ny\nn\n' | /prog/diskzero"
done
# Unplugged in the middle of a run (the scan first: its letter is counted
# with every disk present).
echo "@@RUN unplug-scan"
started unplug-scan
STEP_TIMEOUT=120 step unplug-scan sh -c "printf '$USBLETTER\n0\nn\n' | /prog/volscan"
# The host says the second SCSI disk's letter now that the USB disk is gone.
SCSI2LETTER=${go#go }
echo "@@RUN unplug-scan2"
started unplug-scan2
STEP_TIMEOUT=120 step unplug-scan2 sh -c "printf '$SCSI2LETTER\n0\nn\n' | /prog/volscan"
echo "@@RUN unplug-wipe"
# The host says the SCSI disk's number now that both are gone.
SCSII=${go#go }
started unplug-wipe
STEP_TIMEOUT=120 step unplug-wipe sh -c "printf '$SCSII\ny\nn\n' | /prog/diskzero"
)INIT";

class Machine : public ::testing::Test {
protected:
    // A disk as the guest found it, and a drive letter.
    struct Seen {
        std::string name;
        int major, minor;
        const Disk* disk;
    };
    struct Letter {
        std::string path;
        const Disk* disk;
        const Part* part;
    };

    void SetUp() override {
        std::string why;
        if (!t::PrepareGuest(KERNEL_CACHE, {"sfdisk"}, "fdisk", &kernel_, &why)) GTEST_SKIP() << why;
    }

    std::string Image(const Disk& d) { return dir_.File(d.bus + ".img"); }

    // The images: a pattern in every sector, then the partition table.
    void MakeDisks(std::vector<std::string>* qemu) {
        qemu->insert(qemu->end(), {"-device", "ahci,id=ahci0", "-device", "virtio-scsi-pci,id=scsi0", "-device",
                                   "qemu-xhci,id=xhci"});
        for (const Disk& d : Disks()) {
            t::MakeImage(Image(d), d.sectors * 512, -1);
            if (!d.table.empty()) {
                int st = 0;
                t::Shell("printf '" + d.table + "' | sfdisk -q '" + Image(d) + "' >/dev/null 2>&1", &st);
                ASSERT_EQ(st, 0) << d.bus;
                // The partitions are where the test expects them.
                const std::string dump = t::Shell("sfdisk -d '" + Image(d) + "'");
                for (const Part& p : d.parts) {
                    std::ostringstream want;
                    want << d.bus << ".img" << p.number << " : start=" << std::setw(12) << p.start
                         << ", size=" << std::setw(12) << p.size;
                    EXPECT_NE(dump.find(want.str()), std::string::npos) << want.str() << "\n" << dump;
                }
            }
            // Each rule fails only its own kind of request: a rule once
            // armed fails every kind at its sector unless iotype says.
            std::ofstream cfg(dir_.File(d.bus + ".blkdebug"));
            for (unsigned long long s : d.badReads)
                cfg << "[inject-error]\nevent = \"read_aio\"\niotype = \"read\"\nerrno = \"5\"\nsector = \"" << s
                    << "\"\nonce = \"off\"\n\n";
            if (d.badWrite >= 0)
                cfg << "[inject-error]\nevent = \"write_aio\"\niotype = \"write\"\nerrno = \"5\"\nsector = \""
                    << d.badWrite << "\"\nonce = \"off\"\n\n";
            cfg.close();
            const std::string drive = d.bus + "d";
            // The disk unplugged mid-wipe takes writes at 1 MB/s, so that its
            // wipe of a track per request is still under way when it goes;
            // the one unplugged mid-scan gives reads at 1 MB/s, so that the
            // read-ahead's windows are in full flow then.
            const std::string slow = d.id == "scsidisk"                         ? ",throttling.bps-write=1048576"
                                     : d.id == "usbdisk" || d.id == "scsidisk2" ? ",throttling.bps-read=1048576"
                                                                                : "";
            qemu->insert(qemu->end(),
                         {"-drive", "if=none,id=" + drive + ",driver=raw,file.driver=blkdebug,file.config=" +
                                        dir_.File(d.bus + ".blkdebug") + ",file.image.filename=" + Image(d) + slow});
            std::string dev;
            if (d.bus == "SATA") dev = "ide-hd,bus=ahci0.0";
            if (d.bus == "SCSI") dev = "scsi-hd,bus=scsi0.0,scsi-id=0";
            if (d.bus == "SCSI2") dev = "scsi-hd,bus=scsi0.0,scsi-id=1";
            if (d.bus == "NVMe") dev = "nvme,serial=NV0001,logical_block_size=4096,physical_block_size=4096";
            if (d.bus == "USB") dev = "usb-storage,bus=xhci.0";
            if (d.bus == "virtio") dev = "virtio-blk-pci";
            qemu->insert(qemu->end(), {"-device", dev + ",drive=" + drive + ",id=" + d.id});
        }
        t::Shell("truncate -s 1M '" + dir_.File("cd.iso") + "'");
        qemu->insert(qemu->end(),
                     {"-drive", "if=none,id=cd,file=" + dir_.File("cd.iso") + ",media=cdrom,readonly=on,format=raw",
                      "-device", "ide-cd,drive=cd,bus=ahci0.1"});
    }

    // ---- The phases of the one boot, in order.

    // The guest's disks in its own order (by device number), told apart by
    // size, and the letters they get.
    void LearnDisks() {
        std::string list;
        ASSERT_NO_FATAL_FAILURE(guest_.WaitFor("@@DISKS ", 180, &list));
        std::istringstream in(list);
        std::string item;
        while (in >> item) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(item, m, std::regex(R"(([a-z0-9]+):(\d+):(\d+):(\d+))"))) << item;
            const unsigned long long size = std::stoull(m[4].str());
            const Disk* disk = nullptr;
            for (const Disk& d : Disks())
                if (d.sectors == size) disk = &d;
            if (m[1].str().rfind("sr", 0) == 0) optical_ = m[1].str();
            if (disk) seen_.push_back({m[1].str(), std::stoi(m[2].str()), std::stoi(m[3].str()), disk});
        }
        ASSERT_EQ(seen_.size(), Disks().size()) << list << "\n" << guest_.console();
        std::sort(seen_.begin(), seen_.end(),
                  [](const Seen& a, const Seen& b) { return std::tie(a.major, a.minor) < std::tie(b.major, b.minor); });
        AssignLetters();
    }

    // The letters as OS/2 gives them: first primaries disk by disk, then the
    // logical drives, then the other primaries, then the optical drive.
    void AssignLetters() {
        auto partPath = [&](const Seen& s, const Part& p) {
            if (p.number == 0) return "/dev/" + s.name;
            const bool digit = std::isdigit(static_cast<unsigned char>(s.name.back()));
            return "/dev/" + s.name + (digit ? "p" : "") + std::to_string(p.number);
        };
        for (const Seen& s : seen_)
            for (const Part& p : s.disk->parts)
                if (!p.logical) {
                    letters_.push_back({partPath(s, p), s.disk, &p});
                    break;
                }
        for (const Seen& s : seen_)
            for (const Part& p : s.disk->parts)
                if (p.logical) letters_.push_back({partPath(s, p), s.disk, &p});
        for (const Seen& s : seen_) {
            bool first = true;
            for (const Part& p : s.disk->parts) {
                if (p.logical) continue;
                if (!first) letters_.push_back({partPath(s, p), s.disk, &p});
                first = false;
            }
        }
        letters_.push_back({"/dev/" + optical_, nullptr, nullptr});
    }

    size_t Index(const std::string& bus) const {
        for (size_t i = 0; i < seen_.size(); ++i)
            if (seen_[i].disk->bus == bus) return i;
        return size_t(99);
    }
    const Seen& Of(const std::string& bus) const { return seen_[Index(bus)]; }

    // Tells the guest what it needs of the host's view, and checks the map
    // drivemap shows.
    void CheckMap() {
        size_t usbLetter = 0;
        for (size_t i = 0; i < letters_.size(); ++i)
            if (letters_[i].disk && letters_[i].disk->bus == "USB" && letters_[i].part->number == 2) usbLetter = i + 2;
        guest_.Go(Of("SATA").name + " " + std::to_string(Index("SATA")) + " " + std::to_string(Index("NVMe")) + " " +
                  Of("USB").name + " " + std::to_string(Index("USB")) + " " + std::to_string(Index("virtio")) + " " +
                  std::to_string(usbLetter));
        ASSERT_NO_FATAL_FAILURE(guest_.Step("map", &rc_, &out_));
        EXPECT_EQ(rc_, 0);
        for (size_t i = 0; i < letters_.size(); ++i) {
            const std::string row = std::string(1, char('C' + i)) + ":  (" + std::to_string(i + 2) + ")";
            const size_t at = out_.find(row);
            ASSERT_NE(at, std::string::npos) << row << "\n" << out_;
            std::istringstream fields(out_.substr(at + row.size()));
            std::string path;
            fields >> path;
            EXPECT_EQ(path, letters_[i].path) << row << "\n" << out_;
        }
        EXPECT_EQ(out_.find(std::string(1, char('C' + letters_.size())) + ":  ("), std::string::npos) << out_;
        guest_.Go();
    }

    // Every letter scanned in order and at random: exactly the bad sectors of
    // its partition, with 23, through each bus's kernel error path.
    void ScanEveryLetter() {
        for (size_t i = 0; i < 14; ++i) {
            const std::string l(1, char('C' + i));
            SCOPED_TRACE(l + ":");
            ASSERT_NO_FATAL_FAILURE(guest_.Step("seq-" + l, &rc_, &out_, 600));
            if (i >= letters_.size()) {
                EXPECT_EQ(rc_, 15) << out_;
            } else if (!letters_[i].disk) {
                EXPECT_EQ(rc_, 0) << out_;  // the optical drive's disc
            } else {
                const Letter& lt = letters_[i];
                SCOPED_TRACE(lt.disk->bus + " " + lt.path);
                const std::set<unsigned long long> bad = BadIn(*lt.disk, *lt.part);
                std::set<unsigned long long> got;
                for (auto [sector, code] : t::Failures(out_, "LDrvRead")) {
                    got.insert(sector);
                    EXPECT_EQ(code, 23u) << sector;
                }
                EXPECT_EQ(got, bad) << out_.substr(0, 600);
                EXPECT_EQ(rc_, bad.empty() ? 0 : 23);
                EXPECT_NE(out_.find("Drive capacity: " + std::to_string(lt.part->size / 2048) + " MBytes\r\n"),
                          std::string::npos)
                    << out_.substr(0, 600);
            }
            guest_.Go();
            ASSERT_NO_FATAL_FAILURE(guest_.Step("rand-" + l, &rc_, &out_, 600));
            if (i < letters_.size() && letters_[i].disk) {
                EXPECT_TRUE(rc_ == 0 || rc_ == 23) << rc_ << "\n" << out_;
                const Letter& lt = letters_[i];
                const std::set<unsigned long long> bad = BadIn(*lt.disk, *lt.part);
                for (auto [sector, code] : t::Failures(out_, "LDrvRead")) {
                    if (sector >= lt.part->size) {
                        EXPECT_EQ(code, 4294967295u);
                    } else {
                        EXPECT_TRUE(bad.count(sector)) << sector;
                        EXPECT_EQ(code, 23u);
                    }
                }
            }
            guest_.Go();
        }
        // A door command on a hard disk letter: not supported there.
        ASSERT_NO_FATAL_FAILURE(guest_.Step("cdpop-disk", &rc_, &out_));
        EXPECT_EQ(out_, "\r\nLDrvEjectCD(2,) - rc 50\r\n");
        EXPECT_EQ(rc_, 50);
        guest_.Go();
    }

    // A guest step that sets something up and says "ok".
    void SetUpStep(const std::string& step) {
        ASSERT_NO_FATAL_FAILURE(guest_.Step(step, &rc_, &out_));
        ASSERT_EQ(out_, "ok\n") << step << " " << rc_;
        guest_.Go();
    }

    // A wipe refused with 32, for `why`.
    void ExpectRefused(const std::string& step, const std::string& bus, const std::string& why) {
        ASSERT_NO_FATAL_FAILURE(guest_.Step(step, &rc_, &out_));
        const std::string n = std::to_string(Index(bus));
        EXPECT_TRUE(out_.ends_with("\r\nPDskOpen(" + n + ",) - rc 32\r\nDisk " + n + " is in use: " + why + "\r\n"))
            << step << ": " << out_;
        EXPECT_EQ(rc_, 32) << step;
        EXPECT_NE(out_.find("Number of physical harddisks: " + std::to_string(Disks().size()) + "\r\n"),
                  std::string::npos)
            << out_;
        guest_.Go();
    }

    // A disk whose partition is mounted, one with active swap, and one with a
    // loop device on a partition: refused.
    void RefuseDisksInUse() {
        ASSERT_NO_FATAL_FAILURE(SetUpStep("use"));
        ASSERT_NO_FATAL_FAILURE(ExpectRefused("wipe-mounted", "SATA", Of("SATA").name + "6 is mounted on /mnt"));
        ASSERT_NO_FATAL_FAILURE(ExpectRefused("wipe-swap", "USB", Of("USB").name + "2 is in use as swap"));
        ASSERT_NO_FATAL_FAILURE(SetUpStep("unuse"));
        ASSERT_NO_FATAL_FAILURE(SetUpStep("stack"));
        ASSERT_NO_FATAL_FAILURE(ExpectRefused("wipe-stacked", "SATA", Of("SATA").name + "1 has loop0 stacked on it"));
        ASSERT_NO_FATAL_FAILURE(SetUpStep("unstack"));
    }

    static size_t TrackOf(const std::string& out) {
        std::smatch m;
        return std::regex_search(out, m, std::regex(R"(heads, (\d+) sectors/track)")) ? size_t(std::stoul(m[1])) : 1;
    }

    // The wipes: whole disks, and disks whose writes fail at a chosen sector.
    void WipeDisks() {
        for (const char* bus : {"SATA", "USB", "NVMe", "virtio"}) {
            SCOPED_TRACE(bus);
            const Disk& d = *Of(bus).disk;
            ASSERT_NO_FATAL_FAILURE(guest_.Step("wipe-" + std::to_string(Index(bus)), &rc_, &out_, 600));
            auto failures = t::Failures(out_, "PDskWrite");
            if (d.badWrite < 0) {
                // Every write lands; the read-back then meets the sectors
                // that fail every read (blkdebug's errors stay after a
                // write, where a drive would remap them): the wipe is not
                // proved, 23.
                EXPECT_EQ(rc_, d.badReads.empty() ? 0 : 23) << out_;
                EXPECT_TRUE(failures.empty()) << out_;
            } else {
                ASSERT_EQ(failures.size(), 1u) << out_;
                EXPECT_EQ(failures[0].first, (unsigned long)d.badWrite);
                EXPECT_EQ(failures[0].second, 29u);
                EXPECT_EQ(rc_, 29);
                stoppedAt_[bus] = d.badWrite;
                trackOf_[bus] = TrackOf(out_);
            }
            guest_.Go();
        }
    }

    // A scan whose disk is unplugged in the middle: it reads at 1 MB/s,
    // about six seconds, and the unplug comes once it has printed its
    // capacity line, however slow the emulation. From the unplug on every
    // read is 21, and so is the exit code.
    void UnplugScan(const std::string& step, const std::string& id, const std::string& capacity) {
        std::string rest;
        ASSERT_NO_FATAL_FAILURE(guest_.WaitFor("@@RUN " + step, 60, &rest));
        ASSERT_NO_FATAL_FAILURE(guest_.WaitFor("@@STARTED " + step, 120, &rest));
        EXPECT_NE(guest_.Qmp(R"({"execute":"device_del","arguments":{"id":")" + id + R"("}})").find("return"),
                  std::string::npos);
        ASSERT_NO_FATAL_FAILURE(guest_.Step(step, &rc_, &out_, 150));
        auto failures = t::Failures(out_, "LDrvRead");
        ASSERT_FALSE(failures.empty()) << out_;
        for (auto [sector, code] : failures) EXPECT_EQ(code, 21u) << sector;
        EXPECT_EQ(rc_, 21);
        EXPECT_NE(out_.find("Drive capacity: " + capacity + " MBytes\r\n"), std::string::npos) << out_.substr(0, 400);
    }

    // Unplugged in the middle of a scan and of a wipe: "not ready", in
    // bounded time, with the lines before it on standard output.
    void Unplug() {
        ASSERT_NO_FATAL_FAILURE(UnplugScan("unplug-scan", "usbdisk", "6"));
        // The second SCSI disk is one drive, a first primary: its letter
        // comes after those of the disks before it, the USB disk gone.
        size_t letter = 2;
        for (const Seen& s : seen_) {
            if (s.disk->bus == "SCSI2") break;
            if (s.disk->bus != "USB") ++letter;
        }
        guest_.Go(std::to_string(letter));
        ASSERT_NO_FATAL_FAILURE(UnplugScan("unplug-scan2", "scsidisk2", "6"));
        size_t scsi = 0;
        for (const Seen& s : seen_) {
            if (s.disk->bus == "SCSI") break;
            if (s.disk->bus != "USB" && s.disk->bus != "SCSI2") ++scsi;
        }
        guest_.Go(std::to_string(scsi));
        std::string rest;
        ASSERT_NO_FATAL_FAILURE(guest_.WaitFor("@@RUN unplug-wipe", 60, &rest));
        // Unplugged once the wipe has printed its capacity line: before or
        // during its first writes, the disk being taken away is "not ready".
        ASSERT_NO_FATAL_FAILURE(guest_.WaitFor("@@STARTED unplug-wipe", 120, &rest));
        EXPECT_NE(guest_.Qmp(R"({"execute":"device_del","arguments":{"id":"scsidisk"}})").find("return"),
                  std::string::npos);
        ASSERT_NO_FATAL_FAILURE(guest_.Step("unplug-wipe", &rc_, &out_, 150));
        auto failures = t::Failures(out_, "PDskWrite");
        ASSERT_EQ(failures.size(), 1u) << out_;
        EXPECT_EQ(failures[0].second, 21u) << out_;
        EXPECT_EQ(rc_, 21);
        EXPECT_NE(out_.find("Drive parameters: "), std::string::npos);
        stoppedAt_["SCSI"] = (long long)failures[0].first;
        trackOf_["SCSI"] = TrackOf(out_);
        guest_.Go();
    }

    // From the host: zeros over what each wipe covered, the rest untouched.
    void CheckImages(const std::map<std::string, std::string>& before) {
        for (const Disk& d : Disks()) {
            SCOPED_TRACE(d.bus);
            const std::string after = t::ReadFile(Image(d));
            const std::string& was = before.at(d.bus);
            ASSERT_EQ(after.size(), was.size());
            if (d.bus == "SCSI2") {  // only scanned
                EXPECT_TRUE(after == was);
                continue;
            }
            const bool stopped = stoppedAt_.count(d.bus) > 0;
            const size_t zeroTo = stopped ? size_t(stoppedAt_[d.bus]) * 512 : after.size();
            EXPECT_TRUE(after.substr(0, zeroTo) == std::string(zeroTo, '\0'));
            if (!stopped) continue;
            // The failed track request went to the disk in pieces (the
            // guest's kernel splits it), and the pieces that did not fail, or
            // reached the disk before it went away, were written; so were
            // the tracks behind it whose writes were already in flight (at
            // most 32). Above the failing sector, that far, each sector
            // holds zeros or what it held; beyond, what it held.
            const size_t trackBytes = trackOf_[d.bus] * 512;
            constexpr size_t kMostInFlight = 32;
            const size_t untouchedFrom = std::min((zeroTo / trackBytes + 1 + kMostInFlight) * trackBytes, after.size());
            for (size_t at = zeroTo; at < untouchedFrom; at += 512) {
                const std::string sector = after.substr(at, 512);
                EXPECT_TRUE(sector == std::string(512, '\0') || sector == was.substr(at, 512)) << at / 512;
            }
            EXPECT_TRUE(after.substr(untouchedFrom) == was.substr(untouchedFrom)) << untouchedFrom / 512;
        }
    }

    t::TempDir dir_;
    t::Guest guest_{dir_.path()};
    t::GuestKernel kernel_;
    std::vector<Seen> seen_;
    std::vector<Letter> letters_;
    std::string optical_;
    int rc_ = -1;
    std::string out_;
    std::map<std::string, long long> stoppedAt_;
    std::map<std::string, size_t> trackOf_;  // sectors per track of a wipe that stopped
};

TEST_F(Machine, EveryBusPartitionTablesLettersFaultsAndUnplugging) {
    std::vector<std::string> qemu;
    ASSERT_NO_FATAL_FAILURE(MakeDisks(&qemu));
    std::map<std::string, std::string> before;
    for (const Disk& d : Disks()) before[d.bus] = t::ReadFile(Image(d));
    ASSERT_NO_FATAL_FAILURE(
        guest_.Build(kernel_,
                     {"ahci", "sd_mod", "sr_mod", "virtio_scsi", "virtio_pci", "virtio_blk", "nvme", "xhci_pci",
                      "usb_storage", "ext4", "crc32c_generic", "crct10dif_generic", "loop"},
                     PROGRAM_DIR, {"volscan", "diskzero", "cdpop", "drivemap"}, kScript));
    ASSERT_NO_FATAL_FAILURE(guest_.Boot(kernel_, qemu, 768));
    ASSERT_NO_FATAL_FAILURE(LearnDisks());
    ASSERT_NO_FATAL_FAILURE(CheckMap());
    ASSERT_NO_FATAL_FAILURE(ScanEveryLetter());
    ASSERT_NO_FATAL_FAILURE(RefuseDisksInUse());
    ASSERT_NO_FATAL_FAILURE(WipeDisks());
    ASSERT_NO_FATAL_FAILURE(Unplug());
    std::string done;
    ASSERT_NO_FATAL_FAILURE(guest_.WaitFor("@@DONE", 60, &done));
    ASSERT_TRUE(guest_.WaitForExit(30));
    CheckImages(before);
}

}  // namespace
