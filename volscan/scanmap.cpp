#include "volscan/scanmap.h"

#include "runtime/process.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numeric>

namespace {

constexpr ULONG kMiB = 2048;  // sectors
const char* const kClassNames[REQUEST_CLASSES] = {"<5 ms", "<20 ms", "<50 ms", "<150 ms", "<500 ms", ">=500 ms"};
const char* const kClassColours[REQUEST_CLASSES] = {"#2e7d32", "#9ccc65", "#fdd835", "#fb8c00", "#e53935", "#6a1b9a"};
// Failed sectors in a colour no time class has.
const char* const kFailedColour = "#000000";

// The attribute lets the compiler check arguments against the format. It stands on a declaration
// of its own because GCC does not take it there on a definition.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted: 600 is cut to the 511 characters in
    // the buffer, and a negative error result becomes an empty string.
    return std::string(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
}

uint64_t RowFirst(const ScanMap& m, size_t r) { return uint64_t(r) * m.rowSectors; }
ULONG RowLength(const ScanMap& m, size_t r) { return ULONG(std::min<uint64_t>(m.rowSectors, m.sectors - RowFirst(m, r))); }

size_t ClassOf(ULONG us) {
    // upper_bound finds the first limit greater than the time, so a time equal to a limit falls in
    // the slower class, as the "<" names require. A time at or over the last limit gets the index
    // after it.
    return size_t(std::upper_bound(std::begin(REQUEST_CLASS_LIMITS_US), std::end(REQUEST_CLASS_LIMITS_US), us) -
                  std::begin(REQUEST_CLASS_LIMITS_US));
}

// The bytes the region read well over the device's time on them, in MB/s
// (10^6 bytes): the device's throughput over the spans that read them. A
// negative value where there is no rate: a random scan, or a region whose
// reads all failed or were not timed.
double Rate(const ScanMap& m, size_t r) {
    if (m.random || r >= m.rows.size() || m.rows[r].ullDeviceNs == 0 || m.rows[r].ullTimedBytes == 0) return -1;
    return double(m.rows[r].ullTimedBytes) * 1000 / double(m.rows[r].ullDeviceNs);
}

// Of a region's two slowest requests, how many took well beyond the
// device's usual time for their size: one may be a moment's load on the
// machine, two a worn area the drive retries.
ULONG Unusual(const REQUESTROW& row) { return std::min<ULONG>(row.ulUnusual, 2); }

// The rows by their slowest request, slowest first; only rows that were read.
std::vector<size_t> Slowest(const ScanMap& m, size_t count) {
    std::vector<size_t> order(m.rows.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted, not rows, so a caller can still find the region's first sector. Equal
    // times keep drive order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return m.rows[a].ulSlowestUs > m.rows[b].ulSlowestUs; });
    while (!order.empty() && m.rows[order.back()].ulRequests == 0) order.pop_back();
    // The test matters: resize on a shorter list would pad it with index 0 and name region 0
    // again.
    if (order.size() > count) order.resize(count);
    return order;
}

std::string Title(const ScanMap& m) {
    return Format("drive %c: (%lu), %lu sectors (%lu MBytes), %s read, %s", m.letter, (unsigned long)m.drive,
                  (unsigned long)m.sectors, (unsigned long)(m.sectors / kMiB), m.random ? "random" : "sequential",
                  m.date.c_str()) +
           (m.device.empty() ? "" : ", " + m.device);
}

// What the picture shows as text: the markup's own characters escaped.
std::string Escaped(const std::string& text) {
    std::string e;
    for (const char c : text) {
        if (c == '&')
            e += "&amp;";
        else if (c == '<')
            e += "&lt;";
        else if (c == '>')
            e += "&gt;";
        else if (c == '"')
            e += "&quot;";
        else
            e += c;
    }
    return e;
}

// "1 MiB", "4 KiB", "512 bytes".
std::string SizeText(ULONG bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return Format("%lu MiB", (unsigned long)(bytes >> 20));
    if (bytes >= 1024 && bytes % 1024 == 0) return Format("%lu KiB", (unsigned long)(bytes >> 10));
    return Format("%lu bytes", (unsigned long)bytes);
}

// A text on one line of the table: a line break, a tab or another control
// character (a device path may hold any) is written as an escape, and so is
// the backslash.
std::string OneLine(const std::string& text) {
    std::string e;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            e += "\\\\";
        else if (c == '\n')
            e += "\\n";
        else if (c == '\t')
            e += "\\t";
        else if (u < 0x20 || u == 0x7f)
            e += Format("\\x%02x", u);
        else
            e += c;
    }
    return e;
}

}  // namespace

