#pragma once
// Builds the simulated world from a small JSON object (solmara-cli --simulate --sim-config
// FILE). Every key is optional; an absent key keeps the default of make_default_world().
// Unknown keys and values of the wrong type or range are refused with a message that names
// the key, so that a typo never silently runs the default world.
//
// {
//   "band": {"name": "Q7K-05-M220", "address": "C4:7A:1E:05:22:0A", "rssi": -58,
//            "bonded_buttonless": false, "no_name_after_reset": false,
//            "start_in_bootloader": false, "reset_time_s": 0.4,
//            "bootloader_address": "C4:7A:1E:05:22:0B" (unset: address + 1),
//            "refuses_set_name": false,
//            "held_by_other": false (another program on the host holds it connected),
//            "held_after_reset": false (and takes it again each time it restarts),
//            "installed": {"version": "1.0.0", "fw_version": 1, "stream": "text",
//                          "frame_rate_hz": 50, "knows_power_off": true, "bootable": true},
//            "dfu_inactivity_timeout_s": 120},
//   "bootloader": {"command_max_size": 512, "reexecute_succeeds": true, "hw_version": 52,
//                  "softdevice_id": 257, "check_hw_version": true, "check_sd_req": true,
//                  "check_fw_version": true, "require_signature": false,
//                  "save_progress_in_flash": false,
//                  "softdevice_version": 7002000, "bootloader_version": 1,
//                  "bootloader_max_size": 24576, "bank_size": 376832,
//                  "softdevice_family": 132, "signing_key": ""},
//   (softdevice_family is the running SoftDevice's variant; signing_key, when not empty, the
//   key a signed init packet must verify with: sim_signature.)
//   (softdevice_id, softdevice_version and bootloader_version are the band's system firmware
//   at start: the running SoftDevice's FWID and version, major * 1000000 + minor * 1000 +
//   bugfix, and the bootloader's version; SoftDevice and bootloader updates change them.)
//   "adapters": 2,  (the host's adapters, hci0 to hci{N-1}: 1 to 16)
//   "link": {"mtu": 247 | null, "conn_interval_ms": 15, "packets_per_interval": 8,
//            "data_length": 251, "flash": "worst_case" | "typical",
//            "page_erase_ms": 89.7, "word_write_us": 338, "rx_buffers": 17, "phy_mbps": 1,
//            "zero_latency": false},
//   (packets_per_interval is the controller's limit per connection event; "flash" sets both
//   flash figures, which page_erase_ms and word_write_us beside it override.)
//   "faults": {"drop_after_bytes": 10000,
//              "drop_at_request": {"opcode": 4, "nth": 2, "times": 1},
//              "no_response": {"opcode": 3, "nth": 1, "times": 1},
//              "lose_packet": {"object": "data", "offset": 5000, "times": 1},
//              "corrupt_byte": {"object": "command", "offset": 10, "times": 1},
//              "lose_receipt": {"nth": 1, "times": 1},
//              "bootloader_never_advertises": false,
//              "stays_in_bootloader_after_failure": false,
//              "final_reset_cut": "none" | "answer_then_cut" | "cut_before_answer",
//              "drop_frames": {"first": 100, "count": 3, "every": 500},
//              "drop_link_after_frames": 2000,
//              "stuck_channel": "p3" (p0 to p13, "a" or "q"),
//              "max_frame_rate": 20},
//   "adapter": {"adapter_off": false, "discovery_hangs": false, "refuse_connect": false,
//               "connect_hangs": false, "max_connections": 7,
//               "connect_setup_s": 0.03 (a connection's set-up time; a real adapter's first
//                                         connect to a band it has not heard yet takes seconds),
//               "off_after_bytes": 20000 (switched off once this many bytes were written over
//                                         its links: its links drop, and it stays off)}
// }
//
// Several bands: "bands" in place of "band", a list of band objects as above, each of which
// may carry its own "bootloader", "link" and "faults" (read over the world's ones, which are
// the defaults of every band). Addresses must differ; bootloaders may share one:
//   {"bands": [{"name": "Q7K-05-M221", "address": "C4:7A:1E:05:22:10"},
//              {"name": "Q7K-05-M222", "address": "C4:7A:1E:05:22:20",
//               "faults": {"drop_after_bytes": 9000}}]}
// The links of every band share the adapter's radio (LinkModel, SharedAir).
// The host has two adapters, hci0 (the default) and hci1, each with the "adapter" settings;
// every band is in range of both at its "rssi" unless a band (entry) says which adapters hear it,
// at which RSSI: "reach": {"hci0": -50, "hci1": null} (left out or null: out of range).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "slm_updater/ble/sim/world.hpp"

namespace slm::ble::sim {

// Throws slm::Error with a message naming the offending key.
DefaultWorld make_world_from_json(const nlohmann::json& config);
// Reads and parses the file first (a missing or unreadable file, or bad JSON, is an Error).
DefaultWorld load_world_config(const std::filesystem::path& file);
// The simulated world of a front end (--simulate [--sim-config FILE]): the default world when
// `config_file` is empty, else the one the file describes. Throws like load_world_config.
DefaultWorld make_sim_world(const std::filesystem::path& config_file);
// The same from the file's text; `origin` names it in messages.
DefaultWorld parse_world_config(std::string_view text, const std::string& origin);

}  // namespace slm::ble::sim
