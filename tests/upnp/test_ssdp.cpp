/*
 * Checks SSDP at three levels: the functions that format and parse packets, packet sets sent to a
 * loopback receiver, and the running threads on a multicast group inside a network namespace. The
 * expected_ builders make a packet's full text from one row's type, and received packets are
 * compared in arrival order, whole or by header. Roles, handlers and the running state belong to
 * the process, so SsdpTest clears them around a test, after stopping the answer threads. The
 * namespace runs gather their findings in a Checks object and hand them back as a string.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "udp_test_support.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_run_state.h"
#include "upnp_ssdp.h"
#include "upnp_thread.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using zm_test::multicast;
using zm_test::UdpSocket;

// The entries stand in the order in which the media server sends its rows, so index i is row
// number i + 1 and packet i of a set belongs to entry i. Where a set is repeated, the index is
// taken modulo 6: packet 7 belongs to entry 1.
const char *const k_server_types[] = {
    nullptr,  // the UDN row
    "upnp:rootdevice",
    "urn:schemas-upnp-org:device:MediaServer:1",
    "urn:schemas-upnp-org:service:ContentDirectory:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
};

// Asked anew on each call, so the expected text follows the identity that the library reports at
// that moment.
std::string udn() { return upnp_get_udn(); }

// The type a row announces, with the UDN for the UDN row.
std::string nt(const char *type) { return type ? type : udn(); }
// Joins identity and type with two colons, as in uuid:X::upnp:rootdevice. The UDN row has no type,
// so its USN is the bare UDN and equals its NT.
std::string usn(const char *type) { return type ? udn() + "::" + type : udn(); }

// Header order, spacing and line ends count, because whole packets are compared. HOST names the
// multicast group here; a test that sends to loopback puts its own destination there before
// comparing. The server and port arguments go into LOCATION, where the description is fetched, and
// say nothing about where the packet is sent.
std::string expected_alive(const char *type, const char *server, int port) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1810\r\nLOCATION: http://" +
         std::string(server) + ":" + std::to_string(port) + "/DeviceDescription.xml\r\nNT: " + nt(type) +
         "\r\nNTS: ssdp:alive\r\nSERVER: Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0\r\nUSN: " + usn(type) +
         "\r\n\r\n";
}

// A withdrawal has no LOCATION, CACHE-CONTROL or SERVER line. NT and USN alone say what is gone,
// so they must be built in the same way as for the alive packet.
std::string expected_byebye(const char *type) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + nt(type) + "\r\nNTS: ssdp:byebye\r\nUSN: " +
         usn(type) + "\r\n\r\n";
}

// A response with its DATE line replaced by "DATE: *".
std::string expected_response(const char *type, const char *server, int port) {
  // The asterisk takes the place of the one part that changes from run to run, so a received
  // packet has to pass through mask_date before it is compared. ST holds the type that a
  // notification carries in NT.
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1810\r\nDATE: *\r\nEXT:\r\nLOCATION: http://" +
         std::string(server) + ":" + std::to_string(port) +
         "/DeviceDescription.xml\r\nSERVER: Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0\r\nST: " + nt(type) +
         "\r\nUSN: " + usn(type) + "\r\nContent-Length: 0\r\n\r\n";
}

// Replaces the value of the DATE line by "*" after checking its RFC 1123
// form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string mask_date(const std::string &packet) {
  // A packet with no DATE line or a malformed date comes back unchanged. It then differs from the
  // expected text with its asterisk, so the comparison fails and the message shows the original
  // line.
  size_t at = packet.find("\r\nDATE: ");
  if (at == std::string::npos) return packet;
  // The text searched for is 8 characters long: two for the line break and six for the name, the
  // colon and the space. Adding 8 puts start on the first character of the value.
  size_t start = at + 8;
  size_t end = packet.find("\r\n", start);
  std::string date = packet.substr(start, end - start);
  // The form has 29 characters: 25 up to the end of the time, then a space and GMT. The length is
  // tested first, so the comparison at 25 and the index 3 stay inside the string.
  if (date.size() != 29 || date.compare(25, 4, " GMT") != 0 || date[3] != ',') return packet;
  return packet.substr(0, start) + "*" + packet.substr(end);
}

// mx is text rather than a number, so that tests can pass values such as -2, x or a long run of
// nines. extra goes in just before the blank line that ends the headers, so it must bring its own
// line end.
std::string search(const std::string &target, const char *mx = "1", const char *extra = "") {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::string(mx) +
         "\r\nST: " + target + "\r\n" + extra + "\r\n";
}

// The tests use three values: 1 while the servers run, -1 to ask for a stop with final
// withdrawals, and 0 for the stopped state.
void set_running(int value) { g_server_running.store(value); }

class SsdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's memory setup comes before the other calls into it; the namespace runs keep the
    // same order.
    upnp_mem_init();
    upnp_ssdp_clear();
  }
  void TearDown() override {
    // The order matters. The running state goes first so that waiting answer threads give up, then
    // they are waited for, and the roles are cleared last, once no answer should still depend on
    // them. The wait is bounded, so a stuck thread cannot hang the test program here.
    set_running(0);
    // Answer threads end within 100 ms of the stop.
    for (int i = 0; i < 100 * zm_test::k_load_slack && SSDP_pending_answers() > 0; ++i) Sleep(20);
    upnp_ssdp_clear();
  }
};

// The tests' receivers each get a port that no other socket holds, also
// when many are open at once (as with several suites side by side); a
// shared port gives one receiver the other's datagrams.
TEST(SsdpTestSockets, EachReceiverHasAPortOfItsOwn) {
  // The sockets stay open until the end of the test. A closed one would give its port back to the
  // system, which could hand it out again and produce a duplicate that proves nothing.
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<int> ports;
  for (int i = 0; i < 1000; ++i) {
    sockets.push_back(std::make_unique<UdpSocket>());
    ASSERT_GE(sockets.back()->fd, 0) << i;
    ports.push_back(sockets.back()->port);
  }
  // Sorting puts equal ports next to each other, so one pass of adjacent_find shows whether all
  // 1000 differ.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
}

TEST_F(SsdpTest, PacketsByteForByte) {
  const std::string id = "uuid:55076f6e-6b79-4d65-6400-000c29e6a3f1";
  char packet[SSDP_PACKET_SIZE];
  // A row carries its own place in the source, so that a failure in the shared loop points to the
  // row and not just to the loop.
  struct Case {
    int line;
    int kind;  // 0 alive, 1 byebye, 2 response
    const char *type;
    std::string expected;
  };
  // A null type asks for the UDN row, where NT and USN both hold the bare id. The expected texts
  // are spelled out here and do not come from the expected_ builders, so a mistake shared by the
  // builders and the library still shows.
  const Case cases[] = {
      {__LINE__, 0, "upnp:rootdevice",
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1810\r\nLOCATION: "
       "http://192.168.1.10:9000/DeviceDescription.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nSERVER: "
       "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0\r\nUSN: " +
           id + "::upnp:rootdevice\r\n\r\n"},
      {__LINE__, 0, nullptr,
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1810\r\nLOCATION: "
       "http://192.168.1.10:9000/DeviceDescription.xml\r\nNT: " +
           id + "\r\nNTS: ssdp:alive\r\nSERVER: Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0\r\nUSN: " + id +
           "\r\n\r\n"},
      {__LINE__, 1, "urn:schemas-upnp-org:service:ContentDirectory:1",
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:schemas-upnp-org:service:ContentDirectory:1\r\n"
       "NTS: ssdp:byebye\r\nUSN: " +
           id + "::urn:schemas-upnp-org:service:ContentDirectory:1\r\n\r\n"},
      {__LINE__, 1, nullptr,
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + id + "\r\nNTS: ssdp:byebye\r\nUSN: " + id +
           "\r\n\r\n"},
      {__LINE__, 2, "urn:schemas-upnp-org:device:MediaServer:1",
       "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1810\r\nDATE: Sun, 06 Nov 1994 08:49:37 GMT\r\nEXT:\r\n"
       "LOCATION: http://192.168.1.10:9000/DeviceDescription.xml\r\nSERVER: Linux/2.x.x, UPnP/1.0, Orlenta UPnP "
       "SDK/1.0\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: " +
           id + "::urn:schemas-upnp-org:device:MediaServer:1\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case &c : cases) {
    int n = -1;
    if (c.kind == 0)
      n = SSDP_format_alive(packet, sizeof packet, "239.255.255.250", 1900, "192.168.1.10", 9000, c.type, id.c_str(),
                            "/DeviceDescription.xml");
    else if (c.kind == 1)
      n = SSDP_format_byebye(packet, sizeof packet, "239.255.255.250", 1900, c.type, id.c_str());
    else
      n = SSDP_format_response(packet, sizeof packet, "192.168.1.10", 9000, c.type, id.c_str(),
                               "/DeviceDescription.xml", "Sun, 06 Nov 1994 08:49:37 GMT");
    // The formatters return the packet's length without the terminating zero byte, and the buffer
    // has to hold a terminated string with just that text.
    EXPECT_EQ(n, static_cast<int>(c.expected.size())) << "line " << c.line;
    EXPECT_EQ(std::string(packet), c.expected) << "line " << c.line;
  }

  // What does not fit in 511 bytes is refused, never cut or overrun.
  const std::string long_type(600, 't');
  EXPECT_EQ(SSDP_format_alive(packet, sizeof packet, "239.255.255.250", 1900, "1.2.3.4", 1, long_type.c_str(),
                              id.c_str(), "/d.xml"),
            -1);
  EXPECT_EQ(SSDP_format_byebye(packet, sizeof packet, "239.255.255.250", 1900, long_type.c_str(), id.c_str()), -1);
  // With 450 characters the USN value alone, 41 + 2 + 450 = 493, would still fit in 511 bytes. The
  // same type goes into ST as well, which takes the packet past 900, so the refusal has to
  // consider the packet as a whole and not one field.
  EXPECT_EQ(SSDP_format_response(packet, sizeof packet, "1.2.3.4", 1, std::string(450, 't').c_str(), id.c_str(),
                                 "/d.xml", "date"),
            -1);
  char small[40];
  // The USN needs 41 + 2 + 15 = 58 characters, but the call is told of 20 bytes. The buffer really
  // has 40 and is filled with a marker, so index 20, the first byte outside the stated size, shows
  // whether the function wrote too far.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(SSDP_format_usn(small, 20, "upnp:rootdevice", id.c_str()), -1);
  EXPECT_EQ(small[20], 'x');
}

TEST_F(SsdpTest, RowsForATarget) {
  const std::string id = "uuid:00000000-1111-2222-3333-444444444444";
  struct Case {
    int line;
    bool server;
    bool renderer;
    std::string target;
    // These are row numbers in the order of selection, which counts too, because whole vectors are
    // compared.
    std::vector<int32_t> rows;
  };
  // Rows 1 and 2, the UDN and the root device, belong to both roles and appear once when both are
  // set. Rows 3 to 6 are the media server's and 7 to 10 the renderer's. ConnectionManager is a
  // service of both, so that target selects rows 5 and 8. Without a role even ssdp:all selects
  // nothing.
  const Case cases[] = {
      {__LINE__, true, false, "ssdp:all", {1, 2, 3, 4, 5, 6}},
      {__LINE__, true, false, "upnp:rootdevice", {2}},
      {__LINE__, true, false, id, {1}},
      {__LINE__, true, false, "urn:schemas-upnp-org:device:MediaServer:1", {3}},
      {__LINE__, true, false, "urn:schemas-upnp-org:service:ContentDirectory:1", {4}},
      {__LINE__, true, false, "urn:schemas-upnp-org:service:ConnectionManager:1", {5}},
      {__LINE__, true, false, "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1", {6}},
      // Case counts; renderer types are not ours.
      {__LINE__, true, false, "UPNP:ROOTDEVICE", {}},
      {__LINE__, true, false, "urn:schemas-upnp-org:device:MediaRenderer:1", {}},
      {__LINE__, true, false, "ssdp:all ", {}},
      {__LINE__, false, true, "ssdp:all", {1, 2, 7, 8, 9, 10}},
      {__LINE__, true, true, "ssdp:all", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {__LINE__, true, true, "urn:schemas-upnp-org:service:ConnectionManager:1", {5, 8}},
      {__LINE__, false, false, "ssdp:all", {}},
  };
  for (const Case &c : cases) {
    // Roles add up until they are cleared. Without this call a case would also get the rows of the
    // roles set by earlier cases.
    upnp_ssdp_clear();
    if (c.server) initialize_mediaserver_ssdp();
    if (c.renderer) upnp_ssdp_isRenderer();
    // Ten pointers are room for the largest case, both roles under ssdp:all. The call gets the
    // capacity along with the array.
    const ssdp_row *rows[10];
    int count = SSDP_select_rows(c.target.c_str(), id.c_str(), rows, 10);
    std::vector<int32_t> numbers;
    for (int i = 0; i < count; ++i) numbers.push_back(rows[i]->number);
    EXPECT_EQ(numbers, c.rows) << "line " << c.line;
  }
}

TEST_F(SsdpTest, SearchRequestsThatGetAnAnswer) {
  struct Case {
    int line;
    std::string datagram;
    int accepted;
    const char *target;
    int mx;
  };
  // The table below keeps a pointer into this string, so the string has to outlive the table and
  // must not change after this point.
  const std::string st127(127, 's');
  // An MX that is too large is limited and not refused: 500 becomes 120, and so does a number with
  // twenty digits. Zero, negative values and plain text are refused. A target of 127 characters is
  // accepted, while one of 128 is refused rather than shortened to fit.
  const Case cases[] = {
      {__LINE__, search("ssdp:all", "3"), 1, "ssdp:all", 3},
      {__LINE__, search("upnp:rootdevice", "500"), 1, "upnp:rootdevice", 120},
      {__LINE__, search("upnp:rootdevice", "99999999999999999999"), 1, "upnp:rootdevice", 120},
      {__LINE__, search("upnp:rootdevice", "0"), 0, "", 0},
      {__LINE__, search("upnp:rootdevice", "-2"), 0, "", 0},
      {__LINE__, search("upnp:rootdevice", "x"), 0, "", 0},
      {__LINE__, search(st127), 1, st127.c_str(), 1},
      {__LINE__, search(st127 + "s"), 0, "", 0},
      {__LINE__, search(""), 0, "", 0},
      // Header names and the method ignore case; "HTTP/1.1" does not.
      {__LINE__, "m-search * HTTP/1.1\r\nhost: 239.255.255.250:1900\r\nman: \"ssdp:discover\"\r\nmx:   2\r\nst:  "
                 "upnp:rootdevice\r\n\r\n",
       1, "upnp:rootdevice", 2},
      {__LINE__, "M-SEARCH * http/1.1\r\nHOST: x\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n", 0, "", 0},
      // Every part is required.
      {__LINE__, "M-SEARCH * HTTP/1.1\r\nHOST: x\r\nMX: 2\r\nST: ssdp:all\r\n\r\n", 0, "", 0},
      {__LINE__, "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n", 0, "", 0},
      {__LINE__, "M-SEARCH * HTTP/1.1\r\nHOST: x\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n", 0, "", 0},
      {__LINE__, "M-SEARCH * HTTP/1.1\r\nHOST: x\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n", 0, "", 0},
      {__LINE__, "M-SEARCH / HTTP/1.1\r\nHOST: x\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n", 0, "", 0},
      // No line breaks, no fields.
      {__LINE__, "M-SEARCH * HTTP/1.1 HOST: x MAN: \"ssdp:discover\" MX: 2 ST: ssdp:all", 0, "", 0},
      {__LINE__, std::string("\x01\x02\xff\xfe M-SEARCH *\0 HTTP/1.1", 24), 0, "", 0},
      {__LINE__, "NOTIFY * HTTP/1.1\r\nHOST: x\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", 0, "", 0},
      {__LINE__, "", 0, "", 0},
  };
  // The parser takes a C string, so in the row with an embedded zero byte it sees just the text in
  // front of that byte.
  for (const Case &c : cases) {
    char target[SSDP_TARGET_MAX + 1];
    // Both outputs start out empty and zero, and after a refused request they are expected to be
    // so still.
    memset(target, 0, sizeof target);
    int mx = 0;
    EXPECT_EQ(SSDP_parse_msearch(c.datagram.c_str(), target, sizeof target, &mx), c.accepted) << "line " << c.line;
    EXPECT_STREQ(target, c.target) << "line " << c.line;
    EXPECT_EQ(mx, c.mx) << "line " << c.line;
  }
  // The caller's buffer is a second limit on the target: upnp:rootdevice has 15 characters and
  // needs 16 bytes, so with 8 the request is refused although it is well formed. A null datagram
  // also gives 0.
  char tiny[8];
  int mx = 0;
  EXPECT_EQ(SSDP_parse_msearch(search("upnp:rootdevice").c_str(), tiny, sizeof tiny, &mx), 0);
  EXPECT_EQ(SSDP_parse_msearch(nullptr, tiny, sizeof tiny, &mx), 0);
}

TEST_F(SsdpTest, RendererAnnouncementsForTheClientProfiles) {
  struct Case {
    int line;
    const char *datagram;
    int renderer;
  };
  // A NOTIFY counts when NT names a renderer or a remote-UI client device and NTS says alive; the
  // same NT with byebye does not. A search response counts through its ST. A search request can
  // name a renderer too, but its sender is looking for one, so it gives 0.
  const Case cases[] = {
      {__LINE__,
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: http://10.0.0.7:52235/dmr.xml\r\nNT: "
       "urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\nUSN: uuid:abc::urn:schemas-upnp-org:device:"
       "MediaRenderer:1\r\n\r\n",
       1},
      {__LINE__,
       "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:RemoteUIClientDevice:1\r\nNTS: ssdp:alive\r\n\r\n", 1},
      {__LINE__,
       "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:byebye\r\n\r\n", 0},
      {__LINE__,
       "HTTP/1.1 200 OK\r\nlocation: http://10.0.0.7:52235/dmr.xml\r\nST: "
       "urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n",
       1},
      {__LINE__, "M-SEARCH * HTTP/1.1\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n", 0},
      {__LINE__, "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: ssdp:alive\r\n\r\n", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(SSDP_is_renderer_announcement(c.datagram), c.renderer) << "line " << c.line;
}

int g_handled = 0;
void counting_handler(const char *, HTTP_server *, const char *, int) { ++g_handled; }

TEST_F(SsdpTest, HandlerTableAndRoles) {
  initialize_mediaserver_ssdp();
  // The media server's initialization sets the control point role as well, but not the renderer
  // role.
  EXPECT_EQ(upnp_ssdp_getMediaServer(), 1);
  EXPECT_EQ(upnp_ssdp_getControlPoint(), 1);
  EXPECT_EQ(upnp_ssdp_getRenderer(), 0);
  upnp_ssdp_register_handler(nullptr, "none");
  // A lambda without captures converts to a plain function pointer, which is what registering and
  // looking up a handler take.
  auto other_handler = [](const char *, HTTP_server *, const char *, int) {};
  EXPECT_FALSE(upnp_ssdp_handler_is_registered(counting_handler));
  // Counts from 1 because the initialization has already put a handler of its own into the table.
  // One function fills the remaining entries, so a repeated registration has to take a new entry
  // and not be merged with the earlier one.
  for (int i = 1; i < SSDP_MAX_HANDLERS; ++i) upnp_ssdp_register_handler(counting_handler, "counter");
  EXPECT_TRUE(upnp_ssdp_handler_is_registered(counting_handler));
  // A twentieth handler is refused with an error line.
  upnp_ssdp_register_handler(other_handler, "twentieth");
  EXPECT_FALSE(upnp_ssdp_handler_is_registered(other_handler));
  upnp_ssdp_clear();
  EXPECT_EQ(upnp_ssdp_getMediaServer(), 0);
  EXPECT_EQ(upnp_ssdp_getControlPoint(), 0);
  // A wakeup is accepted even though the roles are gone and this test has started no heartbeat.
  EXPECT_EQ(SSDP_trigger_wakeup(), 1);
}

// The sets as they go out, to a receiver on loopback.
TEST_F(SsdpTest, AliveByebyeAndResponseSets) {
  UdpSocket receiver;
  UdpSocket sender;
  ASSERT_GE(receiver.fd, 0);
  ASSERT_GE(sender.fd, 0);
  upnp_ssdp_isMediaServer();
  upnp_ssdp_setWMDRM();

  // The return value counts the packets sent. Checking it apart from the packets received tells a
  // set that was not sent in full from one that was lost on the way.
  EXPECT_EQ(SSDP_send_byebye(sender.fd, "127.0.0.1", receiver.port), 6);
  std::vector<std::string> packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), 6u);
  // The byebye set withdraws every type the alive set announces, the
  // registrar's included, or control points keep that one cached.
  for (int i = 0; i < 6; ++i) {
    std::string expected = expected_byebye(k_server_types[i]);
    // The HOST line names the destination the packet was sent to.
    expected.replace(expected.find("239.255.255.250:1900"), 20, "127.0.0.1:" + std::to_string(receiver.port));
    EXPECT_EQ(packets[i], expected) << i;
  }

  // The last argument chooses the kind of packet: 1 sends alive notifications and 0 sends search
  // responses. The address and port in front of the destination are those for LOCATION; they
  // differ from the destination here, so a mix-up of the two would show.
  EXPECT_EQ(SSDP_send_notify(sender.fd, "10.1.2.3", 9001, "127.0.0.1", receiver.port, "ssdp:all", 1), 6);
  packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    std::string expected = expected_alive(k_server_types[i], "10.1.2.3", 9001);
    // The text taken out is the group's address, a colon and the port, 15 + 1 + 4 = 20 characters.
    expected.replace(expected.find("239.255.255.250:1900"), 20, "127.0.0.1:" + std::to_string(receiver.port));
    EXPECT_EQ(packets[i], expected) << i;
  }

  EXPECT_EQ(SSDP_send_notify(sender.fd, "10.1.2.3", 9001, "127.0.0.1", receiver.port, "upnp:rootdevice", 0), 1);
  packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(mask_date(packets[0]), expected_response("upnp:rootdevice", "10.1.2.3", 9001));

  // Both roles: the shared rows once, the byebye set in its own order.
  upnp_ssdp_isRenderer();
  // The media server's 6 rows and the 4 that the renderer adds make 10, not 12.
  EXPECT_EQ(SSDP_send_byebye(sender.fd, "127.0.0.1", receiver.port), 10);
  packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), 10u);
  // The first entry is a bare header name, so for packet 0 the check shows just that an NT line is
  // present. The other entries are matched together with their line end, so a longer type cannot
  // pass for a shorter one.
  const char *order[] = {"NT: " /* UDN */, "NT: upnp:rootdevice", "NT: urn:schemas-upnp-org:device:MediaServer:1",
                         "NT: urn:schemas-upnp-org:service:ContentDirectory:1",
                         "NT: urn:schemas-upnp-org:service:ConnectionManager:1",
                         "NT: urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
                         "NT: urn:schemas-upnp-org:device:MediaRenderer:1",
                         "NT: urn:schemas-upnp-org:service:RenderingControl:1",
                         "NT: urn:schemas-upnp-org:service:ConnectionManager:1",
                         "NT: urn:schemas-upnp-org:service:AVTransport:1"};
  for (int i = 0; i < 10; ++i) EXPECT_NE(packets[i].find(std::string(order[i]) + (i ? "\r\n" : "")), std::string::npos) << i;

  // The renderer withdrawn alone leaves the rows the media server shares.
  EXPECT_EQ(SSDP_send_renderer_byebye(sender.fd, "127.0.0.1", receiver.port), 4);
  packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(packets[i].find(std::string(order[6 + i]) + "\r\n"), std::string::npos) << i << "\n" << packets[i];
}

