#include "slm_updater/dfu/init_command.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace slm::dfu {

namespace {

enum WireType : std::uint32_t { VARINT = 0, FIXED64 = 1, LEN = 2, FIXED32 = 5 };

using Bytes = std::vector<std::uint8_t>;

void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_tag(Bytes& out, std::uint32_t field, WireType wt) {
    put_varint(out, (field << 3) | wt);
}

void put_uint(Bytes& out, std::uint32_t field, std::uint64_t v) {
    put_tag(out, field, VARINT);
    put_varint(out, v);
}

void put_bytes(Bytes& out, std::uint32_t field, std::span<const std::uint8_t> b) {
    put_tag(out, field, LEN);
    put_varint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

Bytes encode_init(const InitCommand& c) {
    Bytes out;
    if (c.fw_version) put_uint(out, 1, *c.fw_version);
    if (c.hw_version) put_uint(out, 2, *c.hw_version);
    if (!c.sd_req.empty()) {
        Bytes packed;
        for (auto v : c.sd_req) put_varint(packed, v);
        put_bytes(out, 3, packed);
    }
    if (c.type) put_uint(out, 4, static_cast<std::uint32_t>(*c.type));
    if (c.sd_size) put_uint(out, 5, *c.sd_size);
    if (c.bl_size) put_uint(out, 6, *c.bl_size);
    if (c.app_size) put_uint(out, 7, *c.app_size);
    if (c.hash) {
        Bytes h;
        put_uint(h, 1, static_cast<std::uint32_t>(c.hash->hash_type));
        put_bytes(h, 2, c.hash->hash);
        put_bytes(out, 8, h);
    }
    if (c.is_debug) put_uint(out, 9, *c.is_debug ? 1 : 0);
    return out;
}

// One field of a message being read: its number, wire type and value.
struct Field {
    std::uint32_t number = 0;
    WireType wire = VARINT;
    std::uint64_t value = 0;                // VARINT, FIXED32, FIXED64
    std::span<const std::uint8_t> payload;  // LEN
};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    bool done() const { return pos_ == b_.size(); }

    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= b_.size()) throw InitPacketError("init packet: truncated varint");
            const std::uint8_t byte = b_[pos_++];
            v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return v;
        }
        throw InitPacketError("init packet: varint longer than 10 bytes");
    }

    Field field() {
        Field f;
        const std::uint64_t tag = varint();
        f.number = static_cast<std::uint32_t>(tag >> 3);
        if (f.number == 0 || (tag >> 3) > 0x1fffffff)
            throw InitPacketError("init packet: invalid field number");
        switch (tag & 7) {
            case VARINT:
                f.wire = VARINT;
                f.value = varint();
                break;
            case FIXED64:
                f.wire = FIXED64;
                f.value = fixed(8);
                break;
            case FIXED32:
                f.wire = FIXED32;
                f.value = fixed(4);
                break;
            case LEN: {
                f.wire = LEN;
                const std::uint64_t n = varint();
                if (n > b_.size() - pos_) throw InitPacketError("init packet: truncated field");
                f.payload = b_.subspan(pos_, static_cast<std::size_t>(n));
                pos_ += static_cast<std::size_t>(n);
                break;
            }
            default:
                throw InitPacketError("init packet: unsupported wire type " +
                                      std::to_string(tag & 7));
        }
        return f;
    }

  private:
    std::uint64_t fixed(std::size_t n) {
        if (n > b_.size() - pos_) throw InitPacketError("init packet: truncated field");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(b_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

void expect(const Field& f, WireType wt) {
    if (f.wire != wt)
        throw InitPacketError("init packet: field " + std::to_string(f.number) +
                              " has the wrong wire type");
}

std::uint32_t u32(const Field& f) {
    expect(f, VARINT);
    if (f.value > 0xffffffffu)
        throw InitPacketError("init packet: field " + std::to_string(f.number) +
                              " is out of range");
    return static_cast<std::uint32_t>(f.value);
}

void decode_hash(std::span<const std::uint8_t> b, InitHash& h) {
    for (Reader r(b); !r.done();) {
        const Field f = r.field();
        if (f.number == 1) h.hash_type = static_cast<HashType>(u32(f));
        if (f.number == 2) {
            expect(f, LEN);
            h.hash.assign(f.payload.begin(), f.payload.end());
        }
    }
}

void decode_init(std::span<const std::uint8_t> b, InitCommand& c) {
    for (Reader r(b); !r.done();) {
        const Field f = r.field();
        switch (f.number) {
            case 1:
                c.fw_version = u32(f);
                break;
            case 2:
                c.hw_version = u32(f);
                break;
            case 3:
                if (f.wire == LEN) {
                    for (Reader p(f.payload); !p.done();) {
                        const std::uint64_t v = p.varint();
                        if (v > 0xffffffffu)
                            throw InitPacketError("init packet: sd_req out of range");
                        c.sd_req.push_back(static_cast<std::uint32_t>(v));
                    }
                } else {
                    c.sd_req.push_back(u32(f));
                }
                break;
            case 4:
                c.type = static_cast<FwType>(u32(f));
                break;
            case 5:
                c.sd_size = u32(f);
                break;
            case 6:
                c.bl_size = u32(f);
                break;
            case 7:
                c.app_size = u32(f);
                break;
            case 8:
                expect(f, LEN);
                if (!c.hash) c.hash = InitHash{};
                decode_hash(f.payload, *c.hash);
                break;
            case 9:
                expect(f, VARINT);
                c.is_debug = f.value != 0;
                break;
            default:
                break;  // unknown fields (boot validation, …) are skipped
        }
    }
}

void decode_command(std::span<const std::uint8_t> b, InitPacket& p) {
    for (Reader r(b); !r.done();) {
        const Field f = r.field();
        if (f.number == 1) p.op_code = u32(f);
        if (f.number == 2) {
            expect(f, LEN);
            if (!p.init) p.init = InitCommand{};
            decode_init(f.payload, *p.init);
        }
    }
}

}  // namespace

std::vector<std::uint8_t> encode_init_packet(const InitCommand& init) {
    Bytes command;
    put_uint(command, 1, OP_CODE_INIT);
    put_bytes(command, 2, encode_init(init));
    Bytes packet;
    put_bytes(packet, 1, command);
    return packet;
}

InitPacket decode_init_packet(std::span<const std::uint8_t> bytes) {
    InitPacket p;
    for (Reader r(bytes); !r.done();) {
        const Field f = r.field();
        if (f.number == 1) {
            expect(f, LEN);
            decode_command(f.payload, p);
        } else if (f.number == 2) {
            expect(f, LEN);
            p.is_signed = true;
            for (Reader s(f.payload); !s.done();) {
                const Field g = s.field();
                if (g.number == 1) {
                    expect(g, LEN);
                    decode_command(g.payload, p);
                } else if (g.number == 2) {
                    p.signature_type = u32(g);
                } else if (g.number == 3) {
                    expect(g, LEN);
                    p.signature.assign(g.payload.begin(), g.payload.end());
                }
            }
        }
    }
    return p;
}

std::optional<InitCommand> init_command_of(std::span<const std::uint8_t> bytes) {
    try {
        return decode_init_packet(bytes).init;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 ||
        n != out.size())
        throw std::runtime_error("SHA-256 computation failed");
    return out;
}

InitCommand make_application_init_command(std::span<const std::uint8_t> image,
                                          std::uint32_t fw_version, std::uint32_t hw_version,
                                          std::vector<std::uint32_t> sd_req) {
    if (image.size() > 0xffffffffu) throw std::length_error("image larger than 4 GiB");
    auto digest = sha256(image);
    std::reverse(digest.begin(), digest.end());
    InitCommand c;
    c.fw_version = fw_version;
    c.hw_version = hw_version;
    c.sd_req = std::move(sd_req);
    c.type = FwType::APPLICATION;
    c.sd_size = 0;
    c.bl_size = 0;
    c.app_size = static_cast<std::uint32_t>(image.size());
    c.hash = InitHash{HashType::SHA256, {digest.begin(), digest.end()}};
    return c;
}

InitCommand make_system_init_command(std::span<const std::uint8_t> image, FwType type,
                                     std::uint32_t sd_size, std::uint32_t fw_version,
                                     std::uint32_t hw_version, std::vector<std::uint32_t> sd_req) {
    InitCommand c = make_application_init_command(image, fw_version, hw_version, std::move(sd_req));
    const auto size = static_cast<std::uint32_t>(image.size());
    if (type == FwType::SOFTDEVICE_BOOTLOADER && sd_size > size)
        throw std::invalid_argument("sd_size beyond the combined image");
    c.type = type;
    c.app_size = 0;
    c.sd_size = type == FwType::SOFTDEVICE ? size : type == FwType::BOOTLOADER ? 0 : sd_size;
    c.bl_size = size - *c.sd_size;
    return c;
}

}  // namespace slm::dfu
