// Process model shared by the five programs: start-up, the millisecond clock,
// the calendar time and the exit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "os2/os2.h"

using MainSequence = ULONG (*)(int argc, char** argv);

// What every program does first: makes sure descriptors 0, 1 and 2 are
// open, on /dev/null where they were closed, so that no device or file
// opened later can be given one of them; and ignores SIGXFSZ, so that a file
// size limit (ulimit -f) fails the write that reaches it, which is said and
// gives 29, instead of ending the program without a word.
void ProcStart();

// What `program --help` and `program --version` print, and what the program
// makes of other arguments.
struct ProgramInfo {
    const char* name;
    const char* help;  // the text of --help, lines ending in "\n"
    // For a program that takes no argument, how its one choice is made ("the
    // drive is chosen in the dialogue"): any other argument is refused with
    // it. Null: the arguments go to the main sequence.
    const char* chosen = nullptr;
};

// The text --version prints: name, version, copyright and licence.
std::string ProcVersionText(const char* name);

// Whether `arg` is the option in its long or its short spelling.
bool ProcIsOption(const char* arg, const char* longName, const char* shortName);

// Writes `text` to standard output as it is (no CR LF); the exit status: 0,
// or 29 when it cannot be written, which is said on standard error as
// "NAME: cannot write to standard output: REASON".
int ProcPrint(const char* name, const std::string& text);

// Prepares the console and the clock, runs the main sequence, writes out the
// buffered output and returns the process exit status for its result. A first
// argument of exactly --help or -h, or --version or -V, prints the help or
// the version text to standard output and ends with 0 (29, said on standard
// error, when it cannot be written), before anything else. A program with
// `chosen` set refuses any other argument: one line on standard error, exit
// status 1, nothing opened.
int ProcRun(const ProgramInfo& info, MainSequence main, int argc, char** argv);

// From now on a closed pipe on standard output fails the write (29 at the
// end) instead of ending the process: a wipe under way is never cut short
// without saying where it stopped. (A write past the file size limit fails
// from the start: ProcStart.)
void ProcKeepRunningOnWriteFailures();

// Linux keeps 8 bits of an exit status: codes 0 to 255 pass as they are,
// larger codes become 255 so that none can read as success.
int ProcExitStatus(ULONG rc);

// Milliseconds since the program started, 32-bit, from a monotonic clock.
ULONG ProcMsClock();
// The same, 64-bit: what durations are measured by, which a 32-bit count
// would wrap after 49.7 days.
uint64_t ProcMsClock64();

// The calendar time in whole seconds, low 32 bits.
ULONG ProcCalendarSeconds();

// The machine's host name; empty where it cannot be told.
std::string ProcHostName();

// Whether `path` leads to the file of device `dev` and inode `ino`.
bool ProcIsFile(const std::string& path, uint64_t dev, uint64_t ino);

// ---- Files a program writes of its own -----------------------------------
// A file is written to a new file beside `path` (created exclusively, so
// that no link is followed) and renamed over `path` once complete: a link
// or file at the name is replaced, never written through. A name that
// leads to anything but a regular file (a device, a directory, a FIFO,
// through a link or not) is refused with errno EEXIST.
struct ProcNewFile {
    std::FILE* f = nullptr;
    std::string tmp, path;
};
// Opens the new file for `path`; false with errno set when it cannot be.
bool ProcCreateFile(const std::string& path, ProcNewFile* out);
// Closes it and puts it in place (`keep`), or removes it; false with errno
// set when it could not be put in place.
bool ProcFinishFile(ProcNewFile* file, bool keep);
