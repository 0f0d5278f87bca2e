#include "runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "os2/os2.h"
#include "runtime/console.h"

namespace {
// The platform's timer in milliseconds: the one clock the layer times its
// requests by.
uint64_t TimerMs() {
    QWORD t{};
    ULONG hz = 0;
    if (DosTmrQueryTime(&t) != NO_ERROR || DosTmrQueryFreq(&hz) != NO_ERROR || hz == 0) return 0;
    const unsigned __int128 counts = (static_cast<unsigned __int128>(t.ulHi) << 32) | t.ulLo;
    return static_cast<uint64_t>(counts * 1000 / hz);
}

// When the run began, on that timer (0 until it does).
uint64_t g_startMs = 0;
}  // namespace

void ProcStart() {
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
    signal(SIGXFSZ, SIG_IGN);
}

namespace {

void OnSignal(int sig);

// The handler of an ending signal. The other ending signals wait while the
// handler writes, so a second one never writes the output a second time;
// this one is reset on entry and not blocked, so the handler's raise() meets
// the default action at once.
void Arm(int sig) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP})
        if (other != sig) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
}

// Interrupted, hung up or told to end: what was printed is written out, then
// the signal ends the process as it would have (status 128 + signal). A
// signal the run holds is only recorded, and the handler armed again for the
// next.
void OnSignal(int sig) {
    if (ConHoldSignal(sig)) {
        Arm(sig);
        return;
    }
    ConOnSignal(sig);
}

void CatchEndingSignals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // left ignored
        Arm(sig);
    }
}

}  // namespace

int ProcPrint(const char* name, const std::string& text) {
    return ConWritePlain(name, text.data(), text.size()) ? ProcExitStatus(ERROR_WRITE_FAULT) : 0;
}

bool ProcIsOption(const char* arg, const char* longName, const char* shortName) {
    return std::strcmp(arg, longName) == 0 || std::strcmp(arg, shortName) == 0;
}

std::string ProcVersionText(const char* name) {
    return std::string(name) + " (dasdtools) " DASD_VERSION
                               "\n"
                               "Copyright 2026 dasdtools developers <maintainers@dasdtools.org>\n"
                               "Licence: Expat (the MIT licence); free software, with no warranty.\n";
}

int ProcRun(const ProgramInfo& info, MainSequence main, int argc, char** argv) {
    ProcStart();
    if (argc >= 2 && ProcIsOption(argv[1], "--help", "-h")) return ProcPrint(info.name, info.help);
    if (argc >= 2 && ProcIsOption(argv[1], "--version", "-V")) return ProcPrint(info.name, ProcVersionText(info.name));
    if (argc >= 2 && info.chosen) {
        // An argument such a program would ignore could make its user believe
        // it chose the drive or disk: it is refused before anything is opened.
        const std::string why = std::string(info.name) + ": unexpected argument '" + argv[1] + "': " + info.chosen +
                                " (drivemap lists them); try '" + info.name + " --help'\n";
        [[maybe_unused]] ssize_t r = write(2, why.data(), why.size());
        return 1;
    }
    g_startMs = TimerMs();
    ConInit(0, 1);
    CatchEndingSignals();
    ULONG rc = main(argc, argv);
    ConEnd();
    // A last line the program's own texts leave open (a progress line, the
    // wipe's last question) would have the shell's prompt on it: at a
    // terminal, the line end goes to standard error, leaving standard output
    // as it is.
    if (ConLineOpen() && isatty(2)) {
        [[maybe_unused]] ssize_t w = write(2, "\n", 1);
    }
    // A run whose report could not be written has failed, whatever else.
    if (rc == NO_ERROR) rc = ConOutputFailure();
    return ProcExitStatus(rc);
}

void ProcKeepRunningOnWriteFailures() { signal(SIGPIPE, SIG_IGN); }

int ProcExitStatus(ULONG rc) { return rc <= 255 ? static_cast<int>(rc) : 255; }

uint64_t ProcMsClock64() { return TimerMs() - g_startMs; }

ULONG ProcMsClock() { return static_cast<ULONG>(ProcMsClock64()); }

ULONG ProcCalendarSeconds() { return static_cast<ULONG>(static_cast<uint64_t>(std::time(nullptr))); }

std::string ProcHostName() {
    char host[256] = "";
    return gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

bool ProcIsFile(const std::string& path, uint64_t dev, uint64_t ino) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino;
}

bool ProcCreateFile(const std::string& path, ProcNewFile* out) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    const std::string base = path + ".new-" + std::to_string(long(getpid())) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string tmp = base + std::to_string(attempt);
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        std::FILE* f = fdopen(fd, "w");
        if (!f) {
            const int err = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = err;
            return false;
        }
        *out = ProcNewFile{f, tmp, path};
        return true;
    }
    errno = EEXIST;
    return false;
}

bool ProcFinishFile(ProcNewFile* file, bool keep) {
    if (!file->f) return false;
    bool ok = std::fclose(file->f) == 0 && keep;
    int err = errno;
    file->f = nullptr;
    if (ok) {
        // Looked at again just before: a device put at the name meanwhile is
        // not replaced.
        struct stat st;
        if (stat(file->path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            ok = false;
            err = EEXIST;
        } else if (std::rename(file->tmp.c_str(), file->path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
    }
    if (!ok) unlink(file->tmp.c_str());
    errno = err;
    return ok;
}
