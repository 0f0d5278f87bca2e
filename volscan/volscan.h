// Surface scan of a logical drive.
#pragma once

#include "os2/os2.h"

// The program's main sequence: the dialogue, the open, one scan, the close.
ULONG VolscanMain(int argc, char** argv);

// The random generator: one 32-bit state for the whole run.
void VsSeed(ULONG seed);
ULONG VsDraw();  // 0 to 32767

// A random position from a to b drawn from the product of two draws.
ULONG VsPosition(ULONG a, ULONG b);
