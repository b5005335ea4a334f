/*
 * Runs a timed check of a band's data stream and judges it. function_test opens a link, subscribes
 * to TX, writes the rate command and lets the stream settle; then the notification handler feeds a
 * StreamSample for the measured time. judge_stream turns that sample into frame rate, loss,
 * channel count and a list of reasons, and the band passes only when the list is empty. Failures
 * other than cancellation come back as a result with a reason instead of an exception.
 */
#include "slm_updater/monitor/function_test.hpp"

#include <asio/this_coro.hpp>
#include <cmath>
#include <cstdio>
#include <memory>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"
#include "slm_updater/monitor/tally.hpp"
#include "slm_updater/timing.hpp"

namespace slm::monitor {

namespace {

constexpr int kMuscle = 0, kAccel = 1, kQuat = 4;  // SECTION_LABELS indexes

std::string decimal(double v, int places) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", places, v);
    return buf;
}

}  // namespace

// Compares the slice of `count` values with the first one seen, not the previous one; a difference
// in one component is enough, and `moved` then stays set.
void StreamSample::see(Range& r, const std::vector<Number>& values, std::size_t from,
                       std::size_t count) {
    // A list too short for the slice is skipped, so a channel that is never complete ends up
    // reported as missing.
    if (values.size() < from + count) return;
    std::vector<double> now;
    for (std::size_t i = from; i < from + count; ++i) now.push_back(as_double(values[i]));
    if (!r.seen) {
        r.first = std::move(now);
        r.seen = true;
    } else if (now != r.first) {
        r.moved = true;
    }
}

// Adds up over calls: the last sequence number is kept between notifications, so a gap across two
// of them is counted too.
void StreamSample::add(const std::vector<SensorPacket>& packets) {
    for (const auto& p : packets) {
        for (std::size_t k = 0; k < p.sections.size(); ++k)
            if (p.sections[k]) ++section_packets_[k];
        if (const auto& m = p.sections[kMuscle])
            for (std::size_t i = 0; i < muscle_.size(); ++i) see(muscle_[i], *m, i, 1);
        if (const auto& a = p.sections[kAccel]) see(accel_, *a, 0, 3);
        if (const auto& q = p.sections[kQuat]) see(quat_, *q, 0, 4);
        if (p.seq) {
            // The first numbered frame has no predecessor and adds no loss.
            if (last_seq_) seq_lost_ += sequence_gap(*last_seq_, *p.seq);
            last_seq_ = *p.seq;
            ++seq_frames_;
        }
    }
}

// `seconds` is the time really measured and `rate` the frames per second asked of the band.
BandTestResult judge_stream(const StreamSample& s, double seconds, int rate) {
    BandTestResult r;
    std::vector<std::string> why;
    // The frames: binary frames by their numbers, text rounds by the section sent most.
    std::int64_t frames = s.seq_frames_;
    // The largest count is taken, not the sum, because one round may spread its sections over
    // several packets: 300 of "p" and 290 of "a" make 300 frames.
    if (frames == 0)
        for (auto n : s.section_packets_) frames = std::max(frames, n);
    r.fps = seconds > 0 ? frames / seconds : 0;
    if (s.seq_frames_ > 0) {
        // Lost frames are part of the total: 285 received and 15 missing give 15 / 300 = 0.05.
        r.loss =
            static_cast<double>(s.seq_lost_) / static_cast<double>(s.seq_frames_ + s.seq_lost_);
    } else {
        const double expected = rate * seconds;
        // Without numbers the loss is the shortfall against the requested rate: at 50 fps over 6
        // s, 285 of 300 frames give 0.05. The clamp keeps a band that sends faster from showing a
        // negative loss.
        r.loss = expected > 0 ? std::clamp(1.0 - frames / expected, 0.0, 1.0) : 0.0;
    }
    std::vector<std::string> dead, still;
    // Sorts each channel into one of three groups: never seen, seen but constant, or moving. Only
    // moving ones count in `channels`.
    auto look = [&](const StreamSample::Range& range, const std::string& name) {
        if (!range.seen)
            dead.push_back(name);
        else if (!range.moved)
            still.push_back(name);
        else
            ++r.channels;
    };
    for (std::size_t i = 0; i < s.muscle_.size(); ++i) {
        std::string name = "p";
        name += std::to_string(i);
        look(s.muscle_[i], name);
    }
    look(s.accel_, "a");
    look(s.quat_, "q");
    auto names = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& n : v) {
            if (!out.empty()) out += ' ';
            out += n;
        }
        return out;
    };
    if (s.echoed_) why.push_back("the band echoed +rate back: its firmware does not take it");
    // With no frames this is the one stream reason given; the loss and channel checks below are
    // skipped, as they would only repeat it.
    if (frames == 0) {
        why.push_back("no frames in " + decimal(seconds, 1) + " s");
    } else if (std::abs(r.fps - rate) > FUNCTION_TEST_RATE_TOLERANCE * rate) {
        why.push_back("frame rate " + decimal(r.fps, 1) + " fps, not within " +
                      std::to_string(static_cast<int>(FUNCTION_TEST_RATE_TOLERANCE * 100)) +
                      " % of " + std::to_string(rate));
    }
    if (frames > 0 && r.loss > FUNCTION_TEST_MAX_LOSS)
        why.push_back("loss " + decimal(r.loss * 100, 1) + " %, more than " +
                      decimal(FUNCTION_TEST_MAX_LOSS * 100, 0) + " %");
    if (frames > 0 && !dead.empty()) why.push_back("channels missing: " + names(dead));
    if (frames > 0 && !still.empty()) why.push_back("channels not moving: " + names(still));
    for (const auto& w : why) r.reason += (r.reason.empty() ? "" : "; ") + w;
    r.pass = why.empty();
    return r;
}

