// Timers: the clocks scripts read, and the timer list whose callbacks tick work runs on the GUI
// thread. The list is guarded by the GUI lock. While tick work walks it, stopped timers are only
// marked dead (their successors stay reachable) and are freed after the pass.
#include <cstdio>
#include <cstdlib>

#include "gui/gui_core.h"
#include "runtime/heap/native.h"
#include "runtime/interpreter/interpreter.h"

namespace zel {

struct TimerRecord {
  Heap* heap;
  Value value;  // externally referenced while the timer runs
  int32_t interval;
  uint32_t deadline;
  bool dead;  // stopped during a tick pass; unlinked and freed after it
  TimerRecord* next;
};

static TimerRecord* timer_list;  // newest first
static int32_t live_timers, immediate_timers;
static bool walking;

bool timers_pending_now() { return immediate_timers > 0; }
bool timers_running() { return live_timers > 0; }

// Milliseconds until the earliest deadline (0 when one has passed), or -1 without timers.
int32_t milliseconds_to_next_timer() {
  uint32_t now = millisecond_clock();
  int64_t wait = -1;
  for (TimerRecord* t = timer_list; t; t = t->next) {
    if (t->dead) continue;
    int64_t left = static_cast<int32_t>(t->deadline - now);
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }
  return static_cast<int32_t>(wait);
}

static TimerRecord* find_timer(Heap* heap, Value value) {
  for (TimerRecord* t = timer_list; t; t = t->next)
    if (!t->dead && t->heap == heap && t->value.payload == value.payload && t->value.flag == value.flag) return t;
  return nullptr;
}

static void stop_timer(TimerRecord* t) {
  t->dead = true;
  live_timers--;
  if (t->interval == 0) immediate_timers--;
  remove_external_ref(t->heap, t->value);
}

// Frees the dead entries; only outside a pass.
static void sweep_dead_timers() {
  for (TimerRecord** link = &timer_list; *link;) {
    if ((*link)->dead) {
      TimerRecord* t = *link;
      *link = t->next;
      free(t);
    } else {
      link = &(*link)->next;
    }
  }
}

// ---- Clocks ---------------------------------------------------------------------------------------

// The counter scaled to `unit` ticks per second, low 32 bits. Whole seconds and the remainder are
// scaled apart, so that the product cannot overflow 64 bits however long the system runs.
static Value scaled_counter(uint64_t unit) {
  uint64_t count = performance_counter(), frequency = performance_frequency();
  uint64_t scaled = count / frequency * unit + count % frequency * unit / frequency;
  return make_int(static_cast<int32_t>(static_cast<uint32_t>(scaled)));
}

static Value native_timer_get_time(Heap*, Value*, int32_t, const Value*, uintptr_t) { return scaled_counter(1000); }
static Value native_timer_get_micro_time(Heap*, Value*, int32_t, const Value*, uintptr_t) {
  return scaled_counter(1000000);
}

// ---- Natives --------------------------------------------------------------------------------------

// "timer_start#1" (user data 0) and "timer_restart#1" (1).
static Value native_timer_start(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t restart) {
  Value interval;
  if (int32_t rc = get_array_element(heap, p[0], 0, &interval)) return raise_code(heap, error, rc);
  if (value_as_int(interval) < 0) return raise_message(heap, error, "negative interval");
  if (!gui.gui_lock) return make_int(0);  // the library has not started: nothing could run it
  take_lock(gui.gui_lock);
  TimerRecord* t = find_timer(heap, p[0]);
  if (t) {
    if (restart) t->deadline = millisecond_clock() + static_cast<uint32_t>(t->interval);
    release_lock(gui.gui_lock);
    return make_int(0);
  }
  t = static_cast<TimerRecord*>(calloc(1, sizeof(TimerRecord)));
  if (!t || add_external_ref(heap, p[0]) != 0) {
    free(t);
    release_lock(gui.gui_lock);
    return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  }
  *t = TimerRecord{
      heap,  p[0],      value_as_int(interval), millisecond_clock() + static_cast<uint32_t>(value_as_int(interval)),
      false, timer_list};
  timer_list = t;
  live_timers++;
  if (t->interval == 0) immediate_timers++;
  set_event(gui.wake_event);
  release_lock(gui.gui_lock);
  return make_int(0);
}

static Value native_timer_stop(Heap* heap, Value*, int32_t, const Value* p, uintptr_t) {
  if (!gui.gui_lock) return make_int(0);
  take_lock(gui.gui_lock);
  if (TimerRecord* t = find_timer(heap, p[0])) {
    stop_timer(t);
    if (!walking) sweep_dead_timers();
  }
  release_lock(gui.gui_lock);
  return make_int(0);
}

// ---- Tick work ------------------------------------------------------------------------------------

static void deliver_timer_event(TimerRecord* t) {
  schedule_collection(t->heap);
  Value callback, error = make_int(0);
  if (int32_t rc = get_array_element(t->heap, t->value, 4, &callback)) {
    create_error_from_code(t->heap, &error, rc);
  } else {
    call_function_reference(t->heap, callback, 1, &error, t->value.payload, t->value.flag);
  }
  if (error.payload == 0) return;
  fputs("error while running timer event callback:\n", stderr);
  dump_value(t->heap, error, true);
  if (!t->dead) stop_timer(t);
}

// Runs every timer whose interval is 0 or whose deadline has passed, with the GUI lock held. Each
// entry's successor is read after its callback: entries stopped meanwhile are still linked (dead).
void run_due_timers() {
  bool outer = !walking;
  walking = true;
  uint32_t now = millisecond_clock();
  for (TimerRecord* t = timer_list; t; t = t->next) {
    if (t->dead || (t->interval != 0 && static_cast<int32_t>(t->deadline - now) > 0)) continue;
    t->deadline = now + static_cast<uint32_t>(t->interval);
    deliver_timer_event(t);
  }
  if (outer) {
    walking = false;
    sweep_dead_timers();
  }
}

static const NativeEntry TIMER_NATIVES[] = {
    {"timer_get_time#0", native_timer_get_time}, {"timer_get_micro_time#0", native_timer_get_micro_time},
    {"timer_start#1", native_timer_start, 0},    {"timer_restart#1", native_timer_start, 1},
    {"timer_stop#1", native_timer_stop},
};

bool register_timer_natives(Heap* heap) { return register_natives(heap, TIMER_NATIVES); }

}  // namespace zel
