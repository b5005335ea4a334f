// Choosing bands among a scan's devices: what counts as a band in each life, the
// strongest-first rule, and the addresses an operator gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm {
namespace bands_test {

dfu::DeviceEntry entry(std::string name, std::string address, std::optional<int> rssi,
                       bool is_dfu = false) {
    dfu::DeviceEntry e;
    e.device = {name, address};
    e.name = std::move(name);
    e.address = std::move(address);
    e.rssi = rssi;
    e.is_dfu = is_dfu;
    return e;
}

// A scan as scan_devices gives it, strongest first: a phone above everything, a band's
// bootloader above the bands, a band advertising a bootloader's record under its own name.
const std::vector<dfu::DeviceEntry> kScan = {
    entry("Pixel 8", "AA:00:00:00:00:01", -40),
    entry("DfuTarg", "C4:00:00:00:00:0B", -45),
    entry("Q7K-05-M221", "C4:00:00:00:00:10", -50),
    entry("Q7K-05-M220", "C4:00:00:00:00:0A", -60),
    entry("Q7K-05-M222", "C4:00:00:00:00:21", -65, true),
    entry("Q7K-05-M223", "C4:00:00:00:00:30", std::nullopt),
    entry("xQ7K-05", "C4:00:00:00:00:40", -30),
};

dfu::BandRequest ask(std::vector<std::string> addresses, dfu::DeviceMode mode, bool all = false,
                     std::optional<int> min_rssi = std::nullopt) {
    dfu::BandRequest r;
    r.addresses = std::move(addresses);
    r.mode = mode;
    r.all = all;
    r.min_rssi = min_rssi;
    return r;
}

std::vector<std::string> addresses(const std::vector<dfu::DeviceEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.address);
    return out;
}

TEST(Bands, WhatCountsAsABandInEachLife) {
    struct Case {
        dfu::DeviceEntry e;
        bool application, bootloader, either;
    };
    const Case cases[] = {
        {entry("Q7K-05-M220", "A", -50), true, false, true},
        {entry("DfuTarg", "B", -50), false, true, true},  // by its name alone
        {entry("Q7K-05-M220", "C", -50, true), false, true, true},
        {entry("(no name)", "D", -50, true), false, true, true},
        {entry("q7k-05-M220", "E", -50), false, false, false},  // the prefix is exact
        {entry("Pixel 8", "F", -50), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e.name + " " + c.e.address);
        EXPECT_EQ(dfu::is_band(c.e, dfu::DeviceMode::application), c.application);
        EXPECT_EQ(dfu::is_band(c.e, dfu::DeviceMode::bootloader), c.bootloader);
        EXPECT_EQ(dfu::is_band(c.e, dfu::DeviceMode::either), c.either);
    }
    EXPECT_TRUE(
        dfu::in_mode(entry("Pixel 8", "F", -50), dfu::DeviceMode::application));  // no prefix asked
}

