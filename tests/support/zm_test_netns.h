#pragma once

// Runs a piece of a test inside a network namespace of its own, so that a
// test may make interfaces, neighbour entries and multicast traffic without
// touching the machine's network. The piece runs in a forked child that
// unshares its network namespace; the namespace goes away with the child.
// GoogleTest assertions do not cross the fork, so the piece collects its
// failures in a Checks object and the parent reports them.

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zm_test_util.h"

namespace zm_test {

// Failures found in the child, one line each; "SKIP: why" asks the parent
// to skip. Each failure is also written to standard error when found: a
// test that then runs into CTest's time limit is killed before it reports,
// and its output is all that tells why.
class Checks {
 public:
  void expect(bool ok, int line, const std::string &what) {
    if (ok) return;
    out_ << "line " << line << ": " << what << "\n";
    fprintf(stderr, "check failed at line %d: %s\n", line, what.c_str());
  }
  // The same with a message made only when the check failed, by a callable
  // that returns it. A message that shows a value the condition reads (a
  // state a wait found, an answer it got) must be made after the condition:
  // made as an argument beside it, it may show the value from before, as
  // the order in which a call's arguments are evaluated is unspecified.
  //   checks.expect(wait_for_state(&state), __LINE__, [&] { return "state " + state; });
  template <typename Make, typename = decltype(std::string(std::declval<Make &>()()))>
  void expect(bool ok, int line, Make &&make_what) {
    if (!ok) expect(false, line, std::string(make_what()));
  }
  void skip(const std::string &why) { skip_ = why; }
  // Failures win over a skip: what was checked before the skip counts.
  std::string result() const {
    std::string failures = out_.str();
    return skip_.empty() || !failures.empty() ? failures : "SKIP: " + skip_;
  }

