#include "slm_updater/text.hpp"

namespace slm {

namespace {

// The UTF-8 sequence starting at p[0] (p[0] >= 0x80): its length when well-formed, else 0;
// `good` receives how many bytes of it are a well-formed prefix (at least 1).
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t& good) {
    const unsigned char c = p[0];
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    good = 1;
    if (!len) return 0;
    while (good < len && good < n) {
        const unsigned char d = p[good];
        const bool ok = good == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
        if (!ok) break;
        ++good;
    }
    return good == len ? len : 0;
}

}  // namespace

std::string sanitize_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        if (p[i] == 0) {
            out += kReplacement;
            ++i;
        } else if (p[i] < 0x80) {
            out += static_cast<char>(p[i++]);
        } else if (std::size_t good = 0, len = sequence_at(p + i, s.size() - i, good); len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += kReplacement;  // one replacement per maximal ill-formed prefix
            i += good;
        }
    }
    return out;
}

std::size_t first_invalid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t good = 0;
        const std::size_t len = sequence_at(p + i, s.size() - i, good);
        if (!len) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace slm

namespace slm {

namespace {
std::string time_text(const std::tm& tm, const char* format) {
    char b[128];
    const std::size_t n = std::strftime(b, sizeof b, format, &tm);
    return std::string(b, n);
}
}  // namespace

std::string local_time_text(std::time_t when, const char* format) {
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &when);
#else
    localtime_r(&when, &tm);
#endif
    return time_text(tm, format);
}

std::string utc_time_text(std::time_t when, const char* format) {
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &when);
#else
    gmtime_r(&when, &tm);
#endif
    return time_text(tm, format);
}

}  // namespace slm