ULONG MapRowSectors(uint64_t sectors) {
    const uint64_t need = (uint64_t(sectors) + REQUEST_MAX_ROWS - 1) / REQUEST_MAX_ROWS;
    return ULONG(std::max<uint64_t>(kMiB, (need + kMiB - 1) / kMiB * kMiB));
}

ULONG MapRows(uint64_t sectors, ULONG rowSectors) { return ULONG((uint64_t(sectors) + rowSectors - 1) / rowSectors); }

void MapTable(const ScanMap& m, MapOut& t) {
    t += "# volscan map of " + OneLine(Title(m)) + "\n";
    t += Format("# drive\t%c: (%lu)\n", m.letter, (unsigned long)m.drive);
    if (m.sizeFailure.empty())
        t += Format("# size\t%lu sectors, %lu MBytes\n", (unsigned long)m.sectors, (unsigned long)(m.sectors / kMiB));
    else
        t += "# size\tnot known: " + OneLine(m.sizeFailure) + "; nothing was read\n";
    if (!m.device.empty()) t += "# device\t" + OneLine(m.device) + "\n";
    t += std::string("# mode\t") + (m.random ? "random" : "sequential") + "\n";
    t += "# state\t" + (m.state.empty() ? std::string("finished") : OneLine(m.state)) + "\n";
    t += "# units\tmb_per_s in 10^6 bytes a second: the device's throughput over the spans of 50 ms or more that "
         "read the region's bytes (volscan's own KB/s line counts 1024 bytes), none where every read failed; "
         "slowest_ms in milliseconds: the longest request's own time; slow_requests of 50 ms or more; unusual: of "
         "the region's two slowest requests, those of 50 ms or more that took four times the drive's usual time "
         "for their size\n";
    if (m.summary.ulUsualBytes > 0)
        t += Format("# usual request\t%lu bytes in %.3f ms (the median of this run)\n",
                    (unsigned long)m.summary.ulUsualBytes, m.summary.ulUsualUs / 1000.0);
    t += "# date\t" + m.date + "\n";
    t += "# request times";
    for (size_t c = 0; c < REQUEST_CLASSES; ++c)
        t += Format("\t%s %lu", kClassNames[c], (unsigned long)m.summary.aulClasses[c]);
    t += "\n# slowest regions (first_sector slowest_ms)";
    for (size_t r : Slowest(m, 10))
        t += Format("\t%lu %.3f", (unsigned long)RowFirst(m, r), m.rows[r].ulSlowestUs / 1000.0);
    t += "\nfirst_sector\tsectors\tmb_per_s\tslowest_ms\trequests\tslow_requests\tfailed\tunusual\n";
    for (size_t r = 0; r < m.rows.size(); ++r) {
        const double rate = Rate(m, r);
        t += Format("%lu\t%lu\t%s\t%.3f\t%lu\t%lu\t%lu\t%lu\n", (unsigned long)RowFirst(m, r),
                    (unsigned long)RowLength(m, r), rate < 0 ? "" : Format(rate < 1 ? "%.4f" : "%.1f", rate).c_str(),
                    m.rows[r].ulSlowestUs / 1000.0, (unsigned long)m.rows[r].ulRequests,
                    (unsigned long)m.rows[r].ulSlowRequests, (unsigned long)m.failed[r],
                    (unsigned long)Unusual(m.rows[r]));
    }
}

