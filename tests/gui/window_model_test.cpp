// The window model on its own: listeners, requests between steps, the boot check's deferral.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/window_model.hpp"

namespace slm::test {
namespace window_model_test {

using app::Change;
using app::WindowModel;

TEST(WindowModel, ListenersHearTheirChangeInOrderAndOnlyThoseAddedBefore) {
    WindowModel m;
    std::vector<std::string> heard;
    m.listen(Change::busy, [&] {
        heard.push_back(m.busy() ? "first busy" : "first idle");
        // Added while the change runs: heard from the next change on.
        m.listen(Change::busy, [&] { heard.push_back("late"); });
    });
    m.listen(Change::package, [&] { heard.push_back("package"); });
    m.listen(Change::busy, [&] { heard.push_back("second"); });
    m.set_busy(true);
    EXPECT_EQ(heard, (std::vector<std::string>{"first busy", "second"}));
    heard.clear();
    m.set_busy(false);
    EXPECT_EQ(heard, (std::vector<std::string>{"first idle", "second", "late"}));
}

TEST(WindowModel, RequestsWithoutAnAnswerDoNothing) {
    WindowModel m;
    m.show_scan({dfu::DeviceEntry{}});
    m.select_device(0);
    m.stop_monitor_then([] { FAIL() << "no monitor step: nothing stops"; });
    m.offer_monitor();
    EXPECT_FALSE(m.send_via_monitor({1, 2}));
    EXPECT_TRUE(m.devices().empty());

    bool stopped = false;
    ble::Bytes sent;
    m.answer_monitor({[](std::function<void()> then) { then(); }, [] {},
                      [&](const ble::Bytes& b) {
                          sent = b;
                          return true;
                      }});
    m.stop_monitor_then([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(m.send_via_monitor({1, 2}));
    EXPECT_EQ(sent, (ble::Bytes{1, 2}));
}

TEST(WindowModel, SelectionOutsideTheListSelectsNothing) {
    WindowModel m;
    dfu::DeviceEntry e;
    e.name = "Band";
    m.set_devices({e}, 0);
    ASSERT_TRUE(m.selected_device());
    EXPECT_EQ(m.selected_device()->name, "Band");
    for (const std::optional<int> s :
         {std::optional<int>{}, std::optional<int>{1}, std::optional<int>{-1}}) {
        m.set_devices({e}, s);
        EXPECT_FALSE(m.selected_device());
    }
}

TEST(WindowModel, AMonitorStartWaitsOnlyForADueBootCheck) {
    WindowModel m;
    EXPECT_FALSE(m.defer_monitor_to_boot_check());
    EXPECT_FALSE(m.monitor_after_check());
    m.set_boot_check(true, false);
    EXPECT_TRUE(m.defer_monitor_to_boot_check());
    EXPECT_TRUE(m.boot_check_due());
    EXPECT_TRUE(m.monitor_after_check());
}

}  // namespace window_model_test
}  // namespace slm::test
