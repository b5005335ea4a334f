#pragma once
// The simulated Solmara band: an nRF52832 running either its application (Nordic UART
// Service, buttonless DFU) or its Secure DFU bootloader ("DfuTarg" at address + 1).
//
// Threads: every public method may be called from any thread (tests read the band's state
// while a worker flashes it); the band guards its state with one lock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "slm_updater/ble/sim/band_commands.hpp"
#include "slm_updater/ble/sim/bootloader.hpp"
#include "slm_updater/ble/sim/demo_firmware.hpp"
#include "slm_updater/ble/sim/link_model.hpp"
#include "slm_updater/ble/sim/peripheral.hpp"

namespace slm::ble::sim {

// Fires on the nth matching control-point request (counted from when the faults were set)
// and on the `times - 1` matching requests after it; then it is spent.
struct RequestFault {
    std::uint8_t opcode = 0;  // 0x01 Create, 0x03 Calculate CRC, 0x04 Execute, 0x06 Select, …
    int nth = 1;
    int times = 1;
};

// Fires on a packet write that carries byte `offset` of the given object type's stream (the
// init packet for 0x01, the image for 0x02), up to `times` times.
struct PacketFault {
    std::uint8_t object = 0x02;
    std::uint32_t offset = 0;
    int times = 1;
};

// Fires on the nth packet receipt due (counted from when the faults were set) and the
// `times - 1` after it.
struct ReceiptFault {
    int nth = 1;
    int times = 1;
};

// Frames of the data stream lost on the air (the band still uses up their sequence numbers):
// from the `first` frame counted from when the faults were set (1-based), `count` in a row,
// and again every `every` frames when that is above 0. A text stream's frame is one round of
// its section packets.
struct FrameDropFault {
    int first = 1;
    int count = 1;
    int every = 0;
};

// How the reset that follows a final Execute the bootloader accepted meets the link. The band
// activates the image it accepted in every case.
enum class FinalResetCut {
    none,               // the answer goes out; the link ends with the reset a moment later
    answer_then_cut,    // the link ends right after the answer (a client may see it go first)
    cut_before_answer,  // the link ends before the answer goes out: the answer is lost
};

// Faults of the band. Counted faults are spent once they have fired, so that an operator's
// retry can succeed; the two flags hold until the faults are set again.
struct SimBandFaults {
    // The link drops at the packet write that would take the bootloader's received bytes
    // (both object types, counted from when the faults were set) beyond this; that packet
    // is lost. One-shot.
    std::optional<std::uint64_t> drop_after_bytes;
    // The link drops when this request arrives; it is not processed.
    std::optional<RequestFault> drop_at_request;
    // The request is processed but its response notification never comes.
    std::optional<RequestFault> no_response;
    // The packet write is silently lost on the air.
    std::optional<PacketFault> lose_packet;
    // The byte at `offset` arrives flipped (xor 0xFF).
    std::optional<PacketFault> corrupt_byte;
    // A due packet receipt is never sent.
    std::optional<ReceiptFault> lose_receipt;
    // After entering its bootloader the band never advertises (so it cannot be found).
    bool bootloader_never_advertises = false;
    // After a failed final Execute the band stays in its bootloader as "DfuTarg" (its old
    // application no longer boots) instead of restarting the old application.
    bool stays_in_bootloader_after_failure = false;
    // See FinalResetCut; holds until the faults are set again.
    FinalResetCut final_reset_cut = FinalResetCut::none;
    // The data stream loses frames.
    std::optional<FrameDropFault> drop_frames;
    // The link drops right after this many frames were streamed (counted from when the faults
    // were set). One-shot.
    std::optional<std::uint64_t> drop_link_after_frames;
    // One channel of the stream holds its first value ("p0" to "p13" a muscle channel, "a" the
    // acceleration, "q" the quaternion): a dead sensor.
    std::optional<std::string> stuck_channel;
    // The stream runs at most this many frames per second, whatever rate it is asked for (a
    // sensor or radio that cannot keep up).
    std::optional<int> max_frame_rate;
};

struct SimBandOptions {
    std::string name = "Q7K-05-M220";
    std::string address = "C4:7A:1E:05:22:0A";
    int rssi = -58;
    bool bonded_buttonless = false;    // offers 8ec90004 instead of 8ec90003
    bool no_name_after_reset = false;  // re-advertises without a name after a restart
    bool start_in_bootloader = false;  // waits as "DfuTarg" from the start
    // Where its bootloader advertises; unset: the application's address + 1 (the nRF5
    // convention). Set: a host that sees no relation between the two addresses (they are
    // hidden), or a bootloader at the address another band's takes.
    std::optional<std::string> bootloader_address;
    // Its buttonless service answers set-name "op code not supported" (firmware built without
    // it; the service with bonds always does).
    bool refuses_set_name = false;
    double reset_time_s = 0.4;  // from a reset until it advertises again
    // Another program on the host holds the band connected from the start (see
    // SimBand::set_held_by_other).
    bool held_by_other = false;
    // Another program on the host takes the band each time it has restarted, in either life, as
    // soon as it would advertise (a program or profile that reconnects it by itself).
    bool held_after_reset = false;
    // The application installed at start and its version as the bootloader knows it (the
    // init packet's fw_version of the last update). Empty image: a demo image of "1.0.0".
    std::vector<std::uint8_t> installed_image;
    std::uint32_t installed_fw_version = 1;
    bool installed_bootable = true;         // false: the band can only start its bootloader
    double dfu_inactivity_timeout_s = 120;  // the bootloader resets after this much silence
    BootloaderSettings bootloader;
    LinkTiming link;
    SimBandFaults faults;
};

enum class BandMode { application, bootloader };

// What the band holds in its application slot.
struct InstalledFirmware {
    std::vector<std::uint8_t> image;
    Sha256Digest sha256{};
    std::uint32_t fw_version = 0;
    std::optional<DemoFirmware> demo;  // when the image starts with the demo header
    bool bootable = true;              // false: the band would only start its bootloader
};

// The band's system software: what its bootloader checks an update against. Starts from the
// options' BootloaderSettings and changes with every SoftDevice or bootloader update.
struct SystemFirmware {
    std::uint32_t softdevice_id = 0;       // FWID, as an init packet's sd_req names it
    std::uint32_t softdevice_version = 0;  // major * 1000000 + minor * 1000 + bugfix
    std::uint32_t bootloader_version = 0;
    int softdevice_updates = 0;
    int bootloader_updates = 0;
};

// What the bootloader holds right now (tests).
struct BootloaderState {
    bool init_command_valid = false;
    std::uint32_t command_offset = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t data_executed_offset = 0;
};

class SimBand : public SimPeripheral, public std::enable_shared_from_this<SimBand> {
  public:
    explicit SimBand(SimBandOptions opts = {});