TEST(Bands, ChoiceWithoutAddressesIsTheStrongestOrEveryBand) {
    struct Case {
        const char* what;
        dfu::BandRequest request;
        std::vector<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"strongest in its application",
         ask({}, dfu::DeviceMode::application),
         {"C4:00:00:00:00:10"}},
        {"strongest in its bootloader",
         ask({}, dfu::DeviceMode::bootloader),
         {"C4:00:00:00:00:0B"}},
        {"strongest of either", ask({}, dfu::DeviceMode::either), {"C4:00:00:00:00:0B"}},
        {"every band, strongest first",
         ask({}, dfu::DeviceMode::either, true),
         {"C4:00:00:00:00:0B", "C4:00:00:00:00:10", "C4:00:00:00:00:0A", "C4:00:00:00:00:21",
          "C4:00:00:00:00:30"}},
        {"every band heard at -60 dBm or more (no RSSI: not heard so)",
         ask({}, dfu::DeviceMode::either, true, -60),
         {"C4:00:00:00:00:0B", "C4:00:00:00:00:10", "C4:00:00:00:00:0A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const dfu::BandChoice got = dfu::choose_bands(kScan, c.request);
        EXPECT_EQ(addresses(got.bands), c.chosen);
        EXPECT_TRUE(got.missing.empty());
    }
    EXPECT_TRUE(dfu::choose_bands({kScan[0]}, ask({}, dfu::DeviceMode::either)).bands.empty());
}

// Addresses given are taken in their order, whatever the device is, in any case, each once;
// those not heard are named.
TEST(Bands, AddressesAreResolvedAsGiven) {
    dfu::BandRequest r;
    r.addresses = {"c4:00:00:00:00:0a", "AA:00:00:00:00:01", "C4:00:00:00:00:99",
                   "C4:00:00:00:00:0A"};
    r.mode = dfu::DeviceMode::application;  // not asked of a device heard at its address
    const dfu::BandChoice got = dfu::choose_bands(kScan, r);
    EXPECT_EQ(addresses(got.bands),
              (std::vector<std::string>{"C4:00:00:00:00:0A", "AA:00:00:00:00:01"}));
    EXPECT_EQ(got.bands[0].name, "Q7K-05-M220");
    EXPECT_EQ(got.missing, std::vector<std::string>{"C4:00:00:00:00:99"});
}

dfu::DeviceEntry held(std::string name, std::string address) {
    dfu::DeviceEntry e = entry(std::move(name), std::move(address), std::nullopt);
    e.is_dfu = e.name == "DfuTarg";
    e.held = true;
    return e;
}

// Where a band named by its address is, whatever its life: the one decision every command and
// the window's re-flash take.
TEST(Bands, ABandNamedByItsAddressIsFoundInWhateverStateItIs) {
    const std::string band = "C0:11:22:33:44:55";
    struct Case {
        const char* what;
        std::vector<dfu::DeviceEntry> found;
        std::string address;
        dfu::BandState state;
        std::string at;  // the entry's address ("" when not heard)
    };
    const std::vector<Case> cases = {
        {"in its application",
         {entry("Q7K-05-M220", band, -50)},
         band,
         dfu::BandState::application,
         band},
        {"its bootloader at the address + 1",
         {entry("Pixel 8", "AA:00:00:00:00:01", -40),
          entry("DfuTarg", "C0:11:22:33:44:56", -50, true)},
         band,
         dfu::BandState::bootloader,
         "C0:11:22:33:44:56"},
        {"its bootloader under this run's name",
         {entry("DFU7F3A-2", "C0:11:22:33:44:56", -50, true)},
         band,
         dfu::BandState::bootloader,
         "C0:11:22:33:44:56"},
        {"named DfuTarg without the DFU service",
         {entry("DfuTarg", "C0:11:22:33:44:56", -50)},
         band,
         dfu::BandState::bootloader,
         "C0:11:22:33:44:56"},
        {"its bootloader at the address itself (bonded)",
         {entry("DfuTarg", band, -50, true)},
         band,
         dfu::BandState::bootloader,
         band},
        {"the last byte wraps, no carry",
         {entry("DfuTarg", "C0:11:22:33:44:00", -50, true),
          entry("DfuTarg", "C0:11:22:33:45:00", -40, true)},
         "C0:11:22:33:44:FF",
         dfu::BandState::bootloader,
         "C0:11:22:33:44:00"},
        {"asked in lower case",
         {entry("DfuTarg", "C0:11:22:33:44:56", -50, true)},
         "c0:11:22:33:44:55",
         dfu::BandState::bootloader,
         "C0:11:22:33:44:56"},
        {"the next band in its application is not this band's bootloader",
         {entry("Q7K-05-M221", "C0:11:22:33:44:56", -50)},
         band,
         dfu::BandState::not_heard,
         ""},
        {"a bootloader at the address - 1 is another band's",
         {entry("DfuTarg", "C0:11:22:33:44:54", -50, true)},
         band,
         dfu::BandState::not_heard,
         ""},
        {"held by another program", {held("Q7K-05-M220", band)}, band, dfu::BandState::held, band},
        {"its bootloader held by another program",
         {held("DfuTarg", "C0:11:22:33:44:56")},
         band,
         dfu::BandState::held,
         "C0:11:22:33:44:56"},
        {"the next band held is not this band",
         {held("Q7K-05-M221", "C0:11:22:33:44:56")},
         band,
         dfu::BandState::not_heard,
         ""},
        {"heard waiting counts before a record held",
         {held("Q7K-05-M220", band), entry("DfuTarg", "C0:11:22:33:44:56", -50, true)},
         band,
         dfu::BandState::bootloader,
         "C0:11:22:33:44:56"},
        {"nothing",
         {entry("Pixel 8", "AA:00:00:00:00:01", -40)},
         band,
         dfu::BandState::not_heard,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const dfu::BandAt got = dfu::locate_band(c.found, c.address);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.entry.address, c.at);
    }
}

// What each command gets for a band that waits in its bootloader or is held: flash takes the
// bootloader, a command that needs the application is told why it has none.
TEST(Bands, EachCommandIsToldWhereTheBandIs) {
    const std::vector<dfu::DeviceEntry> found = {
        entry("Pixel 8", "AA:00:00:00:00:01", -40),
        entry("DfuTarg", "C0:11:22:33:44:56", -50, true),
        held("Q7K-05-M221", "C0:11:22:33:44:60"),
        held("DfuTarg", "C0:11:22:33:44:71"),
    };
    const std::string no_band = "no band found";
    struct Case {
        const char* what;
        std::vector<std::string> asked;
        dfu::DeviceMode mode;
        std::vector<std::string> bands;
        std::vector<std::string> says;             // no_application_band's message holds these
        ErrorCause cause = ErrorCause::not_found;  // and what it tells of the band
    };
    const std::vector<Case> cases = {
        {"flash writes a band waiting in its bootloader",
         {"C0:11:22:33:44:55"},
         dfu::DeviceMode::either,
         {"C0:11:22:33:44:56"},
         {}},
        {"send is told the band waits and that flash writes it",
         {"C0:11:22:33:44:55"},
         dfu::DeviceMode::application,
         {},
         {"C0:11:22:33:44:55 はブートローダで待機中です", "DfuTarg (C0:11:22:33:44:56)",
          "solmara-cli flash PACKAGE --device C0:11:22:33:44:55",
          "the band waits in its bootloader; flash writes it"},
         ErrorCause::in_bootloader},
        {"a band held: who holds it and what frees it",
         {"C0:11:22:33:44:60"},
         dfu::DeviceMode::application,
         {},
         {"Q7K-05-M221 (C0:11:22:33:44:60) は別のプログラムが接続中です",
          "bluetoothctl disconnect C0:11:22:33:44:60", "held connected by another program"},
         ErrorCause::held_elsewhere},
        {"its bootloader held",
         {"C0:11:22:33:44:70"},
         dfu::DeviceMode::either,
         {},
         {"バンド C0:11:22:33:44:70 のブートローダ DfuTarg (C0:11:22:33:44:71)",
          "bluetoothctl disconnect C0:11:22:33:44:71"}},
        {"not heard at all",
         {"C0:11:22:33:44:99"},
         dfu::DeviceMode::application,
         {},
         {"デバイス C0:11:22:33:44:99 はスキャンで見つかりませんでした",
          "(device C0:11:22:33:44:99 was not found in the scan)"}},
        {"no address and no band heard: the band held is named",
         {},
         dfu::DeviceMode::application,
         {},
         {"no band found; Q7K-05-M221 (C0:11:22:33:44:60) は別のプログラムが接続中です"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const dfu::BandRequest r = ask(c.asked, c.mode);
        const dfu::BandChoice got = dfu::choose_bands(found, r);
        EXPECT_EQ(addresses(got.bands), c.bands);
        const auto why = dfu::no_application_band(got, r, no_band);
        if (c.mode == dfu::DeviceMode::application) {
            ASSERT_TRUE(why);
            for (const auto& part : c.says)
                EXPECT_NE(why->message.find(part), std::string::npos) << why->message;
            EXPECT_EQ(why->cause, c.cause);
        } else if (c.bands.empty()) {
            ASSERT_EQ(got.held.size(), 1u);
            const std::string text = dfu::held_message(got.held[0].first, got.held[0].second);
            for (const auto& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << text;
        }
    }
    // Without addresses a held band is never taken, in any mode, alone or with `all`.
    for (dfu::DeviceMode m :
         {dfu::DeviceMode::application, dfu::DeviceMode::bootloader, dfu::DeviceMode::either}) {
        EXPECT_FALSE(dfu::strongest_band({held("Q7K-05-M220", "C0:11:22:33:44:60")}, m));
        EXPECT_TRUE(dfu::choose_bands({held("Q7K-05-M220", "C0:11:22:33:44:60")}, ask({}, m, true))
                        .bands.empty());
    }
    // flash logs where it found the band.
    EXPECT_EQ(dfu::found_waiting_line("C0:11:22:33:44:55", found[1]),
              "バンド C0:11:22:33:44:55 はブートローダで待機中です → DfuTarg (C0:11:22:33:44:56) "
              "に書き込みます (found waiting in its bootloader)");
}

// The window's re-flash takes the failed band's own bootloader, else the strongest.
TEST(Bands, TheReflashTakesTheFailedBandsOwnBootloader) {
    const std::vector<dfu::DeviceEntry> found = {
        entry("DfuTarg", "C0:11:22:33:44:71", -40, true),
        entry("DfuTarg", "C0:11:22:33:44:56", -60, true),
        held("DfuTarg", "C0:11:22:33:44:81"),
    };
    EXPECT_EQ(dfu::reflash_target(found, "c0:11:22:33:44:55")->address, "C0:11:22:33:44:56");
    EXPECT_EQ(dfu::reflash_target(found, "C0:11:22:33:44:56")->address, "C0:11:22:33:44:56");
    EXPECT_EQ(dfu::reflash_target(found, "C0:11:22:33:44:20")->address, "C0:11:22:33:44:71");
    EXPECT_EQ(dfu::reflash_target(found, "C0:11:22:33:44:80")->address, "C0:11:22:33:44:71");
    EXPECT_FALSE(dfu::reflash_target({found[2]}, "C0:11:22:33:44:80"));
}

TEST(Bands, TheWrittenBandIsHeardBackInItsApplication) {
    // Written through its bootloader at …:0B; its application is at …:0A.
    const std::vector<std::string> written = {"c4:00:00:00:00:0b", "c4:00:00:00:00:0a"};
    const auto back = dfu::heard_among(kScan, written, dfu::DeviceMode::application);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, "C4:00:00:00:00:0A");
    EXPECT_FALSE(dfu::heard_among(kScan, {"c4:00:00:00:00:0b"}, dfu::DeviceMode::application));
}

// Where a written band comes back: the window's confirmation and the line's --verify both ask.
TEST(Bands, AWrittenBandComesBackAtItsAddressOrBelowItsBootloader) {
    using V = std::vector<std::string>;
    struct Case {
        const char* address;
        bool in_bootloader;
        V back;
    };
    const Case cases[] = {
        {"C4:00:00:00:00:0A", false, {"c4:00:00:00:00:0a"}},
        {"C4:00:00:00:00:0B", true, {"c4:00:00:00:00:0b", "c4:00:00:00:00:0a"}},
        // The last byte alone goes back: no borrow from the byte before it.
        {"c4:00:00:00:11:00", true, {"c4:00:00:00:11:00", "c4:00:00:00:11:ff"}},
        {"not an address", true, {"not an address"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dfu::come_back_addresses(c.address, c.in_bootloader), c.back) << c.address;
        const dfu::DeviceEntry band = entry("DfuTarg", c.address, -50, c.in_bootloader);
        for (const auto& a : c.back)
            EXPECT_TRUE(dfu::comes_back_at(a, band)) << c.address << " " << a;
    }
    // Picked in its application, the band is not its neighbour one below; a band picked under
    // the bootloader's name but known at its own address (is_dfu unset) is not either.
    EXPECT_FALSE(
        dfu::comes_back_at("C4:00:00:00:00:09", entry("Q7K-05-M220", "C4:00:00:00:00:0A", -50)));
    EXPECT_FALSE(
        dfu::comes_back_at("C4:00:00:00:00:09", entry("DfuTarg", "C4:00:00:00:00:0A", -50)));
    EXPECT_TRUE(
        dfu::comes_back_at("C4:00:00:00:00:0A", entry("Q7K-05-M220", "c4:00:00:00:00:0a", -50)));
}

// On the simulated world: a scan chooses the default band; a band held by another program is
// named at once, without a scan (a discovery that would never end does not matter), and one
// held beside a band heard does not keep the scan going.
TEST(Bands, FindBandsWaitsForNoBandHeldByAnotherProgram) {
    set_time_scale(0.001);
    ble::sim::SimBandOptions a, b;
    a.address = "C0:11:22:33:44:55";
    b.name = "Q7K-05-M221";
    b.address = "C0:11:22:33:44:60";
    auto w = ble::sim::make_world({a, b});
    ble::sim::SimCentral central(w.world);
    AsyncWorker worker;
    auto find = [&](dfu::BandRequest r) {
        TaskHandle h = worker.submit([&central, r] { return dfu::find_bands(central, r, 1e9); });
        EXPECT_TRUE(h.wait_for(std::chrono::seconds(60)));
        return h;
    };
    const TaskHandle scanned = worker.submit([&central] {
        return dfu::find_bands(central, ask({}, dfu::DeviceMode::application), 6.0);
    });
    scanned.wait();
    ASSERT_FALSE(scanned.error());
    ASSERT_EQ(scanned.result<dfu::BandChoice>().bands.size(), 1u);

    w.bands[1]->set_held_by_other(true);
    const TaskHandle beside = find(ask({a.address, b.address}, dfu::DeviceMode::either));
    ASSERT_FALSE(beside.error());
    const auto both = beside.result<dfu::BandChoice>();
    EXPECT_EQ(addresses(both.bands), std::vector<std::string>{a.address});
    ASSERT_EQ(both.held.size(), 1u);
    EXPECT_EQ(both.held[0].second.name, "Q7K-05-M221");

    w.world->set_faults({.discovery_hangs = true});
    const TaskHandle at_once = find(ask({b.address}, dfu::DeviceMode::application));
    ASSERT_FALSE(at_once.error());
    EXPECT_EQ(at_once.result<dfu::BandChoice>().held.at(0).second.address, b.address);
    // An adapter that is off holds nothing.
    w.world->set_faults({.adapter_off = true});
    EXPECT_EQ(
        find(ask({b.address}, dfu::DeviceMode::application)).error().value_or(ErrorValue{}).kind,
        ErrorKind::ble);
    worker.shutdown();
    set_time_scale(1.0);
}

// A scan for given addresses ends once all of them were heard (in any case); one without
// addresses asks for no early end (it must hear every band to know the strongest).
struct ScanRecorder : ble::Central {
    asio::awaitable<std::vector<ble::Advertisement>> discover(double) override {
        co_return std::vector<ble::Advertisement>{};
    }
    asio::awaitable<std::vector<ble::Advertisement>> discover_until(
        double, ble::EnoughHeard enough) override {
        asked = true;
        given = std::move(enough);
        co_return std::vector<ble::Advertisement>{};
    }
    asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice&,
                                                            double) override {
        throw BleError("no link here");
        co_return nullptr;
    }
    std::string describe() const override { return "scan recorder"; }
    bool asked = false;
    ble::EnoughHeard given;
};

TEST(Bands, AScanForAddressesEndsOnceAllWereHeard) {
    auto heard = [](std::vector<std::string> addresses) {
        std::vector<ble::Advertisement> out;
        for (auto& a : addresses) out.push_back({{"", std::move(a)}, "", {}, -50, ""});
        return out;
    };
    AsyncWorker worker;
    ScanRecorder central;
    const dfu::BandRequest two =
        ask({"C4:00:00:00:00:0A", "c4:00:00:00:00:10"}, dfu::DeviceMode::either);
    const dfu::BandRequest none = ask({}, dfu::DeviceMode::either);
    for (const dfu::BandRequest* r : {&two, &none}) {
        central.asked = false;
        central.given = nullptr;
        worker.submit([&central, r] { return dfu::find_bands(central, *r, 6.0); }).wait();
        ASSERT_TRUE(central.asked);
        EXPECT_EQ(static_cast<bool>(central.given), r == &two);
    }
    worker.submit([&central, &two] { return dfu::find_bands(central, two, 6.0); }).wait();
    ASSERT_TRUE(central.given);
    EXPECT_FALSE(central.given(heard({"C4:00:00:00:00:0A", "AA:00:00:00:00:01"})));
    EXPECT_TRUE(central.given(heard({"C4:00:00:00:00:10", "c4:00:00:00:00:0a"})));
    worker.shutdown();

    // The simulated adapter ends its discovery at the first pass that is enough (the hang
    // guard is generous: without the early end this one would take days).
    set_time_scale(0.001);
    auto w = ble::sim::make_default_world();
    ble::sim::SimCentral sim(w.world);
    AsyncWorker sim_worker;
    ble::EnoughHeard band_heard = [](const std::vector<ble::Advertisement>& found) {
        return std::any_of(found.begin(), found.end(), [](const ble::Advertisement& a) {
            return a.device.address == "C4:7A:1E:05:22:0A";
        });
    };
    TaskHandle h = sim_worker.submit([&] { return sim.discover_until(1e9, band_heard); });
    ASSERT_TRUE(h.wait_for(std::chrono::seconds(60)));
    EXPECT_FALSE(h.error());
    sim_worker.shutdown();
    set_time_scale(1.0);
}

}  // namespace bands_test
}  // namespace slm
