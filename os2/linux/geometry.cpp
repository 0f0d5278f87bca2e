// A cylinder/head/sector geometry for a disk that has none of its own: Linux
// gives only the size, so the layer picks C, H and S (each 1..65535) whose
// product covers the disk exactly whenever such a triple exists, and otherwise
// the largest product below the size, leaving the smallest tail.
#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "os2/linux/lx.h"

namespace lx {
namespace {

constexpr uint64_t kMaxField = 65535;

const std::vector<uint32_t>& Primes() {
    static const std::vector<uint32_t> primes = [] {
        std::vector<bool> composite(65537, false);
        std::vector<uint32_t> p;
        for (uint32_t i = 2; i <= 65536; ++i) {
            if (composite[i]) continue;
            p.push_back(i);
            for (uint64_t j = uint64_t(i) * i; j <= 65536; j += i) composite[j] = true;
        }
        return p;
    }();
    return primes;
}

// The classic shapes first: up to 63 sectors per track and 255 heads.
bool ClassicShape(uint64_t m, Geometry& g) {
    for (uint64_t s = 63; s >= 1; --s) {
        if (m % s) continue;
        for (uint64_t h = 255; h >= 1; --h) {
            if ((m / s) % h) continue;
            uint64_t c = m / s / h;
            if (c > kMaxField) break;  // smaller h only makes c larger
            g = {USHORT(c), USHORT(h), USHORT(s)};
            return true;
        }
    }
    return false;
}

using Bins = std::array<uint64_t, 3>;

bool Pack(const std::vector<uint64_t>& f, size_t i, Bins& bins, std::set<std::pair<size_t, Bins>>& dead) {
    if (i == f.size()) return true;
    Bins key = bins;
    std::sort(key.begin(), key.end());
    if (dead.count({i, key})) return false;
    for (size_t b = 0; b < 3; ++b) {
        if ((b > 0 && bins[b] == bins[0]) || (b > 1 && bins[b] == bins[1])) continue;
        if (bins[b] * f[i] > kMaxField) continue;
        bins[b] *= f[i];
        if (Pack(f, i + 1, bins, dead)) return true;
        bins[b] /= f[i];
    }
    dead.insert({i, key});
    return false;
}

// Any split of m into three factors of at most 65535.
bool AnyShape(uint64_t m, Geometry& g) {
    std::vector<uint64_t> factors;
    uint64_t rest = m;
    for (uint32_t p : Primes()) {
        if (uint64_t(p) * p > rest) break;
        while (rest % p == 0) {
            factors.push_back(p);
            rest /= p;
        }
    }
    if (rest > 1) factors.push_back(rest);
    if (factors.empty()) factors.push_back(1);
    std::sort(factors.rbegin(), factors.rend());
    if (factors.front() > kMaxField) return false;
    Bins bins{1, 1, 1};
    std::set<std::pair<size_t, Bins>> dead;
    if (!Pack(factors, 0, bins, dead)) return false;
    std::sort(bins.begin(), bins.end());
    g = {USHORT(bins[2]), USHORT(bins[1]), USHORT(bins[0])};
    return true;
}

}  // namespace

Geometry DeriveGeometry(uint64_t total) {
    // The whole disk, also beyond 32-bit sector numbers: a caller that cannot
    // reach every sector must see that from the geometry and refuse.
    total = std::min<uint64_t>(total, kMaxField * kMaxField * kMaxField);
    if (total == 0) return {0, 1, 1};
    for (uint64_t m = total; m >= 1; --m) {
        Geometry g{};
        if (ClassicShape(m, g) || AnyShape(m, g)) return g;
    }
    return {0, 1, 1};
}

}  // namespace lx
