// Arbitrary bytes as the standard input of a program's dialogue, with the fake
// services behind it. The first byte picks a pipe or a regular file; the rest
// is the input. A run must end (the fuzzer's timeout catches a loop), must not
// touch memory it does not own (the sanitizers catch that), and must open no
// drive when no valid answer came.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "runtime/console.h"
#include "tests/fake/fake_os2.h"

#if defined(FUZZ_DISKZERO)
#include "diskzero/diskzero.h"
#define PROGRAM_MAIN DiskzeroMain
#else
#include "volscan/volscan.h"
#define PROGRAM_MAIN VolscanMain
#endif

namespace {

int InputFd(const uint8_t* data, size_t size, bool regular) {
    if (regular) {
        int fd = memfd_create("answers", MFD_CLOEXEC);
        if (fd < 0) __builtin_trap();
        if (size && write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
        lseek(fd, 0, SEEK_SET);
        return fd;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) __builtin_trap();
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    if (size && write(p[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
    close(p[1]);
    return p[0];
}

bool Opened() {
    for (const FakeCall& c : g_fake.calls)
        if (c.service == "DosOpen" || (c.service == "DosPhysicalDisk" && c.function == INFO_GETIOCTLHANDLE))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    static const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FakeReset();
    g_fake.fileSize = 37;  // a small drive: the scan itself stays short
    g_fake.diskCount = 3;
    g_fake.params.cCylinders = 1;
    g_fake.params.cHeads = 2;
    g_fake.params.cSectorsPerTrack = 5;
    const int in = InputFd(data + 1, size - 1, data[0] & 1);
    ConInit(in, out);
    const ULONG rc = PROGRAM_MAIN(0, nullptr);
    ConInit(0, out);
    close(in);
    if ((rc == ERROR_HANDLE_EOF || rc == ERROR_INVALID_DATA) && Opened()) __builtin_trap();
    // Every open made was closed again.
    size_t opens = 0, closes = 0;
    for (const FakeCall& c : g_fake.calls) {
        opens += c.service == "DosOpen" || (c.service == "DosPhysicalDisk" && c.function == INFO_GETIOCTLHANDLE);
        closes += c.service == "DosClose" || (c.service == "DosPhysicalDisk" && c.function == INFO_FREEIOCTLHANDLE);
    }
    if (opens != closes) __builtin_trap();
    return 0;
}
