/*
 * One poll on an eventfd serves as both timer and stop switch: a timeout runs the callback, while
 * TickStop's write makes the descriptor readable and ends the loop.
 */
#include "runtime/ticker.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

bool TickStart(Ticker* t, uint64_t everyMs, std::function<void()> tick) {
    if (t->thread.joinable()) return false;
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return false;
    // The thread is born with every signal blocked.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so this comes before the creation; both ways out
    // below restore the caller's mask.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        t->thread = std::thread([wake, everyMs, tick = std::move(tick)] {
            pollfd p{wake, POLLIN, 0};
            // A relative wait in the kernel: the pace holds whatever the
            // process's clock readings say.
            for (;;) {
                const int n = poll(&p, 1, int(everyMs));
                if (n > 0) return;
                if (n < 0 && errno != EINTR) return;
                // Only a full timeout ticks; after EINTR the whole wait starts over.
                if (n == 0) tick();
            }
        });
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        close(wake);
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    t->wake = wake;
    return true;
}

void TickStop(Ticker* t) {
    if (!t->thread.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(t->wake, &one, sizeof one);
    t->thread.join();
    // Closed only after the join, because the thread polls this descriptor until it returns.
    close(t->wake);
    t->wake = -1;
}
