// solmara-cli flash PACKAGE [--device ADDR] [--seconds S]: writes a package to the band.
//
// Output: the engine's log lines (the same lines as the window's log), a progress bar with
// speed and remaining time when stdout is a terminal, and the result; with --json one JSON
// object per line instead: {"event":"log","text":…}, {"event":"progress","fraction":…,
// "bytes":…,"total":…,"bytes_per_s":…,"eta_s":…} (speed and time left as the bar shows them,
// in protocol time), {"event":"device",…} and finally {"event":"result","ok":…} (keys in
// README.md). Exit status 0 only when the band was written; 1 when the flash failed; 2 for a
// usage error; 3 when its outcome is unknown (every band not written is unknown).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/record_store.hpp"
#include "cli/run_report.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/dfu/flash_line.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/dfu/transfer_rate.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"
#include "slm_updater/monitor/function_test.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

using dfu::TransferRate;

namespace {

// A flash whose outcome is unknown (the band's last answer lost after a SoftDevice or
// bootloader, nothing proving since whether it took it): neither success (0) nor failure (1).
constexpr int kExitUnknown = 3;

bool outcome_unknown(const std::optional<ErrorValue>& error) {
    return error && error->cause == ErrorCause::outcome_unknown;
}

// Tenths are plenty for a dashboard, and keep the line short.
double tenths(double v) {
    return std::round(v * 10.0) / 10.0;
}

// A band's function test as the result event and the summary give it.
nlohmann::json test_json(const BandTestResult& t) {
    return {{"result", t.pass ? "pass" : "fail"},
            {"fps", tenths(t.fps)},
            {"loss", std::round(t.loss * 10000.0) / 10000.0},
            {"channels", t.channels},
            {"reason", sanitize_utf8(t.reason)}};
}

// The "result" event of one band: its address (when none was started, the one band asked for
// with --device, `asked`, else null), whether it was written (no `error`), its time, resumes
// and how it came back; for a failure the error's kind, message, reason, solmara-cli's hint and
// the file it concerns (`file`: the package or the record file, null for any other failure),
// and `outcome` "unknown" when the band may or may not run the image.
nlohmann::json result_json(const dfu::BandOutcome* band, const std::optional<ErrorValue>& error,
                           const std::string& file = {}, const std::string& asked = {}) {
    const std::string address = band ? band->band.address : asked;
    nlohmann::json j = {
        {"event", "result"},
        {"address", address.empty() ? nlohmann::json() : nlohmann::json(sanitize_utf8(address))},
        {"ok", !error && (!band || band->ok)}};
    if (band) {
        j["seconds"] = band->seconds;
        j["resumes"] = band->resumes;
        if (band->back) j["back"] = device_json(*band->back, nlohmann::json::object());
        if (band->test) {
            j["test"] = test_json(*band->test);
            if (!band->test->pass) j["ok"] = false;
        }
    }
    if (error) {
        j["kind"] = kind_name(error->kind);
        j["message"] = sanitize_utf8(error->message);
        j["reason"] = sanitize_utf8(error->reason());
        const std::string hint = cli_hint_text(*error);
        j["hint"] = hint.empty() ? nlohmann::json() : nlohmann::json(hint);
        j["file"] = file.empty() ? nlohmann::json() : nlohmann::json(sanitize_utf8(file));
        // Neither written nor failed: the band may or may not run the image.
        if (outcome_unknown(error)) j["outcome"] = "unknown";
    }
    return j;
}

// Where a run stopped by an interrupt left a band (said after INTERRUPTED_TEXT).
const char* left_text(dfu::BandLeft left) {
    switch (left) {
        case dfu::BandLeft::untouched:
            return "バンドは変更されていません";
        case dfu::BandLeft::in_bootloader:
            return "バンドはブートローダで待機中です。"
                   "同じコマンドをもう一度実行すると書き込みを完了します";
        case dfu::BandLeft::unconfirmed:
            return "最後のイメージは送信済みですが、適用の確認前に中断しました。バンドが新しい"
                   "ファームウェアで起動しない場合は、同じコマンドをもう一度実行してください";
        case dfu::BandLeft::written:
            return "書き込みは中断前に完了しています";
    }
    return "";
}

// The "result" event of one band of an interrupted run (`band` null when none was chosen;
// `asked` the address given with --device): a band that ended before the interrupt keeps its
// own result; one that the interrupt stopped, or that never started, is a CancelledError whose
// hint is where it was left. Every one has its `state`.
nlohmann::json interrupted_json(const dfu::BandOutcome* band, const std::string& asked = {}) {
    const dfu::BandLeft left = band ? band->left : dfu::BandLeft::untouched;
    std::optional<ErrorValue> error;
    if (band && !band->ok) error = band->error;
    const bool stopped = !band || (!band->ok && (!error || error->cancelled()));
    if (stopped) {
        error = ErrorValue{};
        error->kind = ErrorKind::cancelled;
    }
    nlohmann::json j = result_json(band, error, {}, asked);
    if (stopped) j["hint"] = left_text(left);
    j["state"] = dfu::band_left_key(left);
    return j;
}

// The images of the package in writing order (the manifest section and the image's bytes), as
// the check read them: the whole package is what the progress counts.
struct PackageBytes {
    std::vector<std::pair<std::string, std::size_t>> images;
    std::size_t total() const {
        std::size_t n = 0;
        for (const auto& [kind, bytes] : images) n += bytes;
        return n;
    }
};

PackageBytes package_bytes(const dfu::ValidationResult& checked) {
    PackageBytes p;
    if (!checked.ok) return p;
    const auto images = checked.info.find("images");
    if (images != checked.info.end() && images->is_array()) {
        for (const auto& img : *images)
            p.images.emplace_back(img.value("kind", std::string()),
                                  img.value("bin_bytes", std::size_t{0}));
    } else {
        p.images.emplace_back("application", checked.info.value("bin_bytes", std::size_t{0}));
    }
    return p;
}

// The "progress" event of one band: the fraction of the whole package written, and as `rate`
// counts them its bytes, the package's size, the speed over the last objects and the time left
// (null while unknown); `image`, the image being written: its place (from 1), kind, bytes
// written and size.
nlohmann::json progress_json(const std::string& address, double fraction, const TransferRate& rate,
                             const PackageBytes& package) {
    const auto speed = rate.bytes_per_s();
    const auto eta = rate.eta_s();
    nlohmann::json j = {{"event", "progress"},
                        {"address", sanitize_utf8(address)},
                        {"fraction", fraction},
                        {"bytes", rate.bytes()},
                        {"total", rate.total()},
                        {"bytes_per_s", speed ? nlohmann::json(tenths(*speed)) : nlohmann::json()},
                        {"eta_s", eta ? nlohmann::json(tenths(*eta)) : nlohmann::json()}};
    std::size_t before = 0;
    for (std::size_t i = 0; i < package.images.size(); ++i) {
        const auto& [kind, size] = package.images[i];
        const bool last = i + 1 == package.images.size();
        if (!last && rate.bytes() >= before + size) {
            before += size;
            continue;
        }
        j["image"] = {{"index", i + 1},
                      {"count", package.images.size()},
                      {"kind", kind},
                      {"bytes", std::min(size, rate.bytes() - std::min(rate.bytes(), before))},
                      {"total", size}};
        break;
    }
    return j;
}

// Prints the events of one flash. Called from the worker thread (log, progress) and the
// main thread (result); one lock keeps lines whole.
class FlashPrinter {
  public:
    // `asked`: the one band given with --device, if any.
    FlashPrinter(std::ostream& out, std::ostream& err, bool json, bool tty, PackageBytes package,
                 std::string asked)
        : out_(out),
          err_(err),
          json_(json),
          tty_(tty),
          package_(std::move(package)),
          rate_(package_.total()),
          asked_(std::move(asked)) {}