// Three different identities, so that a USN shows which device its packet belongs to. The
// functions below return them because upnp_ssdp_identities holds callbacks and not strings.
const char k_test_renderer_udn[] = "uuid:56017672-656c-4d65-6469-0011223344aa";
const char k_test_ruic_udn[] = "uuid:58017672-656c-4d65-6469-0011223344aa";
const char k_test_mtp_udn[] = "uuid:59017672-656c-4d65-6469-0011223344aa";
const char *test_renderer_udn() { return k_test_renderer_udn; }
const char *test_ruic_udn() { return k_test_ruic_udn; }
const char *test_mtp_udn() { return k_test_mtp_udn; }

// Looks for the name between a line break and a colon with a space, so NT does not match NTS, and
// the start line is not taken for a header. A missing header gives an empty string, the same as an
// empty value.
std::string field(const std::string &packet, const char *name) {
  size_t at = packet.find(std::string("\r\n") + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the name and four more characters: the line break in front, and the colon and space
  // behind. For NT that makes 2 + 4 = 6.
  at += strlen(name) + 4;
  return packet.substr(at, packet.find("\r\n", at) - at);
}

// The control-point program's shape: a renderer with an identity of its own
// (RenderingControl in its device form), a remote-UI client and an MTP
// device; each device withdraws its own set and answers with its own types.
TEST_F(SsdpTest, RendererRemoteUiAndMtpSetsWithTheirIdentities) {
  UdpSocket receiver;
  UdpSocket sender;
  ASSERT_GE(receiver.fd, 0);
  ASSERT_GE(sender.fd, 0);
  // The second, fourth and fifth entries are those of the renderer, the remote-UI client and the
  // MTP device. A null entry supplies no identity of its own.
  const upnp_ssdp_identities identities = {nullptr, test_renderer_udn, nullptr, test_ruic_udn, test_mtp_udn};
  upnp_ssdp_set_identities(&identities);
  // The device form replaces the service form of RenderingControl, which is why the search table
  // below expects no answer for the service form.
  upnp_ssdp_set_renderingcontrol_type(SSDP_RENDERINGCONTROL_DEVICE_TYPE);
  upnp_ssdp_isRenderer();
  upnp_ssdp_setRemoteUIClient(1);
  upnp_ssdp_setMTP(1);
  EXPECT_EQ(upnp_ssdp_getRemoteUIClient(), 1);
  EXPECT_EQ(upnp_ssdp_getMTP(), 1);
  EXPECT_EQ(upnp_ssdp_getRemoteUIServer(), 0);
  const std::string renderer = k_test_renderer_udn, ruic = k_test_ruic_udn, mtp = k_test_mtp_udn;

  struct Expected {
    std::string nt;
    std::string udn;
  };
  // Eleven packets: 6 for the renderer, 3 for the remote-UI client and 2 for the MTP device. With
  // separate identities the UDN and root device rows come once per device, and not once for the
  // whole set as when roles share an identity.
  const std::vector<Expected> byebye = {
      {renderer, renderer},
      {"upnp:rootdevice", renderer},
      {"urn:schemas-upnp-org:device:MediaRenderer:1", renderer},
      {"urn:schemas-upnp-org:device:RenderingControl:1", renderer},
      {"urn:schemas-upnp-org:service:ConnectionManager:1", renderer},
      {"urn:schemas-upnp-org:service:AVTransport:1", renderer},
      {ruic, ruic},
      {"upnp:rootdevice", ruic},
      {"urn:schemas-upnp-org:device:RemoteUIClient:1", ruic},
      {mtp, mtp},
      {"upnp:rootdevice", mtp},
  };
  EXPECT_EQ(SSDP_send_byebye(sender.fd, "127.0.0.1", receiver.port), static_cast<int>(byebye.size()));
  std::vector<std::string> packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), byebye.size());
  for (size_t i = 0; i < byebye.size(); ++i) {
    EXPECT_EQ(field(packets[i], "NT"), byebye[i].nt) << i;
    EXPECT_EQ(field(packets[i], "NTS"), "ssdp:byebye") << i;
    std::string usn = field(packets[i], "USN");
    // The root device type comes three times with the same NT, so the USN has to tell the devices
    // apart. Just the start is compared, because outside the UDN rows the type follows the UDN.
    EXPECT_EQ(usn.compare(0, byebye[i].udn.size(), byebye[i].udn), 0) << i << " " << usn;
  }
  // Withdrawn alone, the renderer's own set: the first six rows above.
  EXPECT_EQ(SSDP_send_renderer_byebye(sender.fd, "127.0.0.1", receiver.port), 6);
  packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), 6u);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(field(packets[i], "NT"), byebye[i].nt) << i;
    EXPECT_EQ(field(packets[i], "USN").compare(0, byebye[i].udn.size(), byebye[i].udn), 0) << i;
  }

  struct Search {
    int line;
    std::string target;
    std::vector<std::string> types;  // ST of each answer, in order
    std::vector<std::string> paths;  // the LOCATION path of each
  };
  // The renderer's rows name its own description.
  const std::string rd = "/KVRDeviceDescription.xml", cd = SSDP_RUIC_DESCRIPTION_PATH, md = SSDP_MTP_DESCRIPTION_PATH;
  // types and paths run in parallel, one entry per answer. A search for the root device gets three
  // answers, one per device, which differ in their description path. ssdp:all gives 6 + 4 + 4 =
  // 14, and there RenderingControl is the last of the renderer's rows, although it is fourth in
  // the byebye set.
  const Search searches[] = {
      {__LINE__, "urn:schemas-upnp-org:device:RemoteUIClient:1", {"urn:schemas-upnp-org:device:RemoteUIClient:1"},
       {cd}},
      {__LINE__, SSDP_MTP_SERVICE_TYPE, {SSDP_MTP_SERVICE_TYPE}, {md}},
      {__LINE__, ruic, {ruic}, {cd}},
      {__LINE__, "urn:schemas-upnp-org:device:RenderingControl:1", {"urn:schemas-upnp-org:device:RenderingControl:1"},
       {rd}},
      {__LINE__, "urn:schemas-upnp-org:service:RenderingControl:1", {}, {}},
      {__LINE__, "upnp:rootdevice", {"upnp:rootdevice", "upnp:rootdevice", "upnp:rootdevice"}, {rd, cd, md}},
      {__LINE__,
       "ssdp:all",
       {renderer, "upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1",
        "urn:schemas-upnp-org:service:ConnectionManager:1", "urn:schemas-upnp-org:service:AVTransport:1",
        "urn:schemas-upnp-org:device:RenderingControl:1", ruic, "upnp:rootdevice",
        "urn:schemas-upnp-org:device:RemoteUIClient:1", "urn:schemas-upnp-org:service:RemoteUIClient:1", mtp,
        "upnp:rootdevice", SSDP_MTP_DEVICE_TYPE, SSDP_MTP_SERVICE_TYPE},
       {rd, rd, rd, rd, rd, rd, cd, cd, cd, cd, md, md, md, md}},
  };
  for (const Search &c : searches) {
    // The expected number is asked for before anything is sent, and it has to agree with what
    // SSDP_send_notify sends for the same target and roles.
    EXPECT_EQ(SSDP_count_answers(c.target.c_str()), static_cast<int>(c.types.size())) << "line " << c.line;
    EXPECT_EQ(SSDP_send_notify(sender.fd, "10.1.2.3", 9001, "127.0.0.1", receiver.port, c.target.c_str(), 0),
              static_cast<int>(c.types.size()))
        << "line " << c.line;
    // With no answer expected the receiver is not read, which saves the waiting time; the zero
    // returned by the send call is then the evidence. The empty vector also replaces the packets
    // of the case before.
    packets = c.types.empty() ? std::vector<std::string>() : receiver.collect(300, 3000);
    ASSERT_EQ(packets.size(), c.types.size()) << "line " << c.line;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(field(packets[i], "ST"), c.types[i]) << "line " << c.line << " " << i;
      EXPECT_EQ(field(packets[i], "LOCATION"), "http://10.1.2.3:9001" + c.paths[i]) << "line " << c.line << " " << i;
    }
  }
  // Alive announcements carry the same sets.
  EXPECT_EQ(SSDP_send_notify(sender.fd, "10.1.2.3", 9001, "127.0.0.1", receiver.port, "ssdp:all", 1), 14);
  packets = receiver.collect(300, 3000);
  ASSERT_EQ(packets.size(), 14u);
  for (const std::string &packet : packets) EXPECT_EQ(field(packet, "NTS"), "ssdp:alive");
  // Both settings are given up here, before the local table goes out of scope and the next test
  // runs.
  upnp_ssdp_set_identities(nullptr);
  upnp_ssdp_set_renderingcontrol_type(nullptr);
}

