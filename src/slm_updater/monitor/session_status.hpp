#pragma once
// What a monitor session reports to its owner: typed events, each with the operator's text,
// which is made here and nowhere else. An owner decides from the event, never from the text.
//
// Threads: plain values; made on the worker, copied to any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "slm_updater/ble/central.hpp"

namespace slm::monitor {

enum class SessionEvent {
    connecting,          // before the connection is opened
    receiving,           // connected and subscribed: notifications may come from now on
    command_written,     // a queued command was written
    command_failed,      // a queued command could not be written; the session goes on
    link_lost,           // the band's link dropped while receiving
    commands_discarded,  // commands left in the queue at the end were dropped
    disconnected,        // the session ended in order and its link is closed (the last report)
};

class SessionStatus {
  public:
    // "接続中: {name} …"
    static SessionStatus connecting(std::string_view device_name);
    // "接続しました。データ受信中 …"
    static SessionStatus receiving();
    // "コマンド送信完了: {command}"
    static SessionStatus command_written(const ble::Bytes& command);
    // "コマンド送信失敗: {command}: {reason}"
    static SessionStatus command_failed(const ble::Bytes& command, std::string_view reason);
    // "コマンド送信不可: 接続が切れました。"
    static SessionStatus link_lost();
    // "コマンド {count} 件は未送信のまま破棄されました"
    static SessionStatus commands_discarded(std::size_t count);
    // "切断しました。"
    static SessionStatus disconnected();

    SessionEvent event() const { return event_; }
    const std::string& text() const { return text_; }
    // How many commands a commands_discarded report drops (0 for the other events).
    std::size_t count() const { return count_; }
    // The reports about the commands the session carries (a lost link among them: no command
    // can go out any more); their texts begin with "コマンド".
    bool concerns_commands() const;

  private:
    SessionStatus(SessionEvent event, std::string text) : event_(event), text_(std::move(text)) {}

    SessionEvent event_;
    std::string text_;
    std::size_t count_ = 0;
};

// A command's bytes as shown in status texts: ASCII, each byte above 0x7F as U+FFFD.
std::string command_text(const ble::Bytes& command);

}  // namespace slm::monitor
