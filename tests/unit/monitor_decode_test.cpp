// Decoding of the band's notifications: binary frames, text packets and their number grammar,
// other bytes, display texts, and the handler's contract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slm_updater/monitor/decode.hpp"

namespace monitor_decode_test {

using namespace slm::monitor;
using B = std::vector<std::uint8_t>;
using I = std::int64_t;

// The conversion from char keeps the bit pattern, so "\xB2" arrives as the byte 0xB2.
B bytes(std::string_view s) {
    return B(s.begin(), s.end());
}

// A binary frame: marker, seq, muscle 0..13 (+ base), accel and quat raws, ms.
B frame(std::uint8_t seq, std::uint8_t base = 0, std::array<std::int16_t, 3> acc = {0, 0, 0},
        std::array<std::int16_t, 4> quat = {0, 0, 0, 0}, std::uint16_t ms = 0,
        std::uint8_t marker = 0xFB) {
    // A frame has 32 bytes: 2 for marker and seq, 14 muscle, 6 acceleration, 8 quaternion and 2
    // for ms. The sizes expected by the tests below rest on this total.
    B f{marker, seq};
    for (int i = 0; i < 14; ++i) f.push_back(static_cast<std::uint8_t>(base + i));
    auto put = [&](std::int16_t v) {
        f.push_back(static_cast<std::uint8_t>(v & 0xff));
        // Low byte first, then the high byte. Going through uint16_t shifts the plain bit pattern
        // of a negative value: -8192 is 0xE000 and goes out as 00 e0.
        f.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    };
    for (auto v : acc) put(v);
    for (auto v : quat) put(v);
    f.push_back(static_cast<std::uint8_t>(ms & 0xff));
    f.push_back(static_cast<std::uint8_t>(ms >> 8));
    return f;
}

// The number list in a text form that keeps the kind: "1 2 r0.5".
std::string kinds(const std::vector<Number>* v) {
    if (!v) return "<absent>";
    std::string s;
    for (const auto& n : *v) {
        if (!s.empty()) s += " ";
        if (!is_integer(n)) s += 'r';
        s += format_number(n);
    }
    return s;
}

// The expected reals are the raw values over 8192 for acceleration, so 32767 gives
// 3.9998779296875, and over 16384 for the quaternion. These quotients are exact in binary, so
// their texts can be compared.
TEST(MonitorDecode, BinaryFrameLayout) {
    B f = frame(7, 0, {-8192, 4096, 32767}, {16384, -16384, 0, 8192}, 0xBEEF);
    // Index 15 is the 2 header bytes plus muscle 13. The expected 255 shows that muscle bytes are
    // read as unsigned; a signed read would give -1.
    f[15] = 0xFF;  // m13
    const Decoded d = decode_notification(f);
    ASSERT_EQ(d.packets.size(), 1u);
    const SensorPacket& p = d.packets[0];
    EXPECT_EQ(p.keys(), (std::vector<std::string_view>{"p", "a", "q", "_seq", "_ms"}));
    EXPECT_EQ(kinds(p.section("p")), "0 1 2 3 4 5 6 7 8 9 10 11 12 255");
    EXPECT_EQ(kinds(p.section("a")), "r-1.0 r0.5 r3.9998779296875");
    EXPECT_EQ(kinds(p.section("q")), "r1.0 r-1.0 r0.0 r0.5");
    EXPECT_EQ(p.seq, 7);
    EXPECT_EQ(p.ms, 0xBEEF);
    EXPECT_EQ(d.merged, p);
    EXPECT_EQ(d.display.substr(0, 18), "BIN #007  fb 07 00");
    // "BIN #007  " takes 10 characters; 32 bytes as two hex digits each, with a space between,
    // make 32 * 3 - 1 = 95.
    EXPECT_EQ(d.display.size(), 10u + 95u);
    EXPECT_EQ(d.display.substr(d.display.size() - 5), "ef be");
}

// The second frame is found by its position, not by its marker: with 0x00 in the marker's place it
// still decodes.
TEST(MonitorDecode, SeveralFramesPerNotification) {
    for (std::uint8_t second_marker : {std::uint8_t{0xFB}, std::uint8_t{0x00}}) {
        B n = frame(250, 0);
        const B second = frame(251, 100, {1, 2, 3}, {4, 5, 6, 7}, 9, second_marker);
        n.insert(n.end(), second.begin(), second.end());
        const Decoded d = decode_notification(n);
        ASSERT_EQ(d.packets.size(), 2u) << int(second_marker);
        EXPECT_EQ(d.packets[1].seq, 251);
        EXPECT_EQ(d.merged, d.packets[1]);
        EXPECT_EQ(d.display.substr(0, 10), "BIN #250  ");
        EXPECT_EQ(d.display.size(), 105u);  // the first frame only
    }
}

TEST(MonitorDecode, ClassificationEdges) {
    // 40 bytes starting with the marker, mostly unprintable: other bytes, shown whole.
    B forty(40, 0x01);
    // The marker alone does not make a frame, since 40 bytes are not a multiple of 32. None of the
    // bytes is printable either, so the input does not count as text.
    forty[0] = 0xFB;
    Decoded d = decode_notification(forty);
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0].keys(), (std::vector<std::string_view>{"_bin"}));
    EXPECT_EQ(*d.packets[0].bin, forty);
    EXPECT_EQ(d.display.substr(0, 13), "HEX fb 01 01 ");
    EXPECT_EQ(d.display.size(), 4u + 40 * 3 - 1);

    // Empty: other bytes with an empty list.
    d = decode_notification({});
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_TRUE(d.packets[0].bin && d.packets[0].bin->empty());
    EXPECT_EQ(d.display, "HEX ");

    // 20 bytes with 17 printable are text; with 16 they are not.
    B twenty(20, 'x');
    // The limit for text lies between these two shares: 17 of 20 is 85 % and passes, 16 of 20 is
    // 80 % and fails.
    for (int i = 0; i < 3; ++i) twenty[i] = 0x01;
    EXPECT_TRUE(_is_ascii_text(twenty));
    twenty[3] = 0x01;
    EXPECT_FALSE(_is_ascii_text(twenty));
    EXPECT_FALSE(_is_ascii_text({}));
    const B ctl = {'\t', '\n', '\r', ' ', '~'};
    EXPECT_TRUE(_is_ascii_text(ctl));
}

