#include "runtime/console.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The program's flow and the status line's own thread both write: each
// piece of output is whole before the other's begins. Signal handlers take
// no lock; they write only what is safe there.
std::recursive_mutex g_lock;

// ---- Output ---------------------------------------------------------------
// Text is collected in a buffer and written out at every line end, before
// every answer is read and after every progress line (or run of progress
// lines), so each line is on standard output before the next device request.
// `done` counts what of the buffer is already written, so a signal handler
// can write out just the rest.

struct Out {
    int fd = 1;
    char buf[131072];  // a track's progress lines go out in one write
    volatile size_t len = 0;
    volatile size_t done = 0;
    volatile int failed = 0;  // errno of the first write that failed, once set
    // Set while the program's own flow is inside a write: a signal that comes
    // then is held in `pending` until `done` counts what that write moved,
    // so those bytes are never written twice.
    volatile sig_atomic_t writing = 0;
    volatile sig_atomic_t pending = 0;
    char last = '\n';  // the last character given to the output
} g_out;

// A line written when a signal ends the run: head, number, tail; one on
// standard output, one on standard error.
struct Note {
    std::atomic<const char*> head{nullptr};
    const std::atomic<uint64_t>* value = nullptr;
    const char* tail = "";
    bool terminal = false;  // it goes to a terminal (standard error's)
} g_note, g_errorNote;

// The status line on standard error (a long run's progress): what is shown
// of it, so that it can be wiped before any other output, from the program's
// flow or from a signal handler.
struct Status {
    char blank[260];               // CR, spaces over the shown text, CR
    volatile size_t blankLen = 0;  // 0: nothing shown
} g_status;

// Wipes the status line where it is shown. Safe in a signal handler.
void WipeStatus() {
    const size_t n = g_status.blankLen;
    if (n == 0) return;
    g_status.blankLen = 0;
    [[maybe_unused]] ssize_t r = write(2, g_status.blank, n);
}

// Waits until a descriptor that was left non-blocking is ready again.
void AwaitReady(int fd, short events) {
    pollfd p{fd, events, 0};
    poll(&p, 1, -1);
}

[[noreturn]] void EndOnSignal(int sig);

// The one write loop: writes n bytes of p to fd, through interruptions and a
// descriptor left non-blocking. 0 when all is written, else the failure's
// errno (EIO for a write that moved nothing). Without `moved` it is safe in a
// signal handler. With it (the program's own flow) each write is marked, so
// that a signal that comes meanwhile is held, and what it moved is added to
// *moved before a held signal is let through: those bytes are then never
// written twice.
int WriteLoop(int fd, const char* p, size_t n, volatile size_t* moved) {
    while (n > 0) {
        if (moved) g_out.writing = 1;
        const ssize_t w = write(fd, p, n);
        const int err = errno;
        if (w > 0) {
            p += w;
            n -= size_t(w);
            if (moved) *moved = *moved + size_t(w);
        }
        if (moved) {
            g_out.writing = 0;
            if (g_out.pending) EndOnSignal(g_out.pending);
        }
        if (w < 0 && err == EINTR) continue;
        if (w < 0 && err == EAGAIN) {
            AwaitReady(fd, POLLOUT);
            continue;
        }
        if (w <= 0) return w < 0 ? err : EIO;
    }
    return 0;
}

// "NAME: cannot write to standard output: WHY" on standard error, from
// fixed texts: safe in a signal handler.
void SayOutputLost(const char* name, int err) {
    const char* what = strerrordesc_np(err);
    if (!what) what = "unknown error";
    const char head[] = ": cannot write to standard output: ";
    [[maybe_unused]] ssize_t r = write(2, name, strlen(name));
    r = write(2, head, sizeof head - 1);
    r = write(2, what, strlen(what));
    r = write(2, "\n", 1);
}

// Says once on standard error that the output is lost.
void ReportFailure(int err) {
    if (g_out.failed) return;
    g_out.failed = err;
    SayOutputLost(program_invocation_short_name, err);
}

