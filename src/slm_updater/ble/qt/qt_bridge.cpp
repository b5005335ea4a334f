#include "slm_updater/ble/qt/qt_bridge.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace slm::ble::qt {

namespace {
// Marks its io_context's end: shut down (before the context's scheduler) when the io_context
// is destroyed, after which nothing more is posted to it.
class LifeService : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit LifeService(asio::execution_context& ctx)
        : service(ctx), life_(std::make_shared<WorkerPost::Life>()) {}
    void shutdown() override {
        std::lock_guard lk(life_->mu);
        life_->alive = false;
    }
    const std::shared_ptr<WorkerPost::Life>& life() const { return life_; }

  private:
    std::shared_ptr<WorkerPost::Life> life_;
};
asio::execution_context::id LifeService::id;
}  // namespace

WorkerPost::WorkerPost(asio::any_io_executor ex) : ex_(std::move(ex)) {
    auto& ctx = asio::query(ex_, asio::execution::context);
    life_ = asio::use_service<LifeService>(ctx).life();
}

bool WorkerPost::operator()(std::function<void()> fn) const {
    if (!life_) return false;
    std::lock_guard lk(life_->mu);
    if (!life_->alive) return false;
    asio::post(ex_, std::move(fn));
    return true;
}

}  // namespace slm::ble::qt
