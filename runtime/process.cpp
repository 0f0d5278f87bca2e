#include "runtime/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "runtime/console.h"

namespace {
std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
}

void ProcOpenStandardFiles() {
    // A descriptor 0, 1 or 2 left closed by the caller would be handed to the
    // next open: a device opened then would take the console's text as data.
    // Each closed one is opened on /dev/null, which the next open returns.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            // Nothing else can stand in for it: refuse to run rather than let
            // a device share a number with the console.
            _exit(ProcExitStatus(ERROR_OPEN_FAILED));
        }
    }
}

int ProcRun(MainSequence main, int argc, char** argv) {
    ProcOpenStandardFiles();
    g_start = std::chrono::steady_clock::now();
    ConInit(0, 1);
    const ULONG rc = main(argc, argv);
    ConEnd();
    return ProcExitStatus(rc);
}

int ProcExitStatus(ULONG rc) { return rc <= 255 ? static_cast<int>(rc) : 255; }

ULONG ProcMsClock() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start);
    return static_cast<ULONG>(static_cast<uint64_t>(ms.count()));
}

ULONG ProcCalendarSeconds() { return static_cast<ULONG>(static_cast<uint64_t>(std::time(nullptr))); }
