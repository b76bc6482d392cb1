// Play-queue operations on a queue of 10,000 objects: positions are found by
// walking from the nearer end, so adds in the middle, lookups by position
// and moves cost up to half the queue each; the queue lock is taken and
// given back by every operation, as the API's single commands do.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "upnp_cp_queue.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"

namespace {

constexpr int32_t k_objects = 10000;

upnp_cp_queue *make_queue() {
  upnp_mem_init();
  g_server_running.store(1);
  upnp_cp_queue *queue = upnp_cp_create_queue(nullptr);
  for (int32_t i = 0; i < k_objects; ++i) {
    const std::string url = "http://192.168.1.5:9000/disk/" + std::to_string(i) + ".mp3";
    upnp_cp_queue_add_object(queue, nullptr, nullptr, nullptr, url.c_str(), -1, -1, 0, nullptr, 1, nullptr, nullptr);
  }
  return queue;
}

// A spread of positions over the whole queue (a fixed stride, no random
// generator in the loop).
int32_t position_of(int64_t step) { return static_cast<int32_t>((step * 7919) % k_objects); }

// Add at a position, then remove at the same one: the count stays 10,000.
void BM_QueueAddAndRemoveAt(benchmark::State &state) {
  upnp_cp_queue *queue = make_queue();
  int64_t step = 0;
  for (auto _ : state) {
    const int32_t at = position_of(step++);
    upnp_cp_queue_add_object(queue, nullptr, nullptr, nullptr, "http://192.168.1.5:9000/disk/x.mp3", -1, at, 0,
                             nullptr, 1, nullptr, nullptr);
    upnp_cp_queue_remove_object_at(queue, at, 1);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  upnp_cp_release_queue(queue);
  g_server_running.store(0);
}
BENCHMARK(BM_QueueAddAndRemoveAt);

// Appends (no walk) of 10,000 objects into a new queue.
void BM_QueueAppend(benchmark::State &state) {
  upnp_mem_init();
  g_server_running.store(1);
  for (auto _ : state) {
    upnp_cp_queue *queue = upnp_cp_create_queue(nullptr);
    for (int32_t i = 0; i < k_objects; ++i)
      upnp_cp_queue_add_object(queue, "id", nullptr, nullptr, nullptr, -1, -1, 0, nullptr, 1, nullptr, nullptr);
    upnp_cp_release_queue(queue);
  }
  state.SetItemsProcessed(state.iterations() * k_objects);
  g_server_running.store(0);
}
BENCHMARK(BM_QueueAppend)->Unit(benchmark::kMillisecond);

void BM_QueueLookupByPosition(benchmark::State &state) {
  upnp_cp_queue *queue = make_queue();
  int64_t step = 0;
  for (auto _ : state) {
    upnp_cp_queue_object *o = nullptr;
    upnp_cp_queue_get_object_at_index(queue, position_of(step++), 1, &o, nullptr);
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(state.iterations());
  upnp_cp_release_queue(queue);
  g_server_running.store(0);
}
BENCHMARK(BM_QueueLookupByPosition);

// Blocks of 3 moved between spread positions.
void BM_QueueMove(benchmark::State &state) {
  upnp_cp_queue *queue = make_queue();
  int64_t step = 0;
  for (auto _ : state) {
    int32_t moved = 0, at = 0;
    upnp_cp_queue_move_objects(queue, position_of(step), position_of(step + 1), 3, 1, &moved, &at);
    ++step;
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations());
  upnp_cp_release_queue(queue);
  g_server_running.store(0);
}
BENCHMARK(BM_QueueMove);

void BM_QueueShuffle(benchmark::State &state) {
  upnp_cp_queue *queue = make_queue();
  for (auto _ : state) upnp_cp_shuffle_queue(queue, 1);
  state.SetItemsProcessed(state.iterations() * k_objects);
  upnp_cp_release_queue(queue);
  g_server_running.store(0);
}
BENCHMARK(BM_QueueShuffle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
