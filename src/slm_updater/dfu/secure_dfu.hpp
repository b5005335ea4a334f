#pragma once
// The Secure DFU engine: writes one package to one band, from the first connection to the
// executed image.
//
// Threads: one engine serves one flash at a time and is new for every flash. `flash_package`
// and everything it calls run on the worker's event loop; the log and progress callbacks and
// the link's notification callbacks are called on that thread. Cancelling the flash (through
// its TaskHandle) reaches every wait, and every link the engine opened is disconnected on the
// way out.
//
// Progress: 0.0 at the start, the image's written fraction after every data object and 1.0
// at the end. A progress report is also the flash's sign of life for a watchdog: whenever the
// engine starts over after a wait that came to nothing (another attempt at an object, another
// bootloader search pass) it reports the last fraction again, and the bar stays where it is.
// Both are bounded (3 attempts per object, the search's deadline), so a flash that is slow but
// alive is silent for about one attempt or one search pass with the steps around it at most,
// and a flash that no longer gets anywhere still falls silent.
//
// The methods with a leading underscore are the engine's named operations (the DFU procedure,
// its requests and the bootloader search); they, the steps they are made of and the engine's
// state (the fields ending in `_`) are private, and the tests reach each step on its own
// through SecureDFUTestPeer.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/dfu/callbacks.hpp"
#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/dfu/flash_observer.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/errors.hpp"

namespace slm::dfu {

// One candidate of the bootloader search.
struct SearchCandidate {
    int rssi = -999;
    ble::BleDevice device;
    std::string name;  // the name used for matching
};

struct SearchChoice {
    ble::BleDevice device;
    // The record is a bootloader's (is_bootloader_record: named "DfuTarg", or listing the DFU
    // service without the application's own); false when the choice rests only on the band's
    // previous name.
    bool strong = false;
};

// Pure core of the bootloader search: picks the device of one discovery pass, or nullopt.
// With `own_address` (the flash of a band entered through its buttonless service) only the
// bootloader of the band at that application address is a candidate: the device at address + 1 (the
// nRF5 buttonless convention), or the one at the address itself when it advertises the DFU service
// or "DfuTarg" (the bonded buttonless road keeps the address; there the band's own name is its
// application's). Any other band's "DfuTarg" is never chosen.
// With `own_name` (the band's bootloader took that name through set-name) only a record
// bearing that name is a candidate, at whatever address it is heard: there the address tells
// nothing (hidden by the host, or shared with another band's bootloader), and `own_address`
// and `prev_name` are not looked at. Without it, a record whose name begins with
// `others_prefix` is never a candidate: it is the bootloader of another band of the run, which
// took its name (where addresses collide, it may sit at this band's address or address + 1).
std::optional<SearchChoice> choose_bootloader(const std::vector<ble::Advertisement>& found,
                                              const std::string& prev_name,
                                              const std::optional<std::string>& own_address = {},
                                              const std::optional<std::string>& own_name = {},
                                              std::string_view others_prefix = {});

// Whether `adv` is the band picked as `band` back in its application: a record that is not a
// bootloader's, where the band comes back (comes_back_at).
bool is_application_of(const ble::Advertisement& adv, const DeviceEntry& band);

// The link to a bootloader was lost in the middle of a DFU procedure: not an answer of the
// bootloader (a refusal, or the final check that makes it restart) but the radio. The
// bootloader is still there with what it executed, so a new procedure on it goes on by the
// resume rules. Its kind, message, cause and image are those of the failure that showed the loss.
class LinkLostError : public BleError {
  public:
    LinkLostError(ErrorValue shown, ble::BleDevice bootloader)
        : BleError(shown.message, shown.cause),
          kind_(shown.kind),
          bootloader_(std::move(bootloader)) {
        set_image(std::move(shown.image));
    }
    ErrorKind kind() const noexcept override { return kind_; }
    // The bootloader the procedure ran on.
    const ble::BleDevice& bootloader() const noexcept { return bootloader_; }

