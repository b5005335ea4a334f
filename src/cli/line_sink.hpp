#pragma once
// Output of a recording: whole lines, written by a thread of their own through a bounded
// queue, so that an output that stops taking data (a pipe nobody reads, a full disk) neither
// stalls the thread that makes the lines nor grows memory without bound, and so that every
// failed write is seen with the system's reason.
//
// Threads: `push` from any thread; `finish` and the destructor from the owner's thread only.
// The writer thread is the only one that touches the output.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace slm::cli {

// Where the lines go. Called on the sink's writer thread only.
class LineOutput {
  public:
    // Writes a prefix of `bytes`: the number of bytes taken (at least 1), 0 when the output took
    // nothing within `wait` (it is behind), or the system's reason of a failure.
    struct Wrote {
        std::size_t bytes = 0;
        std::optional<std::string> error;
    };
    virtual ~LineOutput() = default;
    virtual Wrote write_some(std::string_view bytes, std::chrono::milliseconds wait) = 0;
    // After a failure: cut the output back to its first `whole_bytes` bytes where the output
    // can (a regular file written from where it was opened), so that it ends in a whole line.
    virtual void cut_back(std::uint64_t whole_bytes) { (void)whole_bytes; }
};

// A file descriptor the caller keeps open for the output's lifetime (standard output or a
// file). Waits for it with poll(2) and writes at most PIPE_BUF bytes once it is ready, so that a
// write never blocks longer than `wait` on a pipe or terminal that is not being read.
std::unique_ptr<LineOutput> fd_output(int fd);
// A C++ stream (an in-process caller's); a stream in a failed state is a failure.
std::unique_ptr<LineOutput> stream_output(std::ostream& out);

class LineSink {
  public:
    enum class Push { queued, dropped, full, failed };

    // `capacity_bytes` bounds the lines waiting (those being written included). When the queue
    // is full a line is refused (`full`) or, with `drop_when_behind`, counted and dropped.
    LineSink(std::unique_ptr<LineOutput> out, std::size_t capacity_bytes, bool drop_when_behind);
    // Abandons whatever is still queued and joins the writer.
    ~LineSink();
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;

    // Any thread. `line` without its line end. After `full` or `failed` the sink refuses every
    // later line in the same way.
    Push push(std::string line);

    // Owner's thread: lets the writer write what is queued, then stops it. Gives up when the
    // output takes no byte for `stall`, or as soon as `give_up()` holds (polled). Returns true
    // when every queued line was written.
    bool finish(std::chrono::milliseconds stall, const std::function<bool()>& give_up);

    // The first write failure's reason ("No space left on device"); any thread.
    std::optional<std::string> error() const;
    bool overflowed() const;         // a line was refused as `full`
    std::int64_t dropped() const;    // lines dropped while behind (`drop_when_behind`)
    std::int64_t unwritten() const;  // lines queued but never written (known after finish)
    std::int64_t written() const;    // whole lines written

  private:
    // The writer thread: writes the queued lines until finished or abandoned.
    void run_writer();

    std::unique_ptr<LineOutput> out_;
    const std::size_t capacity_;
    const bool drop_;

    mutable std::mutex mu_;
    std::condition_variable cv_;        // writer: a line queued, finishing or abandoned
    std::condition_variable progress_;  // owner: a line written or the writer ended
    std::deque<std::string> queue_;     // each with its "\n"
    std::size_t queued_bytes_ = 0;      // of queue_ and the line being written
    bool finishing_ = false, abandoned_ = false, writer_done_ = false, overflowed_ = false;
    std::optional<std::string> error_;
    std::int64_t dropped_ = 0, unwritten_ = 0, written_ = 0;
    std::uint64_t whole_bytes_ = 0;  // bytes of whole lines written
    std::chrono::steady_clock::time_point last_progress_;
    std::thread writer_;
};

}  // namespace slm::cli
