#pragma once
// Decoding of the band's data stream: one notification of the Nordic UART Service's TX
// characteristic becomes its packets, their union and a display text.
//
// Contract: pure functions over the notification's bytes. They keep no state between
// notifications, never read outside the bytes they are given and never throw (short of memory
// exhaustion); whatever cannot be read is dropped or shown as hexadecimal.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace slm::monitor {

inline constexpr std::uint8_t BIN_MAGIC = 0xFB;
inline constexpr std::size_t BIN_FRAME_LEN = 32;
inline constexpr double BIN_ACCEL_SCALE = 8192.0;
inline constexpr double BIN_QUAT_SCALE = 16384.0;

// The sections of the text format, in display order: key and label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SECTION_LABELS{{
    {"p", "筋変位センサ"},
    {"a", "加速度"},
    {"g", "ジャイロ"},
    {"m", "地磁気"},
    {"q", "クォータニオン"},
}};
// Index of a section key in SECTION_LABELS, or -1.
int section_index(std::string_view key);
std::string_view section_label(std::string_view key);  // empty for an unknown key

// An integer or a real; the kind travels with the value.
using Number = std::variant<std::int64_t, double>;
inline bool is_integer(const Number& n) {
    return std::holds_alternative<std::int64_t>(n);
}
double as_double(const Number& n);

// One decoded packet: a map from key to value, with the keys that the stream knows. Sections
// ("p", "a", "g", "m", "q") hold number lists; "_seq" and "_ms" one integer each (binary
// frames); "_bin" the raw bytes of a notification that is neither binary frames nor text.
struct SensorPacket {
    std::array<std::optional<std::vector<Number>>, 5> sections;  // by SECTION_LABELS index
    std::optional<std::uint8_t> seq;                             // "_seq"
    std::optional<std::uint16_t> ms;                             // "_ms"
    std::optional<std::vector<std::uint8_t>> bin;                // "_bin"
    // "_saturated": bit i set when section i holds a value beyond the range of a real, kept as
    // the largest finite value with its sign.
    std::uint8_t saturated = 0;

    bool empty() const;
    // The keys present, sections first in SECTION_LABELS order, then "_seq", "_ms", "_bin",
    // "_saturated".
    std::vector<std::string_view> keys() const;
    // The section's list, or null when the packet lacks the key (also for non-section keys).
    const std::vector<Number>* section(std::string_view key) const;
    // Key by key: every key of `later` replaces this packet's value (a section with its
    // saturation bit).
    void merge(const SensorPacket& later);
    bool operator==(const SensorPacket&) const = default;
};

// What one notification gives.
struct Decoded {
    SensorPacket merged;
    std::string display;  // UTF-8 (bytes above 0x7F of text shown as U+FFFD)
    std::vector<SensorPacket> packets;
};

// One 32-byte frame (the marker byte is not looked at).
SensorPacket parse_binary_frame(std::span<const std::uint8_t, BIN_FRAME_LEN> frame);
// One text packet without its "&"; empty when it names no section. Every number the grammar
// allows is kept: an integer beyond 64 bits as a real, a real below the smallest subnormal as
// 0.0 (with its sign), one beyond the largest finite real as that value with its sign and the
// section's saturation bit set.
SensorPacket parse_packet(std::string_view text);
// True when at least 85 % of the bytes are printable ASCII (tab, LF, CR, 32–126).
bool _is_ascii_text(std::span<const std::uint8_t> bytes);
// Classifies and decodes one notification.
Decoded decode_notification(std::span<const std::uint8_t> bytes);

// Consumer of decoded notifications: (merged, display text, packets).
using PacketFn =
    std::function<void(const SensorPacket&, const std::string&, const std::vector<SensorPacket>&)>;

// The TX notification handler: decodes and calls `on_packet` exactly once per notification,
// on the calling (worker) thread. An error raised by `on_packet` is dropped. (The type is
// ble::NotifyFn, spelled out so that the decoder needs no BLE header.)
std::function<void(std::uint16_t handle, std::span<const std::uint8_t> value)>
make_notification_handler(PacketFn on_packet);

// Number texts of the views: a real in its shortest form that reads back as the same value
// ("1.5", "2.0"; exponent form where that is shorter), an integer in decimal.
std::string format_number(const Number& n);
// A real with exactly two decimals, an integer in decimal.
std::string format_number_fixed2(const Number& n);

}  // namespace slm::monitor