namespace {

// The picture's layout, in its own units (1000 by 760): up to three lines
// of title and the state's note above the panels.
constexpr double kLeft = 70, kRight = 970, kWidth = kRight - kLeft;
constexpr double kRateTop = 120, kRateBottom = 390, kStripTop = 430, kStripHeight = 40, kFailTop = 500;
constexpr double kBarsTop = 590, kBarsBottom = 720;
constexpr size_t kTitleLine = 110, kTitleLines = 3;  // characters a line, lines at most

// Where sector `sector` is along the picture's axis.
double X(const ScanMap& m, double sector) { return kLeft + (m.sectors ? sector / m.sectors : 0) * kWidth; }

// The read rate along the drive.
void RatePanel(const ScanMap& m, MapOut& s) {
    const size_t n = m.rows.size();
    double top = 0;
    for (size_t r = 0; r < n; ++r) top = std::max(top, Rate(m, r));
    s += Format("<text x=\"%g\" y=\"%g\">read rate, MB/s (10^6 bytes a second)</text>\n", kLeft, kRateTop - 8);
    s += Format("<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"#888888\"/>\n", kLeft,
                kRateTop, kWidth, kRateBottom - kRateTop);
    if (top > 0) {
        const double scale = std::pow(10, std::floor(std::log10(top)));
        const double axis = std::ceil(top / scale) * scale;
        for (int i = 0; i <= 4; ++i) {
            const double y = kRateBottom - (kRateBottom - kRateTop) * i / 4;
            s += Format("<text x=\"%g\" y=\"%g\" text-anchor=\"end\">%g</text>\n", kLeft - 6, y + 4, axis * i / 4);
        }
        s += "<polyline fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.5\" points=\"";
        for (size_t r = 0; r < n; ++r) {
            const double rate = Rate(m, r);
            if (rate < 0) continue;
            const double y = kRateBottom - (kRateBottom - kRateTop) * rate / axis;
            s += Format("%.1f,%.1f ", X(m, RowFirst(m, r) + RowLength(m, r) / 2.0), y);
        }
        s += "\"/>\n";
    } else {
        s += Format("<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n", kLeft + kWidth / 2,
                    (kRateTop + kRateBottom) / 2,
                    !m.sizeFailure.empty() ? Escaped("size not known: " + m.sizeFailure + "; nothing was read").c_str()
                    : m.random             ? "a random read has no rate"
                                           : "nothing was timed");
    }
}

// The regions whose requests took well beyond the drive's usual time, by
// the class of the slowest; a thin grey line under the regions read in
// their usual time.
void SlowestPanel(const ScanMap& m, MapOut& s) {
    const size_t n = m.rows.size();
    s += Format("<text x=\"%g\" y=\"%g\">requests well beyond this drive's usual time%s; half height: one "
                "alone, as a moment's load makes; full: more, as a worn area</text>\n",
                kLeft, kStripTop - 8,
                m.summary.ulUsualBytes ? Format(" (%s in %.1f ms)", SizeText(m.summary.ulUsualBytes).c_str(),
                                                m.summary.ulUsualUs / 1000.0)
                                             .c_str()
                                       : "");
    // A region's level: 0 usual, 1 one unusual request and none next to
    // it (a hiccup), 2 more than one there or in a neighbour (an area).
    auto level = [&](size_t r) -> ULONG {
        const ULONG u = Unusual(m.rows[r]);
        if (u != 1) return u;
        const bool beside = (r > 0 && Unusual(m.rows[r - 1]) > 0) || (r + 1 < n && Unusual(m.rows[r + 1]) > 0);
        return beside ? 2 : 1;
    };
    // Neighbouring regions of one class and level are one rectangle.
    for (size_t r = 0, end; r < n; r = end) {
        const bool read = m.rows[r].ulRequests > 0;
        const ULONG lv = level(r);
        const size_t cls = lv ? ClassOf(m.rows[r].ulSlowestUs) : 0;
        for (end = r + 1; end < n && (m.rows[end].ulRequests > 0) == read && level(end) == lv &&
                          (lv ? ClassOf(m.rows[end].ulSlowestUs) : 0) == cls;)
            ++end;
        if (!read) continue;
        const double from = X(m, RowFirst(m, r)), to = X(m, RowFirst(m, end - 1) + RowLength(m, end - 1));
        if (lv == 0) {
            s += Format("<rect x=\"%.2f\" y=\"%g\" width=\"%.2f\" height=\"2\" fill=\"#bdbdbd\"/>\n", from,
                        kStripTop + kStripHeight - 2, std::max(0.5, to - from));
            continue;
        }
        const double h = lv == 1 ? kStripHeight / 2 : kStripHeight;
        s += Format("<rect class=\"unusual\" x=\"%.2f\" y=\"%g\" width=\"%.2f\" height=\"%g\" fill=\"%s\"/>\n",
                    from, kStripTop + kStripHeight - h, std::max(0.5, to - from), h, kClassColours[cls]);
    }
}

// The regions with failed sectors, and the position along the drive.
void FailedPanel(const ScanMap& m, MapOut& s) {
    const size_t n = m.rows.size();
    s += Format("<text x=\"%g\" y=\"%g\">failed sectors</text>\n", kLeft, kFailTop - 8);
    s += Format("<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#888888\"/>\n", kLeft, kFailTop + 20, kRight,
                kFailTop + 20);
    for (size_t r = 0; r < n; ++r) {
        if (m.failed[r] == 0) continue;
        s += Format("<rect class=\"failed\" x=\"%.2f\" y=\"%g\" width=\"%.2f\" height=\"20\" fill=\"%s\"/>\n",
                    X(m, RowFirst(m, r)), kFailTop,
                    std::max(1.5, X(m, RowFirst(m, r) + RowLength(m, r)) - X(m, RowFirst(m, r))), kFailedColour);
    }
    // GB (10^9 bytes) on drives of a gigabyte or more, else MB.
    const bool gb = uint64_t(m.sectors) * 512 >= 1000000000ull;
    for (int i = 0; i <= 4; ++i) {
        const double at = double(m.sectors) * i / 4;
        s += Format("<text x=\"%g\" y=\"%g\" text-anchor=\"middle\" fill=\"#555555\">%.2f</text>\n", X(m, at),
                    kFailTop + 36, at * 512 / (gb ? 1e9 : 1e6));
    }
    s += Format(
        "<text x=\"%g\" y=\"%g\" text-anchor=\"end\" fill=\"#555555\">position, %s (10^%d bytes; the "
        "table gives sector numbers)</text>\n",
        kRight, kFailTop + 50, gb ? "GB" : "MB", gb ? 9 : 6);
}

// The requests by time class, on a logarithmic scale.
void ClassBars(const ScanMap& m, MapOut& s) {
    s += Format("<text x=\"%g\" y=\"%g\">device requests by time (logarithmic)</text>\n", kLeft, kBarsTop - 8);
    ULONG most = 1;
    for (ULONG c : m.summary.aulClasses) most = std::max(most, c);
    const double slot = kWidth / REQUEST_CLASSES;
    for (size_t c = 0; c < REQUEST_CLASSES; ++c) {
        const ULONG count = m.summary.aulClasses[c];
        const double h = count ? (kBarsBottom - kBarsTop) * std::log10(1.0 + count) / std::log10(1.0 + most) : 0;
        const double bx = kLeft + slot * c + slot * 0.15;
        s += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", bx, kBarsBottom - h,
                    slot * 0.7, h, kClassColours[c]);
        s += Format("<text x=\"%.1f\" y=\"%g\" text-anchor=\"middle\">%s: %lu</text>\n", bx + slot * 0.35,
                    kBarsBottom + 16, Escaped(kClassNames[c]).c_str(), (unsigned long)count);
    }
}

