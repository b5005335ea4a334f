#include "cli/live.hpp"

namespace slm::cli {

namespace {

// A text that never ends a packet is read as one once it is this long, so that what waits
// for an "&" stays bounded (a text packet of the band is some 60 bytes).
constexpr std::size_t kMaxCutPacket = 4096;

// True when the decoded notification is text (binary frames carry a sequence number, other
// bytes their raw bytes; text that named no section gives no packet at all).
bool is_text(const std::vector<monitor::SensorPacket>& packets) {
    return packets.empty() || (!packets.front().seq && !packets.front().bin);
}

bool shares_section(const monitor::SensorPacket& a, const monitor::SensorPacket& b) {
    for (std::size_t i = 0; i < a.sections.size(); ++i)
        if (a.sections[i] && b.sections[i]) return true;
    return false;
}

}  // namespace

std::vector<RecordingRow> RecordingRows::add(double t, const std::string& display,
                                             const std::vector<monitor::SensorPacket>& packets) {
    std::vector<RecordingRow> out;
    if (!per_frame_) {
        for (const auto& p : packets) out.push_back({t, p});
        return out;
    }
    if (is_text(packets)) {
        add_text(t, display, out);
        return out;
    }
    end_frame(out);
    for (const auto& p : packets) out.push_back({t, p});
    return out;
}

std::vector<RecordingRow> RecordingRows::finish() {
    std::vector<RecordingRow> out;
    end_frame(out);
    return out;
}

void RecordingRows::add_text(double t, const std::string& text, std::vector<RecordingRow>& out) {
    tail_ += text;
    tail_t_ = t;
    std::size_t begin = 0;
    for (std::size_t end; (end = tail_.find('&', begin)) != std::string::npos; begin = end + 1) {
        const auto p = monitor::parse_packet(std::string_view(tail_).substr(begin, end - begin));
        if (!p.empty()) add_text_packet(t, p, out);
    }
    tail_.erase(0, begin);
    if (tail_.size() >= kMaxCutPacket) {
        const auto p = monitor::parse_packet(tail_);
        tail_.clear();
        if (!p.empty()) add_text_packet(t, p, out);
    }
}

void RecordingRows::add_text_packet(double t, const monitor::SensorPacket& p,
                                    std::vector<RecordingRow>& out) {
    if (frame_ && (p.section("p") || shares_section(frame_->packet, p))) {
        out.push_back(std::move(*frame_));
        frame_.reset();
    }
    if (!frame_) frame_.emplace();
    frame_->t = t;
    frame_->packet.merge(p);
}

void RecordingRows::end_frame(std::vector<RecordingRow>& out) {
    if (!tail_.empty()) {
        const auto p = monitor::parse_packet(tail_);
        tail_.clear();
        if (!p.empty()) add_text_packet(tail_t_, p, out);
    }
    if (frame_) {
        out.push_back(std::move(*frame_));
        frame_.reset();
    }
}

}  // namespace slm::cli