    std::optional<Advertisement> advertisement() override;
    std::shared_ptr<SimGattSession> accept(const std::string& address) override;
    // While held, the band is connected to another program on the host: it does not advertise,
    // refuses our connections, and the host's stack lists it (in its present life: the
    // application at its address, or its bootloader) as connected.
    std::optional<BleDevice> held_by_other() override;
    void set_held_by_other(bool held);
    // From now on, as SimBandOptions::held_after_reset says.
    void set_held_after_reset(bool on);

    const SimBandOptions& options() const { return opts_; }
    BandMode mode() const;
    std::string bootloader_address() const;  // the application's address + 1 unless set
    // The name its bootloader advertises: the one stored through set-name, else "DfuTarg".
    std::string bootloader_name() const;

    // Restarts the band into `mode` (drops a link it has open; silent for reset_time_s). A
    // band whose application does not boot starts its bootloader instead.
    void reset_into(BandMode mode);

    // ---- faults ----
    // Replaces the faults and restarts their counters.
    void set_faults(SimBandFaults f);
    SimBandFaults faults() const;  // as left (spent faults removed)

    // ---- what the band ended up with ----
    InstalledFirmware installed() const;
    SystemFirmware system() const;
    // The firmware the application behaves like: the demo header of the installed image, or
    // the defaults of DemoFirmware ("unknown") for any other image.
    DemoFirmware running_firmware() const;
    // Whether a restart would start the application.
    bool would_boot() const;
    int successful_updates() const;
    int failed_updates() const;
    // The last final Execute's decision (image, version, ok), if any.
    std::optional<DfuOutcome> last_outcome() const;
    // nullopt while the application runs.
    std::optional<BootloaderState> bootloader_state() const;
    // Carries out an accepted update whose reset is due; true while one is still to come (its
    // bootloader accepted the final Execute and restarts a moment later, whatever the link
    // does). Whoever reads what a band ended up with waits until this is false.
    bool settle();

    // ---- the data stream ----
    // Frames streamed since the faults were set, and those of them lost on the air.
    std::uint64_t frames_streamed() const;
    std::uint64_t frames_dropped() const;

    // ---- commands (what the application received since it last started) ----
    // Frames per second the application streams at: its firmware's rate, or the last rate
    // command it obeyed (at most the faults' max_frame_rate).
    std::uint16_t stream_rate() const;
    BandCommands commands() const;
    // After "+off&" (firmware that knows it) the band is off: no advertising, no connection,
    // until it is switched on again (it then starts its application afresh).
    bool powered_off() const;
    void power_on();

    // Time modelled on this band's links so far (protocol seconds; see LinkModel).
    LinkModel& link_model() { return *link_; }

  private:
    friend class AppSession;
    friend class BootloaderSession;

    // One frame of the data stream as the running firmware sends it: its notifications
    // (none when the frame is lost), and whether the link drops after it.
    struct StreamStep {
        std::vector<Bytes> notifications;
        bool drop_link = false;
    };
    StreamStep stream_step(const DemoFirmware& fw, std::size_t max_payload);