// A withdrawal waits for an alive pass that read the roles before it: no
// renderer alive reaches a control point after the renderer's byebye, while
// another thread keeps announcing.
TEST_F(SsdpTest, NoRendererAliveFollowsItsWithdrawal) {
  UdpSocket receiver;
  UdpSocket announcer;
  UdpSocket withdrawer;
  ASSERT_GE(receiver.fd, 0);
  ASSERT_GE(announcer.fd, 0);
  ASSERT_GE(withdrawer.fd, 0);
  const upnp_ssdp_identities identities = {nullptr, test_renderer_udn, nullptr, nullptr, nullptr};
  upnp_ssdp_set_identities(&identities);
  // How the two threads overlap differs from run to run, so the race is tried 20 times. The role
  // is set again in each round because the withdrawal takes it away.
  for (int round = 0; round < 20; ++round) {
    upnp_ssdp_isRenderer();
    std::atomic<int> passes{0};
    // Plays the announcing thread: it sends alive sets until 25 are done or a call sends nothing,
    // which is the case once the renderer, the sole role here, is gone. passes goes up after a set
    // has been sent, so it counts finished sets.
    std::thread heartbeat([&] {
      // Few enough passes that the receiver's buffer holds them all.
      for (int i = 0; i < 25 && SSDP_send_notify(announcer.fd, "10.1.2.3", 9001, "127.0.0.1", receiver.port,
                                                  "ssdp:all", 1) > 0;
           ++i)
        ++passes;
    });
    // Waits until two sets are out, so that the withdrawal falls among running announcements and
    // not before them. The number of turns is bounded in case the thread cannot send.
    for (int i = 0; i < 1000000 && passes.load() < 2; ++i) std::this_thread::yield();
    // The role goes first and the byebye set second. In the other order an alive pass that starts
    // in between would still find the role and announce the renderer after its withdrawal. The
    // byebye call sends its set although the role is already gone.
    upnp_ssdp_withdraw_renderer();
    const int byebyes = SSDP_send_renderer_byebye(withdrawer.fd, "127.0.0.1", receiver.port);
    // The join has to come before the assertion on byebyes: ASSERT_GT leaves the function, and
    // destroying a std::thread that is still joinable ends the program. It also ensures that the
    // announcer has sent its last packet before the receiver is read.
    heartbeat.join();
    ASSERT_GT(byebyes, 0);
    const std::vector<std::string> packets = receiver.collect(100, 5000);
    // The size itself means that no byebye was found. The search loop stops as soon as the value
    // changes, so the first match is kept.
    size_t first_byebye = packets.size();
    for (size_t i = 0; i < packets.size() && first_byebye == packets.size(); ++i)
      if (field(packets[i], "NTS") == "ssdp:byebye") first_byebye = i;
    ASSERT_LT(first_byebye, packets.size()) << "round " << round << ": " << packets.size() << " packets";
    // From the first byebye on, nothing but byebyes may follow. A single late alive packet would
    // make control points list the renderer again.
    for (size_t i = first_byebye; i < packets.size(); ++i)
      ASSERT_EQ(field(packets[i], "NTS"), "ssdp:byebye") << "round " << round << ", packet " << i;
  }
  upnp_ssdp_set_identities(nullptr);
}

