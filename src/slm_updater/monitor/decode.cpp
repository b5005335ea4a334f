#include "slm_updater/monitor/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace slm::monitor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexDigits[] = "0123456789abcdef";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::int16_t le_i16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 0xF]);
    }
}

// A number as read, and whether it was clamped to the largest finite real.
struct Reading {
    Number value;
    bool saturated = false;
};

// A real whose text `t` (already checked against the grammar) is beyond the range of a double:
// the largest finite value with its sign when the text's magnitude is above one, else zero.
Reading out_of_range(std::string_view t) {
    const bool negative = t.starts_with('-');
    std::size_t i = (t.starts_with('-') || t.starts_with('+')) ? 1 : 0;
    // Decimal exponent of the leading non-zero digit: digits before the point, less one, less
    // the digit's index among the mantissa's digits, plus the exponent (which saturates).
    long long before_point = 0, index = 0, leading = -1;
    bool point = false;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] == '.') {
            point = true;
            continue;
        }
        if (!point) ++before_point;
        if (leading < 0 && t[i] != '0') leading = index;
        ++index;
    }
    long long exp = 0;
    if (i < t.size()) {
        ++i;
        const bool exp_negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1'000'000'000LL);
        if (exp_negative) exp = -exp;
    }
    if (leading >= 0 && before_point - 1 - leading + exp > 0) {
        const double big = std::numeric_limits<double>::max();
        return {Number(negative ? -big : big), true};
    }
    return {Number(negative ? -0.0 : 0.0)};
}

// [sign] digits [. digits] [(e|E) [sign] digits], at least one mantissa digit. A value beyond
// the range of a double becomes zero (underflow) or the largest finite value (overflow,
// flagged); nullopt when the text is not that.
std::optional<Reading> read_real(std::string_view t) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    const std::size_t body = i;
    std::size_t mantissa_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // Locale-independent.
    double v = 0;
    const auto r = std::from_chars(t.data() + body, t.data() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range) return out_of_range(t);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return Reading{Number(negative ? -v : v)};
}

// "-" and decimal digits: a 64-bit integer, or a real when it does not fit 64 bits.
std::optional<Reading> read_integer(std::string_view t) {
    std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!is_digit(c)) return std::nullopt;
    std::int64_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range) return read_real(t);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return Reading{Number(v)};
}

std::optional<Reading> read_number(std::string_view t) {
    if (t.find_first_of(".eE") == std::string_view::npos) return read_integer(t);
    return read_real(t);
}

template <class Fn>
void split(std::string_view text, char sep, Fn&& fn) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        fn(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return;
        start = at + 1;
    }
}

}  // namespace

int section_index(std::string_view key) {
    for (std::size_t i = 0; i < SECTION_LABELS.size(); ++i)
        if (SECTION_LABELS[i].first == key) return static_cast<int>(i);
    return -1;
}

std::string_view section_label(std::string_view key) {
    const int i = section_index(key);
    return i < 0 ? std::string_view() : SECTION_LABELS[i].second;
}

double as_double(const Number& n) {
    return is_integer(n) ? static_cast<double>(std::get<std::int64_t>(n)) : std::get<double>(n);
}

// ---- SensorPacket -------------------------------------------------------------------------

bool SensorPacket::empty() const {
    for (const auto& s : sections)
        if (s) return false;
    return !seq && !ms && !bin;
}

std::vector<std::string_view> SensorPacket::keys() const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (sections[i]) out.push_back(SECTION_LABELS[i].first);
    if (seq) out.push_back("_seq");
    if (ms) out.push_back("_ms");
    if (bin) out.push_back("_bin");
    if (saturated) out.push_back("_saturated");
    return out;
}

const std::vector<Number>* SensorPacket::section(std::string_view key) const {
    const int i = section_index(key);
    if (i < 0 || !sections[i]) return nullptr;
    return &*sections[i];
}

void SensorPacket::merge(const SensorPacket& later) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!later.sections[i]) continue;
        sections[i] = later.sections[i];
        const auto bit = static_cast<std::uint8_t>(1u << i);
        saturated = static_cast<std::uint8_t>((saturated & ~bit) | (later.saturated & bit));
    }
    if (later.seq) seq = later.seq;
    if (later.ms) ms = later.ms;
    if (later.bin) bin = later.bin;
}

// ---- decoding -----------------------------------------------------------------------------

