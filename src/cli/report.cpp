// solmara-cli report STORE...: sums the records that `flash --report` kept, one file or database
// per station, or one database of many: bands written, bands failed by reason, median times, and
// what a line manager reads (units per hour, yield, first-pass yield, by station and adapter);
// with --band ADDR one band's history. With --json one {"type":"report",…} (or
// {"type":"band",…}) object. Lines that are not whole records (cut short by a crash) are counted
// and skipped. Exit status 1 when a store cannot be read.
#include <cmath>
#include <iomanip>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/record_store.hpp"
#include "cli/run_report.hpp"
#include "slm_updater/text.hpp"

namespace slm::cli {

namespace {

struct ReportOptions {
    std::vector<std::string> files;
    std::string band;  // --band ADDR: that band's history
};

std::optional<double> rounded(const std::optional<double>& v, double unit) {
    if (!v) return std::nullopt;
    return std::round(*v / unit) * unit;
}

nlohmann::json opt_json(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

nlohmann::json figures_json(const LineFigures& f) {
    return {{"station", sanitize_utf8(f.station)},
            {"adapter", sanitize_utf8(f.adapter)},
            {"attempts", f.attempts},
            {"bands", f.bands},
            {"passed", f.passed},
            {"first_pass", f.first_pass},
            {"test_failed", f.test_failed},
            {"skipped", f.skipped},
            {"units_per_hour", opt_json(rounded(f.units_per_hour, 0.1))},
            {"yield", opt_json(rounded(f.yield, 0.0001))},
            {"first_pass_yield", opt_json(rounded(f.first_pass_yield, 0.0001))}};
}

std::string percent_text(const std::optional<double>& v) {
    if (!v) return "-";
    std::ostringstream o;
    o << std::fixed << std::setprecision(1) << *v * 100 << " %";
    return o.str();
}

std::string per_hour_text(const std::optional<double>& v) {
    if (!v) return "-";
    std::ostringstream o;
    o << std::fixed << std::setprecision(1) << *v << "/h";
    return o.str();
}

std::string test_text(const RunRecord& r) {
    if (!r.test) return "";
    std::ostringstream o;
    o << "test " << r.test->result << " (" << std::fixed << std::setprecision(1) << r.test->fps
      << " fps, loss " << r.test->loss * 100 << " %, " << r.test->channels << " channels"
      << (r.test->reason.empty() ? "" : ": " + r.test->reason) << ")";
    return o.str();
}

// One band's history: every record, oldest first, and what it runs since when, written where.
int band_report(const Context& ctx, const ReportOptions& o, const std::vector<RunRecord>& all) {
    const auto history = band_history(all, o.band);
    const RunRecord* runs = nullptr;
    for (const auto& r : history)
        if (passed(r)) runs = &r;
    if (ctx.global.json) {
        nlohmann::json records = nlohmann::json::array();
        for (const auto& r : history)
            records.push_back(nlohmann::json::parse(format_record(r, ReportFormat::json_lines)));
        nlohmann::json current;
        if (runs)
            current = {{"package", sanitize_utf8(runs->package)},
                       {"version", sanitize_utf8(runs->version)},
                       {"image_sha256", runs->image_sha256},
                       {"since", runs->time},
                       {"station", sanitize_utf8(runs->station)},
                       {"adapter", sanitize_utf8(runs->adapter)}};
        ctx.out << nlohmann::json{{"type", "band"},
                                  {"address", sanitize_utf8(o.band)},
                                  {"records", records},
                                  {"runs", current}}
                       .dump()
                << "\n";
        return 0;
    }
    ctx.out << "バンド (band) " << sanitize_utf8(o.band) << ": 記録 " << history.size()
            << " 件 (records)\n";
    for (const auto& r : history) {
        ctx.out << "  " << r.time << "  " << std::left << std::setw(9) << r.result << " "
                << sanitize_utf8(r.package) << " " << sanitize_utf8(r.version) << " on "
                << sanitize_utf8(r.station) << " / " << sanitize_utf8(r.adapter);
        if (!r.reason.empty()) ctx.out << "  " << sanitize_utf8(r.reason);
        if (r.test) ctx.out << "  " << sanitize_utf8(test_text(r));
        ctx.out << "\n";
    }
    if (runs)
        ctx.out << "動作中 (runs): " << sanitize_utf8(runs->package) << " ("
                << sanitize_utf8(runs->version) << ")、" << runs->time << " から、"
                << sanitize_utf8(runs->station) << " / " << sanitize_utf8(runs->adapter)
                << " で書き込み (since, written on)\n";
    else
        ctx.out << "合格した書き込みの記録なし (no passing write on record)\n";
    return 0;
}

std::string seconds_text(const std::optional<double>& s) {
    if (!s) return "-";
    std::ostringstream o;
    o << std::fixed << std::setprecision(1) << *s << " s";
    return o.str();
}

int cmd_report(const Context& ctx, const ReportOptions& o) {
    std::vector<RunRecord> records;
    int skipped = 0;
    for (const auto& f : o.files) {
        try {
            auto r = read_store(f);
            skipped += r.skipped;
            records.insert(records.end(), std::make_move_iterator(r.records.begin()),
                           std::make_move_iterator(r.records.end()));
        } catch (const ReportError&) {
            return report_failure(ctx, Failure("report", error_value(std::current_exception()),
                                               nullptr, masked_target(f)));
        }
    }
    if (!o.band.empty()) return band_report(ctx, o, records);
    const ReportSummary s = summarize(records);
    const LineReport line = line_report(records);
    if (ctx.global.json) {
        nlohmann::json reasons = nlohmann::json::array();
        for (const auto& r : s.reasons)
            reasons.push_back({{"reason", sanitize_utf8(r.reason)}, {"bands", r.bands}});
        nlohmann::json by_station = nlohmann::json::array(), failures = nlohmann::json::array();
        for (const auto& f : line.by_station) by_station.push_back(figures_json(f));
        for (const auto& r : line.failures)
            failures.push_back({{"reason", sanitize_utf8(r.reason)}, {"attempts", r.bands}});
        auto opt = [](const std::optional<double>& v) {
            return v ? nlohmann::json(*v) : nlohmann::json();
        };
        ctx.out << nlohmann::json{{"type", "report"},
                                  {"files", o.files.size()},
                                  {"bands", s.bands},
                                  {"written", s.written},
                                  {"failed", s.failed},
                                  {"cancelled", s.cancelled},
                                  {"unknown", s.unknown},
                                  {"first_pass_failed", s.first_pass_failed},
                                  {"failed_by_reason", reasons},
                                  {"median_seconds_written", opt(s.median_written_s)},
                                  {"median_seconds", opt(s.median_all_s)},
                                  {"skipped_lines", skipped},
                                  {"skipped", s.skipped},
                                  {"line", figures_json(line.line)},
                                  {"by_station", by_station},
                                  {"failures_by_reason", failures}}
                       .dump()
                << "\n";
        return 0;
    }
    ctx.out << "バンド (bands): " << s.bands << " (" << o.files.size() << " ファイル)\n"
            << "書き込み済 (written): " << s.written;
    if (s.first_pass_failed)
        ctx.out << " (うち初回失敗 " << s.first_pass_failed << " / after a failed first pass)";
    ctx.out << "\n"
            << "失敗 (failed): " << s.failed;
    if (s.cancelled) ctx.out << " (うち中断 " << s.cancelled << " / cancelled)";
    if (s.unknown) ctx.out << " (うち結果不明 " << s.unknown << " / unknown)";
    ctx.out << "\n";
    for (const auto& r : s.reasons)
        ctx.out << "  " << std::setw(5) << r.bands << "  " << sanitize_utf8(r.reason) << "\n";
    ctx.out << "所要時間の中央値 (median time): 書き込み済 " << seconds_text(s.median_written_s)
            << "、全バンド " << seconds_text(s.median_all_s) << "\n";
    if (s.skipped) ctx.out << "記録済みで省略 (skipped): " << s.skipped << " 台\n";
    const auto& l = line.line;
    ctx.out << "時間あたり台数 (units per hour): " << per_hour_text(l.units_per_hour) << "\n"
            << "歩留まり (yield): " << percent_text(l.yield) << " (" << l.passed << "/" << l.bands
            << ")、直行率 (first-pass yield): " << percent_text(l.first_pass_yield) << " ("
            << l.first_pass << "/" << l.bands << ")";
    if (l.test_failed) ctx.out << "、機能テスト不合格 (function test failed) " << l.test_failed;
    ctx.out << "\n";
    if (!line.failures.empty()) {
        ctx.out << "失敗の理由 (failures by reason, attempts):\n";
        for (const auto& r : line.failures)
            ctx.out << "  " << std::setw(5) << r.bands << "  " << sanitize_utf8(r.reason) << "\n";
    }
    ctx.out << "ステーション / アダプタ別 (by station and adapter):\n";
    for (const auto& f : line.by_station)
        ctx.out << "  " << sanitize_utf8(f.station) << " / " << sanitize_utf8(f.adapter) << ": "
                << f.bands << " 台、" << per_hour_text(f.units_per_hour) << "、歩留まり "
                << percent_text(f.yield) << "、直行率 " << percent_text(f.first_pass_yield) << "\n";
    if (skipped) ctx.out << "読み飛ばし (skipped): 記録として完全でない " << skipped << " 行\n";
    return 0;
}

void register_report(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand(
        "report",
        "Sum the records that flash --report kept: bands written, failed by reason, median "
        "time, units per hour, yield and first-pass yield by station and adapter; or one "
        "band's history");
    auto o = std::make_shared<ReportOptions>();
    sub->add_option("STORE", o->files,
                    "A report file (JSON lines, or CSV when it ends in .csv), an SQLite database "
                    "(.db, .sqlite) or a PostgreSQL URL (postgresql://USER@HOST/DB)")
        ->type_name("FILE")
        ->required();
    sub->add_option("--band", o->band, "One band's history: its records and what it runs")
        ->type_name("ADDR");
    sub->callback([&ctx, o] { ctx.status = cmd_report(ctx, *o); });
}

const CommandRegistration kReport{"report", register_report};

}  // namespace

}  // namespace slm::cli
