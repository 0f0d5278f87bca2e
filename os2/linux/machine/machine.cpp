#include "os2/linux/machine/machine.h"

#include <liburing.h>

#include "os2/linux/drives/drives.h"
#include "os2/linux/inuse/inuse.h"

namespace lx {

Machine::Machine(Roots roots) : roots_(std::move(roots)) {}
Machine::~Machine() = default;

const MachineDrives& Machine::Drives() {
    if (!drives_) drives_ = std::make_unique<MachineDrives>(ScanMachine(roots_.sys, roots_.dev));
    return *drives_;
}

std::vector<LoopInfo> Machine::Loops() const { return ReadLoops(roots_); }

bool Machine::RingTransfers(void* ring) const {
    if (ringProbe_) return ringProbe_(ring);
    io_uring_probe* probe = io_uring_get_probe_ring(static_cast<io_uring*>(ring));
    const bool both = probe && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                      io_uring_opcode_supported(probe, IORING_OP_WRITE);
    io_uring_free_probe(probe);
    return both;
}

}  // namespace lx
