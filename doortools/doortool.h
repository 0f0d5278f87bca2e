// The one program logic of the three door tools; each tool names its door
// command and its texts.
#pragma once

#include "logdrv/logdrv.h"

struct DoorTool {
    const char* program;                // as the usage text names it
    const char* operation;              // as the error text names it
    APIRET (*command)(LDrvHandle handle);
};

// Checks the one argument, opens the drive, sends the door command, closes.
ULONG DoorToolRun(const DoorTool& tool, int argc, char** argv);
