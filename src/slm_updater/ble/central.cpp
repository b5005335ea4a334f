#include "slm_updater/ble/central.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "slm_updater/timing.hpp"

namespace slm::ble {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string connect_timeout_message(const std::string& address) {
    return "接続できませんでした (connect timeout): " + address;
}

std::string adapter_removed_message(const std::string& adapter) {
    return "Bluetooth アダプタ " + adapter + " が取り外されました (adapter " + adapter +
           " was removed)";
}

std::string adapter_off_message(const std::string& adapter) {
    if (adapter.empty()) return "Bluetooth アダプタの電源が切れました (adapter was powered off)";
    return "Bluetooth アダプタ " + adapter + " の電源が切れました (adapter " + adapter +
           " was powered off)";
}

std::optional<std::string> address_offset(std::string_view address, int delta) {
    if (address.size() != 17) return std::nullopt;
    const std::string text(address);
    unsigned b[6];
    int used = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &used) != 6 ||
        used != 17)
        return std::nullopt;
    b[5] = (b[5] + static_cast<unsigned>(delta % 256 + 256)) % 256;
    char out[18];
    std::snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return std::string(out);
}

asio::awaitable<bool> Central::remembers(const BleDevice&) {
    co_return true;
}

asio::awaitable<std::vector<BleDevice>> Central::held_elsewhere() {
    co_return std::vector<BleDevice>{};
}

namespace {

ConnectError::Cause cause_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ConnectError& c) {
        return c.retry_cause();
    } catch (...) {
        return ConnectError::Cause::other;
    }
}

std::string message_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// Discovery passes until `device` is heard (or REFIND_SEARCH_S has passed).
asio::awaitable<void> hear_again(Central& central, const BleDevice& device) {
    const std::string want = lower(device.address);
    const double deadline = protocol_now() + REFIND_SEARCH_S;
    while (protocol_now() < deadline) {
        const auto found = co_await central.discover(2.0);
        for (const auto& a : found)
            if (lower(a.device.address) == want) co_return;
    }
}

// The backend's connect as a coroutine of its own that owns its arguments: the race below may
// stop waiting for it while it still runs.
asio::awaitable<std::unique_ptr<GattLink>> backend_connect(Central& central, BleDevice device,
                                                           double timeout_s) {
    co_return co_await central.connect(device, timeout_s);
}

// Disconnects a link nobody waits for any more, on the worker.
void disconnect_unwanted(const asio::any_io_executor& ex, std::unique_ptr<GattLink> link) {
    auto closing = [](std::unique_ptr<GattLink> l) -> asio::awaitable<void> {
        co_await l->disconnect();
    };
    auto done = closing(std::move(link));
    asio::co_spawn(ex, std::move(done), asio::detached);
}

constexpr std::chrono::milliseconds kConnectBoundFloor{500};

// One attempt's race between the backend's connect and the attempt's deadline, on the worker
// thread. The backend's side owns it (it lives until the backend's connect has ended): the
// cancellation signal must outlive the connect it cancels.
struct ConnectRace {
    explicit ConnectRace(const asio::any_io_executor& ex) : deadline(ex) {}
    asio::steady_timer deadline;       // cancelled by the backend's answer
    asio::cancellation_signal cancel;  // ends the backend's connect
    bool answered = false;
    bool given_up = false;  // nobody waits: a link still coming is disconnected
    std::unique_ptr<GattLink> link;
    std::exception_ptr error;
};

