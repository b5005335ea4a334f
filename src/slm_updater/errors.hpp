#pragma once
// Error kinds of the device side. Every failure that leaves an operation is one of these
// (or a std::exception from the platform); the front ends turn it into a value at one place,
// `error_value`, and show the value's kind by its name (`kind_name`).
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace slm {

// The kind of a failure. Each has one name, shown in the operator's reason texts ("DfuError: …")
// and in the machine-readable outputs.
enum class ErrorKind {
    none,       // no error: the default value (its name is empty)
    runtime,    // "RuntimeError": the system's generic kind, or a std::exception of the platform
    system,     // "SystemError": a std::system_error of the platform (not a cancellation)
    cancelled,  // "CancelledError"
    ble,        // "BleError"
    dfu,        // "DfuError"
    command,    // "CommandError"
};

// The kind's name: "RuntimeError", "SystemError", "CancelledError", "BleError", "DfuError",
// "CommandError"; empty for `none`.
std::string_view kind_name(ErrorKind kind) noexcept;

// What the thrower knows of a failure beyond its kind, where the operator's next step depends
// on it. The recovery hint reads this, never the message.
enum class ErrorCause {
    none,
    connect_timeout,     // a connection attempt ran out of time
    bootloader,          // the band's bootloader lacks its DFU characteristics, or a band that
                         // restarted to apply an image was not heard again
    bootloader_unheard,  // the bootloader was not heard after the band was asked into it
    held_elsewhere,      // another program holds the device connected
    adapter_removed,     // the adapter the operation went through was unplugged
    adapter_off,         // the adapter the operation went through was switched off while in use
    package_unfit,       // the package does not fit the band: refused by its own check (an
                         // image too large for the band) before anything is sent
    package_invalid,     // the file is no DFU package (not a ZIP archive, no manifest, a member
                         // missing or empty)
    file,                // a file the operation reads or writes is missing or cannot be opened
    not_found,           // the device asked for, or any band, was not heard
    in_bootloader,       // the band asked for waits in its bootloader: only a flash writes it
    adapter_unknown,     // an adapter asked for by name is not on this station
    station,             // the station's Bluetooth cannot work at all: no backend, no system
                         // bus, BlueZ not running or refusing this user, no adapter, adapter
                         // off or blocked
    // The band's last answer was lost after a SoftDevice or bootloader image, and nothing showed
    // since whether the band took it: neither written nor failed.
    outcome_unknown,
    record_store,  // the database that keeps the line's records cannot be reached, or
                   // refused what was asked of it
};

// Base of the system's own error kinds: a kind, one (Japanese) message and what the thrower
// knows of the cause.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, ErrorCause cause = ErrorCause::none)
        : std::runtime_error(message), cause_(cause) {}
    virtual ErrorKind kind() const noexcept { return ErrorKind::runtime; }
    ErrorCause cause() const noexcept { return cause_; }
    // The image of a package of several that the failure interrupted ("SD+BL"), where the DFU
    // client names it (its message then begins with `image_failure_prefix`); else empty.
    const std::string& image() const noexcept { return image_; }
    void set_image(std::string label) { image_ = std::move(label); }

  private:
    ErrorCause cause_;
    std::string image_;
};

// The operation was cancelled (TaskHandle::cancel, the watchdog, shutdown). Empty message.
class CancelledError : public Error {
  public:
    CancelledError() : Error("") {}
    ErrorKind kind() const noexcept override { return ErrorKind::cancelled; }
};

// The BLE facility failed: adapter off, connect refused or timed out, link lost, …
class BleError : public Error {
  public:
    using Error::Error;
    ErrorKind kind() const noexcept override { return ErrorKind::ble; }
};

// A request the Secure DFU bootloader answered with a result other than SUCCESS: the
// request's opcode, the result code and, for EXTENDED_ERROR with a code, the extended error.
struct DfuResult {
    std::uint8_t op = 0;
    std::uint8_t result = 0;
    std::optional<std::uint8_t> ext;

    // The answer refuses the package itself (it does not fit this band: its version,
    // signature, hardware, SoftDevice, size, init packet or hash): no retry, power cycle or
    // fresh start can change it. The extended errors 0x02 to 0x0D, INSUFFICIENT_RESOURCES,
    // UNSUPPORTED_TYPE, and INVALID_OBJECT answered to an Execute (an init packet the bootloader
    // cannot read, or an image its post-validation refuses).
    bool refuses_package() const noexcept;
    bool operator==(const DfuResult&) const = default;
};

// The Secure DFU client failed; with the bootloader's answer when it refused a request.
class DfuError : public Error {
  public:
    using Error::Error;
    DfuError(const std::string& message, DfuResult result) : Error(message), result_(result) {}
    ErrorKind kind() const noexcept override { return ErrorKind::dfu; }
    const std::optional<DfuResult>& result() const noexcept { return result_; }
    // The bootloader refused the package itself (DfuResult::refuses_package).
    bool package_rejected() const noexcept { return result_ && result_->refuses_package(); }

  private:
    std::optional<DfuResult> result_;
};

// An error as a value: what an operation that failed hands to another thread. Made on the
// thread where the error was caught, from then on plain data that any thread may copy.
struct ErrorValue {
    ErrorKind kind = ErrorKind::none;
    std::string message;  // may be empty (cancellation)
    ErrorCause cause = ErrorCause::none;
    // Error::image; empty for a foreign error.
    std::string image;
    // A DfuError's refused request (DfuError::result); none for any other error.
    std::optional<DfuResult> dfu_result;
    // The operator's next step, where the operation that failed has one (a flash); else empty.
    std::string hint;

    // The reason text: "kind: message", or the kind's name alone when the message is empty.
    std::string reason() const;
    // The message, or the kind's name when the message is empty.
    std::string message_or_kind() const;
    bool cancelled() const { return kind == ErrorKind::cancelled; }
    // The bootloader refused the package itself: writing the same package again cannot succeed.
    bool package_rejected() const {
        return kind == ErrorKind::dfu && dfu_result && dfu_result->refuses_package();
    }
    bool operator==(const ErrorValue&) const = default;
};

// The value of an escaped exception (no hint): its kind, message, cause, image and refused DFU
// request. asio's operation_aborted counts as a cancellation. Call it on the thread that caught
// `e`. No exception gives an empty value (kind `none`).
ErrorValue error_value(std::exception_ptr e);

// Rethrows `e` as the system's own kind where it is a known foreign one (operation_aborted
// → CancelledError); otherwise rethrows it unchanged.
[[noreturn]] void rethrow_normalized(std::exception_ptr e);

// What TaskHandle::result throws on the reading thread for an operation that failed: an
// exception made there from the operation's ErrorValue, with the same kind, message and cause.
class TaskFailed : public Error {
  public:
    explicit TaskFailed(ErrorValue v) : Error(v.message, v.cause), value_(std::move(v)) {
        set_image(value_.image);
    }
    ErrorKind kind() const noexcept override { return value_.kind; }
    const ErrorValue& value() const noexcept { return value_; }

  private:
    ErrorValue value_;
};

}  // namespace slm
