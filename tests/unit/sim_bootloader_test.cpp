// The simulated band's bootloader as a DFU controller sees it: control-point requests in,
// responses out, packets in, receipts out. No I/O.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_test_init_packet.hpp"
#include "slm_updater/ble/sim/bootloader.hpp"
#include "slm_updater/ble/sim/bootloader_init_packet.hpp"

namespace sim_bootloader_test {

using namespace slm::ble::sim;
using B = std::vector<std::uint8_t>;

using namespace slm::testing::sim_init;

B make_image(std::size_t n, std::uint8_t seed = 7) {
    B img(n);
    for (std::size_t i = 0; i < n; ++i) img[i] = std::uint8_t(i * 31 + seed + (i >> 8));
    return img;
}

std::uint32_t crc(const B& b, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, b.size());
    return std::uint32_t(::crc32(0, b.data() + from, uInt(to - from)));
}

B u32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
B cat(B a, const B& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SimBootloader : public ::testing::Test {
  protected:
    BootloaderSettings settings;
    std::uint32_t installed_version = 1;
    std::unique_ptr<DfuBootloader> bl;
    B image = make_image(2 * 4096 + 100);

    DfuBootloader& dfu() {
        if (!bl) bl = std::make_unique<DfuBootloader>(settings, installed_version);
        return *bl;
    }
    B cp(B req) { return dfu().control_point(req); }
    B select(std::uint8_t t) { return cp({0x06, t}); }
    B create(std::uint8_t t, std::uint32_t size) { return cat({0x01, t}, u32(size)); }
    B do_create(std::uint8_t t, std::uint32_t size) { return cp(create(t, size)); }
    B execute() { return cp({0x04}); }
    B calc_crc() { return cp({0x03}); }
    // Writes `data` in packets of `chunk`; returns the receipts.
    std::vector<B> send(const B& data, std::size_t from, std::size_t to, std::size_t chunk = 20) {
        std::vector<B> receipts;
        for (std::size_t at = from; at < to; at += chunk) {
            const std::size_t n = std::min(chunk, to - at);
            auto r = dfu().packet(std::span(data).subspan(at, n));
            if (r) receipts.push_back(*r);
        }
        return receipts;
    }
    Init good_init() {
        Init i;
        i.app_size = std::uint32_t(image.size());
        i.hash = reversed_sha(image);
        return i;
    }
    // Transfers and executes an init packet; returns the Execute response.
    B send_init(const B& pkt) {
        EXPECT_EQ(do_create(1, std::uint32_t(pkt.size())), (B{0x60, 0x01, 0x01}));
        send(pkt, 0, pkt.size());
        return execute();
    }
    void init_ok() { ASSERT_EQ(send_init(init_packet(good_init())), (B{0x60, 0x04, 0x01})); }
    // Creates, fills and executes data object k (0-based).
    B data_object(std::size_t k) {
        const std::size_t from = k * 4096, to = std::min(image.size(), from + 4096);
        EXPECT_EQ(do_create(2, std::uint32_t(to - from)), (B{0x60, 0x01, 0x01}));
        send(image, from, to, 244);
        return execute();
    }
};

const B OK_CREATE{0x60, 0x01, 0x01}, OK_EXEC{0x60, 0x04, 0x01};

TEST(SimSha256, KnownVectors) {
    auto hex = [](const Sha256Digest& d) {
        std::string s;
        char buf[3];
        for (auto b : d) std::snprintf(buf, sizeof buf, "%02x", b), s += buf;
        return s;
    };
    const std::string abc = "abc";
    EXPECT_EQ(hex(sha256(B(abc.begin(), abc.end()))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256(B{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(sha256(B(two.begin(), two.end()))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F(SimBootloader, SelectReportsMaxSizesAndProgress) {
    settings.command_max_size = 256;
    EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(256)), cat(u32(0), u32(0))));
    EXPECT_EQ(select(2), cat(cat(B{0x60, 0x06, 0x01}, u32(4096)), cat(u32(0), u32(0))));
    const B pkt = init_packet(good_init());
    ASSERT_EQ(send_init(pkt), OK_EXEC);
    EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(256)),
                             cat(u32(std::uint32_t(pkt.size())), u32(crc(pkt)))));
    // Data: offset and CRC run across objects from the image's first byte, partial included.
    ASSERT_EQ(data_object(0), OK_EXEC);
    ASSERT_EQ(do_create(2, 4096), OK_CREATE);
    send(image, 4096, 4096 + 1000);
    EXPECT_EQ(select(2),
              cat(cat(B{0x60, 0x06, 0x01}, u32(4096)), cat(u32(5096), u32(crc(image, 0, 5096)))));
    EXPECT_EQ(calc_crc(), cat(B{0x60, 0x03, 0x01}, cat(u32(5096), u32(crc(image, 0, 5096)))));
    // An unknown object type.
    EXPECT_EQ(select(3), (B{0x60, 0x06, 0x05}));
}

TEST_F(SimBootloader, CreateCommandObject) {
    struct Row {
        std::uint32_t max, size;
        B want;
    } rows[] = {
        {512, 0, {0x60, 0x01, 0x03}},   {512, 513, {0x60, 0x01, 0x04}},
        {512, 512, {0x60, 0x01, 0x01}}, {512, 1, {0x60, 0x01, 0x01}},
        {256, 257, {0x60, 0x01, 0x04}}, {256, 256, {0x60, 0x01, 0x01}},
    };
    for (const auto& r : rows) {
        settings.command_max_size = r.max;
        bl.reset();
        EXPECT_EQ(do_create(1, r.size), r.want) << "max " << r.max << " size " << r.size;
    }
}

TEST_F(SimBootloader, CreateCommandDropsEarlierProgress) {
    init_ok();
    ASSERT_EQ(data_object(0), OK_EXEC);
    ASSERT_EQ(do_create(1, 10), OK_CREATE);
    EXPECT_FALSE(dfu().init_command_valid());
    EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(512)), cat(u32(0), u32(0))));
    EXPECT_EQ(select(2), cat(cat(B{0x60, 0x06, 0x01}, u32(4096)), cat(u32(0), u32(0))));
    EXPECT_EQ(do_create(2, 4096), (B{0x60, 0x01, 0x08}));  // no valid init packet any more
}

