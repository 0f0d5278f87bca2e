// drivemap [-h | --help | -V | --version]: lists the drive letters and
// physical disk numbers the other programs will use, with the device or file
// behind each.
#include <unistd.h>

#include <string>

#include "drivemap/drivemap.h"
#include "runtime/process.h"

namespace {

const char kHelp[] =
    "Usage: drivemap [-h | --help | -V | --version]\n"
    "Lists the drive letters (volscan, cdhold, cdfree, cdpop) and the physical\n"
    "disk numbers (diskzero) as those programs will open them: the device or\n"
    "image file behind each, its size, and for block devices the model, serial\n"
    "number and where it is mounted or used as swap. Run it before diskzero to\n"
    "see which disk a number is.\n"
    "\n"
    "Environment:\n"
    "  OS2_DRIVE_A ... OS2_DRIVE_Z  the path behind a letter (set but empty: no drive)\n"
    "  OS2_PHYSICAL_DISKS           a colon-separated list of disks, numbered from 0\n"
    "  Unset, the machine's own drives and disks are listed.\n"
    "\n"
    "Exit status:\n"
    "  0   the listing was written\n"
    "  1   an argument other than the options above\n"
    "  29  standard output could not be written\n"
    "\n"
    "Manual pages: man 8 drivemap, man 7 dasdtools\n"
    "(in the source tree, before installing: man -l man/drivemap.8)\n"
    "Report bugs to <maintainers@dasdtools.org>.\n";

}  // namespace

int main(int argc, char** argv) {
    ProcStart();
    if (argc > 1 && ProcIsOption(argv[1], "--help", "-h")) return ProcPrint("drivemap", kHelp);
    if (argc > 1 && ProcIsOption(argv[1], "--version", "-V")) return ProcPrint("drivemap", ProcVersionText("drivemap"));
    if (argc > 1) {
        const std::string why = std::string("drivemap: unexpected argument '") + argv[1] + "'; try 'drivemap --help'\n";
        [[maybe_unused]] ssize_t r = write(2, why.data(), why.size());
        return 1;
    }
    // Its lines end with a line feed alone: it is a Linux tool's listing,
    // not the programs' console.
    return ProcPrint("drivemap", drivemap::Report(lx::TheMachine()));
}
