// Releasing a locked list of lockable members, the clean-up of the control
// point's server and renderer lists at its stop. Deleting a member mutex
// with a fixed 20 ms pause for threads that may still be entering it would
// cost at least 20 s for 1,000 members; the reference count that replaces
// the pause makes the release linear in the members without any sleep.

#include <benchmark/benchmark.h>

#include <vector>

#include "upnp_client_list.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"

namespace {

void BM_ReleaseLockableList(benchmark::State &state) {
  upnp_mem_init();
  g_server_running.store(1);
  const int members = static_cast<int>(state.range(0));
  std::vector<int> items(static_cast<size_t>(members));
  for (auto _ : state) {
    state.PauseTiming();
    upnp_client_list *list = upnp_client_create_list(nullptr, 1);
    for (int i = 0; i < members; ++i) upnp_client_append_list_item(list, &items[static_cast<size_t>(i)], 1, 0);
    state.ResumeTiming();
    upnp_client_release_list(list);
  }
  g_server_running.store(0);
  state.SetItemsProcessed(state.iterations() * members);
}
BENCHMARK(BM_ReleaseLockableList)->Arg(1000)->Unit(benchmark::kMillisecond);

// Lookups with the member lock taken and given back, the API's usual access.
void BM_LookupWithMemberLock(benchmark::State &state) {
  upnp_mem_init();
  g_server_running.store(1);
  std::vector<int> items(100);
  upnp_client_list *list = upnp_client_create_list(nullptr, 1);
  for (int &item : items) upnp_client_append_list_item(list, &item, 1, 0);
  int32_t position = 0;
  for (auto _ : state) {
    void *item = upnp_client_get_list_item(list, position, 1);
    benchmark::DoNotOptimize(item);
    upnp_client_unlock_list_item(list, item);
    position = (position + 1) % 100;
  }
  upnp_client_release_list(list);
  g_server_running.store(0);
}
BENCHMARK(BM_LookupWithMemberLock);

}  // namespace

BENCHMARK_MAIN();