// Where the character at or before byte `at` of `text` starts: never inside
// a character of several bytes.
size_t CharStart(const std::string& text, size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// The title in lines of at most kTitleLine characters, broken after a
// comma where one is near; one too long for kTitleLines loses its middle.
std::vector<std::string> TitleLines(std::string title) {
    constexpr size_t kMost = kTitleLine * kTitleLines;
    if (title.size() > kMost) {
        const size_t keep = (kMost - 3) / 2;
        title = title.substr(0, CharStart(title, keep)) + "..." + title.substr(CharStart(title, title.size() - keep));
    }
    // After commas where that still fits in kTitleLines, else anywhere.
    for (const bool commas : {true, false}) {
        std::vector<std::string> lines;
        std::string rest = title;
        while (rest.size() > kTitleLine) {
            size_t cut = commas ? rest.rfind(", ", kTitleLine - 2) : std::string::npos;
            cut = (cut == std::string::npos || cut < kTitleLine / 2) ? CharStart(rest, kTitleLine) : cut + 2;
            lines.push_back(rest.substr(0, cut));
            rest.erase(0, cut);
        }
        lines.push_back(rest);
        if (lines.size() <= kTitleLines || !commas) return lines;
    }
    return {};
}

}  // namespace

void MapPicture(const ScanMap& m, MapOut& s) {
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"760\" viewBox=\"0 0 1000 760\" "
         "font-family=\"sans-serif\" font-size=\"12\">\n"
         "<rect width=\"1000\" height=\"760\" fill=\"#ffffff\"/>\n";
    s += "<title>volscan map: " + Escaped(Title(m)) + "</title>\n";
    double y = 24;
    for (const std::string& line : TitleLines("volscan map: " + Title(m))) {
        s += Format("<text x=\"500\" y=\"%g\" text-anchor=\"middle\" font-size=\"14\">", y) + Escaped(line) +
             "</text>\n";
        y += 18;
    }
    if (!m.state.empty())
        s += Format("<text x=\"500\" y=\"%g\" text-anchor=\"middle\" fill=\"#b71c1c\">", y) +
             Escaped("not a whole scan: " + m.state) + "</text>\n";
    RatePanel(m, s);
    SlowestPanel(m, s);
    FailedPanel(m, s);
    ClassBars(m, s);
    s += "</svg>\n";
}

