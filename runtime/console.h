// Console runtime shared by the five programs: standard output with "\n"
// written as CR LF, the question-and-answer dialogue, and the throughput line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os2/os2.h"

// Sets up the console on the given descriptors (normally 0 and 1). Standard
// output is written out at every line end, on a terminal, a pipe or a file
// alike, so no finished line waits in the buffer while a device is read.
void ConInit(int inFd, int outFd);

// Formats like printf; every "\n" goes out as CR LF, "\r" stays a bare CR.
void ConPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes `n` bytes of text as ConPrintf writes what it formats.
void ConWrite(const char* text, size_t n);

// Writes out everything buffered.
void ConFlush();

// From now on the console's output, what is buffered included, goes to
// standard error: for a program whose standard output is the disk it was
// refused, so nothing more is written onto it.
void ConUseErrorStream();

// Whether a refusal's reason says the disk is the program's own standard
// output (it ends with REFUSAL_OWN_OUTPUT).
bool ConRefusalIsOwnOutput(const char* why);

// From the handler of a signal that ends the run: writes out what is
// buffered and not yet written, then the signal note, then lets the signal
// end the process as its default action does (the handler must have been
// reset on entry). A signal that comes while a write of the program's own is
// under way is held until that write has returned, so no byte goes out twice.
void ConOnSignal(int sig);

// A program with something of its own to write before it ends (a scan's
// map) holds the first ending signal (SIGINT, SIGTERM, SIGHUP) while `on`:
// ConHoldSignal records it and says so from the handler, the run looks at
// ConHeldSignal between its steps, writes what it must, then
// ConEndByHeldSignal ends it as the signal would have. A second signal ends
// the run at once, as without the hold. With `cancelIO` the held signal
// also stops the device requests (DosCancelIO): the transfer under way ends
// with ERROR_INTERRUPT and no other is sent.
void ConHoldEndingSignals(bool on, bool cancelIO = false);

// Whether the output's last line has no line end yet (a progress line, a
// question left unanswered).
bool ConLineOpen();
// Whether standard error is a terminal: an operator at a console.
bool ConErrorIsTerminal();
// Whether standard output or error is a regular file or a block device:
// one a disk could be (a terminal, a pipe or /dev/null cannot).
bool ConOutputIsStorage();
// Whether standard error is the very file or device standard output is.
bool ConErrorIsOutput();

// Before the first question: where standard output is one of the program's
// `count` devices (as `query` tells of each, with a phrase ending in
// REFUSAL_OWN_OUTPUT), the dialogue and the report go to standard error,
// after a line naming the first (`name` writes its name and a colon, "drive
// D:", "disk 0:"). False
// when standard error is that very file too, and nothing may be written.
bool ConKeepOffDevices(const char* program, ULONG count, APIRET (*query)(ULONG, char*, ULONG),
                       void (*name)(ULONG, char*, size_t));

// A status line on standard error, rewritten in place (CR, the text, spaces
// over what the last one showed past its end, CR). It is wiped before
// anything else is written to standard output, before a signal's note, and
// at the end of the run, so it is never mixed with other text.
// The columns of the terminal standard error is on; 0 off a terminal.
size_t ConErrorColumns();
void ConStatus(const char* text);
void ConStatusClear();

// A line for the operator on standard error (formatted like printf), after
// what standard output holds is written out and the status line wiped; a
// question left without its line end gets one there first.
void ConSay(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool ConHoldSignal(int sig);  // from the handler: true when held
int ConHeldSignal();
[[noreturn]] void ConEndByHeldSignal();

// The line written when a signal ends the run: `head`, the number `*value`
// holds then, and `tail`, with "\n" as CR LF. A null head: no line.
void ConSetSignalNote(const char* head, const std::atomic<uint64_t>* value, const char* tail);
// The same on standard error, its lines ending in LF: a note for a person
// that standard output's readers never see.
void ConSetErrorNote(const char* head, const std::atomic<uint64_t>* value, const char* tail);

// When a write to standard output has failed (a closed pipe, a full disk),
// the failure has been said once on standard error and every later output is
// dropped; this gives 29 (ERROR_WRITE_FAULT) then, else 0.
ULONG ConOutputFailure();

// At the end of a run: writes out the output and gives back input taken in but
// not used, so that a regular file stands just behind the last answer.
void ConEnd();

// Writes text to standard output as it is, without the console (help and
// version texts); says on standard error, as "NAME: cannot write to standard
// output: WHY", when the output cannot take it. 0, or that failure's errno.
int ConWritePlain(const char* name, const char* text, size_t n);

// One answer of the dialogue. Each flushes standard output, drops input taken
// in but not used, and reads the answer. They return 0 when the dialogue can
// go on (the value is left unchanged when the answer does not convert), or,
// after printing a closing line, the code the program ends with when no valid
// answer can come: 38 at end of input, 13 when a regular file presents the
// same unconvertible text at every asking, 29 when the question could not be
// written.
ULONG DlgNumber(ULONG* value);  // " %lu" and " %u": 32-bit unsigned
ULONG DlgLetter(char* answer);  // " %c", upper-cased (a to z only)

// At a terminal, discards what was typed before the next question could be
// read (the operator's keys pressed ahead, before a line that named the
// disk had appeared); answers from a pipe or a file stay.
void DlgDiscardTypedAhead();

// The display question both scans ask: "Display sector numbers? [y/n]: "
// until the answer is Y or N. Returns 0 and sets *show, or the code to end with.
ULONG DlgDisplayChoice(bool* show);

// Upper-casing and letter test of the fixed character tables: only a to z and
// A to Z are letters, whatever the locale.
inline bool ChIsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char ChUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// "%7.3f s, physical I/O was: %7.3f KB/s\n" for a pass over `sectors` sectors
// between two readings of the 64-bit millisecond clock (a run may last longer
// than a 32-bit count of milliseconds, 49.7 days). With no time elapsed the
// rate shows as 0.000.
void ConThroughput(uint64_t start, uint64_t end, uint64_t sectors);
