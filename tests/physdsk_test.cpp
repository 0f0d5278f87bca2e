// physdsk against the fake services: CHS arithmetic, packet bytes, the table
// and the faults that cannot be produced for real.
#include <gtest/gtest.h>

#include <vector>

#include "physdsk/physdsk.h"
#include "physdsk/physdsk_alloc.h"
#include "tests/fake/fake_os2.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each test starts from a reset fake and a disk of 1024 cylinders, 255 heads and 63 sectors per
// track. Handles from Open are remembered so that TearDown can give their table entries back;
// entries left taken would count against the 32 that later tests can open.
class PDsk : public ::testing::Test {
protected:
    void SetUp() override {
        FakeReset();
        g_fake.params.cCylinders = 1024;
        g_fake.params.cHeads = 255;
        g_fake.params.cSectorsPerTrack = 63;
    }
    void TearDown() override {
        // A test may leave a release error set in the fake, so it is cleared before the remaining
        // handles are closed.
        g_fake.freeRc = 0;
        for (PDskHandle h : open_) PDskClose(h);
        // The allocator is a global, so a test's failing replacement would otherwise reach the
        // tests after it.
        g_pdskAlloc = std::malloc;
    }
    PDskHandle Open(ULONG disk = 0) {
        PDskHandle h = nullptr;
        EXPECT_EQ(PDskOpen(disk, &h), 0u);
        open_.push_back(h);
        return h;
    }
    // Needed after a test closes a handle itself, or TearDown would close it a second time.
    void Forget(PDskHandle h) { std::erase(open_, h); }
    // Returns the newest DosDevIOCtl call of whatever kind, so call it right after the transfer of
    // interest. With no such call it fails the test and returns an empty record instead of taking
    // back() of an empty vector.
    FakeCall LastTrack() {
        auto c = g_fake.Calls("DosDevIOCtl");
        EXPECT_FALSE(c.empty());
        return c.empty() ? FakeCall{} : c.back();
    }
    std::vector<PDskHandle> open_;
};

TEST_F(PDsk, OpenNamesDiskAndReadsGeometryOnce) {
    PDskHandle h = Open(9);
    auto pd = g_fake.Calls("DosPhysicalDisk");
    ASSERT_EQ(pd.size(), 1u);
    EXPECT_EQ(pd[0].function, INFO_GETIOCTLHANDLE);
    // Disks count from 0 here but from 1 in the name, so disk 9 is "10:", three characters and a
    // zero.
    EXPECT_EQ(pd[0].name, "10:");
    EXPECT_EQ(pd[0].parmMax, 4u);  // the terminating zero counts
    EXPECT_EQ(pd[0].dataMax, 2u);
    auto io = g_fake.Calls("DosDevIOCtl");
    ASSERT_EQ(io.size(), 1u);
    EXPECT_EQ(io[0].category, 9u);
    EXPECT_EQ(io[0].function, 0x63u);
    EXPECT_EQ(io[0].parm, Bytes{0});
    EXPECT_EQ(io[0].dataMax, 16u);
    EXPECT_EQ(io[0].dataIo, 16u);
    EXPECT_EQ(io[0].handle, 100u);

    g_fake.params.cHeads = 1;  // later changes are not seen: the copy is kept
    unsigned char buf[512] = {};
    ASSERT_EQ(PDskWrite(h, 5, 1, buf), 0u);
    DEVICEPARAMETERBLOCK p{};
    EXPECT_EQ(PDskQueryParams(h, &p), 0u);
    EXPECT_EQ(p.cCylinders, 1024);
    EXPECT_EQ(p.cHeads, 255);
    EXPECT_EQ(p.cSectorsPerTrack, 63);
}