    void log(const std::string& address, const std::string& line) {
        std::lock_guard lk(mu_);
        const std::string text = sanitize_utf8(config::T(line));
        if (json_) {
            out_ << nlohmann::json{{"event", "log"},
                                   {"address", sanitize_utf8(address)},
                                   {"text", text}}
                        .dump()
                 << "\n"
                 << std::flush;
            return;
        }
        clear_bar();
        out_ << text << "\n";
        draw_bar();
        out_ << std::flush;
    }

    void progress(const std::string& address, double p) {
        std::lock_guard lk(mu_);
        rate_.add(protocol_now(), p);
        if (json_) {
            out_ << progress_json(address, p, rate_, package_).dump() << "\n" << std::flush;
            return;
        }
        fraction_ = p;
        clear_bar();
        draw_bar();
        out_ << std::flush;
    }

    void device(const dfu::DeviceEntry& e) {
        std::lock_guard lk(mu_);
        if (json_)
            out_ << device_json(e, {{"event", "device"}}).dump() << "\n" << std::flush;
        else
            err_ << "デバイス: " << sanitize_utf8(dfu::device_line(e)) << "\n";
    }

    // The end of one band's flash (`band` null when none was started: no adapter, no band);
    // `file` the file a failure concerns.
    void result(const std::optional<ErrorValue>& error, const dfu::BandOutcome* band,
                const std::string& file = {}) {
        std::lock_guard lk(mu_);
        if (!json_ && bar_shown_) {
            clear_bar();
            bar_shown_ = false;
        }
        if (json_) {
            out_ << result_json(band, error, file, asked_).dump() << "\n" << std::flush;
            return;
        }
        if (!error) {
            if (band && band->back)
                out_ << sanitize_utf8(config::T("✅ 起動確認: " + dfu::device_line(*band->back)))
                     << "\n";
            out_ << std::flush;
            if (band && band->test && !band->test->pass)
                err_ << "❌ 機能テスト不合格 (function test): " << sanitize_utf8(band->test->reason)
                     << "\n";
            return;
        }
        out_ << std::flush;
        err_ << (outcome_unknown(error) ? "⚠ " : "❌ ") << sanitize_utf8(error->reason()) << "\n";
        if (const std::string hint = cli_hint_text(*error); !hint.empty()) err_ << hint << "\n";
    }

    // The end of a run that an interrupt stopped (`band` null when none was chosen): no error
    // and no recovery hint, but where the band was left.
    void interrupted(const dfu::BandOutcome* band) {
        std::lock_guard lk(mu_);
        if (!json_ && bar_shown_) {
            clear_bar();
            bar_shown_ = false;
        }
        if (json_) {
            out_ << interrupted_json(band, asked_).dump() << "\n" << std::flush;
            return;
        }
        out_ << std::flush;
        err_ << INTERRUPTED_TEXT << "\n"
             << left_text(band ? band->left : dfu::BandLeft::untouched) << "\n";
    }

  private:
    void clear_bar() {
        if (tty_ && bar_shown_) out_ << "\r\033[K";
    }

    void draw_bar() {
        if (!tty_ || !fraction_) return;
        const double p = *fraction_;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(p * kWidth + 0.5);
        std::ostringstream s;
        s << "[" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] "
          << std::fixed << std::setprecision(1) << std::setw(5) << p * 100 << "%";
        if (const auto rate = rate_.bytes_per_s(); rate && *rate > 0) {
            const int eta = static_cast<int>(rate_.eta_s().value_or(0) + 0.5);
            s << "  " << std::setprecision(1) << *rate / 1024.0 << " KB/s  ETA " << eta / 60 << ":"
              << std::setw(2) << std::setfill('0') << eta % 60;
        }
        out_ << s.str();
        bar_shown_ = true;
    }

