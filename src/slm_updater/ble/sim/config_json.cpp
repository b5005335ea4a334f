#include "slm_updater/ble/sim/config_json.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "slm_updater/errors.hpp"

namespace slm::ble::sim {

namespace {

using json = nlohmann::json;

[[noreturn]] void bad(const std::string& key, const std::string& what) {
    throw Error("シミュレーション設定が不正です: " + key + ": " + what);
}

// One JSON object being read: every key must be known.
class Obj {
  public:
    Obj(const json& j, std::string path, std::set<std::string> known)
        : j_(j), path_(std::move(path)) {
        if (!j_.is_object()) bad(path_.empty() ? "(top)" : path_, "an object is expected");
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!known.count(it.key())) bad(key(it.key()), "unknown key");
    }
    std::string key(const std::string& k) const { return path_.empty() ? k : path_ + "." + k; }
    const json* find(const std::string& k) const {
        auto it = j_.find(k);
        return it == j_.end() ? nullptr : &*it;
    }
    void get(const std::string& k, bool& out) const {
        if (auto v = find(k)) {
            if (!v->is_boolean()) bad(key(k), "true or false is expected");
            out = v->get<bool>();
        }
    }
    void get(const std::string& k, std::string& out) const {
        if (auto v = find(k)) {
            if (!v->is_string()) bad(key(k), "a string is expected");
            out = v->get<std::string>();
        }
    }
    void get(const std::string& k, double& out, double lo, double hi) const {
        if (auto v = find(k)) {
            if (!v->is_number()) bad(key(k), "a number is expected");
            const double d = v->get<double>();
            if (!(d >= lo && d <= hi)) bad(key(k), "out of range");
            out = d;
        }
    }
    template <class I>
    void get_int(const std::string& k, I& out, long long lo, long long hi) const {
        if (auto v = find(k)) {
            if (!v->is_number_integer()) bad(key(k), "an integer is expected");
            long long n = 0;
            if (v->is_number_unsigned()) {
                const auto u = v->get<unsigned long long>();
                if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                    bad(key(k), "out of range");
                n = static_cast<long long>(u);
            } else {
                n = v->get<long long>();
            }
            if (n < lo || n > hi) bad(key(k), "out of range");
            out = static_cast<I>(n);
        }
    }

