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

DeviceEntry entry(std::string name, std::string address, std::optional<int> rssi,
                  bool is_dfu = false) {
    DeviceEntry e;
    e.device = {name, address};
    e.name = std::move(name);
    e.address = std::move(address);
    e.rssi = rssi;
    e.is_dfu = is_dfu;
    return e;
}

// A scan as scan_devices gives it, strongest first: a phone above everything, a band's
// bootloader above the bands, a band advertising a bootloader's record under its own name.
const std::vector<DeviceEntry> kScan = {
    entry("Pixel 8", "AA:00:00:00:00:01", -40),
    entry("DfuTarg", "C4:00:00:00:00:0B", -45),
    entry("Q7K-05-M221", "C4:00:00:00:00:10", -50),
    entry("Q7K-05-M220", "C4:00:00:00:00:0A", -60),
    entry("Q7K-05-M222", "C4:00:00:00:00:21", -65, true),
    entry("Q7K-05-M223", "C4:00:00:00:00:30", std::nullopt),
    entry("xQ7K-05", "C4:00:00:00:00:40", -30),
};

BandRequest ask(std::vector<std::string> addresses, DeviceMode mode, bool all = false,
                std::optional<int> min_rssi = std::nullopt) {
    BandRequest r;
    r.addresses = std::move(addresses);
    r.mode = mode;
    r.all = all;
    r.min_rssi = min_rssi;
    return r;
}

std::vector<std::string> addresses(const std::vector<DeviceEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.address);
    return out;
}

TEST(Bands, WhatCountsAsABandInEachLife) {
    struct Case {
        DeviceEntry e;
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
        EXPECT_EQ(is_band(c.e, DeviceMode::application), c.application);
        EXPECT_EQ(is_band(c.e, DeviceMode::bootloader), c.bootloader);
        EXPECT_EQ(is_band(c.e, DeviceMode::either), c.either);
    }
    EXPECT_TRUE(in_mode(entry("Pixel 8", "F", -50), DeviceMode::application));  // no prefix asked
}

TEST(Bands, ChoiceWithoutAddressesIsTheStrongestOrEveryBand) {
    struct Case {
        const char* what;
        BandRequest request;
        std::vector<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"strongest in its application", ask({}, DeviceMode::application), {"C4:00:00:00:00:10"}},
        {"strongest in its bootloader", ask({}, DeviceMode::bootloader), {"C4:00:00:00:00:0B"}},
        {"strongest of either", ask({}, DeviceMode::either), {"C4:00:00:00:00:0B"}},
        {"every band, strongest first",
         ask({}, DeviceMode::either, true),
         {"C4:00:00:00:00:0B", "C4:00:00:00:00:10", "C4:00:00:00:00:0A", "C4:00:00:00:00:21",
          "C4:00:00:00:00:30"}},
        {"every band heard at -60 dBm or more (no RSSI: not heard so)",
         ask({}, DeviceMode::either, true, -60),
         {"C4:00:00:00:00:0B", "C4:00:00:00:00:10", "C4:00:00:00:00:0A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BandChoice got = choose_bands(kScan, c.request);
        EXPECT_EQ(addresses(got.bands), c.chosen);
        EXPECT_TRUE(got.missing.empty());
    }
    EXPECT_TRUE(choose_bands({kScan[0]}, ask({}, DeviceMode::either)).bands.empty());
}

// Addresses given are taken in their order, whatever the device is, in any case, each once;
// those not heard are named.
TEST(Bands, AddressesAreResolvedAsGiven) {
    BandRequest r;
    r.addresses = {"c4:00:00:00:00:0a", "AA:00:00:00:00:01", "C4:00:00:00:00:99",
                   "C4:00:00:00:00:0A"};
    r.mode = DeviceMode::application;  // not asked of an address given
    const BandChoice got = choose_bands(kScan, r);
    EXPECT_EQ(addresses(got.bands),
              (std::vector<std::string>{"C4:00:00:00:00:0A", "AA:00:00:00:00:01"}));
    EXPECT_EQ(got.bands[0].name, "Q7K-05-M220");
    EXPECT_EQ(got.missing, std::vector<std::string>{"C4:00:00:00:00:99"});

    r.unheard_address = true;
    const BandChoice unheard = choose_bands({}, r);
    ASSERT_EQ(unheard.bands.size(), 3u);
    EXPECT_EQ(unheard.bands[2].device, (ble::BleDevice{"", "C4:00:00:00:00:99"}));
    EXPECT_TRUE(unheard.missing.empty());
}

TEST(Bands, TheWrittenBandIsHeardBackInItsApplication) {
    // Written through its bootloader at …:0B; its application is at …:0A.
    const std::vector<std::string> written = {"c4:00:00:00:00:0b", "c4:00:00:00:00:0a"};
    const auto back = heard_among(kScan, written, DeviceMode::application);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, "C4:00:00:00:00:0A");
    EXPECT_FALSE(heard_among(kScan, {"c4:00:00:00:00:0b"}, DeviceMode::application));
}

// On the simulated world: a scan chooses the default band; an address used unheard needs no
// radio at all (an adapter that is off does not matter).
TEST(Bands, FindBandsScansUnlessTheAddressIsUsedUnheard) {
    set_time_scale(0.001);
    auto w = ble::sim::make_default_world();
    ble::sim::SimCentral central(w.world);
    AsyncWorker worker;
    auto find = [&](BandRequest r) {
        TaskHandle h = worker.submit([&central, r] { return find_bands(central, r, 6.0); });
        h.wait();
        return h;
    };
    const TaskHandle scanned = find(ask({}, DeviceMode::application));
    ASSERT_FALSE(scanned.error());
    const auto bands = scanned.result<BandChoice>().bands;
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].name, "Q7K-05-M220");

    w.world->set_faults({.adapter_off = true});
    EXPECT_EQ(find(ask({}, DeviceMode::application)).error().value_or(ErrorValue{}).kind,
              "BleError");
    BandRequest unheard = ask({"C4:7A:1E:05:22:0A"}, DeviceMode::application);
    unheard.unheard_address = true;
    const TaskHandle direct = find(unheard);
    ASSERT_FALSE(direct.error());
    EXPECT_EQ(direct.result<BandChoice>().bands.at(0).device.address, "C4:7A:1E:05:22:0A");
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
    const BandRequest two = ask({"C4:00:00:00:00:0A", "c4:00:00:00:00:10"}, DeviceMode::either);
    const BandRequest none = ask({}, DeviceMode::either);
    for (const BandRequest* r : {&two, &none}) {
        central.asked = false;
        central.given = nullptr;
        worker.submit([&central, r] { return find_bands(central, *r, 6.0); }).wait();
        ASSERT_TRUE(central.asked);
        EXPECT_EQ(static_cast<bool>(central.given), r == &two);
    }
    worker.submit([&central, &two] { return find_bands(central, two, 6.0); }).wait();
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
