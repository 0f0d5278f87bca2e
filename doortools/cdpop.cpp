// cdpop E: ejects the medium of the CD-ROM drive behind the letter.
#include "doortools/doortool.h"
#include "runtime/process.h"

namespace {
ULONG Main(int argc, char** argv) { return DoorToolRun({"cdpop", "LDrvEjectCD", LDrvEjectCD}, argc, argv); }

const ProgramInfo kInfo = {"cdpop",
                           DOOR_TOOL_HELP("cdpop", "Ejects the medium of the CD-ROM drive behind the letter.\n")};
}  // namespace

int main(int argc, char** argv) { return ProcRun(kInfo, Main, argc, argv); }