// Writes `n` bytes as they are; false when the output cannot take them.
// Safe in a signal handler.
bool WriteAll(const char* p, size_t n) {
    const int err = WriteLoop(g_out.fd, p, n, nullptr);
    if (err) ReportFailure(err);
    return err == 0;
}

// A closing note in `line`, the number in decimal, "\n" as CR LF where
// `crlf`; built without the allocator: safe in a signal handler. Its length.
size_t NoteText(const Note& note, const char* head, bool crlf, char* line, size_t size) {
    size_t n = 0;
    auto put = [&](const char* t) {
        for (; *t && n + 2 < size; ++t) {
            if (*t == '\n' && crlf) line[n++] = '\r';
            line[n++] = *t;
        }
    };
    put(head);
    char digits[24];
    size_t d = sizeof digits;
    digits[--d] = '\0';
    uint64_t v = note.value ? note.value->load() : 0;
    do digits[--d] = char('0' + v % 10);
    while ((v /= 10) != 0 && d > 0);
    put(digits + d);
    put(note.tail);
    return n;
}

// The closing notes: standard output's (CR LF, as its every line), then
// standard error's.
void WriteNote() {
    char line[256];
    if (const char* head = g_note.head.load(); head && !g_out.failed)
        WriteAll(line, NoteText(g_note, head, true, line, sizeof line));
    if (const char* head = g_errorNote.head.load()) {
        // A line left open on the screen gets its end first.
        if (g_errorNote.terminal && g_out.last != '\n') WriteLoop(2, "\n", 1, nullptr);
        WriteLoop(2, line, NoteText(g_errorNote, head, false, line, sizeof line), nullptr);
    }
}

// From a signal handler, or once a held signal is let through: writes out
// what is left and the note, then lets the signal end the process as it
// would have (its handler was reset on entry).
[[noreturn]] void EndOnSignal(int sig) {
    // Another ending signal now would write the same bytes again: it waits,
    // and the process ends before it is let through.
    sigset_t others;
    sigemptyset(&others);
    for (int other : {SIGINT, SIGTERM, SIGHUP})
        if (other != sig) sigaddset(&others, other);
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    WipeStatus();
    if (!g_out.failed && g_out.done < g_out.len) WriteAll(g_out.buf + g_out.done, g_out.len - g_out.done);
    WriteNote();
    raise(sig);
    _exit(128 + sig);
}

// Writes buf[done, len). False when the output cannot take it: the text is
// then dropped, and the failure is recorded.
bool WriteRest() {
    // Standard output and the status line may share a terminal: the line
    // is wiped first, so no text of either is mixed into the other.
    WipeStatus();
    const int err = WriteLoop(g_out.fd, g_out.buf + g_out.done, g_out.len - g_out.done, &g_out.done);
    if (err) ReportFailure(err);
    return err == 0;
}

void Put(char c) {
    if (g_out.len == sizeof g_out.buf) ConFlush();
    g_out.buf[g_out.len] = c;
    g_out.len = g_out.len + 1;
}

// ---- Input ----------------------------------------------------------------
// From a terminal or a pipe input is taken in one line at a time, so dropping
// what was taken in discards the rest of the current line only. From a regular
// file, dropping moves the file position back to just behind the last
// character used.

constexpr int kEof = -1;
constexpr size_t kMaxLine = 65536;  // a longer line is taken in in pieces

struct In {
    int fd = 0;
    bool regular = false;
    std::string buf;
    size_t pos = 0;
    size_t lineEnd = 0;     // end of the line taken in (terminal or pipe)
    bool partLine = false;  // what is taken in is a piece of a longer line
    bool skipRest = false;  // the rest of that line is to be dropped
    uint64_t consumed = 0;  // characters used so far
} g_in;

// Reads more input behind what is buffered; false at end of input.
bool Fill() {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(g_in.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            AwaitReady(g_in.fd, POLLIN);
            continue;
        }
        if (n <= 0) return false;
        g_in.buf.append(chunk, size_t(n));
        // A line typed at a terminal that echoes is shown there with its
        // line end.
        termios tio;
        if (std::memchr(chunk, '\n', size_t(n)) && tcgetattr(g_in.fd, &tio) == 0 && (tio.c_lflag & ECHO))
            g_out.last = '\n';
        return true;
    }
}

