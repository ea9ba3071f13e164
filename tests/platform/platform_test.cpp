// Platform services: re-entrant locks, auto-reset events with timeouts, waits on a word, threads,
// clocks.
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
  std::atomic<int> counter{0};
};

struct Worker {
  Shared* shared;
  Event* done;  // one per thread: an auto-reset event does not count its sets
};

void add_under_lock(void* argument) {
  Worker* w = static_cast<Worker*>(argument);
  Shared* s = w->shared;
  for (int i = 0; i < 10000; i++) {
    take_lock(s->lock);
    int v = s->counter.load(std::memory_order_relaxed);
    s->counter.store(v + 1, std::memory_order_relaxed);
    release_lock(s->lock);
  }
  set_event(w->done);
}

TEST(Platform, ThreadsRunAndLocksExclude) {
  Shared s{create_lock()};
  Worker a{&s, create_event()}, b{&s, create_event()};
  ASSERT_TRUE(start_thread(add_under_lock, &a));
  ASSERT_TRUE(start_thread(add_under_lock, &b));
  EXPECT_TRUE(wait_event(a.done, 10000));
  EXPECT_TRUE(wait_event(b.done, 10000));
  EXPECT_EQ(s.counter.load(), 20000);
  destroy_event(a.done);
  destroy_event(b.done);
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

TEST(Platform, WaitsOnAWordEndWhenItChangesOrTimeOut) {
  std::atomic<uint32_t> word{7};
  EXPECT_TRUE(wait_on_word(&word, 8, WAIT_FOREVER));  // the word differs: no wait at all
  uint32_t before = millisecond_clock();
  EXPECT_FALSE(wait_on_word(&word, 7, 30));
  EXPECT_GE(millisecond_clock() - before, 25u);
  EXPECT_FALSE(wait_on_word(&word, 7, 0));
  wake_word_waiters(&word, true);  // nobody waits: nothing happens

  // A thread sleeping on the word is released by a change and a wake; waits may end early, so the
  // sleeper checks the word again each time.
  struct Sleeper {
    std::atomic<uint32_t>* word;
    Event* done;
  } sleeper{&word, create_event()};
  ASSERT_TRUE(start_thread(
      [](void* argument) {
        Sleeper* s = static_cast<Sleeper*>(argument);
        while (s->word->load() == 7) wait_on_word(s->word, 7, WAIT_FOREVER);
        set_event(s->done);
      },
      &sleeper));
  sleep_milliseconds(20);
  EXPECT_FALSE(wait_event(sleeper.done, 0));
  word.store(9);
  wake_word_waiters(&word, false);
  EXPECT_TRUE(wait_event(sleeper.done, 10000));
  destroy_event(sleeper.done);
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
