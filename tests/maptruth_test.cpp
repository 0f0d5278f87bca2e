// What the scan map says against what the device did, on rigs whose device
// is known: a slow area on a disk that serves one request at a time, a
// short slow stretch, a healthy device that serves many at once, and a
// healthy device that is slow everywhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/faulty.h"
#include "tests/support/run.h"

namespace {

const std::string kVolscan = VOLSCAN_EXE;
const std::string kFilter = FLAKY_FILTER;
constexpr unsigned long kRow = 2048;  // sectors: the map's regions of 1 MiB

struct Region {
    double rate = -1;  // MB/s; -1 where there is none
    double slowestMs = 0;
    unsigned long unusual = 0;
};

// Scans drive H: on `dev` with a map; its regions. With DASD_KEEP_MAPS set,
// the map's picture is kept there as NAME.svg.
std::vector<Region> ScanMap(const t::TempDir& dir, const std::string& dev, const std::string& name) {
    const std::string stem = dir.File("map");
    auto r = t::Run(kVolscan, {}, {{"OS2_DRIVE_H", dev}, {"VOLSCAN_MAP", stem}}, t::Stdin::Pipe, "7\n0\nn\n", 300);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const t::MapTable m = t::ReadMapTable(stem + ".tsv");
    std::vector<Region> regions;
    for (const auto& row : m.rows) {
        EXPECT_EQ(row.size(), 8u);
        if (row.size() < 8) break;
        regions.push_back({row[2].empty() ? -1 : std::stod(row[2]), std::stod(row[3]), std::stoul(row[7])});
    }
    if (const char* keep = std::getenv("DASD_KEEP_MAPS"))
        std::filesystem::copy_file(stem + ".svg", std::string(keep) + "/" + name + ".svg",
                                   std::filesystem::copy_options::overwrite_existing);
    return regions;
}

void WriteSectors(const std::string& path, unsigned long first, unsigned long end) {
    std::ofstream f(path);
    for (unsigned long s = first; s < end; ++s) f << s << "\n";
}

// dd's rate (MB/s) reading `count` MiB from `skip` MiB on, one direct
// request of 1 MiB at a time: the slower of two runs.
double DdRate(const std::string& dev, int skip, int count) {
    double slower = 1e12;
    const std::regex took("copied, ([0-9.e+-]+) s");
    for (int i = 0; i < 2; ++i) {
        const std::string out = t::Shell("dd if='" + dev + "' of=/dev/null bs=1M iflag=direct skip=" +
                                         std::to_string(skip) + " count=" + std::to_string(count) + " 2>&1");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, took)) << out;
        if (m.empty()) return 0;
        slower = std::min(slower, double(count) * 1048576 / std::stod(m[1]) / 1e6);
    }
    return slower;
}

class MapTruth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!t::CanUseFaultRig(&why)) GTEST_SKIP() << why;
        if (kFilter.empty()) GTEST_SKIP() << "the flaky-sector filter was not built (nbdkit-plugin-dev)";
    }
    t::TempDir dir;
    std::string image = dir.File("disk.img");
};

