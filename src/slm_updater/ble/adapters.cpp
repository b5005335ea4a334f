#include "slm_updater/ble/adapters.hpp"

#include <algorithm>

#include "slm_updater/errors.hpp"
#include "slm_updater/together.hpp"

namespace slm::ble {

std::vector<Advertisement> strongest_of(const std::vector<std::vector<Advertisement>>& heard,
                                        const std::vector<std::string>& names) {
    std::vector<Advertisement> out;
    std::map<std::string, std::size_t> index;
    for (std::size_t k = 0; k < heard.size(); ++k) {
        for (const auto& a : heard[k]) {
            Advertisement rec = a;
            rec.adapter = k < names.size() ? names[k] : std::string();
            auto [it, fresh] = index.emplace(lower(a.device.address), out.size());
            if (fresh) {
                out.push_back(std::move(rec));
                continue;
            }
            auto& old = out[it->second];
            if (rec.rssi.value_or(-999) > old.rssi.value_or(-999)) std::swap(old, rec);
            if (old.device.name.empty()) old.device.name = rec.device.name;
            if (old.local_name.empty()) old.local_name = rec.local_name;
        }
    }
    return out;
}

AdapterGroup::AdapterGroup(std::vector<std::unique_ptr<Central>> members)
    : members_(std::move(members)) {}

asio::awaitable<std::vector<Advertisement>> AdapterGroup::discover(double seconds) {
    co_return co_await discover_until(seconds, {});
}

asio::awaitable<std::vector<Advertisement>> AdapterGroup::discover_until(double seconds,
                                                                         EnoughHeard enough) {
    // The members' discoveries and this frame share the worker thread.
    struct Pass {
        std::vector<std::vector<Advertisement>> heard;
        std::vector<std::exception_ptr> failed;
        std::vector<std::string> names;
        bool done = false;
    };
    auto pass = std::make_shared<Pass>();
    pass->heard.resize(members_.size());
    pass->failed.resize(members_.size());
    for (const auto& m : members_) pass->names.push_back(m->adapter());
    std::vector<Task> tasks;
    for (std::size_t k = 0; k < members_.size(); ++k) {
        Central* member = members_[k].get();
        EnoughHeard member_enough;
        if (enough)
            member_enough = [pass, k, enough](const std::vector<Advertisement>& so_far) {
                pass->heard[k] = so_far;
                if (!pass->done) pass->done = enough(strongest_of(pass->heard, pass->names));
                return pass->done;
            };
        tasks.push_back([pass, k, member, seconds, member_enough]() -> asio::awaitable<void> {
            try {
                auto found = co_await member->discover_until(seconds, member_enough);
                pass->heard[k] = std::move(found);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                pass->failed[k] = std::current_exception();
            }
        });
    }
    co_await run_together(std::move(tasks));
    if (std::all_of(pass->failed.begin(), pass->failed.end(), [](auto& e) { return bool(e); }))
        std::rethrow_exception(pass->failed.front());
    auto found = strongest_of(pass->heard, pass->names);
    {
        std::lock_guard lk(mu_);
        for (const auto& a : found)
            for (std::size_t k = 0; k < members_.size(); ++k)
                if (pass->names[k] == a.adapter) heard_best_[lower(a.device.address)] = k;
    }
    co_return found;
}

Central& AdapterGroup::route(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = heard_best_.find(lower(address));
    return *members_[it == heard_best_.end() ? 0 : it->second];
}

asio::awaitable<std::unique_ptr<GattLink>> AdapterGroup::connect(const BleDevice& device,
                                                                 double timeout_s) {
    co_return co_await route(device.address).connect(device, timeout_s);
}

asio::awaitable<bool> AdapterGroup::remembers(const BleDevice& device) {
    co_return co_await route(device.address).remembers(device);
}

asio::awaitable<std::vector<BleDevice>> AdapterGroup::held_elsewhere() {
    std::vector<BleDevice> out;
    for (auto& m : members_) {
        auto held = co_await m->held_elsewhere();
        for (auto& d : held)
            if (std::none_of(out.begin(), out.end(), [&](const BleDevice& o) {
                    return lower(o.address) == lower(d.address);
                }))
                out.push_back(std::move(d));
    }
    co_return out;
}

std::string AdapterGroup::describe() const {
    std::string names;
    for (const auto& m : members_) names += (names.empty() ? "" : ", ") + m->adapter();
    return members_.front()->describe() + " [" + names + "]";
}

std::optional<int> AdapterGroup::max_connections() const {
    std::optional<int> least;
    for (const auto& m : members_)
        if (auto n = m->max_connections()) least = std::min(least.value_or(*n), *n);
    return least;
}

bool AdapterGroup::gone() const {
    return std::all_of(members_.begin(), members_.end(), [](auto& m) { return m->gone(); });
}

bool AdapterGroup::powered_off() const {
    return std::all_of(members_.begin(), members_.end(),
                       [](auto& m) { return m->powered_off() || m->gone(); }) &&
           !gone();
}

std::vector<Central*> AdapterGroup::adapters() {
    std::vector<Central*> out;
    for (auto& m : members_) out.push_back(m.get());
    return out;
}

}  // namespace slm::ble