  private:
    ErrorKind kind_;
    ble::BleDevice bootloader_;
};

// Where the adapter `central` stands for is gone (unplugged) or switched off, `e` (a failure,
// not a cancellation, a refusal of the band or an outcome it left unknown) is that adapter's: a
// BleError of cause adapter_removed or adapter_off, its message led once by the adapter's. Returns
// whether it was; else `e` is left as it is. The hint, if any, is the caller's to make again.
bool blame_adapter(const ble::Central& central, ErrorValue& e);

// What a failed flash of a package of several images puts before its error's message: the
// image it was writing (or was about to write), "[イメージ 1/2 SD+BL] ".
std::string image_failure_prefix(std::size_t index, std::size_t count, const std::string& label);

// A device as the log names it: "name [address]", "(no name) [address]" for a device without a
// name.
std::string dev_str(const ble::BleDevice& device);

class SecureDFU {
  public:
    SecureDFU(ble::Central& central, FlashObserver observer = {});
    // The window's form: its log and its progress bar, no phases.
    SecureDFU(ble::Central& central, LogFn log, ProgressFn progress = {});

    // Writes the package at `zip_path` to `device` (application or bootloader mode): every
    // image it holds, the SoftDevice and/or bootloader first and the application last, each as
    // a DFU procedure of its own; between two images the band restarts to apply what it took
    // and is found again. An image the bootloader already holds (a resumed or repeated run) is
    // not sent again. Completes normally only when every image was written and executed. Throws
    // LinkLostError when the link to the bootloader dropped mid-procedure, DfuError, the BLE
    // facility's errors, package errors or a cancellation.
    asio::awaitable<void> flash_package(std::filesystem::path zip_path, ble::BleDevice device,
                                        double reconnect_timeout = 30.0);

    // The application address of the band this engine writes, where the device handed to
    // flash_package may be its bootloader (a flash resumed on it). The bootloader search takes
    // only that band's own bootloader (see choose_bootloader); unset, the band is the device
    // handed to flash_package. A bootloader of another band is never taken, however loud.
    void set_own_band_address(std::string address) { own_band_address_ = std::move(address); }
    // For a front end that need not keep the window's timings: the bootloader search starts
    // right after the buttonless answer (no pause for the band to restart), and each of its
    // discovery passes ends as soon as the band's own bootloader is heard (a bootloader's
    // record at the band's address + 1, or at its address). Which bootloader is taken stays
    // as above, except that a device bearing only the band's name is not taken before the band
    // has had the pause's time to restart (it may still be the band in its application).
    void set_quick_search(bool on) { quick_search_ = on; }
    // The packet receipt interval (0 to 65535 packets; 0: no receipts, and each object's
    // Calculate CRC alone tells a lost packet). Unset: PRN_DEFAULT. Nothing changes while
    // nothing fails. Once an attempt at an object failed on a lost or corrupt packet (an
    // object's CRC or a receipt disagrees), the rest of the flash, resumed procedures
    // included, takes receipts twice as often (after 4 packets when the interval was 0), the
    // object's last attempt after every packet, and the log says so each time.
    // A receipt that does not come within a wait derived from the receipts measured so far
    // (at most kFirstReceiptWaitS), or disagrees, makes the engine ask the band where it stands
    // (Calculate CRC): when the band holds every packet sent, only the receipt was lost and the
    // stream goes on; else the attempt failed.
    void set_receipt_interval(int packets) { prn_setting_ = std::clamp(packets, 0, 65535); }
    // The largest ATT MTU the packets are cut for (23 to 247): packets of at most `mtu` − 3
    // bytes whatever the link negotiated; the log's MTU figure is the one used. Unset: the
    // link's.
    void set_max_mtu(int mtu) { max_mtu_ = std::clamp(mtu, 23, 247); }
    // On a line: before the band enters its bootloader, it is asked through the buttonless
    // characteristic to have the bootloader advertise under `name` (1 to BOOTLOADER_NAME_MAX
    // bytes, unique among the bootloaders in range). When it accepts, the search takes only
    // the record with that name (choose_bootloader's `own_name`); when it refuses, answers
    // nothing or the write fails, the search goes by address as above, passing over every
    // record named `others_prefix`… (the names of the run's other bands' bootloaders). Unset:
    // no name is asked.
    void set_bootloader_name(std::string name, std::string others_prefix = {}) {
        boot_name_ = std::move(name);
        others_prefix_ = std::move(others_prefix);
    }

    const FlashObserver& observer() const { return observer_; }

