// The three built door tools as real processes.
#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace {

// `operation` is the call name expected in the tool's failure line, and `name` is the word
// expected in its usage text and its terminal message.
struct Tool {
    std::string exe, name, operation;
};
// Keep cdhold first: the byte test runs `kTools[0]` and compares with a literal cdhold usage line.
const Tool kTools[] = {
    {CDHOLD_EXE, "cdhold", "LDrvLockCD"}, {CDFREE_EXE, "cdfree", "LDrvUnlockCD"}, {CDPOP_EXE, "cdpop", "LDrvEjectCD"}};

TEST(DoorTools, ArgumentsUsageAndFailures) {
    t::TempDir dir;
    const std::string image = dir.File("e.img");
    t::MakeImage(image, 64 * 512, 0);
    // Only E is mapped, to a plain file, so E gets past the open and fails at the door command,
    // while Z already fails at the open with rc 15.
    const t::Env env{{"OS2_DRIVE_E", image}};
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        const std::string usage = "usage: " + tool.name + " A:\r\n";
        // An image file is no optical drive: the door command is not supported there.
        const std::string door = "\r\n" + tool.operation + "(4,) - rc 50\r\n";
        // Only the first two bytes of a single argument decide the result: a letter and a colon
        // pass whatever follows, even 8000 more bytes. No argument or more than one gives the
        // usage text. '@' and '[' are the ASCII neighbours of 'A' and 'Z', so they catch a range
        // check that is off by one.
        struct Case {
            std::vector<std::string> args;
            std::string out;
            int exit;
        } cases[] = {
            {{"e:"}, door, 50},
            {{"E:\\"}, door, 50},
            {{"E:anything"}, door, 50},
            {{"E: with a space"}, door, 50},
            {{"Z:"}, "\r\nLDrvOpen(25,) - rc 15\r\n", 15},
            {{"E"}, usage, 1},
            {{":"}, usage, 1},
            {{"1:"}, usage, 1},
            {{"::"}, usage, 1},
            {{""}, usage, 1},
            {{}, usage, 1},
            {{"E:", "F:"}, usage, 1},
            {{"\xe9:"}, usage, 1},
            {{"@:"}, usage, 1},
            {{"[:"}, usage, 1},
            {{"E:" + std::string(8000, 'x')}, door, 50},
            {{std::string(8000, 'x')}, usage, 1},
            {{std::string(1, 'e') + std::string(8000, ':')}, door, 50},
            {std::vector<std::string>(300, "E:"), usage, 1},
        };
        for (const Case& c : cases) {
            // The case without arguments has no element 0 to name.
            SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
            auto r = t::Run(tool.exe, c.args, env, t::Stdin::DevNull, "");
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.exitCode, c.exit);
        }
    }
}

TEST(DoorTools, EveryFirstAndSecondByte) {
    // Bytes 0x01 to 0xFF in either place: the usage text and exit 1, or a
    // drive index from the letter; never anything else.
    for (int first = 1; first < 256; first += 1) {
        // 0x3B is the byte after ':' and 0xBA is ':' with the high bit set, which would pass if
        // the tool dropped that bit.
        for (int second : {int(':'), 0x01, 0x3B, 0xBA, 0xFF}) {
            const bool valid = ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) && second == ':';
            // The sample keeps 0x41 and 0x61, so good letters with a wrong second byte are run
            // too.
            if (!valid && second != ':' && first % 16 != 1) continue;  // a sample of the invalid pairs
            // The braces list two characters; parentheses would select the constructor taking a
            // count and a character.
            std::string arg{char(first), char(second)};
            auto r = t::Run(kTools[0].exe, {arg}, {}, t::Stdin::DevNull, "");
            if (valid) {
                // Setting bit 0x20 folds upper case to lower: 'C' is 0x43, becomes 0x63, and gives
                // index 2.
                const unsigned idx = unsigned((first | 0x20) - 'a');
                EXPECT_EQ(r.out, "\r\nLDrvOpen(" + std::to_string(idx) + ",) - rc 15\r\n") << first;
                EXPECT_EQ(r.exitCode, 15);
            } else {
                EXPECT_EQ(r.out, "usage: cdhold A:\r\n") << first << ' ' << second;
                EXPECT_EQ(r.exitCode, 1);
            }
        }
    }
}

// At a console, standard error says which device the letter is (or that
// nothing is there) before the command; standard output, which scripts
// read, is byte for byte what it is without a terminal.
TEST(DoorTools, NameTheDeviceAtATerminalOnStandardErrorOnly) {
    t::TempDir dir;
    // gone.img is never created, so F is mapped to a path with nothing behind it.
    const std::string image = dir.File("e.img"), missing = dir.File("gone.img");
    t::MakeImage(image, 64 * 512, 0);
    const t::Env env{{"OS2_DRIVE_E", image}, {"OS2_DRIVE_F", missing}};
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        struct Case {
            const char* letter;
            // 64 * 512 is 32768 bytes; the kB figure counts in thousands, hence 32.8.
            std::string said;
        } cases[] = {{"E:", tool.name + ": drive E: is " + image + ": an image file, 32768 bytes (32.8 kB)\n"},
                     {"F:", tool.name + ": drive F: is " + missing + ": not there (no such file or device)\n"}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.letter);
            const auto piped = t::Run(tool.exe, {c.letter}, env, t::Stdin::DevNull, "");
            const auto shown = t::Run(tool.exe, {c.letter}, env, t::Stdin::PtyOutPiped, "");
            // The piped run is the reference, so this checks only that a terminal changes nothing.
            EXPECT_EQ(shown.out, piped.out);
            EXPECT_EQ(shown.exitCode, piped.exitCode);
            EXPECT_EQ(shown.term, c.said);
        }
    }
}

TEST(DoorTools, LoopDeviceAnswersTheDoorCommandWithNotSupported) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    t::TempDir dir;
    t::MakeImage(dir.File("l.img"), 1 << 20, 0);
    t::LoopDevice loop(dir.File("l.img"));
    // Without a working device the path below would be meaningless, so stop here.
    ASSERT_TRUE(loop.ok());
    for (const Tool& tool : kTools) {
        auto r = t::Run(tool.exe, {"G:"}, {{"OS2_DRIVE_G", loop.path()}}, t::Stdin::DevNull, "");
        // G is index 6, counting from A as 0.
        EXPECT_EQ(r.out, "\r\n" + tool.operation + "(6,) - rc 50\r\n");
        EXPECT_EQ(r.exitCode, 50);
    }
}

}  // namespace
