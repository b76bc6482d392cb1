#include "upnp_thread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

struct priority_row {
  int priority_class;
  int priority;
};

const priority_row k_priorities[] = {{3, 10}, {4, 30}, {6, 70}, {7, 90}};
constexpr int k_default_priority = 50;


struct child_entry {
  pid_t pid;
  char *program;
  // Tells this child from a later one that got the same process id once
  // this one was reaped.
  uint32_t serial;
  // A waiter thread reaps this child as soon as it ends and removes the
  // entry; without one (no thread could be started) the checks reap it.
  bool watched;
};

// The children started detached. Guarded by g_children_lock: the plugin
// launcher's thread, the removable-media manager, the orderly stop and the
// waiter threads all change it.
std::mutex g_children_lock;
std::condition_variable g_children_changed;
child_entry g_children[UPNP_MAX_CHILDREN];
int g_child_count = 0;
uint32_t g_child_serial = 0;
// How long the stop waits for the waiters of killed children.
constexpr int k_waiter_end_ms = 10000;

// Called with g_children_lock held.
void remove_child(int index) {
  upnp_free_impl(g_children[index].program);
  g_children[index] = g_children[g_child_count - 1];
  --g_child_count;
}

struct child_waiter_argument {
  pid_t pid;
  uint32_t serial;
};