    std::mutex mu_;
    std::ostream& out_;
    std::ostream& err_;
    bool json_, tty_;
    PackageBytes package_;  // before rate_, which it sizes
    TransferRate rate_;
    std::optional<double> fraction_;
    bool bar_shown_ = false;
    std::string asked_;
};

// The band's name prefix as the messages and the help name it.
const std::string kPrefix(dfu::BAND_NAME_PREFIX);
const std::string kNoBand = "バンドが見つかりません: 名前が " + kPrefix +
                            " で始まるデバイスも DFU モードで待機中のデバイスも聞こえませんでした "
                            "(no band found: no device whose name begins with " +
                            kPrefix + " or that waits in DFU mode was heard)";

// Several bands: the engines' log lines prefixed with the band's address, and on a terminal one
// status line per band (name, address, percent, speed, phase) kept in place below them; with
// --json one object per event, each with the band's address. Called from the worker thread;
// one lock keeps lines whole.
class LinePrinter {
  public:
    LinePrinter(std::ostream& out, bool json, bool tty, PackageBytes package,
                const std::vector<dfu::DeviceEntry>& bands)
        : out_(out), json_(json), tty_(tty && !json), package_(std::move(package)) {
        for (const auto& b : bands) rows_.push_back(Row{b, 0.0, TransferRate(package_.total())});
    }

    void log(const std::string& address, const std::string& line) {
        std::lock_guard lk(mu_);
        const std::string text = sanitize_utf8(config::T(line));
        if (json_) {
            emit({{"event", "log"}, {"address", address}, {"text", text}});
            return;
        }
        clear_block();
        out_ << "[" << address << "] " << text << "\n";
        draw_block();
    }

    void progress(const std::string& address, double p) {
        std::lock_guard lk(mu_);
        Row* r = row(address);
        if (!r) {  // a band the line did not announce: it gets a row of its own
            dfu::DeviceEntry band;
            band.address = address;
            rows_.push_back(Row{band, 0.0, TransferRate(package_.total())});
            r = &rows_.back();
        }
        r->rate.add(protocol_now(), p);
        if (json_) {
            emit(progress_json(address, p, r->rate, package_));
            return;
        }
        r->fraction = p;
        redraw();
    }

    void phase(const std::string& address, dfu::BandPhase p) {
        std::lock_guard lk(mu_);
        if (json_) {
            emit({{"event", "phase"}, {"address", address}, {"phase", dfu::phase_key(p)}});
            return;
        }
        if (Row* r = row(address)) r->phase = p;
        redraw();
    }

    // Ends the live block: the lines stay as they were last drawn.
    void finish() {
        std::lock_guard lk(mu_);
        if (tty_ && shown_) out_ << std::flush;
        shown_ = 0;
    }

  private:
    struct Row {
        dfu::DeviceEntry band;
        double fraction = 0;
        TransferRate rate;  // bytes per protocol second
        dfu::BandPhase phase = dfu::BandPhase::waiting;
    };

    static const char* label(dfu::BandPhase p) {
        switch (p) {
            case dfu::BandPhase::waiting:
                return "待機中";
            case dfu::BandPhase::connecting:
                return "接続中";
            case dfu::BandPhase::entering:
                return "ブートローダへ移行";
            case dfu::BandPhase::searching:
                return "ブートローダ検索";
            case dfu::BandPhase::init_packet:
                return "初期化パケット";
            case dfu::BandPhase::image:
                return "転送中";
            case dfu::BandPhase::resuming:
                return "再接続";
            case dfu::BandPhase::verifying:
                return "起動確認";
            case dfu::BandPhase::testing:
                return "機能テスト";
            case dfu::BandPhase::written:
                return "✅ 完了";
            case dfu::BandPhase::failed:
                return "❌ 失敗";
        }
        return "";
    }

    Row* row(const std::string& address) {
        for (auto& r : rows_)
            if (r.band.address == address) return &r;
        return nullptr;
    }
    void emit(const nlohmann::json& j) { out_ << j.dump() << "\n" << std::flush; }
    void clear_block() {
        if (tty_ && shown_) out_ << "\033[" << shown_ << "A\r\033[J";
        shown_ = 0;
    }
    void draw_block() {
        if (!tty_) {
            out_ << std::flush;
            return;
        }
        for (const auto& r : rows_) {
            std::ostringstream s;
            s << std::left << std::setw(16) << sanitize_utf8(r.band.name) << " " << r.band.address
              << "  " << std::right << std::fixed << std::setprecision(1) << std::setw(5)
              << r.fraction * 100 << "%  " << std::setw(6)
              << r.rate.bytes_per_s().value_or(0) / 1024.0 << " KB/s  " << label(r.phase);
            out_ << "\r\033[K" << s.str() << "\n";
        }
        shown_ = static_cast<int>(rows_.size());
        out_ << std::flush;
    }
    void redraw() {
        if (!tty_) return;
        clear_block();
        draw_block();
    }

    std::mutex mu_;
    std::ostream& out_;
    bool json_, tty_;
    PackageBytes package_;
    std::vector<Row> rows_;
    int shown_ = 0;
};

struct FlashOptions {
    std::string package;
    std::vector<std::string> devices;  // empty: the strongest band of the scan
    bool all = false;                  // every band of the scan
    std::optional<int> min_rssi;       // with --all
    double seconds = 6.0;              // scan before choosing the bands
    std::optional<int> parallel;       // default: what the adapter holds
    int resume = 0;
    bool verify = false;
    int prn = dfu::PRN_DEFAULT;         // --prn: packets between receipts, 0 none
    std::optional<int> mtu;             // --mtu: the largest MTU the packets are cut for
    std::string report;                 // --report FILE: one record per band as it ends
    std::string journal;                // --journal FILE: a database's journal
    std::vector<std::string> adapters;  // --adapter NAME…: empty, the default adapter
    bool test = false;                  // --test: the function test after the write
    double test_seconds = monitor::FUNCTION_TEST_SECONDS;
    int test_rate = monitor::FUNCTION_TEST_RATE;
    bool force = false;  // --force: a line writes bands the store shows written
};

