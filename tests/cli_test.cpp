// --help and --version of every program, and that no other argument changes
// what a program does.
#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace {

struct Program {
    const char* name;
    std::string exe;
};
const Program kPrograms[] = {{"volscan", VOLSCAN_EXE}, {"diskzero", DISKZERO_EXE}, {"cdhold", CDHOLD_EXE},
                             {"cdfree", CDFREE_EXE},   {"cdpop", CDPOP_EXE},       {"drivemap", DRIVEMAP_EXE}};

TEST(CommandLine, HelpAndVersion) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        // Standard input is a pipe with answers in it: neither option may
        // start a dialogue.
        auto help = t::Run(p.exe, {"--help"}, {}, t::Stdin::Pipe, "0\ny\nn\n");
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out.rfind(std::string("Usage: ") + p.name, 0), 0u) << help.out;
        EXPECT_NE(help.out.find(std::string("man 8 ") + p.name), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("OS2_"), std::string::npos);
        EXPECT_EQ(help.out.find('\r'), std::string::npos);
        auto version = t::Run(p.exe, {"--version"}, {}, t::Stdin::Pipe, "0\ny\nn\n");
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out, std::string(p.name) + " (dasdtools) 0.1.0\n");
    }
}

TEST(CommandLine, OtherArgumentsKeepTheirMeaning) {
    // volscan and diskzero ignore them and ask their questions.
    auto scan = t::Run(VOLSCAN_EXE, {"--helpme", "-h"}, {}, t::Stdin::DevNull, "");
    EXPECT_EQ(scan.out, "Which drive to test? [0-25]: \r\nNo answer: end of input\r\n");
    EXPECT_EQ(scan.exitCode, 38);
    auto wipe = t::Run(DISKZERO_EXE, {"-h"}, {}, t::Stdin::DevNull, "");
    EXPECT_EQ(wipe.out, "Number of physical harddisks: 0\r\n");
    EXPECT_EQ(wipe.exitCode, 0);
    // The door tools take anything else as their drive argument.
    auto door = t::Run(CDPOP_EXE, {"-h"}, {}, t::Stdin::DevNull, "");
    EXPECT_EQ(door.out, "usage: cdpop A:\r\n");
    EXPECT_EQ(door.exitCode, 1);
}

}  // namespace
