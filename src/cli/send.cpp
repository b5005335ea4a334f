// solmara-cli send vib on|off|MS, send rate FPS and power-off: one command to the band over a
// connection of its own, found by a scan (the device at --device, else the strongest band in
// application mode whose name begins with "Q7K").
//
// Output: one line saying what happened (with --json one JSON object). Exit status 0 when the
// command went out (power-off: and no echo came back), 1 when it failed or older firmware only
// echoed the power-off, 2 for a usage error; arguments are checked before anything is sent.
#include <future>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

namespace {

const char* kSendUsage =
    "usage: solmara-cli [--simulate] send [--device ADDR] vib on|off|MS [--json]\n"
    "       solmara-cli [--simulate] send [--device ADDR] rate FPS [--json]\n"
    "  MS: 1..60000 milliseconds; FPS: 10..100 frames per second\n";
const char* kPowerOffUsage = "usage: solmara-cli [--simulate] power-off [--device ADDR] [--json]\n";

// The band to talk to: the device at `address` when given, else the strongest device in
// application mode whose name begins with "Q7K".
std::optional<DeviceEntry> choose_band(const std::vector<DeviceEntry>& found,
                                       const std::string& address) {
    for (const auto& e : found) {  // strongest first
        if (!address.empty() ? ble::lower(e.address) == ble::lower(address)
                             : !e.is_dfu && e.name.starts_with("Q7K"))
            return e;
    }
    return std::nullopt;
}

// Scans, picks the band and runs `exchange` on it; the result or the error comes back.
template <class T>
struct Outcome {
    std::optional<DeviceEntry> band;
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T, class F>
Outcome<T> run_on_band(const Options& o, F exchange) {
    auto be = make_backend(o);
    Outcome<T> out;
    AsyncWorker worker;
    auto op = [&]() -> asio::awaitable<T> {
        const auto found = co_await scan_devices(*be.central, o.seconds);
        out.band = choose_band(found, o.device);
        if (!out.band)
            throw BleError(o.device.empty()
                               ? "no band found: no device in application mode whose name "
                                 "begins with Q7K was heard"
                               : "device " + o.device + " was not found in the scan");
        co_return co_await exchange(*be.central, out.band->device);
    };
    const TaskHandle h = worker.submit(op);
    std::promise<void> finished;
    h.add_done_callback([&](const TaskHandle&) { finished.set_value(); });
    finished.get_future().wait();
    worker.shutdown();
    out.error = h.error();
    if (!out.error) out.value = h.result<T>();
    return out;
}

nlohmann::json device_json(const std::optional<DeviceEntry>& e) {
    if (!e) return nullptr;
    return {{"name", sanitize_utf8(e->name)}, {"address", sanitize_utf8(e->address)}};
}

std::string device_text(const DeviceEntry& e) {
    return sanitize_utf8(e.name + " (" + e.address + ")");
}

int report_failure(const Options& o, const std::optional<DeviceEntry>& band,
                   const std::string& command, std::exception_ptr error, std::ostream& out,
                   std::ostream& err) {
    const ErrorText t = describe_error(error);
    const std::string reason = sanitize_utf8(config::T(t.reason()));
    if (o.json)
        out << nlohmann::json{{"ok", false},
                              {"command", command},
                              {"device", device_json(band)},
                              {"kind", t.kind},
                              {"message", sanitize_utf8(config::T(t.message))},
                              {"reason", reason}}
                   .dump()
            << "\n";
    else
        err << "❌ " << reason << "\n";
    return 1;
}

// The command for `send`'s arguments; a usage error (nullopt, message written) otherwise.
std::optional<ble::Bytes> send_arguments(const Options& o, std::ostream& err) {
    if (o.positional.size() != 2 || (o.positional[0] != "vib" && o.positional[0] != "rate")) {
        err << kSendUsage;
        return std::nullopt;
    }
    try {
        return o.positional[0] == "vib" ? monitor::vib_command(o.positional[1])
                                        : monitor::rate_command(o.positional[1]);
    } catch (const monitor::CommandError& e) {
        err << sanitize_utf8(e.what()) << "\n" << kSendUsage;
        return std::nullopt;
    }
}

}  // namespace

int cmd_send(const Options& o, std::ostream& out, std::ostream& err) {
    const auto data = send_arguments(o, err);
    if (!data) return 2;
    const std::string command = monitor::command_text(*data);
    auto exchange = [&data](ble::Central& central, ble::BleDevice device) -> asio::awaitable<bool> {
        co_await monitor::send_command(central, std::move(device), *data);
        co_return true;
    };
    const auto r = run_on_band<bool>(o, exchange);
    if (r.error) return report_failure(o, r.band, command, r.error, out, err);
    if (o.json)
        out << nlohmann::json{{"ok", true},
                              {"command", command},
                              {"device", device_json(r.band)},
                              {"result", "sent"}}
                   .dump()
            << "\n";
    else
        out << "✅ コマンドを送信しました: " << command << " → " << device_text(*r.band) << "\n";
    return 0;
}

int cmd_power_off(const Options& o, std::ostream& out, std::ostream& err) {
    if (!o.positional.empty()) {
        err << kPowerOffUsage;
        return 2;
    }
    const std::string command = monitor::command_text(monitor::off_command());
    auto exchange = [](ble::Central& central,
                       ble::BleDevice device) -> asio::awaitable<std::string> {
        co_return co_await monitor::send_shutdown(central, std::move(device));
    };
    const auto r = run_on_band<std::string>(o, exchange);
    if (r.error) return report_failure(o, r.band, command, r.error, out, err);
    const bool off = *r.value == monitor::SHUTDOWN_OFF_OK;
    if (o.json)
        out << nlohmann::json{{"ok", off},
                              {"command", command},
                              {"device", device_json(r.band)},
                              {"result", *r.value}}
                   .dump()
            << "\n";
    else if (off)
        out << "✅ " << device_text(*r.band)
            << ": 終了コマンドを送信しました。Solmara の電源が切れます。\n";
    else
        out << "⚠ " << device_text(*r.band)
            << ": デバイスからエコーが返りました（旧ファームの可能性）。電源は切れていません "
               "(older firmware only echoed the command)\n";
    return off ? 0 : 1;
}

}  // namespace slm::cli
