#pragma once
// solmara-cli: one CLI11 application with one subcommand per command.
//
// Adding a command takes one new file, src/cli/<command>.cpp, and no edit anywhere else:
//
//   namespace slm::cli {
//   namespace {
//   struct PowerOffOptions {            // the command's own options, shared with its callback
//       std::string device;
//   };
//   void register_power_off(CLI::App& app, Context& ctx) {
//       CLI::App* sub = app.add_subcommand("power-off", "Switches the band off");
//       auto o = std::make_shared<PowerOffOptions>();
//       sub->add_option("--device", o->device, "...")->type_name("ADDR")->required();
//       sub->callback([&ctx, o] { ctx.status = cmd_power_off(ctx, *o); });
//   }
//   const CommandRegistration kPowerOff{"power-off", register_power_off};
//   }  // namespace
//   }  // namespace slm::cli
//
// Contract for a command:
// - `register_<command>` runs once per command line, before parsing; it adds exactly one
//   subcommand and may keep references to `ctx` (which outlives the parse).
// - Ranges and choices are the parser's job (`->check(positive_number())`,
//   `->check(CLI::IsMember({...}))`, `->check(CLI::Range(...))`, `->needs(...)`), so that
//   every wrong command line ends the same way: exit status 2, one line saying what was wrong,
//   then that subcommand's usage, on stderr. A value or positional that names a file the
//   program reads gets `->type_name("FILE")`, so the bash completion offers files there.
// - The callback runs on the main thread after the whole line parsed (global options included,
//   wherever they stood). It sets `ctx.status`: 0 success, 1 the operation failed. It writes only
//   to `ctx.out` / `ctx.err`; with `ctx.global.json` every line of `ctx.out` is one JSON object
//   with a "type" (or, for event streams, "event") key, keys listed in README.md.
// - Global options (`--simulate`, `--sim-config`, `--time-scale`, `--json`) belong to the
//   application, not to commands; commands read them from `ctx.global`.
// - tests/cli/cli_test.cpp checks the help and a usage error of every registered command by
//   itself; a new command adds its JSON keys to README.md and a test that parses its JSON.
#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slm_updater/ble/backend.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/errors.hpp"

namespace slm::cli {

// Options of the whole program, given before or after the subcommand.
struct GlobalOptions {
    ble::CentralOptions central;  // --simulate, --sim-config FILE, --time-scale F
    bool json = false;
};

// What a command sees of the program. Lives for the whole run; main thread only.
struct Context {
    Context(std::ostream& o, std::ostream& e) : out(o), err(e) {}
    GlobalOptions global;
    std::ostream& out;
    std::ostream& err;
    int status = 0;  // set by the command that ran
};

using RegisterFn = void (*)(CLI::App& app, Context& ctx);

// A number greater than zero ("--seconds: needs a positive number, not -1").
CLI::Validator positive_number();

// The `--adapter NAME` option (repeatable; "all" for every adapter), into `adapters`.
CLI::Option* add_adapter_option(CLI::App* sub, std::vector<std::string>& adapters);

// The central of the global options on `adapters` (as CentralOptions::adapters); nullptr, with
// the reason in `failure`, when an adapter asked for is not there or no backend can be made.
std::unique_ptr<ble::Central> central_for(const Context& ctx,
                                          const std::vector<std::string>& adapters,
                                          std::optional<ErrorValue>& failure);

// Adds a command to every application `run` builds; meant for a namespace-scope constant in
// the command's own file. Subcommands are listed by name in the help.
struct CommandRegistration {
    CommandRegistration(std::string_view name, RegisterFn fn);
};

// One device as scripts read it: {"name": text or null for an unnamed device, "address",
// "rssi": integer or null, "is_dfu"} added to `extra` ({"type": …} or {"event": …}).
nlohmann::json device_json(const dfu::DeviceEntry& e, nlohmann::json extra);

// A command's failure as the operator and scripts are told it.
struct Failure {
    Failure(std::string command, ErrorValue e, nlohmann::json band = nullptr,
            std::string concerned_file = {})
        : type(std::move(command)),
          error(std::move(e)),
          device(std::move(band)),
          file(std::move(concerned_file)) {}
    std::string type;                                 // the command: "scan", "send", …
    ErrorValue error;                                 // kind, message and what is known of it
    nlohmann::json device;                            // the band it concerns (device_json), or null
    std::string file;                                 // the file it concerns, or empty
    nlohmann::json extra = nlohmann::json::object();  // the command's own keys
    // The ❌ line's text when it is not the error's reason ("kind: message").
    std::string line;
    // The hint when the command knows a better one than the error's (cli_recovery_hint).
    std::string hint;
};

// Says a failure once: as text "❌ {line}" and solmara-cli's hint (Failure::hint, else
// cli_recovery_hint) on
// ctx.err; with --json one object on ctx.out instead, {"type", "ok": false, "kind", "message",
// "hint" (null when there is none), "device", "file"} and the command's own keys. A command
// that an interrupt stopped (a CancelledError) has nothing to mend: its text is
// INTERRUPTED_TEXT alone, and its hint none. Returns 1.
int report_failure(const Context& ctx, const Failure& f);

// solmara-cli's hint for `error`, sanitised for output; empty when there is none.
std::string cli_hint_text(const ErrorValue& error);

// Builds the application with every registered command (for `run`, the help and the bash
// completion). `ctx` must outlive the returned application.
std::unique_ptr<CLI::App> make_app(Context& ctx);

// Bash completion script for `app`, generated from its subcommands and options.
std::string bash_completion(const CLI::App& app);

// Runs one command line (without the program name); returns the exit status: 0 success,
// 1 the operation failed, 2 a usage error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace slm::cli
