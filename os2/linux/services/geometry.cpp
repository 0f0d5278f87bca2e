// A cylinder/head/sector geometry for a disk that has none of its own: Linux
// gives only the size, so the layer picks C, H and S (each 1..65535). The
// track (S sectors) is what a caller moves in one request, so it is made large
// and a whole number of the device's blocks; C × H × S is the disk's size
// exactly wherever such a triple with a large track exists, and otherwise
// reaches past the end by less than one cylinder, so that every sector of the
// disk has an address (transfers past the end move nothing).
#include <algorithm>
#include <initializer_list>

#include "os2/linux/services/services.h"

namespace lx {
namespace {

constexpr uint64_t kMaxField = 65535;
// Tracks from 128 KiB to 2 MiB: large enough that a wipe makes one request
// per 256 sectors or fewer, small enough for one buffer of a track.
constexpr uint64_t kTrackMin = 256, kTrackMax = 4096;

// H and C with H × C = m, both at most 65535: a familiar head count where
// one fits, else the fewest heads.
bool SplitExactly(uint64_t m, uint64_t& heads) {
    if (m > kMaxField * kMaxField) return false;
    const uint64_t least = std::max<uint64_t>(1, (m + kMaxField - 1) / kMaxField);
    for (uint64_t h : {16, 255, 64, 128, 32, 240})
        if (h >= least && m % h == 0) {
            heads = h;
            return true;
        }
    for (uint64_t h = least; h <= kMaxField && h <= m; ++h)
        if (m % h == 0) {
            heads = h;
            return true;
        }
    return false;
}

}  // namespace

Geometry DeriveGeometry(uint64_t total, uint32_t blockSectors) {
    if (total == 0) return {0, 1, 1};
    const uint64_t block = std::clamp<uint64_t>(blockSectors, 1, 128);
    // A disk smaller than a large track is one track of its own size,
    // rounded up to whole blocks.
    if (total <= kTrackMin) {
        const uint64_t s = (total + block - 1) / block * block;
        return {1, 1, USHORT(s)};
    }
    const uint64_t top = kTrackMax / block * block, bottom = (kTrackMin + block - 1) / block * block;
    // Exactly, with the largest track that allows it.
    for (uint64_t s = top; s >= bottom; s -= block) {
        uint64_t h = 0;
        if (total % s == 0 && SplitExactly(total / s, h)) return {USHORT(total / s / h), USHORT(h), USHORT(s)};
    }
    // Otherwise the largest track, with the fewest heads that keep the
    // cylinders within 16 bits: the last cylinder reaches past the end.
    // Beyond 65535 × 65535 such tracks the geometry cannot describe the
    // disk; it then ends there, and the caller sees a disk it cannot reach.
    const uint64_t tracks = (total + top - 1) / top;
    const uint64_t h = std::max<uint64_t>(1, (tracks + kMaxField - 1) / kMaxField);
    if (h > kMaxField) return {USHORT(kMaxField), USHORT(kMaxField), USHORT(top)};
    return {USHORT((tracks + h - 1) / h), USHORT(h), USHORT(top)};
}

}  // namespace lx
