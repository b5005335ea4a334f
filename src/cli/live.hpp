#pragma once
// Shared by the live-data commands of solmara-cli (monitor, decode).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/monitor/decode.hpp"

namespace slm::cli {

// A packet as a JSON object with the stream's keys in their order ("p", "a", "g", "m", "q",
// "_seq", "_ms", "_bin", "_saturated"): integers as JSON integers, reals always with a fraction
// or an exponent (2000.0), so that the kind survives.
nlohmann::ordered_json packet_json(const monitor::SensorPacket& p);

// The keys of the sections that hold a value clamped to the largest finite real, in order.
std::vector<std::string> saturated_keys(const monitor::SensorPacket& p);

// The rows a notification gives a recording: one per packet, or with `per_notification` one row
// of the merged packet, except that binary frames keep a row each (every frame is whole).
// Pointers into the arguments; none for a notification without packets.
std::vector<const monitor::SensorPacket*> recording_rows(
    const monitor::SensorPacket& merged, const std::vector<monitor::SensorPacket>& packets,
    bool per_notification);

// "fb07…" → bytes; nullopt for an odd length or a non-hex digit.
std::optional<ble::Bytes> parse_hex(std::string_view text);

}  // namespace slm::cli
