#include "slm_updater/dfu/flash_line.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <random>

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {

std::string new_bootloader_tag() {
    std::random_device rd;
    char tag[8];
    std::snprintf(tag, sizeof tag, "DFU%04X", static_cast<unsigned>(rd() & 0xFFFF));
    return tag;
}

std::string line_bootloader_prefix(const std::string& tag) {
    return tag.substr(0, 8) + "-";
}

std::string line_bootloader_name(const std::string& tag, std::size_t index) {
    return line_bootloader_prefix(tag) + std::to_string(index);
}

int default_parallel(const ble::Central& central) {
    return std::max(1, central.max_connections().value_or(DEFAULT_PARALLEL));
}

asio::awaitable<void> flash_resuming(SecureDFU& engine, std::filesystem::path package,
                                     ble::BleDevice device, int resume, double reconnect_timeout,
                                     int& resumes) {
    const FlashObserver& obs = engine.observer();
    for (;;) {
        std::optional<LinkLostError> lost;
        try {
            co_await engine.flash_package(package, device, reconnect_timeout);
            co_return;
        } catch (const LinkLostError& e) {
            if (resumes >= resume) throw;
            lost = e;
        }
        ++resumes;
        // The bootloader keeps advertising after a lost link and holds what it executed: the
        // next flash on it is written on its first link and goes on by the resume rules.
        device = lost->bootloader();
        const std::string why = lost->what()[0] ? std::string(lost->what()) : lost->kind();
        if (obs.on_phase) obs.on_phase(BandPhase::resuming);
        if (obs.on_log)
            obs.on_log("⚠ 転送中に接続が切れました (" + why + ") → ブートローダ " +
                       SecureDFU::_dev_str(device) + " に再接続して続行します (再開 " +
                       std::to_string(resumes) + "/" + std::to_string(resume) + ")");
    }
}

asio::awaitable<std::optional<DeviceEntry>> wait_for_application(ble::Central& central,
                                                                 const DeviceEntry& band,
                                                                 double timeout) {
    std::vector<std::string> addresses = {ble::lower(band.address)};
    if (band.is_dfu)
        if (auto app = ble::address_offset(band.address, -1)) addresses.push_back(ble::lower(*app));
    auto is_back = [&addresses](const ble::Advertisement& adv) {
        return !is_bootloader_record(adv) &&
               std::find(addresses.begin(), addresses.end(), ble::lower(adv.device.address)) !=
                   addresses.end();
    };
    // A pass ends as soon as the band is heard back.
    ble::EnoughHeard back_heard = [&is_back](const std::vector<ble::Advertisement>& heard) {
        return std::any_of(heard.begin(), heard.end(), is_back);
    };
    const double deadline = protocol_now() + timeout;
    while (protocol_now() < deadline) {
        const double pass = std::min(4.0, deadline - protocol_now());
        const auto found = co_await central.discover_until(pass, back_heard);
        for (const auto& adv : found) {
            if (!is_back(adv)) continue;
            auto entries = entries_from_advertisements({adv});
            co_return entries.front();
        }
    }
    co_return std::nullopt;
}

namespace {

// One band from start to end; never throws (its failure is the outcome).
asio::awaitable<void> run_band(ble::Central& central, const std::filesystem::path& package,
                               const LineOptions& o, const LineObserver& obs, BandOutcome& out,
                               std::size_t index) {
    const std::string address = out.band.address;
    const double start = protocol_now();
    FlashObserver band_obs;
    band_obs.on_log = [&obs, &address](const std::string& line) {
        if (obs.on_log) obs.on_log(address, line);
    };
    band_obs.on_progress = [&obs, &address](double f) {
        if (obs.on_progress) obs.on_progress(address, f);
    };
    band_obs.on_phase = [&obs, &address](BandPhase p) {
        if (obs.on_phase) obs.on_phase(address, p);
    };
    auto phase = band_obs.on_phase;
    auto log = band_obs.on_log;
    SecureDFU engine(central, band_obs);
    if (o.own_bootloader) engine.set_own_band_address(out.band.address);
    engine.set_quick_search(o.quick_search);
    if (!o.bootloader_tag.empty())
        engine.set_bootloader_name(line_bootloader_name(o.bootloader_tag, index + 1),
                                   line_bootloader_prefix(o.bootloader_tag));
    std::exception_ptr failure;
    try {
        co_await flash_resuming(engine, package, out.band.device, o.resume, o.reconnect_timeout,
                                out.resumes);
        if (o.verify) {
            phase(BandPhase::verifying);
            log("起動確認: 再スキャンしています …");
            out.back = co_await wait_for_application(central, out.band, o.verify_timeout);
            if (!out.back)
                throw DfuError("起動確認: 書き込み後 " +
                               std::to_string(static_cast<int>(o.verify_timeout)) +
                               " 秒以内にアプリモードのデバイスが見つかりませんでした (" +
                               out.band.address + ")");
            log("✅ 起動確認: 通常デバイスを検出しました → " + device_line(*out.back));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    out.seconds = protocol_now() - start;
    out.ok = !failure;
    // The band's end is where its error becomes a value; the exception stays here.
    if (failure) out.error = flash_error_value(failure);
    phase(out.ok ? BandPhase::written : BandPhase::failed);
    if (obs.on_done) obs.on_done(out);
}

}  // namespace

asio::awaitable<std::vector<BandOutcome>> flash_bands(ble::Central& central,
                                                      std::filesystem::path package,
                                                      std::vector<DeviceEntry> bands, LineOptions o,
                                                      LineObserver observer) {
    std::vector<BandOutcome> out(bands.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
        out[i].band = bands[i];
        if (observer.on_phase) observer.on_phase(bands[i].address, BandPhase::waiting);
    }
    // Runners take the next band until none is left or the line is stopped. They and this
    // frame share the worker thread, so the counters need no lock.
    struct Join {
        explicit Join(asio::any_io_executor ex) : timer(std::move(ex)) {}
        asio::steady_timer timer;
        int running = 0;
        std::size_t next = 0;
        bool stop = false;
    };
    auto ex = co_await asio::this_coro::executor;
    auto join = std::make_shared<Join>(ex);
    join->timer.expires_at(std::chrono::steady_clock::time_point::max());
    const std::size_t runners =
        std::min(bands.size(), static_cast<std::size_t>(std::max(1, o.parallel)));
    std::vector<asio::cancellation_signal> signals(runners);
    for (std::size_t k = 0; k < runners; ++k) {
        auto runner = [&, join]() -> asio::awaitable<void> {
            while (!join->stop && join->next < out.size()) {
                const std::size_t index = join->next++;
                co_await run_band(central, package, o, observer, out[index], index);
            }
        };
        auto finished = [join](std::exception_ptr) {
            if (--join->running == 0) join->timer.cancel();
        };
        ++join->running;
        asio::co_spawn(ex, std::move(runner),
                       asio::bind_cancellation_slot(signals[k].slot(), std::move(finished)));
    }
    bool cancelled = false;
    while (join->running > 0) {
        std::error_code ec;
        co_await join->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            // Stop every band in progress; they close their links before they end.
            cancelled = join->stop = true;
            for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    if (cancelled) throw CancelledError();
    co_return out;
}

}  // namespace slm::dfu