TEST_F(PDsk, LinearSectorsBecomeCylinderHeadSector) {
    PDskHandle h = Open();
    struct Case {
        // With 63 sectors per track, sector 999 is 15 * 63 + 54: head 15 and, as sector numbers
        // start at 1, number 55. A cylinder holds 255 * 63 = 16065 sectors, so 16064 is the last
        // of cylinder 0 and 16065 the first of cylinder 1.
        ULONG sector;
        USHORT cylinder, head, number;
    } cases[] = {{0, 0, 0, 1}, {62, 0, 0, 63}, {63, 0, 1, 1}, {999, 0, 15, 55}, {16064, 0, 254, 63}, {16065, 1, 0, 1}};
    unsigned char buf[512] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sector);
        ASSERT_EQ(PDskWrite(h, c.sector, 1, buf), 0u);
        FakeCall k = LastTrack();
        ASSERT_EQ(k.parm.size(), 13u);
        // The packet's words are low byte first: head at offset 1, cylinder at 3, and the first
        // table entry's sector number at 9.
        EXPECT_EQ(k.parm[1] | k.parm[2] << 8, c.head);
        EXPECT_EQ(k.parm[3] | k.parm[4] << 8, c.cylinder);
        EXPECT_EQ(k.parm[9] | k.parm[10] << 8, c.number);
    }
}

TEST_F(PDsk, TransferPacketsByteForByte) {
    PDskHandle h = Open();
    unsigned char buf[1536] = {};
    ASSERT_EQ(PDskWrite(h, 63, 1, buf), 0u);
    FakeCall w = LastTrack();
    EXPECT_EQ(w.function, 0x44u);
    // Sector 63 is head 1, sector 1. The word at offset 7 is the sector count, and each sector
    // then adds four bytes, its number and its size (0, 2 is 512), which makes 9 + 4 = 13.
    EXPECT_EQ(w.parm, (Bytes{0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2}));
    EXPECT_EQ(w.parmIo, 13u);
    EXPECT_EQ(w.dataMax, 512u);
    EXPECT_EQ(w.dataIo, 512u);

    ASSERT_EQ(PDskRead(h, 10, 3, buf), 0u);
    FakeCall r = LastTrack();
    EXPECT_EQ(r.function, 0x64u);
    // Three sectors from linear 10 get the numbers 11, 12 and 13, in a packet of 9 + 3 * 4 = 21
    // bytes.
    EXPECT_EQ(r.parm, (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0, 11, 0, 0, 2, 12, 0, 0, 2, 13, 0, 0, 2}));
    EXPECT_EQ(r.dataMax, 1536u);

    g_fake.trackRc = ERROR_WRITE_FAULT;
    EXPECT_EQ(PDskWrite(h, 0, 1, buf), ERROR_WRITE_FAULT);
}

TEST_F(PDsk, TransfersBeyondTheLimitsAreRefusedWithoutARequest) {
    PDskHandle h = Open();
    unsigned char buf[512 * 4] = {};
    const size_t before = g_fake.calls.size();
    EXPECT_EQ(PDskWrite(h, 0, 0, buf), ERROR_INVALID_PARAMETER);                // no sector
    EXPECT_EQ(PDskWrite(h, 62, 2, buf), ERROR_INVALID_PARAMETER);               // crosses the track
    EXPECT_EQ(PDskRead(h, 1024u * 255 * 63, 1, buf), ERROR_INVALID_PARAMETER);  // past the disk
    EXPECT_EQ(g_fake.calls.size(), before);
    EXPECT_EQ(PDskWrite(h, 1024u * 255 * 63 - 1, 1, buf), 0u);  // the last sector

    // Geometry is read at open, so this needs a new handle; h still has 255 heads. The open
    // succeeds and only the transfer is refused.
    g_fake.params.cHeads = 0;
    PDskHandle noHeads = Open();
    EXPECT_EQ(PDskWrite(noHeads, 0, 1, buf), ERROR_INVALID_PARAMETER);
}