TEST_F(SimBootloader, CreateDataObject) {
    // image: 8292 bytes = 2 full objects + 100.
    EXPECT_EQ(do_create(2, 4096), (B{0x60, 0x01, 0x08})) << "before an init packet";
    init_ok();
    struct Row {
        std::uint32_t size;
        std::uint8_t result;
    } at_start[] = {
        {0, 0x03},     // empty
        {4000, 0x03},  // short, but not the last object
        {5000, 0x03},  // neither a whole page nor the last object
        {8192, 0x04},  // whole pages, above the maximum
        {4096, 0x01},
    };
    for (const auto& r : at_start)
        EXPECT_EQ(do_create(2, r.size), (B{0x60, 0x01, r.result})) << "size " << r.size;
    send(image, 0, 4096, 244);
    ASSERT_EQ(execute(), OK_EXEC);
    ASSERT_EQ(data_object(1), OK_EXEC);
    struct Row2 {
        std::uint32_t size;
        std::uint8_t result;
    } at_end[] = {
        {4096, 0x08},  // beyond the declared image size
        {101, 0x03},   // not a page and not ending at the image size
        {99, 0x03},
        {100, 0x01},  // the last object
    };
    for (const auto& r : at_end)
        EXPECT_EQ(do_create(2, r.size), (B{0x60, 0x01, r.result})) << "size " << r.size;
}

