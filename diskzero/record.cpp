#include "diskzero/record.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "runtime/console.h"
#include "runtime/process.h"

namespace {

std::string Iso(int64_t ms) {
    const std::time_t s = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

const char* RecordPath() {
    const char* p = std::getenv("DISKZERO_RECORD");
    return p && *p ? p : nullptr;
}

int64_t RecordNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool RecordOnTheDisk(const std::string& facts, const std::string& path) {
    const nlohmann::json j = nlohmann::json::parse(facts, nullptr, false);
    if (j.is_discarded() || !j.contains("files")) return false;
    for (const auto& f : j["files"])
        if (f.size() == 2 && f[0].is_number_unsigned() && f[1].is_number_unsigned() &&
            ProcIsFile(path, f[0].get<uint64_t>(), f[1].get<uint64_t>()))
            return true;
    return false;
}

ULONG WriteRecord(const WipeRecord& r) {
    const char* path = RecordPath();
    if (!path) return NO_ERROR;
    nlohmann::json j;
    nlohmann::json disk = nlohmann::json::parse(r.facts, nullptr, false);
    if (disk.is_discarded()) disk = nlohmann::json::object();
    disk.erase("files");
    j["disk"] = disk;
    j["method"] = "zero, 1 pass";
    j["verification"] = r.verify;
    j["start"] = Iso(r.startMs);
    j["end"] = Iso(r.endMs);
    j["duration_s"] = double(r.elapsedMs) / 1000.0;
    j["rate_bytes_per_s"] = r.elapsedMs ? double(r.zeroed) * 512.0 * 1000.0 / double(r.elapsedMs) : 0.0;
    j["sectors"] = r.sectors;
    j["sectors_zero"] = r.zeroed;
    j["result"] = r.result;
    if (r.hasSector) j["at_sector"] = r.sector;
    j["rc"] = r.rc;
    if (!r.readBack.empty()) j["read_back"] = r.readBack;
    if (r.readBackTimed) j["read_back_s"] = double(r.readBackMs) / 1000.0;
    j["program"] = ProcVersionText("diskzero").substr(0, ProcVersionText("diskzero").find('\n'));
    if (const std::string host = ProcHostName(); !host.empty()) j["host"] = host;
    const std::string text = j.dump(2) + "\n";
    ProcNewFile f;
    bool ok = ProcCreateFile(path, &f);
    if (ok) ok = std::fwrite(text.data(), 1, text.size(), f.f) == text.size();
    const int err = errno;
    if (f.f) ok = ProcFinishFile(&f, ok) && ok;
    if (ok) return NO_ERROR;
    ConSay("diskzero: the record cannot be written to %s: %s\n", path, std::strerror(err ? err : errno));
    return ERROR_WRITE_FAULT;
}