struct TextCase {
    const char* name;
    std::string text;
    std::vector<std::string> packets;  // "key:numbers;key:numbers" per packet
    std::string merged;
};

std::string show(const SensorPacket& p) {
    std::string s;
    for (auto key : p.keys()) {
        if (!s.empty()) s += ";";
        s += std::string(key) + ":" + kinds(p.section(key));
    }
    return s;
}

// Pieces between "&" can become packets, and "+" parts the tokens. A piece without a key, such as
// "4+5", gives no packet. A repeated key appends inside one packet ("a:1 3") but replaces across
// packets in the merged one ("p:9"). In the number case "-0" is the integer 0 and "-.5e1" the real
// -5.0, while "0x10", "1e" and "1.2.3" are dropped whole.
TEST(MonitorDecode, TextPackets) {
    const std::vector<TextCase> cases = {
        {"two packets, line end",
         "+p+1+2+3&+a+0.5+-1+2e3&\r\n",
         {"p:1 2 3", "a:r0.5 -1 r2000.0"},
         "p:1 2 3;a:r0.5 -1 r2000.0"},
        {"two sections in one packet", "+p+1+2+m+3&", {"p:1 2;m:3"}, "p:1 2;m:3"},
        {"unreadable token, no ending", "+p+1+x+2", {"p:1 2"}, "p:1 2"},
        {"tail of a cut packet", "4+5&", {}, ""},
        {"empty section counts", "+p+", {"p:"}, "p:"},
        {"later packet wins", "+p+1&+p+9&", {"p:1", "p:9"}, "p:9"},
        {"key twice appends", "+a+1+q+2+a+3&", {"a:1 3;q:2"}, "a:1 3;q:2"},
        {"number grammar",
         "+g+007+-0+.5+5.+1E-2+ +3 +-.5e1+0x10+12abc+on+1e+--1+.+e5+1.2.3&",
         {"g:7 0 r0.5 r5.0 r0.01 3 r-5.0"},
         "g:7 0 r0.5 r5.0 r0.01 3 r-5.0"},
        {"upper-case key is a value", "+P+1+p+2&", {"p:2"}, "p:2"},
        {"no section at all", "hello&world", {}, ""},
        {"whitespace pieces", " & \r\n &+q+1& ", {"q:1"}, "q:1"},
    };
    for (const auto& c : cases) {
        const Decoded d = decode_notification(bytes(c.text));
        std::vector<std::string> got;
        for (const auto& p : d.packets) got.push_back(show(p));
        EXPECT_EQ(got, c.packets) << c.name;
        EXPECT_EQ(show(d.merged), c.merged) << c.name;
        EXPECT_EQ(d.display, c.text) << c.name;
    }
}