 private:
  std::ostringstream out_;
  std::string skip_;
};

// Runs a program with an argument vector and waits; true on exit status 0.
// Its output is discarded.
inline bool run_program(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool run_program(std::initializer_list<const char *> args) {
  return run_program(std::vector<std::string>(args.begin(), args.end()));
}

// True when the program can be found on PATH.
inline bool have_program(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Gives the current namespace one interface of a veth pair that carries
// two addresses of 10.53.0.0/24: 10.53.0.1 for the server under test and
// 10.53.0.2 for another host of the network, which connects from its own
// address. False, with the test marked skipped, without iproute2 or veth
// pairs.
inline bool make_lan(Checks *checks) {
  if (!have_program("ip") || !run_program({"ip", "link", "add", "zml0", "type", "veth", "peer", "name", "zml1"})) {
    checks->skip("iproute2 or veth interfaces are missing");
    return false;
  }
  checks->expect(run_program({"ip", "addr", "add", "10.53.0.1/24", "dev", "zml0"}), __LINE__, "address");
  checks->expect(run_program({"ip", "addr", "add", "10.53.0.2/24", "dev", "zml0"}), __LINE__, "address 2");
  checks->expect(run_program({"ip", "link", "set", "zml0", "up"}), __LINE__, "up");
  checks->expect(run_program({"ip", "link", "set", "zml1", "up"}), __LINE__, "peer up");
  return true;
}

// Sets the loopback interface of the current namespace up.
inline bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  strcpy(request.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  close(s);
  return ok;
}

// Moves the calling thread into a new network namespace whose loopback is
// up; the threads and children it starts afterwards share that namespace,
// so a test that runs its servers in threads may use fixed ports without
// meeting another test run on the machine. "" on success, else why not
// (the thread then stays where it was).
inline std::string enter_own_netns() {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("a network namespace cannot be made here (unshare: ") + strerror(errno) + ")";
  if (!loopback_up()) return "the loopback interface of the new namespace cannot be set up";
  return "";
}

struct NetnsOutcome {
  bool skipped = false;
  std::string message;  // failures, or the reason of the skip
};

// Runs body in a child inside a new network namespace whose loopback is
// up. The child is killed when it has not answered within limit_seconds
// (stretched by k_load_slack),
// together with what it started (servers, clients): it leads a process
// group of its own, so nothing it started outlives a body that hangs.
// With mounts, the child also gets a mount namespace of its own in which
// nothing propagates back, so the body may mount file systems (tmpfs)
// without touching the machine's mount table.
inline NetnsOutcome run_in_netns(const std::function<std::string()> &body, int limit_seconds = 60,
                                 bool mounts = false) {
  NetnsOutcome outcome;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    outcome.message = "pipe failed";
    return outcome;
  }
  pid_t pid = fork();
  if (pid < 0) {
    outcome.message = "fork failed";
    return outcome;
  }
  if (pid == 0) {
    setpgid(0, 0);
    close(pipe_fds[0]);
    std::string result;
    if (unshare(CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0)) != 0) {
      result = std::string("SKIP: a network namespace cannot be made here (unshare: ") + strerror(errno) +
               "); run as root or with CAP_SYS_ADMIN";
    } else if (mounts && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = std::string("SKIP: the mount namespace cannot be made private (mount: ") + strerror(errno) + ")";
    } else if (!loopback_up()) {
      result = "SKIP: the loopback interface of the new namespace cannot be set up";
    } else {
      result = body();
    }
    size_t done = 0;
    while (done < result.size()) {
      ssize_t n = write(pipe_fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // Set from both sides, so that the group exists whichever runs first.
  setpgid(pid, pid);
  close(pipe_fds[1]);
  std::string text;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timed_out = false;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left_ms = limit_seconds * 1000L * k_load_slack - ((now.tv_sec - start.tv_sec) * 1000L +
                                                          (now.tv_nsec - start.tv_nsec) / 1000000L);
    if (left_ms <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd entry = {pipe_fds[0], POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  if (timed_out) {
    // The child is not reaped yet, so its group id is still its own.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    outcome.message = "the namespace test did not finish in time";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.message = "the namespace test ended abnormally: " + text;
  } else if (text.compare(0, 6, "SKIP: ") == 0) {
    outcome.skipped = true;
    outcome.message = text.substr(6);
  } else {
    outcome.message = text;
  }
  return outcome;
}

// A second network namespace beside the current one, held by a child that
// only waits, joined to the current namespace by a veth pair: this_end with
// this_address (address/prefix) here, peer_end with peer_address there.
// Programs run in it through nsenter. The holder is ended by pid when the
// object goes; it gives up by itself after ten minutes.
class SecondNamespace {
 public:
  SecondNamespace(const std::string &this_end, const std::string &this_address, const std::string &peer_end,
                  const std::string &peer_address) {
    int ready[2];
    if (pipe(ready) != 0) return;
    holder_ = fork();
    if (holder_ == 0) {
      close(ready[0]);
      const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (int i = 0; i < 600; ++i) sleep(1);
      _exit(0);
    }
    close(ready[1]);
    char ok = '0';
    const bool made = holder_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
    if (!made) return;
    const std::string holder = std::to_string(holder_);
    ok_ = run_program({"ip", "link", "add", this_end, "type", "veth", "peer", "name", peer_end}) &&
          run_program({"ip", "link", "set", peer_end, "netns", holder}) &&
          run_program({"ip", "addr", "add", this_address, "dev", this_end}) &&
          run_program({"ip", "link", "set", this_end, "up"}) && run_program(there({"ip", "link", "set", "lo", "up"})) &&
          run_program(there({"ip", "addr", "add", peer_address, "dev", peer_end})) &&
          run_program(there({"ip", "link", "set", peer_end, "up"}));
  }
  ~SecondNamespace() {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      while (waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  SecondNamespace(const SecondNamespace &) = delete;
  SecondNamespace &operator=(const SecondNamespace &) = delete;

  bool ok() const { return ok_; }
  // The argument vector that runs argv in the second namespace.
  std::vector<std::string> there(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net"});
    return argv;
  }

 private:
  pid_t holder_ = -1;
  bool ok_ = false;
};

}  // namespace zm_test

// Runs body in a namespace and turns its outcome into a skip or failures.
#define ZM_RUN_IN_NETNS(body)                                   \
  do {                                                          \
    ::zm_test::NetnsOutcome outcome_ = ::zm_test::run_in_netns(body); \
    if (outcome_.skipped) GTEST_SKIP() << outcome_.message;     \
    EXPECT_EQ(outcome_.message, "");                            \
  } while (0)
