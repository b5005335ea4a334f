// solmara-cli decode HEX...: one notification per argument, decoded as the monitor decodes it.
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/live.hpp"

namespace slm::cli {

std::optional<ble::Bytes> parse_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    ble::Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

namespace {

int cmd_decode(const Context& ctx, const std::vector<std::string>& args) {
    std::ostream& out = ctx.out;
    std::ostream& err = ctx.err;
    std::vector<ble::Bytes> notifications;
    for (const auto& a : args) {
        auto b = parse_hex(a);
        if (!b) {
            err << "not a notification in hexadecimal (an even number of hex digits): "
                << nlohmann::json(a).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
            return 2;
        }
        notifications.push_back(std::move(*b));
    }
    for (const auto& n : notifications) {
        const monitor::Decoded d = monitor::decode_notification(n);
        nlohmann::ordered_json j;
        j["packets"] = nlohmann::ordered_json::array();
        for (const auto& p : d.packets) j["packets"].push_back(packet_json(p));
        j["merged"] = packet_json(d.merged);
        j["display"] = d.display;
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}

void register_decode(CLI::App& app, Context& ctx) {
    CLI::App* sub =
        app.add_subcommand("decode", "Decode notifications given in hexadecimal, one per argument");
    auto args = std::make_shared<std::vector<std::string>>();
    const CLI::Validator hex(
        [](std::string& text) -> std::string {
            if (parse_hex(text)) return {};
            return "not a notification in hexadecimal (an even number of hex digits): " +
                   nlohmann::json(text).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
        },
        "HEX", "hex");
    sub->add_option("HEX", *args, "A notification's bytes in hexadecimal")->required()->check(hex);
    sub->callback([&ctx, args] { ctx.status = cmd_decode(ctx, *args); });
}

const CommandRegistration kDecode{"decode", register_decode};

}  // namespace

}  // namespace slm::cli
