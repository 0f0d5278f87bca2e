// The machine the layer stands on, as one context record: where it is read
// (sysfs, the device nodes, procfs), a slot where drives/ keeps the scan of
// its drives, and what its kernel's ring can do. It calls no layer above
// it: drives/ fills the slot, inuse/ reads the loop devices. The services
// own one over the machine's own roots; drivemap and the tests make their
// own, over trees of theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os2/linux/sysfs/sysfs.h"

namespace lx {

struct MachineDrives;

class Machine {
public:
    explicit Machine(Roots roots = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const Roots& roots() const { return roots_; }
    // The drive letters' and disk numbers' scan, once drives/ has made it
    // (Drives in drives.h), kept for the life of the process, as the
    // programs open by it; null before.
    const MachineDrives* KeptDrives() const { return drives_.get(); }
    void KeepDrives(std::shared_ptr<const MachineDrives> drives) { drives_ = std::move(drives); }
    // Whether a ring can read and write (kernels before 5.6 cannot). A test
    // stands in a ring that cannot with RingTransfersAs.
    bool RingTransfers(void* ring) const;
    void RingTransfersAs(bool (*probe)(void* ring)) { ringProbe_ = probe; }

private:
    Roots roots_;
    std::shared_ptr<const MachineDrives> drives_;
    bool (*ringProbe_)(void* ring) = nullptr;
};

// The machine the services stand on: the real roots.
Machine& TheMachine();

}  // namespace lx
