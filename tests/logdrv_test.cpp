// logdrv against the fake services: the exact values it passes, its table,
// and the faults the real layer cannot produce on demand.
#include <gtest/gtest.h>

#include <vector>

#include "logdrv/logdrv.h"
#include "tests/fake/fake_os2.h"

namespace {

using Bytes = std::vector<unsigned char>;

// logdrv's table of 32 entries outlives a single test, so each handle a test opens has to be
// closed again. Otherwise the tests that fill the table to exactly 32 would run out early.
class LDrv : public ::testing::Test {
protected:
    void SetUp() override { FakeReset(); }
    void TearDown() override {
        // A close that fails keeps its entry, so a close fault left set by the test would carry
        // taken entries into the next one.
        g_fake.closeRc = 0;
        for (LDrvHandle h : open_) LDrvClose(h);
    }
    LDrvHandle Open(ULONG drive = 2) {
        LDrvHandle h = nullptr;
        EXPECT_EQ(LDrvOpen(drive, &h), 0u);
        open_.push_back(h);
        return h;
    }
    // For a handle the test has closed itself, so that TearDown does not close it twice. Call it
    // before the next Open(): a freed entry comes back as the same handle value, and erase drops
    // every equal one.
    void Forget(LDrvHandle h) { std::erase(open_, h); }
    std::vector<LDrvHandle> open_;
};

TEST_F(LDrv, OpenPassesWholeVolumeModeAndSectorModePacket) {
    Open(2);
    auto opens = g_fake.Calls("DosOpen");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, "C:");
    EXPECT_EQ(opens[0].openFlags, 0x0001u);
    EXPECT_EQ(opens[0].openMode, 0xB320u);
    auto fsctl = g_fake.Calls("DosFSCtl");
    ASSERT_EQ(fsctl.size(), 1u);
    EXPECT_EQ(fsctl[0].function, 0x9014u);
    EXPECT_EQ(fsctl[0].parm, (Bytes{0xCE, 0xFA, 0xAD, 0xDE}));
    EXPECT_EQ(fsctl[0].parmIo, 4u);
    EXPECT_TRUE(fsctl[0].dataNull);
    EXPECT_EQ(fsctl[0].dataMax, 0u);
    EXPECT_EQ(fsctl[0].dataIo, 0u);
    EXPECT_EQ(fsctl[0].route, FSCTL_HANDLE);
    EXPECT_TRUE(fsctl[0].routeNameNull);
    EXPECT_EQ(fsctl[0].handle, 100u);
}

