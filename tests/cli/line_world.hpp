#pragma once
// A simulated line for the CLI's tests: a band that takes its image, one whose data packets
// are lost until it fails, and one heard only weakly (-90 dBm).
inline constexpr const char* kLineWorld = R"({"bands": [
    {"name": "Q7K-05-M221", "address": "C4:7A:1E:05:22:10"},
    {"name": "Q7K-05-M222", "address": "C4:7A:1E:05:22:20",
     "faults": {"lose_packet": {"object": "data", "offset": 5000, "times": 100}}},
    {"name": "Q7K-05-M223", "address": "C4:7A:1E:05:22:30", "rssi": -90}]})";