// Takes in the next line; false when there is none. A line longer than the
// buffer is taken in in pieces; once an answer has been read from it, what is
// left of it is read and dropped, never kept.
bool TakeLine() {
    g_in.buf.erase(0, g_in.pos);
    g_in.pos = 0;
    while (g_in.skipRest) {
        const size_t nl = g_in.buf.find('\n');
        if (nl != std::string::npos) {
            g_in.buf.erase(0, nl + 1);
            g_in.skipRest = false;
            break;
        }
        g_in.buf.clear();
        if (!Fill()) return false;
    }
    size_t scanned = 0;
    for (;;) {
        size_t nl = g_in.buf.find('\n', scanned);
        if (nl != std::string::npos && nl < kMaxLine) {
            g_in.lineEnd = nl + 1;
            g_in.partLine = false;
            return true;
        }
        if (g_in.buf.size() >= kMaxLine) {
            g_in.lineEnd = kMaxLine;
            g_in.partLine = true;
            return true;
        }
        scanned = g_in.buf.size();
        if (!Fill()) {
            g_in.lineEnd = g_in.buf.size();
            g_in.partLine = false;
            return g_in.lineEnd > 0;
        }
    }
}

int Peek() {
    if (g_in.regular) {
        if (g_in.pos == g_in.buf.size()) {
            g_in.buf.clear();
            g_in.pos = 0;
            if (!Fill()) return kEof;
        }
    } else if (g_in.pos == g_in.lineEnd) {
        if (!TakeLine()) return kEof;
    }
    return static_cast<unsigned char>(g_in.buf[g_in.pos]);
}

void Next() {
    ++g_in.pos;
    ++g_in.consumed;
}

void DropInput() {
    if (g_in.regular) {
        const size_t unused = g_in.buf.size() - g_in.pos;
        if (unused > 0) lseek(g_in.fd, -static_cast<off_t>(unused), SEEK_CUR);
        g_in.buf.clear();
        g_in.pos = 0;
    } else {
        g_in.pos = g_in.lineEnd;
        if (g_in.partLine) g_in.skipRest = true;
        g_in.partLine = false;
    }
}

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int SkipSpace() {
    int c;
    while ((c = Peek()) != kEof && IsSpace(c)) Next();
    return c;
}

// Shows the question; a question that cannot be shown gets no answer.
ULONG BeforeAnswer() {
    ConFlush();
    if (g_out.failed) return ConOutputFailure();
    DropInput();
    return NO_ERROR;
}

}  // namespace

void DlgDiscardTypedAhead() {
    if (!isatty(g_in.fd)) return;
    // What was taken in beyond the answer just used, and what waits in the
    // terminal's queue.
    DropInput();
    g_in.buf.erase(0, g_in.pos);
    g_in.pos = g_in.lineEnd = 0;
    g_in.buf.clear();
    g_in.skipRest = false;
    tcflush(g_in.fd, TCIFLUSH);
}

namespace {

ULONG EndOfInput() {
    ConPrintf("\nNo answer: end of input\n");
    return ERROR_HANDLE_EOF;
}

}  // namespace

void ConInit(int inFd, int outFd) {
    ConFlush();
    g_out.fd = outFd;
    g_out.failed = 0;
    g_in = In{};
    g_in.fd = inFd;
    struct stat st;
    g_in.regular = fstat(inFd, &st) == 0 && S_ISREG(st.st_mode);
}

void ConPrintf(const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::string big;
    const char* text = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        big.resize(size_t(n) + 1);
        va_start(ap, fmt);
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        text = big.c_str();
    }
    ConWrite(text, size_t(n));
}

void ConWrite(const char* text, size_t n) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (n > 0) g_out.last = text[n - 1];
    bool lineEnded = false;
    while (n > 0) {
        // Plain runs are copied whole; each "\n" goes out as CR LF.
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', n));
        size_t run = nl ? size_t(nl - text) : n;
        while (run > 0) {
            if (g_out.len == sizeof g_out.buf) ConFlush();
            const size_t room = std::min(run, sizeof g_out.buf - g_out.len);
            std::memcpy(g_out.buf + g_out.len, text, room);
            g_out.len = g_out.len + room;
            text += room;
            n -= room;
            run -= room;
        }
        if (nl) {
            Put('\r');
            Put('\n');
            ++text;
            --n;
            lineEnded = true;
        }
    }
    if (lineEnded) ConFlush();
}

