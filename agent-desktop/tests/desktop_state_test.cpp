// The desktop state's own parts: the initial initialisation status and its JSON form, the update
// lock tried without waiting, and the active session window label.
#include "desktop/desktop_state.hpp"

#include "desktop_state_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace vandrelix::desktop {
namespace {

TEST(DesktopState, StartsPreparingAtEightPercentWithNothingRecorded) {
  testing::TempDir dir;
  auto state = desktop_tests::make_test_state(dir.path());

  // The status is read as one value and only then turned into JSON. The check compares the dumped
  // text, so key order counts too. The message is a plain string that carries JSON after its
  // zarn-msg: prefix, which is why its inner quotes appear escaped.
  auto status = state->init_status.read();
  EXPECT_EQ(initialization_status_json(status).dump(),
            R"({"initializing":true,"progress":8,"message":"zarn-msg:{\"key\":\"agent.init.preparing\"}","error":null})");
  EXPECT_FALSE(state->downloaded_full_update.copy());
  EXPECT_FALSE(state->active_runtime_window.copy());
  // A successful try_lock leaves the lock taken, so the next line has to give it back before the
  // state is destroyed.
  EXPECT_TRUE(state->init_lock.try_lock());
  state->init_lock.unlock();
}

TEST(DesktopState, StatusIsReplacedWholeAndAnErrorIsWrittenAsText) {
  testing::TempDir dir;
  auto state = desktop_tests::make_test_state(dir.path());
  std::string failed = support::make_agent_error("agent.init.failed").text();
  std::string cause = support::make_agent_error("agent.operation.failed").text();
  // The fields are initializing, progress, message and error, in that order, as the JSON reads
  // below show.
  state->init_status.replace({false, 100, failed, cause});

  auto json = initialization_status_json(state->init_status.read());
  EXPECT_EQ(json["initializing"], false);
  EXPECT_EQ(json["progress"], 100);
  EXPECT_EQ(json["message"], failed);
  EXPECT_EQ(json["error"], cause);
}

// The four update flows take the lock this way; the second one must fail at once, not wait.
TEST(DesktopState, UpdateLockHeldElsewhereAnswersBusyAtOnceAndIsFreeAfterAFailedFlow) {
  testing::TempDir dir;
  auto state = desktop_tests::make_test_state(dir.path());
  // The latch reports that the first thread has the lock, and the promise keeps it there. Without
  // the latch the second attempt could run first and succeed.
  std::latch held(1);
  std::promise<void> release;
  std::jthread first([&] {
    auto lock = state->update_lock.try_take();
    ASSERT_TRUE(lock);
    held.count_down();
    release.get_future().wait();
  });
  held.wait();
  auto second = state->update_lock.try_take();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().key(), "agent.update.busy");
  release.set_value();
  // The first lock is released when the thread's lambda returns, not by set_value, so the join
  // must come before the next attempt.
  first.join();

  // The lock is a local of the lambda, so returning the saveFailed error also releases it; the
  // last check would find it busy otherwise.
  auto failing_flow = [&]() -> support::AgentResult<void> {
    auto lock = state->update_lock.try_take();
    if (!lock) return std::unexpected(lock.error());
    return support::agent_failure("agent.update.saveFailed");
  };
  EXPECT_EQ(failing_flow().error().key(), "agent.update.saveFailed");
  EXPECT_TRUE(state->update_lock.try_take());
}

TEST(DesktopState, ActiveWindowIsClearedOnlyByItsOwnLabel) {
  testing::TempDir dir;
  auto state = desktop_tests::make_test_state(dir.path());
  state->active_runtime_window.replace("runtime-vx-1");
  state->active_runtime_window.replace("runtime-vx-2");
  // This stands for a late close of the first window: its label no longer matches, so the newer
  // entry stays.
  state->active_runtime_window.clear_if("runtime-vx-1");
  EXPECT_EQ(state->active_runtime_window.copy(), "runtime-vx-2");
  state->active_runtime_window.clear_if("runtime-vx-2");
  EXPECT_FALSE(state->active_runtime_window.copy());
}

}  // namespace
}  // namespace vandrelix::desktop