// Waits for one detached child and forgets it: a child that ended is
// reaped at once, so none stays behind as a zombie until the next start.
void *child_waiter(void *raw) {
  upnp_init_thread("child waiter");
  child_waiter_argument argument = *static_cast<child_waiter_argument *>(raw);
  upnp_free_impl(raw);
  // The child is reaped only under the lock: while its entry is listed
  // its process id cannot pass to another process, so the stop's kill
  // never reaches a stranger.
  siginfo_t ended;
  while (waitid(P_PID, static_cast<id_t>(argument.pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(g_children_lock);
    int status;
    while (waitpid(argument.pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < g_child_count; ++i) {
      if (g_children[i].pid == argument.pid && g_children[i].serial == argument.serial) {
        remove_child(i);
        break;
      }
    }
  }
  g_children_changed.notify_all();
  return nullptr;
}

// Builds the vector: fixed leading entries, then the parameter items,
// within UPNP_MAX_ARGV entries including the terminating null.
int build_argv(char **argv, const char *const *lead, int lead_count, char *parameters) {
  int n = 0;
  for (int i = 0; i < lead_count; ++i) argv[n++] = const_cast<char *>(lead[i]);
  if (parameters) n += upnp_split_parameters(parameters, argv + n, UPNP_MAX_ARGV - 1 - n);
  argv[n] = nullptr;
  return n;
}

struct timed_call {
  void (*function)(void *);
  void *argument;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool done;
  std::atomic<bool> cancelled;
};

thread_local const std::atomic<bool> *t_cancel_flag = nullptr;

void *timed_call_worker(void *raw) {
  timed_call *call = static_cast<timed_call *>(raw);
  t_cancel_flag = &call->cancelled;
  call->function(call->argument);
  t_cancel_flag = nullptr;
  pthread_mutex_lock(&call->mutex);
  call->done = true;
  pthread_cond_signal(&call->cond);
  pthread_mutex_unlock(&call->mutex);
  return nullptr;
}

// The table of running threads. Its mutex and condition are initialised
// statically and never destroyed, so a thread that ends while the process
// exits still finds them.
struct thread_record {
  pthread_t id;
  const char *name;
  thread_record *next;
};
pthread_mutex_t g_threads_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_threads_ended = PTHREAD_COND_INITIALIZER;
thread_record *g_threads = nullptr;  // guarded by g_threads_mutex
int g_thread_count = 0;              // guarded by g_threads_mutex

struct thread_start {
  upnp_thread_entry entry;
  void *argument;
};

// Unlists the thread when its entry returns and when upnp_end_thread
// unwinds its stack. The record is freed here, with the system allocator:
// the accounting allocator may already be released at the very end.
struct thread_listing {
  thread_record *record;
  ~thread_listing() {
    pthread_mutex_lock(&g_threads_mutex);
    for (thread_record **link = &g_threads; *link; link = &(*link)->next) {
      if (*link != record) continue;
      *link = record->next;
      --g_thread_count;
      break;
    }
    pthread_cond_broadcast(&g_threads_ended);
    pthread_mutex_unlock(&g_threads_mutex);
    delete record;
  }
};

void *listed_thread(void *raw) {
  thread_start start = *static_cast<thread_start *>(raw);
  delete static_cast<thread_start *>(raw);
  thread_listing listing{nullptr};
  pthread_mutex_lock(&g_threads_mutex);
  for (thread_record *r = g_threads; r; r = r->next)
    if (pthread_equal(r->id, pthread_self())) listing.record = r;
  pthread_mutex_unlock(&g_threads_mutex);
  return start.entry(start.argument);
}

thread_record *find_own_record() {
  for (thread_record *r = g_threads; r; r = r->next)
    if (pthread_equal(r->id, pthread_self())) return r;
  return nullptr;
}

}  // namespace

void InitializeCriticalSection(CriticalSection *section) noexcept {
  if (pthread_mutex_init(&section->mutex, nullptr) != 0) fputs("can't init mutex\n", stderr);
  section->owner.store(0);
  section->count = 0;
}

void DeleteCriticalSection(CriticalSection *section) noexcept {
  pthread_mutex_destroy(&section->mutex);
}

void EnterCriticalSection(CriticalSection *section) noexcept {
  pthread_t self = pthread_self();
  if (section->owner.load() == self) {
    ++section->count;
    return;
  }
  pthread_mutex_lock(&section->mutex);
  section->owner.store(self);
  section->count = 0;
}

void LeaveCriticalSection(CriticalSection *section) noexcept {
  if (section->owner.load() == pthread_self() && section->count > 0) {
    --section->count;
    return;
  }
  section->owner.store(0);
  pthread_mutex_unlock(&section->mutex);
}

int upnp_thread_priority_for_class(int priority_class) noexcept {
  for (const priority_row &row : k_priorities)
    if (row.priority_class == priority_class) return row.priority;
  return k_default_priority;
}

pthread_t upnp_start_joinable_thread(upnp_thread_entry entry, void *argument,
                                     int priority_class) noexcept {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = upnp_thread_priority_for_class(priority_class);
  pthread_attr_setschedparam(&attr, &param);
  size_t stack = 0;
  // Sanitizer builds need more room than the device's fixed 128 KiB.
#if defined(__SANITIZE_ADDRESS__)
  if (stack == 0) stack = 4 * UPNP_THREAD_STACK_SIZE;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  if (stack == 0) stack = 4 * UPNP_THREAD_STACK_SIZE;
#endif
#endif
  pthread_attr_setstacksize(&attr, stack ? stack : UPNP_THREAD_STACK_SIZE);

  // The new thread is listed before it can run; its trampoline finds its
  // record by its id, which is stored under the same lock.
  auto *start = new (std::nothrow) thread_start{entry, argument};
  auto *record = new (std::nothrow) thread_record{0, "unnamed", nullptr};
  if (!start || !record) {
    delete start;
    delete record;
    pthread_attr_destroy(&attr);
    return 0;
  }
  pthread_t id = 0;
  pthread_mutex_lock(&g_threads_mutex);
  int rc = pthread_create(&id, &attr, listed_thread, start);
  if (rc == EAGAIN) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_SYSTEM:upnp_start_joinable_thread Not enough resources to start "
             "thread - retrying");
    Sleep(20);
    rc = pthread_create(&id, &attr, listed_thread, start);
    if (rc == EAGAIN) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
               "[Error] - LOG_SYSTEM:upnp_start_joinable_thread Second try to start thread "
               "failed - giving up");
      pthread_mutex_unlock(&g_threads_mutex);
      pthread_attr_destroy(&attr);
      delete start;
      delete record;
      return 0;
    }
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_SYSTEM:upnp_start_joinable_thread Failed to start thread with "
             "requested priority and scheduler - trying default");
    rc = pthread_create(&id, nullptr, listed_thread, start);
  }
  if (rc == 0) {
    record->id = id;
    record->next = g_threads;
    g_threads = record;
    ++g_thread_count;
    pthread_mutex_unlock(&g_threads_mutex);
    return id;
  }
  pthread_mutex_unlock(&g_threads_mutex);
  delete start;
  delete record;

  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
           "[Problem] - LOG_SYSTEM:upnp_start_joinable_thread Failed to start thread with "
           "defaults - giving up");
  return 0;
}