    // What the last flash_package left on the band, image by image (worker thread; read after
    // it ended, whether it succeeded or not): the images whose final Execute the band took, in
    // the order they were written, and those it refused as already running (skipped).
    struct ImageOutcome {
        ImageKind kind = ImageKind::application;
        std::optional<std::uint32_t> fw_version;  // the init packet's
        std::string sha256;                       // of the image, lower-case hex
        bool skipped = false;
    };
    std::vector<ImageOutcome> image_outcomes() const;
    // The band's SoftDevice (its FWID, read from the SoftDevice image written) and bootloader
    // (the version of the bootloader image written), when this flash wrote them.
    std::optional<std::uint32_t> softdevice_after() const;
    std::optional<std::uint32_t> bootloader_after() const;
    // Where the flashes of this engine left the band (worker thread; read after the last one
    // ended, however it ended, a cancellation included): untouched until the band is asked into
    // its bootloader or found there (a band picked in its bootloader still reads untouched
    // before its first link), unconfirmed from the last image's final Execute until its answer
    // or the band's return tells, written once every image executed. A resumed flash on the
    // same engine goes on from where the last one left it.
    BandLeft band_left() const { return left_; }

  private:
    friend class SecureDFUTestPeer;

    void log(const std::string& line) const;
    void report_phase(BandPhase p) const;
    // One log line per retried connect, naming the stack's reason.
    ble::RetryNote retry_note() const;
    // One log line per connect attempt to `device` still unanswered after a second.
    ble::WaitingNote waiting_note(const ble::BleDevice& device, double timeout) const;

    // The road from the first connection to the last image (flash_package's body).
    asio::awaitable<void> _write_package(ble::BleDevice device, double reconnect_timeout);
    // A failure of a package of several images, its message naming the image (DfuError,
    // LinkLostError and BleError keep their kind; others leave as they are).
    [[noreturn]] void rethrow_naming_image(std::exception_ptr failure) const;
    // How a link to the bootloader ended for the package's images.
    enum class LinkEnd {
        all_written,       // the last image's final Execute was answered with success
        final_unanswered,  // the last image's final Execute went unanswered (`unanswered_`)
        restarting,        // an image before the last was taken: the band restarts
    };
    // Writes the package's images from `next_` on this bootloader link (see LinkEnd).
    asio::awaitable<LinkEnd> write_images(ble::GattLink& link, const ble::Characteristic& cp,
                                          const ble::Characteristic& pkt);
    // _write_package's steps. The link to the device as picked: in its bootloader (road A) the
    // images are written on it; in its application (road B) it is asked to enter its bootloader,
    // and the result is nullopt.
    asio::awaitable<std::optional<LinkEnd>> road_on_picked(const ble::BleDevice& device,
                                                           bool first_road);
    // Road B on: the band's bootloader searched, and the images written on a link to it.
    asio::awaitable<LinkEnd> road_to_bootloader(std::string prev_name, std::string band_address,
                                                double timeout);
    // Image `j` was accepted: an earlier unproven SoftDevice that its sd_req alone names is
    // proven taken.
    void prove_by(std::size_t j);
    // Throws the unknown outcome (DfuError, ErrorCause::outcome_unknown) for the first image
    // still unproven; the failure names that image.
    void require_proven();
    // After the last image's final Execute went unanswered: the band shows it applied it.
    asio::awaitable<void> confirm_last_image(double timeout);
    // After an image before the last was taken: the band found again as it restarted.
    asio::awaitable<ble::BleDevice> band_after_restart(double timeout);
    // Several images: asks the bootloader which image's init packet it holds, and goes on from
    // that image when it is one of those from `probe_from_` on.
    asio::awaitable<void> held_image(ble::GattLink& link, const ble::Characteristic& cp);
    // After an image before the last: the band as it comes back (its bootloader, or its
    // application after a bootloader alone), or nullopt when it is not heard in time.
    asio::awaitable<std::optional<ble::BleDevice>> find_again(const ble::BleDevice& last,
                                                              double timeout);
    // After the last image, a SoftDevice and/or bootloader, went unanswered: a bootloader found
    // still holding the image's init packet never got the final Execute (the loss leaves as
    // LinkLostError or its cause, as when the band is not found); any other sign (its
    // application runs, its bootloader holds nothing) cannot tell a taken image from a refused
    // one: DfuError with ErrorCause::outcome_unknown.
    asio::awaitable<void> confirm_system_applied(double timeout);

    asio::awaitable<void> _enter_bootloader(ble::GattLink& link,
                                            const ble::Characteristic& buttonless);
    asio::awaitable<std::optional<ble::BleDevice>> _find_bootloader(std::string prev_name,
                                                                    std::string band_address,
                                                                    double timeout);

