// One LastChange event of the published renderer sent to 20 subscribers on
// loopback, one of which is dead: its port refuses (arg 0), or it accepts
// and never answers (arg 1, so the delivery waits for its bound).

#include <benchmark/benchmark.h>

#include <string>

#include "loopback_listener.h"
#include "upnp_mem.h"
#include "upnp_renderer_eventing.h"
#include "upnp_run_state.h"
#include "zm_test_pair_request.h"

namespace {

namespace ev = upnp_renderer;

void subscribe(int port) {
  zm_test::PairRequest pair;
  HTTP_request *r = pair.get();
  r->method = HTTP_METHOD_SUBSCRIBE;
  snprintf(r->URL, sizeof r->URL, "%s", "/RenderingControl/Event");
  snprintf(r->header, sizeof r->header,
           "SUBSCRIBE /RenderingControl/Event HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:%d/event>\r\n"
           "NT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n",
           port);
  ev::upnp_eventing_subscribe(r);
  pair.take();
}

void BM_LastChangeToTwentyOneDead(benchmark::State &state) {
  upnp_mem_init();
  // The benchmark sends the queue itself; no LastChange thread runs.
  g_server_running.store(-1);
  ev::upnp_eventing_init();
  zm_test::LoopbackListener alive(zm_test::ListenerOptions{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  zm_test::ListenerOptions silent_options;
  silent_options.read = false;
  zm_test::LoopbackListener silent(silent_options);
  const int dead_port = state.range(0) == 0 ? zm_test::closed_loopback_port() : silent.port();
  for (int i = 0; i < ev::UPNP_RENDERER_EVENT_CLIENTS - 1; ++i) subscribe(alive.port());
  subscribe(dead_port);
  // Let the initial events go out first.
  alive.wait_for(ev::UPNP_RENDERER_EVENT_CLIENTS - 1, 10000);
  int delivered = 0;
  for (auto _ : state) {
    ev::upnp_eventing_add_renderer_event(8, 0, 2, "&lt;Volume val=&quot;40&quot; channel=&quot;Master&quot;/&gt;");
    ev::upnp_eventing_add_renderer_event(8, 0, 3, "&lt;Mute val=&quot;0&quot; channel=&quot;Master&quot;/&gt;");
    delivered = ev::processEventQueue(8, "RCS", 8);
  }
  state.counters["delivered"] = delivered;
  ev::upnp_eventing_stop();
}
BENCHMARK(BM_LastChangeToTwentyOneDead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