// Every number the grammar allows is kept: beyond 64 bits an integer becomes a real; beyond a
// real's range a value becomes 0.0 (underflow) or the largest finite real, flagged per section.
TEST(MonitorDecode, NumbersBeyondTheirTypesAreKept) {
    // 9223372036854775807 is the largest 64-bit integer; one more is kept as a real. Overflow is
    // judged on the whole value, not on the exponent: 0.01e311 is 1e309 and saturates, 0.0001e312
    // is 1e308 and fits. In the flags, bit 1 belongs to section a and bit 4 to q.
    const struct {
        std::string text;
        std::string values;
        std::uint8_t saturated;
    } cases[] = {
        {"+p+9223372036854775807+-9223372036854775808&", "9223372036854775807 -9223372036854775808",
         0},
        {"+p+9223372036854775808+-9223372036854775809+000000000000000000000000001&",
         "r9223372036854775808.0 r-9223372036854775808.0 1", 0},
        {"+a+1e-400+-1e-400+4.9e-324+0.0000e-99999999999999999999&", "r0.0 r-0.0 r5e-324 r0.0", 0},
        {"+a+1e400&", "r1.7976931348623157e+308", 0b10},
        {"+a+-1.5e999999999999999999999+0.01e311&",
         "r-1.7976931348623157e+308 r1.7976931348623157e+308", 0b10},
        {"+a+0.0001e312&", "r1e+308", 0},
        {"+q+" + std::string(400, '9') + "&", "r1.7976931348623157e+308", 0b10000},
        {"+a+1e400&+a+1&", "1", 0},  // a later section replaces the flagged one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const Decoded d = decode_notification(bytes(c.text));
        ASSERT_FALSE(d.packets.empty());
        const auto& p = d.merged;
        const auto* values = p.section("p")   ? p.section("p")
                             : p.section("a") ? p.section("a")
                                              : p.section("q");
        EXPECT_EQ(kinds(values), c.values);
        EXPECT_EQ(p.saturated, c.saturated);
        EXPECT_EQ(p.keys().back() == "_saturated", c.saturated != 0);
    }
}

// The literal is split after \xB2 because a hex escape would take in the following 2 as well. The
// plain numbers at the end keep the share of printable bytes high: 22 of 24, above the limit for
// text.
TEST(MonitorDecode, HighBytesInTextAreReplacementAndNoNumber) {
    // 0xB2 inside "1?2" and as a lone token: both dropped; shown as U+FFFD.
    B n = bytes(
        "+p+1\xB2"
        "2+\xB3+7+8+9+10+11+12&");
    ASSERT_TRUE(_is_ascii_text(n));
    const Decoded d = decode_notification(n);
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(kinds(d.packets[0].section("p")), "7 8 9 10 11 12");
    EXPECT_EQ(d.display,
              "+p+1\xEF\xBF\xBD"
              "2+\xEF\xBF\xBD+7+8+9+10+11+12&");
}

TEST(MonitorDecode, NumberTexts) {
    EXPECT_EQ(format_number(Number(I{-12})), "-12");
    EXPECT_EQ(format_number(Number(1.5)), "1.5");
    EXPECT_EQ(format_number(Number(2.0)), "2.0");
    EXPECT_EQ(format_number(Number(0.1)), "0.1");
    EXPECT_EQ(format_number(Number(1e21)), "1e+21");
    // The fixed form rounds a real to two places, so -0.999 shows as -1.00; an integer keeps its
    // plain text.
    EXPECT_EQ(format_number_fixed2(Number(-0.999)), "-1.00");
    EXPECT_EQ(format_number_fixed2(Number(I{3})), "3");
}

TEST(MonitorDecode, HandlerCallsOnceAndSwallowsConsumerErrors) {
    int calls = 0;
    std::vector<SensorPacket> seen;
    auto h = make_notification_handler([&](const SensorPacket& merged, const std::string& display,
                                           const std::vector<SensorPacket>& packets) {
        ++calls;
        EXPECT_TRUE(merged.empty());
        EXPECT_EQ(display, "4+5&");
        EXPECT_TRUE(packets.empty());
        // The throw comes last, after the expectations have run on a delivery without packets. The
        // handler must keep the error to itself, and the count of 1 shows that it does not deliver
        // a second time.
        throw std::runtime_error("consumer failed");
    });
    const B tail = bytes("4+5&");
    EXPECT_NO_THROW(h(0x12, tail));
    EXPECT_EQ(calls, 1);
}

}  // namespace monitor_decode_test
