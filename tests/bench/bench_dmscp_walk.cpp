// Walking 1,000 entries of one container by index through a server
// context, with item caches of 50 and 500: every step selects the next
// entry and asks whether it is a container, as a list view does while it
// scrolls. Reports the time per walk and the Browse requests the
// ContentDirectory stub received per walk. The library runs with its
// engine inside a network namespace of its own (run as root or with
// CAP_SYS_ADMIN); the stub listens on its loopback.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "dmscp_test_support.h"
#include "zm_test_netns.h"

namespace {

constexpr uint32_t k_entries = 1000;

std::string g_setup_error;
std::unique_ptr<dmscp_test::CdsServer> g_server;

bool library_up() {
  static bool tried = false;
  static bool up = false;
  if (tried) return up;
  tried = true;
  g_setup_error = zm_test::enter_own_netns();
  if (!g_setup_error.empty()) return false;
  if (!dmscp_test::server_commands_built()) {
    g_setup_error = "the BrowseSimple command is not built yet";
    return false;
  }
  if (!dmscp_test::start_library()) {
    g_setup_error = "the library did not start";
    return false;
  }
  g_server.reset(new dmscp_test::CdsServer("uuid:bench", "bench"));
  g_server->add("all", "0", "All", true);
  g_server->add_items("all", k_entries, "all/");
  g_server->put(0);
  up = zr_dmscp_add_server(0, "uuid:bench", "bench") == 0;
  if (!up) g_setup_error = "the stub server was not added";
  return up;
}

void BM_WalkByIndex(benchmark::State &state) {
  if (!library_up()) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  zr_dmscp_set_default_item_cache(static_cast<uint32_t>(state.range(0)));
  uint32_t id = 0;
  if (zr_dmscp_create_context(&id) != 0 || zr_dmscp_go_index(id, 0) != 0 || zr_dmscp_go_directory(id) != 0 ||
      zr_dmscp_go_directory(id) != 0) {
    state.SkipWithError("the container could not be entered");
    return;
  }
  size_t requests = 0;
  for (auto _ : state) {
    g_server->clear();
    for (uint32_t i = 0; i < k_entries; ++i) {
      int32_t directory = 0;
      if (zr_dmscp_go_index(id, i) != 0 || zr_dmscp_is_directory(id, &directory) != 0) {
        state.SkipWithError("an entry could not be fetched");
        return;
      }
    }
    requests += g_server->requests("Browse").size();
  }
  state.counters["browse_requests_per_walk"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * k_entries);
  zr_dmscp_delete_context(id);
}
BENCHMARK(BM_WalkByIndex)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
