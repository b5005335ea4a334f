#include "slm_updater/ble/sim/bootloader_init_packet.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace slm::ble::sim {

namespace {

using Span = std::span<const std::uint8_t>;

// A protobuf field as read: its number, wire type and either a varint (also fixed32/64) or a
// length-delimited payload.
struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
    std::uint64_t value = 0;
    Span bytes;
};

class Reader {
  public:
    explicit Reader(Span b) : b_(b) {}
    bool done() const { return pos_ == b_.size(); }

    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= b_.size()) return false;
            const std::uint8_t byte = b_[pos_++];
            out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;  // longer than 10 bytes
    }

    // false at a malformed field (truncated, group wire types, bad tag).
    bool next(Field& f) {
        std::uint64_t tag = 0;
        if (!varint(tag)) return false;
        f.number = static_cast<std::uint32_t>(tag >> 3);
        f.wire = static_cast<std::uint32_t>(tag & 7);
        if (f.number == 0 || (tag >> 3) > 0x1fffffff) return false;
        switch (f.wire) {
            case 0:
                return varint(f.value);
            case 1:
            case 5: {
                const std::size_t n = f.wire == 1 ? 8 : 4;
                if (b_.size() - pos_ < n) return false;
                f.value = 0;
                for (std::size_t i = 0; i < n; ++i)
                    f.value |= static_cast<std::uint64_t>(b_[pos_ + i]) << (8 * i);
                pos_ += n;
                return true;
            }
            case 2: {
                std::uint64_t len = 0;
                if (!varint(len) || len > b_.size() - pos_) return false;
                f.bytes = b_.subspan(pos_, static_cast<std::size_t>(len));
                pos_ += static_cast<std::size_t>(len);
                return true;
            }
            default:
                return false;
        }
    }

  private:
    Span b_;
    std::size_t pos_ = 0;
};

// Calls `fn` for every field; false when the message is malformed or `fn` refuses a field.
bool each_field(Span msg, const std::function<bool(const Field&)>& fn) {
    Reader r(msg);
    Field f;
    while (!r.done()) {
        if (!r.next(f) || !fn(f)) return false;
    }
    return true;
}

bool as_u32(const Field& f, std::uint32_t& out) {
    if (f.wire != 0 || f.value > 0xffffffffu) return false;
    out = static_cast<std::uint32_t>(f.value);
    return true;
}

bool decode_hash(Span msg, InitCommand& init) {
    return each_field(msg, [&](const Field& f) {
        if (f.number == 1) return as_u32(f, init.hash_type);
        if (f.number == 2) {
            if (f.wire != 2) return false;
            init.hash.assign(f.bytes.begin(), f.bytes.end());
        }
        return true;
    });
}

bool decode_init(Span msg, InitCommand& init) {
    return each_field(msg, [&](const Field& f) {
        switch (f.number) {
            case 1:
                return as_u32(f, init.fw_version);
            case 2:
                return as_u32(f, init.hw_version);
            case 3:
                if (f.wire == 2) {  // packed
                    Reader r(f.bytes);
                    while (!r.done()) {
                        std::uint64_t v = 0;
                        if (!r.varint(v) || v > 0xffffffffu) return false;
                        init.sd_req.push_back(static_cast<std::uint32_t>(v));
                    }
                    return true;
                } else {
                    std::uint32_t v = 0;
                    if (!as_u32(f, v)) return false;
                    init.sd_req.push_back(v);
                    return true;
                }
            case 4:
                return as_u32(f, init.type);
            case 5:
                return as_u32(f, init.sd_size);
            case 6:
                return as_u32(f, init.bl_size);
            case 7:
                return as_u32(f, init.app_size);
            case 8:
                return f.wire == 2 && decode_hash(f.bytes, init);
            case 9:
                if (f.wire != 0) return false;
                init.is_debug = f.value != 0;
                return true;
            default:
                return true;
        }
    });
}

// Command { 1: op_code; 2: init }. Requires an INIT command with its init part.
bool decode_command(Span msg, InitCommand& init) {
    std::uint32_t op = 1;
    bool has_init = false;
    const bool ok = each_field(msg, [&](const Field& f) {
        if (f.number == 1) return as_u32(f, op);
        if (f.number == 2) {
            if (f.wire != 2) return false;
            has_init = true;
            return decode_init(f.bytes, init);
        }
        return true;
    });
    return ok && has_init && op == 1;
}

// ---- encoding ---------------------------------------------------------------------------

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
void put_uint(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint64_t v) {
    put_varint(out, field << 3);
    put_varint(out, v);
}
void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t field, Span b) {
    put_varint(out, (field << 3) | 2);
    put_varint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

// ---- SHA-256 (FIPS 180-4) ---------------------------------------------------------------

}  // namespace

