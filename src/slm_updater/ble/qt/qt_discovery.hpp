#pragma once
// One discovery of the Qt backend (QtCentral::discover_until, qt_discovery.cpp).
//
// Threads: a QtDiscovery is made on the worker and from then on used only on the Qt thread,
// where it owns its QBluetoothDeviceDiscoveryAgent and the agent's signal connections. Its last
// owner may let it go on any thread: its destructor deletes no Qt object (`stop` frees the agent
// and lets the device records go, on the Qt thread). What it heard goes to the worker as
// values: the progress asked of `enough`, and the call's one answer through its Reply.
#include <QBluetoothDeviceDiscoveryAgent>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/qt/qt_bridge.hpp"
#include "slm_updater/ble/qt/qt_support.hpp"

namespace slm::ble::qt {

class QtDiscovery : public std::enable_shared_from_this<QtDiscovery> {
  public:
    using Found = std::vector<Advertisement>;

    // On `adapter` (empty: the default one); records every sighting in `seen`. `enough`, when
    // set, is asked on the worker that `to_worker` posts to, each time a device is first heard
    // or its name changes, while it is not null (the worker clears it once it stops waiting).
    QtDiscovery(std::string adapter, std::shared_ptr<SeenDevices> seen, WorkerPost to_worker,
                std::shared_ptr<EnoughHeard> enough);

    // Qt thread: starts a discovery of `window_ms`; `reply` gets what was heard once it ends
    // (the window ran out, or soon after enough was heard), or why it could not run.
    void start(int window_ms, Reply<Found> reply);
    // Qt thread: ends the discovery and frees its agent; what it still sends is not heard.
    // Answers nothing. Later calls do nothing.
    void stop();

  private:
    QBluetoothDeviceDiscoveryAgent* make_agent() const;
    void connect_agent();
    void record(const QBluetoothDeviceInfo& info, bool rssi_news);
    void tell();
    void end_soon();
    void complete();
    void fail(QBluetoothDeviceDiscoveryAgent::Error error);

    const std::string adapter_;
    std::shared_ptr<SeenDevices> seen_;  // until `stop`
    const WorkerPost to_worker_;
    const std::shared_ptr<EnoughHeard> enough_;  // null: no one asks
    std::optional<Reply<Found>> reply_;
    QBluetoothDeviceDiscoveryAgent* agent_ = nullptr;
    Found found_;
    std::map<std::string, std::size_t> index_;  // address -> its place in found_
    // Addresses heard during this discovery. Qt also lists every device BlueZ remembers when a
    // discovery starts; BlueZ invalidates RSSI when a discovery stops, so a record counts as
    // heard once it carries an RSSI during this one.
    std::set<std::string> heard_;
};

}  // namespace slm::ble::qt