TEST_F(SimBootloader, CreateRewindsToLastExecutedBoundary) {
    init_ok();
    ASSERT_EQ(data_object(0), OK_EXEC);
    ASSERT_EQ(do_create(2, 4096), OK_CREATE);
    send(image, 4096, 4096 + 2000, 244);
    ASSERT_EQ(dfu().data_offset(), 6096u);
    ASSERT_EQ(do_create(2, 4096), OK_CREATE);
    EXPECT_EQ(select(2),
              cat(cat(B{0x60, 0x06, 0x01}, u32(4096)), cat(u32(4096), u32(crc(image, 0, 4096)))));
    // The object is then sent again from its start and accepted whole.
    send(image, 4096, 8192, 244);
    EXPECT_EQ(execute(), OK_EXEC);
    EXPECT_EQ(calc_crc(), cat(B{0x60, 0x03, 0x01}, cat(u32(8192), u32(crc(image, 0, 8192)))));
}

TEST_F(SimBootloader, ExecuteRules) {
    struct Case {
        const char* name;
        bool reexecute_succeeds;
        std::uint8_t reexec_result;
    } cases[] = {{"SDK 15.3+", true, 0x01}, {"older SDK", false, 0x08}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.reexecute_succeeds = c.reexecute_succeeds;
        bl.reset();
        const B pkt = init_packet(good_init());
        // Command object: right after Create, short, whole, again.
        ASSERT_EQ(do_create(1, std::uint32_t(pkt.size())), OK_CREATE);
        EXPECT_EQ(execute(), (B{0x60, 0x04, 0x08}));
        send(pkt, 0, pkt.size() - 1);
        EXPECT_EQ(execute(), (B{0x60, 0x04, 0x08}));
        send(pkt, pkt.size() - 1, pkt.size());
        EXPECT_EQ(execute(), OK_EXEC);
        EXPECT_EQ(execute(), (B{0x60, 0x04, c.reexec_result}));
        EXPECT_TRUE(dfu().init_command_valid());
        // Data object: the same rules; a repeated Execute changes nothing.
        select(2);
        ASSERT_EQ(do_create(2, 4096), OK_CREATE);
        EXPECT_EQ(execute(), (B{0x60, 0x04, 0x08}));
        send(image, 0, 4000, 244);
        EXPECT_EQ(execute(), (B{0x60, 0x04, 0x08}));
        send(image, 4000, 4096, 244);
        EXPECT_EQ(execute(), OK_EXEC);
        EXPECT_EQ(execute(), (B{0x60, 0x04, c.reexec_result}));
        EXPECT_EQ(dfu().data_executed_offset(), 4096u);
        EXPECT_EQ(dfu().data_offset(), 4096u);
        EXPECT_FALSE(dfu().outcome());
    }
}

TEST_F(SimBootloader, PacketReceipts) {
    const B pkt = init_packet(good_init());
    ASSERT_EQ(cp({0x02, 0x02, 0x00}), (B{0x60, 0x02, 0x01}));
    ASSERT_EQ(do_create(1, std::uint32_t(pkt.size())), OK_CREATE);
    // Command packets of 10 bytes: a receipt after every second one, with offset and CRC.
    auto rs = send(pkt, 0, 40, 10);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0], cat(B{0x60, 0x03, 0x01}, cat(u32(20), u32(crc(pkt, 0, 20)))));
    EXPECT_EQ(rs[1], cat(B{0x60, 0x03, 0x01}, cat(u32(40), u32(crc(pkt, 0, 40)))));
    // The counter restarts with Create: one packet, Create, one packet → no receipt yet.
    EXPECT_TRUE(send(pkt, 0, 10, 10).empty());
    ASSERT_EQ(do_create(1, std::uint32_t(pkt.size())), OK_CREATE);
    EXPECT_TRUE(send(pkt, 0, 10, 10).empty());
    EXPECT_EQ(send(pkt, 10, 20, 10).size(), 1u);
    // PRN 0 switches receipts off.
    ASSERT_EQ(cp({0x02, 0x00, 0x00}), (B{0x60, 0x02, 0x01}));
    EXPECT_TRUE(send(pkt, 20, pkt.size(), 1).empty());
}