    // Bootloader session side; `gen` identifies the bootloader run the session belongs to.
    struct CpReply {
        DfuBytes response;
        bool send = true;                         // false: the notification is lost
        bool drop = false;                        // the link drops instead
        double busy_s = 0;                        // flash work before the answer
        bool finished = false;                    // final Execute decided: the band resets
        FinalResetCut cut = FinalResetCut::none;  // with `finished`
    };
    struct PktReply {
        std::optional<DfuBytes> receipt;
        bool drop = false;
    };
    // From the final Execute's answer to the reset that starts the application; the answer
    // comes once the band's flash is done. A write abandoned before its answer delays the reset
    // by kFinalAnswerWaitS at most.
    static constexpr double kResetAfterFinalS = 0.05;
    static constexpr double kFinalAnswerWaitS = 1.0;
    std::shared_ptr<SimGattSession> make_bootloader_session();
    CpReply bl_control_point(std::uint64_t gen, std::span<const std::uint8_t> request);
    PktReply bl_packet(std::uint64_t gen, DfuBytes data);
    void bl_link_lost(std::uint64_t gen);
    // The reset after a decided final Execute (any session's timer; idempotent).
    void bl_finish();
    // The decided final Execute's answer is out (or the reset took the link before it): the
    // band settles kResetAfterFinalS later when looked at.
    void bl_answered();
    // Application side: one NUS RX write; drops the open link (switching off).
    RxEffect app_rx(std::span<const std::uint8_t> data);
    void app_drop_link();
    // Set-name's name, kept (in the bootloader's settings) until the application starts again.
    void store_bootloader_name(std::string name);
    bool bl_current(std::uint64_t gen) const;

    // With mu_ held. Enters a mode; returns the session to drop (outside the lock).
    std::shared_ptr<SimGattSession> restart_locked(BandMode mode);
    // With mu_ held: a bootloader silent for too long resets. Returns the session to drop.
    std::shared_ptr<SimGattSession> check_inactivity_locked();
    // With mu_ held: the decided update takes effect (installed image, system firmware,
    // counters); no restart. True when the band must restart into its bootloader (a SoftDevice
    // was activated: an application is expected next).
    bool apply_decided_locked();
    // With mu_ held: the options' bootloader settings with the running system firmware.
    BootloaderSettings bootloader_settings_locked() const;
    // With mu_ held: a decided update whose reset is due restarts the band. Returns the
    // session to drop.
    std::shared_ptr<SimGattSession> settle_locked();
    // With mu_ held, before the band is heard or met: what is due of both (a decided update's
    // reset first, then a silent bootloader's). Returns the session to drop.
    std::shared_ptr<SimGattSession> catch_up_locked();
    static void drop_session(const std::shared_ptr<SimGattSession>& s);

    mutable std::mutex mu_;
    SimBandOptions opts_;
    BandMode mode_;
    double silent_until_ = 0;  // protocol time
    bool restarted_ = false;
    std::weak_ptr<SimGattSession> session_;  // the open connection, if any
    std::string boot_name_;                  // stored through set-name; empty: none
    bool held_ = false;                      // connected to another program on the host
    bool held_after_reset_ = false;          // taken again at every restart

    InstalledFirmware installed_;
    SystemFirmware system_;
    BandCommands commands_;  // the running application's state; reset on every restart
    SimBandFaults faults_;
    int cp_counts_[256] = {};
    int receipts_due_ = 0;
    std::uint64_t pkt_bytes_ = 0;
    std::uint64_t frames_ = 0, frames_dropped_ = 0;  // since the faults were set
    std::uint8_t stream_seq_ = 0;                    // since the last restart

    std::unique_ptr<DfuBootloader> dfu_;  // while the bootloader runs
    // The bootloader's settings page: survives restarts and power cycles.
    std::shared_ptr<DfuSettingsPage> settings_page_ = std::make_shared<DfuSettingsPage>();
    std::uint64_t gen_ = 0;  // bootloader runs so far
    double last_activity_ = 0;
    std::optional<DfuOutcome> last_outcome_;
    // The final Execute's decision, from when the bootloader made it until the band restarts
    // (at `reset_at_`, protocol time).
    std::optional<DfuOutcome> decided_;
    double reset_at_ = 0;
    int successes_ = 0, failures_ = 0;
    std::shared_ptr<LinkModel> link_;
};

// "C4:7A:1E:05:22:0A" → "C4:7A:1E:05:22:0B": the last byte + 1 modulo 256, no carry
// ("…:05:22:FF" → "…:05:22:00"), where the nRF5 bootloader advertises.
std::string address_plus_one(const std::string& address);

// The image a band runs when its options name none: a demo image of version "1.0.0".
const std::vector<std::uint8_t>& default_installed_image();

}  // namespace slm::ble::sim
