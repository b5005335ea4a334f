#include "cli/run_report.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/text.hpp"

namespace slm::cli {

namespace {

// The fields in file order: JSON key / CSV column.
constexpr const char* kFields[] = {
    "time",   "station", "adapter", "address", "name", "package", "version", "image_sha256",
    "result", "seconds", "resumes", "reason",  "hint", "verify",  "images",  "system"};
constexpr std::size_t kFieldCount = std::size(kFields);
// Records written before "images" and "system" existed end at "verify".
constexpr std::size_t kOldFieldCount = kFieldCount - 2;
// The function test: one JSON object "test", or these CSV columns after "system".
constexpr const char* kTestFields[] = {"result", "fps", "loss", "channels", "reason"};
constexpr std::size_t kTestFieldCount = std::size(kTestFields);

std::string number_text(double v) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(3);
    s << v;
    return s.str();
}

std::vector<std::string> texts(const RunRecord& r) {
    return {r.time,
            r.station,
            r.adapter,
            r.address,
            r.name,
            r.package,
            r.version,
            r.image_sha256,
            r.result,
            number_text(r.seconds),
            std::to_string(r.resumes),
            r.reason,
            r.hint,
            r.verify,
            r.images,
            r.system};
}

bool formula_like(std::string_view v) {
    return !v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' ||
                          v[0] == '\t' || v[0] == '\r');
}

std::string csv_field(const std::string& raw, bool text) {
    std::string v = sanitize_utf8(raw);
    if (text && formula_like(v)) {
        std::string quoted = "'";
        quoted += v;
        v = std::move(quoted);
    }
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// RFC 4180 fields of one line; nullopt when a quote is left open (a line cut short).
std::optional<std::vector<std::string>> split_csv(std::string_view line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    if (quoted) return std::nullopt;
    return out;
}

std::string unformula(std::string v) {
    if (v.size() > 1 && v[0] == '\'' && formula_like(std::string_view(v).substr(1))) v.erase(0, 1);
    return v;
}

bool is_number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

// The function test of its texts; nullopt for a band not tested (every text empty) or texts
// that are not a test's.
std::optional<TestRecord> test_from_texts(const std::vector<std::string>& t, bool& ok) {
    ok = true;
    if (std::all_of(t.begin(), t.end(), [](const std::string& v) { return v.empty(); }))
        return std::nullopt;
    TestRecord r;
    double channels = 0;
    r.result = t[0];
    r.reason = t[4];
    ok = (r.result == "pass" || r.result == "fail") && is_number(t[1], r.fps) &&
         is_number(t[2], r.loss) && is_number(t[3], channels);
    r.channels = static_cast<int>(channels);
    return r;
}

std::optional<RunRecord> from_texts(const std::vector<std::string>& all) {
    std::vector<std::string> f = all;
    std::vector<std::string> test;
    if (f.size() == kFieldCount + kTestFieldCount) {
        test.assign(f.begin() + kFieldCount, f.end());
        f.resize(kFieldCount);
    }
    if (f.size() != kFieldCount && f.size() != kOldFieldCount) return std::nullopt;
    RunRecord r{f[0], f[1], f[2],  f[3],  f[4],  f[5], f[6], f[7],        f[8],
                0,    0,    f[11], f[12], f[13], {},   {},   std::nullopt};
    if (f.size() == kFieldCount) {
        r.images = f[14];
        r.system = f[15];
    }
    double seconds = 0, resumes = 0;
    if (!is_number(f[9], seconds) || !is_number(f[10], resumes)) return std::nullopt;
    if (r.result != "written" && r.result != "failed" && r.result != "cancelled" &&
        r.result != "skipped")
        return std::nullopt;
    r.seconds = seconds;
    r.resumes = static_cast<int>(resumes);
    if (!test.empty()) {
        bool ok = true;
        r.test = test_from_texts(test, ok);
        if (!ok) return std::nullopt;
    }
    return r;
}

// `what` in the operator's words: "開けません" for "cannot open", …
const char* failure_words(std::string_view what) {
    if (what == "cannot open") return "開けません";
    if (what == "cannot lock") return "ロックできません";
    if (what == "cannot write") return "書き込めません";
    if (what == "cannot sync") return "ディスクに書き出せません";
    return "読めません";
}

[[noreturn]] void fail(const std::filesystem::path& file, const char* what) {
    const std::string reason = std::strerror(errno);
    throw ReportError("記録ファイル " + file.string() + " を" + failure_words(what) + " (report " +
                      file.string() + ": " + what + ": " + reason + ")");
}

// An open report file, locked for this process while it lives.
class LockedFile {
  public:
    explicit LockedFile(const std::filesystem::path& file) : file_(file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) fail(file, "cannot open");
        if (::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fail(file, "cannot lock");
        }
    }
    ~LockedFile() { ::close(fd_); }  // also releases the lock
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    off_t size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail(file_, "cannot read its size");
        return st.st_size;
    }
    // Whether a file of `n` bytes ends in the middle of a line.
    bool ends_mid_line(off_t n) const {
        char last = '\n';
        if (n > 0 && ::pread(fd_, &last, 1, n - 1) != 1) fail(file_, "cannot read");
        return last != '\n';
    }
    void write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail(file_, "cannot write");
            done += static_cast<std::size_t>(w);
        }
        if (::fsync(fd_) != 0) fail(file_, "cannot sync");
    }

  private:
    std::filesystem::path file_;
    int fd_ = -1;
};

