// One LastChange event of the published renderer sent to 20 subscribers on
// loopback, each a host of its own (a host holds three subscriptions of a
// service at most), one of which does not answer: its port refuses (arg 0),
// or it accepts and never answers (arg 1, so each delivery to it waits for
// its bound). One that refuses is dropped after three failed messages (its
// initial event and two LastChange events), so the later iterations send to
// 19; one that takes its messages unanswered keeps its subscription, so
// every iteration waits for it.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback_listener.h"
#include "upnp_mem.h"
#include "upnp_renderer_eventing.h"
#include "upnp_run_state.h"
#include "zm_test_pair_request.h"

namespace {

namespace ev = upnp_renderer;

void subscribe(const std::string &host, int port) {
  zm_test::PairRequest pair;
  HTTP_request *r = pair.get();
  r->method = HTTP_METHOD_SUBSCRIBE;
  snprintf(r->peer_IP, sizeof r->peer_IP, "%s", host.c_str());
  snprintf(r->URL, sizeof r->URL, "%s", "/RenderingControl/Event");
  snprintf(r->header, sizeof r->header,
           "SUBSCRIBE /RenderingControl/Event HTTP/1.1\r\nCALLBACK: <http://%s:%d/event>\r\n"
           "NT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n",
           host.c_str(), port);
  ev::upnp_eventing_subscribe(r);
  pair.take();
}

void BM_LastChangeToTwentyOneDead(benchmark::State &state) {
  upnp_mem_init();
  // The benchmark sends the queue itself; no LastChange thread runs.
  g_server_running.store(-1);
  ev::upnp_eventing_init();
  std::vector<std::string> hosts;
  std::vector<std::unique_ptr<zm_test::LoopbackListener>> alive;
  for (int i = 0; i < ev::UPNP_RENDERER_EVENT_CLIENTS - 1; ++i) {
    hosts.push_back("127.0.0." + std::to_string(2 + i));
    zm_test::ListenerOptions options{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    options.address = hosts.back().c_str();
    alive.push_back(std::make_unique<zm_test::LoopbackListener>(options));
    subscribe(hosts.back(), alive.back()->port());
  }
  zm_test::ListenerOptions silent_options;
  silent_options.read = false;
  zm_test::LoopbackListener silent(silent_options);
  const int dead_port = state.range(0) == 0 ? zm_test::closed_loopback_port() : silent.port();
  subscribe("127.0.0.1", dead_port);
  // Let the initial events go out first.
  for (const auto &listener : alive) listener->wait_for(1, 10000);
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
