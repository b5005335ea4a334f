#pragma once
// The links a central opened itself, so that it can tell them from the connections the stack
// holds for someone else (Central::held_elsewhere).
//
// Threads: any; the set is guarded. A link counts as the central's own from the moment it is
// handed out until it was disconnected or destroyed.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "slm_updater/ble/central.hpp"

namespace slm::ble {

class OwnLinks : public std::enable_shared_from_this<OwnLinks> {
  public:
    // Whether a link to `address` (any case) is open through this central.
    bool holds(const std::string& address) const {
        std::lock_guard lk(mu_);
        return open_.count(lower(address)) > 0;
    }

    // `link`, counted as the central's own while it lives (until its disconnect returns).
    std::unique_ptr<GattLink> track(std::unique_ptr<GattLink> link) {
        const std::string address = lower(link->device().address);
        {
            std::lock_guard lk(mu_);
            ++open_[address];
        }
        return std::make_unique<Tracked>(std::move(link), shared_from_this(), address);
    }

  private:
    void release(const std::string& address) {
        std::lock_guard lk(mu_);
        auto it = open_.find(address);
        if (it != open_.end() && --it->second == 0) open_.erase(it);
    }

    class Tracked : public GattLink {
      public:
        Tracked(std::unique_ptr<GattLink> inner, std::shared_ptr<OwnLinks> own, std::string address)
            : inner_(std::move(inner)), own_(std::move(own)), address_(std::move(address)) {}
        ~Tracked() override {
            inner_.reset();
            release();
        }
        std::optional<Characteristic> characteristic(std::string_view uuid) const override {
            return inner_->characteristic(uuid);
        }
        asio::awaitable<void> write(const Characteristic& c, std::span<const std::uint8_t> data,
                                    bool with_response) override {
            co_await inner_->write(c, data, with_response);
        }
        asio::awaitable<void> subscribe(const Characteristic& c, NotifyFn fn) override {
            co_await inner_->subscribe(c, std::move(fn));
        }
        asio::awaitable<void> unsubscribe(const Characteristic& c) override {
            co_await inner_->unsubscribe(c);
        }
        std::optional<int> mtu() const override { return inner_->mtu(); }
        bool connected() const override { return inner_->connected(); }
        asio::awaitable<void> disconnect() override {
            co_await inner_->disconnect();
            release();
        }
        const BleDevice& device() const override { return inner_->device(); }

      private:
        void release() {
            if (!own_) return;
            own_->release(address_);
            own_.reset();
        }
        std::unique_ptr<GattLink> inner_;
        std::shared_ptr<OwnLinks> own_;
        std::string address_;
    };

    mutable std::mutex mu_;
    std::map<std::string, int> open_;  // lower-case address → links open
};

}  // namespace slm::ble
