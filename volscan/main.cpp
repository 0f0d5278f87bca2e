#include "runtime/process.h"
#include "volscan/volscan.h"

namespace {
const ProgramInfo kInfo = {
    "volscan",
    "Usage: volscan\n"
    "Read-only surface scan of a logical drive: reads every 512-byte sector once,\n"
    "in ascending order or at random positions, reports each read that fails,\n"
    "then the elapsed time and the throughput. It never writes to the drive.\n"
    "\n"
    "It asks which drive (0 is A:, 25 is Z:), which order and whether to show\n"
    "sector numbers, and reads the answers from standard input (a terminal, a\n"
    "pipe or a file). The exit status is 0 when every read succeeded, else the\n"
    "code of the last failure.\n"
    "\n"
    "Environment:\n"
    "  OS2_DRIVE_A ... OS2_DRIVE_Z  the block device or image file behind a letter\n"
    "                               (set but empty: no drive); a letter that no\n"
    "                               variable names is one of the machine's drives\n"
    "  OS2_READAHEAD=off            one device request per sector\n"
    "\n"
    "drivemap lists the letters. Manual page: man 8 volscan\n"};
}  // namespace

int main(int argc, char** argv) { return ProcRun(kInfo, VolscanMain, argc, argv); }