  private:
    const json& j_;
    std::string path_;
};

constexpr long long U32 = 0xffffffffLL;

RequestFault request_fault(const json& j, const std::string& path) {
    Obj o(j, path, {"opcode", "nth", "times"});
    RequestFault f;
    if (!o.find("opcode")) bad(o.key("opcode"), "missing");
    o.get_int("opcode", f.opcode, 0, 255);
    o.get_int("nth", f.nth, 1, 1'000'000);
    o.get_int("times", f.times, 1, 1'000'000);
    return f;
}

PacketFault packet_fault(const json& j, const std::string& path) {
    Obj o(j, path, {"object", "offset", "times"});
    PacketFault f;
    std::string obj = "data";
    o.get("object", obj);
    if (obj == "data")
        f.object = dfu_wire::OBJ_DATA;
    else if (obj == "command")
        f.object = dfu_wire::OBJ_COMMAND;
    else
        bad(o.key("object"), "\"data\" or \"command\" is expected");
    if (!o.find("offset")) bad(o.key("offset"), "missing");
    o.get_int("offset", f.offset, 0, U32);
    o.get_int("times", f.times, 1, 1'000'000);
    return f;
}

void check_address(const std::string& address, const std::string& key) {
    unsigned v[6];
    if (std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6 ||
        address.size() != 17)
        bad(key, "an address like C4:7A:1E:05:22:0A is expected");
}

void read_bootloader(const json& j, BootloaderSettings& s, const std::string& path);
void read_link(const json& j, LinkTiming& t, const std::string& path);
void read_faults(const json& j, SimBandFaults& f, const std::string& path);

// One band: `path` is "band" or "bands[i]"; an entry of "bands" may also carry its own
// "bootloader", "link" and "faults", read over the world's ones.
void read_band(const json& j, SimBandOptions& b, const std::string& path, bool own_sections) {
    std::set<std::string> keys = {"name",
                                  "address",
                                  "rssi",
                                  "bonded_buttonless",
                                  "no_name_after_reset",
                                  "start_in_bootloader",
                                  "bootloader_address",
                                  "refuses_set_name",
                                  "reset_time_s",
                                  "held_by_other",
                                  "held_after_reset",
                                  "installed",
                                  "dfu_inactivity_timeout_s",
                                  "reach"};
    if (own_sections) keys.insert({"bootloader", "link", "faults"});
    Obj o(j, path, keys);
    o.get("name", b.name);
    o.get("address", b.address);
    check_address(b.address, o.key("address"));
    if (o.find("bootloader_address")) {
        std::string a;
        o.get("bootloader_address", a);
        check_address(a, o.key("bootloader_address"));
        b.bootloader_address = a;
    }
    o.get("refuses_set_name", b.refuses_set_name);
    o.get_int("rssi", b.rssi, -127, 20);
    o.get("bonded_buttonless", b.bonded_buttonless);
    o.get("no_name_after_reset", b.no_name_after_reset);
    o.get("start_in_bootloader", b.start_in_bootloader);
    o.get("held_by_other", b.held_by_other);
    o.get("held_after_reset", b.held_after_reset);
    o.get("reset_time_s", b.reset_time_s, 0, 60);
    o.get("dfu_inactivity_timeout_s", b.dfu_inactivity_timeout_s, 1, 3600);
    if (auto inst = o.find("installed")) {
        Obj i(*inst, o.key("installed"),
              {"version", "fw_version", "stream", "frame_rate_hz", "knows_power_off", "bootable"});
        DemoFirmware fw;
        fw.version = "1.0.0";
        i.get("version", fw.version);
        if (fw.version.size() > 12) bad(i.key("version"), "at most 12 bytes");
        std::string stream = "text";
        i.get("stream", stream);
        if (stream == "text")
            fw.stream = DemoFirmware::Stream::text;
        else if (stream == "binary")
            fw.stream = DemoFirmware::Stream::binary;
        else
            bad(i.key("stream"), "\"text\" or \"binary\" is expected");
        i.get_int("frame_rate_hz", fw.frame_rate_hz, 1, 1000);
        i.get("knows_power_off", fw.knows_power_off);
        i.get_int("fw_version", b.installed_fw_version, 0, U32);
        i.get("bootable", b.installed_bootable);
        b.installed_image = encode_demo_header(fw);
        const auto tail = default_installed_image();
        b.installed_image.insert(b.installed_image.end(), tail.begin() + DEMO_HEADER_SIZE,
                                 tail.end());
    }
    if (auto v = o.find("bootloader")) read_bootloader(*v, b.bootloader, o.key("bootloader"));
    if (auto v = o.find("link")) read_link(*v, b.link, o.key("link"));
    if (auto v = o.find("faults")) read_faults(*v, b.faults, o.key("faults"));
}

void read_bootloader(const json& j, BootloaderSettings& s, const std::string& path) {
    Obj o(j, path,
          {"command_max_size", "reexecute_succeeds", "hw_version", "softdevice_id",
           "check_hw_version", "check_sd_req", "check_fw_version", "require_signature",
           "save_progress_in_flash", "softdevice_version", "bootloader_version",
           "bootloader_max_size", "bank_size", "softdevice_family", "signing_key"});
    o.get_int("command_max_size", s.command_max_size, 1, 65535);
    o.get_int("softdevice_version", s.softdevice_version, 0, U32);
    o.get_int("bootloader_version", s.bootloader_version, 0, U32);
    o.get_int("bootloader_max_size", s.bootloader_max_size, 0, U32);
    o.get_int("bank_size", s.bank_size, 0, U32);
    o.get("reexecute_succeeds", s.reexecute_succeeds);
    o.get_int("hw_version", s.hw_version, 0, U32);
    o.get_int("softdevice_id", s.softdevice_id, 0, 0xFFFF);
    o.get("check_hw_version", s.check_hw_version);
    o.get("check_sd_req", s.check_sd_req);
    o.get("check_fw_version", s.check_fw_version);
    o.get("require_signature", s.require_signature);
    o.get("save_progress_in_flash", s.save_progress_in_flash);
    o.get_int("softdevice_family", s.softdevice_family, 0, U32);
    std::string key;
    o.get("signing_key", key);
    if (!key.empty()) s.signing_key.assign(key.begin(), key.end());
}

void read_link(const json& j, LinkTiming& t, const std::string& path) {
    Obj o(j, path,
          {"mtu", "conn_interval_ms", "packets_per_interval", "page_erase_ms", "word_write_us",
           "rx_buffers", "phy_mbps", "zero_latency", "data_length", "flash"});
    // The flash's figures as a whole first; the single figures given beside it refine it.
    if (o.find("flash")) {
        std::string flash;
        o.get("flash", flash);
        if (flash == "typical")
            t.set_typical_flash();
        else if (flash == "worst_case")
            t.set_worst_case_flash();
        else
            bad(o.key("flash"), "must be typical or worst_case");
    }
    if (auto m = o.find("mtu")) {
        if (m->is_null()) {
            t.mtu.reset();
        } else {
            int mtu = 0;
            o.get_int("mtu", mtu, 23, 517);
            t.mtu = mtu;
        }
    }
    double ms = t.conn_interval_s * 1000;
    o.get("conn_interval_ms", ms, 7.5, 4000);
    t.conn_interval_s = ms / 1000;
    o.get_int("packets_per_interval", t.packets_per_interval, 1, 100);
    double erase = t.page_erase_s * 1000;
    o.get("page_erase_ms", erase, 0, 1000);
    t.page_erase_s = erase / 1000;
    double word = t.word_write_s * 1e6;
    o.get("word_write_us", word, 0, 10000);
    t.word_write_s = word / 1e6;
    o.get_int("rx_buffers", t.rx_buffers, 1, 1000);
    o.get_int("phy_mbps", t.phy_mbps, 1, 2);
    o.get_int("data_length", t.data_length, 27, 251);
    o.get("zero_latency", t.zero_latency);
}

void read_faults(const json& j, SimBandFaults& f, const std::string& path) {
    Obj o(j, path,
          {"drop_after_bytes", "drop_at_request", "no_response", "lose_packet", "corrupt_byte",
           "lose_receipt", "bootloader_never_advertises", "stays_in_bootloader_after_failure",
           "drop_frames", "drop_link_after_frames", "final_reset_cut", "stuck_channel",
           "max_frame_rate"});
    if (o.find("drop_after_bytes")) {
        std::uint64_t n = 0;
        o.get_int("drop_after_bytes", n, 0, std::numeric_limits<long long>::max());
        f.drop_after_bytes = n;
    }
    if (auto v = o.find("drop_at_request"))
        f.drop_at_request = request_fault(*v, o.key("drop_at_request"));
    if (auto v = o.find("no_response")) f.no_response = request_fault(*v, o.key("no_response"));
    if (auto v = o.find("lose_packet")) f.lose_packet = packet_fault(*v, o.key("lose_packet"));
    if (auto v = o.find("corrupt_byte")) f.corrupt_byte = packet_fault(*v, o.key("corrupt_byte"));
    if (auto v = o.find("lose_receipt")) {
        Obj r(*v, o.key("lose_receipt"), {"nth", "times"});
        ReceiptFault rf;
        r.get_int("nth", rf.nth, 1, 1'000'000);
        r.get_int("times", rf.times, 1, 1'000'000);
        f.lose_receipt = rf;
    }
    if (auto v = o.find("drop_frames")) {
        Obj d(*v, o.key("drop_frames"), {"first", "count", "every"});
        FrameDropFault df;
        d.get_int("first", df.first, 1, 1'000'000'000);
        d.get_int("count", df.count, 1, 1'000'000);
        d.get_int("every", df.every, 0, 1'000'000);
        if (df.every > 0 && df.count >= df.every)
            bad(o.key("drop_frames.count"), "must be less than every");
        f.drop_frames = df;
    }
    if (o.find("drop_link_after_frames")) {
        std::uint64_t n = 0;
        o.get_int("drop_link_after_frames", n, 1, std::numeric_limits<long long>::max());
        f.drop_link_after_frames = n;
    }
    if (o.find("stuck_channel")) {
        std::string c;
        o.get("stuck_channel", c);
        const bool muscle =
            c.size() >= 2 && c.size() <= 3 && c[0] == 'p' &&
            std::all_of(c.begin() + 1, c.end(), [](char d) { return d >= '0' && d <= '9'; }) &&
            std::atoi(c.c_str() + 1) < 14;
        if (!muscle && c != "a" && c != "q")
            bad(o.key("stuck_channel"), "must be p0 to p13, a or q");
        f.stuck_channel = c;
    }
    if (o.find("max_frame_rate")) {
        int fps = 0;
        o.get_int("max_frame_rate", fps, 1, 1000);
        f.max_frame_rate = fps;
    }
    o.get("bootloader_never_advertises", f.bootloader_never_advertises);
    o.get("stays_in_bootloader_after_failure", f.stays_in_bootloader_after_failure);
    if (o.find("final_reset_cut")) {
        std::string cut;
        o.get("final_reset_cut", cut);
        if (cut == "none")
            f.final_reset_cut = FinalResetCut::none;
        else if (cut == "answer_then_cut")
            f.final_reset_cut = FinalResetCut::answer_then_cut;
        else if (cut == "cut_before_answer")
            f.final_reset_cut = FinalResetCut::cut_before_answer;
        else
            bad(o.key("final_reset_cut"), "must be none, answer_then_cut or cut_before_answer");
    }
}

// A band's "reach": the RSSI each adapter hears it at ({"hci0": -50, "hci1": -70}); an
// adapter left out, or null, does not hear it.
std::vector<std::optional<int>> read_reach(const json& j, const std::string& path, int adapters) {
    std::set<std::string> names;
    for (int k = 0; k < adapters; ++k) names.insert(sim_adapter_name(k));
    Obj o(j, path, names);
    std::vector<std::optional<int>> out(adapters);
    for (int k = 0; k < adapters; ++k) {
        const auto* v = o.find(sim_adapter_name(k));
        if (!v || v->is_null()) continue;
        int rssi = 0;
        o.get_int(sim_adapter_name(k), rssi, -127, 20);
        out[k] = rssi;
    }
    return out;
}

void read_adapter(const json& j, AdapterFaults& a, SharedAir::Settings& air) {
    Obj o(j, "adapter",
          {"adapter_off", "discovery_hangs", "refuse_connect", "connect_hangs", "max_connections",
           "connect_setup_s", "off_after_bytes"});
    o.get("adapter_off", a.adapter_off);
    o.get("discovery_hangs", a.discovery_hangs);
    o.get("refuse_connect", a.refuse_connect);
    o.get("connect_hangs", a.connect_hangs);
    o.get_int("max_connections", air.max_connections, 1, 64);
    o.get("connect_setup_s", air.connect_setup_s, 0, 60);
    if (o.find("off_after_bytes")) {
        std::uint64_t n = 0;
        o.get_int("off_after_bytes", n, 0, std::numeric_limits<long long>::max());
        a.off_after_bytes = n;
    }
}

}  // namespace

DefaultWorld make_world_from_json(const json& config) {
    Obj top(config, "", {"band", "bands", "bootloader", "link", "faults", "adapter", "adapters"});
    int adapters = kSimAdapters;
    top.get_int("adapters", adapters, 1, kMaxSimAdapters);
    if (top.find("band") && top.find("bands")) bad("bands", "give either \"band\" or \"bands\"");
    // The world's sections first: they are the defaults of every band.
    SimBandOptions base;
    if (auto v = top.find("bootloader")) read_bootloader(*v, base.bootloader, "bootloader");
    if (auto v = top.find("link")) read_link(*v, base.link, "link");
    if (auto v = top.find("faults")) read_faults(*v, base.faults, "faults");
    std::vector<SimBandOptions> bands;
    std::vector<std::optional<std::vector<std::optional<int>>>> reach;
    auto reach_of = [&reach, adapters](const json& band, const std::string& path) {
        auto it = band.is_object() ? band.find("reach") : band.end();
        if (it == band.end())
            reach.emplace_back();
        else
            reach.push_back(read_reach(*it, path + ".reach", adapters));
    };
    if (auto list = top.find("bands")) {
        if (!list->is_array() || list->empty()) bad("bands", "a non-empty array is expected");
        for (std::size_t i = 0; i < list->size(); ++i) {
            SimBandOptions b = base;
            const std::string path = "bands[" + std::to_string(i) + "]";
            read_band((*list)[i], b, path, true);
            reach_of((*list)[i], path);
            bands.push_back(std::move(b));
        }
    } else {
        SimBandOptions b = base;
        if (auto v = top.find("band")) {
            read_band(*v, b, "band", false);
            reach_of(*v, "band");
        }
        bands.push_back(std::move(b));
    }
    // Every band needs an address of its own. Bootloaders may share one (with another band's
    // bootloader or application): a line tells them apart by the names it gives them.
    for (std::size_t i = 0; i < bands.size(); ++i)
        for (std::size_t k = 0; k < i; ++k)
            if (ble::lower(bands[i].address) == ble::lower(bands[k].address))
                bad("bands[" + std::to_string(i) + "].address",
                    "the same as bands[" + std::to_string(k) + "].address");
    AdapterFaults adapter;
    SharedAir::Settings air;
    if (auto v = top.find("adapter")) read_adapter(*v, adapter, air);
    DefaultWorld w = make_world(std::move(bands), adapters);
    w.world->set_faults(adapter);
    for (int k = 0; k < adapters; ++k) w.world->air(k).set_settings(air);
    for (std::size_t i = 0; i < reach.size() && i < w.bands.size(); ++i)
        if (reach[i]) w.world->set_reach(w.bands[i].get(), *reach[i]);
    return w;
}

DefaultWorld parse_world_config(std::string_view text, const std::string& origin) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw Error("シミュレーション設定ファイルの JSON が不正です: " + origin + ": " + e.what());
    }
    return make_world_from_json(j);
}

DefaultWorld load_world_config(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("シミュレーション設定ファイルを開けません: " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return parse_world_config(text.str(), file.string());
}

DefaultWorld make_sim_world(const std::filesystem::path& config_file) {
    return config_file.empty() ? make_default_world() : load_world_config(config_file);
}

}  // namespace slm::ble::sim