// UTC now, ISO 8601.
std::string utc_now() {
    return utc_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ");
}

// The digests of an "images" field ("{kind} {version} {sha256}; …"), in order.
std::vector<std::string> image_digests(const std::string& images) {
    std::vector<std::string> out;
    std::istringstream in(images);
    for (std::string item; std::getline(in, item, ';');) {
        std::istringstream words(item);
        std::string kind, version, sha;
        if (words >> kind >> version >> sha) out.push_back(sha);
    }
    return out;
}

// A band of a line left out because the store shows it written with this package's images.
struct Skipped {
    dfu::DeviceEntry band;
    std::string shown;  // what the store shows
};

// Whether a band counts as failed on the line: not written, or written and failed its test.
bool line_failed(const dfu::BandOutcome& b) {
    return !b.ok || (b.test && !b.test->pass);
}

// Keeps each band's record in the --report store as the band ends (worker thread). A record
// that cannot be kept (a file that cannot be written; a database lost and a journal that cannot
// be written) is said on stderr and fails the run; the flash itself goes on.
class Recorder {
  public:
    Recorder(std::string target, std::ostream& err, const dfu::ValidationResult& checked,
             const std::filesystem::path& package, bool verify)
        : target_(std::move(target)), err_(err), verify_(verify) {
        station_ = station_name();
        package_ = package.filename().string();
        const dfu::PackageImages images = dfu::parse_package(package);
        const RecordPackage facts = record_package(checked, images);
        version_ = facts.version;
        sha_ = facts.image_sha256;
        several_ = facts.several;
        if (several_)
            for (const auto& img : images.images) digests_.push_back(hex(dfu::sha256(img.image)));
        std::sort(digests_.begin(), digests_.end());
    }

    // Opens the store and records the run (before the radio is used); throws ReportError.
    void open(const std::string& adapter, const std::filesystem::path& journal) {
        adapter_ = adapter;
        RunInfo run{new_record_id(), utc_now(), station_, adapter_, package_, version_, sha_};
        store_ = std::make_unique<StationRecords>(target_, std::move(run), journal,
                                                  [this](const std::string& note) {
                                                      std::lock_guard lk(err_mu_);
                                                      err_ << note << "\n";
                                                  });
    }

    // The band's last attempt when the store shows it written with this package's images, else
    // nullopt; nullopt too when the store cannot be read now.
    std::optional<RunRecord> written_before(const std::string& address) {
        std::optional<std::vector<RunRecord>> history;
        {
            std::lock_guard lk(mu_);
            history = store_->history(address);
        }
        if (!history) return std::nullopt;
        for (auto it = history->rbegin(); it != history->rend(); ++it) {
            if (it->result == "skipped") continue;
            auto took = image_digests(it->images);
            std::sort(took.begin(), took.end());
            const bool same = it->image_sha256 == sha_ && took == digests_;
            if (passed(*it) && same) return *it;
            return std::nullopt;
        }
        return std::nullopt;
    }

    void record_skipped(const dfu::DeviceEntry& band, const std::string& reason) {
        RunRecord r = base(band.address, band.name, band.adapter);
        r.result = "skipped";
        r.reason = reason;
        keep(r, band.address);
    }
    // The band asked for at `address` was found waiting in its bootloader `boot`: its record
    // names the band (its address, and its name when the boot check heard it), not the
    // bootloader. Worker thread, before the flash starts.
    void band_waiting(const std::string& address, const std::string& boot) {
        waiting_[boot] = address;
    }

    void record(const dfu::BandOutcome& b) {
        std::string address = b.band.address, name = b.band.name;
        if (const auto w = waiting_.find(b.band.address); w != waiting_.end()) {
            address = w->second;
            name = b.back ? b.back->name : std::string(dfu::NO_NAME);
        }
        RunRecord r = base(address, name, b.adapter);
        r.result = b.ok                              ? "written"
                   : outcome_unknown(b.error)        ? "unknown"
                   : b.error && b.error->cancelled() ? "cancelled"
                                                     : "failed";
        r.seconds = b.seconds;
        r.resumes = b.resumes;
        if (b.error) {
            r.reason = b.error->reason();
            r.hint = dfu::cli_recovery_hint(*b.error);
        }
        if (verify_ && b.back) r.verify = dfu::device_line(*b.back);
        if (several_) record_images(r, b.images, b.softdevice, b.bootloader);
        if (b.test)
            r.test = TestRecord{b.test->pass ? "pass" : "fail", b.test->fps, b.test->loss,
                                b.test->channels, b.test->reason};
        keep(r, b.band.address);
    }

    // At the end of the run: the journal handed over where the store answers again. False, said
    // on stderr, when records are left in it.
    void finish() {
        std::lock_guard lk(mu_);
        if (!store_ || store_->finish()) return;
        std::lock_guard elk(err_mu_);
        err_ << "❌ 記録先 " << masked_target(target_) << " が応答しません: " << store_->journaled()
             << " 件の記録がジャーナルで次の実行を待っています (record store did not answer: "
             << "records wait in its journal for the next run)\n";
        failed_ = true;
    }

    bool failed() const {
        std::lock_guard lk(mu_);
        return failed_;
    }

  private:
    RunRecord base(const std::string& address, const std::string& name,
                   const std::string& adapter) const {
        RunRecord r;
        r.time = utc_now();
        r.station = station_;
        r.adapter = adapter.empty() ? adapter_ : adapter;
        r.address = address;
        r.name = name;
        r.package = package_;
        r.version = version_;
        r.image_sha256 = sha_;
        return r;
    }

