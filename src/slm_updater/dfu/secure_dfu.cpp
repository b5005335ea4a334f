#include "slm_updater/dfu/secure_dfu.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/dfu/transfer.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {

namespace cfg = slm::config;
using ble::Characteristic;
using ble::GattLink;

namespace {

const char* kSuccessLine = "✅ 書き込み完了。デバイスが再起動します。";
// The bootloader's extended error for a firmware version it does not take.
constexpr std::uint8_t EXT_FW_VERSION_FAILURE = 0x05;
// … and for an sd_req that the running SoftDevice does not meet.
constexpr std::uint8_t EXT_SD_VERSION_FAILURE = 0x07;

// Whether the bootloader's refusal `ext` of `img`, a SoftDevice and/or bootloader image, proves
// that the band holds it already. The version check (FW_VERSION_FAILURE) comes after the sd_req
// check: the band runs a SoftDevice the image's sd_req names, the image's own where it names only
// that one, and a bootloader image is not newer than the band's.
bool refusal_proves_held(const PackageImage& img, std::optional<std::uint8_t> ext) {
    if (ext != EXT_FW_VERSION_FAILURE || img.kind == ImageKind::application) return false;
    if (!has_softdevice(img.kind)) return true;
    const auto init = init_command_of(img.init_packet);
    const auto fwid = softdevice_fwid(img.image);
    return init && fwid && !init->sd_req.empty() &&
           std::all_of(init->sd_req.begin(), init->sd_req.end(),
                       [&](std::uint32_t sd) { return sd == *fwid; });
}

// What a band takes to restart into its bootloader after the buttonless answer; meanwhile it
// may still be heard in its application, under its name.
constexpr double kRestartS = 1.5;
// One discovery pass of the bootloader search.
constexpr double kSearchPassS = 4.0;
// How long a band whose final Execute went unanswered is listened for: its restart into the
// new application takes a second or two; a bootloader still waiting is heard at once.
constexpr double kConfirmS = 20.0;

bool is_cancellation(std::exception_ptr e) {
    return error_value(e).cancelled();
}

// The platform error's message for a parenthesised log remark.
std::string error_text(std::exception_ptr e) {
    return error_value(e).message_or_kind();
}

// A write with response to the buttonless characteristic: its failure, if any, as a value (a
// cancellation passes through).
asio::awaitable<std::exception_ptr> buttonless_write(GattLink& link, const Characteristic& c,
                                                     std::span<const std::uint8_t> data) {
    std::exception_ptr failure;
    try {
        co_await link.write(c, data, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
    co_return failure;
}

// The operator's words for a refusal the bootloader answered, by what it refused: the init
// packet (`command`) or the image of `kind` at its final Execute (post-validation).
std::optional<std::string> refusal_words(const DfuResult& r, bool command, ImageKind kind) {
    constexpr std::uint8_t insufficient_resources = 0x04, invalid_object = 0x05;
    if (command) {
        if (r.result == insufficient_resources)
            return "イメージがバンドの領域に収まりません (ブートローダ領域または書き込み領域を"
                   "超えています)";
        if (r.result == invalid_object) return "ブートローダが初期化パケットを読めません";
        if (r.ext == EXT_VERIFICATION_FAILED)
            return "署名がこのバンドの鍵で検証できません (別の鍵で署名されたパッケージです)";
        if (r.ext == EXT_FW_VERSION_FAILURE && has_bootloader(kind))
            return "ブートローダがバンドのものより新しくありません";
        return std::nullopt;
    }
    if (r.result != invalid_object) return std::nullopt;
    switch (kind) {
        case ImageKind::softdevice:
            return "SoftDevice の事後検証で拒否されました (ブートローダを含まない"
                   "メジャーバージョンの変更、別の種類の SoftDevice、または情報構造のサイズ不正)";
        case ImageKind::softdevice_bootloader:
            return "SoftDevice の事後検証で拒否されました (別の種類の SoftDevice、または情報構造の"
                   "サイズ不正)";
        case ImageKind::bootloader:
            return "ブートローダの事後検証で拒否されました";
        case ImageKind::application:
            return "アプリケーションの事後検証で拒否されました "
                   "(起動検証・署名の条件を満たしません)";
    }
    return std::nullopt;
}

// `refused` with the words for what it refused appended to its message.
// `refused` in those words: the request, the result and its extended error as codes, then what
// was refused (the generic meaning of an extended error may not fit the object refused).
DfuError worded(const DfuError& refused, bool command, ImageKind kind) {
    if (!refused.result()) return refused;
    const DfuResult& r = *refused.result();
    const auto words = refusal_words(r, command, kind);
    if (!words) return refused;
    return DfuError("DFU エラー op=" + hex2(r.op) + " result=" + res_name(r.result) +
                        (r.ext ? " ext=" + hex2(*r.ext) : std::string()) + ": " + *words,
                    r);
}

asio::awaitable<void> throw_if_cancelled() {
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw CancelledError();
}

}  // namespace

// ---- bootloader search --------------------------------------------------------------------

std::optional<SearchChoice> choose_bootloader(const std::vector<ble::Advertisement>& found,
                                              const std::string& prev_name,
                                              const std::optional<std::string>& own_address,
                                              const std::optional<std::string>& own_name,
                                              std::string_view others_prefix) {
    std::string own, own_plus_one;
    if (own_address) {
        own = ble::lower(*own_address);
        own_plus_one = ble::lower(ble::address_offset(*own_address, 1).value_or(""));
    }
    std::vector<SearchCandidate> strong, weak;
    for (const auto& adv : found) {
        SearchCandidate c;
        c.device = adv.device;
        c.name = !adv.device.name.empty() ? adv.device.name : adv.local_name;
        c.rssi = adv.rssi.value_or(-999);
        if (own_name) {
            if (c.name == *own_name) strong.push_back(std::move(c));
            continue;
        }
        if (!others_prefix.empty() && c.name.starts_with(others_prefix)) continue;
        const bool is_bootloader = is_bootloader_record(adv);
        if (own_address) {
            const std::string addr = ble::lower(adv.device.address);
            const bool at_plus_one = !own_plus_one.empty() && addr == own_plus_one;
            if (!at_plus_one && !(addr == own && is_bootloader)) continue;
        }
        if (is_bootloader)
            strong.push_back(std::move(c));
        else if (!prev_name.empty() && c.name == prev_name)
            weak.push_back(std::move(c));
    }
    const bool is_strong = !strong.empty();
    const auto& pool = is_strong ? strong : weak;
    if (pool.empty()) return std::nullopt;
    const SearchCandidate* best = &pool.front();
    for (const auto& c : pool)
        if (c.rssi > best->rssi) best = &c;  // strictly greater: the first listed wins a tie
    return SearchChoice{best->device, is_strong};
}

bool is_application_of(const ble::Advertisement& adv, const DeviceEntry& band) {
    return !is_bootloader_record(adv) && comes_back_at(adv.device.address, band);
}

std::string image_failure_prefix(std::size_t index, std::size_t count, const std::string& label) {
    return "[イメージ " + std::to_string(index) + "/" + std::to_string(count) + " " + label + "] ";
}

// ---- SecureDFU ----------------------------------------------------------------------------

std::string_view phase_key(BandPhase p) {
    switch (p) {
        case BandPhase::waiting:
            return "waiting";
        case BandPhase::connecting:
            return "connecting";
        case BandPhase::entering:
            return "entering_bootloader";
        case BandPhase::searching:
            return "searching";
        case BandPhase::init_packet:
            return "init_packet";
        case BandPhase::image:
            return "image";
        case BandPhase::resuming:
            return "resuming";
        case BandPhase::verifying:
            return "verifying";
        case BandPhase::testing:
            return "testing";
        case BandPhase::written:
            return "written";
        case BandPhase::failed:
            return "failed";
    }
    return "unknown";
}

std::string_view band_left_key(BandLeft left) {
    switch (left) {
        case BandLeft::untouched:
            return "untouched";
        case BandLeft::in_bootloader:
            return "bootloader";
        case BandLeft::unconfirmed:
            return "unconfirmed";
        case BandLeft::written:
            return "written";
    }
    return "unknown";
}

SecureDFU::SecureDFU(ble::Central& central, FlashObserver observer)
    : observer_(std::move(observer)), central_(central) {}

SecureDFU::SecureDFU(ble::Central& central, LogFn log_fn, ProgressFn progress_fn)
    : SecureDFU(central, FlashObserver{std::move(log_fn), std::move(progress_fn), {}}) {}

void SecureDFU::log(const std::string& line) const {
    if (observer_.on_log) observer_.on_log(line);
}

void SecureDFU::report_phase(BandPhase p) const {
    if (observer_.on_phase) observer_.on_phase(p);
}

std::string dev_str(const ble::BleDevice& device) {
    return (device.name.empty() ? std::string(NO_NAME) : device.name) + " [" + device.address + "]";
}

ble::WaitingNote SecureDFU::waiting_note(const ble::BleDevice& device, double timeout) const {
    return [this, device, timeout](int attempt) {
        log("  接続中… " + _dev_str(device) + " (応答待ち、最大 " +
            std::to_string(static_cast<int>(timeout)) + " 秒 / 試行 " + std::to_string(attempt) +
            "/" + std::to_string(ble::CONNECT_ATTEMPTS) + ")");
    };
}

ble::RetryNote SecureDFU::retry_note() const {
    return [this](const std::string& reason, int attempt) {
        log("  " + reason + " → 再試行します (" + std::to_string(attempt) + "/" +
            std::to_string(ble::CONNECT_ATTEMPTS) + ")");
    };
}

asio::awaitable<void> SecureDFU::flash_package(std::filesystem::path zip_path,
                                               ble::BleDevice device, double reconnect_timeout) {
    PackageImages package = parse_package(zip_path);
    if (package.images.size() != 1 || package.images[0].kind != ImageKind::application) {
        // Images besides the application are checked before anything is sent: a member or a
        // size the bootloader would refuse halfway through leaves the band without either.
        const ValidationResult checked = validate_package(zip_path);
        if (!checked.ok) throw DfuError(checked.message, refusal_cause(checked.fault));
    }
    images_ = std::move(package.images);
    done_.assign(images_.size(), false);
    skipped_.assign(images_.size(), false);
    next_ = probe_from_ = 0;
    passed_over_.reset();
    unproven_.assign(images_.size(), false);
    span_base_ = 0.0;
    span_ = 1.0;
    if (images_.size() == 1) {
        log("初期化パケット " + std::to_string(images_[0].init_packet.size()) +
            " B / ファームウェア " + std::to_string(images_[0].image.size()) + " B");
    } else {
        std::string parts;
        for (const auto& img : images_)
            parts += (parts.empty() ? "" : " + ") + std::string(image_label(img.kind)) + " " +
                     std::to_string(img.image.size()) + " B (初期化パケット " +
                     std::to_string(img.init_packet.size()) + " B)";
        log("パッケージ: " + parts + " — " + std::to_string(images_.size()) +
            " イメージを順に書き込みます");
    }
    report_progress(0.0);
    band_ = DeviceEntry{};
    band_.device = device;
    band_.name = device.name;
    band_.address = own_band_address_.value_or(device.address);
    std::exception_ptr failure;
    try {
        co_await _write_package(std::move(device), reconnect_timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Whatever showed it first (a lost link, a failed search), an adapter gone or switched off
    // is the cause; no resume can mend it.
    if (ErrorValue v = error_value(failure); blame_adapter(central_, v)) {
        BleError named(v.message, v.cause);
        named.set_image(v.image);
        failure = std::make_exception_ptr(named);
    }
    if (images_.size() == 1) std::rethrow_exception(failure);
    rethrow_naming_image(failure);
}

bool blame_adapter(const ble::Central& central, ErrorValue& e) {
    // The band's own answer (a refusal, an outcome it left unknown) stays what it is.
    if (e.kind == ErrorKind::none || e.cancelled() || e.package_rejected() ||
        e.cause == ErrorCause::outcome_unknown)
        return false;
    ErrorCause cause = ErrorCause::none;
    std::string said;
    if (central.gone()) {
        cause = ErrorCause::adapter_removed;
        said = ble::adapter_removed_message(central.adapter());
    } else if (central.powered_off()) {
        cause = ErrorCause::adapter_off;
        said = ble::adapter_off_message(central.adapter());
    } else {
        return false;
    }
    // An error that says so already keeps its message.
    if (e.cause != cause) e.message = said + ": " + e.message;
    e.kind = ErrorKind::ble;
    e.cause = cause;
    e.dfu_result.reset();
    return true;
}

void SecureDFU::rethrow_naming_image(std::exception_ptr failure) const {
    const std::size_t i = std::min(next_, images_.size() - 1);
    const std::string label(image_label(images_[i].kind));
    const std::string prefix = image_failure_prefix(i + 1, images_.size(), label);
    try {
        std::rethrow_exception(failure);
    } catch (const LinkLostError& e) {
        ErrorValue why = error_value(failure);
        why.message = prefix + why.message;
        why.image = label;
        throw LinkLostError(std::move(why), e.bootloader());
    } catch (const DfuError& e) {
        DfuError named = e.result() ? DfuError(prefix + e.what(), *e.result())
                                    : DfuError(prefix + e.what(), e.cause());
        named.set_image(label);
        throw named;
    } catch (const BleError& e) {
        BleError named(prefix + e.what(), e.cause());
        named.set_image(label);
        throw named;
    }
}

asio::awaitable<void> SecureDFU::_write_package(ble::BleDevice device, double reconnect_timeout) {
    bool first_road = true;
    for (;;) {
        const std::string prev_name = device.name;
        unanswered_ = nullptr;
        std::optional<LinkEnd> end = co_await road_on_picked(device, first_road);
        first_road = false;
        if (!end) end = co_await road_to_bootloader(prev_name, device.address, reconnect_timeout);
        if (*end == LinkEnd::all_written) co_return;
        if (*end == LinkEnd::final_unanswered) {
            co_await confirm_last_image(reconnect_timeout);
            co_return;
        }
        // An image before the last was taken: the band restarts to apply it.
        device = co_await band_after_restart(reconnect_timeout);
    }
}

asio::awaitable<std::optional<SecureDFU::LinkEnd>> SecureDFU::road_on_picked(
    const ble::BleDevice& device, bool first_road) {
    std::optional<LinkEnd> end;
    // Bodies are named locals (see _enter_bootloader).
    std::function<asio::awaitable<void>(GattLink&)> first =
        [&](GattLink& link) -> asio::awaitable<void> {
        report_phase(BandPhase::connecting);
        log("接続: " + _dev_str(device));
        const auto cp = link.characteristic(cfg::CP_UUID);
        const auto pkt = link.characteristic(cfg::PKT_UUID);
        auto buttonless = link.characteristic(cfg::BUTTONLESS_UUID);
        if (!buttonless) buttonless = link.characteristic(cfg::BUTTONLESS_BONDED_UUID);
        if (cp && pkt) {
            left_ = BandLeft::in_bootloader;
            log("DFU(ブートローダ)モードを検出 → そのまま書き込みます");
            // Its application comes back at this address − 1, or at the address itself.
            if (first_road && same_address(band_.address, device.address)) band_.is_dfu = true;
            end = co_await write_images(link, *cp, *pkt);
            if (*end == LinkEnd::all_written) {
                log(kSuccessLine);
                report_progress(1.0);
            }
            co_return;
        }
        if (!buttonless)
            throw DfuError(
                "選択したデバイスに DFU サービスがありません。Solmara を選んでください。");
        report_phase(BandPhase::entering);
        log("アプリモードを検出 → Buttonless でブートローダへ移行します");
        co_await _enter_bootloader(link, *buttonless);
    };
    // Named, never a temporary of a co_await expression (GCC 12 destroys those twice).
    ble::RetryNote retry = retry_note();
    ble::WaitingNote waiting = waiting_note(device, 20.0);
    co_await ble::with_link(central_, device, 20.0, std::move(first), std::move(retry),
                            std::move(waiting));
    co_return end;
}

asio::awaitable<SecureDFU::LinkEnd> SecureDFU::road_to_bootloader(std::string prev_name,
                                                                  std::string band_address,
                                                                  double timeout) {
    report_phase(BandPhase::searching);
    log("ブートローダの再アドバタイズを待機中 ...");
    const auto found =
        co_await _find_bootloader(std::move(prev_name), std::move(band_address), timeout);
    if (!found)
        throw DfuError("ブートローダが見つかりませんでした。数秒待ってから『スキャン』で '" +
                           std::string(cfg::BOOTLOADER_NAME) +
                           "' などを選び、再度書き込んでください。",
                       ErrorCause::bootloader_unheard);
    report_phase(BandPhase::connecting);
    log("ブートローダに接続: " + _dev_str(*found));
    LinkEnd end = LinkEnd::all_written;
    std::function<asio::awaitable<void>(GattLink&)> second =
        [&](GattLink& link) -> asio::awaitable<void> {
        const auto cp = link.characteristic(cfg::CP_UUID);
        const auto pkt = link.characteristic(cfg::PKT_UUID);
        if (!cp || !pkt)
            throw DfuError("ブートローダに DFU 特性が見つかりません。", ErrorCause::bootloader);
        end = co_await write_images(link, *cp, *pkt);
    };
    ble::RetryNote retry_boot = retry_note();
    ble::WaitingNote waiting = waiting_note(*found, 20.0);
    co_await ble::with_link(central_, *found, 20.0, std::move(second), std::move(retry_boot),
                            std::move(waiting));
    if (end == LinkEnd::all_written) {
        log(kSuccessLine);
        report_progress(1.0);
    }
    co_return end;
}

void SecureDFU::prove_by(std::size_t j) {
    const auto init = init_command_of(images_[j].init_packet);
    if (!init || init->sd_req.empty()) return;
    for (std::size_t i = 0; i < j; ++i) {
        if (!unproven_[i] || !has_softdevice(images_[i].kind)) continue;
        // Accepted against the SoftDevice the band runs: when it names only the new one, the
        // band runs the new one (and the bootloader written with it in the same image).
        const auto fwid = softdevice_fwid(images_[i].image);
        if (!fwid || std::any_of(init->sd_req.begin(), init->sd_req.end(),
                                 [&](std::uint32_t sd) { return sd != *fwid; }))
            continue;
        unproven_[i] = false;
        log("  (イメージ " + std::to_string(i + 1) + "/" + std::to_string(images_.size()) + " (" +
            std::string(image_label(images_[i].kind)) +
            ") は適用されています: 新しい SoftDevice "
            "を前提とする初期化パケットが受け付けられました)");
    }
}

void SecureDFU::require_proven() {
    for (std::size_t i = 0; i < images_.size(); ++i) {
        if (!unproven_[i]) continue;
        next_ = i;
        done_[i] = false;
        throw DfuError(std::string(image_label(images_[i].kind)) +
                           " の最終 Execute の応答が届かず、バンドが適用したかは確認できません "
                           "(書き込み結果は不明です)",
                       ErrorCause::outcome_unknown);
    }
}

asio::awaitable<void> SecureDFU::confirm_last_image(double timeout) {
    const PackageImage& last = images_.back();
    if (last.kind == ImageKind::application)
        co_await confirm_applied(unanswered_on_, last.init_packet, last.image, unanswered_);
    else
        co_await confirm_system_applied(timeout);
    done_.back() = true;
    require_proven();
    left_ = BandLeft::written;
    log(kSuccessLine);
    report_progress(1.0);
}

asio::awaitable<ble::BleDevice> SecureDFU::band_after_restart(double timeout) {
    report_phase(BandPhase::searching);
    const auto again = co_await find_again(unanswered_on_, timeout);
    if (!again)
        throw DfuError(
            "再起動後のデバイスが見つかりませんでした (イメージ " + std::to_string(next_) + "/" +
                std::to_string(images_.size()) + " の適用後)。数秒待ってから『スキャン』で '" +
                std::string(cfg::BOOTLOADER_NAME) + "' などを選び、再度書き込んでください。",
            ErrorCause::bootloader);
    co_return *again;
}

asio::awaitable<SecureDFU::LinkEnd> SecureDFU::write_images(GattLink& link,
                                                            const Characteristic& cp,
                                                            const Characteristic& pkt) {
    const std::size_t n = images_.size();
    if (n > 1) co_await held_image(link, cp);
    std::uint64_t total = 0;
    for (const auto& img : images_) total += img.image.size();
    while (next_ < n) {
        const PackageImage& img = images_[next_];
        const bool last = next_ + 1 == n;
        const std::string label(image_label(img.kind));
        const std::string which = std::to_string(next_ + 1) + "/" + std::to_string(n);
        if (n > 1) {
            std::uint64_t before = 0;
            for (std::size_t i = 0; i < next_; ++i) before += images_[i].image.size();
            span_base_ = static_cast<double>(before) / static_cast<double>(total);
            span_ = static_cast<double>(img.image.size()) / static_cast<double>(total);
            log("=== イメージ " + which + ": " + label + " " + std::to_string(img.image.size()) +
                " B ===");
        }
        std::optional<DfuError> refused;
        writing_ = img.kind;
        try {
            co_await dfu_on(link, cp, pkt, img.init_packet, img.image);
        } catch (const FinalAnswerLost& lost) {
            prove_by(next_);  // its init packet was accepted before the final Execute
            unanswered_ = lost.cause;
            unanswered_on_ = link.device();
            if (last) co_return LinkEnd::final_unanswered;
            done_[next_] = true;  // unless its bootloader, found again, still holds it
            // Taken or refused: the band's next answers tell (require_proven).
            unproven_[next_] = true;
            // Whether the band took it is told by what its bootloader holds when found again.
            log("  (イメージ " + which +
                " の最終 Execute の応答が届きませんでした → "
                "再起動後のデバイスを探して確認します)");
            probe_from_ = next_;
            ++next_;
            co_return LinkEnd::restarting;
        } catch (const DfuError& e) {
            refused = e;
        }
        if (refused) {
            // A SoftDevice and/or bootloader image that the band already runs is refused: with
            // FW_VERSION_FAILURE (a bootloader not newer than its own), or with
            // SD_VERSION_FAILURE (its sd_req names the SoftDevice it replaces). As Nordic's own
            // tools do, the images after it are written; the application is still checked
            // against the SoftDevice it needs.
            const auto ext = refused->result() ? refused->result()->ext : std::nullopt;
            const bool fw = ext == EXT_FW_VERSION_FAILURE;
            const bool sd = ext == EXT_SD_VERSION_FAILURE;
            if (passed_over_ && refused->package_rejected()) {
                // The image passed over was not held after all: the band refuses what needs it.
                // Its refusal is the package's.
                log("  (イメージ " + which + " も受け付けられませんでした → イメージ " +
                    std::to_string(passed_over_->first + 1) + "/" + std::to_string(n) +
                    " はバンドに書き込まれていません)");
                next_ = passed_over_->first;
                skipped_[next_] = false;
                throw passed_over_->second;
            }
            if (n == 1 && refused->package_rejected() && refusal_proves_held(img, ext)) {
                // Alone in its package, an image the band provably holds is passed over as in a
                // package of several: nothing is written, and the band restarts by itself.
                log("  (" + label + " は受け付けられませんでした (FW_VERSION_FAILURE: " +
                    (has_bootloader(img.kind)
                         ? "このブートローダ、またはより新しいものが書き込み済み"
                         : "この SoftDevice が書き込み済み") +
                    ") → 書き込み済みとして送信しません。" + refused_band_state() + ")");
                skipped_[next_] = true;
                left_ = BandLeft::written;
                co_return LinkEnd::all_written;
            }
            if (last || !refused->package_rejected() || img.kind == ImageKind::application ||
                !(fw || (sd && has_softdevice(img.kind))))
                throw *refused;
            passed_over_.emplace(next_, *refused);
            std::exception_ptr left;
            try {
                co_await link.unsubscribe(cp);  // the next procedure subscribes afresh
            } catch (...) {
                left = std::current_exception();
            }
            if (left && is_cancellation(left)) std::rethrow_exception(left);
            log("  (" + label + " は受け付けられませんでした (" +
                (fw ? "FW_VERSION_FAILURE: このブートローダ、またはより新しいものが書き込み済み"
                    : "SD_VERSION_FAILURE: バンドの SoftDevice "
                      "はこのイメージの前提と異なるため、入れ替え済みとみなします") +
                ") → イメージ " + std::to_string(next_ + 2) + "/" + std::to_string(n) +
                " へ進みます)");
            skipped_[next_] = true;
            ++next_;
            probe_from_ = next_;
            continue;
        }
        done_[next_] = true;
        prove_by(next_);
        if (last) {
            require_proven();
            left_ = BandLeft::written;
            co_return LinkEnd::all_written;
        }
        log("  ✅ イメージ " + which + " (" + label +
            ") を書き込みました。デバイスが再起動して適用します …");
        unanswered_on_ = link.device();
        ++next_;
        probe_from_ = next_;
        co_return LinkEnd::restarting;
    }
    left_ = BandLeft::written;
    co_return LinkEnd::all_written;
}

asio::awaitable<void> SecureDFU::confirm_system_applied(double timeout) {
    const PackageImage& last = images_.back();
    const std::string label(image_label(last.kind));
    log("  (最終 Execute の応答が届く前に接続が切れました → 再起動後のデバイスで " + label +
        " の適用を確認します)");
    const std::size_t was = next_;
    next_ = images_.size();
    const auto again = co_await find_again(unanswered_on_, timeout);
    next_ = was;
    if (!again) {
        log("  (デバイスが見つかりませんでした。書き込み結果は不明です)");
        rethrow_lost(unanswered_, unanswered_on_);
    }
    // Taken or refused by its post-validation, the band restarts alike: an application that
    // runs, or a bootloader that no longer holds the init packet, proves nothing.
    const auto unknown = [&](const std::string& seen) {
        return DfuError(label +
                            " の最終 Execute の応答が届かず、バンドが適用したかは確認できません (" +
                            seen + "; 書き込み結果は不明です)",
                        ErrorCause::outcome_unknown);
    };
    if (!found_bootloader_) throw unknown("アプリモードで起動: " + _dev_str(*again));
    // A SoftDevice leaves the band in its bootloader: whether it still holds this image's init
    // packet tells whether the final Execute arrived.
    bool held = false;
    std::function<asio::awaitable<void>(GattLink&)> ask =
        [&](GattLink& link) -> asio::awaitable<void> {
        const auto cp = link.characteristic(cfg::CP_UUID);
        if (!cp)
            throw DfuError("ブートローダに DFU 特性が見つかりません。", ErrorCause::bootloader);
        co_await open_cp(link, *cp);
        const SelectResult sel = co_await _select(link, *cp, OBJ_COMMAND);
        held =
            sel.offset == last.init_packet.size() && sel.crc == crc32_continue(0, last.init_packet);
    };
    std::exception_ptr unasked;
    try {
        ble::RetryNote retry = retry_note();
        ble::WaitingNote waiting = waiting_note(*again, 20.0);
        co_await ble::with_link(central_, *again, 20.0, std::move(ask), std::move(retry),
                                std::move(waiting));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        unasked = std::current_exception();
    }
    if (unasked) {
        log("  (ブートローダに問い合わせできませんでした: " + error_text(unasked) + ")");
        rethrow_lost(unanswered_, *again);
    }
    if (held) {
        left_ = BandLeft::in_bootloader;
        log("  (ブートローダは " + label + " をまだ保持しています: 最終 Execute は届いていません)");
        rethrow_lost(unanswered_, *again);
    }
    throw unknown("ブートローダで待機: " + _dev_str(*again));
}

asio::awaitable<void> SecureDFU::held_image(GattLink& link, const Characteristic& cp) {
    co_await open_cp(link, cp);
    const SelectResult sel = co_await _select(link, cp, OBJ_COMMAND);
    std::exception_ptr failure;
    try {
        co_await link.unsubscribe(cp);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
    if (sel.offset == 0) co_return;
    for (std::size_t j = probe_from_; j < images_.size(); ++j) {
        const auto& init = images_[j].init_packet;
        if (sel.offset != init.size() || sel.crc != crc32_continue(0, init)) continue;
        if (j != next_)
            log("  (ブートローダはイメージ " + std::to_string(j + 1) + "/" +
                std::to_string(images_.size()) + " (" + std::string(image_label(images_[j].kind)) +
                ") の初期化パケットを保持しています → " +
                (j < next_ ? "最終 Execute は届いていませんでした。このイメージから続けます)"
                           : "それより前のイメージは書き込み済みです。このイメージから続けます)"));
        for (std::size_t k = j; k < images_.size(); ++k) done_[k] = false;
        for (std::size_t k = 0; k < j; ++k)
            if (k >= next_) done_[k] = !skipped_[k];
        next_ = j;
        co_return;
    }
}

std::vector<SecureDFU::ImageOutcome> SecureDFU::image_outcomes() const {
    std::vector<ImageOutcome> out;
    for (std::size_t i = 0; i < images_.size(); ++i) {
        if (!done_[i] && !skipped_[i]) continue;
        ImageOutcome o;
        o.kind = images_[i].kind;
        // An init packet the band took but this client cannot read gives no version.
        if (const auto init = init_command_of(images_[i].init_packet))
            o.fw_version = init->fw_version;
        o.sha256 = hex(sha256(images_[i].image));
        o.skipped = skipped_[i];
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<std::uint32_t> SecureDFU::softdevice_after() const {
    std::optional<std::uint32_t> id;
    for (std::size_t i = 0; i < images_.size(); ++i)
        if (done_[i] && has_softdevice(images_[i].kind))
            if (const auto f = softdevice_fwid(images_[i].image)) id = *f;
    return id;
}

std::optional<std::uint32_t> SecureDFU::bootloader_after() const {
    std::optional<std::uint32_t> v;
    for (std::size_t i = 0; i < images_.size(); ++i) {
        if (!done_[i] || !has_bootloader(images_[i].kind)) continue;
        if (const auto init = init_command_of(images_[i].init_packet)) v = init->fw_version;
    }
    return v;
}

asio::awaitable<std::optional<ble::BleDevice>> SecureDFU::find_again(const ble::BleDevice& last,
                                                                     double timeout) {
    log(next_ < images_.size() ? "デバイスの再起動を待機中 (イメージ " + std::to_string(next_ + 1) +
                                     "/" + std::to_string(images_.size()) + " へ) ..."
                               : std::string("デバイスの再起動を待機中 ..."));
    found_bootloader_ = false;
    // Its bootloader under the name it took, or at the address just written through (the
    // bootloader derives its address the same way at every start; a new bootloader may come
    // back as "DfuTarg", since it starts from its defaults) unless that record bears another
    // band's name of the run; or its application, when a bootloader alone was applied and the
    // application still boots. The band's own-address rule of the first search is not used:
    // where addresses are consecutive, another band's bootloader advertises at this band's
    // address, and after its own update it is a "DfuTarg" too.
    const std::string last_address = ble::lower(last.address);
    auto pick = [&](const std::vector<ble::Advertisement>& found)
        -> std::optional<std::pair<ble::BleDevice, bool>> {
        auto name_of = [](const ble::Advertisement& adv) {
            return !adv.device.name.empty() ? adv.device.name : adv.local_name;
        };
        if (named_boot_)
            for (const auto& adv : found)
                if (name_of(adv) == *named_boot_) return std::pair{adv.device, true};
        for (const auto& adv : found) {
            if (!is_bootloader_record(adv) || ble::lower(adv.device.address) != last_address)
                continue;
            if (!others_prefix_.empty() && name_of(adv).starts_with(others_prefix_)) continue;
            return std::pair{adv.device, true};
        }
        for (const auto& adv : found)
            if (is_application_of(adv, band_)) return std::pair{adv.device, false};
        return std::nullopt;
    };
    ble::EnoughHeard heard = [&](const std::vector<ble::Advertisement>& found) {
        return pick(found).has_value();
    };
    const double deadline = protocol_now() + timeout;
    while (protocol_now() < deadline) {
        const double pass = std::min(kSearchPassS, deadline - protocol_now());
        const auto found = co_await central_.discover_until(pass, heard);
        if (const auto p = pick(found)) {
            log("  候補: " + _dev_str(p->first) + (p->second ? " (DFU)" : " (アプリ)"));
            found_bootloader_ = p->second;
            co_return p->first;
        }
        log("  …まだ見つかりません。再スキャン");
        still_alive();
    }
    co_return std::nullopt;
}

asio::awaitable<void> SecureDFU::_enter_bootloader(GattLink& link,
                                                   const Characteristic& buttonless) {
    // Shared with the notification callback, which the link may still call after this step
    // has returned (until the caller closes the link).
    struct Reply {
        explicit Reply(asio::any_io_executor ex, LogFn fn)
            : timer(std::move(ex)), log(std::move(fn)) {}
        asio::steady_timer timer;
        LogFn log;
        bool arrived = false;                     // the entry's answer (any but set-name's)
        bool named = false;                       // the set-name answer came
        std::optional<std::uint8_t> name_status;  // its status
        // Waits until `done` holds or `seconds` have passed; never fails but by cancellation.
        asio::awaitable<void> wait(bool Reply::*done, double seconds) {
            const auto deadline = std::chrono::steady_clock::now() + scaled(seconds);
            while (!(this->*done) && std::chrono::steady_clock::now() < deadline) {
                co_await throw_if_cancelled();
                timer.expires_at(deadline);
                std::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            co_await throw_if_cancelled();
        }
    };
    LogFn reply_log = [this](const std::string& line) { log(line); };
    auto reply = std::make_shared<Reply>(co_await asio::this_coro::executor, reply_log);
    named_boot_.reset();

    // Callables are named locals, never temporaries inside a co_await expression: GCC 12
    // destroys such temporaries twice.
    ble::NotifyFn on_reply = [reply](std::uint16_t, std::span<const std::uint8_t> value) {
        reply->log("buttonless 応答: " + hex(value));
        if (value.size() >= 3 && value[0] == BUTTONLESS_RESPONSE &&
            value[1] == BUTTONLESS_SET_NAME) {
            reply->name_status = value[2];
            reply->named = true;
        } else {
            reply->arrived = true;
        }
        reply->timer.cancel();
    };
    std::exception_ptr failure;
    try {
        co_await link.subscribe(buttonless, std::move(on_reply));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        log("(notify 開始をスキップ: " + error_text(failure) + ")");
    }

    if (boot_name_) {
        // The name is stored before the entry: a band busy storing it would refuse the entry.
        const Bytes ask = encode_set_name(*boot_name_);
        if (auto refused = co_await buttonless_write(link, buttonless, ask)) {
            log("(ブートローダ名を設定できません: " + error_text(refused) +
                " → アドレスで探します)");
        } else {
            co_await reply->wait(&Reply::named, 5.0);
            if (reply->name_status == BUTTONLESS_SUCCESS) {
                named_boot_ = *boot_name_;
                log("ブートローダ名: " + *boot_name_);
            } else {
                log("(ブートローダ名は設定されませんでした: " +
                    (reply->name_status ? buttonless_status_name(*reply->name_status)
                                        : std::string("応答なし")) +
                    " → アドレスで探します)");
            }
        }
    }

    const std::uint8_t enter[] = {BUTTONLESS_ENTER};
    left_ = BandLeft::in_bootloader;  // whatever its answer: the request may have reached it
    if (auto dropped = co_await buttonless_write(link, buttonless, enter))
        log("(buttonless 書き込み後に切断: " + error_text(dropped) + ")");

    co_await reply->wait(&Reply::arrived, 5.0);
    if (!reply->arrived) log("(応答待ちタイムアウト。デバイスはリセットされたとみなします)");
    if (!quick_search_) co_await sleep_for(kRestartS);
}

asio::awaitable<std::optional<ble::BleDevice>> SecureDFU::_find_bootloader(std::string prev_name,
                                                                           std::string band_address,
                                                                           double timeout) {
    // The band was entered through its buttonless service: only its own bootloader is taken,
    // however loud another band's may be. A host that hides addresses (an identity that is no
    // Bluetooth address) leaves the name given to the bootloader as the band's only mark.
    std::optional<std::string> own = own_band_address_;
    if (!own && ble::address_offset(band_address, 1)) own = band_address;
    ble::EnoughHeard own_heard;
    if (quick_search_)
        own_heard = [own, named = named_boot_,
                     others = others_prefix_](const std::vector<ble::Advertisement>& heard) {
            const auto c = choose_bootloader(heard, "", own, named, others);
            return c && c->strong;
        };
    // A quick search starts while the band may still be heard in its application: until it
    // has had its time to restart, only a bootloader's record is taken, never a name.
    double pass = quick_search_ ? kRestartS : kSearchPassS;
    std::string name = quick_search_ ? std::string() : prev_name;
    const double deadline = protocol_now() + timeout;
    while (protocol_now() < deadline) {
        const auto found = co_await central_.discover_until(pass, own_heard);
        if (const auto choice = choose_bootloader(found, name, own, named_boot_, others_prefix_)) {
            log("  候補: " + _dev_str(choice->device) + (choice->strong ? " (DFU)" : " (同名)"));
            co_return choice->device;
        }
        // A bootloader another program took does not advertise: the search ends at once. (A
        // record held at the band's own address may still be the link this engine just left.)
        const auto held = held_entries(co_await central_.held_elsewhere());
        for (const auto& h : held)
            if ((named_boot_ && h.name == *named_boot_) ||
                (!same_address(h.address, band_address) &&
                 locate_band({h}, band_address).state == BandState::held))
                throw BleError(held_message(band_address, h), ErrorCause::held_elsewhere);
        log("  …まだ見つかりません。再スキャン");
        still_alive();
        pass = kSearchPassS;
        name = prev_name;
    }
    co_return std::nullopt;
}

// ---- the DFU procedure --------------------------------------------------------------------

asio::awaitable<void> SecureDFU::open_cp(GattLink& link, const Characteristic& cp) {
    auto q = std::make_shared<ResponseQueue>(co_await asio::this_coro::executor);
    q->set_link_probe([&link] { return link.connected(); });  // until dfu_on ends
    cp_q_ = q;
    ble::NotifyFn feeder = [q](std::uint16_t, std::span<const std::uint8_t> value) {
        try {
            q->push(Bytes(value.begin(), value.end()));
        } catch (...) {
            // A notification that cannot be queued is lost like one lost on the air.
        }
    };
    co_await link.subscribe(cp, std::move(feeder));
}

asio::awaitable<void> SecureDFU::dfu_on(GattLink& link, const Characteristic& cp,
                                        const Characteristic& pkt,
                                        std::span<const std::uint8_t> init,
                                        std::span<const std::uint8_t> image) {
    std::exception_ptr failure;
    bool unanswered = false;
    try {
        co_await _do_dfu(link, cp, pkt, init, image);
    } catch (const FinalAnswerLost&) {
        unanswered = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (cp_q_) cp_q_->set_link_probe({});  // the link may end with this procedure
    if (!failure) co_return;
    if (unanswered || link.connected()) std::rethrow_exception(failure);
    rethrow_lost(failure, link.device());
}

void SecureDFU::rethrow_lost(std::exception_ptr failure, const ble::BleDevice& bootloader) {
    // A lost link, not an answer of the bootloader (a refusal, or the final check that makes it
    // restart): the bootloader is still there with what it executed.
    ErrorValue why = error_value(failure);
    if (why.kind != ErrorKind::dfu && !why.cancelled())
        throw LinkLostError(std::move(why), bootloader);
    std::rethrow_exception(failure);
}

asio::awaitable<void> SecureDFU::confirm_applied(const ble::BleDevice& bootloader,
                                                 std::span<const std::uint8_t> init,
                                                 std::span<const std::uint8_t> image,
                                                 std::exception_ptr cause) {
    log("  (最終 Execute の応答が届く前に接続が切れました → デバイスの起動を確認します)");
    if (!image_matches_init_packet(init, image)) {
        // The bootloader's own check refuses such an image: nothing was applied, and writing it
        // again is refused again. It is the package's failure, as the answer would have said.
        left_ = BandLeft::in_bootloader;
        log("  (イメージが初期化パケットのサイズ・ハッシュと一致しないため、適用されていません)");
        const std::uint8_t answer[] = {OP_RESPONSE, OP_EXECUTE, RES_EXTENDED_ERROR,
                                       EXT_VERIFICATION_FAILED};
        (void)check_response(OP_EXECUTE, answer);  // throws that refusal
    }
    // The band's own bootloader among what was heard, by the search's rule.
    const std::optional<std::string> own_address = band_.address;
    auto own_bootloader =
        [&](const std::vector<ble::Advertisement>& heard) -> std::optional<ble::BleDevice> {
        const auto c = choose_bootloader(heard, "", own_address, named_boot_, others_prefix_);
        if (c && c->strong) return c->device;
        return std::nullopt;
    };
    ble::EnoughHeard either = [&](const std::vector<ble::Advertisement>& heard) {
        return own_bootloader(heard) ||
               std::any_of(heard.begin(), heard.end(), [&](const ble::Advertisement& a) {
                   return is_application_of(a, band_);
               });
    };
    std::optional<ble::BleDevice> waiting;
    const double deadline = protocol_now() + kConfirmS;
    while (protocol_now() < deadline && !waiting) {
        const double pass = std::min(kSearchPassS, deadline - protocol_now());
        const auto found = co_await central_.discover_until(pass, either);
        for (const auto& adv : found)
            if (is_application_of(adv, band_)) {
                log(final_execute_unanswered_line() + " → " + _dev_str(adv.device));
                co_return;
            }
        waiting = own_bootloader(found);
        if (!waiting) still_alive();
    }
    if (!waiting) {
        log("  (" + std::to_string(static_cast<int>(kConfirmS)) +
            " 秒以内にデバイスが見つかりませんでした。書き込み結果は不明です)");
        rethrow_lost(cause, bootloader);
    }
    // Still in its bootloader: the final Execute never took effect. What it holds is told.
    left_ = BandLeft::in_bootloader;
    log("  ブートローダのまま待機しています → 状態を確認: " + _dev_str(*waiting));
    std::function<asio::awaitable<void>(GattLink&)> ask =
        [&](GattLink& link) -> asio::awaitable<void> {
        const auto cp = link.characteristic(cfg::CP_UUID);
        if (!cp) co_return;
        co_await open_cp(link, *cp);
        const SelectResult sel = co_await _select(link, *cp, OBJ_DATA);
        log("  select: max_size=" + std::to_string(sel.max_size) +
            " offset=" + std::to_string(sel.offset) + " crc=" + hex8(sel.crc) + " (イメージ " +
            std::to_string(image.size()) + " B のうち)");
    };
    std::exception_ptr unasked;
    try {
        ble::RetryNote retry = retry_note();
        ble::WaitingNote still = waiting_note(*waiting, 20.0);
        co_await ble::with_link(central_, *waiting, 20.0, std::move(ask), std::move(retry),
                                std::move(still));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        unasked = std::current_exception();  // the truth stays the lost link either way
    }
    if (unasked) log("  (ブートローダに問い合わせできませんでした: " + error_text(unasked) + ")");
    rethrow_lost(cause, *waiting);
}

asio::awaitable<void> SecureDFU::_do_dfu(GattLink& link, const Characteristic& cp,
                                         const Characteristic& pkt,
                                         std::span<const std::uint8_t> init,
                                         std::span<const std::uint8_t> image) {
    co_await open_cp(link, cp);
    std::optional<int> mtu = link.mtu();
    if (max_mtu_) mtu = std::min(effective_mtu(mtu), *max_mtu_);
    chunk_ = chunk_size_for_mtu(mtu);
    prn_ = slowed_prn_.value_or(prn_setting_);
    packet_lost_ = false;
    log("MTU=" + std::to_string(effective_mtu(mtu)) + " → パケット " + std::to_string(chunk_) +
        " bytes/回 / PRN=" + std::to_string(prn_));
    co_await _set_prn(link, cp, static_cast<std::uint16_t>(prn_));

    report_phase(BandPhase::init_packet);
    log("--- 初期化パケット転送 ---");
    co_await _transfer(link, cp, pkt, OBJ_COMMAND, init, false);
    report_phase(BandPhase::image);
    log("--- ファームウェア転送 ---");
    co_await _transfer(link, cp, pkt, OBJ_DATA, image, true);

    std::exception_ptr failure;
    try {
        co_await link.unsubscribe(cp);
    } catch (...) {
        failure = std::current_exception();  // the band may already be restarting
    }
    if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
}

asio::awaitable<SecureDFU::ResumePoint> SecureDFU::resume_point(GattLink& link,
                                                                const Characteristic& cp,
                                                                std::uint8_t type,
                                                                std::span<const std::uint8_t> data,
                                                                bool is_data) {
    const SelectResult sel = co_await _select(link, cp, type);
    log("select: max_size=" + std::to_string(sel.max_size) +
        " offset=" + std::to_string(sel.offset) + " crc=" + hex8(sel.crc));
    if (sel.max_size == 0) throw DfuError(zero_object_size_message());

    const ResumeDecision d =
        decide_resume(data, sel.max_size, sel.offset, sel.crc, type == OBJ_COMMAND);
    if (d.row == ResumeDecision::Row::foreign_data) {
        ResumePoint foreign;
        foreign.foreign_data = true;
        co_return foreign;
    }
    if (!d.log_line.empty()) log(d.log_line);
    if (d.row == ResumeDecision::Row::re_execute) {
        const bool whole_image = is_data && d.position == data.size();
        if (whole_image) final_execute_going();
        std::optional<DfuError> refused;
        try {
            co_await _execute(link, cp);
        } catch (const DfuError& e) {
            refused = e;
        }
        if (refused) {
            if (whole_image) final_execute_not_taken();
            // A refused package stays refused; and the Execute of a whole image is the final
            // one, whose answer is the result of the update.
            if (refused->package_rejected() || (is_data && d.position == data.size()))
                throw *refused;
            log("  (再開時の Execute 応答: " + std::string(refused->what()) + " — 続行)");
        } else if (whole_image) {
            final_execute_taken();
        }
    }
    co_return ResumePoint{sel.max_size, d.position, d.running_crc};
}

asio::awaitable<void> SecureDFU::_transfer(GattLink& link, const Characteristic& cp,
                                           const Characteristic& pkt, std::uint8_t type,
                                           std::span<const std::uint8_t> data, bool is_data) {
    const auto total = static_cast<std::uint32_t>(data.size());
    ResumePoint at = co_await resume_point(link, cp, type, data, is_data);
    if (at.foreign_data) throw DfuError(foreign_data_message());
    if (is_data && at.position > 0) log(skipped_bytes_line(at.position, total));

    const auto report = [&] {
        if (!is_data) return;
        report_progress(span_base_ + span_ * (static_cast<double>(at.position) / total));
        if (auto line = byte_count_line(at.position, total, at.max_size)) log(*line);
    };
    // Attempts count per object: `attempt` is the number of the next attempt at the object
    // that last failed (it starts at `failed_at`); it starts over once the transfer has got
    // beyond that object. Every attempt after the first begins by asking the bootloader where
    // it stands, since a lost response or receipt may leave it ahead of the client.
    int attempt = 1;
    std::uint32_t failed_at = 0;
    bool resync = false;
    while (at.position < total || resync) {
        std::optional<DfuError> failure;
        bool fatal = false;  // a failure that no further attempt can mend
        try {
            if (resync) {
                resync = false;
                const ResumePoint next = co_await resume_point(link, cp, type, data, is_data);
                if (next.foreign_data) {
                    fatal = true;
                    throw DfuError(foreign_data_message());
                }
                const bool ahead = next.position > at.position;
                at = next;
                if (at.position > failed_at) attempt = 1;
                if (ahead) report();
                continue;
            }
            at = co_await object_attempt(link, cp, pkt, type, data, is_data, at);
            if (at.position > failed_at) attempt = 1;
            report();
            continue;
        } catch (const DfuError& e) {
            failure = e;
        }
        if (failure->package_rejected()) throw worded(*failure, !is_data, writing_);
        if (fatal) throw *failure;
        co_await attempt_failed(link, cp, failure->what(), attempt);
        ++attempt;
        failed_at = at.position;
        resync = true;
        still_alive();
    }
    if (!is_data) log("  初期化パケット OK");
}

asio::awaitable<SecureDFU::ResumePoint> SecureDFU::object_attempt(
    GattLink& link, const Characteristic& cp, const Characteristic& pkt, std::uint8_t type,
    std::span<const std::uint8_t> data, bool is_data, ResumePoint at) {
    const auto total = static_cast<std::uint32_t>(data.size());
    const std::uint32_t size = std::min(at.max_size, total - at.position);
    const auto object = data.subspan(at.position, size);
    co_await _create(link, cp, type, size);
    const std::uint32_t expected =
        co_await _stream_prn(link, cp, pkt, object, at.position, at.running_crc);
    const CrcResult dev = co_await _calc_crc(link, cp);
    if (dev.offset != at.position + size || dev.crc != expected) {
        packet_lost_ = true;
        throw DfuError(final_mismatch_text(dev.offset, dev.crc, at.position + size, expected));
    }
    if (!is_data || at.position + size != total) {
        co_await _execute(link, cp);
    } else if (auto lost = co_await final_execute(link, cp)) {
        throw FinalAnswerLost{lost};
    }
    at.running_crc = expected;
    at.position += size;
    co_return at;
}

asio::awaitable<void> SecureDFU::attempt_failed(GattLink& link, const Characteristic& cp,
                                                const std::string& text, int attempt) {
    log("  再送(試行" + std::to_string(attempt) + "): " + text);
    if (attempt >= 3) throw DfuError(object_failed_message(text));
    if (!std::exchange(packet_lost_, false)) co_return;
    // The band still writes the failed attempt's packets from its buffers; a new object's
    // packets would find them full. Its flash holds at most one object's work (an Execute
    // waits for everything before it).
    co_await sleep_for(kFlashCatchUpS);
    if (prn_ != 1) {
        // The stream outran the band (or the air lost a packet): from here on fewer packets
        // go out between two receipts, and the object's last attempt waits for a receipt after
        // every packet.
        prn_ = attempt >= 2 ? 1 : slower_receipt_interval(prn_);
        slowed_prn_ = prn_;
        log(prn_ == 1 ? every_packet_line() : fewer_packets_line(prn_));
        co_await _set_prn(link, cp, static_cast<std::uint16_t>(prn_));
    }
}

double SecureDFU::receipt_wait() const {
    if (receipt_s_ <= 0) return kFirstReceiptWaitS;
    return std::clamp(kReceiptWaitFactor * receipt_s_, kMinReceiptWaitS, kFirstReceiptWaitS);
}

asio::awaitable<std::uint32_t> SecureDFU::_stream_prn(GattLink& link, const Characteristic& cp,
                                                      const Characteristic& pkt,
                                                      std::span<const std::uint8_t> object,
                                                      std::uint32_t abs_off,
                                                      std::uint32_t run_crc) {
    std::size_t sent = 0;
    int count = 0;
    while (sent < object.size()) {
        const auto packet = object.subspan(sent, std::min(chunk_, object.size() - sent));
        co_await link.write(pkt, packet, false);
        sent += packet.size();
        ++count;
        run_crc = crc32_continue(run_crc, packet);
        if (prn_ == 0 || count < prn_) continue;
        count = 0;
        const auto expected = abs_off + static_cast<std::uint32_t>(sent);
        const double waited_from = protocol_now();
        std::optional<CrcResult> r;
        std::string text;
        try {
            r = co_await _await_receipt(receipt_wait());
        } catch (const DfuError& e) {
            text = e.what();
        }
        if (r && r->offset == expected && r->crc == run_crc) {
            receipt_s_ = std::max(receipt_s_, protocol_now() - waited_from);
            continue;
        }
        if (r && r->offset != expected)
            text = "受信通知 offset 不一致 dev=" + std::to_string(r->offset) +
                   " 期待=" + std::to_string(expected);
        else if (r)
            text = "受信通知 CRC 不一致 dev=" + hex8(r->crc) + " 計算=" + hex8(run_crc);
        // A receipt that did not come in time or disagrees: the band tells where it stands.
        // When it holds every packet sent, only the receipt was lost (or came late) and the
        // stream goes on; else the attempt failed.
        const CrcResult dev = co_await _calc_crc(link, cp);
        if (dev.offset == expected && dev.crc == run_crc) {
            log(receipt_lost_line(expected));
            continue;
        }
        packet_lost_ = true;
        throw DfuError(text);
    }
    co_return run_crc;
}

void SecureDFU::report_progress(double fraction) {
    reported_ = fraction;
    if (observer_.on_progress) observer_.on_progress(fraction);
}

void SecureDFU::still_alive() {
    if (observer_.on_progress) observer_.on_progress(reported_);
}

// ---- control point requests ---------------------------------------------------------------

asio::awaitable<Bytes> SecureDFU::_cmd(GattLink& link, const Characteristic& cp, Bytes request,
                                       double timeout) {
    if (!cp_q_) throw std::logic_error("control point request outside a DFU procedure");
    if (request.empty()) throw std::logic_error("empty control point request");
    auto q = cp_q_;
    const std::uint8_t op = request[0];
    q->drain();
    co_await link.write(cp, request, true);
    const auto item = co_await q->pop(timeout);
    if (!item) throw DfuError(response_timeout_message(op));
    co_return check_response(op, *item);
}

asio::awaitable<SelectResult> SecureDFU::_select(GattLink& link, const Characteristic& cp,
                                                 std::uint8_t type) {
    co_return decode_select(co_await _cmd(link, cp, encode_select(type)));
}

asio::awaitable<void> SecureDFU::_create(GattLink& link, const Characteristic& cp,
                                         std::uint8_t type, std::uint32_t size) {
    co_await _cmd(link, cp, encode_create(type, size));
}

asio::awaitable<void> SecureDFU::_set_prn(GattLink& link, const Characteristic& cp,
                                          std::uint16_t n) {
    co_await _cmd(link, cp, encode_set_prn(n));
}

asio::awaitable<CrcResult> SecureDFU::_calc_crc(GattLink& link, const Characteristic& cp) {
    co_return decode_crc(co_await _cmd(link, cp, encode_calc_crc()));
}

asio::awaitable<void> SecureDFU::_execute(GattLink& link, const Characteristic& cp) {
    co_await _cmd(link, cp, encode_execute());
}

asio::awaitable<std::exception_ptr> SecureDFU::final_execute(GattLink& link,
                                                             const Characteristic& cp) {
    if (!cp_q_) throw std::logic_error("control point request outside a DFU procedure");
    auto q = cp_q_;
    q->drain();
    const Bytes request = encode_execute();
    final_execute_going();
    std::exception_ptr failure;
    try {
        co_await link.write(cp, request, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A stack may fail the write before it tells that the link went (Qt on BlueZ does):
        // whether the request reached the band is not known either way.
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        co_return failure;
    }
    const auto item = co_await q->pop(20.0);
    if (!item) {
        DfuError timeout(response_timeout_message(OP_EXECUTE));
        if (link.connected()) {
            final_execute_not_taken();
            throw timeout;
        }
        co_return std::make_exception_ptr(timeout);
    }
    std::exception_ptr refused;
    try {
        check_response(OP_EXECUTE, *item);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        final_execute_not_taken();
        std::rethrow_exception(refused);
    }
    final_execute_taken();
    co_return nullptr;
}

void SecureDFU::final_execute_going() {
    if (next_ + 1 == images_.size()) left_ = BandLeft::unconfirmed;
}

void SecureDFU::final_execute_not_taken() {
    if (left_ == BandLeft::unconfirmed) left_ = BandLeft::in_bootloader;
}

void SecureDFU::final_execute_taken() {
    if (left_ == BandLeft::unconfirmed) left_ = BandLeft::written;
}

asio::awaitable<CrcResult> SecureDFU::_await_receipt(double timeout) {
    if (!cp_q_) throw std::logic_error("packet receipt outside a DFU procedure");
    auto q = cp_q_;
    const auto item = co_await q->pop(timeout);
    if (!item) throw DfuError(receipt_timeout_message());
    co_return parse_receipt(*item);
}

}  // namespace slm::dfu
