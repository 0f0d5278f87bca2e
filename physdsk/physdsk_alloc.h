// The allocator physdsk takes its transfer packets from; tests swap it to make
// an allocation fail.
#pragma once

#include <cstddef>

extern void* (*g_pdskAlloc)(std::size_t size);