SensorPacket parse_binary_frame(std::span<const std::uint8_t, BIN_FRAME_LEN> f) {
    SensorPacket p;
    p.seq = f[1];
    auto& m = p.sections[0].emplace();
    m.reserve(14);
    for (std::size_t i = 0; i < 14; ++i) m.emplace_back(std::int64_t{f[2 + i]});
    auto& a = p.sections[1].emplace();
    a.reserve(3);
    for (std::size_t i = 0; i < 3; ++i) a.emplace_back(le_i16(&f[16 + 2 * i]) / BIN_ACCEL_SCALE);
    auto& q = p.sections[4].emplace();
    q.reserve(4);
    for (std::size_t i = 0; i < 4; ++i) q.emplace_back(le_i16(&f[22 + 2 * i]) / BIN_QUAT_SCALE);
    p.ms = static_cast<std::uint16_t>(f[30] | (f[31] << 8));
    return p;
}

SensorPacket parse_packet(std::string_view text) {
    SensorPacket p;
    int current = -1;
    split(text, '+', [&](std::string_view raw) {
        const std::string_view tok = trim(raw);
        if (tok.empty()) return;
        if (const int k = section_index(tok); k >= 0) {
            current = k;
            if (!p.sections[k]) p.sections[k].emplace();
            return;
        }
        if (current < 0) return;
        if (auto n = read_number(tok)) {
            p.sections[current]->push_back(n->value);
            if (n->saturated) p.saturated |= static_cast<std::uint8_t>(1u << current);
        }
    });
    return p;
}

bool _is_ascii_text(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return false;
    std::size_t printable = 0;
    for (std::uint8_t b : bytes)
        if (b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126)) ++printable;
    return printable * 20 >= bytes.size() * 17;
}

Decoded decode_notification(std::span<const std::uint8_t> bytes) {
    Decoded d;
    if (bytes.size() >= BIN_FRAME_LEN && bytes[0] == BIN_MAGIC &&
        bytes.size() % BIN_FRAME_LEN == 0) {
        d.packets.reserve(bytes.size() / BIN_FRAME_LEN);
        for (std::size_t off = 0; off < bytes.size(); off += BIN_FRAME_LEN)
            d.packets.push_back(parse_binary_frame(bytes.subspan(off).first<BIN_FRAME_LEN>()));
        d.merged = d.packets.back();
        char head[16];
        std::snprintf(head, sizeof head, "BIN #%03u  ", static_cast<unsigned>(bytes[1]));
        d.display.reserve(10 + 95);
        d.display = head;
        append_hex(d.display, bytes.first(BIN_FRAME_LEN));
        return d;
    }
    if (_is_ascii_text(bytes)) {
        d.display.reserve(bytes.size());
        for (std::uint8_t b : bytes) {
            if (b > 0x7F)
                d.display.append(kReplacement);
            else
                d.display.push_back(static_cast<char>(b));
        }
        split(d.display, '&', [&](std::string_view raw) {
            const std::string_view piece = trim(raw);
            if (piece.empty()) return;
            SensorPacket p = parse_packet(piece);
            if (p.empty()) return;
            d.merged.merge(p);
            d.packets.push_back(std::move(p));
        });
        return d;
    }
    SensorPacket p;
    p.bin.emplace(bytes.begin(), bytes.end());
    d.display = "HEX ";
    d.display.reserve(4 + bytes.size() * 3);
    append_hex(d.display, bytes);
    d.merged = p;
    d.packets.push_back(std::move(p));
    return d;
}

std::function<void(std::uint16_t, std::span<const std::uint8_t>)> make_notification_handler(
    PacketFn on_packet) {
    return [on_packet = std::move(on_packet)](std::uint16_t, std::span<const std::uint8_t> value) {
        try {
            const Decoded d = decode_notification(value);
            on_packet(d.merged, d.display, d.packets);
        } catch (...) {
            // One bad notification (or consumer) never ends the session.
        }
    };
}

// ---- number texts -------------------------------------------------------------------------

std::string format_number(const Number& n) {
    if (is_integer(n)) return std::to_string(std::get<std::int64_t>(n));
    const double v = std::get<double>(n);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string format_number_fixed2(const Number& n) {
    if (is_integer(n)) return std::to_string(std::get<std::int64_t>(n));
    char buf[400];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, std::get<double>(n), std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

}  // namespace slm::monitor
