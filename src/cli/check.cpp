// solmara-cli check PACKAGE: validates a DFU package the way the window does when a package
// file is chosen, and prints what the window would log and show; with --json one
// {"type":"check",…} object.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"

namespace slm::cli {

namespace {

struct CheckOptions {
    std::string package;
};

// A package that fails its check as an error: the kind and cause a flash refuses it with.
ErrorValue check_error(const dfu::ValidationResult& r) {
    ErrorValue e;
    e.kind = ErrorKind::dfu;
    e.message = r.message;
    e.cause = dfu::refusal_cause(r.fault);
    return e;
}

int cmd_check(const Context& ctx, const CheckOptions& o) {
    const std::filesystem::path path(o.package);
    const dfu::ValidationResult r = dfu::validate_package(path);
    if (ctx.global.json) {
        nlohmann::json j = {
            {"type", "check"}, {"ok", r.ok}, {"message", r.message}, {"info", r.info}};
        if (!r.ok) {
            const std::string hint = cli_hint_text(check_error(r));
            j["kind"] = kind_name(ErrorKind::dfu);
            j["hint"] = hint;
            j["device"] = nullptr;
            j["file"] = o.package;
        }
        ctx.out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (r.ok) {
        ctx.out << sanitize_utf8("既存パッケージを選択: " + o.package + "\n  " + r.message) << "\n"
                << sanitize_utf8("使用するDFU: " + path.filename().string() + "  [" +
                                 dfu::pkg_ver_text(r.info) + "]")
                << "\n";
    } else {
        ctx.out << sanitize_utf8("❌ パッケージ検証NG: " + r.message) << "\n"
                << cli_hint_text(check_error(r)) << "\n";
    }
    return r.ok ? 0 : 1;
}

void register_check(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand(
        "check", "Validate a DFU package (exit status 0 when valid, 1 when not)");
    auto o = std::make_shared<CheckOptions>();
    sub->add_option("PACKAGE", o->package, "The DFU package (.zip)")->type_name("FILE")->required();
    sub->callback([&ctx, o] { ctx.status = cmd_check(ctx, *o); });
}

const CommandRegistration kCheck{"check", register_check};

}  // namespace

}  // namespace slm::cli
