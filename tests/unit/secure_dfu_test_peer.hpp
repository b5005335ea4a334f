/*
 * Forwards each call to the wrapped engine and adds no logic, so a test exercises the same code
 * and state as a real update. Steps run one at a time leave their effects in that engine, where
 * the accessors can read them or set them up beforehand.
 */
#pragma once
// The tests' one way into the DFU engine's private steps and state: each step run on its own
// against a scripted peer, and the state a step leaves behind.
#include <memory>

#include "slm_updater/dfu/secure_dfu.hpp"

namespace slm::dfu {

// Access to the private members depends on `SecureDFU` naming this class as a friend, so a rename
// or namespace change must be matched there.
class SecureDFUTestPeer {
  public:
    using FinalAnswerLost = SecureDFU::FinalAnswerLost;
    explicit SecureDFUTestPeer(SecureDFU& engine) : e_(engine) {}

    // Like the other wrappers, this returns the engine's awaitable without being a coroutine
    // itself. Nothing runs until it is awaited, and the referenced arguments must live until it
    // finishes.
    asio::awaitable<void> open_cp(ble::GattLink& link, const ble::Characteristic& cp) {
        return e_.open_cp(link, cp);
    }
    asio::awaitable<void> transfer(ble::GattLink& link, const ble::Characteristic& cp,
                                   const ble::Characteristic& pkt, std::uint8_t type,
                                   std::span<const std::uint8_t> data, bool is_data) {
        return e_._transfer(link, cp, pkt, type, data, is_data);
    }
    asio::awaitable<SelectResult> select(ble::GattLink& link, const ble::Characteristic& cp,
                                         std::uint8_t type) {
        return e_._select(link, cp, type);
    }
    asio::awaitable<void> create(ble::GattLink& link, const ble::Characteristic& cp,
                                 std::uint8_t type, std::uint32_t size) {
        return e_._create(link, cp, type, size);
    }
    asio::awaitable<void> set_prn(ble::GattLink& link, const ble::Characteristic& cp,
                                  std::uint16_t n) {
        return e_._set_prn(link, cp, n);
    }
    asio::awaitable<CrcResult> calc_crc(ble::GattLink& link, const ble::Characteristic& cp) {
        return e_._calc_crc(link, cp);
    }
    asio::awaitable<void> execute(ble::GattLink& link, const ble::Characteristic& cp) {
        return e_._execute(link, cp);
    }
    asio::awaitable<CrcResult> await_receipt(double timeout = 20.0) {
        return e_._await_receipt(timeout);
    }

    // These return references, so assigning through them changes the engine itself, for example
    // swapping in another response queue.
    std::shared_ptr<ResponseQueue>& cp_q() { return e_.cp_q_; }
    std::size_t& chunk() { return e_.chunk_; }
    int& prn() { return e_.prn_; }

  private:
    // Not owned: the engine must outlive this peer and any awaitable obtained through it.
    SecureDFU& e_;
};

}  // namespace slm::dfu