// The handler answers a search from loopback with three responses per row,
// at once for MX 1, and gives bad searches nothing.
TEST_F(SsdpTest, HandlerAnswersSearchesOnLoopback) {
  // Set before the handler is called, because a stop ends waiting answers.
  set_running(1);
  initialize_mediaserver_ssdp();
  // The record supplies the address and port that the answers must show in LOCATION. Zeroing it
  // first leaves no stack leftovers in the fields that are not set here.
  HTTP_server server;
  memset(&server, 0, sizeof server);
  server.socket = 1;
  strcpy(server.IP, "127.0.0.1");
  server.http_port = 9000;
  struct Case {
    int line;
    std::string datagram;
    std::vector<const char *> rows;  // the types answered, in order
  };
  // A null entry is the UDN row, while an empty list means no answer at all. The cases without an
  // answer fail for one reason each: the letter case of the target, an MX of 0, and a missing MAN
  // line.
  const Case cases[] = {
      {__LINE__, search("upnp:rootdevice"), {"upnp:rootdevice"}},
      {__LINE__, search(udn()), {nullptr}},
      {__LINE__, search("ssdp:all"),
       {k_server_types[0], k_server_types[1], k_server_types[2], k_server_types[3], k_server_types[4],
        k_server_types[5]}},
      {__LINE__, search("urn:schemas-upnp-org:service:ContentDirectory:1"),
       {"urn:schemas-upnp-org:service:ContentDirectory:1"}},
      {__LINE__, search("Upnp:rootdevice"), {}},
      {__LINE__, search("upnp:rootdevice", "0"), {}},
      {__LINE__, "M-SEARCH * HTTP/1.1\r\nHOST: x\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n", {}},
  };
  for (const Case &c : cases) {
    // A new socket per case has a port of its own, so a late answer to one search cannot be
    // counted for the next.
    UdpSocket searcher;
    ASSERT_GE(searcher.fd, 0);
    SSDP_server_handler(c.datagram.c_str(), &server, "127.0.0.1", searcher.port);
    std::vector<std::string> packets = searcher.collect(300, 5000, c.rows.empty() ? 300 : 3000);
    // The answers come as three whole sets, one after another, and not as three copies of one row.
    // For ssdp:all that makes 18 packets, and packet 7 is row 7 % 6 = 1 again.
    ASSERT_EQ(packets.size(), 3 * c.rows.size()) << "line " << c.line;
    for (size_t i = 0; i < packets.size(); ++i)
      EXPECT_EQ(mask_date(packets[i]), expected_response(c.rows[i % c.rows.size()], "127.0.0.1", 9000))
          << "line " << c.line << ", packet " << i;
  }
  // The packets have arrived, but the threads that sent them may still be finishing, so the count
  // gets time to fall to zero before it is checked.
  for (int i = 0; i < 100 * zm_test::k_load_slack && SSDP_pending_answers() > 0; ++i) Sleep(20);
  EXPECT_EQ(SSDP_pending_answers(), 0);
}

