// cdhold E: locks the door of the CD-ROM drive behind the letter; the lock
// outlasts the program.
#include "doortools/doortool.h"
#include "runtime/process.h"

namespace {
ULONG Main(int argc, char** argv) { return DoorToolRun({"cdhold", "LDrvLockCD", LDrvLockCD}, argc, argv); }

const ProgramInfo kInfo = {"cdhold", DOOR_TOOL_HELP("cdhold",
                                                    "Locks the door of the CD-ROM drive behind the letter; the lock\n"
                                                    "outlasts the program.\n")};
}  // namespace

int main(int argc, char** argv) { return ProcRun(kInfo, Main, argc, argv); }
