#pragma once
// Shared by the live-data commands of solmara-cli (monitor, decode).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/monitor/decode.hpp"

namespace slm::cli {

// A packet as a JSON object with the stream's keys in their order ("p", "a", "g", "m", "q",
// "_seq", "_ms", "_bin"): integers as JSON integers, reals always with a fraction or an
// exponent (2000.0), so that the kind survives.
nlohmann::ordered_json packet_json(const monitor::SensorPacket& p);

// "fb07…" → bytes; nullopt for an odd length or a non-hex digit.
std::optional<ble::Bytes> parse_hex(std::string_view text);

}  // namespace slm::cli
