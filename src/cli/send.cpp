// solmara-cli send vib on|off|MS, send rate FPS and power-off: one command to the band over a
// connection of its own, found by a scan (the device at --device, else the strongest band in
// application mode).
//
// Output: one line saying what happened (with --json one JSON object). Exit status 0 when the
// command went out (power-off: and no echo came back), 1 when it failed or older firmware only
// echoed the power-off, 2 for a usage error; arguments are checked before anything is sent.
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

namespace {

struct SendOptions {
    std::string device;
    double seconds = 6.0;
    std::string what;   // "vib" or "rate"
    std::string value;  // on|off|MS, or FPS
};

const std::string kPrefix(dfu::BAND_NAME_PREFIX);

// Scans, picks the band and runs `exchange` on it; the result or the error comes back.
template <class T>
struct Outcome {
    std::optional<dfu::DeviceEntry> band;
    std::optional<T> value;
    std::optional<ErrorValue> error;
};

template <class T, class F>
Outcome<T> run_on_band(const Context& ctx, const SendOptions& o, F exchange) {
    const auto central = ble::make_central(ctx.global.central);
    Outcome<T> out;
    AsyncWorker worker;
    auto op = [&]() -> asio::awaitable<T> {
        // The device at --device, else the strongest band in its application. A band that
        // waits in its bootloader or is held by another program is named as such.
        dfu::BandRequest asked;
        if (!o.device.empty()) asked.addresses = {o.device};
        asked.mode = dfu::DeviceMode::application;
        const dfu::BandChoice c = co_await dfu::find_bands(*central, asked, o.seconds);
        if (auto why = dfu::no_application_band(
                c, asked,
                "バンドが見つかりません: 名前が " + kPrefix +
                    " で始まるアプリケーションのデバイスが聞こえませんでした (no band found: no "
                    "device in application mode whose name begins with " +
                    kPrefix + " was heard)"))
            throw BleError(why->message, why->cause);
        out.band = c.bands.front();
        co_return co_await exchange(*central, out.band->device);
    };
    const TaskHandle h = worker.submit(op);
    wait_interruptible(h);
    worker.shutdown();
    out.error = h.error();
    if (!out.error) out.value = h.result<T>();
    return out;
}

nlohmann::json band_json(const std::optional<dfu::DeviceEntry>& e) {
    if (!e) return nullptr;
    return device_json(*e, nlohmann::json::object());
}

std::string device_text(const dfu::DeviceEntry& e) {
    return sanitize_utf8(e.name + " (" + e.address + ")");
}

// What an older firmware's echo of the power-off leaves the operator to do.
const char* const kEchoHint =
    "このバンドのファームウェアは終了コマンド (+off) に対応していません。電源は手で切るか、"
    "solmara-cli flash で新しいファームウェアを書き込んでください。";

// The band a failure concerns: the one chosen, else the one asked for by --device.
nlohmann::json failed_band_json(const SendOptions& o, const std::optional<dfu::DeviceEntry>& band) {
    if (band || o.device.empty()) return band_json(band);
    dfu::DeviceEntry asked;
    asked.address = o.device;
    return band_json(asked);
}

int exchange_failure(const Context& ctx, const char* type, const SendOptions& o,
                     const std::optional<dfu::DeviceEntry>& band, const std::string& command,
                     const ErrorValue& t) {
    Failure f(type, t, failed_band_json(o, band));
    f.extra = {{"command", command}, {"reason", sanitize_utf8(t.reason())}};
    return report_failure(ctx, f);
}

// The command for `send`'s arguments; a usage error (CLI::ValidationError) otherwise.
ble::Bytes send_arguments(const SendOptions& o) {
    try {
        return o.what == "vib" ? monitor::vib_command(o.value) : monitor::rate_command(o.value);
    } catch (const monitor::CommandError& e) {
        throw CLI::ValidationError("VALUE", sanitize_utf8(e.what()));
    }
}

int cmd_send(const Context& ctx, const SendOptions& o, const ble::Bytes& cmd) {
    std::ostream& out = ctx.out;
    const std::optional<ble::Bytes> data = cmd;
    const std::string command = monitor::command_text(*data);
    auto exchange = [&data](ble::Central& central, ble::BleDevice device) -> asio::awaitable<bool> {
        co_await monitor::send_command(central, std::move(device), *data);
        co_return true;
    };
    const auto r = run_on_band<bool>(ctx, o, exchange);
    if (r.error) return exchange_failure(ctx, "send", o, r.band, command, *r.error);
    if (ctx.global.json)
        out << nlohmann::json{{"type", "send"},
                              {"ok", true},
                              {"command", command},
                              {"device", band_json(r.band)},
                              {"result", "sent"}}
                   .dump()
            << "\n";
    else
        out << "✅ コマンドを送信しました: " << command << " → " << device_text(*r.band) << "\n";
    return 0;
}

int cmd_power_off(const Context& ctx, const SendOptions& o) {
    std::ostream& out = ctx.out;
    const std::string command = monitor::command_text(monitor::off_command());
    auto exchange = [](ble::Central& central,
                       ble::BleDevice device) -> asio::awaitable<monitor::ShutdownResult> {
        co_return co_await monitor::send_shutdown(central, std::move(device));
    };
    const auto r = run_on_band<monitor::ShutdownResult>(ctx, o, exchange);
    if (r.error) return exchange_failure(ctx, "power-off", o, r.band, command, *r.error);
    const bool off = *r.value == monitor::ShutdownResult::off_ok;
    const std::string echoed =
        "デバイスからエコーが返りました（旧ファームの可能性）。電源は切れていません "
        "(older firmware only echoed the command)";
    if (ctx.global.json) {
        nlohmann::json j{{"type", "power-off"},
                         {"ok", off},
                         {"command", command},
                         {"device", band_json(r.band)},
                         {"result", monitor::shutdown_result_name(*r.value)}};
        // Not switched off: no error was raised, the band only answered as older firmware does.
        if (!off) {
            j["kind"] = nullptr;
            j["message"] = echoed;
            j["hint"] = kEchoHint;
            j["file"] = nullptr;
        }
        out << j.dump() << "\n";
    } else if (off)
        out << "✅ " << device_text(*r.band)
            << ": 終了コマンドを送信しました。Solmara の電源が切れます。\n";
    else
        out << "⚠ " << device_text(*r.band) << ": " << echoed << "\n" << kEchoHint << "\n";
    return off ? 0 : 1;
}

void add_band_options(CLI::App* sub, SendOptions& o) {
    sub->add_option("--device", o.device,
                    "Address of the band (default: the strongest band in application mode whose "
                    "name begins with \"" +
                        kPrefix + "\")")
        ->type_name("ADDR");
    sub->add_option("--seconds", o.seconds, "How long to scan for the band, in seconds")
        ->type_name("S")
        ->capture_default_str()
        ->check(positive_number());
}

void register_send(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand(
        "send", "Send one command to the band: vib on|off|MS (1..60000 ms), rate FPS (10..100)");
    auto o = std::make_shared<SendOptions>();
    sub->add_option("WHAT", o->what, "vib or rate")
        ->required()
        ->check(CLI::IsMember({"vib", "rate"}));
    sub->add_option("VALUE", o->value, "vib: on, off or MS; rate: FPS")->required();
    add_band_options(sub, *o);
    sub->callback([&ctx, o] {
        const ble::Bytes cmd = send_arguments(*o);  // checked before anything is sent
        ctx.status = cmd_send(ctx, *o, cmd);
    });
}

void register_power_off(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand("power-off", "Switch the band off");
    auto o = std::make_shared<SendOptions>();
    add_band_options(sub, *o);
    sub->callback([&ctx, o] { ctx.status = cmd_power_off(ctx, *o); });
}

const CommandRegistration kSend{"send", register_send};
const CommandRegistration kPowerOff{"power-off", register_power_off};

}  // namespace

}  // namespace slm::cli
