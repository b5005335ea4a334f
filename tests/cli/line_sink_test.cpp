// The recording's output queue: failed writes keep their reason and the whole lines before
// them, a full queue stops (or drops and counts), and an output nobody reads never holds the
// owner beyond its stall bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/temp_dir.hpp"
#include "cli/line_sink.hpp"

namespace line_sink_test {

using slm::cli::LineOutput;
using slm::cli::LineSink;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every line queued reaches a file, in order, and finish reports them all written.
TEST(LineSink, WritesEveryLineInOrder) {
    slm::testing::TempDir dir;
    const auto path = dir.path() / "rec.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
        LineSink sink(slm::cli::fd_output(fd), 64 * 1024, false);
        for (int i = 0; i < 2000; ++i) {
            const std::string line = "{\"n\":" + std::to_string(i) + "}";
            while (sink.push(line) != LineSink::Push::queued) ASSERT_FALSE(sink.error());
            expected += line + "\n";
        }
        EXPECT_TRUE(sink.finish(10s, {}));
        EXPECT_EQ(sink.written(), 2000);
        EXPECT_EQ(sink.unwritten(), 0);
    }
    ::close(fd);
    EXPECT_EQ(read_file(path), expected);
}

// Outputs that refuse writes: the sink keeps the system's reason, refuses later lines, and
// finish says that not everything was written.
TEST(LineSink, AFailedWriteKeepsTheSystemsReason) {
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    int closed_pipe[2];
    ASSERT_EQ(::pipe(closed_pipe), 0);
    ::close(closed_pipe[0]);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const struct {
        int fd;
        const char* reason;
    } cases[] = {{full, "No space left on device"}, {closed_pipe[1], "Broken pipe"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        LineSink sink(slm::cli::fd_output(c.fd), 1024, false);
        sink.push("first");
        EXPECT_FALSE(sink.finish(10s, {}));
        EXPECT_EQ(sink.error(), c.reason);
        EXPECT_EQ(sink.written(), 0);
        EXPECT_EQ(sink.push("later"), LineSink::Push::failed);
    }
    ::close(full);
    ::close(closed_pipe[1]);
    std::signal(SIGPIPE, old);
}

// Takes at most 7 bytes a call and fails once 30 bytes went through, as a disk that fills up.
class FillingOutput final : public LineOutput {
  public:
    std::string taken;
    std::optional<std::uint64_t> cut;
    Wrote write_some(std::string_view bytes, std::chrono::milliseconds) override {
        if (taken.size() >= 30) return {0, "No space left on device"};
        const auto n = std::min<std::size_t>({bytes.size(), 7, 30 - taken.size()});
        taken.append(bytes.substr(0, n));
        return {n, std::nullopt};
    }
    void cut_back(std::uint64_t whole_bytes) override { cut = whole_bytes; }
};

// Lines written before a failure stay, and the output is cut back to its last whole line.
TEST(LineSink, AFailureCutsBackToTheLastWholeLine) {
    auto out = std::make_unique<FillingOutput>();
    FillingOutput& o = *out;
    LineSink sink(std::move(out), 1024, false);
    for (int i = 0; i < 5; ++i) sink.push("line" + std::to_string(i) + "...");  // 9 bytes each
    EXPECT_FALSE(sink.finish(10s, {}));
    EXPECT_EQ(sink.written(), 3);
    EXPECT_EQ(sink.unwritten(), 2);
    EXPECT_EQ(o.cut, 27u);
    EXPECT_EQ(o.taken.substr(0, 27), "line0...\nline1...\nline2...\n");

    // The descriptor output cuts a regular file back where it was asked to.
    slm::testing::TempDir dir;
    const auto path = dir.path() / "cut.csv";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto file = slm::cli::fd_output(fd);
    EXPECT_EQ(file->write_some("a,b\nc,", 1s).bytes, 6u);
    file->cut_back(4);
    ::close(fd);
    EXPECT_EQ(read_file(path), "a,b\n");
}

// A pipe nobody reads: the queue fills to its bound, then refuses (or drops and counts) lines;
// finish gives up after the stall bound, or at once when asked to, and names what was not
// written.
TEST(LineSink, AnOutputNobodyReadsIsBoundedAndNeverHoldsTheOwner) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop when behind" : "stop when full");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // A pipe whose buffer is already full.
        const int size = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
        ASSERT_GT(size, 0);
        ASSERT_EQ(::write(p[1], std::string(size, 'o').data(), size), size);
        const std::string line(1000, 'x');
        LineSink sink(slm::cli::fd_output(p[1]), 16 * 1024, drop);
        std::int64_t queued = 0;
        LineSink::Push r = LineSink::Push::queued;
        for (int i = 0; i < 1000 && r == LineSink::Push::queued; ++i)
            if ((r = sink.push(line)) == LineSink::Push::queued) ++queued;
        EXPECT_EQ(r, drop ? LineSink::Push::dropped : LineSink::Push::full);
        EXPECT_EQ(queued, 16);  // 16 lines of 1001 bytes fit 16 KiB
        EXPECT_EQ(sink.overflowed(), !drop);
        EXPECT_EQ(sink.dropped(), drop ? 1 : 0);
        if (drop)
            EXPECT_FALSE(sink.finish(1h, [] { return true; }));  // asked to give up
        else
            EXPECT_FALSE(sink.finish(20ms, {}));  // the output makes no progress
        EXPECT_FALSE(sink.error());
        EXPECT_EQ(sink.written(), 0);
        EXPECT_EQ(sink.unwritten(), queued);
        ::close(p[0]);
        ::close(p[1]);
    }
}

}  // namespace line_sink_test