    void keep(const RunRecord& r, const std::string& address) {
        std::lock_guard lk(mu_);
        try {
            store_->write(r);
        } catch (const ReportError& e) {
            std::lock_guard elk(err_mu_);
            err_ << "❌ " << sanitize_utf8(e.what()) << ": " << sanitize_utf8(address)
                 << " は記録されていません (not recorded)\n";
            failed_ = true;
        }
    }

    std::string target_;
    std::ostream& err_;
    bool verify_;
    std::string station_, adapter_, package_, version_, sha_;
    bool several_ = false;                        // the package holds more than an application
    std::vector<std::string> digests_;            // with several_: each image's SHA-256, sorted
    std::map<std::string, std::string> waiting_;  // bootloader address → the band asked for
    mutable std::mutex mu_;                       // the store and failed_; taken before err_mu_
    std::mutex err_mu_;                           // lines on err_
    std::unique_ptr<StationRecords> store_;
    bool failed_ = false;
};

// Whether the band was stopped by an interrupt (or never started because of one), rather than
// written or failed by itself.
bool stopped(const dfu::BandOutcome& b) {
    return !b.ok && (!b.error || b.error->cancelled());
}

// Columns a text takes on a terminal: two for the wide characters of Japanese (U+1100 and
// above, roughly), one for any other code point.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        n += cp >= 0x1100 ? 2 : 1;
        i += len;
    }
    return n;
}

// `text` padded with spaces to `width` columns (at least one space after it).
std::string padded(const std::string& text, std::size_t width) {
    const std::size_t used = columns(text);
    return text + std::string(used < width ? width - used : 1, ' ');
}

// The table after several bands: band, result, time, and for a failure its reason and the
// recovery hint; a band written that failed its function test, with the test's reason; the
// bands skipped, with what the store shows; after an interrupt, for a band it stopped, where the
// band was left.
void print_summary(std::ostream& out, std::ostream& err, const std::vector<dfu::BandOutcome>& all,
                   const std::vector<Skipped>& skipped, bool interrupted = false) {
    out << "\n"
        << padded("バンド (band)", 36) << padded("結果", 9) << padded("時間", 9)
        << "理由 / 対処 (reason / recovery hint)\n";
    auto band_text = [](const dfu::DeviceEntry& e) {
        return sanitize_utf8(e.name) + " [" + sanitize_utf8(e.address) + "]";
    };
    for (const auto& b : all) {
        std::ostringstream time;
        time << std::fixed << std::setprecision(1) << b.seconds << " s";
        const bool test_failed = b.ok && b.test && !b.test->pass;
        const bool stop = interrupted && stopped(b);
        out << padded(band_text(b.band), 36)
            << padded(test_failed                ? "❌ 不合格"
                      : b.ok                     ? "✅ 完了"
                      : stop                     ? "中断"
                      : outcome_unknown(b.error) ? "⚠ 不明"
                                                 : "❌ 失敗",
                      9)
            << padded(time.str(), 9);
        if (test_failed) {
            out << "機能テスト不合格 (function test): " << sanitize_utf8(b.test->reason) << "\n";
            continue;
        }
        if (b.ok) {
            if (b.back) out << "起動確認: " << sanitize_utf8(dfu::device_line(*b.back));
            if (b.resumes) out << (b.back ? ", " : "") << "再開 " << b.resumes << " 回";
            if (b.test) {
                std::ostringstream t;
                t << std::fixed << std::setprecision(1) << b.test->fps;
                out << (b.back || b.resumes ? ", " : "") << "機能テスト合格 (" << t.str()
                    << " fps)";
            }
            out << "\n";
            continue;
        }
        if (stop) {
            out << INTERRUPTED_TEXT << "\n"
                << std::string(54, ' ') << "→ " << left_text(b.left) << "\n";
            continue;
        }
        const ErrorValue e = b.error.value_or(ErrorValue{});
        out << sanitize_utf8(e.reason()) << "\n";
        if (const std::string hint = cli_hint_text(e); !hint.empty())
            out << std::string(54, ' ') << "→ " << hint << "\n";
    }
    for (const auto& sk : skipped)
        out << padded(band_text(sk.band), 36) << padded("⏭ 省略", 9) << padded("-", 9)
            << "記録済み (skipped): " << sanitize_utf8(sk.shown) << "\n";
    int failed = 0, test_failed = 0;
    for (const auto& b : all) {
        failed += line_failed(b) ? 1 : 0;
        test_failed += b.ok && b.test && !b.test->pass ? 1 : 0;
    }
    const std::string counts =
        std::to_string(all.size() - failed) + "/" + std::to_string(all.size());
    if (test_failed)
        out << "\n"
            << counts << " 台が合格、" << test_failed << " 台は書き込み後の機能テストで不合格 ("
            << counts << " passed; " << test_failed << " written failed the function test";
    else
        out << "\n" << counts << " 台を書き込みました (" << counts << " written";
    if (!skipped.empty())
        out << "; " << skipped.size() << " skipped / 記録済みで省略 " << skipped.size() << " 台";
    out << ")\n" << std::flush;
    if (interrupted) err << INTERRUPTED_TEXT << "\n";
    for (const auto& b : all) {
        if (b.ok && b.test && !b.test->pass)
            err << "❌ " << band_text(b.band)
                << ": 機能テスト不合格 (function test): " << sanitize_utf8(b.test->reason) << "\n";
        else if (!b.ok && !(interrupted && stopped(b)))
            err << "❌ " << band_text(b.band) << ": "
                << sanitize_utf8(b.error.value_or(ErrorValue{}).reason()) << "\n";
    }
}