pthread_t upnp_start_thread(upnp_thread_entry entry, void *argument, int priority_class) noexcept {
  pthread_t id = upnp_start_joinable_thread(entry, argument, priority_class);
  if (id != 0) pthread_detach(id);
  return id;
}

void upnp_init_thread(const char *name) noexcept {
  // Only the control point's log names its threads as they start.
  if (upnp_log_get_line_form() == UPNP_LOG_LINE_LEVELED)
    upnp_log_debug_impl(LOG_SYSTEM, "upnp_init_thread with name %s ", name ? name : "<null>");
  if (!name) return;
  pthread_mutex_lock(&g_threads_mutex);
  if (thread_record *own = find_own_record()) own->name = name;
  pthread_mutex_unlock(&g_threads_mutex);
}

int upnp_wait_for_threads(uint32_t milliseconds, char *names, size_t size) noexcept {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += static_cast<time_t>(milliseconds / 1000);
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  pthread_mutex_lock(&g_threads_mutex);
  int others = 0;
  for (;;) {
    others = g_thread_count - (find_own_record() ? 1 : 0);
    if (others <= 0) break;
    if (pthread_cond_timedwait(&g_threads_ended, &g_threads_mutex, &until) == ETIMEDOUT) {
      others = g_thread_count - (find_own_record() ? 1 : 0);
      break;
    }
  }
  if (others > 0 && names && size > 0) {
    names[0] = '\0';
    size_t used = 0;
    for (thread_record *r = g_threads; r; r = r->next) {
      if (pthread_equal(r->id, pthread_self())) continue;
      int n = snprintf(names + used, size - used, "%s%s", used ? ", " : "", r->name);
      if (n < 0 || static_cast<size_t>(n) >= size - used) break;
      used += static_cast<size_t>(n);
    }
  }
  pthread_mutex_unlock(&g_threads_mutex);
  return others > 0 ? others : 0;
}

int upnp_running_thread_count() noexcept {
  pthread_mutex_lock(&g_threads_mutex);
  int count = g_thread_count;
  pthread_mutex_unlock(&g_threads_mutex);
  return count;
}

void upnp_end_thread() { pthread_exit(nullptr); }

upnp_thread_param *upnp_int_thread_param(int32_t value) noexcept {
  auto *param = static_cast<upnp_thread_param *>(upnp_malloc_impl(sizeof(upnp_thread_param)));
  if (param) param->value = value;
  return param;
}

void Sleep(uint32_t milliseconds) noexcept {
  struct timespec wait;
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) == -1 && errno == EINTR) {
  }
}

uint64_t getSystemTime() noexcept {
  // A monotonic clock: the wall clock may jump when the box sets its time.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // A guarded static rather than a 64-bit atomic: 32-bit MIPS has no 64-bit
  // compare-and-swap, so the atomic would need libatomic's lock on the box.
  static const uint64_t start = ms;
  // A thread that read the clock just before another one's first call set
  // the start would otherwise wrap around.
  return ms > start ? ms - start : 0;
}

int upnp_split_parameters(char *text, char **items, int max_items) noexcept {
  int count = 0;
  char *p = text;
  while (p && *p && count < max_items) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    char *end;
    if (*p == '"') {
      ++p;
      items[count++] = p;
      end = strchr(p, '"');
    } else {
      items[count++] = p;
      end = strchr(p, ' ');
    }
    if (!end) break;
    *end = '\0';
    p = end + 1;
  }
  return count;
}