TEST_F(SimBootloader, WriteBeyondTheObjectIsRefused) {
    init_ok();
    ASSERT_EQ(cp({0x02, 0x03, 0x00}), (B{0x60, 0x02, 0x01}));
    ASSERT_EQ(do_create(2, 4096), OK_CREATE);
    send(image, 0, 4000, 200);  // 20 packets: receipts after 3, 6, …, 18; two counted since
    // 96 bytes fit; a 200-byte packet does not: refused and not stored. The receipt it
    // falls on carries the failure and no offset.
    auto r = dfu().packet(std::span(image).subspan(4000, 200));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (B{0x60, 0x03, 0x03}));
    EXPECT_EQ(calc_crc(), cat(B{0x60, 0x03, 0x01}, cat(u32(4000), u32(crc(image, 0, 4000)))));
    EXPECT_EQ(execute(), (B{0x60, 0x04, 0x08}));
    send(image, 4000, 4096, 96);
    EXPECT_EQ(execute(), OK_EXEC);
}

TEST_F(SimBootloader, InitPacketChecks) {
    struct Case {
        const char* name;
        void (*edit)(Init&, BootloaderSettings&, std::uint32_t& installed);
        B want;
    } cases[] = {
        {"valid", [](Init&, BootloaderSettings&, std::uint32_t&) {}, OK_EXEC},
        {"signed", [](Init& i, BootloaderSettings&, std::uint32_t&) { i.is_signed = true; },
         OK_EXEC},
        {"signed with the bootloader's key",
         [](Init& i, BootloaderSettings& s, std::uint32_t&) {
             i.is_signed = true;
             i.key = {'b', 'a', 'n', 'd'};
             s.signing_key = i.key;
         },
         OK_EXEC},
        {"signed with another key",
         [](Init& i, BootloaderSettings& s, std::uint32_t&) {
             i.is_signed = true;
             i.key = {'o', 't', 'h', 'e', 'r'};
             s.signing_key = {'b', 'a', 'n', 'd'};
         },
         {0x60, 0x04, 0x0B, 0x0C}},
        {"packed sd_req",
         [](Init& i, BootloaderSettings&, std::uint32_t&) {
             i.sd_req = {0x00AF, 0x0101};
             i.packed_sd_req = true;
         },
         OK_EXEC},
        {"any SoftDevice",
         [](Init& i, BootloaderSettings&, std::uint32_t&) { i.sd_req = {0xFFFE}; }, OK_EXEC},
        {"wrong hw_version",
         [](Init& i, BootloaderSettings&, std::uint32_t&) { i.hw_version = 51; },
         {0x60, 0x04, 0x0B, 0x06}},
        {"hw check off",
         [](Init& i, BootloaderSettings& s, std::uint32_t&) {
             i.hw_version = 51;
             s.check_hw_version = false;
         },
         OK_EXEC},
        {"sd_req not met",
         [](Init& i, BootloaderSettings&, std::uint32_t&) {
             i.sd_req = {0x00A8, 0x00AF};
         },
         {0x60, 0x04, 0x0B, 0x07}},
        {"other SoftDevice on the band",
         [](Init&, BootloaderSettings& s, std::uint32_t&) { s.softdevice_id = 0x00CB; },
         {0x60, 0x04, 0x0B, 0x07}},
        {"sd check off",
         [](Init& i, BootloaderSettings& s, std::uint32_t&) {
             i.sd_req = {0x00A8};
             s.check_sd_req = false;
         },
         OK_EXEC},
        {"downgrade",
         [](Init& i, BootloaderSettings&, std::uint32_t& v) {
             v = 5;
             i.fw_version = 4;
         },
         {0x60, 0x04, 0x0B, 0x05}},
        {"same version",
         [](Init& i, BootloaderSettings&, std::uint32_t& v) {
             v = 5;
             i.fw_version = 5;
         },
         OK_EXEC},
        {"downgrade allowed",
         [](Init& i, BootloaderSettings& s, std::uint32_t& v) {
             v = 5;
             i.fw_version = 4;
             s.check_fw_version = false;
         },
         OK_EXEC},
        {"unsigned where a signature is required",
         [](Init&, BootloaderSettings& s, std::uint32_t&) { s.require_signature = true; },
         {0x60, 0x04, 0x0B, 0x08}},
        {"CRC hash",
         [](Init& i, BootloaderSettings&, std::uint32_t&) { i.hash_type = 1; },
         {0x60, 0x04, 0x0B, 0x09}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings = {};
        installed_version = 1;
        Init init = good_init();
        c.edit(init, settings, installed_version);
        bl.reset();
        EXPECT_EQ(send_init(init_packet(init)), c.want);
        const bool ok = c.want == OK_EXEC;
        EXPECT_EQ(dfu().init_command_valid(), ok);
        // A refused init packet is cleared: the controller starts over with a new one.
        if (!ok) {
            EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(512)), cat(u32(0), u32(0))));
            EXPECT_EQ(do_create(2, 4096), (B{0x60, 0x01, 0x08}));
        }
    }
}