    // `_do_dfu` on a link of the flash road; a lost link leaves as LinkLostError.
    asio::awaitable<void> dfu_on(ble::GattLink& link, const ble::Characteristic& cp,
                                 const ble::Characteristic& pkt, std::span<const std::uint8_t> init,
                                 std::span<const std::uint8_t> image);
    asio::awaitable<void> _do_dfu(ble::GattLink& link, const ble::Characteristic& cp,
                                  const ble::Characteristic& pkt,
                                  std::span<const std::uint8_t> init,
                                  std::span<const std::uint8_t> image);
    // A fresh, empty `cp_q_` fed by the control point's notifications (worker thread).
    asio::awaitable<void> open_cp(ble::GattLink& link, const ble::Characteristic& cp);
    asio::awaitable<void> _transfer(ble::GattLink& link, const ble::Characteristic& cp,
                                    const ble::Characteristic& pkt, std::uint8_t type,
                                    std::span<const std::uint8_t> data, bool is_data);
    // Where a transfer stands: the bootloader's maximum object size, and the position and
    // running CRC that the resume decision gave or the objects since then reached.
    struct ResumePoint {
        std::uint32_t max_size = 0;
        std::uint32_t position = 0;
        std::uint32_t running_crc = 0;
        bool foreign_data = false;  // the bootloader holds more of the image than there is
    };
    // Asks the bootloader where it stands for `type` (Select) and applies the resume decision,
    // at the start of a transfer and before every further attempt at an object.
    asio::awaitable<ResumePoint> resume_point(ble::GattLink& link, const ble::Characteristic& cp,
                                              std::uint8_t type, std::span<const std::uint8_t> data,
                                              bool is_data);
    // _transfer's steps. One attempt at the object that starts at `at`: Create, its packets,
    // Calculate CRC and Execute; gives where the transfer stands after it. A CRC or offset that
    // disagrees fails the attempt (DfuError); an unanswered final Execute leaves as
    // FinalAnswerLost.
    asio::awaitable<ResumePoint> object_attempt(ble::GattLink& link, const ble::Characteristic& cp,
                                                const ble::Characteristic& pkt, std::uint8_t type,
                                                std::span<const std::uint8_t> data, bool is_data,
                                                ResumePoint at);
    // After the failed attempt number `attempt` (failure `text`): the retry line, the end of
    // the transfer after the third, and after a lost or corrupt packet a pause for the band's
    // flash and more frequent receipts (see set_receipt_interval).
    asio::awaitable<void> attempt_failed(ble::GattLink& link, const ble::Characteristic& cp,
                                         const std::string& text, int attempt);
    asio::awaitable<std::uint32_t> _stream_prn(ble::GattLink& link, const ble::Characteristic& cp,
                                               const ble::Characteristic& pkt,
                                               std::span<const std::uint8_t> object,
                                               std::uint32_t abs_off, std::uint32_t run_crc);