// Searches that would wait long are answered by a bounded number of
// threads; the rest are dropped, and a stop ends the waiting ones.
TEST_F(SsdpTest, WaitingAnswersAreBounded) {
  set_running(1);
  initialize_mediaserver_ssdp();
  HTTP_server server;
  memset(&server, 0, sizeof server);
  server.socket = 1;
  strcpy(server.IP, "127.0.0.1");
  server.http_port = 9000;
  // With MX 120 nearly every answer waits for many seconds.
  std::string datagram = search("ssdp:all", "120");
  // Three times as many searches as there are places, so the limit comes under pressure even if a
  // few answers end early. Nobody reads the answers; the test looks at the number pending.
  for (int i = 0; i < 3 * SSDP_MAX_PENDING_ANSWERS; ++i) SSDP_server_handler(datagram.c_str(), &server, "127.0.0.1", 9);
  EXPECT_LE(SSDP_pending_answers(), SSDP_MAX_PENDING_ANSWERS);
  // Without this check the limit would also hold if no answer had been started at all.
  EXPECT_GT(SSDP_pending_answers(), 0);
  set_running(0);
  for (int i = 0; i < 100 * zm_test::k_load_slack && SSDP_pending_answers() > 0; ++i) Sleep(20);
  EXPECT_EQ(SSDP_pending_answers(), 0);
}

