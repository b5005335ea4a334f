/*
 * Stores the state the window's steps share and passes on word of it in two ways. A setter stores
 * its value and then calls changed, which runs the matching listeners synchronously. A request
 * goes to the one function held in device_answers_ or monitor_answers_ and is dropped while that
 * is empty. Nothing is queued, so a listener that calls a setter starts a nested round before the
 * outer one goes on.
 */
#include "app/window_model.hpp"

#include "app/services.hpp"

namespace slm::app {

void WindowModel::listen(Change what, std::function<void()> fn) {
    listeners_.emplace_back(what, std::move(fn));
}

void WindowModel::listen_abandoned(std::function<void(const TaskHandle&)> fn) {
    abandoned_listeners_.push_back(std::move(fn));
}

void WindowModel::listen_monitor_commands(
    std::function<void(monitor::SessionEvent, std::size_t)> fn) {
    command_listeners_.push_back(std::move(fn));
}

void WindowModel::report_monitor_command(monitor::SessionEvent event, std::size_t count) {
    // Listeners must not register others from here: growth of the vector may move the function
    // that is running.
    for (std::size_t i = 0, n = command_listeners_.size(); i < n; ++i)
        command_listeners_[i](event, count);
}

void WindowModel::changed(Change what) {
    // A listener may add none: the list does not grow while it runs.
    for (std::size_t i = 0, n = listeners_.size(); i < n; ++i)
        if (listeners_[i].first == what) listeners_[i].second();
}

void WindowModel::set_package(std::optional<std::filesystem::path> zip) {
    package_ = std::move(zip);
    changed(Change::package);
}

std::optional<dfu::DeviceEntry> WindowModel::selected_device() const {
    // With three devices, 2 gives the last entry; 3, -1 and no selection give nullopt. The result
    // is a copy, so it outlives the next set_devices.
    if (!selection_ || *selection_ < 0 || static_cast<std::size_t>(*selection_) >= devices_.size())
        return std::nullopt;
    return devices_[static_cast<std::size_t>(*selection_)];
}

void WindowModel::set_devices(std::vector<dfu::DeviceEntry> list, std::optional<int> selection) {
    // List and selection are both stored before the one notification, so no listener sees a new
    // list with an old index.
    devices_ = std::move(list);
    selection_ = selection;
    changed(Change::devices);
}

void WindowModel::show_scan(std::vector<dfu::DeviceEntry> found) {
    if (device_answers_.show_scan) device_answers_.show_scan(std::move(found));
}

void WindowModel::select_device(int index) {
    if (device_answers_.select) device_answers_.select(index);
}

void WindowModel::set_busy(bool flag) {
    busy_ = flag;
    changed(Change::busy);
}

void WindowModel::worker_abandoned(const TaskHandle& handle) {
    for (std::size_t i = 0, n = abandoned_listeners_.size(); i < n; ++i)
        abandoned_listeners_[i](handle);
}

void WindowModel::set_monitor(MonitorState state) {
    // Setting the same state again notifies nobody, unlike the other setters here.
    if (state == monitor_) return;
    monitor_ = state;
    changed(Change::monitor);
}

void WindowModel::set_monitor_held(bool held) {
    monitor_held_ = held;
    changed(Change::monitor);
}

void WindowModel::stop_monitor_then(std::function<void()> stopped) {
    // Without an answer `stopped` is not run either, so callers must not count on it.
    if (monitor_answers_.stop) monitor_answers_.stop(std::move(stopped));
}

void WindowModel::offer_monitor() {
    if (monitor_answers_.offer) monitor_answers_.offer();
}

bool WindowModel::send_via_monitor(const ble::Bytes& data) {
    return monitor_answers_.send && monitor_answers_.send(data);
}

void WindowModel::set_boot_check(bool due, bool monitor_after) {
    boot_check_due_ = due;
    monitor_after_check_ = monitor_after;
    changed(Change::boot_check);
}

bool WindowModel::defer_monitor_to_boot_check() {
    if (!boot_check_due_) return false;
    // The check stays due; only the wish to start the monitor afterwards is added.
    set_boot_check(true, true);
    return true;
}

bool busy_after_box(Services& services, const WindowModel& model, std::string_view what) {
    if (!model.busy()) return false;
    services.show_warning("処理中", "実行中の処理が終わってから、もう一度" + std::string(what) +
                                        "を行ってください。");
    return true;
}

}  // namespace slm::app
