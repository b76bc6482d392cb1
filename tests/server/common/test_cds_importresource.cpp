// Which sources ImportResource may fetch: only plain HTTP from other hosts.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "upnp_cds_importresource.h"
#include "upnp_mem.h"

namespace {

// Beyond the scheme, the rows refuse loopback, unspecified, link-local, multicast and broadcast
// targets, IPv6 literals, user names, an empty host and ports 0 and 99999. The one address just
// below the link-local range is accepted and pins where that range begins. The scheme is matched
// without regard to case, and a missing port means 80.
TEST(CdsImportSource, OnlyHttpFromOtherHosts) {
  upnp_mem_init();
  struct source {
    int line;
    const char *url;
    int rc;
    const char *address;
    uint16_t port;
  } cases[] = {
      {__LINE__, "http://192.0.2.7/song.mp3", 0, "192.0.2.7", 80},
      {__LINE__, "http://192.0.2.7:8080/a?b", 0, "192.0.2.7", 8080},
      {__LINE__, "HTTP://192.0.2.7", 0, "192.0.2.7", 80},
      {__LINE__, "http://127.0.0.1/x", -1, nullptr, 0},
      {__LINE__, "http://127.1.2.3:9000/x", -1, nullptr, 0},
      {__LINE__, "http://localhost/x", -1, nullptr, 0},
      {__LINE__, "http://0.0.0.0/x", -1, nullptr, 0},
      {__LINE__, "http://239.255.255.250:1900/x", -1, nullptr, 0},
      {__LINE__, "https://192.0.2.7/x", -1, nullptr, 0},
      {__LINE__, "file:///etc/passwd", -1, nullptr, 0},
      {__LINE__, "ftp://192.0.2.7/x", -1, nullptr, 0},
      {__LINE__, "http://user@192.0.2.7/x", -1, nullptr, 0},
      {__LINE__, "http://[::1]/x", -1, nullptr, 0},
      {__LINE__, "http://[::1]:9000/x", -1, nullptr, 0},
      {__LINE__, "http://[fe80::1]/x", -1, nullptr, 0},
      {__LINE__, "http://169.254.169.254/latest/meta-data/", -1, nullptr, 0},
      {__LINE__, "http://169.254.0.1:8080/x", -1, nullptr, 0},
      {__LINE__, "http://224.0.0.251/x", -1, nullptr, 0},
      {__LINE__, "http://255.255.255.255/x", -1, nullptr, 0},
      {__LINE__, "http://169.253.0.1/x", 0, "169.253.0.1", 80},
      {__LINE__, "http://192.0.2.7:0/x", -1, nullptr, 0},
      {__LINE__, "http://192.0.2.7:99999/x", -1, nullptr, 0},
      {__LINE__, "http:///x", -1, nullptr, 0},
      {__LINE__, nullptr, -1, nullptr, 0},
  };
  for (const source &c : cases) {
    // The address comes back in network byte order, as inet_ntop expects it, and the port in host
    // order, so 8080 compares directly.
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(upnp_cds_import_check_source(c.url, &address, &port), c.rc) << "line " << c.line;
    // A refused source has no expected address or port; its row holds just null and 0.
    if (c.rc != 0) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    EXPECT_STREQ(text, c.address) << "line " << c.line;
    EXPECT_EQ(port, c.port) << "line " << c.line;
  }
}

}  // namespace
