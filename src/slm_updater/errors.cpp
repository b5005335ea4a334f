#include "slm_updater/errors.hpp"

#include <asio/error.hpp>
#include <system_error>

namespace slm {

namespace {
bool is_abort(const std::system_error& e) {
    return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
}
}  // namespace

bool DfuResult::refuses_package() const noexcept {
    constexpr std::uint8_t insufficient_resources = 0x04, unsupported_type = 0x07,
                           extended_error = 0x0B;
    if (result == insufficient_resources || result == unsupported_type) return true;
    // 0x02 wrong command format … 0x0D insufficient space; 0x00 and 0x01 say nothing.
    return result == extended_error && ext && *ext >= 0x02 && *ext <= 0x0D;
}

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
        v.dfu_result = err.result();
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
