// A thread of the program's own that calls a function at a steady pace, so
// that what must come on time (the status line, a map under way) comes
// while the program's flow waits on a device request that takes seconds.
// The thread takes no signals: they stay with the program's flow, whose
// handlers write and end as they always have.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

struct Ticker {
    std::thread thread;
    int wake = -1;  // told to stop through it
};

// Calls `tick` every `everyMs` until TickStop; false (and nothing runs)
// where no thread can be started.
bool TickStart(Ticker* t, uint64_t everyMs, std::function<void()> tick);

// Stops the thread and waits for it: a call of `tick` under way ends first.
// Nothing when it was not started.
void TickStop(Ticker* t);