TEST_F(PDsk, AllocationFailureGivesEightWithoutARequest) {
    PDskHandle h = Open();
    // Replaced only after the open, so that the failure falls on the transfers alone.
    g_pdskAlloc = [](std::size_t) -> void* { return nullptr; };
    const size_t before = g_fake.calls.size();
    unsigned char buf[512] = {};
    EXPECT_EQ(PDskWrite(h, 0, 1, buf), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(PDskRead(h, 0, 1, buf), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(g_fake.calls.size(), before);
}

TEST_F(PDsk, TableFullAndReuse) {
    std::vector<PDskHandle> hs;
    for (int i = 0; i < 32; ++i) hs.push_back(Open());
    const size_t before = g_fake.calls.size();
    PDskHandle extra = nullptr;
    EXPECT_EQ(PDskOpen(0, &extra), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(g_fake.calls.size(), before);

    // The close passes on the release's error yet still empties the entry, which the last line
    // shows by getting the same handle again.
    g_fake.freeRc = ERROR_INVALID_HANDLE;  // released all the same
    EXPECT_EQ(PDskClose(hs[12]), ERROR_INVALID_HANDLE);
    Forget(hs[12]);
    g_fake.freeRc = 0;
    auto frees = g_fake.Calls("DosPhysicalDisk");
    ASSERT_EQ(frees.back().function, INFO_FREEIOCTLHANDLE);
    EXPECT_TRUE(frees.back().dataNull);
    EXPECT_EQ(frees.back().parmMax, 2u);
    // The fake's handles count up from 100, so the thirteenth open got 112, sent as a word with
    // the low byte first.
    EXPECT_EQ(frees.back().parm, (Bytes{static_cast<unsigned char>(100 + 12), 0}));
    EXPECT_EQ(Open(), hs[12]);
}

TEST_F(PDsk, FailedOpensLeaveTheTableAsBefore) {
    PDskHandle h = nullptr;
    g_fake.getHandleRc = ERROR_INVALID_DRIVE;
    // Forty tries exceed the 32 entries, so a failed open that kept its entry would show up as
    // ERROR_TOO_MANY_OPEN_FILES before the loop ends.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(PDskOpen(7, &h), ERROR_INVALID_DRIVE);
    g_fake.getHandleRc = 0;
    g_fake.paramsRc = ERROR_NOT_READY;
    g_fake.freeRc = ERROR_GEN_FAILURE;  // the release's code is not what comes back
    g_fake.calls.clear();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(PDskOpen(7, &h), ERROR_NOT_READY);
    EXPECT_EQ(g_fake.Calls("DosPhysicalDisk").size(), 80u);  // each handle got and freed
    EXPECT_EQ(h, nullptr);
    g_fake.paramsRc = 0;
    g_fake.freeRc = 0;
    // All 32 entries must still be free after the eighty failed opens.
    for (int i = 0; i < 32; ++i) Open();
}

TEST_F(PDsk, CountAndLocks) {
    ULONG n = 77;
    // The largest 16-bit count must widen to 65535 without its sign bit being extended.
    g_fake.diskCount = 0xFFFF;
    EXPECT_EQ(PDskQueryCount(&n), 0u);
    EXPECT_EQ(n, 65535u);
    g_fake.countRc = ERROR_ACCESS_DENIED;
    n = 77;
    EXPECT_EQ(PDskQueryCount(&n), ERROR_ACCESS_DENIED);
    // On failure the caller's variable keeps its old value.
    EXPECT_EQ(n, 77u);

    PDskHandle h = Open();
    g_fake.ioctlRc = ERROR_DRIVE_LOCKED;
    EXPECT_EQ(PDskLock(h), ERROR_DRIVE_LOCKED);
    g_fake.ioctlRc = 0;
    EXPECT_EQ(PDskUnlock(h), 0u);
    auto io = g_fake.Calls("DosDevIOCtl");
    ASSERT_GE(io.size(), 2u);
    EXPECT_EQ(io[io.size() - 2].function, 0u);
    EXPECT_EQ(io.back().function, 1u);
    EXPECT_EQ(io.back().parm, Bytes{0});
    EXPECT_EQ(io.back().dataMax, 31u);
}

}  // namespace
