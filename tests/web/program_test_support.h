#pragma once

// What the tests of the running media server program in this folder share:
// the network namespace they run in and the stand-in transcoding service
// that the server sends its commands to.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "loopback_listener.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"

namespace zm_test {

// How a test of the running program is run.
struct ProgramRun {
  int limit_seconds;    // for the whole body (run_in_netns)
  bool lan = true;      // the network of make_lan beside loopback
  bool mounts = false;  // a mount namespace of its own too
};

// Runs body in a network namespace of its own, with the memory accounting
// of this process started (the test's clients allocate through it) and a
// stand-in transcoding service on loopback that takes every command; body
// returns checks.result(). A namespace that cannot be made skips the test;
// otherwise every failed check fails it.
inline void run_with_varnel_standin(const ProgramRun &run,
                                    const std::function<std::string(Checks &checks, LoopbackListener &varnel)> &body) {
  NetnsOutcome outcome = run_in_netns(
      [&]() -> std::string {
        Checks checks;
        if (run.lan && !make_lan(&checks)) return checks.result();
        upnp_mem_init();
        LoopbackListener varnel(ListenerOptions{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
        return body(checks, varnel);
      },
      run.limit_seconds, run.mounts);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace zm_test