std::string MapTable(const ScanMap& m) {
    MapOut out;
    MapTable(m, out);
    return out.text();
}

std::string MapPicture(const ScanMap& m) {
    MapOut out;
    MapPicture(m, out);
    return out.text();
}

MapOut& MapOut::operator+=(const std::string& text) {
    buf_ += text;
    // Without a file the text just accumulates; with one, it goes out once 16384 bytes have
    // gathered.
    if (f_ && buf_.size() >= 16384) Flush();
    return *this;
}

void MapOut::Flush() {
    if (f_ && ok_ && !buf_.empty()) {
        // After one failed write ok_ stays false, so later text is dropped and err_ keeps the
        // first error. The buffer is emptied in either case.
        ok_ = std::fwrite(buf_.data(), 1, buf_.size(), f_) == buf_.size();
        if (!ok_) err_ = errno;
    }
    buf_.clear();
}

bool WriteMapFile(const std::string& path, const ScanMap& m, void (*draw)(const ScanMap&, MapOut&)) {
    ProcNewFile file;
    if (!ProcCreateFile(path, &file)) return false;
    MapOut out(file.f);
    draw(m, out);
    out.Flush();
    const bool put = ProcFinishFile(&file, out.ok());
    if (!out.ok()) errno = out.error();
    return out.ok() && put;
}
