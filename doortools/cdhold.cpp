// cdhold E: locks the door of the CD-ROM drive behind the letter; the lock
// outlasts the program.
#include "doortools/doortool.h"
#include "runtime/process.h"

namespace {
ULONG Main(int argc, char** argv) { return DoorToolRun({"cdhold", "LDrvLockCD", LDrvLockCD}, argc, argv); }
}  // namespace

int main(int argc, char** argv) { return ProcRun(Main, argc, argv); }
