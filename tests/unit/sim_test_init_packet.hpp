#pragma once
// The simulator tests' own init-packet writer: a tiny protobuf encoder independent of both
// the simulator's decoder and the client's encoder, so that neither checks itself.
#include <cstdint>
#include <vector>

#include "slm_updater/ble/sim/bootloader_init_packet.hpp"

namespace slm::testing::sim_init {

using B = std::vector<std::uint8_t>;

inline void varint(B& o, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) o.push_back(std::uint8_t(v | 0x80));
    o.push_back(std::uint8_t(v));
}
inline void num(B& o, int field, std::uint64_t v) {
    varint(o, std::uint64_t(field) << 3);
    varint(o, v);
}
inline void len(B& o, int field, const B& b) {
    varint(o, (std::uint64_t(field) << 3) | 2);
    varint(o, b.size());
    o.insert(o.end(), b.begin(), b.end());
}

struct Init {
    std::uint32_t fw_version = 2;
    std::uint32_t hw_version = 52;
    std::vector<std::uint32_t> sd_req = {0x0101};
    bool packed_sd_req = false;
    std::uint32_t app_size = 0;
    std::uint32_t type = 0;  // APPLICATION; 1 SoftDevice, 2 bootloader, 3 both
    std::uint32_t sd_size = 0, bl_size = 0;
    B hash;  // as stored
    std::uint32_t hash_type = 3;
    bool is_signed = false;
    B key;  // the signer's key (sim_signature); empty: a signature of 0x5a bytes
};

inline B init_packet(const Init& i) {
    B ic, h, cmd, pkt;
    num(ic, 1, i.fw_version);
    num(ic, 2, i.hw_version);
    if (i.packed_sd_req) {
        B p;
        for (auto s : i.sd_req) varint(p, s);
        len(ic, 3, p);
    } else {
        for (auto s : i.sd_req) num(ic, 3, s);
    }
    num(ic, 4, i.type);
    if (i.sd_size) num(ic, 5, i.sd_size);
    if (i.bl_size) num(ic, 6, i.bl_size);
    num(ic, 7, i.app_size);
    num(h, 1, i.hash_type);
    len(h, 2, i.hash);
    len(ic, 8, h);
    num(cmd, 1, 1);  // INIT
    len(cmd, 2, ic);
    if (i.is_signed) {
        B signed_cmd;
        len(signed_cmd, 1, cmd);
        num(signed_cmd, 2, 0);
        len(signed_cmd, 3, i.key.empty() ? B(64, 0x5a) : slm::ble::sim::sim_signature(i.key, cmd));
        len(pkt, 2, signed_cmd);
    } else {
        len(pkt, 1, cmd);
    }
    return pkt;
}

// The SHA-256 of `image` in the reversed byte order Nordic's tools store.
inline B reversed_sha(const B& image) {
    auto d = slm::ble::sim::sha256(image);
    return B(d.rbegin(), d.rend());
}

}  // namespace slm::testing::sim_init