// The line's options as the command's options and the central ask.
dfu::LineOptions line_options(const FlashOptions& o, ble::Central& central) {
    dfu::LineOptions lo;
    lo.parallel = o.parallel.value_or(dfu::default_parallel(central));
    lo.resume = o.resume;
    lo.verify = o.verify;
    lo.prn = o.prn;
    lo.max_mtu = o.mtu;
    // A script's time matters more than the window's pauses: the search tells the bootloader
    // from the band by its record.
    lo.quick_search = true;
    // Each band's bootloader is found by a name of its own for this run (where the host hides
    // addresses the name is the only identity), else by its address.
    lo.bootloader_tag = dfu::new_bootloader_tag();
    return lo;
}

// One band: the band at --device in either life, else the strongest band of either life.
// Several (`--all`): every band heard at least at --min-rssi. A listed band that was not heard,
// or that another program holds, is named among the outcomes. Throws BleError when there is
// nothing to write.
asio::awaitable<dfu::BandChoice> find_flash_bands(ble::Central& central, const FlashOptions& o,
                                                  bool several) {
    dfu::BandRequest asked;
    asked.addresses = o.devices;
    asked.mode = dfu::DeviceMode::either;
    asked.all = o.all;
    asked.min_rssi = o.min_rssi;
    dfu::BandChoice t = co_await dfu::find_bands(central, asked, o.seconds);
    const std::string held_note = t.held.empty() || !o.devices.empty()
                                      ? std::string()
                                      : "; " + dfu::held_text(t.held.front().second);
    if (!several) {
        if (t.bands.empty()) {
            if (!t.held.empty() && !o.devices.empty())
                throw BleError(dfu::held_message(t.held.front().first, t.held.front().second),
                               ErrorCause::held_elsewhere);
            throw BleError(
                o.devices.empty() ? kNoBand + held_note : dfu::not_heard_message(o.devices[0]),
                ErrorCause::not_found);
        }
    } else if (t.bands.empty() && t.missing.empty() && t.held.empty()) {
        throw BleError(kNoBand +
                           (o.min_rssi ? " (" + std::to_string(*o.min_rssi) + " dBm 以上 / at " +
                                             std::to_string(*o.min_rssi) + " dBm or more)"
                                       : std::string()) +
                           held_note,
                       ErrorCause::not_found);
    }
    co_return t;
}

// Where the line's events go: the live block of several bands (`line`), else the printer of
// one; each band's record to `recorder` when there is one.
dfu::LineObserver band_observer(FlashPrinter& printer, LinePrinter* line, Recorder* recorder) {
    dfu::LineObserver obs;
    if (line) {
        obs.on_log = [line](const std::string& a, const std::string& l) { line->log(a, l); };
        obs.on_progress = [line](const std::string& a, double p) { line->progress(a, p); };
        obs.on_phase = [line](const std::string& a, dfu::BandPhase p) { line->phase(a, p); };
    } else {
        obs.on_log = [&printer](const std::string& a, const std::string& l) { printer.log(a, l); };
        obs.on_progress = [&printer](const std::string& a, double p) { printer.progress(a, p); };
    }
    if (recorder) obs.on_done = [recorder](const dfu::BandOutcome& b) { recorder->record(b); };
    return obs;
}

// With --json after the bands' results: those the records left out, and the summary.
void print_skipped_and_summary(std::ostream& out, const std::vector<Skipped>& skipped, bool ok,
                               std::size_t written, int failed) {
    for (const auto& sk : skipped)
        out << nlohmann::json{{"event", "result"},
                              {"address", sanitize_utf8(sk.band.address)},
                              {"ok", true},
                              {"skipped", true},
                              {"shown", sanitize_utf8(sk.shown)}}
                   .dump()
            << "\n";
    nlohmann::json summary = {
        {"event", "summary"}, {"ok", ok}, {"written", written}, {"failed", failed}};
    // Only where the records left bands out, so that a line without records reads as before.
    if (!skipped.empty()) summary["skipped"] = skipped.size();
    out << summary.dump() << "\n" << std::flush;
}

// The end of a run that an interrupt stopped: every band chosen (`chosen`, none when the
// interrupt came before the choice) with its outcome when it ended (`ended`), else as the line
// never started it; exit status 1 (the program's is then 130).
int finish_interrupted(const Context& ctx, FlashPrinter& printer, bool several,
                       const std::vector<dfu::DeviceEntry>& chosen,
                       const std::vector<dfu::BandOutcome>& ended,
                       const std::vector<Skipped>& skipped) {
    std::vector<dfu::BandOutcome> all;
    for (const auto& band : chosen) {
        const auto it = std::find_if(ended.begin(), ended.end(), [&](const dfu::BandOutcome& b) {
            return b.band.address == band.address;
        });
        if (it != ended.end()) {
            all.push_back(*it);
            continue;
        }
        dfu::BandOutcome never;
        never.band = band;
        all.push_back(std::move(never));
    }
    if (!several || all.empty()) {
        printer.interrupted(all.empty() ? nullptr : &all.front());
        return 1;
    }
    if (!ctx.global.json) {
        print_summary(ctx.out, ctx.err, all, skipped, true);
        return 1;
    }
    int failed = 0;
    for (const auto& b : all) {
        failed += line_failed(b) ? 1 : 0;
        ctx.out << interrupted_json(&b).dump() << "\n";
    }
    print_skipped_and_summary(ctx.out, skipped, false, all.size() - failed, failed);
    return 1;
}

