// Control points anywhere on the network post SOAP actions to the published
// renderer and send M-SEARCH datagrams to its SSDP responder. The first
// byte chooses: 0 (mod 3) feeds the rest to the SOAP dispatch (up to the
// first newline the SOAPACTION value, after it the body), 1 to the M-SEARCH
// handler and its reader, 2 to the readers of the actions' arguments (a
// whole integer, and InstanceID and Channel in a body). The checks are what
// a peer relies on: every action gets one whole answer whose Content-Length
// is its body's, an accepted search has a terminated target and an MX of 1
// to 120, and an argument is taken only as the one value there is. The
// SOAP requests come from this machine: a URI a stranger hands over would
// have its host name looked up, and a fuzzer must not reach the network's
// name servers.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"
#include "renderer_test_hooks.h"
#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_renderer_avt.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_device.h"
#include "upnp_ssdp.h"
#include "upnp_xml.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

std::string read_all(int fd) {
  std::string all;
  char buffer[4096];
  for (int guard = 0; guard < 1000; ++guard) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

void fuzz_soap(const std::string &input) {
  const size_t newline = input.find('\n');
  const std::string action = input.substr(0, newline);
  std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);
  HTTP_request *request = static_cast<HTTP_request *>(calloc(1, sizeof(HTTP_request)));
  int pair[2];
  if (!request || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    free(request);
    return;
  }
  request->socket = pair[0];
  request->method = HTTP_METHOD_POST;
  request->version = 11;
  strcpy(request->URL, "/AVTransport/Control");
  strcpy(request->peer_IP, "127.0.0.1");
  strcpy(request->base_URL, "http://10.0.0.1:9020/");
  snprintf(request->header, sizeof request->header, "POST /AVTransport/Control HTTP/1.1\r\nSOAPACTION: %s\r\n\r\n",
           action.c_str());
  request->body = &body[0];
  request->length = static_cast<int64_t>(body.size());
  upnp_soap_dispatcher_renderer(request);
  close(pair[0]);
  const std::string answer = read_all(pair[1]);
  close(pair[1]);
  free(request);
  renderer_test::fake().take_calls();
  check(answer.compare(0, 9, "HTTP/1.1 ") == 0);
  const size_t blank = answer.find("\r\n\r\n");
  check(blank != std::string::npos);
  const size_t length_at = answer.find("Content-Length: ");
  if (length_at != std::string::npos && length_at < blank)
    check(strtoul(answer.c_str() + length_at + 16, nullptr, 10) == answer.size() - blank - 4);
}

void fuzz_search(const std::string &datagram) {
  char target[SSDP_TARGET_MAX + 1];
  int mx = 0;
  if (SSDP_parse_msearch(datagram.c_str(), target, sizeof target, &mx)) {
    check(memchr(target, 0, sizeof target) != nullptr);
    check(mx >= 1 && mx <= SSDP_MX_MAX);
  }
  // The servers do not run here: an accepted search's answer thread gives
  // up at once, and the pending answers stay within their bound.
  static HTTP_server server = {0, "10.0.0.1", 9020, 0, 0};
  SSDP_renderer_handler(datagram.c_str(), &server, "127.0.0.1", 1900);
  check(SSDP_pending_answers() <= SSDP_MAX_PENDING_ANSWERS);
}

void fuzz_arguments(const std::string &input) {
  int64_t value = 0;
  if (upnp_renderer_read_integer(input.c_str(), &value)) check(value > -1000000000000000000LL && value < 1000000000000000000LL);
  upnp_xml_node *body = upnp_xml_parse(input.c_str());
  const int32_t avt = upnp_renderer_check_arguments(RENDERER_ARGS_AVT_INSTANCE, body);
  const int32_t rcs = upnp_renderer_check_arguments(RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL, body);
  check(avt == 0 || avt == 718);
  check(rcs == 0 || rcs == 702 || rcs == 601);
  // Accepted: the instance is absent or reads as 0.
  const char *instance = upnp_xml_find_tag_value(body, "InstanceID");
  if (avt == 0 && instance) check(upnp_renderer_read_integer(instance, &value) && value == 0);
  upnp_xml_release(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = false;
  if (!initialised) {
    upnp_mem_init();
    upnp_client_register_errors();
    renderer_test::install();
    renderer_init();
    upnp_ssdp_isRenderer();
    initialised = true;
  }
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] % 3 == 0)
    fuzz_soap(rest);
  else if (data[0] % 3 == 1)
    fuzz_search(rest);
  else
    fuzz_arguments(rest);
  return 0;
}
