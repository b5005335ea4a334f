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
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/ble/backend.hpp"
#include "slm_updater/dfu/scan.hpp"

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
// the reason said on ctx.err, when an adapter asked for is not there.
std::unique_ptr<ble::Central> central_for(const Context& ctx,
                                          const std::vector<std::string>& adapters);

// Adds a command to every application `run` builds; meant for a namespace-scope constant in
// the command's own file. Subcommands are listed by name in the help.
struct CommandRegistration {
    CommandRegistration(std::string_view name, RegisterFn fn);
};

// One device as scripts read it: {"name": text or null for an unnamed device, "address",
// "rssi": integer or null, "is_dfu"} added to `extra` ({"type": …} or {"event": …}).
nlohmann::json device_json(const dfu::DeviceEntry& e, nlohmann::json extra);

// Builds the application with every registered command (for `run`, the help and the bash
// completion). `ctx` must outlive the returned application.
std::unique_ptr<CLI::App> make_app(Context& ctx);

// Bash completion script for `app`, generated from its subcommands and options.
std::string bash_completion(const CLI::App& app);

// Runs one command line (without the program name); returns the exit status: 0 success,
// 1 the operation failed, 2 a usage error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace slm::cli