TEST_F(SimBootloader, MalformedInitPacketIsInvalidObject) {
    const B good = init_packet(good_init());
    B truncated(good.begin(), good.end() - 5);
    B garbage(40, 0xFF);
    B group_wire{0x0B, 0x0C};  // start/end group: not in this format
    B no_init;                 // a Command without its InitCommand
    {
        B cmd;
        num(cmd, 1, 1);
        len(no_init, 1, cmd);
    }
    for (const B& pkt : {truncated, garbage, group_wire, no_init}) {
        bl.reset();
        EXPECT_EQ(send_init(pkt), (B{0x60, 0x04, 0x05}));
        EXPECT_FALSE(dfu().init_command_valid());
    }
}

TEST_F(SimBootloader, FinalExecuteChecksHashStoredReversed) {
    struct Case {
        const char* name;
        bool reverse;
        B want;
        bool ok;
    } cases[] = {{"reversed (as Nordic's tools write it)", true, OK_EXEC, true},
                 {"digest order", false, {0x60, 0x04, 0x0B, 0x0C}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bl.reset();
        Init init = good_init();
        if (!c.reverse) {
            auto d = sha256(image);
            init.hash.assign(d.begin(), d.end());
        }
        ASSERT_EQ(send_init(init_packet(init)), OK_EXEC);
        ASSERT_EQ(data_object(0), OK_EXEC);
        ASSERT_EQ(data_object(1), OK_EXEC);
        EXPECT_FALSE(dfu().outcome());
        EXPECT_EQ(data_object(2), c.want);
        ASSERT_TRUE(dfu().outcome());
        EXPECT_EQ(dfu().outcome()->ok, c.ok);
        EXPECT_EQ(dfu().outcome()->image, image);
        EXPECT_EQ(dfu().outcome()->fw_version, 2u);
    }
}

TEST_F(SimBootloader, CorruptedImageFailsPostValidation) {
    init_ok();
    B bad = image;
    bad[5000] ^= 0x01;
    std::swap(bad, image);
    ASSERT_EQ(data_object(0), OK_EXEC);
    ASSERT_EQ(data_object(1), OK_EXEC);  // CRC checks are the controller's business
    EXPECT_EQ(data_object(2), (B{0x60, 0x04, 0x0B, 0x0C}));
    EXPECT_FALSE(dfu().outcome()->ok);
}

TEST_F(SimBootloader, ProgressOfTheImageIsLostWithTheLink) {
    const B pkt = init_packet(good_init());
    ASSERT_EQ(send_init(pkt), OK_EXEC);
    ASSERT_EQ(data_object(0), OK_EXEC);
    ASSERT_EQ(do_create(2, 4096), OK_CREATE);
    send(image, 4096, 5000, 244);
    dfu().link_lost();
    EXPECT_TRUE(dfu().init_command_valid());
    EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(512)),
                             cat(u32(std::uint32_t(pkt.size())), u32(crc(pkt)))));
    EXPECT_EQ(select(2), cat(cat(B{0x60, 0x06, 0x01}, u32(4096)), cat(u32(0), u32(0))));
    // Receipts are off again until Set PRN.
    ASSERT_EQ(do_create(2, 4096), OK_CREATE);
    // The image is sent again from its start and completes.
    send(image, 0, 4096, 244);
    ASSERT_EQ(execute(), OK_EXEC);
    ASSERT_EQ(data_object(1), OK_EXEC);
    EXPECT_EQ(data_object(2), OK_EXEC);
    EXPECT_TRUE(dfu().outcome()->ok);
}