// A disk of 32 MiB that serves one request at a time, every request that
// touches sectors 16384 to 32767 taking 150 ms: each region inside shows at
// least 2/3 of that as its slowest request, and is drawn unusual; each 2 MiB
// or more away shows under half of it, and is not. A stretch of 2 MiB at
// 150 ms a request: the healthy regions 2 MiB or more past it read at half
// dd's rate or more there.
TEST_F(MapTruth, ASlowAreaIsWhereItIsAndNowhereElse) {
    struct Case {
        const char* name;
        unsigned long slowFrom, slowTo;
    } cases[] = {{"slow-area", 16384, 32768}, {"slow-stretch", 16384, 20480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t::MakeImage(image, 65536ull * 512, 0);
        const std::string slow = dir.File("slow.txt");
        WriteSectors(slow, c.slowFrom, c.slowTo);
        t::FaultyDisk disk(dir.path(), image,
                           {"--filter=" + kFilter, "--filter=noparallel", "flaky-slow-sectors=" + slow,
                            "flaky-slow-delay=150", "serialize=all-requests"});
        ASSERT_TRUE(disk.ok());
        const auto regions = ScanMap(dir, disk.file(), c.name);
        ASSERT_EQ(regions.size(), 32u);
        const double dd = DdRate(disk.file(), 24, 8);
        for (size_t i = 0; i < regions.size(); ++i) {
            SCOPED_TRACE("region " + std::to_string(i));
            const unsigned long first = i * kRow, end = first + kRow;
            const bool inside = first < c.slowTo && end > c.slowFrom;
            const bool away = end + 2 * kRow <= c.slowFrom || first >= c.slowTo + 2 * kRow;
            if (inside) {
                EXPECT_GE(regions[i].slowestMs, 100);
                EXPECT_GE(regions[i].unusual, 1u);
            } else if (away) {
                EXPECT_LT(regions[i].slowestMs, 75);
                EXPECT_EQ(regions[i].unusual, 0u);
            }
            if (first >= c.slowTo + 2 * kRow) {
                EXPECT_GE(regions[i].rate, dd / 2) << "dd: " << dd << ", slowest " << regions[i].slowestMs << " ms";
            }
        }
    }
}

// A healthy device that is slow everywhere (5 MB/s, never retrying, its
// bucket of 10 ms the only burst it allows): a request of 1 MiB takes
// 200 ms, as long as the drive's every other; no region is drawn unusual,
// and none reads faster than the device.
TEST_F(MapTruth, AUniformlySlowDeviceHasNothingUnusual) {
    t::MakeImage(image, 16ull << 20, 0);
    t::FaultyDisk disk(dir.path(), image, {"--filter=rate", "rate=40M", "burstiness=0.01"});
    ASSERT_TRUE(disk.ok());
    const auto regions = ScanMap(dir, disk.file(), "uniformly-slow");
    ASSERT_EQ(regions.size(), 16u);
    for (size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(i));
        EXPECT_EQ(regions[i].unusual, 0u);
        EXPECT_GT(regions[i].rate, 0);
        EXPECT_LE(regions[i].rate, 5.0 * 1.25);
    }
}

// fio's best rate over 50 ms (MB/s) reading `dev` with 1 MiB requests at
// `depth`.
double FioBest(const std::string& dev, int depth) {
    const std::string out =
        t::Shell("fio --name=best --filename='" + dev + "' --rw=read --bs=1M --direct=1 --ioengine=io_uring --iodepth=" +
                 std::to_string(depth) + " --bwavgtime=50 --time_based --runtime=1 --output-format=json 2>/dev/null");
    const auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("jobs") || j["jobs"].empty()) return 0;
    return j["jobs"][0]["read"]["bw_max"].get<double>() * 1024 / 1e6;  // KiB/s
}

// A healthy direct-I/O loop device, which serves many requests at once: no
// region reads faster than 1.25 times fio's best over 50 ms at a queue
// depth of 16 or 32, measured before and after the scan.
TEST(MapTruthParallel, NoRegionIsFasterThanTheDevice) {
    std::string why;
    if (!t::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    if (!t::HaveTools({"fio"}, "fio", &why)) GTEST_SKIP() << why;
    t::TempDir dir;
    const std::string image = dir.File("disk.img");
    t::Shell("head -c 64M /dev/urandom >'" + image + "'");
    t::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    double best = 0;
    for (int depth : {16, 32}) best = std::max(best, FioBest(loop.path(), depth));
    const auto regions = ScanMap(dir, loop.path(), "parallel");
    for (int depth : {16, 32}) best = std::max(best, FioBest(loop.path(), depth));
    ASSERT_GT(best, 0);
    ASSERT_EQ(regions.size(), 64u);
    for (size_t i = 0; i < regions.size(); ++i) {
        EXPECT_GT(regions[i].rate, 0) << i;
        EXPECT_LE(regions[i].rate, best * 1.25) << i << ", fio's best " << best;
    }
}

}  // namespace