void ConUseErrorStream() { g_out.fd = STDERR_FILENO; }

bool ConRefusalIsOwnOutput(const char* why) {
    const size_t n = std::strlen(why), k = std::strlen(REFUSAL_OWN_OUTPUT);
    return n >= k && std::strcmp(why + n - k, REFUSAL_OWN_OUTPUT) == 0;
}

void ConFlush() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (g_out.len == 0) return;
    if (!g_out.failed) WriteRest();
    g_out.len = 0;
    g_out.done = 0;
}

void ConOnSignal(int sig) {
    if (g_out.writing) {
        g_out.pending = sig;  // the write under way lets it through when it returns
        return;
    }
    EndOnSignal(sig);
}

namespace {
volatile sig_atomic_t g_holding = 0, g_held = 0, g_cancelIO = 0;
}  // namespace

void ConHoldEndingSignals(bool on, bool cancelIO) {
    g_cancelIO = on && cancelIO ? 1 : 0;
    g_holding = on ? 1 : 0;
}

bool ConHoldSignal(int sig) {
    if (!g_holding || g_held) return false;
    g_held = sig;
    if (g_cancelIO) DosCancelIO();
    return true;
}

int ConHeldSignal() { return g_held; }

void ConEndByHeldSignal() {
    const int sig = g_held;
    // The handler is the default again, so that the signal ends the process.
    signal(sig, SIG_DFL);
    ConFlush();
    EndOnSignal(sig);
}

void ConSetSignalNote(const char* head, const std::atomic<uint64_t>* value, const char* tail) {
    g_note.value = value;
    g_note.tail = tail ? tail : "";
    g_note.head.store(head);
}

void ConSetErrorNote(const char* head, const std::atomic<uint64_t>* value, const char* tail) {
    g_errorNote.value = value;
    g_errorNote.tail = tail ? tail : "";
    g_errorNote.terminal = isatty(2) == 1;
    g_errorNote.head.store(head);
}

ULONG ConOutputFailure() { return g_out.failed ? ERROR_WRITE_FAULT : NO_ERROR; }

bool ConLineOpen() { return g_out.last != '\n'; }

void ConStatus(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    const size_t shown = g_status.blankLen;
    size_t n = std::min(std::strlen(text), sizeof g_status.blank - 3);
    // A line wider than the terminal would wrap, and CR would go back only
    // to its last row.
    winsize ws{};
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) n = std::min<size_t>(n, ws.ws_col - 1);
    char line[sizeof g_status.blank];
    line[0] = '\r';
    std::memcpy(line + 1, text, n);
    // What the last line showed past this one's end is overwritten.
    size_t len = n + 1;
    while (len + 1 < shown) line[len++] = ' ';
    line[len++] = '\r';
    // The wipe first forgets the shown line, so a signal meanwhile wipes
    // no more than is there.
    g_status.blankLen = 0;
    g_status.blank[0] = '\r';
    std::memset(g_status.blank + 1, ' ', n);
    g_status.blank[n + 1] = '\r';
    if (WriteLoop(2, line, len, nullptr) == 0) g_status.blankLen = n + 2;
}

void ConStatusClear() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    WipeStatus();
}

size_t ConErrorColumns() {
    winsize ws{};
    return ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

void ConSay(const char* fmt, ...) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    ConFlush();
    WipeStatus();
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // A question left open on the terminal gets its line end first.
    if (ConLineOpen()) WriteLoop(2, "\n", 1, nullptr);
    WriteLoop(2, text, std::min<size_t>(size_t(n), sizeof text - 1), nullptr);
}

bool ConErrorIsTerminal() { return isatty(2) == 1; }

bool ConErrorIsOutput() {
    struct stat out, err;
    return fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino &&
           out.st_rdev == err.st_rdev;
}

