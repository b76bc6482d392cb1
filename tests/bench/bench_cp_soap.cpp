// GetTransportInfo actions per second against a stub renderer on loopback.
// Every action opens its own connection, as the control point does towards
// real devices, so the figure is the cost of one whole exchange: envelope,
// connect, request, answer, error-code reading and output parsing. The
// queue playback engine polls renderers with this action.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "upnp_client_util.h"
#include "upnp_cp_device.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_mem.h"
#include "upnp_xml.h"

namespace {

// Serves a prebuilt HTTP response from a thread of this process and times a control-point call
// that fetches it. The constructor of the stub picks the port, put_renderer writes that port into
// slot 0 of the renderer table, and the timed loop calls the action with index 0. The tables have
// to be initialised before the slot is filled. The stub is a local of the benchmark function, so
// it outlives the loop and the release of the tables.
const char k_answer_body[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetTransportInfoResponse "
    "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><CurrentTransportState>PLAYING</CurrentTransportState>"
    "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"
    "</u:GetTransportInfoResponse></s:Body></s:Envelope>";

// Answers every connection on its own thread, one after another.
class Renderer {
 public:
  Renderer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the memset, so the kernel picks a free one and getsockname reads it
    // back.
    bind(socket_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(socket_, 128);
    socklen_t length = sizeof a;
    getsockname(socket_, reinterpret_cast<sockaddr *>(&a), &length);
    port_ = ntohs(a.sin_port);
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
              std::to_string(strlen(k_answer_body)) + "\r\n\r\n" + k_answer_body;
    // Started last, because run() uses socket_ and answer_ without a lock.
    thread_ = std::thread([this] { run(); });
  }
  ~Renderer() {
    // An idle run() wakes every 50 ms to test the flag, so the join is short. The listener is
    // closed only after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    close(socket_);
  }
  int port() const { return port_; }

 private:
  void run() {
    char buffer[8192];
    while (!stop_) {
      pollfd p = {socket_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(socket_, nullptr, nullptr);
      if (c < 0) continue;
      // Header and body arrive in at most a few segments; 2 s at most.
      std::string request;
      // Each pass waits 50 ms at most, which gives the 2 s; passes that receive data count towards
      // the 40 as well.
      for (int i = 0; i < 40; ++i) {
        const size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && request.find("</s:Envelope>", end) != std::string::npos) break;
        pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a
      // SIGPIPE that would end the benchmark.
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  int socket_ = -1;
  int port_ = 0;
  std::string answer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void put_renderer(int port) {
  if (!upnp_cp_lock_section()) return;
  upnp_cp_device &device = g_cp_renderers[0].device;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  device.UDN = upnp_strdup_impl("uuid:bench");
  device.location = upnp_strdup_impl((base + "/desc.xml").c_str());
  device.base_url = upnp_strdup_impl(base.c_str());
  device.cm_control_url = upnp_strdup_impl("/cm");
  device.state = UPNP_CP_STATE_VALID;
  g_cp_renderers[0].avt.control_url = upnp_strdup_impl("/avt");
  upnp_cp_unlock_section();
}

void BM_GetTransportInfo(benchmark::State &state) {
  upnp_mem_init();
  upnp_ini_file_init();
  upnp_ini_file_dmc_init();
  upnp_cp_tables_init();
  Renderer renderer;
  put_renderer(renderer.port());
  int64_t failures = 0;
  for (auto _ : state) {
    char *transport = nullptr;
    // A failed call is counted and the loop goes on, so a rate is only meaningful when the
    // failures counter is 0.
    if (upnp_get_TransportInfo(0, &transport, nullptr, nullptr) != 0 || !transport) ++failures;
    upnp_mem_deleter{}(transport);
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
  upnp_cp_tables_exit();
  upnp_ini_file_release();
}
// Real time, because the calling thread spends much of an exchange waiting on the socket and its
// CPU time would overstate the rate.
BENCHMARK(BM_GetTransportInfo)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
