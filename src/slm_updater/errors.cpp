#include "slm_updater/errors.hpp"

#include <asio/error.hpp>
#include <system_error>

namespace slm {

namespace {
bool is_abort(const std::system_error& e) {
    return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
}
}  // namespace

std::string_view kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::none:
            return "";
        case ErrorKind::runtime:
            return "RuntimeError";
        case ErrorKind::system:
            return "SystemError";
        case ErrorKind::cancelled:
            return "CancelledError";
        case ErrorKind::ble:
            return "BleError";
        case ErrorKind::dfu:
            return "DfuError";
        case ErrorKind::command:
            return "CommandError";
    }
    return "RuntimeError";
}

bool DfuResult::refuses_package() const noexcept {
    constexpr std::uint8_t insufficient_resources = 0x04, invalid_object = 0x05,
                           unsupported_type = 0x07, extended_error = 0x0B, execute = 0x04;
    if (result == insufficient_resources || result == unsupported_type) return true;
    if (op == execute && result == invalid_object) return true;
    // 0x02 wrong command format … 0x0D insufficient space; 0x00 and 0x01 say nothing.
    return result == extended_error && ext && *ext >= 0x02 && *ext <= 0x0D;
}

std::string ErrorValue::reason() const {
    std::string text(kind_name(kind));
    return message.empty() ? text : text + ": " + message;
}

std::string ErrorValue::message_or_kind() const {
    return message.empty() ? std::string(kind_name(kind)) : message;
}

ErrorValue error_value(std::exception_ptr e) {
    if (!e) return {};
    ErrorValue v;
    try {
        std::rethrow_exception(e);
    } catch (const TaskFailed& err) {
        v = err.value();
        v.hint.clear();
    } catch (const Error& err) {
        v.kind = err.kind();
        v.message = err.what();
        v.cause = err.cause();
        v.image = err.image();
        if (const auto* dfu = dynamic_cast<const DfuError*>(&err)) v.dfu_result = dfu->result();
    } catch (const std::system_error& err) {
        if (is_abort(err)) {
            v.kind = ErrorKind::cancelled;
        } else {
            v.kind = ErrorKind::system;
            v.message = err.what();
        }
    } catch (const std::exception& err) {
        v.kind = ErrorKind::runtime;
        v.message = err.what();
    } catch (...) {
        v.kind = ErrorKind::runtime;
        v.message = "unknown error";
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
