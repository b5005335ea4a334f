#pragma once
// The BLE central facility: what the device-side operations need of a Bluetooth stack and
// nothing more. One interface, one folder per backend (sim/ is always built).
//
// Threads: every coroutine here runs on the worker's io_context; notification callbacks are
// called on the worker thread. A Central may be used from several workers in turn (the
// watchdog replaces a hung worker), so backends keep their shared state thread-safe.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "slm_updater/errors.hpp"

namespace slm::ble {

using Bytes = std::vector<std::uint8_t>;

// A discovered peripheral. `name` may be empty; `address` is the backend's address text.
struct BleDevice {
    std::string name;
    std::string address;
    bool operator==(const BleDevice&) const = default;
};

// One discovered peripheral with its advertisement data (one record per address).
struct Advertisement {
    BleDevice device;
    std::string local_name;                  // may be empty
    std::vector<std::string> service_uuids;  // as advertised (case as the backend gives it)
    std::optional<int> rssi;                 // dBm
    // The adapter that heard it (the strongest, where several did); empty where the central
    // has one unnamed adapter.
    std::string adapter;
};

struct Characteristic {
    std::string uuid;  // lower-case 8-4-4-4-12
    std::uint16_t handle = 0;
    bool operator==(const Characteristic&) const = default;
};

// Asked during a discovery, on the worker thread, with the records heard so far (as `discover`
// would return them); true when they are all the caller waits for.
using EnoughHeard = std::function<bool(const std::vector<Advertisement>&)>;

// Called on the worker thread with the characteristic's handle and the value's bytes. The
// bytes are only valid during the call.
using NotifyFn = std::function<void(std::uint16_t handle, std::span<const std::uint8_t> value)>;

// A connected GATT client session. Errors are BleError (or CancelledError at a wait).
// Disconnection is explicit (`disconnect`); the destructor also drops a link that is still up
// without waiting, so that no road out of a scope leaves the peripheral connected. Prefer
// `with_link` (below), which awaits the disconnection on every road out.
class GattLink {
  public:
    virtual ~GattLink() = default;
    // Characteristic by UUID (any case); nullopt when the peer has none.
    virtual std::optional<Characteristic> characteristic(std::string_view uuid) const = 0;
    virtual asio::awaitable<void> write(const Characteristic& c, std::span<const std::uint8_t> data,
                                        bool with_response) = 0;
    // Enables notifications (or indications, where the characteristic has those).
    virtual asio::awaitable<void> subscribe(const Characteristic& c, NotifyFn fn) = 0;
    virtual asio::awaitable<void> unsubscribe(const Characteristic& c) = 0;
    // Negotiated ATT MTU, when the stack tells it.
    virtual std::optional<int> mtu() const = 0;
    virtual bool connected() const = 0;
    // Idempotent; never fails.
    virtual asio::awaitable<void> disconnect() = 0;
    virtual const BleDevice& device() const = 0;
};

// A failed connect, as the backend tells it: `transient` for what the next attempt may mend (a
// connection the controller aborted or cancelled, a link that dropped before its services were
// resolved), `unknown_device` when the stack holds no record of the device (it must be heard
// again first). Its kind is a BleError's; its message names the stack's own reason.
class ConnectError : public BleError {
  public:
    enum class Cause { other, transient, unknown_device };
    ConnectError(const std::string& message, Cause retry, ErrorCause about = ErrorCause::none)
        : BleError(message, about), retry_(retry) {}
    // Whether a retry may mend it (Error::cause says what it was about).
    Cause retry_cause() const noexcept { return retry_; }

  private:
    Cause retry_;
};

class Central {
  public:
    virtual ~Central() = default;
    // Discovers for `seconds` and returns one record per address, in the order first heard:
    // the devices heard during this discovery, each with the RSSI heard, never a record the
    // stack merely remembers. The discovery is over when it returns.
    virtual asio::awaitable<std::vector<Advertisement>> discover(double seconds) = 0;
    // `discover` that ends as soon as `enough` holds of what was heard, at the latest after
    // `seconds`. A backend that cannot end a discovery early discovers for the whole time.
    virtual asio::awaitable<std::vector<Advertisement>> discover_until(double seconds,
                                                                       EnoughHeard enough);
    // One connection attempt within `timeout_s`, or a BleError (a ConnectError where the
    // backend can tell the cause). A failed attempt returns once the link is down. Callers go
    // through `open_link` / `with_link`, which find a forgotten device again, retry, and bound
    // every attempt by `timeout_s` themselves: an attempt still running then is cancelled and
    // left to end on the worker, where a link it still yields is disconnected. So a central
    // outlives the event loop of every worker that used it.
    virtual asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& device,
                                                               double timeout_s) = 0;
    // Whether the stack holds a record of `device` that a connection can use now; a stack
    // that forgets devices (BlueZ) needs to hear a forgotten one again first.
    virtual asio::awaitable<bool> remembers(const BleDevice& device);
    // The devices the stack holds connected that this central did not connect: held by another
    // program, left connected by a program that ended (BlueZ keeps such a link), or reconnected
    // by a profile. Such a device does not advertise, so no discovery hears it. Empty where the
    // backend cannot tell; a stack that does not answer holds nothing. Never fails.
    virtual asio::awaitable<std::vector<BleDevice>> held_elsewhere();
    // One line for the log at start ("simulated band", adapter name, …).
    virtual std::string describe() const = 0;
    // How many links the adapter holds at once, when the backend knows it.
    virtual std::optional<int> max_connections() const { return std::nullopt; }
    // The adapter's name ("hci0"); empty for the default adapter of a backend that names none.
    virtual std::string adapter() const { return {}; }
    // Whether the adapter has disappeared (unplugged) since this central was made: its links are
    // gone and every further operation fails. Any thread.
    virtual bool gone() const { return false; }
    // Whether the adapter is switched off now (still there, but its links are down and nothing
    // works through it until it is switched on again). Any thread.
    virtual bool powered_off() const { return false; }
    // The centrals of the single adapters behind this one (a central of one adapter: itself).
    // They live as long as this central.
    virtual std::vector<Central*> adapters() { return {this}; }
};

