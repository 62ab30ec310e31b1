/*
 * Checks how contexts end, by a cancel call or by a deadline, and who hears of it. An end passes
 * from parent to child but not back up. Waiters and on_done callbacks are the two ways to learn of
 * it, and err() tells which cause it was.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace harbrix {
namespace {

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.wait_for(1ms));
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelWakesEveryWaiterAndChildren) {
  auto [ctx, cancel] = with_cancel(Context::background());
  auto [child, child_cancel] = with_cancel(ctx);
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  // Waiters 0 and 2 watch the child, 1 and 3 the parent. Each thread holds its own copy of the
  // context, as i changes while the threads run.
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&, c = (i % 2 ? ctx : child)] {
      c.wait();
      woke++;
    });
  // May run before some threads reach wait(); those must then return at once, or the joins below
  // would hang.
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(ctx.err().is(context_canceled()));
  EXPECT_EQ(child.err().message(), "context canceled");
  cancel();  // twice is harmless
  child_cancel();
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [ctx, cancel] = with_cancel(Context::background());
  auto [child, child_cancel] = with_cancel(ctx);
  child_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(ctx.done());
  cancel();
}

TEST(Context, DeadlineEndsContextAndRunsCallbacks) {
  auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.on_done([&] { fired = true; });
  // The 5s is only an upper limit: the call returns true once the 20ms deadline ends the context.
  EXPECT_TRUE(ctx.wait_for(5s));
  EXPECT_TRUE(ctx.err().is(context_deadline_exceeded()));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  // The timer thread runs callbacks even when nobody waits on the context.
  auto [ctx2, cancel2] = with_timeout(Context::background(), 10ms);
  std::atomic<bool> fired2{false};
  auto reg2 = ctx2.on_done([&] { fired2 = true; });
  // Polls for up to 500 x 10ms = 5s without touching ctx2, so that no wait can be what triggers
  // the callback.
  for (int i = 0; i < 500 && !fired2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired2);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, pc] = with_timeout(Context::background(), 1h);
  auto [child, cc] = with_timeout(parent, 2h);
  // The child asked for 2h, but its parent ends after 1h, so it reports exactly the parent's
  // deadline.
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto [parent2, pc2] = with_cancel(Context::background());
  pc2();
  auto [late, lc] = with_cancel(parent2);  // derived from an ended context: ended at once
  EXPECT_TRUE(late.done());
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyEndedAndNotAfterReset) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // A plain int is enough because the test expects the callback inside on_done itself, before that
  // call returns.
  int calls = 0;
  auto reg = ctx.on_done([&] { calls++; });
  reg.reset();
  cancel();
  EXPECT_EQ(calls, 0);
  auto reg2 = ctx.on_done([&] { calls++; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace harbrix
