/*
 * Gives the volscan command its entry point: a constant record with the program's name, its help
 * text and a closing remark goes to ProcRun together with VolscanMain and the command line, and
 * the status ProcRun returns ends the process.
 */
#include "runtime/process.h"
#include "volscan/volscan.h"

namespace {
// The fields are filled by position. Adjacent string literals join into one, so the whole usage
// text is a single field: a comma between two of its lines would shift what follows into the next
// field, and each line has to carry its own newline. The text states facts that the tests check
// too and has to change with them: drives count from 0 for A:, so 3 is D: and OS2_DRIVE_D, and
// statuses such as 21 and 29 are expected by number.
const ProgramInfo kInfo = {"volscan",
                           "Usage: volscan [-h | --help | -V | --version]\n"
                           "Read-only surface scan of a logical drive: reads every 512-byte sector once\n"
                           "in ascending order, or as many sectors at random positions (some more than\n"
                           "once, some not at all), reports each read that fails and, when sector\n"
                           "numbers are not shown, the elapsed time and the throughput. It never\n"
                           "writes to the drive.\n"
                           "\n"
                           "It takes no other argument: it asks which drive (0 is A:, 25 is Z:), which\n"
                           "order and whether to show sector numbers, and reads the answers from\n"
                           "standard input (a terminal, a pipe or a file).\n"
                           "\n"
                           "Environment:\n"
                           "  OS2_DRIVE_A ... OS2_DRIVE_Z  the block device or image file behind a letter\n"
                           "                               (set but empty: no drive); a letter no variable\n"
                           "                               names is the machine's own: from C: the first\n"
                           "                               primary partition of each disk, then the\n"
                           "                               logical drives, then the other primaries, then\n"
                           "                               the optical drives\n"
                           "  OS2_READAHEAD=off            one device request per sector\n"
                           "  VOLSCAN_MAP=STEM             also write a map of the drive: STEM.tsv (read\n"
                           "                               time, slowest request and failed sectors of\n"
                           "                               each region) and STEM.svg (the same drawn)\n"
                           "\n"
                           "Exit status:\n"
                           "  0   every read succeeded\n"
                           "  1   an argument other than the options above\n"
                           "  23  a bad sector (the last failing read's code is the status)\n"
                           "  21  the drive is not ready or went away\n"
                           "  15  no drive behind the letter\n"
                           "  29  standard output could not be written\n"
                           "  38  standard input ended before an answer\n"
                           "  other codes: man 7 dasdtools\n"
                           "\n"
                           "drivemap lists the letters. Manual pages: man 8 volscan, man 7 dasdtools\n"
                           "Report bugs to <maintainers@dasdtools.org>.\n",
                           "the drive is chosen in the dialogue"};
}  // namespace

// VolscanMain is handed over, not called here, so whether and when it runs is up to ProcRun. The
// result becomes the exit status, of which a waiting shell sees the low eight bits: a result of -1
// arrives as 255.
int main(int argc, char** argv) { return ProcRun(kInfo, VolscanMain, argc, argv); }