// The end of the run and its exit status: the result of one band (or of a line that never
// started: no adapter, no band), else every band's result and the summary.
int finish_flash(const Context& ctx, FlashPrinter& printer, bool several,
                 const std::optional<ErrorValue>& failed_line,
                 const std::vector<dfu::BandOutcome>& outcomes, const std::vector<Skipped>& skipped,
                 const Recorder* recorder) {
    std::ostream& out = ctx.out;
    if (failed_line || !several) {
        const dfu::BandOutcome* one = outcomes.size() == 1 ? &outcomes[0] : nullptr;
        printer.result(failed_line ? failed_line : (one ? one->error : std::nullopt), one);
        if (failed_line || !one || (recorder && recorder->failed())) return 1;
        if (!line_failed(*one)) return 0;
        return outcome_unknown(one->error) ? kExitUnknown : 1;
    }
    int failed = 0, unknown = 0;
    for (const auto& b : outcomes) {
        failed += line_failed(b) ? 1 : 0;
        unknown += outcome_unknown(b.error) ? 1 : 0;
    }
    if (ctx.global.json) {
        for (const auto& b : outcomes) out << result_json(&b, b.error).dump() << "\n";
        print_skipped_and_summary(out, skipped, failed == 0, outcomes.size() - failed, failed);
    } else {
        print_summary(out, ctx.err, outcomes, skipped);
    }
    if (recorder && recorder->failed()) return 1;
    return failed == 0 ? 0 : failed == unknown ? kExitUnknown : 1;
}

int cmd_flash(const Context& ctx, const FlashOptions& o) {
    std::ostream& out = ctx.out;
    std::ostream& err = ctx.err;
    const std::filesystem::path package = o.package;
    // Checked here (and sizes the progress figures); the engine reads it again.
    const auto checked = dfu::validate_package(package);
    const PackageBytes package_size = package_bytes(checked);
    const bool several = o.all || o.devices.size() > 1;
    const bool tty = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    FlashPrinter printer(out, err, ctx.global.json, tty, package_size,
                         o.devices.size() == 1 ? o.devices.front() : std::string());
    // A package that fails its check is refused before the radio is touched.
    if (!checked.ok) {
        ErrorValue refused;
        refused.kind = ErrorKind::dfu;
        refused.message = "パッケージ検証NG: " + checked.message;
        refused.cause = dfu::refusal_cause(checked.fault);
        printer.result(refused, nullptr, o.package);
        return 1;
    }

    std::unique_ptr<Recorder> recorder;
    if (!o.report.empty()) {
        try {
            recorder =
                std::make_unique<Recorder>(o.report, err, checked, package, o.verify || o.test);
        } catch (const std::exception&) {
            printer.result(error_value(std::current_exception()), nullptr, masked_target(o.report));
            return 1;
        }
    }

    std::optional<ErrorValue> no_central;
    const auto central = central_for(ctx, o.adapters, no_central);
    if (!central) {
        printer.result(no_central, nullptr);
        return 1;
    }
    if (recorder) {
        try {
            recorder->open(central->describe(), o.journal);
        } catch (const std::exception&) {
            printer.result(error_value(std::current_exception()), nullptr, masked_target(o.report));
            return 1;
        }
    }
    std::unique_ptr<LinePrinter> line;
    dfu::LineOptions lo = line_options(o, *central);
    if (o.test) {
        monitor::FunctionTestOptions to;
        to.seconds = o.test_seconds;
        to.rate = o.test_rate;
        lo.test = [to](ble::Central& adapter, const dfu::DeviceEntry& back) {
            return monitor::function_test(adapter, back.device, to);
        };
    }

    std::vector<dfu::BandOutcome> outcomes;
    std::vector<Skipped> skipped;
    // Worker thread until the operation ended: the bands to write, and each band's outcome as
    // it ended (what is left of an interrupted run).
    std::vector<dfu::DeviceEntry> chosen;
    std::vector<dfu::BandOutcome> ended;
    AsyncWorker worker;
    auto op = [&]() -> asio::awaitable<void> {
        dfu::BandChoice t = co_await find_flash_bands(*central, o, several);
        for (const auto& b : t.bands) printer.device(b);
        // What the store shows of each band: a line leaves out those written with this package's
        // images already; one band is written all the same, with a word on what was found.
        std::vector<std::pair<std::string, std::string>> notes;  // address, log line
        if (recorder) {
            std::vector<dfu::DeviceEntry> to_write;
            for (auto& b : t.bands) {
                const auto before = b.is_dfu ? std::nullopt : recorder->written_before(b.address);
                if (!before) {
                    to_write.push_back(std::move(b));
                    continue;
                }
                const std::string shown = "the store shows " + b.address + " written with " +
                                          before->package + " (these images) at " + before->time +
                                          " on " + before->station;
                const std::string told = "記録: " + b.address + " は " + before->time + " に " +
                                         before->station + " でこのパッケージを書き込み済み (" +
                                         shown;
                if (!several || o.force) {
                    notes.emplace_back(b.address, told + "; writing it again) → 再度書き込みます");
                    to_write.push_back(std::move(b));
                } else {
                    recorder->record_skipped(b, "already written at " + before->time + " on " +
                                                    before->station + " (--force writes it again)");
                    skipped.push_back({b, shown});
                    notes.emplace_back(b.address, told +
                                                      "; skipped: --force writes it again) → "
                                                      "省略します (--force で再書き込み)");
                }
            }
            t.bands = std::move(to_write);
        }
        chosen = t.bands;
        if (several)
            line = std::make_unique<LinePrinter>(out, ctx.global.json, tty, package_size, t.bands);
        dfu::LineObserver obs = band_observer(printer, line.get(), recorder.get());
        obs.on_done = [&ended, record = obs.on_done](const dfu::BandOutcome& b) {
            ended.push_back(b);
            if (record) record(b);
        };
        for (const auto& [address, boot] : t.waiting) {
            obs.on_log(boot.address, dfu::found_waiting_line(address, boot));
            if (recorder) recorder->band_waiting(address, boot.address);
        }
        for (const auto& [address, note] : notes) obs.on_log(address, note);
        outcomes = co_await dfu::flash_bands(*central, package, t.bands, lo, obs);
        if (line) line->finish();
        // The bands asked for that could not be written: named, with what to do.
        auto not_written = [&](const std::string& address, const std::string& message,
                               ErrorCause cause) {
            dfu::BandOutcome m;
            m.band.address = address;
            m.band.name = dfu::NO_NAME;
            m.error.emplace();
            m.error->kind = ErrorKind::ble;
            m.error->message = message;
            m.error->cause = cause;
            m.error->hint = dfu::cli_recovery_hint(*m.error);
            if (recorder) recorder->record(m);
            outcomes.push_back(std::move(m));
        };
        if (several)
            for (const auto& [address, held] : t.held)
                not_written(address, dfu::held_message(address, held), ErrorCause::held_elsewhere);
        for (const auto& address : t.missing)
            not_written(address, dfu::not_heard_message(address), ErrorCause::not_found);
    };
    auto h = worker.submit(op, &dfu::flash_error_value);
    wait_interruptible(h);
    worker.shutdown();
    if (recorder) recorder->finish();
    if (const auto error = h.error(); error && error->cancelled()) {
        if (line) line->finish();
        return finish_interrupted(ctx, printer, several, chosen, ended, skipped);
    }
    return finish_flash(ctx, printer, several, h.error(), outcomes, skipped, recorder.get());
}