// ---- The whole module on a multicast-capable loopback in a namespace ----

std::atomic<int> g_sigterm{0};
void on_sigterm(int) { g_sigterm = 1; }

// A group member bound to the group's own address and port. It sees what a control point would
// see, and also the searches that the runs send to the group.
struct Observer {
  UdpSocket socket{"239.255.255.250", 1900};
  bool joined = false;
  Observer() {
    // The membership is tied to the loopback interface, the one to which the namespace runs route
    // the group. joined stays false when the socket could not be opened or the group not joined,
    // so a caller has to look at it before relying on the observer.
    ip_mreq request;
    memset(&request, 0, sizeof request);
    inet_pton(AF_INET, "239.255.255.250", &request.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &request.imr_interface);
    joined = socket.fd >= 0 && setsockopt(socket.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
  }
};

// The packets of a burst that carry NTS value kind ("ssdp:alive" or
// "ssdp:byebye"), in arrival order.
std::vector<std::string> of_kind(const std::vector<std::string> &packets, const char *kind) {
  // The match includes the line breaks on both sides, so it takes a whole NTS line and not a part
  // of some longer value.
  std::vector<std::string> out;
  for (const std::string &p : packets)
    if (p.find(std::string("\r\nNTS: ") + kind + "\r\n") != std::string::npos) out.push_back(p);
  return out;
}

// The observer's packets until count of the kind have come, however late the
// sending thread runs (bounded), and whatever follows them within quiet_ms.
std::vector<std::string> collect_until(const UdpSocket &socket, const char *kind, size_t count, int quiet_ms) {
  std::vector<std::string> packets;
  // The count is taken after a burst has been read to its end, so packets beyond the wanted number
  // are returned as well. Callers compare for equality and thus notice a set too many: 18 packets
  // instead of 12 fail. Other kinds of packet are returned too but do not end the wait.
  for (int round = 0; round < 20 * zm_test::k_load_slack && of_kind(packets, kind).size() < count; ++round)
    for (std::string &packet : socket.collect(quiet_ms, 6000)) packets.push_back(std::move(packet));
  return packets;
}

std::string namespace_run(const std::string &scratch) {
  // A failed expect is recorded and does not leave the function. Steps on which later ones depend
  // therefore have a return of their own.
  zm_test::Checks checks;
  if (!zm_test::have_program("ip")) {
    checks.skip("the ip program is missing, so no multicast route can be set on loopback");
    return checks.result();
  }
  // A new namespace has no route for the group, and loopback normally lacks the multicast flag.
  // The flag, and a route for the range that contains the group, let packets sent to the group
  // reach the sockets in this namespace.
  if (!zm_test::run_program({"ip", "link", "set", "lo", "multicast", "on"}) ||
      !zm_test::run_program({"ip", "route", "add", "239.0.0.0/8", "dev", "lo"})) {
    checks.skip("no multicast route on loopback can be set here");
    return checks.result();
  }
  upnp_mem_init();
  upnp_ssdp_clear();
  initialize_mediaserver_ssdp();
  upnp_ssdp_set_marker_directory(scratch.c_str());
  // The heartbeat looks for this name in the marker directory. The file has to exist before that
  // thread starts, as it is what makes the start begin with byebye sets.
  const std::string marker = scratch + "/byebye";
  // A marker left by an unclean stop.
  zm_test::write_file(marker, "");
  // Installed well before the signal is sent, because by default SIGTERM would end the process in
  // the middle of the run.
  signal(SIGTERM, on_sigterm);

  // The observer joins before the threads start. Otherwise it could miss the first packets, and
  // the counts at the start would come out too low.
  Observer observer;
  checks.expect(observer.joined, __LINE__, "the observer joins the group");
  if (!observer.joined) return checks.result();

  // Static because both threads get a pointer to it and could outlast this function if the wait at
  // its end runs out.
  static HTTP_server server;
  memset(&server, 0, sizeof server);
  server.socket = 1;
  strcpy(server.IP, "127.0.0.1");
  server.http_port = 9000;
  set_running(1);
  checks.expect(upnp_start_thread(SSDP_heartbeat, &server, 3) != 0, __LINE__, "heartbeat started");
  checks.expect(upnp_start_thread(SSDP_listen, &server, 5) != 0, __LINE__, "listen thread started");

  // Start: two byebye sets for the unclean stop, then the alive set twice.
  std::vector<std::string> start = collect_until(observer.socket, "ssdp:alive", 12, 1500);
  std::vector<std::string> byebye = of_kind(start, "ssdp:byebye");
  std::vector<std::string> alive = of_kind(start, "ssdp:alive");
  checks.expect(byebye.size() == 12, __LINE__, "two byebye sets at start, got " + std::to_string(byebye.size()));
  checks.expect(alive.size() == 12, __LINE__, "two alive sets at start, got " + std::to_string(alive.size()));
  // i % 6 maps both sets onto the same six rows, so the order inside a set is checked along with
  // the text. The limit of 12 leaves surplus packets to the count check above.
  for (size_t i = 0; i < byebye.size() && i < 12; ++i)
    checks.expect(byebye[i] == expected_byebye(k_server_types[i % 6]), __LINE__, "byebye packet " + std::to_string(i));
  for (size_t i = 0; i < alive.size() && i < 12; ++i)
    checks.expect(alive[i] == expected_alive(k_server_types[i % 6], "127.0.0.1", 9000), __LINE__,
                  "alive packet " + std::to_string(i) + ":\n" + alive[i]);
  if (!start.empty())
    checks.expect(start.front().find("ssdp:byebye") != std::string::npos, __LINE__, "the byebye sets come first");
  checks.expect(zm_test::exists(marker), __LINE__, "the marker exists while the heartbeat runs");

  // Searches over the group, one searcher per target.
  struct Search {
    int line;
    std::string datagram;
    size_t answers;
    const char *type;
  };
  const Search searches[] = {
      {__LINE__, search("upnp:rootdevice"), 3, "upnp:rootdevice"},
      {__LINE__, search("ssdp:all"), 18, nullptr},
      {__LINE__, search(udn()), 3, nullptr},
      {__LINE__, search("urn:schemas-upnp-org:device:MediaServer:1"), 3, "urn:schemas-upnp-org:device:MediaServer:1"},
      {__LINE__, search("urn:schemas-upnp-org:service:ContentDirectory:1"), 3,
       "urn:schemas-upnp-org:service:ContentDirectory:1"},
      {__LINE__, search("urn:schemas-upnp-org:service:ConnectionManager:1"), 3,
       "urn:schemas-upnp-org:service:ConnectionManager:1"},
      {__LINE__, search("urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"), 3,
       "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"},
      {__LINE__, search("UPNP:rootdevice"), 0, nullptr},
      {__LINE__, search("urn:schemas-upnp-org:device:MediaRenderer:1"), 0, nullptr},
      {__LINE__, search("upnp:rootdevice", "0"), 0, nullptr},
      {__LINE__, "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMX: 1\r\nST: ssdp:all\r\n\r\n", 0, nullptr},
      {__LINE__, search(std::string(200, 'x')), 0, nullptr},
      {__LINE__, std::string("\xff\xfe\x00\x01 M-SEARCH * HTTP/1.1\nMX\nST\nMAN\nHOST", 36), 0, nullptr},
  };
  // The searches go out before the first answer is read. Each has a socket of its own, and the
  // port an answer arrives on tells which search it belongs to. The sockets must stay open until
  // then, so they are held by pointer and deleted after reading.
  std::vector<UdpSocket *> searchers;
  for (const Search &s : searches) {
    searchers.push_back(new UdpSocket());
    checks.expect(multicast(*searchers.back(), s.datagram), s.line, "search sent");
  }
  // Answers to MX 1 go out at once; by the time the first searcher has its
  // answers the others have theirs as well.
  for (size_t i = 0; i < searchers.size(); ++i) {
    std::vector<std::string> answers = searchers[i]->collect(300, 5000, searches[i].answers ? 3000 : 300);
    checks.expect(answers.size() == searches[i].answers, searches[i].line,
                  "answers: " + std::to_string(answers.size()));
    for (size_t a = 0; a < answers.size(); ++a) {
      // For a single target a null type is the UDN row, but the ssdp:all case has a null type too.
      // Its 18 answers, three times six rows, tell the two apart, and its types come from the
      // table.
      const char *type = searches[i].answers == 18 ? k_server_types[a % 6] : searches[i].type;
      checks.expect(mask_date(answers[a]) == expected_response(type, "127.0.0.1", 9000), searches[i].line,
                    "answer " + std::to_string(a) + ":\n" + answers[a]);
    }
    delete searchers[i];
  }
  // The observer also saw the searches; drop them.
  observer.socket.collect(100, 500);

  // A byebye request pauses the announcements until a wakeup.
  SSDP_trigger_byebye();
  std::vector<std::string> paused = observer.socket.collect(900, 3000);
  checks.expect(of_kind(paused, "ssdp:byebye").size() == 6, __LINE__, "one byebye set on request");
  // Asks for an alive set during the pause. The request must be dropped and not saved up, since
  // the wakeup below is expected to bring one set of 6 packets and not two.
  upnp_ssdp_send_alive();
  paused = observer.socket.collect(600, 1500);
  checks.expect(of_kind(paused, "ssdp:alive").empty(), __LINE__, "no alive set while paused");
  SSDP_trigger_wakeup();
  std::vector<std::string> woken = collect_until(observer.socket, "ssdp:alive", 6, 600);
  checks.expect(of_kind(woken, "ssdp:alive").size() == 6, __LINE__, "one alive set on wakeup");
  upnp_ssdp_send_alive();
  std::vector<std::string> forced = collect_until(observer.socket, "ssdp:alive", 6, 600);
  checks.expect(of_kind(forced, "ssdp:alive").size() == 6, __LINE__, "one alive set when forced");

  // SIGTERM: the stop path stops the servers as the server instances do,
  // and the heartbeat withdraws everything twice and removes the marker.
  kill(getpid(), SIGTERM);
  // The signal handler just sets a flag. The stop itself is made by the statements below, once the
  // flag shows that the signal has arrived.
  for (int i = 0; i < 100 * zm_test::k_load_slack && !g_sigterm.load(); ++i) Sleep(10);
  checks.expect(g_sigterm.load() == 1, __LINE__, "SIGTERM arrived");
  // -1 asks for the stop while the heartbeat still has its withdrawals to send; 0 follows after
  // the wait for the marker to go. socket is cleared with an atomic store because the running
  // threads hold the same record.
  set_running(-1);
  __atomic_store_n(&server.socket, 0, __ATOMIC_RELEASE);
  std::vector<std::string> stop = collect_until(observer.socket, "ssdp:byebye", 12, 1000);
  std::vector<std::string> final_byebye = of_kind(stop, "ssdp:byebye");
  checks.expect(final_byebye.size() == 12, __LINE__, "two byebye sets at stop, got " +
                                                         std::to_string(final_byebye.size()));
  checks.expect(of_kind(stop, "ssdp:alive").empty(), __LINE__, "no alive at stop");
  // The marker is removed after the last byebye set, so having received 12 packets does not yet
  // mean that the file is gone.
  for (int i = 0; i < 100 * zm_test::k_load_slack && zm_test::exists(marker); ++i) Sleep(20);
  checks.expect(!zm_test::exists(marker), __LINE__, "the marker is gone after a clean stop");
  set_running(0);
  // The listen thread sees the stop within its receive time-out and ends,
  // the heartbeat with it; both are waited for.
  checks.expect(zm_test::wait_until([] { return upnp_running_thread_count() == 0; }, 60), __LINE__,
                "the SSDP threads ended");
  return checks.result();
}

// The control-point program's devices on the group: a renderer, a remote-UI
// client and an MTP device, each with its own identity; their alive sets at
// start, their answers to searches and their byebye sets at the stop.
std::string control_point_run(const std::string &scratch) {
  zm_test::Checks checks;
  if (!zm_test::have_program("ip")) {
    checks.skip("the ip program is missing, so no multicast route can be set on loopback");
    return checks.result();
  }
  if (!zm_test::run_program({"ip", "link", "set", "lo", "multicast", "on"}) ||
      !zm_test::run_program({"ip", "route", "add", "239.0.0.0/8", "dev", "lo"})) {
    checks.skip("no multicast route on loopback can be set here");
    return checks.result();
  }
  upnp_mem_init();
  upnp_ssdp_clear();
  const upnp_ssdp_identities identities = {nullptr, test_renderer_udn, nullptr, test_ruic_udn, test_mtp_udn};
  upnp_ssdp_set_identities(&identities);
  upnp_ssdp_set_renderingcontrol_type(SSDP_RENDERINGCONTROL_DEVICE_TYPE);
  upnp_ssdp_isRenderer();
  upnp_ssdp_setRemoteUIClient(1);
  upnp_ssdp_setMTP(1);
  // This run does not go through initialize_mediaserver_ssdp, so it registers the search handler
  // itself. Without a handler the searches would get no answer.
  upnp_ssdp_register_handler(SSDP_server_handler, "M-Search");
  // No marker file is written here, so the start counts as one after a clean stop and must bring
  // no byebye set.
  upnp_ssdp_set_marker_directory(scratch.c_str());

  Observer observer;
  checks.expect(observer.joined, __LINE__, "the observer joins the group");
  if (!observer.joined) return checks.result();
  static HTTP_server server;
  memset(&server, 0, sizeof server);
  server.socket = 1;
  strcpy(server.IP, "127.0.0.1");
  server.http_port = 9020;
  set_running(1);
  checks.expect(upnp_ssdp_heartbeat_active() == 0, __LINE__, "no heartbeat before the start");
  // These threads are joinable, so the end of the run can wait for exactly these two and then
  // check that the heartbeat reports itself as ended.
  pthread_t heartbeat = upnp_start_joinable_thread(SSDP_heartbeat, &server, 3);
  pthread_t listener = upnp_start_joinable_thread(SSDP_listen, &server, 5);
  checks.expect(heartbeat != 0 && listener != 0, __LINE__, "threads started");

  // 28 is two sets of 14: 6 rows for the renderer, 4 for the remote-UI client and 4 for the MTP
  // device.
  std::vector<std::string> start = collect_until(observer.socket, "ssdp:alive", 28, 1500);
  std::vector<std::string> alive = of_kind(start, "ssdp:alive");
  checks.expect(alive.size() == 28, __LINE__, "two alive sets of 14, got " + std::to_string(alive.size()));
  checks.expect(of_kind(start, "ssdp:byebye").empty(), __LINE__, "no byebye after a clean stop");
  checks.expect(upnp_ssdp_heartbeat_active() == 1, __LINE__, "heartbeat active");

  struct Search {
    int line;
    std::string target;
    size_t answers;  // three per packet of the set
    std::string type;
  };
  // Three answers per row: a target with one row gives 3, and ssdp:all gives 14 * 3 = 42. No
  // device here is a media server, so that search gets none. An empty type means that the ST of
  // the answers is not compared.
  const Search searches[] = {
      {__LINE__, "urn:schemas-upnp-org:device:RemoteUIClient:1", 3, "urn:schemas-upnp-org:device:RemoteUIClient:1"},
      {__LINE__, SSDP_MTP_SERVICE_TYPE, 3, SSDP_MTP_SERVICE_TYPE},
      {__LINE__, "urn:schemas-upnp-org:device:RenderingControl:1", 3, "urn:schemas-upnp-org:device:RenderingControl:1"},
      {__LINE__, "ssdp:all", 42, ""},
      {__LINE__, "urn:schemas-upnp-org:device:MediaServer:1", 0, ""},
  };
  std::vector<UdpSocket *> searchers;
  for (const Search &c : searches) {
    searchers.push_back(new UdpSocket());
    checks.expect(multicast(*searchers.back(), search(c.target)), c.line, "search sent");
  }
  for (size_t i = 0; i < searchers.size(); ++i) {
    std::vector<std::string> answers = searchers[i]->collect(300, 5000, searches[i].answers ? 3000 : 300);
    checks.expect(answers.size() == searches[i].answers, searches[i].line,
                  "answers: " + std::to_string(answers.size()));
    for (const std::string &answer : answers)
      if (!searches[i].type.empty())
        checks.expect(field(answer, "ST") == searches[i].type, searches[i].line, "answer:\n" + answer);
    delete searchers[i];
  }
  observer.socket.collect(100, 500);

  set_running(-1);
  __atomic_store_n(&server.socket, 0, __ATOMIC_RELEASE);
  // 22 is two sets of 11, three rows fewer than an alive set: the remote-UI client's service type
  // and the MTP device's own device and service types have no byebye packet.
  std::vector<std::string> stop = collect_until(observer.socket, "ssdp:byebye", 22, 1000);
  std::vector<std::string> byebye = of_kind(stop, "ssdp:byebye");
  checks.expect(byebye.size() == 22, __LINE__, "two byebye sets of 11, got " + std::to_string(byebye.size()));
  const std::string expected_nt[] = {k_test_renderer_udn,
                                     "upnp:rootdevice",
                                     "urn:schemas-upnp-org:device:MediaRenderer:1",
                                     "urn:schemas-upnp-org:device:RenderingControl:1",
                                     "urn:schemas-upnp-org:service:ConnectionManager:1",
                                     "urn:schemas-upnp-org:service:AVTransport:1",
                                     k_test_ruic_udn,
                                     "upnp:rootdevice",
                                     "urn:schemas-upnp-org:device:RemoteUIClient:1",
                                     k_test_mtp_udn,
                                     "upnp:rootdevice"};
  // Packet 11 begins the second set, as 11 % 11 = 0, and that set has to repeat the first in the
  // same order.
  for (size_t i = 0; i < byebye.size() && i < 22; ++i)
    checks.expect(field(byebye[i], "NT") == expected_nt[i % 11], __LINE__, "byebye " + std::to_string(i));
  set_running(0);
  // Zero means that the thread was not started, so there is nothing to join. The joins come before
  // the identities are reset, because a running heartbeat may still need them for its packets.
  if (heartbeat) pthread_join(heartbeat, nullptr);
  if (listener) pthread_join(listener, nullptr);
  checks.expect(upnp_ssdp_heartbeat_active() == 0, __LINE__, "heartbeat ended");
  upnp_ssdp_set_identities(nullptr);
  upnp_ssdp_set_renderingcontrol_type(nullptr);
  return checks.result();
}

// The search thread's requests as the group's listening socket of the
// served address receives them: renderers and servers always, remote-UI
// clients and servers when asked for, each set twice.
std::string search_run() {
  zm_test::Checks checks;
  if (!zm_test::have_program("ip") || !zm_test::run_program({"ip", "link", "set", "lo", "multicast", "on"}) ||
      !zm_test::run_program({"ip", "route", "add", "239.0.0.0/8", "dev", "lo"})) {
    checks.skip("no multicast route on loopback can be set here");
    return checks.result();
  }
  upnp_mem_init();
  upnp_ssdp_clear();
  // No interface in the namespace has this address, so the group cannot be joined on it. The call
  // must report that with -1 and not return a socket that would hear nothing.
  checks.expect(upnp_create_listen_socket("10.9.9.9") == -1, __LINE__, "no group membership on a foreign address");
  int listener = upnp_create_listen_socket("127.0.0.1");
  checks.expect(listener >= 0, __LINE__, "listening socket");
  if (listener < 0) return checks.result();
  sockaddr_in bound;
  socklen_t size = sizeof bound;
  char bound_ip[INET_ADDRSTRLEN] = "";
  // The message is a lambda because C++ does not fix the order in which arguments are evaluated: a
  // plain string could be built before inet_ntop has filled bound_ip. The lambda reads it later,
  // when the condition has been worked out.
  checks.expect(getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &size) == 0 &&
                    inet_ntop(AF_INET, &bound.sin_addr, bound_ip, sizeof bound_ip) &&
                    std::string(bound_ip) == "239.255.255.250" && ntohs(bound.sin_port) == 1900,
                __LINE__, [&] { return std::string("bound to the group's address and port, not ") + bound_ip; });

