// The recording's rows as text: what solmara-cli monitor --output and the window's recording
// write, JSON lines or CSV.
#include <cmath>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/live.hpp"
#include "slm_updater/text.hpp"

namespace slm::cli {

std::vector<std::string> saturated_keys(const monitor::SensorPacket& p) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < monitor::SECTION_LABELS.size(); ++i)
        if (p.saturated & (1u << i)) keys.emplace_back(monitor::SECTION_LABELS[i].first);
    return keys;
}

nlohmann::ordered_json packet_json(const monitor::SensorPacket& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < p.sections.size(); ++i) {
        if (!p.sections[i]) continue;
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& n : *p.sections[i]) {
            if (monitor::is_integer(n))
                list.push_back(std::get<std::int64_t>(n));
            else
                list.push_back(std::get<double>(n));  // printed with ".0" when integral
        }
        j[std::string(monitor::SECTION_LABELS[i].first)] = std::move(list);
    }
    if (p.seq) j["_seq"] = *p.seq;
    if (p.ms) j["_ms"] = *p.ms;
    if (p.bin) j["_bin"] = *p.bin;
    if (p.saturated) j["_saturated"] = saturated_keys(p);
    return j;
}

namespace {

std::string time_text(double t) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(6) << t;
    return s.str();
}

// One CSV row: a column per value of the header; values beyond the header's columns are left
// out (the JSON lines keep them all).
std::string csv_row(double t, const monitor::SensorPacket& p) {
    std::string row = time_text(t);
    const std::pair<const char*, std::size_t> cols[] = {
        {"p", 14}, {"a", 3}, {"g", 3}, {"m", 3}, {"q", 4}};
    for (const auto& [key, n] : cols) {
        const auto* v = p.section(key);
        for (std::size_t i = 0; i < n; ++i) {
            row += ",";
            if (v && i < v->size()) {
                const auto& x = (*v)[i];
                row += monitor::is_integer(x) ? std::to_string(std::get<std::int64_t>(x))
                                              : nlohmann::json(std::get<double>(x)).dump();
            }
        }
    }
    row += ",";
    if (p.seq) row += std::to_string(*p.seq);
    row += ",";
    if (p.ms) row += std::to_string(*p.ms);
    row += ",";
    if (p.bin) row += hex(*p.bin);
    row += ",";
    for (const auto& k : saturated_keys(p)) row += k;
    return row;
}

}  // namespace

std::string monitor_csv_header() {
    // Appended piece by piece: GCC 12 takes `"," + std::to_string(i)` for an overlapping copy
    // in an optimised build.
    std::string h = "t";
    auto column = [&h](const char* key, int i) {
        h += ',';
        h += key;
        h += std::to_string(i);
    };
    for (int i = 0; i < 14; ++i) column("p", i);
    for (const char* k : {"a", "g", "m"})
        for (int i = 0; i < 3; ++i) column(k, i);
    for (int i = 0; i < 4; ++i) column("q", i);
    h += ",seq,ms,bin,saturated";
    return h;
}

// The row of one packet (or of a notification's merged packet) at receive time `t`.
std::string row_text(bool csv, double t, const monitor::SensorPacket& p) {
    if (csv) return csv_row(t, p);
    const nlohmann::ordered_json values = packet_json(p);
    nlohmann::ordered_json j;
    j["t"] = std::round(t * 1e6) / 1e6;
    for (auto it = values.begin(); it != values.end(); ++it) j[it.key()] = it.value();
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace slm::cli
