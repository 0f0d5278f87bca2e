#include "diskzero/diskzero.h"
#include "runtime/process.h"

namespace {
const ProgramInfo kInfo = {
    "diskzero",
    "Usage: diskzero\n"
    "Overwrites every sector of a physical disk with zeros after a confirmation,\n"
    "one sector at a time, and stops at the first write that fails.\n"
    "ALL DATA ON THE CHOSEN DISK IS DESTROYED.\n"
    "\n"
    "It shows the number of disks, asks which one (0 is the first), asks for\n"
    "confirmation and whether to show sector numbers, and reads the answers from\n"
    "standard input. A disk that is mounted, swap or held by another program is\n"
    "refused, and so is a read-only disk and a disk over 2 TiB.\n"
    "\n"
    "Environment:\n"
    "  OS2_PHYSICAL_DISKS  a colon-separated list of block devices or image files,\n"
    "                      disk 0 first (set but empty: no disks); unset, the\n"
    "                      machine's own disks\n"
    "\n"
    "drivemap shows which device each disk number is. Manual page: man 8 diskzero\n"};
}  // namespace

int main(int argc, char** argv) { return ProcRun(kInfo, DiskzeroMain, argc, argv); }
