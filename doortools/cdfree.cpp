// cdfree E: unlocks the door of the CD-ROM drive behind the letter.
#include "doortools/doortool.h"
#include "runtime/process.h"

namespace {
ULONG Main(int argc, char** argv) { return DoorToolRun({"cdfree", "LDrvUnlockCD", LDrvUnlockCD}, argc, argv); }

const ProgramInfo kInfo = {"cdfree",
                           DOOR_TOOL_HELP("cdfree", "Unlocks the door of the CD-ROM drive behind the letter.\n")};
}  // namespace

int main(int argc, char** argv) { return ProcRun(kInfo, Main, argc, argv); }
