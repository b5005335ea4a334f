#include "slm_updater/monitor/session.hpp"

#include <asio/this_coro.hpp>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::monitor {

void CommandQueue::put(ble::Bytes command) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(command));
}

std::optional<ble::Bytes> CommandQueue::take() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    ble::Bytes c = std::move(q_.front());
    q_.pop_front();
    return c;
}

std::vector<ble::Bytes> CommandQueue::take_all() {
    std::lock_guard lk(mu_);
    std::vector<ble::Bytes> out(std::make_move_iterator(q_.begin()),
                                std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
}

std::size_t CommandQueue::size() const {
    std::lock_guard lk(mu_);
    return q_.size();
}

namespace {

// Writes what is queued, oldest first, until the queue is empty; a failed write is reported
// and the next one follows. A cancellation passes through.
asio::awaitable<void> write_queued(ble::GattLink& link, const ble::Characteristic& rx,
                                   CommandQueue& queue, const SessionStatusFn& on_status) {
    while (auto cmd = queue.take()) {
        std::exception_ptr failed;
        try {
            co_await link.write(rx, *cmd, false);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            const ErrorValue e = error_value(failed);
            if (e.cancelled()) std::rethrow_exception(failed);
            on_status(SessionStatus::command_failed(*cmd, e.message));
        } else {
            on_status(SessionStatus::command_written(*cmd));
        }
    }
}

}  // namespace

asio::awaitable<SessionEnd> monitor(ble::Central& central, ble::BleDevice device,
                                    PacketFn on_packet, SessionStatusFn on_status,
                                    std::shared_ptr<StopFlag> stop_event, double connect_timeout,
                                    std::shared_ptr<CommandQueue> cmd_queue) {
    on_status(SessionStatus::connecting(device.name));
    SessionEnd end = SessionEnd::stopped;
    auto body = [&](ble::GattLink& link) -> asio::awaitable<void> {
        const auto tx = link.characteristic(config::NUS_TX_UUID);
        if (!tx)
            throw Error(
                "このデバイスに NUS(データ送信)特性がありません。Solmara(アプリ動作中)を選んで"
                "ください。");
        const auto rx = link.characteristic(config::NUS_RX_UUID);
        auto handler = make_notification_handler(on_packet);
        co_await link.subscribe(*tx, std::move(handler));
        on_status(SessionStatus::receiving());

        std::exception_ptr failure;
        try {
            while (!stop_event->is_set()) {
                if (!link.connected()) {
                    end = SessionEnd::link_lost;
                    on_status(SessionStatus::link_lost());
                    break;
                }
                if (cmd_queue && rx) co_await write_queued(link, *rx, *cmd_queue, on_status);
                co_await sleep_for(MONITOR_POLL_S);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Closing runs on every road out of the loop, a cancellation included.
        co_await asio::this_coro::reset_cancellation_state();
        if (cmd_queue) {
            const std::size_t left = cmd_queue->take_all().size();
            if (left >= 1) on_status(SessionStatus::commands_discarded(left));
        }
        try {
            co_await link.unsubscribe(*tx);
        } catch (...) {
        }
        if (failure) std::rethrow_exception(failure);
    };
    co_await ble::with_link(central, device, connect_timeout, body);
    on_status(SessionStatus::disconnected());
    co_return end;
}

}  // namespace slm::monitor