TEST_F(LDrv, IndexBeyondZIsRefusedWithoutOpening) {
    LDrvHandle h = nullptr;
    EXPECT_EQ(LDrvOpen(26, &h), ERROR_INVALID_DRIVE);
    // Read as a signed number this is -1, which would slip past a check of the upper bound alone.
    EXPECT_EQ(LDrvOpen(0xFFFFFFFFu, &h), ERROR_INVALID_DRIVE);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(LDrv, TableOf32EntriesReusesLowestFreed) {
    std::vector<LDrvHandle> hs;
    for (int i = 0; i < 32; ++i) hs.push_back(Open());
    // A marker that is neither null nor a real handle, to show that a refused open leaves the
    // caller's variable alone rather than clearing it.
    LDrvHandle extra = reinterpret_cast<LDrvHandle>(0x1);
    const size_t callsBefore = g_fake.calls.size();
    EXPECT_EQ(LDrvOpen(3, &extra), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(extra, reinterpret_cast<LDrvHandle>(0x1));
    EXPECT_EQ(g_fake.calls.size(), callsBefore);  // nothing opened

    // Freed as 7 then 3 but expected back as 3 then 7, so handing entries out in order of release
    // would fail here.
    ASSERT_EQ(LDrvClose(hs[7]), 0u);
    Forget(hs[7]);
    ASSERT_EQ(LDrvClose(hs[3]), 0u);
    Forget(hs[3]);
    EXPECT_EQ(Open(), hs[3]);
    EXPECT_EQ(Open(), hs[7]);
}

TEST_F(LDrv, FailedOpensKeepNoEntry) {
    g_fake.openRc = ERROR_INVALID_DRIVE;
    // More rounds than the table has entries: if each failure kept one, the 33rd would report a
    // full table instead of the drive error.
    for (int i = 0; i < 100; ++i) {
        LDrvHandle h = nullptr;
        EXPECT_EQ(LDrvOpen(25, &h), ERROR_INVALID_DRIVE);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_TRUE(g_fake.Calls("DosFSCtl").empty());
    g_fake.openRc = 0;
    for (int i = 0; i < 32; ++i) Open();
}

TEST_F(LDrv, SectorModeTransfersPassSectors) {
    // In sector mode the size comes back undivided; taken as bytes, 1001 would give 1.
    g_fake.fileSize = 1001;
    LDrvHandle h = Open();
    unsigned char buf[512 * 3];
    // As a byte offset this sector would not fit in 32 bits, so the position can only be right if
    // it is passed unscaled.
    EXPECT_EQ(LDrvRead(h, 4000000000u, 3, buf), 0u);
    auto ptr = g_fake.Calls("DosSetFilePtr");
    ASSERT_EQ(ptr.size(), 1u);
    EXPECT_EQ(ptr[0].position, 4000000000u);
    EXPECT_EQ(ptr[0].method, FILE_BEGIN);
    EXPECT_EQ(g_fake.Calls("DosRead").at(0).length, 3u);
    ULONG n = 0;
    EXPECT_EQ(LDrvQuerySize(h, &n), 0u);
    EXPECT_EQ(n, 1001u);
    EXPECT_EQ(g_fake.Calls("DosQueryFileInfo").at(0).length, 24u);
}

TEST_F(LDrv, RefusedSectorModeConvertsBy512) {
    g_fake.fsctlRc = ERROR_INVALID_FUNCTION;
    g_fake.fileSize = 1000;  // not a whole number of sectors
    LDrvHandle h = Open();
    ULONG n = 0;
    EXPECT_EQ(LDrvQuerySize(h, &n), 0u);
    // 1000 / 512 is 1.95, rounded down: a partial sector at the end is not counted.
    EXPECT_EQ(n, 1u);

    // 127 sectors are 65024 bytes, the most whole sectors a 16-bit length holds; 128 would be
    // 65536.
    static unsigned char buf[512 * 127];
    EXPECT_EQ(LDrvRead(h, 3, 2, buf), 0u);
    EXPECT_EQ(g_fake.Calls("DosSetFilePtr").back().position, 1536u);
    EXPECT_EQ(g_fake.Calls("DosRead").back().length, 1024u);

    EXPECT_EQ(LDrvRead(h, 8388607, 127, buf), 0u);  // the last sector byte mode reaches
    EXPECT_EQ(g_fake.Calls("DosSetFilePtr").back().position, 0xFFFFFE00u);
    EXPECT_EQ(g_fake.Calls("DosRead").back().length, 65024u);

    // Beyond the 16-bit length and the 32-bit position nothing is called.
    const size_t before = g_fake.calls.size();
    EXPECT_EQ(LDrvRead(h, 0, 128, buf), ERROR_INVALID_PARAMETER);
    // 8388608 * 512 is exactly 2^32, which would wrap to position 0 and put the write at the start
    // of the volume.
    EXPECT_EQ(LDrvWrite(h, 8388608, 1, buf), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_fake.calls.size(), before);
}

TEST_F(LDrv, TransferOutcomes) {
    LDrvHandle h = Open();
    unsigned char buf[512];
    struct Case {
        const char* what;
        APIRET setPtrRc, readRc;
        // Empty leaves the fake's normal behaviour. The reads start at sector 5, so a reported 6
        // is a wrong position even though the call itself succeeds, and a moved count of 0 is a
        // short transfer with a return code of 0.
        std::optional<ULONG> reported, moved;
        APIRET expect;
        // DosRead calls expected: none once positioning has failed or landed elsewhere, so no data
        // is taken from the wrong sector.
        size_t reads;
    } cases[] = {
        {"clean", 0, 0, {}, {}, 0, 1},
        {"short transfer", 0, 0, {}, 0u, LDRV_ERROR_MOVED, 1},
        {"positioned elsewhere", 0, 0, 6u, {}, LDRV_ERROR_MOVED, 0},
        {"positioning fails", ERROR_SEEK, 0, {}, {}, ERROR_SEEK, 0},
        {"read fails", 0, ERROR_CRC, {}, {}, ERROR_CRC, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake.calls.clear();
        g_fake.setPtrRc = c.setPtrRc;
        g_fake.readRc = c.readRc;
        g_fake.reportedPosition = c.reported;
        g_fake.moved = c.moved;
        EXPECT_EQ(LDrvRead(h, 5, 1, buf), c.expect);
        EXPECT_EQ(g_fake.Calls("DosRead").size(), c.reads);
    }
}

TEST_F(LDrv, CountZeroPositionsAndMovesNothing) {
    LDrvHandle h = Open();
    // With a count of zero a null buffer is accepted, and the system is still asked to position
    // and to transfer 0 units.
    EXPECT_EQ(LDrvRead(h, 9, 0, nullptr), 0u);
    EXPECT_EQ(LDrvWrite(h, 9, 0, nullptr), 0u);
    EXPECT_EQ(g_fake.Calls("DosSetFilePtr").size(), 2u);
    EXPECT_EQ(g_fake.Calls("DosRead").at(0).length, 0u);
    EXPECT_EQ(g_fake.Calls("DosWrite").at(0).length, 0u);
}

TEST_F(LDrv, WriteRefusedBySystemPassesCode) {
    LDrvHandle h = Open();
    g_fake.writeRc = ERROR_ACCESS_DENIED;
    unsigned char buf[512] = {};
    EXPECT_EQ(LDrvWrite(h, 1, 1, buf), ERROR_ACCESS_DENIED);
    // Positioning comes first, so it has already happened when the write is refused.
    EXPECT_EQ(g_fake.Calls("DosSetFilePtr").size(), 1u);
}

TEST_F(LDrv, QuerySizeFailureLeavesCount) {
    LDrvHandle h = Open();
    g_fake.queryRc = ERROR_NOT_READY;
    ULONG n = 77;
    EXPECT_EQ(LDrvQuerySize(h, &n), ERROR_NOT_READY);
    EXPECT_EQ(n, 77u);
}

TEST_F(LDrv, CloseSendsDriveUnlockAndKeepsEntryWhenCloseFails) {
    std::vector<LDrvHandle> hs;
    // With the table full, an entry wrongly released by the failed close would show up as a
    // successful open below.
    for (int i = 0; i < 32; ++i) hs.push_back(Open());
    g_fake.calls.clear();
    g_fake.ioctlRc = ERROR_INVALID_FUNCTION;  // an unlock failure is ignored
    g_fake.closeRc = ERROR_WRITE_FAULT;
    // Both calls fail here, and it is the code from DosClose that comes back.
    EXPECT_EQ(LDrvClose(hs[0]), ERROR_WRITE_FAULT);
    ASSERT_EQ(g_fake.calls.size(), 2u);
    const FakeCall& unlock = g_fake.calls[0];
    EXPECT_EQ(unlock.service, "DosDevIOCtl");
    EXPECT_EQ(unlock.category, 8u);
    EXPECT_EQ(unlock.function, 1u);
    EXPECT_EQ(unlock.parm, Bytes{0});
    EXPECT_EQ(unlock.parmIo, 1u);
    EXPECT_EQ(unlock.dataMax, 1u);
    EXPECT_EQ(unlock.dataIo, 1u);
    EXPECT_FALSE(unlock.dataNull);
    EXPECT_EQ(g_fake.calls[1].service, "DosClose");

    LDrvHandle h = nullptr;
    EXPECT_EQ(LDrvOpen(2, &h), ERROR_TOO_MANY_OPEN_FILES);  // the entry stayed taken
    g_fake.closeRc = 0;
    // The handle stays valid after a failed close, so the same close can be tried again.
    EXPECT_EQ(LDrvClose(hs[0]), 0u);
    Forget(hs[0]);
    EXPECT_EQ(Open(), hs[0]);
}

TEST_F(LDrv, LockSendsCategory8Function0) {
    LDrvHandle h = Open();
    g_fake.ioctlRc = ERROR_DRIVE_LOCKED;
    // Unlike the unlock inside LDrvClose, a lock failure reaches the caller.
    EXPECT_EQ(LDrvLock(h), ERROR_DRIVE_LOCKED);
    auto c = g_fake.Calls("DosDevIOCtl").at(0);
    EXPECT_EQ(c.category, 8u);
    EXPECT_EQ(c.function, 0u);
}

TEST_F(LDrv, DoorCommandsSendCD01Packets) {
    LDrvHandle h = Open();
    struct Case {
        const char* what;
        APIRET (*op)(LDrvHandle);
        ULONG function;
        // Lock and unlock share a function number and differ only in the fifth byte, 1 or 0; eject
        // sends four bytes and no fifth.
        Bytes packet;
    } cases[] = {
        {"lock", LDrvLockCD, 0x46, {'C', 'D', '0', '1', 1}},
        {"unlock", LDrvUnlockCD, 0x46, {'C', 'D', '0', '1', 0}},
        {"eject", LDrvEjectCD, 0x44, {'C', 'D', '0', '1'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake.calls.clear();
        g_fake.ioctlRc = 0x1234567;  // passed on unchanged
        EXPECT_EQ(c.op(h), 0x1234567u);
        ASSERT_EQ(g_fake.calls.size(), 1u);
        const FakeCall& k = g_fake.calls[0];
        EXPECT_EQ(k.category, 0x80u);
        EXPECT_EQ(k.function, c.function);
        EXPECT_EQ(k.parm, c.packet);
        EXPECT_EQ(k.parmMax, c.packet.size());
        EXPECT_EQ(k.parmIo, c.packet.size());
        EXPECT_TRUE(k.dataNull);
        EXPECT_EQ(k.dataMax, 0u);
        EXPECT_TRUE(k.dataLenNull);
        EXPECT_EQ(k.handle, 100u);
    }
    g_fake.ioctlRc = 0;
    g_fake.calls.clear();
    ASSERT_EQ(LDrvClose(h), 0u);
    Forget(h);
    // Closing leaves the door as it is: whatever LDrvClose sends, none of it is in the door
    // commands' category.
    for (const FakeCall& k : g_fake.Calls("DosDevIOCtl")) EXPECT_NE(k.category, 0x80u);
}

}  // namespace