asio::awaitable<BandTestResult> function_test(ble::Central& central, ble::BleDevice device,
                                              FunctionTestOptions o) {
    // The notification handler and this frame share the worker thread.
    auto sample = std::make_shared<StreamSample>();
    // Packets that arrive while the stream settles are dropped until this is set. The handler
    // shares ownership of flag and sample, so both outlive this coroutine's frame if it is called
    // late.
    auto measuring = std::make_shared<bool>(false);
    const ble::Bytes command = rate_command(o.rate);
    // Leaves out the closing "&", so an echo is found whether or not the display text keeps the
    // separator.
    const std::string command_text(command.begin(), command.end() - 1);  // "+rate+50"
    std::optional<BandTestResult> result;
    std::exception_ptr failure;
    try {
        auto body = [&](ble::GattLink& link) -> asio::awaitable<void> {
            const auto tx = link.characteristic(config::NUS_TX_UUID);
            const auto rx = link.characteristic(config::NUS_RX_UUID);
            if (!tx || !rx) {
                BandTestResult none;
                none.reason = "the band has no data stream (NUS)";
                result = none;
                co_return;
            }
            auto on_packet = [sample, measuring, command_text](
                                 const SensorPacket&, const std::string& display,
                                 const std::vector<SensorPacket>& packets) {
                // Looked for outside the measured time too, since an echo would follow the write,
                // during settling.
                if (display.find(command_text) != std::string::npos) sample->set_echoed();
                if (*measuring) sample->add(packets);
            };
            auto handler = make_notification_handler(on_packet);
            // Subscribed before the write, or an early echo would be missed.
            co_await link.subscribe(*tx, std::move(handler));
            // A handler cannot contain co_await, so the error is stored here and rethrown once the
            // unsubscribe has been awaited.
            std::exception_ptr inner;
            try {
                co_await link.write(*rx, command, false);
                co_await sleep_for(FUNCTION_TEST_SETTLE_S);
                *measuring = true;
                // The elapsed time is measured, as a sleep can end later than asked and a longer
                // span would inflate the frame rate.
                const double start = protocol_now();
                co_await sleep_for(o.seconds);
                *measuring = false;
                BandTestResult r = judge_stream(*sample, protocol_now() - start, o.rate);
                // A dropped link fails the test even if the frames received before it were good
                // enough; its reason goes first because it may explain the others.
                if (!link.connected()) {
                    r.pass = false;
                    r.reason = "the link dropped during the test" +
                               (r.reason.empty() ? std::string() : "; " + r.reason);
                }
                result = r;
            } catch (...) {
                inner = std::current_exception();
            }
            // After a cancellation the next co_await would throw at once; clearing the state lets
            // the unsubscribe run.
            co_await asio::this_coro::reset_cancellation_state();
            // An error from the unsubscribe is dropped, so it can replace neither the result nor
            // the stored error.
            try {
                co_await link.unsubscribe(*tx);
            } catch (...) {
            }
            if (inner) std::rethrow_exception(inner);
        };
        co_await ble::with_link(central, device, o.connect_timeout, body);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const ErrorValue e = error_value(failure);
        // A cancellation that arrives as asio's operation_aborted is no CancelledError and passes
        // the first handler; error_value recognises it, and it is rethrown rather than reported as
        // a failed band.
        if (e.cancelled()) std::rethrow_exception(failure);
        BandTestResult r;
        r.reason = "no test: " + e.reason();
        co_return r;
    }
    co_return result.value_or(BandTestResult{});
}

}  // namespace slm::monitor