std::string without_addresses(const std::string& reason) {
    static const std::regex kAddress("[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}");
    return std::regex_replace(reason, kAddress, "XX:XX:XX:XX:XX:XX");
}

std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

ReportFormat report_format(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".csv" ? ReportFormat::csv : ReportFormat::json_lines;
}

std::string csv_header() {
    std::string h;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (i) h += ',';
        h += kFields[i];
    }
    for (const char* t : kTestFields) {
        h += ",test_";
        h += t;
    }
    h += '\n';
    return h;
}

std::string format_record(const RunRecord& r, ReportFormat f) {
    const auto t = texts(r);
    if (f == ReportFormat::csv) {
        std::string line;
        for (std::size_t i = 0; i < kFieldCount; ++i) {
            if (i) line += ',';
            line += csv_field(t[i], i != 9 && i != 10);
        }
        if (r.test) {
            for (const std::string& v :
                 {csv_field(r.test->result, true), number_text(r.test->fps),
                  number_text(r.test->loss), std::to_string(r.test->channels),
                  csv_field(r.test->reason, true)}) {
                line += ',';
                line += v;
            }
        } else {
            line += std::string(kTestFieldCount, ',');
        }
        line += '\n';
        return line;
    }
    nlohmann::ordered_json j;
    for (std::size_t i = 0; i < kFieldCount; ++i) j[kFields[i]] = sanitize_utf8(t[i]);
    j["seconds"] = r.seconds;
    j["resumes"] = r.resumes;
    if (r.test)
        j["test"] = nlohmann::ordered_json{{"result", sanitize_utf8(r.test->result)},
                                           {"fps", r.test->fps},
                                           {"loss", r.test->loss},
                                           {"channels", r.test->channels},
                                           {"reason", sanitize_utf8(r.test->reason)}};
    return j.dump() + "\n";
}

