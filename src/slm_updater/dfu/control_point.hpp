#pragma once
// The request and response layer of the Secure DFU control point: protocol constants, the
// byte forms of the requests, the checks of a response or packet receipt, and the queue that
// the control point's notifications feed.
//
// The codec functions are pure. `ResponseQueue` belongs to one DFU procedure on one link and
// is used on the worker thread only (the feeder and the waiter run in the same event loop).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace slm::dfu {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t OP_CREATE = 0x01;
inline constexpr std::uint8_t OP_SET_PRN = 0x02;
inline constexpr std::uint8_t OP_CALC_CRC = 0x03;  // also the opcode byte of every receipt
inline constexpr std::uint8_t OP_EXECUTE = 0x04;
inline constexpr std::uint8_t OP_SELECT = 0x06;
inline constexpr std::uint8_t OP_RESPONSE = 0x60;
inline constexpr std::uint8_t OBJ_COMMAND = 0x01;
inline constexpr std::uint8_t OBJ_DATA = 0x02;
inline constexpr std::uint8_t RES_SUCCESS = 0x01;
inline constexpr std::uint8_t RES_INSUFFICIENT_RESOURCES = 0x04;
inline constexpr std::uint8_t RES_UNSUPPORTED_TYPE = 0x07;
inline constexpr std::uint8_t RES_EXTENDED_ERROR = 0x0B;
// Extended error: the image does not pass the check against the init packet (hash, size).
inline constexpr std::uint8_t EXT_VERIFICATION_FAILED = 0x0C;
inline constexpr std::uint8_t BUTTONLESS_ENTER = 0x01;
// The buttonless characteristic's set-name request (the nRF5 SDK's buttonless service without
// bonds): 0x02, the name's length (1 to BOOTLOADER_NAME_MAX), the name's bytes. It is answered
// 0x20 0x02 status (BUTTONLESS_SUCCESS once the name is stored); the bootloader entered next
// advertises under that name. The service with bonds answers 0x02 (op code not supported).
inline constexpr std::uint8_t BUTTONLESS_SET_NAME = 0x02;
inline constexpr std::uint8_t BUTTONLESS_RESPONSE = 0x20;
inline constexpr std::uint8_t BUTTONLESS_SUCCESS = 0x01;
inline constexpr std::size_t BOOTLOADER_NAME_MAX = 20;
inline constexpr int PRN_DEFAULT = 8;

// Name of a result code; codes without a name give "0x" and two lower-case hex digits.
std::string res_name(std::uint8_t code);

// The operator's words for an extended error code (0x02 to 0x0D), or nullopt.
std::optional<std::string> ext_error_meaning(std::uint8_t ext);

// "0x" and two lower-case hex digits; "0x" and eight for CRCs.
std::string hex2(std::uint8_t v);
std::string hex8(std::uint32_t v);

// Request bytes.
Bytes encode_select(std::uint8_t type);
Bytes encode_create(std::uint8_t type, std::uint32_t size);
Bytes encode_set_prn(std::uint16_t n);
Bytes encode_calc_crc();
Bytes encode_execute();
// The set-name request for `name` (1 to BOOTLOADER_NAME_MAX bytes, else std::invalid_argument).
Bytes encode_set_name(std::string_view name);
// Name of a buttonless answer's status ("OP_CODE_NOT_SUPPORTED", …; else as res_name).
std::string buttonless_status_name(std::uint8_t status);

// Checks a notification taken as the answer to a request with opcode `op`. Returns the
// payload (bytes 3 onward, possibly empty) or throws DfuError with the operator's message,
// carrying the DfuResult when the result is not SUCCESS.
Bytes check_response(std::uint8_t op, std::span<const std::uint8_t> item);

struct SelectResult {
    std::uint32_t max_size = 0;
    std::uint32_t offset = 0;
    std::uint32_t crc = 0;
    bool operator==(const SelectResult&) const = default;
};
struct CrcResult {
    std::uint32_t offset = 0;
    std::uint32_t crc = 0;
    bool operator==(const CrcResult&) const = default;
};

// Success payloads. A payload shorter than its fields is a decoding error
// (std::runtime_error, deliberately not a DfuError: it is not retried).
SelectResult decode_select(std::span<const std::uint8_t> payload);
CrcResult decode_crc(std::span<const std::uint8_t> payload);

// A packet receipt (0x60 0x03 0x01, offset, CRC). Throws DfuError when it is not one.
CrcResult parse_receipt(std::span<const std::uint8_t> item);

// Texts of the DfuErrors raised by waits.
std::string response_timeout_message(std::uint8_t op);
std::string receipt_timeout_message();

// How often (protocol time) a wait of `ResponseQueue::pop` looks at the link's state.
inline constexpr double LINK_CHECK_S = 0.25;

// First-in first-out queue of the control point's notifications. `push` never waits;
// `pop` waits for the next item at most `timeout_s` of protocol time and gives nullopt when
// none came. A cancellation of the waiting operation passes through `pop` as CancelledError.
// With a link probe, `pop` also gives nullopt as soon as the probe tells the link is down (no
// item can come any more; one that arrived before is still taken first), so that a lost link
// ends the wait as its timeout would, without waiting it out. Used on the worker thread only;
// the probe is called there and must stay valid until it is replaced.
class ResponseQueue {
  public:
    explicit ResponseQueue(asio::any_io_executor ex) : timer_(std::move(ex)) {}
    void push(Bytes item);
    // Takes and discards every waiting item; returns how many there were.
    std::size_t drain();
    std::size_t size() const { return items_.size(); }
    asio::awaitable<std::optional<Bytes>> pop(double timeout_s);
    void set_link_probe(std::function<bool()> link_up) { link_up_ = std::move(link_up); }

  private:
    std::deque<Bytes> items_;
    asio::steady_timer timer_;  // a waiter sleeps on it; push wakes it by cancelling
    std::function<bool()> link_up_;
};

}  // namespace slm::dfu
