/*
 * Builds the command line parser from commands that register themselves, runs one line through it
 * and turns the outcome into an exit status. Registrations fill a sorted list before main; run
 * creates a Context, make_app binds the global options to it and calls each registered function,
 * and the parse then runs the chosen command's callback, which leaves its result in ctx.status.
 * The other functions are shared helpers through which commands get a central, describe a device
 * and report a failure in text or JSON.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "cli/interrupt.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/text.hpp"

namespace slm::cli {

namespace {

// Filled by the commands' namespace-scope registrations before main runs; read-only after.
// A name registered twice reaches the parser twice, which refuses it.
std::vector<std::pair<std::string, RegisterFn>>& registry() {
    // Built on first use, because registrations in other source files may run before this file's
    // own globals are initialised.
    static std::vector<std::pair<std::string, RegisterFn>> commands;
    return commands;
}

// Global options that only the simulated world reads are refused without --simulate.
void check_global_options(const GlobalOptions& g) {
    const ble::CentralOptions& c = g.central;
    const char* given = nullptr;
    // Compares the value, not whether the option was given: --time-scale 1 passes without
    // --simulate.
    if (!c.simulate && c.time_scale != 1.0) given = "--time-scale";
    // When both options are misplaced, this later assignment wins and the message names
    // --sim-config.
    if (!c.simulate && !c.sim_config.empty()) given = "--sim-config";
    if (given)
        throw CLI::ValidationError(std::string(given) +
                                   " only applies to the simulated band (--simulate)");
}

}  // namespace

CLI::Option* add_adapter_option(CLI::App* sub, std::vector<std::string>& adapters) {
    return sub
        ->add_option("--adapter", adapters,
                     "Bluetooth adapter to use (hci0, hci1, …); give it once per adapter, or "
                     "`all` for every adapter (default: the system's default adapter)")
        ->type_name("NAME");
}

std::unique_ptr<ble::Central> central_for(const Context& ctx,
                                          const std::vector<std::string>& adapters,
                                          std::optional<ErrorValue>& failure) {
    // Works on a copy, so one command's adapters do not end up in the shared global options.
    auto options = ctx.global.central;
    options.adapters = adapters;
    try {
        return ble::make_central(options);
    } catch (const BleError&) {
        // Only a BleError becomes a reported failure; other exceptions pass through to the caller.
        failure = error_value(std::current_exception());
        return nullptr;
    }
}

std::string cli_hint_text(const ErrorValue& error) {
    return sanitize_utf8(dfu::cli_recovery_hint(error));
}

int report_failure(const Context& ctx, const Failure& f) {
    const bool interrupted = f.error.cancelled();
    // An interrupt drops even a hint the command supplied; otherwise the command's own hint goes
    // before the one derived from the error.
    const std::string hint = interrupted      ? std::string()
                             : f.hint.empty() ? cli_hint_text(f.error)
                                              : sanitize_utf8(f.hint);
    if (ctx.global.json) {
        // Starts from the command's own keys, so the fixed keys below win when a name occurs in
        // both. `extra` must be an object for the assignments to work.
        nlohmann::json j = f.extra;
        j["type"] = f.type;
        j["ok"] = false;
        j["kind"] = kind_name(f.error.kind);
        j["message"] = sanitize_utf8(f.error.message);
        j["hint"] = hint.empty() ? nlohmann::json() : nlohmann::json(hint);
        j["device"] = f.device;
        j["file"] = f.file.empty() ? nlohmann::json() : nlohmann::json(sanitize_utf8(f.file));
        // dump throws on invalid UTF-8, which is why the texts above are sanitised; strings inside
        // `extra` and `device` must already be valid when they get here.
        ctx.out << j.dump() << "\n" << std::flush;
        return 1;
    }
    if (interrupted) {
        ctx.err << INTERRUPTED_TEXT << "\n";
        return 1;
    }
    ctx.err << "❌ " << sanitize_utf8(f.line.empty() ? f.error.reason() : f.line) << "\n";
    if (!hint.empty()) ctx.err << hint << "\n";
    return 1;
}

CLI::Validator positive_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double v = 0;
            const bool number = CLI::detail::lexical_cast(text, v);
            // An empty string means accepted in CLI11. 0.01 passes; 0, -1, nan and inf are
            // refused.
            return number && v > 0 && std::isfinite(v) ? std::string()
                                                       : "needs a positive number, not " + text;
        },
        "POSITIVE", "positive number");
}

CommandRegistration::CommandRegistration(std::string_view name, RegisterFn fn) {
    auto& r = registry();
    // Inserts before the first greater name, so the list stays sorted whatever order the source
    // files are initialised in: "scan" lands between "check" and "send". Equal names end up side
    // by side.
    const auto at = std::find_if(r.begin(), r.end(), [&](const auto& e) { return e.first > name; });
    r.emplace(at, std::string(name), fn);
}

nlohmann::json device_json(const dfu::DeviceEntry& e, nlohmann::json extra) {
    // The NO_NAME placeholder counts as unnamed too, so scripts get null rather than display text.
    const bool unnamed = e.name.empty() || e.name == dfu::NO_NAME;
    extra["name"] = unnamed ? nlohmann::json() : nlohmann::json(sanitize_utf8(e.name));
    extra["address"] = sanitize_utf8(e.address);
    extra["rssi"] = e.rssi ? nlohmann::json(*e.rssi) : nlohmann::json();
    extra["is_dfu"] = e.is_dfu;
    return extra;
}

std::unique_ptr<CLI::App> make_app(Context& ctx) {
    auto app = std::make_unique<CLI::App>(
        "Solmara band updater: checks DFU packages, scans for bands and writes firmware over "
        "Bluetooth LE.",
        "solmara-cli");
    app->set_version_flag("--version", "solmara-cli " + std::string(config::APP_VERSION));
    app->require_subcommand(1);
    // Subcommands created below inherit this: global options may follow the subcommand.
    app->fallthrough();

    // The options below write straight into ctx.global while parsing, so commands find them there
    // when their callbacks run.
    GlobalOptions& g = ctx.global;
    app->add_flag("--simulate", g.central.simulate,
                  "Run on the simulated band instead of an adapter");
    app->add_option("--sim-config", g.central.sim_config,
                    "JSON description of the simulated band, its link and faults")
        ->type_name("FILE");
    app->add_option("--time-scale", g.central.time_scale,
                    "Run the simulated world at F times real time, e.g. 0.01")
        ->type_name("F")
        ->check(positive_number());
    app->add_flag("--json", g.json, "One JSON object per output line");
    // Runs once the whole line is parsed but before the subcommand's callback. --simulate may
    // therefore follow --sim-config, and a refused line starts no command.
    app->parse_complete_callback([&g] { check_global_options(g); });

    // Prints the completion script of this very parser.
    app->add_flag_callback(
           "--bash-completion",
           [&ctx, a = app.get()] {
               ctx.out << bash_completion(*a);
               // Leaves the parse before the required subcommand is checked, so the flag works
               // alone; run turns the exception into status 0.
               throw CLI::Success();
           },
           "Print the bash completion script")
        ->group("");

    for (const auto& [name, fn] : registry()) fn(*app, ctx);
    // The filter that accepts everything is needed: without it get_subcommands returns only those
    // parsed, and none are yet. A footer the command set itself is kept.
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; }))
        if (sub->get_footer().empty())
            sub->footer(
                "Global options, before or after the command: --simulate, --sim-config FILE, "
                "--time-scale F, --json (see solmara-cli --help).");
    return app;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Context ctx(out, err);
    auto app = make_app(ctx);
    // CLI11's help, version and success exceptions derive from ParseError, so their handlers must
    // stand before its own.
    try {
        app->parse(std::vector<std::string>(args.rbegin(), args.rend()));  // CLI11 pops back
    } catch (const CLI::CallForHelp&) {
        out << app->help();  // the help of the subcommand given, if any
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app->help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return 0;
    } catch (const CLI::Success&) {
        return 0;
    } catch (const CLI::ParseError& e) {
        // What the parser could not place is the likelier mistake than what is then missing.
        const auto left = app->remaining(true);
        // Nothing is left over when, say, a required option is missing, and the parser's message
        // stands. A stray first word without a known subcommand is reported as an unknown command;
        // other leftovers are listed by ExtrasError.
        if (left.empty())
            err << e.what();
        else if (app->get_subcommands().empty() && !left.front().starts_with("-"))
            err << "unknown command: " << left.front();
        else
            err << CLI::ExtrasError(left).what();
        err << "\n" << app->help();
        return 2;
    } catch (const std::exception& e) {  // e.g. a --sim-config file that builds no world
        // Command callbacks run inside parse, so an exception that escapes one also ends here with
        // status 2.
        err << e.what() << "\n";
        return 2;
    }
    // Holds what the command's callback stored, or the initial 0 if it stored nothing.
    return ctx.status;
}

}  // namespace slm::cli
