#pragma once
// Error kinds of the device side. Every failure that leaves an operation is one of these
// (or a std::exception from the platform); the front ends turn it into text at one place,
// `describe_error`.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace slm {

// Base of the system's own error kinds: a kind name and one (Japanese) message.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "RuntimeError"; }
};

// The operation was cancelled (TaskHandle::cancel, the watchdog, shutdown). Empty message.
class CancelledError : public Error {
  public:
    CancelledError() : Error("") {}
    const char* kind() const noexcept override { return "CancelledError"; }
};

// The BLE facility failed: adapter off, connect refused or timed out, link lost, …
class BleError : public Error {
  public:
    using Error::Error;
    const char* kind() const noexcept override { return "BleError"; }
};

// A request the Secure DFU bootloader answered with a result other than SUCCESS: the
// request's opcode, the result code and, for EXTENDED_ERROR with a code, the extended error.
struct DfuResult {
    std::uint8_t op = 0;
    std::uint8_t result = 0;
    std::optional<std::uint8_t> ext;

    // The answer refuses the package itself (it does not fit this band: its version,
    // signature, hardware, SoftDevice, size, init packet or hash): no retry, power cycle or
    // fresh start can change it. The extended errors 0x02 to 0x0D, INSUFFICIENT_RESOURCES and
    // UNSUPPORTED_TYPE.
    bool refuses_package() const noexcept;
    bool operator==(const DfuResult&) const = default;
};

// The Secure DFU client failed; with the bootloader's answer when it refused a request.
class DfuError : public Error {
  public:
    using Error::Error;
    DfuError(const std::string& message, DfuResult result) : Error(message), result_(result) {}
    const char* kind() const noexcept override { return "DfuError"; }
    const std::optional<DfuResult>& result() const noexcept { return result_; }
    // The bootloader refused the package itself (DfuResult::refuses_package).
    bool package_rejected() const noexcept { return result_ && result_->refuses_package(); }

  private:
    std::optional<DfuResult> result_;
};

struct ErrorText {
    std::string kind;     // "DfuError", "CancelledError", "BleError", "RuntimeError", …
    std::string message;  // may be empty (cancellation)
    // "kind: message", or the kind alone when the message is empty.
    std::string reason() const { return message.empty() ? kind : kind + ": " + message; }
};

// An error as a value: what an operation that failed hands to another thread. Made on the
// thread where the error was caught, from then on plain data that any thread may copy.
struct ErrorValue {
    std::string kind;     // as ErrorText
    std::string message;  // as ErrorText
    // A DfuError's refused request (DfuError::result); none for any other error.
    std::optional<DfuResult> dfu_result;
    // The operator's next step, where the operation that failed has one (a flash); else empty.
    std::string hint;

    // The window's reason text: "kind: message", or the kind alone when the message is empty.
    std::string reason() const { return message.empty() ? kind : kind + ": " + message; }
    bool cancelled() const { return kind == "CancelledError"; }
    // The bootloader refused the package itself: writing the same package again cannot succeed.
    bool package_rejected() const {
        return kind == "DfuError" && dfu_result && dfu_result->refuses_package();
    }
    bool operator==(const ErrorValue&) const = default;
};

// Converts any escaped exception into its kind name and message. asio's operation_aborted
// counts as a cancellation. No exception gives an empty kind and message.
ErrorText describe_error(std::exception_ptr e);

// The value of an escaped exception (no hint). Call it on the thread that caught `e`.
// No exception gives an empty value.
ErrorValue error_value(std::exception_ptr e);

// Rethrows `e` as the system's own kind where it is a known foreign one (operation_aborted
// → CancelledError); otherwise rethrows it unchanged.
[[noreturn]] void rethrow_normalized(std::exception_ptr e);

// What TaskHandle::result throws on the reading thread for an operation that failed: an
// exception made there from the operation's ErrorValue, with the same kind and message.
class TaskFailed : public Error {
  public:
    explicit TaskFailed(ErrorValue v) : Error(v.message), value_(std::move(v)) {}
    const char* kind() const noexcept override { return value_.kind.c_str(); }
    const ErrorValue& value() const noexcept { return value_; }

  private:
    ErrorValue value_;
};

}  // namespace slm