std::optional<InitPacket> decode_init_packet(std::span<const std::uint8_t> bytes) {
    InitPacket pkt;
    bool has_command = false;
    const bool ok = each_field(bytes, [&](const Field& f) {
        if (f.number == 1) {
            if (f.wire != 2 || has_command) return false;
            has_command = true;
            return decode_command(f.bytes, pkt.init);
        }
        if (f.number == 2) {
            if (f.wire != 2 || has_command) return false;
            has_command = true;
            pkt.is_signed = true;
            bool inner = false;
            return each_field(f.bytes,
                              [&](const Field& g) {
                                  if (g.number == 1) {
                                      if (g.wire != 2) return false;
                                      inner = true;
                                      pkt.signed_command.assign(g.bytes.begin(), g.bytes.end());
                                      return decode_command(g.bytes, pkt.init);
                                  }
                                  if (g.number == 2) return as_u32(g, pkt.signature_type);
                                  if (g.number == 3) {
                                      if (g.wire != 2) return false;
                                      pkt.signature.assign(g.bytes.begin(), g.bytes.end());
                                  }
                                  return true;
                              }) &&
                   inner;
        }
        return true;
    });
    if (!ok || !has_command) return std::nullopt;
    return pkt;
}

std::vector<std::uint8_t> encode_init_packet(const InitCommand& init) {
    std::vector<std::uint8_t> ic;
    put_uint(ic, 1, init.fw_version);
    put_uint(ic, 2, init.hw_version);
    for (auto sd : init.sd_req) put_uint(ic, 3, sd);
    put_uint(ic, 4, init.type);
    put_uint(ic, 5, init.sd_size);
    put_uint(ic, 6, init.bl_size);
    put_uint(ic, 7, init.app_size);
    std::vector<std::uint8_t> hash;
    put_uint(hash, 1, init.hash_type);
    put_bytes(hash, 2, init.hash);
    put_bytes(ic, 8, hash);
    put_uint(ic, 9, init.is_debug ? 1 : 0);
    std::vector<std::uint8_t> cmd;
    put_uint(cmd, 1, 1);  // INIT
    put_bytes(cmd, 2, ic);
    std::vector<std::uint8_t> packet;
    put_bytes(packet, 1, cmd);
    return packet;
}

std::vector<std::uint8_t> sim_signature(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> both(key.begin(), key.end());
    both.insert(both.end(), command.begin(), command.end());
    const Sha256Digest d = sha256(both);
    std::vector<std::uint8_t> sig(2 * d.size());  // 64 bytes, as an r and s would take
    std::copy(d.begin(), d.end(), sig.begin());
    std::reverse_copy(d.begin(), d.end(), sig.begin() + static_cast<std::ptrdiff_t>(d.size()));
    return sig;
}

std::vector<std::uint8_t> encode_signed_init_packet(const InitCommand& init,
                                                    std::span<const std::uint8_t> key) {
    // The unsigned packet is Packet { 1: Command }: its field's bytes are the Command.
    const std::vector<std::uint8_t> plain = encode_init_packet(init);
    std::vector<std::uint8_t> cmd;
    each_field(plain, [&](const Field& f) {
        if (f.number == 1) cmd.assign(f.bytes.begin(), f.bytes.end());
        return true;
    });
    std::vector<std::uint8_t> signed_command;
    put_bytes(signed_command, 1, cmd);
    put_uint(signed_command, 2, 0);  // ECDSA_P256_SHA256
    put_bytes(signed_command, 3, sim_signature(key, cmd));
    std::vector<std::uint8_t> packet;
    put_bytes(packet, 2, signed_command);
    return packet;
}

InitCommand init_command_for(std::span<const std::uint8_t> image, std::uint32_t fw_version,
                             std::uint32_t hw_version, std::vector<std::uint32_t> sd_req) {
    InitCommand c;
    c.fw_version = fw_version;
    c.hw_version = hw_version;
    c.sd_req = std::move(sd_req);
    c.type = FW_TYPE_APPLICATION;
    c.app_size = static_cast<std::uint32_t>(image.size());
    c.hash_type = HASH_TYPE_SHA256;
    const auto d = sha256(image);
    c.hash.assign(d.rbegin(), d.rend());
    return c;
}

namespace {
std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
void put_le32_at(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

std::optional<SoftDeviceInfo> read_softdevice_info(std::span<const std::uint8_t> image) {
    if (image.size() < SD_INFO_END) return std::nullopt;
    SoftDeviceInfo i;
    i.magic = le32_at(image, SD_INFO_OFFSET + 4);
    i.size = le32_at(image, SD_INFO_OFFSET + 8);
    i.fwid = static_cast<std::uint16_t>(le32_at(image, SD_INFO_OFFSET + 0x0C) & 0xFFFF);
    i.family = le32_at(image, SD_INFO_OFFSET + 0x10);
    i.version = le32_at(image, SD_INFO_OFFSET + 0x14);
    return i;
}

void write_softdevice_info(std::vector<std::uint8_t>& image, std::uint16_t fwid,
                           std::uint32_t version, std::uint32_t family) {
    if (image.size() < SD_INFO_END) throw std::invalid_argument("SoftDevice image too short");
    const std::uint32_t page = 0x1000;
    const auto end = static_cast<std::uint32_t>((image.size() + MBR_SIZE + page - 1) / page * page);
    image[SD_INFO_OFFSET] = 0x18;  // the structure's size
    put_le32_at(image, SD_INFO_OFFSET + 4, SD_MAGIC_NUMBER);
    put_le32_at(image, SD_INFO_OFFSET + 8, end);
    put_le32_at(image, SD_INFO_OFFSET + 0x0C, 0xFFFF0000u | fwid);
    put_le32_at(image, SD_INFO_OFFSET + 0x10, family);
    put_le32_at(image, SD_INFO_OFFSET + 0x14, version);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 computation failed");
    return out;
}

}  // namespace slm::ble::sim
