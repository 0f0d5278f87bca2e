// The machine the layer stands on, as one context: where it is read (sysfs,
// the device nodes, procfs), the scan of its drives, made once and kept, and
// what its kernel's ring can do. The services own one over the machine's own
// roots; drivemap and the tests make their own, over trees of theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os2/linux/sysfs/sysfs.h"

namespace lx {

struct MachineDrives;
struct LoopInfo;

class Machine {
public:
    explicit Machine(Roots roots = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const Roots& roots() const { return roots_; }
    // The drive letters' and disk numbers' scan, made on first use and kept
    // for the life of the process, as the programs open by it.
    const MachineDrives& Drives();
    // Every bound loop device and what it stands on, by identity, read now.
    std::vector<LoopInfo> Loops() const;
    // Whether a ring can read and write (kernels before 5.6 cannot). A test
    // stands in a ring that cannot with RingTransfersAs.
    bool RingTransfers(void* ring) const;
    void RingTransfersAs(bool (*probe)(void* ring)) { ringProbe_ = probe; }

private:
    Roots roots_;
    std::unique_ptr<MachineDrives> drives_;
    bool (*ringProbe_)(void* ring) = nullptr;
};

// The machine the services stand on: the real roots.
Machine& TheMachine();

}  // namespace lx