namespace {

// How often a waiting start asks its cancel test, and the longest pause
// between two looks at the child.
constexpr uint64_t k_cancel_test_interval_ms = 1000;
constexpr uint32_t k_child_look_max_ms = 16;

// Starts argv (argv[0] is /usr/bin/nice, argv[1] the program) and waits as
// system_call_waiting_prio describes; fork_failed is the result when no
// child can be made.
int run_nice_and_wait(const char *program, char *const argv[], upnp_cancel_test cancel, void *cancel_argument,
                      int fork_failed, int *exit_status = nullptr) {
  if (exit_status) *exit_status = -1;
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return fork_failed;
  }
  if (pid == 0) {
    upnp_child_prepare();
    execv(argv[0], argv);
    execv(program, argv + 1);
    perror("execv");
    // A program that never ran must not pass for one that succeeded.
    _exit(127);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:system_call_waiting waitpid %d...", pid);
  int result = 0;
  if (!cancel) {
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done == pid && exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    // The child is looked at every few milliseconds, so that a converter
    // that needs 20 ms is answered after about 20 ms rather than a second;
    // the cancel test keeps its pace of one call a second, since its callers
    // count those calls as seconds. The pause between looks grows to a cap,
    // so a run of minutes costs few wake-ups.
    uint64_t next_test = getSystemTime();
    uint32_t pause_ms = 1;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) {
        result = -1;
        break;
      }
      if (done == pid) {
        result = WIFEXITED(status) ? 0 : -1;
        break;
      }
      const uint64_t now = getSystemTime();
      if (now >= next_test) {
        int stop = cancel(cancel_argument);
        if (stop != 0) {
          kill(pid, SIGKILL);
          // Reap it now when it is already gone; otherwise the next wait in
          // this process collects it.
          for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) Sleep(10);
          result = stop;
          break;
        }
        next_test = now + k_cancel_test_interval_ms;
      }
      Sleep(pause_ms);
      if (pause_ms < k_child_look_max_ms) pause_ms *= 2;
      if (pause_ms > k_child_look_max_ms) pause_ms = k_child_look_max_ms;
    }
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:system_call_waiting waitpid %d done", pid);
  return result;
}

const char k_nice[] = "/usr/bin/nice";

}  // namespace

int system_call_waiting_prio(const char *program, char *parameters, int,
                             upnp_cancel_test cancel, void *cancel_argument) noexcept {
  if (!program) return -1;
  if (upnp_log_enabled(LOG_SYSTEM)) {
    upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:system_call_waiting strProg %s", program);
    upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:system_call_waiting strParam %s",
                     parameters ? parameters : "");
  }
  char *argv[UPNP_MAX_ARGV];
  const char *lead[] = {k_nice, program};
  build_argv(argv, lead, 2, parameters);
  return run_nice_and_wait(program, argv, cancel, cancel_argument, 0);
}

int system_call_waiting_argv(const char *program, char *const arguments[], upnp_cancel_test cancel,
                             void *cancel_argument) noexcept {
  if (!program) return -1;
  char *argv[UPNP_MAX_CONVERTER_ARGV];
  int n = 0;
  argv[n++] = const_cast<char *>(k_nice);
  argv[n++] = const_cast<char *>(program);
  for (int i = 0; arguments && arguments[i]; ++i) {
    if (n >= UPNP_MAX_CONVERTER_ARGV - 1) return -1;
    argv[n++] = arguments[i];
  }
  argv[n] = nullptr;
  if (upnp_log_enabled(LOG_SYSTEM)) {
    upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:system_call_waiting strProg %s", program);
    for (int i = 2; i < n; ++i) upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:system_call_waiting argument %s", argv[i]);
  }
  return run_nice_and_wait(program, argv, cancel, cancel_argument, -1);
}

int system_call_waiting_argv_exit(const char *program, char *const arguments[]) noexcept {
  if (!program) return -1;
  char *argv[UPNP_MAX_CONVERTER_ARGV];
  int n = 0;
  argv[n++] = const_cast<char *>(k_nice);
  argv[n++] = const_cast<char *>(program);
  for (int i = 0; arguments && arguments[i]; ++i) {
    if (n >= UPNP_MAX_CONVERTER_ARGV - 1) return -1;
    argv[n++] = arguments[i];
  }
  argv[n] = nullptr;
  int status = -1;
  run_nice_and_wait(program, argv, nullptr, nullptr, -1, &status);
  return status;
}

int system_call_waiting(const char *program, char *parameters) noexcept {
  return system_call_waiting_prio(program, parameters, 0, nullptr, nullptr);
}

int system_call_no_wait(const char *program, char *parameters) noexcept {
  if (!program) return 0;
  char *argv[UPNP_MAX_ARGV];
  const char *lead[] = {program};
  build_argv(argv, lead, 1, parameters);
  return system_call_no_wait_argv(program, argv);
}

