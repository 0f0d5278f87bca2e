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
// The same over a range wider than 32 bits, in 64-bit arithmetic: the
// product spread over the range, every position inside it. Within 32 bits,
// VsPosition's own result.
uint64_t VsPosition64(uint64_t a, uint64_t b);