// Connection attempts of `open_link`, and the pause before each further one (protocol time).
inline constexpr int CONNECT_ATTEMPTS = 3;
inline constexpr double CONNECT_RETRY_PAUSE_S = 1.0;
// Longest search for a forgotten device before connecting to it.
inline constexpr double REFIND_SEARCH_S = 10.0;

// Told, on the worker thread, before each further attempt of `open_link` after a transient
// failure: that failure's message (it names the stack's reason) and the number of the attempt to
// come (2 or 3). For the operator's log; it must not throw.
using RetryNote = std::function<void(const std::string& reason, int attempt)>;

// How long a connect attempt of `open_link` runs unanswered before it is told (WaitingNote).
inline constexpr double CONNECT_WAITING_NOTE_S = 1.0;
// Told, on the worker thread, once for each attempt of `open_link` that has not answered after
// CONNECT_WAITING_NOTE_S of protocol time: the attempt's number (1 to CONNECT_ATTEMPTS). For the
// operator's log (a connect to a device that has gone is silent until its timeout); it must not
// throw.
using WaitingNote = std::function<void(int attempt)>;

// The one road to a link: a device the stack has forgotten is first heard again (discovery
// passes until its address is heard, at most REFIND_SEARCH_S); then up to CONNECT_ATTEMPTS
// attempts of `timeout_s` each, CONNECT_RETRY_PAUSE_S apart, while the failure is transient; a
// device forgotten meanwhile is heard again (twice at most) without using up an attempt. The
// last failure leaves unchanged. An attempt the backend has not answered after `timeout_s` of
// protocol time fails as the backends' own timeout does (a ConnectError of cause `other` with
// `connect_timeout_message`), whatever the backend does meanwhile; a cancellation while an
// attempt runs leaves at once as well. `attempts`, when given, receives the number of connect
// calls; `on_retry`, when given, hears of each retry, and `on_waiting` of each attempt still
// unanswered after CONNECT_WAITING_NOTE_S (the bound stays `timeout_s`).
asio::awaitable<std::unique_ptr<GattLink>> open_link(Central& central, const BleDevice& device,
                                                     double timeout_s, int* attempts = nullptr,
                                                     RetryNote on_retry = {},
                                                     WaitingNote on_waiting = {});

// Opens a link (open_link), runs `body(link)` and disconnects on every road out: success, error and
// cancellation alike (the cancellation state is reset so the disconnection can be awaited).
// The body's error, or the cancellation, is rethrown afterwards.
asio::awaitable<void> with_link(Central& central, const BleDevice& device, double timeout_s,
                                std::function<asio::awaitable<void>(GattLink&)> body,
                                RetryNote on_retry = {}, WaitingNote on_waiting = {});

// What a connect attempt that timed out fails with, naming the device's address.
std::string connect_timeout_message(const std::string& address);

// What fails on an adapter that has disappeared (unplugged), naming it ("hci1").
std::string adapter_removed_message(const std::string& adapter);

// What fails on an adapter that was switched off while in use, naming it ("hci1"; the
// system's adapter when empty).
std::string adapter_off_message(const std::string& adapter);

// Lower-case copy of an ASCII text (UUIDs, addresses).
std::string lower(std::string_view s);

// A 48-bit address written "C4:7A:1E:05:22:0A" with `delta` added to its last byte modulo 256
// and no carry into the other bytes, in upper case: the nRF5 bootloader advertises at its
// application's address with the last byte + 1 ("…:FF" → "…:00"), and − 1 leads back.
// nullopt for a text that is not such an address.
std::optional<std::string> address_offset(std::string_view address, int delta);

}  // namespace slm::ble
