#pragma once
// Shared by the live-data commands of solmara-cli (monitor, decode).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/monitor/decode.hpp"

namespace slm::cli {

// A packet as a JSON object with the stream's keys in their order ("p", "a", "g", "m", "q",
// "_seq", "_ms", "_bin", "_saturated"): integers as JSON integers, reals always with a fraction
// or an exponent (2000.0), so that the kind survives.
nlohmann::ordered_json packet_json(const monitor::SensorPacket& p);

// The keys of the sections that hold a value clamped to the largest finite real, in order.
std::vector<std::string> saturated_keys(const monitor::SensorPacket& p);

// One row of a recording: a packet, or a sensor frame's packets merged, with its receive time.
struct RecordingRow {
    double t = 0;
    monitor::SensorPacket packet;
};

// Turns a recording's notifications, in order, into its rows.
//
// Per packet: every decoded packet is a row. Per frame: a text stream's packets are joined into
// one row per sensor frame, from one muscle ("p") packet to the next, whichever notifications
// carried them; a packet cut across notifications is joined before it is read, and a packet
// that repeats a section the frame already holds begins a new frame too (so a stream without
// muscle packets still gives a row per frame). Each binary frame, and each notification of
// other bytes, is a row of its own. A frame's time is that of the notification that brought
// its last packet.
//
// One caller at a time; the rows come out in the order of the stream.
class RecordingRows {
  public:
    explicit RecordingRows(bool per_frame) : per_frame_(per_frame) {}
    // The rows completed by one notification received at `t`, given as a session's consumer
    // gets it (display text and packets).
    std::vector<RecordingRow> add(double t, const std::string& display,
                                  const std::vector<monitor::SensorPacket>& packets);
    // At the end of the recording: the frame still being joined, if any.
    std::vector<RecordingRow> finish();

  private:
    void add_text(double t, const std::string& text, std::vector<RecordingRow>& out);
    void add_text_packet(double t, const monitor::SensorPacket& p, std::vector<RecordingRow>& out);
    // Ends the frame being joined (reading what is left of a cut packet first).
    void end_frame(std::vector<RecordingRow>& out);

    bool per_frame_;
    std::string tail_;  // text after the last "&": the first part of a packet cut in two
    double tail_t_ = 0;
    std::optional<RecordingRow> frame_;
};

// The CSV recording's header line (without its line end):
// "t,p0,…,p13,a0,…,q3,seq,ms,bin,saturated".
std::string monitor_csv_header();
// The row of one packet (or of a notification's merged packet) received at `t` (seconds since
// the epoch), without its line end: a JSON object ("t" first, then packet_json's keys), or a CSV
// line of the header's columns.
std::string row_text(bool csv, double t, const monitor::SensorPacket& p);

// "fb07…" → bytes; nullopt for an odd length or a non-hex digit.
std::optional<ble::Bytes> parse_hex(std::string_view text);

}  // namespace slm::cli
