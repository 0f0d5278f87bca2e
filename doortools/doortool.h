// The one program logic of the three door tools; each tool names its door
// command and its texts.
#pragma once

#include "logdrv/logdrv.h"

struct DoorTool {
    const char* program;    // as the usage text names it
    const char* operation;  // as the error text names it
    APIRET (*command)(LDrvHandle handle);
};

// Checks the one argument, opens the drive, sends the door command, closes.
ULONG DoorToolRun(const DoorTool& tool, int argc, char** argv);

// The --help text of a door tool: its usage line, then what it does.
#define DOOR_TOOL_HELP(program, what)                                                \
    "Usage: " program                                                                \
    " A:\n"                                                                          \
    "       " program " -h | --help | -V | --version\n" what                         \
    "\nThe one argument is a drive letter and a colon; nothing is asked.\n"          \
    "The drive is opened read-only and without waiting for a medium.\n"              \
    "\n"                                                                             \
    "Environment:\n"                                                                 \
    "  OS2_DRIVE_A ... OS2_DRIVE_Z  the device behind a letter (set but empty: no\n" \
    "                               drive); unset, the machine's own drives, the\n"  \
    "                               optical drives after every disk's partitions\n"  \
    "\n"                                                                             \
    "Exit status:\n"                                                                 \
    "  0    the command was carried out\n"                                           \
    "  1    no argument, or not a drive letter and a colon\n"                        \
    "  50   the drive is no CD-ROM drive\n"                                          \
    "  108  the door is locked, or the drive is busy\n"                              \
    "  15   no drive behind the letter\n"                                            \
    "  other codes: man 7 dasdtools\n"                                               \
    "\n"                                                                             \
    "drivemap lists the letters. Manual pages: man 8 " program                       \
    ", man 7 dasdtools\n"                                                            \
    "(in the source tree, before installing: man -l man/" program ".8)\n"          \
    "Report bugs to <maintainers@dasdtools.org>.\n"
