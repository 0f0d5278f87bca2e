/*
 * Entry point of the disk wiper: it hands a constant description of the program and the function
 * that does the work to the shared runner, whose return value becomes the exit status. The
 * dialogue, the open, the zeroing and the close all happen in DiskzeroMain.
 */
#include "diskzero/diskzero.h"
#include "runtime/process.h"

namespace {
// The exit codes in the text are typed by hand, so they must be kept in step with what
// DiskzeroMain returns: a size change during the wipe ends with ERROR_NOT_READY, listed as 21, and
// an answer of n with NO_ERROR, listed as 0. The adjacent literals join into one string, so each
// line carries its own \n, and the comma after the last one keeps the closing remark a separate
// field.
const ProgramInfo kInfo = {"diskzero",
                           "Usage: diskzero [-h | --help | -V | --version]\n"
                           "Overwrites every sector of a physical disk with zeros after a confirmation,\n"
                           "one track per request, and stops at the first write that fails.\n"
                           "ALL DATA ON THE CHOSEN DISK IS DESTROYED.\n"
                           "\n"
                           "It takes no other argument: it shows the number of disks, asks which one\n"
                           "(0 is the first), asks for confirmation and whether to show sector numbers,\n"
                           "and reads the answers from standard input. A disk in use (mounted, swap,\n"
                           "held, written or locked by another program, under a stacked device) is\n"
                           "refused with a line saying why, and so is a read-only disk and a disk over\n"
                           "2 TiB.\n"
                           "\n"
                           "Environment:\n"
                           "  OS2_PHYSICAL_DISKS  a colon-separated list of block devices or image files,\n"
                           "                      disk 0 first (set but empty: no disks); UNSET, THE\n"
                           "                      MACHINE'S OWN DISKS\n"
                           "  DASD_PROGRESS=1 or 0  the progress line on standard error anywhere, or\n"
                           "                      never (unset: at a terminal)\n"
                           "\n"
                           "Exit status:\n"
                           "  0   every sector written, or the confirmation answered n\n"
                           "  1   an argument other than the options above\n"
                           "  29  a write or the closing flush failed, or the output could not be written\n"
                           "  32  the disk is in use (the next line says why)\n"
                           "  21  the disk went away or changed size during the wipe\n"
                           "  19  the disk is read-only\n"
                           "  38  standard input ended before an answer\n"
                           "  other codes: man 7 dasdtools\n"
                           "\n"
                           "drivemap shows which device each disk number is. Manual pages: man 8 diskzero,\n"
                           "man 7 dasdtools (in the source tree, before installing: man -l man/diskzero.8)\n"
                           "Report bugs to <maintainers@dasdtools.org>.\n",
                           "the disk is chosen in the dialogue"};
}  // namespace

// DiskzeroMain ignores the argc and argv it is given, so an option has no effect on the wipe
// unless it is dealt with before that call.
int main(int argc, char** argv) { return ProcRun(kInfo, DiskzeroMain, argc, argv); }
