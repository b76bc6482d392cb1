#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// A recursive lock with the interface of the Windows critical section. The
// owner is compared without the mutex: only the owner can find its own id
// there, so the test is sound; it is atomic so that the read is not a race.
struct CriticalSection {
  pthread_mutex_t mutex;
  std::atomic<pthread_t> owner;
  int32_t count;  // extra entries by the owner, 0 when entered once
};

// A heap box (accounting allocator) carrying one number into a new thread,
// which frees it.
struct upnp_thread_param {
  int32_t value;
};

// Stack size of every thread this layer starts.
constexpr size_t UPNP_THREAD_STACK_SIZE = 131072;
// Children started detached that are remembered at most.
constexpr int UPNP_MAX_CHILDREN = 50;
// Entries of an argument vector, terminating null included.
constexpr int UPNP_MAX_ARGV = 30;
// Entries of the vector of system_call_waiting_argv, terminating null and
// the leading "nice" and program included.
constexpr int UPNP_MAX_CONVERTER_ARGV = 64;

typedef void *(*upnp_thread_entry)(void *argument);

// Lock lifecycle; the record's storage belongs to the caller.
void InitializeCriticalSection(CriticalSection *section) noexcept;
void DeleteCriticalSection(CriticalSection *section) noexcept;
void EnterCriticalSection(CriticalSection *section) noexcept;
void LeaveCriticalSection(CriticalSection *section) noexcept;

// RAII guard over a CriticalSection for C++ callers.
class upnp_lock_guard {
 public:
  explicit upnp_lock_guard(CriticalSection *section) noexcept : section_(section) {
    EnterCriticalSection(section_);
  }
  ~upnp_lock_guard() { LeaveCriticalSection(section_); }
  upnp_lock_guard(const upnp_lock_guard &) = delete;
  upnp_lock_guard &operator=(const upnp_lock_guard &) = delete;

 private:
  CriticalSection *section_;
};

// Returns the scheduling priority of a thread priority class.
int upnp_thread_priority_for_class(int priority_class) noexcept;

// Starts a joinable thread; returns its id, 0 when none could be started.
pthread_t upnp_start_joinable_thread(upnp_thread_entry entry, void *argument,
                                     int priority_class) noexcept;

// Starts a detached thread that owns argument; returns its id or 0.
pthread_t upnp_start_thread(upnp_thread_entry entry, void *argument,
                            int priority_class) noexcept;

// First call of every thread entry: names the thread in the table of
// running threads (the name is kept as given: pass a constant text); in the
// leveled log form (the control point) it also writes the thread's name at
// debug level, section LOG_SYSTEM.
void upnp_init_thread(const char *name) noexcept;

// Every thread started by the two functions above is listed, from its
// start until its entry returns or it calls upnp_end_thread, so that a stop
// can wait for the threads that use what it is about to free.

// Waits until every listed thread other than the caller has ended, at most
// milliseconds. Returns the number still running; when that is not 0 and
// names is given, their names (as upnp_init_thread gave them, "unnamed"
// before it) joined by ", " are written there, cut to size bytes.
int upnp_wait_for_threads(uint32_t milliseconds, char *names, size_t size) noexcept;

// The number of listed threads running now, the caller included.
int upnp_running_thread_count() noexcept;

// Ends the calling thread; last call of every thread entry. The thread's
// stack unwinds, so no function on it may be noexcept.
[[noreturn]] void upnp_end_thread();

// Returns a new parameter box holding value, or null without memory.
[[nodiscard]] upnp_thread_param *upnp_int_thread_param(int32_t value) noexcept;

// Sleeps the given milliseconds.
void Sleep(uint32_t milliseconds) noexcept;

// Returns the milliseconds since the first call (which returns 0).
uint64_t getSystemTime() noexcept;

// Splits text in place into at most max_items argument items (blank
// separated, double quotes group); returns the number of items stored.
int upnp_split_parameters(char *text, char **items, int max_items) noexcept;

typedef int (*upnp_cancel_test)(void *argument);

// Runs program with the parameter items through /usr/bin/nice and waits.
// Returns 0 on a normal end, -1 on a signal or wait failure, or the cancel
// test's non-zero result when it stopped the child. parameters may be null
// and is split in place otherwise. The end of the child is seen within a
// few milliseconds; the cancel test is asked once when the child has started
// and then about once a second.
int system_call_waiting_prio(const char *program, char *parameters, int priority,
                             upnp_cancel_test cancel, void *cancel_argument) noexcept;

// As system_call_waiting_prio with a ready argument vector: arguments
// holds the items after the program, null-terminated, and each reaches the
// program as exactly one argument whatever blanks or quotes it holds. At
// most UPNP_MAX_CONVERTER_ARGV - 3 items; more, or a failed fork, give -1.
int system_call_waiting_argv(const char *program, char *const arguments[], upnp_cancel_test cancel,
                             void *cancel_argument) noexcept;

// As system_call_waiting_argv without cancel test, for callers that judge
// the run by its end: the program's exit status (0 to 255; 127 when it could
// not be started), or -1 when it was ended by a signal or could not be
// forked or waited for.
int system_call_waiting_argv_exit(const char *program, char *const arguments[]) noexcept;

// As system_call_waiting_prio without cancel test.
int system_call_waiting(const char *program, char *parameters) noexcept;

// Starts program detached and remembers it. Returns 0 when started (or fork
// failed), 1 when a child with the same program path still runs, 2 when the
// table is full.
int system_call_no_wait(const char *program, char *parameters) noexcept;

// As system_call_no_wait with a ready argument vector (argv[0] first, null
// terminated): each entry reaches the program as exactly one argument,
// whatever blanks or quotes it holds. Same results and child table.
int system_call_no_wait_argv(const char *program, char *const argv[]) noexcept;

// Called in a forked child before it executes another program: the program
// starts with no signal blocked, whatever the parent's thread had blocked
// (the media server keeps its end signals for the main thread).
void upnp_child_prepare() noexcept;

// Every child started detached gets a waiter thread (listed, named "child
// waiter") that reaps it as soon as it ends and forgets it, so no ended
// child stays a zombie; the table and its changes are guarded by one lock.

// Returns 1 when a remembered child with this program path still runs;
// reaps and forgets every ended child on the way.
int check_active_processes(const char *program) noexcept;

// Returns the number of remembered children.
int upnp_active_process_count() noexcept;

// Kills every remembered child with SIGKILL, waits for each (for the
// waiters at most 10 s), empties the table.
void terminate_active_processes() noexcept;

// Runs function(argument) on a worker thread; returns 1 when it returned
// within the time (whole seconds of milliseconds), 0 on time-out. On
// time-out the worker is cancelled: from then on upnp_thread_cancelled()
// is true on it and file reads fail, so the function unwinds through its
// own error paths; once it has returned, cleanup(argument) runs when given.
// (Asynchronous thread cancellation would unwind through noexcept frames.)
int safe_fun_call(void (*function)(void *), void *argument, void (*cleanup)(void *),
                  uint32_t milliseconds) noexcept;

// Returns true on a timed-call worker whose caller has given up on it.
bool upnp_thread_cancelled() noexcept;
