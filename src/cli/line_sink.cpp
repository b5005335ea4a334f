/*
 * Queues lines in memory and writes them from a separate thread, so that the caller does not wait
 * for a slow write. push appends under mu_ and wakes run_writer, which takes one line at a time
 * and writes it in pieces with the lock released, looking for abandonment between pieces. finish
 * lets the queue drain until progress stalls, then joins the thread; the destructor abandons what
 * is left. The bytes go out through a LineOutput over a descriptor or a stream.
 */
#include "cli/line_sink.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace slm::cli {

namespace {

using Clock = std::chrono::steady_clock;
// How long the writer waits for a slow output before it looks for an abandonment again.
constexpr std::chrono::milliseconds kWriteWait{50};

std::string reason(int e) {
    return std::generic_category().message(e);
}

class FdOutput final : public LineOutput {
  public:
    explicit FdOutput(int fd) : fd_(fd) {
        struct stat st {};
        const int flags = ::fcntl(fd_, F_GETFL);
        // With O_APPEND each write goes to the end of the file, so the current offset would not
        // tell where writing began. Pipes and terminals leave origin_ empty too, and cut_back then
        // does nothing.
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND)) {
            const off_t at = ::lseek(fd_, 0, SEEK_CUR);
            if (at >= 0) origin_ = at;
        }
    }

    Wrote write_some(std::string_view bytes, std::chrono::milliseconds wait) override {
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        // Zero bytes without an error means "try again": run_writer checks abandoned_ and calls
        // once more. A timeout is reported the same way.
        if (ready < 0) return errno == EINTR ? Wrote{} : Wrote{0, reason(errno)};
        if (ready == 0) return {};
        // At most PIPE_BUF: a pipe that polls writable takes that much without blocking.
        const ssize_t n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0) return errno == EINTR || errno == EAGAIN ? Wrote{} : Wrote{0, reason(errno)};
        return {static_cast<std::size_t>(n), std::nullopt};
    }

    void cut_back(std::uint64_t whole_bytes) override {
        // With origin 100, two whole lines of 10 bytes and 4 bytes of a third, the file shrinks
        // from 124 to 120.
        if (origin_) (void)!::ftruncate(fd_, static_cast<off_t>(*origin_ + whole_bytes));
    }

  private:
    int fd_;
    std::optional<std::uint64_t> origin_;  // where writing began, in a regular file
};

class StreamOutput final : public LineOutput {
  public:
    explicit StreamOutput(std::ostream& out) : out_(out) {}
    Wrote write_some(std::string_view bytes, std::chrono::milliseconds) override {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A stream does not tell how much of a failed write got out, so none of it is counted.
        if (!out_) return {0, "the output stream refused the write"};
        return {bytes.size(), std::nullopt};
    }

  private:
    std::ostream& out_;
};

}  // namespace

std::unique_ptr<LineOutput> fd_output(int fd) {
    return std::make_unique<FdOutput>(fd);
}

std::unique_ptr<LineOutput> stream_output(std::ostream& out) {
    return std::make_unique<StreamOutput>(out);
}

LineSink::LineSink(std::unique_ptr<LineOutput> out, std::size_t capacity_bytes,
                   bool drop_when_behind)
    : out_(std::move(out)), capacity_(capacity_bytes), drop_(drop_when_behind) {
    last_progress_ = Clock::now();
    // Started in the body, when all members are initialised, since the thread uses them at once.
    writer_ = std::thread([this] { run_writer(); });
}

LineSink::~LineSink() {
    {
        std::lock_guard lk(mu_);
        abandoned_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

LineSink::Push LineSink::push(std::string line) {
    line.push_back('\n');
    {
        std::lock_guard lk(mu_);
        if (error_ || writer_done_ || finishing_) return Push::failed;
        if (overflowed_) return Push::full;
        // An empty sink takes a line of any length, or one longer than the capacity could never
        // pass. Otherwise, with capacity 100 and 90 bytes queued, a line of 10 bytes including its
        // newline fits and one of 11 does not.
        if (queued_bytes_ > 0 && queued_bytes_ + line.size() > capacity_) {
            if (drop_) {
                ++dropped_;
                return Push::dropped;
            }
            // Stays set after the queue drains, so no later line follows the gap.
            overflowed_ = true;
            return Push::full;
        }
        // Restarts the stall clock, so that idle time before this line does not count as a stall.
        if (queue_.empty() && queued_bytes_ == 0) last_progress_ = Clock::now();
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
    }
    cv_.notify_one();
    return Push::queued;
}

void LineSink::run_writer() {
    std::unique_lock lk(mu_);
    for (;;) {
        // finishing_ alone does not stop the loop while lines remain; abandoned_ does.
        cv_.wait(lk, [&] { return abandoned_ || finishing_ || !queue_.empty(); });
        if (abandoned_ || queue_.empty()) break;
        const std::string line = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        std::size_t off = 0;
        std::optional<std::string> failure;
        bool abandon = false;
        while (off < line.size() && !failure && !abandon) {
            const LineOutput::Wrote w =
                out_->write_some(std::string_view(line).substr(off), kWriteWait);
            off += w.bytes;
            failure = w.error;
            std::lock_guard g(mu_);
            if (w.bytes) last_progress_ = Clock::now();
            abandon = abandoned_;
        }
        lk.lock();
        // Released only now, so the capacity also covers the line being written.
        queued_bytes_ -= line.size();
        // Abandonment may be noticed just after the last piece; the line is whole and counts as
        // written.
        if (off == line.size()) {
            ++written_;
            whole_bytes_ += line.size();
        } else {
            ++unwritten_;
        }
        progress_.notify_all();
        if (failure) {
            error_ = std::move(failure);
            out_->cut_back(whole_bytes_);
            break;
        }
        if (abandon) break;
    }
    unwritten_ += static_cast<std::int64_t>(queue_.size());
    queue_.clear();
    queued_bytes_ = 0;
    writer_done_ = true;
    progress_.notify_all();
}

bool LineSink::finish(std::chrono::milliseconds stall, const std::function<bool()>& give_up) {
    std::unique_lock lk(mu_);
    finishing_ = true;
    cv_.notify_all();
    while (!writer_done_) {
        // The stall runs from the last progress, not from this call: 300 ms after the last byte, a
        // stall of 500 ms leaves 200. give_up runs with mu_ held, so it must not call methods of
        // this sink that lock.
        if ((give_up && give_up()) || Clock::now() - last_progress_ >= stall) break;
        progress_.wait_for(lk, std::chrono::milliseconds(20));
    }
    abandoned_ = true;
    cv_.notify_all();
    // The writer needs mu_ to end, so joining with it held would deadlock.
    lk.unlock();
    if (writer_.joinable()) writer_.join();
    lk.lock();
    // Lines that push dropped or refused do not make this false.
    return unwritten_ == 0 && !error_;
}

std::optional<std::string> LineSink::error() const {
    std::lock_guard lk(mu_);
    return error_;
}
bool LineSink::overflowed() const {
    std::lock_guard lk(mu_);
    return overflowed_;
}
std::int64_t LineSink::dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}
std::int64_t LineSink::unwritten() const {
    std::lock_guard lk(mu_);
    return unwritten_;
}
std::int64_t LineSink::written() const {
    std::lock_guard lk(mu_);
    return written_;
}

}  // namespace slm::cli
