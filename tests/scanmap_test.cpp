// The scan map's regions and its table, from a map made by hand.
#include <gtest/gtest.h>

#include "volscan/scanmap.h"

namespace {

// Regions of 1 MiB, or of a multiple of 1 MiB on drives of more than 4096
// of them, so that there are never more than 4096 rows.
TEST(ScanMap, RegionsAreWholeMebibytesAndAtMost4096) {
    struct Case {
        ULONG sectors, rowSectors, rows;
    } cases[] = {
        {0, 2048, 0},
        {1, 2048, 1},
        {2048, 2048, 1},
        {2049, 2048, 2},
        {4096u * 2048, 2048, 4096},  // 4 GiB
        {4096u * 2048 + 1, 4096, 2049},
        {0xFFFFFFFFu, 1048576, 4096},  // 2 TiB less a sector
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        EXPECT_EQ(MapRowSectors(c.sectors), c.rowSectors);
        EXPECT_EQ(MapRows(c.sectors, MapRowSectors(c.sectors)), c.rows);
    }
}

ScanMap ThreeRegions(bool random) {
    ScanMap m;
    m.letter = 'E';
    m.drive = 4;
    m.sectors = 2 * 2048 + 100;
    m.random = random;
    m.date = "2026-12-17 10:00:00 UTC";
    m.rowSectors = 2048;
    m.summary = {{3, 1, 0, 0, 1, 0}, 3};
    // The device spent 10 ms on the first (1 MiB: 104.9 MB/s), 1 s on the
    // second, two of whose requests were slow, and nothing on the last.
    m.rows = {{4000, 2, 10000000, 0, 0}, {600000, 3, 1000000000, 2, 0}, {0, 0, 0, 0, 0}};
    m.failed = {0, 2, 0};
    m.device = "/dev/loop7: a loop device over /srv/a&b.img, 2148352 bytes (0.0 GB)";
    return m;
}

// The table: the comment lines, the header, one row per region with its
// rate (its bytes over the device's time on it), its slowest request, its
// requests, the slow ones among them, and its failed sectors; a region never
// timed has no rate, nor does any region of a random scan.
TEST(ScanMap, TableOfASequentialAndARandomScan) {
    EXPECT_EQ(MapTable(ThreeRegions(false)),
              "# volscan map of drive E: (4), 4196 sectors (2 MBytes), sequential read, 2026-12-17 10:00:00 UTC, "
              "/dev/loop7: a loop device over /srv/a&b.img, 2148352 bytes (0.0 GB)\n"
              "# drive\tE: (4)\n"
              "# size\t4196 sectors, 2 MBytes\n"
              "# device\t/dev/loop7: a loop device over /srv/a&b.img, 2148352 bytes (0.0 GB)\n"
              "# mode\tsequential\n"
              "# state\tfinished\n"
              "# units\tmb_per_s in 10^6 bytes a second of the device's time on the region (volscan's own KB/s "
              "line counts 1024 bytes); slowest_ms in milliseconds; slow_requests of 50 ms or more\n"
              "# date\t2026-12-17 10:00:00 UTC\n"
              "# request times\t<5 ms 3\t<20 ms 1\t<50 ms 0\t<150 ms 0\t<500 ms 1\t>=500 ms 0\n"
              "# slowest regions (first_sector slowest_ms)\t2048 600.000\t0 4.000\n"
              "first_sector\tsectors\tmb_per_s\tslowest_ms\trequests\tslow_requests\tfailed\n"
              "0\t2048\t104.9\t4.000\t2\t0\t0\n"
              "2048\t2048\t1.0\t600.000\t3\t2\t2\n"
              "4096\t100\t\t0.000\t0\t0\t0\n");
    const std::string random = MapTable(ThreeRegions(true));
    EXPECT_NE(random.find("# mode\trandom\n"), std::string::npos);
    EXPECT_NE(random.find("0\t2048\t\t4.000\t2\t0\t0\n2048\t2048\t\t600.000\t3\t2\t2\n"), std::string::npos)
        << random;
}

// The picture names the drive, draws the rate where there is one, marks the
// regions with failed sectors in red, and escapes the class names.
TEST(ScanMap, PictureOfAScan) {
    const std::string svg = MapPicture(ThreeRegions(false));
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"", 0),
              0u);
    EXPECT_NE(svg.find("volscan map: drive E: (4), 4196 sectors (2 MBytes), sequential read, 2026-12-17 10:00:00 UTC, "
                       "/dev/loop7: a loop device over /srv/a&amp;b.img"),
              std::string::npos);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
    size_t failed = 0;
    for (size_t at = 0; (at = svg.find("class=\"failed\"", at)) != std::string::npos; ++at) ++failed;
    EXPECT_EQ(failed, 1u);
    EXPECT_NE(svg.find("&lt;5 ms: 3"), std::string::npos);
    EXPECT_EQ(svg.find("<5 ms"), std::string::npos);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

}  // namespace