bool ConOutputIsStorage() {
    for (int fd : {1, 2}) {
        struct stat st;
        if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return true;
    }
    return false;
}

bool ConKeepOffDevices(const char* program, ULONG count, APIRET (*query)(ULONG, char*, ULONG),
                       void (*name)(ULONG, char*, size_t)) {
    if (!ConOutputIsStorage()) return true;
    char what[1024] = "", found[1024] = "";
    ULONG on = 0;
    for (ULONG d = 0; d < count; ++d) {
        if (query(d, what, sizeof what) != NO_ERROR || !what[0]) continue;
        // Standard error alone there: the dialogue on standard output is
        // safe, and the open says why it refuses.
        if (!ConRefusalIsOwnOutput(what)) continue;
        // Both on it: nowhere is safe to write.
        if (ConErrorIsOutput()) return false;
        if (!found[0]) {
            std::snprintf(found, sizeof found, "%s", what);
            on = d;
        }
    }
    if (found[0]) {
        char device[32];
        name(on, device, sizeof device);
        ConUseErrorStream();
        ConSay("%s: not writing to %s %s; the dialogue and the report go to standard error\n", program, device, found);
    }
    return true;
}

void ConEnd() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    ConFlush();
    WipeStatus();
    if (g_in.regular) DropInput();
}

ULONG DlgNumber(ULONG* value) {
    if (ULONG rc = BeforeAnswer()) return rc;
    const uint64_t before = g_in.consumed;
    int c = SkipSpace();
    if (c == kEof) return EndOfInput();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        Next();
        c = Peek();
    }
    if (c < '0' || c > '9') {
        // No digit: the value stays. A regular file that yields nothing at
        // all here will present the same text at every asking.
        if (g_in.regular && g_in.consumed == before) {
            ConPrintf("\nNo answer: the input cannot be read as a number\n");
            return ERROR_INVALID_DATA;
        }
        return NO_ERROR;
    }
    uint64_t v = 0;
    bool saturated = false;
    while ((c = Peek()) >= '0' && c <= '9') {
        Next();
        if (!saturated) {
            v = v * 10 + uint64_t(c - '0');
            saturated = v > 0xFFFFFFFFu;
        }
    }
    if (saturated)
        *value = 0xFFFFFFFFu;
    else
        *value = negative ? static_cast<ULONG>(0u - static_cast<ULONG>(v)) : static_cast<ULONG>(v);
    return NO_ERROR;
}

ULONG DlgLetter(char* answer) {
    if (ULONG rc = BeforeAnswer()) return rc;
    int c = SkipSpace();
    if (c == kEof) return EndOfInput();
    Next();
    *answer = ChUpper(static_cast<char>(c));
    // The answer is the first letter of a word. From a regular file the rest
    // of the word is used up with it, so that the "y" inside "maybe" or
    // "sorry" never answers a later asking; from a terminal or a pipe the
    // rest of the line is dropped at the next asking anyway.
    if (g_in.regular)
        while ((c = Peek()) != kEof && !IsSpace(c)) Next();
    return NO_ERROR;
}

ULONG DlgDisplayChoice(bool* show) {
    char answer = 0;
    do {
        ConPrintf("Display sector numbers? [y/n]: ");
        if (ULONG rc = DlgLetter(&answer)) return rc;
    } while (answer != 'Y' && answer != 'N');
    *show = answer == 'Y';
    return NO_ERROR;
}

void ConThroughput(uint64_t start, uint64_t end, uint64_t sectors) {
    const double seconds = (static_cast<double>(end) - static_cast<double>(start)) / 1000.0;
    const uint64_t kilobytes = sectors / 2;
    const double rate = seconds != 0.0 ? static_cast<double>(kilobytes) / seconds : 0.0;
    ConPrintf("%7.3f s, physical I/O was: %7.3f KB/s\n", seconds, rate);
}

int ConWritePlain(const char* name, const char* text, size_t n) {
    const int err = WriteLoop(1, text, n, nullptr);
    if (err) SayOutputLost(name, err);
    return err;
}
