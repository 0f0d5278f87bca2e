// The options every program takes (-h/--help, -V/--version), the refusal of
// any other argument by the programs that choose in their dialogue, and the
// door tools' own argument.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(p.name) + " " + help);
            // Standard input is a pipe with answers in it: neither option may
            // start a dialogue.
            auto r = t::Run(p.exe, {help}, {}, t::Stdin::Pipe, "0\ny\nn\n");
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out.rfind(std::string("Usage: ") + p.name, 0), 0u) << r.out;
            EXPECT_NE(r.out.find(std::string("man -l man/") + p.name + ".8"), std::string::npos) << r.out;
            for (const char* part : {"man 8 ", "man 7 dasdtools", "OS2_", "Exit status:\n  0 ",
                                     "Report bugs to <maintainers@dasdtools.org>.\n"})
                EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
            EXPECT_EQ(r.out.find('\r'), std::string::npos);
        }
        for (const char* version : {"--version", "-V"}) {
            SCOPED_TRACE(std::string(p.name) + " " + version);
            auto r = t::Run(p.exe, {version}, {}, t::Stdin::Pipe, "0\ny\nn\n");
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, std::string(p.name) +
                                 " (dasdtools) 0.1.0\n"
                                 "Copyright 2026 dasdtools developers <maintainers@dasdtools.org>\n"
                                 "Licence: Expat (the MIT licence); free software, with no warranty.\n");
        }
    }
}

// Output that cannot be written: said on standard error, and 29, from every
// program and for the help as for a listing: a full device, and a file past
// the file size limit (ulimit -f), which must not end a program by SIGXFSZ
// before it has said a word.
TEST(CommandLine, OutputThatCannotBeWrittenIsSaidAndFails) {
    t::TempDir dir;
    struct Output {
        std::string limit, to, why;
    } outputs[] = {{"", "/dev/full", "No space left on device"}, {"ulimit -f 0; ", dir.File("out"), "File too large"}};
    for (const Output& o : outputs) {
        SCOPED_TRACE(o.to);
        // The limit holds for the program alone; its standard error is a pipe.
        auto run = [&](const std::string& command, int* status) {
            return t::Shell("(" + o.limit + "exec " + command + " >'" + o.to + "') 2>&1", status);
        };
        for (const Program& p : kPrograms) {
            SCOPED_TRACE(p.name);
            int status = -1;
            const std::string err = run("'" + p.exe + "' --help", &status);
            EXPECT_EQ(status, 29);
            EXPECT_EQ(err, std::string(p.name) + ": cannot write to standard output: " + o.why + "\n");
        }
        int status = -1;
        const std::string err = run("env -i OS2_PHYSICAL_DISKS= '" + std::string(DRIVEMAP_EXE) + "'", &status);
        EXPECT_EQ(status, 29);
        EXPECT_EQ(err, "drivemap: cannot write to standard output: " + o.why + "\n");
    }
}

// volscan and diskzero choose their drive or disk in the dialogue: an
// argument (a device name, a misspelt option) is refused with one line on
// standard error and status 1, before anything is asked or opened.
TEST(CommandLine, ProgramsThatAskRefuseArguments) {
    t::TempDir dir;
    const std::string image = dir.File("disk.img");
    t::MakeImage(image, 1 << 20, -1);
    const std::string before = t::ReadFile(image);
    struct Case {
        std::string exe;
        std::string arg, answers, line;
    } cases[] = {
        {DISKZERO_EXE, "/dev/sdb", "0\\ny\\nn\\n",
         "diskzero: unexpected argument '/dev/sdb': the disk is chosen in the dialogue (drivemap lists them); "
         "try 'diskzero --help'\n"},
        {DISKZERO_EXE, "--helpme", "0\\ny\\nn\\n",
         "diskzero: unexpected argument '--helpme': the disk is chosen in the dialogue (drivemap lists them); "
         "try 'diskzero --help'\n"},
        {VOLSCAN_EXE, "D:", "3\\n0\\nn\\n",
         "volscan: unexpected argument 'D:': the drive is chosen in the dialogue (drivemap lists them); "
         "try 'volscan --help'\n"},
        {DRIVEMAP_EXE, "-x", "", "drivemap: unexpected argument '-x'; try 'drivemap --help'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe + " " + c.arg);
        int status = -1;
        const std::string out = t::Shell("printf '" + c.answers + "' | env -i OS2_PHYSICAL_DISKS='" + image +
                                             "' OS2_DRIVE_D='" + image + "' '" + c.exe + "' '" + c.arg + "' 2>&1",
                                         &status);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(t::ReadFile(image), before);
    }
    // The door tools take anything else as their drive argument.
    auto door = t::Run(CDPOP_EXE, {"-x"}, {}, t::Stdin::DevNull, "");
    EXPECT_EQ(door.out, "usage: cdpop A:\r\n");
    EXPECT_EQ(door.exitCode, 1);
    // Standard error says where to read more.
    int status = -1;
    EXPECT_EQ(t::Shell("'" CDPOP_EXE "' -x 2>&1 >/dev/null", &status), "cdpop: try 'cdpop --help'\n");
    EXPECT_EQ(status, 1);
}

// A drive that cannot be opened, in a pipe (no terminal anywhere): standard
// output is only the code's line, as before; standard error says why, for
// scripts and logs: what the path is, or that nothing is at the letter.
TEST(CommandLine, WhyADriveDoesNotOpenIsSaidOutsideATerminal) {
    t::TempDir dir;
    const std::string folder = dir.File("folder"), missing = dir.File("missing");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string path;  // as D:; empty: nothing at D:
        std::string said;
    } cases[] = {
        {"a directory", folder, "drive D: is " + folder + ": neither a disk nor an image file\n"},
        {"a missing path", missing, "drive D: is " + missing + ": not there (no such file or device)\n"},
        {"an empty letter", "", "drive D: nothing is there\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string var = c.path.empty() ? "" : "OS2_DRIVE_D='" + c.path + "' ";
        // The machine's own drives never come in: D: is the variable's or nothing.
        const std::string env = "env -i OS2_DRIVE_C=/dev/null " + var;
        int status = -1;
        const std::string err = t::Shell("printf '3\\n0\\nn\\n' | " + env + VOLSCAN_EXE + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 15);
        EXPECT_TRUE(err.ends_with("volscan: " + c.said)) << err;
        const std::string out = t::Shell("printf '3\\n0\\nn\\n' | " + env + VOLSCAN_EXE + " 2>/dev/null");
        EXPECT_TRUE(out.ends_with("\r\nLDrvOpen(3,) - rc 15\r\n")) << out;
        EXPECT_EQ(t::Shell(env + CDHOLD_EXE + " D: 2>&1 >/dev/null"), "cdhold: " + c.said);
        EXPECT_EQ(t::Shell(env + CDHOLD_EXE + " D: 2>/dev/null"), "\r\nLDrvOpen(3,) - rc 15\r\n");
    }
}

}  // namespace
