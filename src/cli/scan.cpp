// solmara-cli scan [--seconds S] [--adapter NAME…]: nearby devices, strongest first, one per line
// (with several adapters, each device once, on the adapter that heard it best, named after it);
// with --json one {"type":"device",…} object per device. The devices the stack holds connected
// for another program (which no scan hears) follow, named as such.

#include "slm_updater/dfu/scan.hpp"
#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

namespace {

struct ScanOptions {
    double seconds = 6.0;
    std::vector<std::string> adapters;
};

int cmd_scan(const Context& ctx, const ScanOptions& o) {
    std::optional<ErrorValue> no_central;
    const auto central = central_for(ctx, o.adapters, no_central);
    if (!central) return report_failure(ctx, Failure("scan", *no_central));
    AsyncWorker worker;
    auto h = worker.submit([&]() { return dfu::scan_devices(*central, o.seconds); });
    wait_interruptible(h);
    worker.shutdown();
    // A failed scan shows its message alone, as the window's scan does.
    if (const auto t = h.error()) {
        Failure f("scan", *t);
        f.line = t->message_or_kind();
        return report_failure(ctx, f);
    }
    for (const auto& e : h.result<std::vector<dfu::DeviceEntry>>()) {
        if (ctx.global.json) {
            auto j = device_json(e, {{"type", "device"}, {"held", e.held}});
            if (!o.adapters.empty()) j["adapter"] = sanitize_utf8(e.adapter);
            ctx.out << j.dump() << "\n";
        } else
            ctx.out << sanitize_utf8(dfu::device_line(e))
                    << (o.adapters.empty() ? "" : "  @" + sanitize_utf8(e.adapter)) << "\n";
    }
    return 0;
}

void register_scan(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand("scan", "List nearby devices, strongest first");
    auto o = std::make_shared<ScanOptions>();
    sub->add_option("--seconds", o->seconds, "How long to listen, in seconds")
        ->type_name("S")
        ->capture_default_str()
        ->check(positive_number());
    add_adapter_option(sub, o->adapters);
    sub->callback([&ctx, o] { ctx.status = cmd_scan(ctx, *o); });
}

const CommandRegistration kScan{"scan", register_scan};

}  // namespace

}  // namespace slm::cli