std::optional<RunRecord> parse_record(std::string_view line, ReportFormat f) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f == ReportFormat::csv) {
        auto fields = split_csv(line);
        if (!fields) return std::nullopt;
        for (auto& v : *fields) v = unformula(std::move(v));
        return from_texts(*fields);
    }
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto test = j.find("test");
    const std::size_t fields = j.size() - (test != j.end() ? 1 : 0);
    if (fields != kFieldCount && fields != kOldFieldCount) return std::nullopt;
    std::vector<std::string> f2;
    for (std::size_t i = 0; i < fields; ++i) {
        const char* k = kFields[i];
        const auto it = j.find(k);
        if (it == j.end()) return std::nullopt;
        if (it->is_string())
            f2.push_back(it->get<std::string>());
        else if (it->is_number())
            f2.push_back(it->dump());
        else
            return std::nullopt;
    }
    if (test != j.end()) {
        if (!test->is_object() || test->size() != kTestFieldCount) return std::nullopt;
        if (fields != kFieldCount) f2.resize(kFieldCount);
        for (const char* k : kTestFields) {
            const auto it = test->find(k);
            if (it == test->end() || !(it->is_string() || it->is_number())) return std::nullopt;
            f2.push_back(it->is_string() ? it->get<std::string>() : it->dump());
        }
        // A test of no result is no test.
        if (f2[kFieldCount].empty()) return std::nullopt;
    }
    return from_texts(f2);
}

void check_report_file(const std::filesystem::path& file) {
    LockedFile open(file);
}

void append_record(const std::filesystem::path& file, const RunRecord& r) {
    const ReportFormat f = report_format(file);
    LockedFile out(file);
    std::string bytes;
    const off_t size = out.size();
    if (out.ends_mid_line(size)) bytes += "\n";  // the line cut short stays apart
    if (f == ReportFormat::csv && size == 0) bytes += csv_header();
    bytes += format_record(r, f);
    out.write_all(bytes);
}

ReadRecords read_records(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail(file, "cannot read");
    const ReportFormat f = report_format(file);
    const std::string header = csv_header().substr(0, csv_header().size() - 1);
    ReadRecords out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line == header || (line.back() == '\r' && line == header + "\r"))
            continue;
        if (auto r = parse_record(line, f))
            out.records.push_back(std::move(*r));
        else
            ++out.skipped;
    }
    if (in.bad()) fail(file, "cannot read");
    return out;
}

ReportSummary summarize(const std::vector<RunRecord>& records) {
    ReportSummary s;
    std::map<std::string, int> reasons;
    std::vector<double> written, all;
    for (const auto& r : records) {
        if (r.result == "skipped") {
            ++s.skipped;
            continue;
        }
        ++s.bands;
        all.push_back(r.seconds);
        if (r.result == "written") {
            ++s.written;
            written.push_back(r.seconds);
            continue;
        }
        ++s.failed;
        if (r.result == "cancelled") ++s.cancelled;
        ++reasons[without_addresses(r.reason)];
    }
    for (const auto& [reason, n] : reasons) s.reasons.push_back({reason, n});
    std::stable_sort(s.reasons.begin(), s.reasons.end(),
                     [](const ReasonCount& a, const ReasonCount& b) { return a.bands > b.bands; });
    s.median_written_s = median(written);
    s.median_all_s = median(all);
    return s;
}

bool passed(const RunRecord& r) {
    return r.result == "written" && (!r.test || r.test->result == "pass");
}

namespace {

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Seconds since 1970 of "2026-12-15T21:04:05Z"; nullopt for another form.
std::optional<double> utc_seconds(const std::string& t) {
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char z = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &z) != 7 ||
        z != 'Z')
        return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    return static_cast<double>(::timegm(&tm));
}

