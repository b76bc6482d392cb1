// GetSessionInfo round trips per second through the control-point API: the
// command document is parsed, dispatched through the command table, answered
// under the API session's lock, and the session's per-query state is taken
// out again, as every public API call does. The library runs with its
// engine inside a network namespace of its own (run as root or with
// CAP_SYS_ADMIN), so its servers meet nothing on the machine's network.

#include <benchmark/benchmark.h>

#include <string>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_netns.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_xml.h"

namespace {

std::string g_setup_error;

bool library_up() {
  static bool tried = false;
  static bool up = false;
  if (tried) return up;
  tried = true;
  g_setup_error = zm_test::enter_own_netns();
  if (!g_setup_error.empty()) return false;
  upnp_mem_init();
  const std::string scratch = std::string(ZM_BENCH_SCRATCH);
  const std::string start = "StartLCX bench_lcx -appdata " + scratch + " -inipath " + scratch + " -logfile stdout -v 0";
  up = zr_lcx_ioctl(nullptr, start.c_str(), 0, nullptr) == 0;
  if (!up) g_setup_error = "the library did not start";
  return up;
}

void BM_GetSessionInfo(benchmark::State &state) {
  if (!library_up()) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  for (auto _ : state) {
    upnp_string *answer = zr_lcx_api_query("<GetSessionInfo cmdseq=\"7\"/>", 0);
    benchmark::DoNotOptimize(answer);
    upnp_string_free(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSessionInfo);

}  // namespace

BENCHMARK_MAIN();
