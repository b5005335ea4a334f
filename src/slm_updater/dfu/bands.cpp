#include "slm_updater/dfu/bands.hpp"

#include <algorithm>

#include "slm_updater/config.hpp"

namespace slm {

namespace {
bool every_address_heard(const std::vector<std::string>& addresses,
                         const std::vector<ble::Advertisement>& heard) {
    return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
        return std::any_of(heard.begin(), heard.end(), [&](const ble::Advertisement& h) {
            return same_address(h.device.address, a);
        });
    });
}
}  // namespace

bool in_bootloader(const DeviceEntry& e) {
    return e.is_dfu || e.name == config::BOOTLOADER_NAME;
}

bool in_mode(const DeviceEntry& e, DeviceMode mode) {
    switch (mode) {
        case DeviceMode::application:
            return !in_bootloader(e);
        case DeviceMode::bootloader:
            return in_bootloader(e);
        case DeviceMode::either:
            return true;
    }
    return false;
}

bool is_band(const DeviceEntry& e, DeviceMode mode) {
    return in_mode(e, mode) && (in_bootloader(e) || e.name.starts_with(BAND_NAME_PREFIX));
}

bool same_address(std::string_view a, std::string_view b) {
    return ble::lower(a) == ble::lower(b);
}

std::optional<DeviceEntry> strongest_band(const std::vector<DeviceEntry>& found, DeviceMode mode) {
    const auto it = std::find_if(found.begin(), found.end(),
                                 [&](const DeviceEntry& e) { return is_band(e, mode); });
    if (it == found.end()) return std::nullopt;
    return *it;
}

std::optional<DeviceEntry> heard_among(const std::vector<DeviceEntry>& found,
                                       const std::vector<std::string>& addresses, DeviceMode mode) {
    for (const auto& e : found)
        if (in_mode(e, mode) &&
            std::any_of(addresses.begin(), addresses.end(),
                        [&](const std::string& a) { return same_address(a, e.address); }))
            return e;
    return std::nullopt;
}

BandChoice choose_bands(const std::vector<DeviceEntry>& found, const BandRequest& request) {
    BandChoice c;
    if (request.addresses.empty()) {
        if (!request.all) {
            if (auto b = strongest_band(found, request.mode)) c.bands.push_back(std::move(*b));
            return c;
        }
        for (const auto& e : found)
            if (is_band(e, request.mode) &&
                (!request.min_rssi || (e.rssi && *e.rssi >= *request.min_rssi)))
                c.bands.push_back(e);
        return c;
    }
    for (const auto& address : request.addresses) {
        auto at = [&](const DeviceEntry& e) { return same_address(e.address, address); };
        if (std::any_of(c.bands.begin(), c.bands.end(), at)) continue;
        if (request.unheard_address) {
            c.bands.push_back(entry_at(address));
            continue;
        }
        const auto it = std::find_if(found.begin(), found.end(), at);
        if (it == found.end())
            c.missing.push_back(address);
        else
            c.bands.push_back(*it);
    }
    return c;
}

DeviceEntry entry_at(const std::string& address) {
    DeviceEntry e;
    e.device = {"", address};
    e.name = NO_NAME;
    e.address = address;
    return e;
}

asio::awaitable<BandChoice> find_bands(ble::Central& central, const BandRequest& request,
                                       double seconds) {
    if (request.unheard_address && !request.addresses.empty()) co_return choose_bands({}, request);
    ble::EnoughHeard enough;
    if (!request.addresses.empty())
        enough = [&request](const std::vector<ble::Advertisement>& heard) {
            return every_address_heard(request.addresses, heard);
        };
    const auto found =
        entries_from_advertisements(co_await central.discover_until(seconds, std::move(enough)));
    co_return choose_bands(found, request);
}

}  // namespace slm