// The figures of `records` (pointers into one group), each band's attempts in end order.
LineFigures figures_of(const std::vector<const RunRecord*>& records) {
    LineFigures f;
    std::map<std::string, std::vector<const RunRecord*>> by_band;
    std::optional<double> first, last;
    for (const RunRecord* r : records) {
        if (r->result == "skipped") {
            ++f.skipped;
            continue;
        }
        ++f.attempts;
        if (r->result == "written" && r->test && r->test->result != "pass") ++f.test_failed;
        by_band[upper(r->address)].push_back(r);
        if (const auto end = utc_seconds(r->time)) {
            const double start = *end - r->seconds;
            first = first ? std::min(*first, start) : start;
            last = last ? std::max(*last, *end) : *end;
        }
    }
    for (auto& [address, attempts] : by_band) {
        std::stable_sort(attempts.begin(), attempts.end(),
                         [](const RunRecord* a, const RunRecord* b) { return a->time < b->time; });
        ++f.bands;
        if (passed(*attempts.front())) ++f.first_pass;
        if (passed(*attempts.back())) ++f.passed;
    }
    if (f.bands) {
        f.yield = static_cast<double>(f.passed) / f.bands;
        f.first_pass_yield = static_cast<double>(f.first_pass) / f.bands;
    }
    if (first && last && *last > *first) f.units_per_hour = f.passed * 3600.0 / (*last - *first);
    return f;
}

}  // namespace

LineReport line_report(const std::vector<RunRecord>& records) {
    LineReport out;
    std::vector<const RunRecord*> all;
    std::map<std::pair<std::string, std::string>, std::vector<const RunRecord*>> groups;
    std::map<std::string, int> reasons;
    for (const auto& r : records) {
        all.push_back(&r);
        groups[{r.station, r.adapter}].push_back(&r);
        if (r.result == "failed" || r.result == "cancelled")
            ++reasons[without_addresses(r.reason)];
        else if (r.result == "written" && r.test && r.test->result != "pass")
            ++reasons["function test: " + without_addresses(r.test->reason)];
    }
    out.line = figures_of(all);
    for (const auto& [key, rs] : groups) {
        LineFigures f = figures_of(rs);
        f.station = key.first;
        f.adapter = key.second;
        out.by_station.push_back(std::move(f));
    }
    for (const auto& [reason, n] : reasons) out.failures.push_back({reason, n});
    std::stable_sort(out.failures.begin(), out.failures.end(),
                     [](const ReasonCount& a, const ReasonCount& b) { return a.bands > b.bands; });
    return out;
}

std::vector<RunRecord> band_history(const std::vector<RunRecord>& records,
                                    std::string_view address) {
    const std::string want = upper(address);
    std::vector<RunRecord> out;
    for (const auto& r : records)
        if (upper(r.address) == want) out.push_back(r);
    std::stable_sort(out.begin(), out.end(),
                     [](const RunRecord& a, const RunRecord& b) { return a.time < b.time; });
    return out;
}

std::string station_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return "";
}

RecordPackage record_package(const dfu::ValidationResult& checked,
                             const dfu::PackageImages& images) {
    RecordPackage out;
    if (const auto v = checked.info.find("firmware_version");
        v != checked.info.end() && !v->is_null())
        out.version = dfu::json_display(*v);
    out.several =
        images.images.size() > 1 ||
        (images.images.size() == 1 && images.images[0].kind != dfu::ImageKind::application);
    if (!images.firmware.empty() || !out.several)
        out.image_sha256 = hex(dfu::sha256(images.firmware));
    return out;
}

void record_images(RunRecord& r, const std::vector<dfu::SecureDFU::ImageOutcome>& images,
                   std::optional<std::uint32_t> softdevice,
                   std::optional<std::uint32_t> bootloader) {
    for (const auto& img : images) {
        if (!r.images.empty()) r.images += "; ";
        const bool sd_alone = img.kind == dfu::ImageKind::softdevice;
        r.images += dfu::image_section(img.kind);
        r.images += " ";
        r.images += img.fw_version && !sd_alone ? std::to_string(*img.fw_version) : "-";
        r.images += " ";
        r.images += img.sha256;
        if (img.skipped) r.images += " (already on the band)";
    }
    if (softdevice) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%04x", static_cast<unsigned>(*softdevice));
        r.system = "softdevice ";
        r.system += id;
    }
    if (bootloader) {
        if (!r.system.empty()) r.system += " ";
        r.system += "bootloader ";
        r.system += std::to_string(*bootloader);
    }
}

}  // namespace slm::cli
