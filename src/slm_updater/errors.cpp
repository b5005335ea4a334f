#include "slm_updater/errors.hpp"

#include <asio/error.hpp>
#include <system_error>

namespace slm {

namespace {
bool is_abort(const std::system_error& e) {
    return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
}
}  // namespace

ErrorText describe_error(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return {err.kind(), err.what()};
    } catch (const std::system_error& err) {
        if (is_abort(err)) return {"CancelledError", ""};
        return {"SystemError", err.what()};
    } catch (const std::exception& err) {
        return {"RuntimeError", err.what()};
    } catch (...) {
        return {"RuntimeError", "unknown error"};
    }
}

ErrorValue error_value(std::exception_ptr e) {
    if (!e) return {};
    ErrorText t = describe_error(e);
    ErrorValue v;
    v.kind = std::move(t.kind);
    v.message = std::move(t.message);
    try {
        std::rethrow_exception(e);
    } catch (const DfuError& err) {
        v.package_rejected = err.package_rejected();
    } catch (...) {
    }
    return v;
}

void rethrow_normalized(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        if (is_abort(err)) throw CancelledError();
        throw;
    }
}

}  // namespace slm