TEST_F(SimBootloader, SettingsPageSurvivesALostLinkAndARestart) {
    // With progress saved in flash the executed image objects survive as well; without it
    // (Nordic's default) only the executed init packet does.
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved);
        settings.save_progress_in_flash = saved;
        auto page = std::make_shared<DfuSettingsPage>();
        bl = std::make_unique<DfuBootloader>(settings, installed_version, page);
        const B pkt = init_packet(good_init());
        ASSERT_EQ(send_init(pkt), OK_EXEC);
        ASSERT_EQ(data_object(0), OK_EXEC);
        ASSERT_EQ(do_create(2, 4096), OK_CREATE);
        send(image, 4096, 5000, 244);  // an object left half way

        const B cmd_state = cat(cat(B{0x60, 0x06, 0x01}, u32(512)),
                                cat(u32(std::uint32_t(pkt.size())), u32(crc(pkt))));
        const std::uint32_t kept = saved ? 4096 : 0;
        const B data_state = cat(cat(B{0x60, 0x06, 0x01}, u32(4096)),
                                 cat(u32(kept), u32(kept ? crc(image, 0, kept) : 0)));
        dfu().link_lost();
        EXPECT_EQ(select(1), cmd_state);
        EXPECT_EQ(select(2), data_state);
        // A power cycle: a new bootloader run on the same page.
        bl = std::make_unique<DfuBootloader>(settings, installed_version, page);
        EXPECT_TRUE(dfu().init_command_valid());
        EXPECT_EQ(select(1), cmd_state);
        EXPECT_EQ(select(2), data_state);
        // The update goes on from there and completes; then the page is empty.
        for (std::size_t k = kept / 4096; k < 3; ++k) ASSERT_EQ(data_object(k), OK_EXEC) << k;
        EXPECT_TRUE(dfu().outcome()->ok);
        bl = std::make_unique<DfuBootloader>(settings, installed_version, page);
        EXPECT_FALSE(dfu().init_command_valid());
        EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(512)), cat(u32(0), u32(0))));
    }
}

TEST_F(SimBootloader, NewInitPacketReplacesTheStoredOneOnlyOnceExecuted) {
    auto page = std::make_shared<DfuSettingsPage>();
    bl = std::make_unique<DfuBootloader>(settings, installed_version, page);
    const B old_pkt = init_packet(good_init());
    ASSERT_EQ(send_init(old_pkt), OK_EXEC);
    // Another package's init packet, interrupted before its Execute: the old one comes back.
    Init other = good_init();
    other.fw_version = 9;
    const B new_pkt = init_packet(other);
    ASSERT_EQ(do_create(1, std::uint32_t(new_pkt.size())), OK_CREATE);
    send(new_pkt, 0, new_pkt.size());
    dfu().link_lost();
    EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(512)),
                             cat(u32(std::uint32_t(old_pkt.size())), u32(crc(old_pkt)))));
    // Executed, it replaces the old one for good.
    ASSERT_EQ(send_init(new_pkt), OK_EXEC);
    bl = std::make_unique<DfuBootloader>(settings, installed_version, page);
    EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(512)),
                             cat(u32(std::uint32_t(new_pkt.size())), u32(crc(new_pkt)))));
}

TEST_F(SimBootloader, PartialInitPacketIsLostWithTheLink) {
    const B pkt = init_packet(good_init());
    ASSERT_EQ(do_create(1, std::uint32_t(pkt.size())), OK_CREATE);
    send(pkt, 0, 20);
    dfu().link_lost();
    EXPECT_EQ(select(1), cat(cat(B{0x60, 0x06, 0x01}, u32(512)), cat(u32(0), u32(0))));
}

