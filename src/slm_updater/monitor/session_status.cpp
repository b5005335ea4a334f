#include "slm_updater/monitor/session_status.hpp"

namespace slm::monitor {

std::string command_text(const ble::Bytes& command) {
    std::string s;
    s.reserve(command.size());
    for (std::uint8_t b : command) {
        if (b > 0x7F)
            s += "\xEF\xBF\xBD";
        else
            s.push_back(static_cast<char>(b));
    }
    return s;
}

SessionStatus SessionStatus::connecting(std::string_view device_name) {
    return {SessionEvent::connecting, "接続中: " + std::string(device_name) + " …"};
}

SessionStatus SessionStatus::receiving() {
    return {SessionEvent::receiving, "接続しました。データ受信中 …"};
}

SessionStatus SessionStatus::command_written(const ble::Bytes& command) {
    return {SessionEvent::command_written, "コマンド送信完了: " + command_text(command)};
}

SessionStatus SessionStatus::command_failed(const ble::Bytes& command, std::string_view reason) {
    return {SessionEvent::command_failed,
            "コマンド送信失敗: " + command_text(command) + ": " + std::string(reason)};
}

SessionStatus SessionStatus::link_lost() {
    return {SessionEvent::link_lost, "コマンド送信不可: 接続が切れました。"};
}

SessionStatus SessionStatus::commands_discarded(std::size_t count) {
    SessionStatus s{SessionEvent::commands_discarded,
                    "コマンド " + std::to_string(count) + " 件は未送信のまま破棄されました"};
    s.count_ = count;
    return s;
}

SessionStatus SessionStatus::disconnected() {
    return {SessionEvent::disconnected, "切断しました。"};
}

bool SessionStatus::concerns_commands() const {
    switch (event_) {
        case SessionEvent::command_written:
        case SessionEvent::command_failed:
        case SessionEvent::link_lost:
        case SessionEvent::commands_discarded:
            return true;
        case SessionEvent::connecting:
        case SessionEvent::receiving:
        case SessionEvent::disconnected:
            return false;
    }
    return false;
}

}  // namespace slm::monitor
