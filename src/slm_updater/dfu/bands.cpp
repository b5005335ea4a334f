#include "slm_updater/dfu/bands.hpp"

#include <algorithm>

#include "slm_updater/config.hpp"

namespace slm::dfu {

namespace {
bool located(const std::vector<DeviceEntry>& found, const std::string& address) {
    return locate_band(found, address).state != BandState::not_heard;
}
}  // namespace

bool in_bootloader(const DeviceEntry& e) {
    return e.is_dfu || e.name == config::BOOTLOADER_NAME;
}

bool in_mode(const DeviceEntry& e, DeviceMode mode) {
    if (e.held) return false;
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

std::vector<std::string> come_back_addresses(std::string_view address, bool in_bootloader) {
    std::vector<std::string> out{ble::lower(address)};
    if (in_bootloader)
        if (auto app = ble::address_offset(address, -1)) out.push_back(ble::lower(*app));
    return out;
}

bool comes_back_at(std::string_view address, const DeviceEntry& band) {
    const auto back = come_back_addresses(band.address, band.is_dfu);
    return std::any_of(back.begin(), back.end(),
                       [&](const std::string& a) { return same_address(a, address); });
}

std::optional<DeviceEntry> reflash_target(const std::vector<DeviceEntry>& found,
                                          const std::string& address) {
    const BandAt own = locate_band(found, address);
    if (own.state == BandState::bootloader) return own.entry;
    return strongest_band(found, DeviceMode::bootloader);
}

BandAt locate_band(const std::vector<DeviceEntry>& found, const std::string& address) {
    const std::optional<std::string> next = ble::address_offset(address, +1);
    auto at = [&](const DeviceEntry& e) { return same_address(e.address, address); };
    auto at_next = [&](const DeviceEntry& e) { return next && same_address(e.address, *next); };
    for (const auto& e : found)
        if (!e.held && at(e))
            return {in_bootloader(e) ? BandState::bootloader : BandState::application, e};
    for (const auto& e : found)
        if (!e.held && at_next(e) && in_bootloader(e)) return {BandState::bootloader, e};
    for (const auto& e : found)
        if (e.held && (at(e) || (at_next(e) && in_bootloader(e)))) return {BandState::held, e};
    return {};
}

BandChoice choose_bands(const std::vector<DeviceEntry>& found, const BandRequest& request) {
    BandChoice c;
    if (request.addresses.empty()) {
        if (!request.all) {
            if (auto b = strongest_band(found, request.mode)) c.bands.push_back(std::move(*b));
        } else {
            for (const auto& e : found)
                if (is_band(e, request.mode) &&
                    (!request.min_rssi || (e.rssi && *e.rssi >= *request.min_rssi)))
                    c.bands.push_back(e);
        }
        if (c.bands.empty())
            for (const auto& e : found)
                if (e.held && (in_bootloader(e) || e.name.starts_with(BAND_NAME_PREFIX)))
                    c.held.emplace_back(e.address, e);
        return c;
    }
    std::vector<std::string> seen;  // the devices located so far
    for (const auto& address : request.addresses) {
        const BandAt b = locate_band(found, address);
        if (b.state == BandState::not_heard) {
            if (std::none_of(c.missing.begin(), c.missing.end(),
                             [&](const std::string& m) { return same_address(m, address); }))
                c.missing.push_back(address);
            continue;
        }
        if (std::any_of(seen.begin(), seen.end(),
                        [&](const std::string& s) { return same_address(s, b.entry.address); }))
            continue;
        seen.push_back(b.entry.address);
        switch (b.state) {
            case BandState::held:
                c.held.emplace_back(address, b.entry);
                break;
            case BandState::bootloader:
                c.waiting.emplace_back(address, b.entry);
                if (request.mode != DeviceMode::application) c.bands.push_back(b.entry);
                break;
            default:
                c.bands.push_back(b.entry);
        }
    }
    return c;
}

asio::awaitable<BandChoice> find_bands(ble::Central& central, BandRequest request, double seconds) {
    std::vector<DeviceEntry> held;
    // A band held for someone else does not advertise: it is not waited for.
    std::vector<std::string> listen;
    if (!request.addresses.empty()) {
        held = held_entries(co_await central.held_elsewhere());
        for (const auto& a : request.addresses)
            if (!located(held, a)) listen.push_back(a);
        if (listen.empty()) co_return choose_bands(held, request);
    }
    ble::EnoughHeard enough;
    if (!listen.empty())
        enough = [listen](const std::vector<ble::Advertisement>& heard) {
            const auto entries = entries_from_advertisements(heard);
            return std::all_of(listen.begin(), listen.end(),
                               [&](const std::string& a) { return located(entries, a); });
        };
    auto found =
        entries_from_advertisements(co_await central.discover_until(seconds, std::move(enough)));
    // Asked again: a band may have been taken while the scan ran.
    add_held(found, held_entries(co_await central.held_elsewhere()));
    add_held(found, held);
    co_return choose_bands(found, request);
}

std::string waiting_message(const std::string& address, const DeviceEntry& boot) {
    return "バンド " + address + " はブートローダで待機中です: " + boot.name + " (" + boot.address +
           ")。solmara-cli flash PACKAGE --device " + address +
           " で書き込んでください (the band waits in its bootloader; flash writes it)";
}

std::string found_waiting_line(const std::string& address, const DeviceEntry& boot) {
    return "バンド " + address + " はブートローダで待機中です → " + boot.name + " (" +
           boot.address + ") に書き込みます (found waiting in its bootloader)";
}

std::string held_message(const std::string& address, const DeviceEntry& held) {
    return (same_address(address, held.address) ? std::string()
                                                : "バンド " + address + " のブートローダ ") +
           held_text(held);
}

std::string not_heard_message(const std::string& address) {
    return "デバイス " + address + " はスキャンで見つかりませんでした (device " + address +
           " was not found in the scan)";
}

std::optional<NoBand> no_application_band(const BandChoice& c, const BandRequest& request,
                                          const std::string& no_band) {
    if (!c.bands.empty()) return std::nullopt;
    if (!c.waiting.empty())
        return NoBand{waiting_message(c.waiting.front().first, c.waiting.front().second),
                      ErrorCause::in_bootloader};
    if (!c.held.empty() && !request.addresses.empty())
        return NoBand{held_message(c.held.front().first, c.held.front().second),
                      ErrorCause::held_elsewhere};
    if (!c.missing.empty()) return NoBand{not_heard_message(c.missing.front())};
    if (!c.held.empty()) return NoBand{no_band + "; " + held_text(c.held.front().second)};
    return NoBand{no_band};
}

}  // namespace slm::dfu
