// solmara-cli report FILE...: sums the records that `flash --report` wrote, one file per
// station or many: bands written, bands failed by reason, median times; with --json one
// {"type":"report",…} object. Lines that are not whole records (cut short by a crash) are
// counted and skipped. Exit status 1 when a file cannot be read.
#include <iomanip>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/run_report.hpp"
#include "slm_updater/text.hpp"

namespace slm::cli {

namespace {

struct ReportOptions {
    std::vector<std::string> files;
};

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
            auto r = read_records(f);
            skipped += r.skipped;
            records.insert(records.end(), std::make_move_iterator(r.records.begin()),
                           std::make_move_iterator(r.records.end()));
        } catch (const ReportError&) {
            return report_failure(
                ctx, Failure("report", error_value(std::current_exception()), nullptr, f));
        }
    }
    const ReportSummary s = summarize(records);
    if (ctx.global.json) {
        nlohmann::json reasons = nlohmann::json::array();
        for (const auto& r : s.reasons)
            reasons.push_back({{"reason", sanitize_utf8(r.reason)}, {"bands", r.bands}});
        auto opt = [](const std::optional<double>& v) {
            return v ? nlohmann::json(*v) : nlohmann::json();
        };
        ctx.out << nlohmann::json{{"type", "report"},
                                  {"files", o.files.size()},
                                  {"bands", s.bands},
                                  {"written", s.written},
                                  {"failed", s.failed},
                                  {"cancelled", s.cancelled},
                                  {"failed_by_reason", reasons},
                                  {"median_seconds_written", opt(s.median_written_s)},
                                  {"median_seconds", opt(s.median_all_s)},
                                  {"skipped_lines", skipped}}
                       .dump()
                << "\n";
        return 0;
    }
    ctx.out << "バンド (bands): " << s.bands << " (" << o.files.size() << " ファイル)\n"
            << "書き込み済 (written): " << s.written << "\n"
            << "失敗 (failed): " << s.failed;
    if (s.cancelled) ctx.out << " (うち中断 " << s.cancelled << " / cancelled)";
    ctx.out << "\n";
    for (const auto& r : s.reasons)
        ctx.out << "  " << std::setw(5) << r.bands << "  " << sanitize_utf8(r.reason) << "\n";
    ctx.out << "所要時間の中央値 (median time): 書き込み済 " << seconds_text(s.median_written_s)
            << "、全バンド " << seconds_text(s.median_all_s) << "\n";
    if (skipped) ctx.out << "読み飛ばし (skipped): 記録として完全でない " << skipped << " 行\n";
    return 0;
}

void register_report(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand(
        "report",
        "Sum the records that flash --report wrote: bands written, failed by reason, "
        "median time");
    auto o = std::make_shared<ReportOptions>();
    sub->add_option("FILE", o->files, "A report file (JSON lines, or CSV when it ends in .csv)")
        ->type_name("FILE")
        ->required();
    sub->callback([&ctx, o] { ctx.status = cmd_report(ctx, *o); });
}

const CommandRegistration kReport{"report", register_report};

}  // namespace

}  // namespace slm::cli
