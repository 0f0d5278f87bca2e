#include "doortools/doortool.h"

#include "runtime/console.h"

ULONG DoorToolRun(const DoorTool& tool, int argc, char** argv) {
    // Exactly one argument: a letter A to Z or a to z, then a colon; the rest
    // of the argument is not looked at.
    const unsigned char* arg = argc == 2 ? reinterpret_cast<const unsigned char*>(argv[1]) : nullptr;
    if (!arg || !ChIsLetter(arg[0]) || arg[1] != ':') {
        // The usage text is the program's own, on standard output; where to
        // read more goes beside it, on standard error.
        ConPrintf("usage: %s A:\n", tool.program);
        ConSay("%s: try '%s --help'\n", tool.program, tool.program);
        return 1;
    }
    const ULONG drive = static_cast<ULONG>(ChUpper(static_cast<char>(arg[0])) - 'A');
    // At a console, which device the letter is; scripts read standard
    // output, which stays as it is.
    char what[1024] = "";
    const bool terminal = ConErrorIsTerminal();
    bool described = terminal && LDrvDescribe(drive, what, sizeof what) == NO_ERROR;
    if (described) ConSay("%s: drive %c: is %s\n", tool.program, char('A' + drive), what);

    LDrvHandle h = nullptr;
    if (ULONG rc = LDrvOpen(drive, &h)) {
        // Why, on standard error, wherever it goes: scripts and logs need
        // the reason most.
        if (!terminal && (described = LDrvDescribe(drive, what, sizeof what) == NO_ERROR))
            ConSay("%s: drive %c: is %s\n", tool.program, char('A' + drive), what);
        if (!described && rc == ERROR_INVALID_DRIVE)
            ConSay("%s: drive %c: nothing is there\n", tool.program, char('A' + drive));
        ConPrintf("\nLDrvOpen(%lu,) - rc %lu\n", static_cast<unsigned long>(drive), static_cast<unsigned long>(rc));
        return rc;
    }
    if (ULONG rc = tool.command(h)) {
        // The handle is left to the end of the process, which closes it.
        ConPrintf("\n%s(%lu,) - rc %lu\n", tool.operation, static_cast<unsigned long>(drive),
                  static_cast<unsigned long>(rc));
        return rc;
    }
    LDrvClose(h);
    return 0;
}