TEST_F(SimBootloader, UnknownOrShortRequests) {
    EXPECT_EQ(cp({0x55}), (B{0x60, 0x55, 0x02}));
    EXPECT_EQ(cp({0x01, 0x01, 0x10}), (B{0x60, 0x01, 0x03}));  // Create without a size
    EXPECT_EQ(cp({0x02, 0x08}), (B{0x60, 0x02, 0x03}));        // PRN without its second byte
    EXPECT_EQ(cp({0x06}), (B{0x60, 0x06, 0x03}));
    EXPECT_EQ(do_create(7, 16), (B{0x60, 0x01, 0x05}));  // unknown object type
    EXPECT_EQ(calc_crc(), (B{0x60, 0x03, 0x05}));        // … stays selected
    EXPECT_EQ(execute(), (B{0x60, 0x04, 0x05}));
}

TEST(SimInitPacket, EncoderOfTheSimulatorRoundTrips) {
    const B img = make_image(3000);
    const InitCommand c = init_command_for(img, 9, 52, {0x0101, 0xFFFE});
    auto p = decode_init_packet(encode_init_packet(c));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->is_signed);
    EXPECT_EQ(p->init.fw_version, 9u);
    EXPECT_EQ(p->init.sd_req, (std::vector<std::uint32_t>{0x0101, 0xFFFE}));
    EXPECT_EQ(p->init.app_size, 3000u);
    EXPECT_EQ(p->init.hash, reversed_sha(img));
}

// A SoftDevice of `sd` bytes (its information structure naming `fwid` and `version`) followed
// by a bootloader of `bl` bytes.
B system_image(std::size_t sd, std::size_t bl, std::uint16_t fwid, std::uint32_t version) {
    B img = make_image(sd, 3);
    if (sd) write_softdevice_info(img, fwid, version);
    const B boot = make_image(bl, 9);
    img.insert(img.end(), boot.begin(), boot.end());
    return img;
}