int system_call_no_wait_argv(const char *program, char *const argv[]) noexcept {
  if (!program || !argv) return 0;
  if (check_active_processes(program)) return 1;
  // The lock is held from the check of the table to the new entry, so that
  // two starts never take the same last slot, and a waiter started below
  // finds its entry.
  std::unique_lock<std::mutex> lock(g_children_lock);
  if (g_child_count >= UPNP_MAX_CHILDREN) return 2;
  char *copy = upnp_strdup_impl(program);
  auto *waiter = static_cast<child_waiter_argument *>(upnp_malloc_impl(sizeof(child_waiter_argument)));
  if (!copy || !waiter) {
    upnp_free_impl(copy);
    upnp_free_impl(waiter);
    return 0;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    upnp_free_impl(copy);
    upnp_free_impl(waiter);
    return 0;
  }
  if (pid == 0) {
    upnp_child_prepare();
    execv(program, argv);
    perror("execv");
    _exit(0);
  }
  child_entry &entry = g_children[g_child_count++];
  entry.pid = pid;
  entry.program = copy;
  entry.serial = ++g_child_serial;
  waiter->pid = pid;
  waiter->serial = entry.serial;
  entry.watched = upnp_start_thread(child_waiter, waiter, 0) != 0;
  if (!entry.watched) upnp_free_impl(waiter);
  return 0;
}

void upnp_child_prepare() noexcept {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

int check_active_processes(const char *program) noexcept {
  struct stat info;
  bool have_proc = stat("/proc", &info) == 0;
  int running = 0;
  std::lock_guard<std::mutex> lock(g_children_lock);
  int i = 0;
  while (i < g_child_count) {
    // A watched child is in the table exactly until its waiter reaped it.
    if (!g_children[i].watched) {
      pid_t pid = g_children[i].pid;
      int status;
      pid_t reaped = waitpid(pid, &status, WNOHANG);
      bool ended;
      if (have_proc) {
        char dir[32];
        snprintf(dir, sizeof dir, "/proc/%d", static_cast<int>(pid));
        ended = stat(dir, &info) != 0;
      } else {
        ended = reaped == pid;
      }
      if (ended) {
        remove_child(i);
        continue;
      }
    }
    if (program && strcmp(g_children[i].program, program) == 0) running = 1;
    ++i;
  }
  return running;
}

int upnp_active_process_count() noexcept {
  std::lock_guard<std::mutex> lock(g_children_lock);
  return g_child_count;
}

void terminate_active_processes() noexcept {
  std::unique_lock<std::mutex> lock(g_children_lock);
  for (int i = 0; i < g_child_count; ++i) kill(g_children[i].pid, SIGKILL);
  for (int i = 0; i < g_child_count;) {
    if (g_children[i].watched) {
      ++i;
      continue;
    }
    int status;
    while (waitpid(g_children[i].pid, &status, 0) < 0 && errno == EINTR) {
    }
    remove_child(i);
  }
  // The waiters reap the killed children and remove their entries; one
  // that does not report in time (it cannot, unless the system stalls)
  // finds no entry afterwards.
  g_children_changed.wait_for(lock, std::chrono::milliseconds(k_waiter_end_ms), [] { return g_child_count == 0; });
  while (g_child_count > 0) remove_child(g_child_count - 1);
}

int safe_fun_call(void (*function)(void *), void *argument, void (*cleanup)(void *),
                  uint32_t milliseconds) noexcept {
  timed_call call;
  call.function = function;
  call.argument = argument;
  call.done = false;
  call.cancelled.store(false);
  pthread_mutex_init(&call.mutex, nullptr);
  pthread_cond_init(&call.cond, nullptr);

  pthread_t worker;
  if (pthread_create(&worker, nullptr, timed_call_worker, &call) != 0) {
    pthread_cond_destroy(&call.cond);
    pthread_mutex_destroy(&call.mutex);
    return 0;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;

  pthread_mutex_lock(&call.mutex);
  int rc = 0;
  while (!call.done && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&call.cond, &call.mutex, &deadline);
  bool finished = call.done;
  pthread_mutex_unlock(&call.mutex);

  if (!finished) call.cancelled.store(true);
  pthread_join(worker, nullptr);
  if (!finished && cleanup) cleanup(argument);
  pthread_cond_destroy(&call.cond);
  pthread_mutex_destroy(&call.mutex);
  return finished ? 1 : 0;
}

bool upnp_thread_cancelled() noexcept { return t_cancel_flag && t_cancel_flag->load(); }
