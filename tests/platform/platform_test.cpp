// Platform services: re-entrant locks, auto-reset events with timeouts, threads, clocks.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

namespace zel {
namespace {

TEST(Platform, LocksAreReentrant) {
  Lock* lock = create_lock();
  ASSERT_NE(lock, nullptr);
  take_lock(lock);
  take_lock(lock);  // the owner takes it again without blocking
  release_lock(lock);
  release_lock(lock);
  destroy_lock(lock);
}

struct Shared {
  Lock* lock;
  Event* done;
  std::atomic<int> counter{0};
};

void add_under_lock(void* argument) {
  Shared* s = static_cast<Shared*>(argument);
  for (int i = 0; i < 10000; i++) {
    take_lock(s->lock);
    int v = s->counter.load(std::memory_order_relaxed);
    s->counter.store(v + 1, std::memory_order_relaxed);
    release_lock(s->lock);
  }
  set_event(s->done);
}

TEST(Platform, ThreadsRunAndLocksExclude) {
  Shared s{create_lock(), create_event()};
  ASSERT_TRUE(start_thread(add_under_lock, &s));
  ASSERT_TRUE(start_thread(add_under_lock, &s));
  EXPECT_TRUE(wait_event(s.done, 5000));
  EXPECT_TRUE(wait_event(s.done, 5000));
  EXPECT_EQ(s.counter.load(), 20000);
  destroy_event(s.done);
  destroy_lock(s.lock);
}

TEST(Platform, EventsResetThemselvesAndTimeOut) {
  Event* e = create_event();
  uint32_t before = millisecond_clock();
  EXPECT_FALSE(wait_event(e, 30));  // created unsignalled
  EXPECT_GE(millisecond_clock() - before, 25u);
  set_event(e);
  set_event(e);  // a set without a waiter stays until the next wait, once
  EXPECT_TRUE(wait_event(e, 0));
  EXPECT_FALSE(wait_event(e, 0));
  set_event(e);
  EXPECT_TRUE(wait_event(e, WAIT_FOREVER));
  destroy_event(e);
}

TEST(Platform, ClocksAndProcessors) {
  uint64_t a = performance_counter();
  sleep_milliseconds(5);
  uint64_t b = performance_counter();
  EXPECT_GE((b - a) * 1000 / performance_frequency(), 4u);
  EXPECT_GE(processor_count(), 1);
  EXPECT_EQ(get_thread_pointer(), nullptr);
  int x;
  set_thread_pointer(&x);
  EXPECT_EQ(get_thread_pointer(), &x);
}

}  // namespace
}  // namespace zel
