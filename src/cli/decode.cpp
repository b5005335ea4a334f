// solmara-cli decode HEX...: one notification per argument, decoded as the monitor decodes it.
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/live.hpp"

namespace slm::cli {

nlohmann::ordered_json packet_json(const monitor::SensorPacket& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < p.sections.size(); ++i) {
        if (!p.sections[i]) continue;
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& n : *p.sections[i]) {
            if (monitor::is_integer(n))
                list.push_back(std::get<std::int64_t>(n));
            else
                list.push_back(std::get<double>(n));  // printed with ".0" when integral
        }
        j[std::string(monitor::SECTION_LABELS[i].first)] = std::move(list);
    }
    if (p.seq) j["_seq"] = *p.seq;
    if (p.ms) j["_ms"] = *p.ms;
    if (p.bin) j["_bin"] = *p.bin;
    return j;
}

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

int cmd_decode(const Options& o, std::ostream& out, std::ostream& err) {
    if (o.positional.empty()) {
        err << "usage: solmara-cli decode HEX...\n";
        return 2;
    }
    std::vector<ble::Bytes> notifications;
    for (const auto& a : o.positional) {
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

}  // namespace slm::cli
