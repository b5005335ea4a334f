#pragma once
// Text helpers shared by the front ends.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace slm {

// Valid UTF-8 copy of arbitrary bytes: every ill-formed sequence (bad lead or continuation
// byte, overlong form, surrogate, beyond U+10FFFF, truncated) becomes U+FFFD. NUL bytes become
// U+FFFD too, since Tk and C strings stop there.
std::string sanitize_utf8(std::string_view bytes);

// Offset of the first ill-formed UTF-8 sequence (NUL counts as well-formed), or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

// A path's bytes as its UTF-8 text (not checked: sanitize before it reaches Tk).
std::string path_text(const std::filesystem::path& p);

// Lower-case hex digits without separators.
std::string hex(std::span<const std::uint8_t> bytes);

// `when` as strftime(3) writes it with `format` (at most 127 bytes), in this computer's time zone
// or in UTC. Any thread.
std::string local_time_text(std::time_t when, const char* format);
std::string utc_time_text(std::time_t when, const char* format);

}  // namespace slm