  // The record outlives the detached thread; with the servers not running
  // the thread ends once its requests are sent.
  static HTTP_server server;
  memset(&server, 0, sizeof server);
  server.socket = 1;
  strcpy(server.IP, "127.0.0.1");
  set_running(0);
  const std::string renderer = "urn:schemas-upnp-org:device:MediaRenderer:1",
                    media_server = "urn:schemas-upnp-org:device:MediaServer:1",
                    ruic = "urn:schemas-upnp-org:device:RemoteUIClient:1",
                    ruis = "urn:schemas-upnp-org:device:RemoteUIServer:1";
  // Each flag alone, so that each is seen to add its own type only.
  const struct {
    int line;
    int clients, servers;
    std::vector<std::string> targets;  // of one set
  } cases[] = {
      {__LINE__, 0, 0, {renderer, media_server}},
      {__LINE__, 1, 0, {renderer, media_server, ruic}},
      {__LINE__, 0, 1, {renderer, media_server, ruis}},
  };
  for (const auto &c : cases) {
    upnp_ssdp_setSearchRemoteUIClients(c.clients);
    upnp_ssdp_setSearchRemoteUIServers(c.servers);
    SSDP_m_search(&server);
    // Loopback delivers while sending: once the thread has ended, all its
    // requests are waiting at the listener.
    checks.expect(zm_test::wait_until([] { return upnp_running_thread_count() == 0; }, 10), c.line,
                  "the search thread ended");
    std::vector<std::string> targets;
    char datagram[2048];
    // MSG_DONTWAIT makes recv return at once when the queue is empty, which ends the loop. Twenty
    // is well above the 6 requests of the longest case, so surplus requests are seen too, and
    // reading until the queue is empty keeps them out of the next case.
    for (int i = 0; i < 20; ++i) {
      ssize_t n = recv(listener, datagram, sizeof datagram, MSG_DONTWAIT);
      if (n <= 0) break;
      std::string text(datagram, static_cast<size_t>(n));
      // rfind with position 0 can match at the very start alone, so it works as a prefix test.
      checks.expect(text.rfind("M-SEARCH * HTTP/1.1\r\n", 0) == 0 &&
                        text.find("\r\nMAN: \"ssdp:discover\"\r\n") != std::string::npos,
                    c.line, "a search request:\n" + text);
      targets.push_back(field(text, "ST"));
    }
    // The set is expected twice in a row. With remote-UI clients asked for, that is renderer,
    // server, client, renderer, server, client.
    std::vector<std::string> expected = c.targets;
    expected.insert(expected.end(), c.targets.begin(), c.targets.end());
    std::string seen;
    for (const std::string &t : targets) seen += t + " ";
    checks.expect(targets == expected, c.line, "searched for " + seen);
  }
  SSDP_m_search(nullptr);  // nothing to search from: no thread
  checks.expect(upnp_running_thread_count() == 0, __LINE__, "no thread for a missing record");
  close(listener);
  upnp_ssdp_clear();
  return checks.result();
}

TEST_F(SsdpTest, SearchRequestsForTheAskedTypesInANetworkNamespace) {
  // The lambda runs inside the namespace, and the string it returns carries the recorded results
  // back to the test.
  ZM_RUN_IN_NETNS([] { return search_run(); });
}

TEST_F(SsdpTest, ControlPointDevicesInANetworkNamespace) {
  // Created outside the run and captured by reference, so the directory exists for as long as the
  // heartbeat in the namespace may use its marker file.
  zm_test::ScratchDir scratch;
  ZM_RUN_IN_NETNS([&] { return control_point_run(scratch.path()); });
}

TEST_F(SsdpTest, AnnouncementsAndSearchesInANetworkNamespace) {
  // A directory of its own keeps the marker written by this run from looking like an unclean stop
  // to another test.
  zm_test::ScratchDir scratch;
  ZM_RUN_IN_NETNS([&] { return namespace_run(scratch.path()); });
}

}  // namespace
