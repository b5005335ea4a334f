#include "slm_updater/dfu/flash_line.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/together.hpp"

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
        const std::string why =
            lost->what()[0] ? std::string(lost->what()) : std::string(kind_name(lost->kind()));
        if (obs.on_phase) obs.on_phase(BandPhase::resuming);
        if (obs.on_log)
            obs.on_log("⚠ 転送中に接続が切れました (" + why + ") → ブートローダ " +
                       dev_str(device) + " に再接続して続行します (再開 " +
                       std::to_string(resumes) + "/" + std::to_string(resume) + ")");
    }
}

asio::awaitable<std::optional<DeviceEntry>> wait_for_application(ble::Central& central,
                                                                 const DeviceEntry& band,
                                                                 double timeout) {
    auto is_back = [&band](const ble::Advertisement& adv) { return is_application_of(adv, band); };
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
        // Taken by another program as it came back (a profile that reconnects it): it will not
        // advertise.
        const auto held = held_entries(co_await central.held_elsewhere());
        for (const auto& h : held)
            if (comes_back_at(h.address, band))
                throw BleError("起動確認: " + held_text(h), ErrorCause::held_elsewhere);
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
    engine.set_own_band_address(out.band.address);
    engine.set_quick_search(o.quick_search);
    engine.set_receipt_interval(o.prn);
    if (o.max_mtu) engine.set_max_mtu(*o.max_mtu);
    if (!o.bootloader_tag.empty())
        engine.set_bootloader_name(line_bootloader_name(o.bootloader_tag, index + 1),
                                   line_bootloader_prefix(o.bootloader_tag));
    std::exception_ptr failure;
    try {
        co_await flash_resuming(engine, package, out.band.device, o.resume, o.reconnect_timeout,
                                out.resumes);
        if (o.verify || o.test) {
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
        if (o.test) {
            phase(BandPhase::testing);
            log("機能テスト: データストリームを確認しています …");
            out.test = co_await o.test(central, *out.back);
            if (out.test->pass)
                log("✅ 機能テスト合格");
            else
                log("❌ 機能テスト不合格: " + out.test->reason);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    out.seconds = protocol_now() - start;
    out.ok = !failure;
    out.images = engine.image_outcomes();
    out.softdevice = engine.softdevice_after();
    out.bootloader = engine.bootloader_after();
    out.left = engine.band_left();
    if (out.left == BandLeft::untouched && in_bootloader(out.band))
        out.left = BandLeft::in_bootloader;
    // The band's end is where its error becomes a value; the exception stays here.
    if (failure) out.error = flash_error_value(failure);
    // Whatever the band met first after the engine (the boot check, the test), an adapter gone
    // or switched off is the cause.
    if (failure && blame_adapter(central, *out.error))
        out.error->hint = error_recovery_hint(*out.error);
    phase(out.ok ? BandPhase::written : BandPhase::failed);
    if (obs.on_done) obs.on_done(out);
}

}  // namespace

asio::awaitable<std::vector<BandOutcome>> flash_bands(ble::Central& central,
                                                      std::filesystem::path package,
                                                      std::vector<DeviceEntry> bands, LineOptions o,
                                                      LineObserver observer) {
    std::vector<BandOutcome> out(bands.size());
    const std::vector<ble::Central*> adapters = central.adapters();
    // Each band goes through the adapter its entry names (the one that heard it best); a band
    // of no known adapter through the first.
    std::vector<std::vector<std::size_t>> queues(adapters.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
        out[i].band = bands[i];
        std::size_t k = 0;
        for (std::size_t a = 0; a < adapters.size(); ++a)
            if (!bands[i].adapter.empty() && adapters[a]->adapter() == bands[i].adapter) k = a;
        queues[k].push_back(i);
        out[i].adapter = adapters[k]->adapter();
        if (observer.on_phase) observer.on_phase(bands[i].address, BandPhase::waiting);
    }
    // Each adapter's runners take its next band until none is left or the line is stopped. They
    // and this frame share the worker thread, so the counters need no lock.
    bool stop = false;
    std::vector<std::size_t> next(adapters.size(), 0);
    std::vector<Task> runners;
    for (std::size_t k = 0; k < adapters.size(); ++k) {
        const std::size_t n =
            std::min(queues[k].size(), static_cast<std::size_t>(std::max(1, o.parallel)));
        for (std::size_t r = 0; r < n; ++r)
            runners.push_back([&, k]() -> asio::awaitable<void> {
                while (!stop && next[k] < queues[k].size()) {
                    const std::size_t index = queues[k][next[k]++];
                    co_await run_band(*adapters[k], package, o, observer, out[index], index);
                }
            });
    }
    // A cancellation stops every band in progress; they close their links before they end.
    co_await run_together(std::move(runners), [&stop] { stop = true; });
    co_return out;
}

}  // namespace slm::dfu