// Nordic's rules for a SoftDevice and/or a bootloader (nrf_dfu_ver_validation_check,
// update_data_size_get, the bank check, postvalidate_sd_bl), each checked where the SDK checks
// it: the init packet's Execute, or the final Execute of the image.
TEST_F(SimBootloader, SoftDeviceAndBootloaderRules) {
    const B INVALID_OBJECT{0x60, 0x04, 0x05};
    struct Case {
        const char* name;
        std::uint32_t type;
        B image;
        std::uint32_t sd_size;
        std::function<void(Init&, BootloaderSettings&)> edit;
        B init_answer;   // the init packet's Execute
        B final_answer;  // the image's last Execute (when the init packet was taken)
        bool invalidates_app = false;
    };
    const std::vector<Case> cases = {
        {"SD+BL, new major SoftDevice", 3, system_image(12288, 4096, 0x0102, 8000000), 12288,
         [](Init&, BootloaderSettings&) {}, OK_EXEC, OK_EXEC, true},
        {"SD+BL, same major SoftDevice", 3, system_image(12288, 4096, 0x0102, 7003000), 12288,
         [](Init&, BootloaderSettings&) {}, OK_EXEC, OK_EXEC, false},
        {"SoftDevice alone, same major", 1, system_image(12288, 0, 0x0102, 7003000), 12288,
         [](Init& i, BootloaderSettings&) { i.fw_version = 0xFFFFFFFF; }, OK_EXEC, OK_EXEC},
        // "Major SD update but no BL": the running bootloader may not run on it.
        {"SoftDevice alone, new major", 1, system_image(12288, 0, 0x0102, 8000000), 12288,
         [](Init& i, BootloaderSettings&) { i.fw_version = 0xFFFFFFFF; }, OK_EXEC, INVALID_OBJECT},
        {"SD+BL of another SoftDevice variant", 3, system_image(12288, 4096, 0x0102, 8000000),
         12288, [](Init&, BootloaderSettings& s) { s.softdevice_family = 140; }, OK_EXEC,
         INVALID_OBJECT},
        {"bootloader alone", 2, system_image(0, 6000, 0, 0), 0, [](Init&, BootloaderSettings&) {},
         OK_EXEC, OK_EXEC},
        {"bootloader of the running version",
         2,
         system_image(0, 6000, 0, 0),
         0,
         [](Init&, BootloaderSettings& s) { s.bootloader_version = 2; },
         {0x60, 0x04, 0x0B, 0x05},
         {}},
        {"older bootloader, downgrade checks off",
         3,
         system_image(12288, 4096, 0x0102, 8000000),
         12288,
         [](Init&, BootloaderSettings& s) {
             s.bootloader_version = 5;
             s.check_fw_version = false;
         },
         {0x60, 0x04, 0x0B, 0x05},
         {}},
        {"SD+BL for another running SoftDevice",
         3,
         system_image(12288, 4096, 0x0102, 8000000),
         12288,
         [](Init& i, BootloaderSettings&) { i.sd_req = {0x00CB}; },
         {0x60, 0x04, 0x0B, 0x07},
         {}},
        {"larger than the bank",
         3,
         system_image(12288, 4096, 0x0102, 8000000),
         12288,
         [](Init&, BootloaderSettings& s) { s.bank_size = 12288; },
         {0x60, 0x04, 0x0B, 0x0D},
         {}},
        {"bootloader larger than its area",
         2,
         system_image(0, 6000, 0, 0),
         0,
         [](Init&, BootloaderSettings& s) { s.bootloader_max_size = 4096; },
         {0x60, 0x04, 0x04},
         {}},
        {"unknown type",
         5,
         system_image(0, 6000, 0, 0),
         0,
         [](Init&, BootloaderSettings&) {},
         {0x60, 0x04, 0x0B, 0x04},
         {}},
        {"no SoftDevice magic", 3, system_image(12288, 4096, 0x0102, 8000000), 12288,
         [](Init&, BootloaderSettings&) {}, OK_EXEC, INVALID_OBJECT},
        {"info structure smaller than the SoftDevice", 3,
         system_image(12288, 4096, 0x0102, 8000000), 12288,
         [](Init& i, BootloaderSettings&) { i.sd_size = 16384; }, OK_EXEC, INVALID_OBJECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bl.reset();
        settings = BootloaderSettings{};
        image = c.image;
        if (std::string(c.name) == "no SoftDevice magic") image[SD_INFO_OFFSET + 4] ^= 0xFF;
        Init init = good_init();
        init.app_size = 0;
        init.type = c.type;
        init.sd_size = c.sd_size;
        init.bl_size = static_cast<std::uint32_t>(c.image.size()) - c.sd_size;
        init.hash = reversed_sha(image);
        c.edit(init, settings);
        if (init.sd_size != c.sd_size) {
            // The announced sizes still add up to the image: the bootloader part shrinks.
            init.bl_size = static_cast<std::uint32_t>(image.size()) - init.sd_size;
        }
        ASSERT_EQ(send_init(init_packet(init)), c.init_answer);
        if (c.init_answer != OK_EXEC) {
            // A refused init packet is gone: nothing of an image is taken.
            EXPECT_EQ(select(1), cat(cat({0x60, 0x06, 0x01}, u32(512)), cat(u32(0), u32(0))));
            continue;
        }
        const std::size_t objects = (image.size() + 4095) / 4096;
        for (std::size_t k = 0; k + 1 < objects; ++k) ASSERT_EQ(data_object(k), OK_EXEC);
        EXPECT_EQ(data_object(objects - 1), c.final_answer);
        ASSERT_TRUE(dfu().outcome());
        const auto& o = *dfu().outcome();
        EXPECT_EQ(o.ok, c.final_answer == OK_EXEC);
        EXPECT_EQ(o.type, c.type);
        if (o.ok && c.sd_size) {
            EXPECT_EQ(o.sd_fwid, 0x0102);
        }
        EXPECT_EQ(o.invalidates_app, c.invalidates_app);
    }
}

}  // namespace sim_bootloader_test
