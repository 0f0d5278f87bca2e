// Zero-filling of a physical disk.
#pragma once

#include "os2/os2.h"

// The program's main sequence: the dialogue, the open, the zeroing, the close.
ULONG DiskzeroMain(int argc, char** argv);
