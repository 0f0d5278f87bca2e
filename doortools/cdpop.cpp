// cdpop E: ejects the medium of the CD-ROM drive behind the letter.
#include "doortools/doortool.h"
#include "runtime/process.h"

namespace {
ULONG Main(int argc, char** argv) { return DoorToolRun({"cdpop", "LDrvEjectCD", LDrvEjectCD}, argc, argv); }
}  // namespace

int main(int argc, char** argv) { return ProcRun(Main, argc, argv); }
