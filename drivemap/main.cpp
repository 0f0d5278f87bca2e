// drivemap [--help | --version]: lists the drive letters and physical disk
// numbers the other programs will use, with the device or file behind each.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>

#include "drivemap/drivemap.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("drivemap (dasdtools) %s\n", DASD_VERSION);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "Usage: drivemap\n"
            "Lists the drive letters (volscan, cdhold, cdfree, cdpop) and the physical\n"
            "disk numbers (diskzero) as those programs will open them: the device or\n"
            "image file behind each, its size, and for block devices the model, serial\n"
            "number and where it is mounted or used as swap. Run it before diskzero to\n"
            "see which disk a number is.\n"
            "\n"
            "OS2_DRIVE_A to OS2_DRIVE_Z map a letter to a path (empty: no drive);\n"
            "OS2_PHYSICAL_DISKS is a colon-separated list of disks, numbered from 0.\n"
            "Unset, the machine's own drives are used.\n"
            "\n"
            "Manual page: man 8 drivemap\n");
        return 0;
    }
    const std::string report = drivemap::Report(drivemap::Sources{});
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "drivemap: cannot write the listing: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
