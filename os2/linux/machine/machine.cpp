/*
 * Asks a ring, by liburing's probe or one set in its place, whether it offers both reads and
 * writes.
 */
#include "os2/linux/machine/machine.h"

#include <liburing.h>


namespace lx {

Machine::Machine(Roots roots) : roots_(std::move(roots)) {}
Machine::~Machine() = default;

bool Machine::RingTransfers(void* ring) const {
    if (ringProbe_) return ringProbe_(ring);
    io_uring_probe* probe = io_uring_get_probe_ring(static_cast<io_uring*>(ring));
    // A null probe, from a ring that cannot be asked, counts as no.
    const bool both = probe && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                      io_uring_opcode_supported(probe, IORING_OP_WRITE);
    io_uring_free_probe(probe);
    return both;
}

}  // namespace lx