    asio::awaitable<Bytes> _cmd(ble::GattLink& link, const ble::Characteristic& cp, Bytes request,
                                double timeout = 20.0);
    asio::awaitable<SelectResult> _select(ble::GattLink& link, const ble::Characteristic& cp,
                                          std::uint8_t type);
    asio::awaitable<void> _create(ble::GattLink& link, const ble::Characteristic& cp,
                                  std::uint8_t type, std::uint32_t size);
    asio::awaitable<void> _set_prn(ble::GattLink& link, const ble::Characteristic& cp,
                                   std::uint16_t n);
    asio::awaitable<CrcResult> _calc_crc(ble::GattLink& link, const ble::Characteristic& cp);
    asio::awaitable<void> _execute(ble::GattLink& link, const ble::Characteristic& cp);
    // The Execute of the image's last object: null when it was answered with success; else
    // what showed that no answer will come (the write failed, or the link went down before
    // the answer): the bootloader may have applied the image and restarted, or never have seen
    // the request. A failed answer throws as `_execute`; so does a timeout on a link still up.
    asio::awaitable<std::exception_ptr> final_execute(ble::GattLink& link,
                                                      const ble::Characteristic& cp);
    // Leaves the DFU procedure when `final_execute` told a loss; `cause` is that loss.
    struct FinalAnswerLost {
        std::exception_ptr cause;
    };
    // After a FinalAnswerLost on a link to `bootloader`: completes when the band is heard back
    // in its application (the update was applied); else the loss leaves as it would have
    // without the check (LinkLostError, or `cause` itself), after the bootloader, where it is
    // still there, was asked what it holds.
    asio::awaitable<void> confirm_applied(const ble::BleDevice& bootloader,
                                          std::span<const std::uint8_t> init,
                                          std::span<const std::uint8_t> image,
                                          std::exception_ptr cause);
    // What a lost link in a DFU procedure leaves as: LinkLostError, unless it is the
    // bootloader's own answer or a cancellation.
    [[noreturn]] static void rethrow_lost(std::exception_ptr failure,
                                          const ble::BleDevice& bootloader);
    asio::awaitable<CrcResult> _await_receipt(double timeout = 20.0);
    // How long a receipt is waited for before the band is asked where it stands.
    double receipt_wait() const;
    static constexpr double kFirstReceiptWaitS = 2.0;  // before any receipt was measured
    static constexpr double kMinReceiptWaitS = 0.25;
    static constexpr double kReceiptWaitFactor = 4.0;  // times the longest receipt measured
    // One object's flash work on the slowest nRF52832: a page erase and 1024 word writes at
    // the datasheet's maximum figures (89.7 ms + 1024 x 338 us), rounded up.
    static constexpr double kFlashCatchUpS = 0.45;
    static std::string _res_name(std::uint8_t code) { return res_name(code); }
    static std::string _dev_str(const ble::BleDevice& device) { return dev_str(device); }
    // The last image's final Execute (or a resumed procedure's Execute of the whole image) is
    // about to go out / was refused, or left unanswered on a link still up / was answered with
    // success: the band applies it only on success.
    void final_execute_going();
    void final_execute_not_taken();
    void final_execute_taken();
    // Reports a fraction through the observer; `still_alive` reports the last one again.
    void report_progress(double fraction);
    void still_alive();

    // ---- state (worker thread) ----
    FlashObserver observer_;
    std::optional<std::string> own_band_address_;
    bool quick_search_ = false;
    std::optional<std::string> boot_name_;
    std::string others_prefix_;
    // The name the band's bootloader took for this flash (set by _enter_bootloader).
    std::optional<std::string> named_boot_;
    std::shared_ptr<ResponseQueue> cp_q_;  // null until the first DFU procedure
    std::size_t chunk_ = 20;
    int prn_ = 0;
    int prn_setting_ = PRN_DEFAULT;
    std::optional<int> max_mtu_;
    // Set by a lost or corrupt packet of the attempt that just failed; `slowed_prn_` once the
    // flash took receipts more often after such a failure.
    bool packet_lost_ = false;
    std::optional<int> slowed_prn_;
    // The longest time from a receipt's last packet to the receipt seen in this flash (protocol
    // seconds; 0 before the first).
    double receipt_s_ = 0;
    // The band as picked for this flash: its application is looked for at this address (see
    // is_application_of) when the final Execute goes unanswered.
    DeviceEntry band_;
    double reported_ = 0.0;  // the last fraction reported
    // The package being written: its images, the next one to write, and from which one the
    // bootloader's held init packet is looked for on the next link.
    std::vector<PackageImage> images_;
    // Per image: the band took its final Execute / refused it as already running.
    std::vector<bool> done_, skipped_;
    std::size_t next_ = 0;
    std::size_t probe_from_ = 0;
    // The last image's final Execute went unanswered on a link to `unanswered_on_`.
    std::exception_ptr unanswered_;
    ble::BleDevice unanswered_on_;
    // The part of the whole progress that the image being written covers.
    double span_base_ = 0.0;
    double span_ = 1.0;
    // Whether `find_again` found the band's bootloader (else its application).
    bool found_bootloader_ = false;
    // The kind of the image being written (the words of a refusal name it).
    ImageKind writing_ = ImageKind::application;
    // An image before the last that the bootloader refused as one it already runs, and that
    // refusal: passed over, until a later image is refused too (then it is the package's).
    std::optional<std::pair<std::size_t, DfuError>> passed_over_;
    // Per image: its final Execute went unanswered and nothing proved since that the band took
    // it (a SoftDevice and/or bootloader before the last image).
    std::vector<bool> unproven_;
    BandLeft left_ = BandLeft::untouched;
    ble::Central& central_;
};

}  // namespace slm::dfu
