#include "runtime/process.h"

#include <chrono>
#include <ctime>

#include "runtime/console.h"

namespace {
std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
}

int ProcRun(MainSequence main, int argc, char** argv) {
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