void register_flash(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand(
        "flash", "Write a DFU package to a band over the air, or to several bands at once");
    auto o = std::make_shared<FlashOptions>();
    sub->add_option("PACKAGE", o->package, "The DFU package (.zip)")->type_name("FILE")->required();
    CLI::Option* device =
        sub->add_option("--device", o->devices,
                        "Address of a band to write; give it once per band to write several at "
                        "once (default: the strongest device of the scan whose name begins with "
                        "\"" +
                            kPrefix + "\" or that waits in DFU mode)")
            ->type_name("ADDR");
    CLI::Option* all =
        sub->add_flag("--all", o->all,
                      "Write every band of the scan: each device whose name begins with \"" +
                          kPrefix + "\" or that waits in DFU mode");
    all->excludes(device);
    sub->add_option("--min-rssi", o->min_rssi,
                    "With --all: only bands heard at least this strongly")
        ->type_name("DBM")
        ->check(CLI::Range(-127, 20))
        ->needs(all);
    sub->add_option("--seconds", o->seconds, "How long to scan for the bands, in seconds")
        ->type_name("S")
        ->capture_default_str()
        ->check(positive_number());
    add_adapter_option(sub, o->adapters);
    sub->add_option("--parallel", o->parallel,
                    "Bands written at the same time on each adapter (default: as many links as "
                    "the adapter holds; with BlueZ, which does not tell, " +
                        std::to_string(dfu::DEFAULT_PARALLEL) + ")")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    sub->add_option("--resume", o->resume,
                    "When a link drops in the middle of a transfer, reconnect to the bootloader "
                    "and go on from what it holds, up to N times per band")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(0, 100));
    sub->add_option("--prn", o->prn,
                    "Packets written between two receipts from the band (0: none, each object's "
                    "CRC check still decides; after a lost or corrupt packet the rest of the "
                    "write takes receipts twice as often, 4 for 0, and an object's last "
                    "attempt after every packet)")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(0, 255));
    sub->add_option("--mtu", o->mtu,
                    "Cut packets for at most this ATT MTU (packets of at most N-3 bytes) whatever "
                    "the link offers, e.g. 23 for a controller that fails at 247 (default: the "
                    "link's MTU)")
        ->type_name("N")
        ->check(CLI::Range(23, 247));
    sub->add_flag("--verify", o->verify,
                  "After the write, scan until the band is back in its application (at most "
                  "30 s); a band that does not come back counts as failed");
    CLI::Option* report =
        sub->add_option("--report", o->report,
                        "Keep one record per band as each band ends: in FILE (JSON lines, or CSV "
                        "when FILE ends in .csv, synced to disk), in an SQLite database (FILE "
                        "ending in .db or .sqlite) or in a PostgreSQL database that stations "
                        "share (postgresql://USER@HOST/DB); sum them with `report`. A line "
                        "skips the bands the records show written with this package's images")
            ->type_name("FILE");
    sub->add_option("--journal", o->journal,
                    "Where the records wait while the database of --report cannot be reached "
                    "(default: beside an SQLite database; for PostgreSQL solmara-unsent-*.jsonl "
                    "in the current folder)")
        ->type_name("FILE")
        ->needs(report);
    sub->add_flag("--force", o->force,
                  "With --report: write the bands of a line that the records show written with "
                  "this package's images already")
        ->needs(report);
    CLI::Option* test = sub->add_flag(
        "--test", o->test,
        "After the write, wait for the band's application and test it: its stream is read "
        "(--test-seconds) after it is asked for --test-rate with +rate; the rate must be within "
        "10 %, every channel (14 muscle, acceleration, quaternion) present and moving, at most "
        "1 % of the frames lost. A band that fails counts as failed");
    sub->add_option("--test-seconds", o->test_seconds, "How long the test reads the stream")
        ->type_name("S")
        ->capture_default_str()
        ->check(CLI::Range(0.5, 600.0))
        ->needs(test);
    sub->add_option("--test-rate", o->test_rate,
                    "The frame rate the test asks of the band and judges its stream by")
        ->type_name("FPS")
        ->capture_default_str()
        ->check(CLI::Range(monitor::RATE_MIN_FPS, monitor::RATE_MAX_FPS))
        ->needs(test);
    sub->callback([&ctx, o] { ctx.status = cmd_flash(ctx, *o); });
}

const CommandRegistration kFlash{"flash", register_flash};

}  // namespace

}  // namespace slm::cli
