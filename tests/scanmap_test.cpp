// The scan map's regions and its table, from a map made by hand.
#include <gtest/gtest.h>

#include <sstream>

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
    m.summary = {{3, 1, 0, 0, 1, 0}, 3, 1048576, 2500};
    // The device spent 10 ms on the first (1 MiB: 104.9 MB/s), 1 s on the
    // half of the second it read well, two of whose requests were slow and
    // unusual, and nothing on the last.
    m.rows = {{4000, 2, 10000000, 0, 0, 1048576}, {600000, 3, 1000000000, 2, 2, 524288}, {0, 0, 0, 0, 0, 0}};
    m.failed = {0, 2, 0};
    m.device = "/dev/loop7: a loop device over /srv/a&b\nc.img, 2148352 bytes (2.1 MB)";
    return m;
}

// The table: the comment lines, the header, one row per region with its
// rate (its bytes over the device's time on it), its slowest request, its
// requests, the slow ones among them, and its failed sectors; a region never
// timed has no rate, nor does any region of a random scan.
TEST(ScanMap, TableOfASequentialAndARandomScan) {
    EXPECT_EQ(MapTable(ThreeRegions(false)),
              "# volscan map of drive E: (4), 4196 sectors (2 MBytes), sequential read, 2026-12-17 10:00:00 UTC, "
              "/dev/loop7: a loop device over /srv/a&b\\nc.img, 2148352 bytes (2.1 MB)\n"
              "# drive\tE: (4)\n"
              "# size\t4196 sectors, 2 MBytes\n"
              "# device\t/dev/loop7: a loop device over /srv/a&b\\nc.img, 2148352 bytes (2.1 MB)\n"
              "# mode\tsequential\n"
              "# state\tfinished\n"
              "# units\tmb_per_s in 10^6 bytes a second: the device's throughput over the spans of 50 ms or more "
              "that read the region's bytes (volscan's own KB/s line counts 1024 bytes), none where every read "
              "failed; slowest_ms in milliseconds: the longest request's own time; slow_requests of 50 ms or more; "
              "unusual: of the region's two slowest requests, those of 50 ms or more that took four times the "
              "drive's usual time for their size\n"
              "# usual request\t1048576 bytes in 2.500 ms (the median of this run)\n"
              "# date\t2026-12-17 10:00:00 UTC\n"
              "# request times\t<5 ms 3\t<20 ms 1\t<50 ms 0\t<150 ms 0\t<500 ms 1\t>=500 ms 0\n"
              "# slowest regions (first_sector slowest_ms)\t2048 600.000\t0 4.000\n"
              "first_sector\tsectors\tmb_per_s\tslowest_ms\trequests\tslow_requests\tfailed\tunusual\n"
              "0\t2048\t104.9\t4.000\t2\t0\t0\t0\n"
              "2048\t2048\t0.5243\t600.000\t3\t2\t2\t2\n"
              "4096\t100\t\t0.000\t0\t0\t0\t0\n");
    const std::string random = MapTable(ThreeRegions(true));
    EXPECT_NE(random.find("# mode\trandom\n"), std::string::npos);
    EXPECT_NE(random.find("0\t2048\t\t4.000\t2\t0\t0\t0\n2048\t2048\t\t600.000\t3\t2\t2\t2\n"), std::string::npos)
        << random;
}

// The picture names the drive, draws the rate where there is one, marks the
// regions with failed sectors in red, and escapes the class names.
TEST(ScanMap, PictureOfAScan) {
    const std::string svg = MapPicture(ThreeRegions(false));
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"", 0),
              0u);
    EXPECT_NE(svg.find("volscan map: drive E: (4), 4196 sectors (2 MBytes), sequential read, 2026-12-17 10:00:00 UTC, "
                       "/dev/loop7: a loop device over /srv/a&amp;b"),
              std::string::npos);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
    size_t failed = 0;
    for (size_t at = 0; (at = svg.find("class=\"failed\"", at)) != std::string::npos; ++at) ++failed;
    EXPECT_EQ(failed, 1u);
    EXPECT_NE(svg.find("&lt;5 ms: 3"), std::string::npos);
    EXPECT_EQ(svg.find("<5 ms"), std::string::npos);
    // The region drawn unusual, in its class; the usual one a thin line.
    EXPECT_EQ(svg.find("class=\"unusual\""), svg.rfind("class=\"unusual\""));
    EXPECT_NE(svg.find("class=\"unusual\" x=\"509.28\" y=\"430\" width=\"439.28\" height=\"40\" fill=\"#6a1b9a\""),
              std::string::npos)
        << svg;
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

// A long title is wrapped after commas into lines the picture's width
// holds, one too long for three lines loses its middle, never inside a
// character; the state's note comes below the title and above the first
// panel's label; a drive under a gigabyte is measured in MB.
TEST(ScanMap, TheTitleAndTheNoteFitThePicture) {
    ScanMap m = ThreeRegions(false);
    m.device = "/dev/sdz: a disk, " + std::string(150, 'x') + "\xc3\xa9" + std::string(400, 'y') + ", serial 42";
    m.state = "stopped by SIGINT after 10 of 4196 reads";
    const std::string svg = MapPicture(m);
    std::vector<double> ys;
    std::string noteLine;
    std::istringstream lines(svg);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("font-size=\"14\"") != std::string::npos) {
            const size_t y = line.find("y=\"") + 3;
            ys.push_back(std::stod(line.substr(y)));
            const std::string text = line.substr(line.find('>') + 1, line.rfind("</text>") - line.find('>') - 1);
            EXPECT_LE(text.size(), 110u) << text;
            // Whole characters: no line starts with a continuation byte.
            EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80) << text;
        }
        if (line.find("not a whole scan") != std::string::npos) noteLine = line;
    }
    ASSERT_EQ(ys.size(), 3u);
    EXPECT_NE(svg.find("volscan map: drive E: (4)"), std::string::npos);
    EXPECT_NE(svg.find("..."), std::string::npos);
    EXPECT_NE(svg.find("serial 42</text>"), std::string::npos);
    ASSERT_FALSE(noteLine.empty());
    const double noteY = std::stod(noteLine.substr(noteLine.find("y=\"") + 3));
    EXPECT_GT(noteY, ys.back() + 12);
    EXPECT_LT(noteY + 12, 112);  // the rate panel's label stands at 112
    EXPECT_NE(svg.find("position, MB (10^6 bytes"), std::string::npos);
    EXPECT_NE(svg.find(">2.15</text>"), std::string::npos);
}

}  // namespace
