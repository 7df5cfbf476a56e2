// The two threads under a large part's stream: the inflating one stops between blocks once the
// parse has stopped, and the parse gets every block in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "sheet/package.hpp"

using vandrelix::native::sheet::pipe_blocks;

namespace {

TEST(BlockPipe, ReadsNoBlockOnceTheSinkHasStopped) {
  std::atomic<int> reads = 0, after_stop = 0;
  auto read = [&](std::span<char> block, std::stop_token stop) -> std::int64_t {
    if (stop.stop_requested()) ++after_stop;
    if (reads++ == 1) {
      // The second block is read only once the sink has stopped, so free blocks remain then.
      std::mutex mutex;
      std::condition_variable_any stopped;
      std::unique_lock lock(mutex);
      stopped.wait(lock, stop, [] { return false; });
    }
    std::fill(block.begin(), block.end(), 'x');
    return static_cast<std::int64_t>(block.size());
  };
  int pieces = 0;
  auto piped = pipe_blocks(read, [&](std::span<const char>) { return ++pieces < 1; });
  ASSERT_TRUE(piped.has_value());
  EXPECT_TRUE(*piped);
  EXPECT_EQ(pieces, 1);
  EXPECT_LE(reads, 2);  // the second only when it began before the stop
  EXPECT_EQ(after_stop, 0);
}

TEST(BlockPipe, HandsEveryBlockInOrderAndTellsAFailedRead) {
  for (bool fails : {false, true}) {
    int next = 0;
    auto read = [&](std::span<char> block, std::stop_token) -> std::int64_t {
      if (next == 40) return fails ? -1 : 0;
      std::fill(block.begin(), block.end(), static_cast<char>('a' + next++ % 26));
      return static_cast<std::int64_t>(next == 40 ? 7 : block.size());
    };
    std::string got;
    auto piped = pipe_blocks(read, [&](std::span<const char> piece) {
      got.push_back(piece.front());
      got.push_back(piece.back());
      return true;
    });
    ASSERT_TRUE(piped.has_value());
    EXPECT_EQ(*piped, !fails);
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += std::string(2, static_cast<char>('a' + i % 26));
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