// One connect attempt bounded by `timeout_s` of protocol time. The backend's connect runs
// beside the deadline; whichever ends first decides. Past the deadline (or on a cancellation of
// the caller) the backend's connect is cancelled and left to end by itself.
asio::awaitable<std::unique_ptr<GattLink>> connect_within(Central& central, const BleDevice& device,
                                                          double timeout_s,
                                                          const std::function<void()>& waiting) {
    const auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<ConnectRace>(ex);
    // Never less than kConnectBoundFloor of real time: at a small time scale (tests) a worker
    // that a loaded machine stalls for a moment must not turn a connect that answers into a
    // timeout. At the operator's time scale the timeout is far longer than the floor.
    const auto bound =
        std::max<std::chrono::steady_clock::duration>(scaled(timeout_s), kConnectBoundFloor);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto note_at = std::chrono::steady_clock::now() + scaled(CONNECT_WAITING_NOTE_S);
    const bool note = waiting && note_at < deadline;
    race->deadline.expires_at(note ? note_at : deadline);
    auto attempt = backend_connect(central, device, timeout_s);
    auto on_answer = [race, ex](std::exception_ptr e, std::unique_ptr<GattLink> link) {
        if (race->given_up) {
            if (link) disconnect_unwanted(ex, std::move(link));
            return;
        }
        race->answered = true;
        race->error = e;
        race->link = std::move(link);
        race->deadline.cancel();
    };
    asio::co_spawn(ex, std::move(attempt),
                   asio::bind_cancellation_slot(race->cancel.slot(), std::move(on_answer)));
    std::error_code ec;
    bool cancelled = false;
    try {
        if (!race->answered) {
            auto first = race->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(first);
        }
        if (note && !race->answered && !ec) {
            // Still connecting: said once, and the wait goes on to the bound.
            waiting();
            race->deadline.expires_at(deadline);
            auto rest = race->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(rest);
        }
    } catch (...) {
        cancelled = true;  // the caller was cancelled before the wait began
    }
    if (race->answered) {
        if (race->error) std::rethrow_exception(race->error);
        co_return std::move(race->link);
    }
    race->given_up = true;
    race->cancel.emit(asio::cancellation_type::terminal);
    if (cancelled || ec == asio::error::operation_aborted) throw CancelledError();
    throw ConnectError(connect_timeout_message(device.address), ConnectError::Cause::other,
                       ErrorCause::connect_timeout);
}

}  // namespace

asio::awaitable<std::vector<Advertisement>> Central::discover_until(double seconds, EnoughHeard) {
    co_return co_await discover(seconds);
}

asio::awaitable<std::unique_ptr<GattLink>> open_link(Central& central, const BleDevice& device,
                                                     double timeout_s, int* attempts,
                                                     RetryNote on_retry, WaitingNote on_waiting) {
    if (!co_await central.remembers(device)) co_await hear_again(central, device);
    // A device forgotten meanwhile costs no attempt (nothing went on air), but is heard again
    // at most twice.
    int tries = 0, refinds = 0;
    for (;;) {
        ++tries;
        if (attempts) *attempts = tries;
        std::exception_ptr failure;
        try {
            const int attempt = tries - refinds;
            std::function<void()> waiting;
            if (on_waiting) waiting = [&on_waiting, attempt] { on_waiting(attempt); };
            co_return co_await connect_within(central, device, timeout_s, waiting);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        const auto cause = cause_of(failure);
        if (cause == ConnectError::Cause::unknown_device && refinds < 2) {
            ++refinds;
            co_await hear_again(central, device);
            continue;
        }
        if (cause != ConnectError::Cause::transient || tries - refinds >= CONNECT_ATTEMPTS)
            std::rethrow_exception(failure);
        if (on_retry) on_retry(message_of(failure), tries - refinds + 1);
        co_await sleep_for(CONNECT_RETRY_PAUSE_S);
    }
}

asio::awaitable<void> with_link(Central& central, const BleDevice& device, double timeout_s,
                                std::function<asio::awaitable<void>(GattLink&)> body,
                                RetryNote on_retry, WaitingNote on_waiting) {
    std::unique_ptr<GattLink> link = co_await open_link(central, device, timeout_s, nullptr,
                                                        std::move(on_retry), std::move(on_waiting));
    std::exception_ptr failure;
    try {
        co_await body(*link);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a cancellation every wait would throw again; the disconnection must still run.
    co_await asio::this_coro::reset_cancellation_state();
    co_await link->disconnect();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace slm::ble
