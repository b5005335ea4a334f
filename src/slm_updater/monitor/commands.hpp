#pragma once
// Commands to the band: their wire form, and the two exchanges that send one over a
// connection of their own (used when no monitor session carries it).
//
// Wire form: "+" word ["+" argument] "&", plain ASCII, one command per write without response
// to the Nordic UART Service RX characteristic. No reply is expected, except the echo that
// older firmware sends back on TX for a command it does not know.
//
// Threads: the exchanges run on the worker; `on_status` and the echo watcher are called there.
// The command builders are pure and may be called anywhere.
#include <asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/session.hpp"

namespace slm::monitor {

// A command that would not be one well-formed command on the wire (a separator, a control or
// non-ASCII byte, a value the band does not take). Nothing is sent.
class CommandError : public Error {
  public:
    using Error::Error;
    ErrorKind kind() const noexcept override { return ErrorKind::command; }
};

inline constexpr double COMMAND_CONNECT_TIMEOUT_S = 15.0;
inline constexpr double COMMAND_HOLD_S = 0.3;  // link kept open after an ordinary command
inline constexpr double ECHO_WINDOW_S = 1.2;   // power-off: time in which an echo counts

// What the band takes (the texts of the command tab name the same bounds).
inline constexpr int RATE_MIN_FPS = 10, RATE_MAX_FPS = 100;
inline constexpr int VIB_MIN_MS = 1, VIB_MAX_MS = 60000;

// ---- the wire form -----------------------------------------------------------------------------

// "+word+arg&" (or "+word&" for an empty `arg`). `word` and `arg` are letters and digits only,
// so that no text can end the command early or start another one; anything else is refused
// with a CommandError.
ble::Bytes make_command(std::string_view word, std::string_view arg = {});

// "+vib+on&", "+vib+off&" or "+vib+{ms}&": `arg` is "on", "off" or a decimal time of
// VIB_MIN_MS to VIB_MAX_MS milliseconds.
ble::Bytes vib_command(std::string_view arg);
ble::Bytes vib_command(int ms);
// "+rate+{fps}&": `fps` a decimal rate of RATE_MIN_FPS to RATE_MAX_FPS.
ble::Bytes rate_command(std::string_view fps);
ble::Bytes rate_command(int fps);
// "+off&".
ble::Bytes off_command();

// Throws CommandError unless `data` is exactly one command of the wire form ("+", then letters,
// digits and inner "+" only, then one closing "&").
void check_command(std::span<const std::uint8_t> data);

// ---- the exchanges ---------------------------------------------------------------------------

// How send_shutdown ended.
enum class ShutdownResult {
    off_ok,  // the command went out and no echo came back: the band switches off
    echo,    // older firmware echoed the command back: it does not know it
};
// "off_ok" or "echo", as the command line's output names the result.
std::string_view shutdown_result_name(ShutdownResult result);

// Connects, writes `data` to RX without response, keeps the link open COMMAND_HOLD_S and
// closes it. Reports "接続してコマンドを送信中 …" first and "コマンドを送信しました。" last.
// Any failure is raised (after the link, where it was opened, is closed); `data` that is not
// one command of the wire form is refused before connecting.
asio::awaitable<void> send_command(ble::Central& central, ble::BleDevice device, ble::Bytes data,
                                   StatusFn on_status = {},
                                   double connect_timeout = COMMAND_CONNECT_TIMEOUT_S);

// Connects, watches TX for an echo, writes "+off&" to RX and keeps the link open
// ECHO_WINDOW_S. Returns `echo` when a TX notification after the write held "+off" (older
// firmware that does not know the command), else `off_ok`. A failure before the
// command was written is raised; one after it (the band dropping the link as it switches off)
// is not.
asio::awaitable<ShutdownResult> send_shutdown(ble::Central& central, ble::BleDevice device,
                                              StatusFn on_status = {},
                                              double connect_timeout = COMMAND_CONNECT_TIMEOUT_S);

}  // namespace slm::monitor
