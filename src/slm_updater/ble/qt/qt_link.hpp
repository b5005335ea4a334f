#pragma once
// One link of the Qt backend (QtCentral::connect, qt_link.cpp): the worker's GattLink (QtLink)
// and its Qt side (LinkCore), which share a LinkState.
//
// Threads: QtLink runs on the worker that connected it. A LinkCore is made on the worker and from
// then on used only on the Qt thread, where it owns the link's QLowEnergyController, the
// controller's service objects and their signal connections; its last owner may let it go on
// any thread (its destructor deletes no Qt object: `lost` drops the controller, on the Qt
// thread).
#include <QByteArray>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/qt/bluez_hook.hpp"
#include "slm_updater/ble/qt/qt_bridge.hpp"
#include "slm_updater/ble/qt/qt_support.hpp"

namespace slm::ble::qt {

// A subscription: its callback, and the worker it runs on.
struct Sub {
    NotifyFn fn;
    WorkerPost post;
};

// Shared by the worker side and the Qt side of one link; guarded by `mu`.
struct LinkState {
    std::mutex mu;
    bool connected = false;
    std::map<std::uint16_t, Sub> subs;
    std::string failure;  // a write without response the peer refused, told once
    int unconfirmed = 0;  // writes without response since the last proof of arrival
    double window_full_since = -1;
    // Fixed once connected:
    std::vector<Characteristic> chars;
    std::optional<int> mtu;
};

// The Qt side of one link. Every method but `cause` runs on the Qt thread.
class LinkCore : public std::enable_shared_from_this<LinkCore> {
  public:
    LinkCore(std::shared_ptr<LinkState> st, std::string address, std::string adapter);

    // The connect sequence, to the device `info` describes: BlueZ is asked to connect (within
    // `timeout_ms`), Qt takes the link over and discovers its services and their
    // characteristics. `reply` succeeds once the link is usable (`st` then holds its
    // characteristics and MTU) and fails with the reason; `cause` then tells its kind.
    void connect(const QBluetoothDeviceInfo& info, int timeout_ms, Reply<bool> reply);
    // The connect was given up: the attempt BlueZ may still be making, or the link it has made
    // meanwhile, is ended (a Disconnect cancels the one and closes the other); `settled` runs
    // once BlueZ has answered it.
    void abandon(std::function<void()> settled);
    // Why the connection attempt failed. Any thread, once the failure was answered.
    ConnectError::Cause cause() const { return static_cast<ConnectError::Cause>(cause_.load()); }

    // GATT operations on the link's characteristic numbered `handle`. The replies are answered
    // when Qt reports them done, or the link is lost.
    void write_without_response(std::uint16_t handle, const QByteArray& bytes);
    void write(std::uint16_t handle, const QByteArray& bytes, Reply<bool> reply);
    void write_cccd(std::uint16_t handle, bool enable, Reply<bool> reply);
    // Asks Qt to disconnect; `reply` succeeds once the link is down.
    void disconnect(Reply<bool> reply);
    // The link is gone, or is given up: every waiting reply is answered and the controller is
    // dropped. Later calls do nothing more.
    void lost();

  private:
    enum class Job { write, descriptor };
    struct Pending {
        Job job;
        Reply<bool> reply;
    };

    void make_controller(const QBluetoothDeviceInfo& info);
    void watch_controller();
    void ask_bluez(int timeout_ms);
    void on_connected();
    void on_services_found();
    void on_controller_error(QLowEnergyController::Error e);
    void on_bluez_answer(const bluez::ConnectAnswer& a);
    void fail_connect(ConnectError::Cause cause, const std::string& why);
    void watch(QLowEnergyService* svc);
    void service_ready();
    void notified(QLowEnergyService* svc, const QLowEnergyCharacteristic& ch,
                  const QByteArray& value);
    void answer(Job job, const std::optional<std::string>& error);
    void release_pacing();
    void drop_controller();

    const std::shared_ptr<LinkState> st_;
    const std::string address_;
    const std::string adapter_;  // empty: the default adapter
    QLowEnergyController* ctl_ = nullptr;
    std::vector<QLowEnergyService*> services_;
    int services_left_ = 0;
    std::map<std::uint16_t, std::pair<QLowEnergyService*, QLowEnergyCharacteristic>> by_handle_;
    std::optional<Reply<bool>> connecting_;
    // A ConnectError::Cause; set on the Qt thread before the failure is answered.
    std::atomic<int> cause_{static_cast<int>(ConnectError::Cause::other)};
    std::deque<Pending> pending_;  // Qt runs a controller's GATT jobs one after another
    std::vector<Reply<bool>> closing_;
};

// The worker's side of one link.
class QtLink : public GattLink {
  public:
    QtLink(BleDevice dev, std::shared_ptr<LinkState> st, std::shared_ptr<LinkCore> core);
    // Does not wait: the controller is dropped on the Qt thread.
    ~QtLink() override;

    std::optional<Characteristic> characteristic(std::string_view uuid) const override;
    asio::awaitable<void> write(const Characteristic& c, std::span<const std::uint8_t> data,
                                bool with_response) override;
    asio::awaitable<void> subscribe(const Characteristic& c, NotifyFn fn) override;
    asio::awaitable<void> unsubscribe(const Characteristic& c) override;
    std::optional<int> mtu() const override;
    bool connected() const override;
    asio::awaitable<void> disconnect() override;
    const BleDevice& device() const override { return dev_; }

  private:
    void ensure_usable();
    asio::awaitable<void> pace();
    asio::awaitable<void> cccd(const Characteristic& c, bool enable);

    BleDevice dev_;
    std::shared_ptr<LinkState> st_;
    std::shared_ptr<LinkCore> core_;
};

}  // namespace slm::ble::qt
