// The random generator and the random position routine of the surface scan.
#include <gtest/gtest.h>

#include <utility>

#include "volscan/volscan.h"

namespace {

constexpr uint32_t kMul = 1103515245u, kAdd = 12345u;

uint32_t Inverse(uint32_t a) {  // multiplicative inverse modulo 2^32 of an odd a
    uint32_t x = a;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
}

// A seed whose next two draws are `first` and `second`.
uint32_t SeedFor(uint32_t first, uint32_t second) {
    for (uint32_t top = 0; top < 2; ++top)
        for (uint32_t low = 0; low < 65536; ++low) {
            const uint32_t s1 = (top << 31) | (first << 16) | low;
            const uint32_t s2 = s1 * kMul + kAdd;
            if (((s2 >> 16) & 32767) == second) return (s1 - kAdd) * Inverse(kMul);
        }
    ADD_FAILURE() << "no seed";
    return 0;
}

TEST(Rng, SeedOneGivesKnownDraws) {
    VsSeed(1);
    EXPECT_EQ(VsDraw(), 16838u);
    EXPECT_EQ(VsDraw(), 5758u);
    EXPECT_EQ(VsDraw(), 10113u);
    EXPECT_EQ(VsDraw(), 17515u);
}

TEST(Rng, PositionBounds) {
    const uint32_t maxSeed = SeedFor(32767, 32767), zeroSeed = SeedFor(0, 0);
    struct Case {
        uint32_t seed, a, b, expect;
    } cases[] = {
        {maxSeed, 0, 1, 0},  // the formula's one past the end, scaled inside
        {zeroSeed, 0, 1, 0},
        {maxSeed, 0, 1000, 999},
        {maxSeed, 0, 8388607, 8388606},  // the formula's 0.8 % past the end
        {maxSeed, 0, 1073676289u, 1073676288u},
        {maxSeed, 0, 1073676290u, 1073676289u},  // the formula would divide by zero
        {maxSeed, 0, 0xFFFFFFFFu, 4294967290u},
        {zeroSeed, 0, 0xFFFFFFFFu, 0},
        {maxSeed, 10, 20, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
        VsSeed(c.seed);
        EXPECT_EQ(VsPosition(c.a, c.b), c.expect);
    }
}

// Across the formula's bands (its divisor rounded down drops up to half a
// drive's worth of positions past the end between 64 and 512 GiB), every
// position lies inside the drive, and one the formula puts inside is kept.
TEST(Rng, EveryPositionIsInsideTheDrive) {
    const uint32_t kMax = 1073676289u;
    for (const uint32_t n : {1u << 27, (1u << 28) + 1, (1u << 29) - 1, (1u << 29) + 1, 600000000u}) {
        SCOPED_TRACE(n);
        for (const auto& [first, second] : {std::pair<uint32_t, uint32_t>{32767, 32767}, {32767, 20000}, {30000, 30000},
                                            {16384, 16384}, {1, 1}, {0, 5}}) {
            VsSeed(SeedFor(first, second));
            const uint32_t got = VsPosition(0, n);
            EXPECT_LT(got, n) << first << " x " << second;
            const uint64_t formula = uint64_t(first) * second / (kMax / n);
            if (formula < n) {
                EXPECT_EQ(got, formula) << first << " x " << second;
            }
        }
    }
}

TEST(Rng, MiddleProductScalesOverLargeDrives) {
    // Above the formula's range the product is spread over the whole drive.
    VsSeed(SeedFor(16384, 32767));
    const uint32_t n = 2000000000u;
    EXPECT_EQ(VsPosition(0, n), 1000030517u);
}

}  // namespace
