// The GENA client: the readers of SID, SEQ, TIMEOUT, LastChange and res
// attributes; the SUBSCRIBE, renewal and UNSUBSCRIBE texts and results
// against a scripted peer on loopback; the bookkeeping of one service and
// of a renderer's two; the NOTIFY receiver with its sender check, queue
// bound and delivery; and, in a namespace of its own, the engine's
// automatic subscription with its renewal, the fresh subscription after a
// refused renewal, NOTIFY over the real server and UNSUBSCRIBE at exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "http_client.h"
#include "http_handlers.h"
#include "upnp_control.h"
#include "upnp_cp_description.h"
#include "upnp_cp_eventing.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_server.h"
#include "upnp_thread.h"
#include "zm_test_log.h"
#include "zm_test_netns.h"
#include "zm_test_pair_request.h"
#include "zm_test_util.h"

namespace {

using cp_test::description;
using cp_test::put_device;
using cp_test::ScriptedPeer;

// Makes a null string comparable and printable, so that a missing value shows up as "(null)" in a
// failure and stays distinct from an empty one.
std::string or_null(const char *text) { return text ? text : "(null)"; }

// The rows fix how a SID is read: the name counts only at the start of a line and in either case,
// so XSID is no match. Blanks before the value are skipped, and the value ends at a blank, a line
// end or the end of the text. An empty value or one that starts with a dash gives null.
TEST(CpEventingReaders, SidOfAHeader) {
  struct Case {
    int line;
    const char *header;
    const char *sid;
  } cases[] = {
      {__LINE__, "HTTP/1.1 200 OK\r\nSID: uuid:abc-1\r\nTIMEOUT: Second-300\r\n\r\n", "uuid:abc-1"},
      {__LINE__, "NOTIFY / HTTP/1.1\r\nsid:   uuid:x\r\n\r\n", "uuid:x"},
      {__LINE__, "HTTP/1.1 200 OK\r\nSID: uuid:a b\r\n\r\n", "uuid:a"},
      {__LINE__, "HTTP/1.1 200 OK\r\nSID: uuid:tail", "uuid:tail"},
      {__LINE__, "HTTP/1.1 200 OK\r\nSID: \r\n\r\n", nullptr},
      {__LINE__, "HTTP/1.1 200 OK\r\nSID: -bad\r\n\r\n", nullptr},
      {__LINE__, "HTTP/1.1 200 OK\r\nXSID: uuid:y\r\n\r\n", nullptr},
      {__LINE__, "HTTP/1.1 200 OK\r\n\r\n", nullptr},
      {__LINE__, nullptr, nullptr},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    char *sid = upnp_cp_get_SID(c.header);
    EXPECT_EQ(or_null(sid), or_null(c.sid)) << "line " << c.line;
    // The reader returns memory that belongs to the caller and goes back through the library's own
    // release function, which is why upnp_mem_init runs first.
    if (sid) upnp_free_impl(sid);
  }
}

TEST(CpEventingReaders, SeqAndTimeoutOfAHeader) {
  struct SeqCase {
    int line;
    const char *header;
    // 0 when a number was read, 7 when SEQ is missing, is no number or does not fit in 32 bits,
    // and 2 for a null header. 4294967295 is the last value accepted; 4294967296 already gives 7.
    int32_t rc;
    uint32_t seq;
  } seqs[] = {
      {__LINE__, "NOTIFY / HTTP/1.1\r\nSEQ: 0\r\n\r\n", 0, 0},
      {__LINE__, "NOTIFY / HTTP/1.1\nseq:12\n\n", 0, 12},
      {__LINE__, "NOTIFY / HTTP/1.1\r\nSEQ: 4294967295\r\n\r\n", 0, UINT32_MAX},
      {__LINE__, "NOTIFY / HTTP/1.1\r\nSEQ: 4294967296\r\n\r\n", 7, 0},
      {__LINE__, "NOTIFY / HTTP/1.1\r\nSEQ: x1\r\n\r\n", 7, 0},
      {__LINE__, "NOTIFY / HTTP/1.1\r\nSID: uuid:1\r\n\r\n", 7, 0},
      {__LINE__, nullptr, 2, 0},
  };
  for (const SeqCase &c : seqs) {
    uint32_t seq = 0;
    EXPECT_EQ(upnp_cp_get_event_sequence(c.header, &seq), c.rc) << "line " << c.line;
    if (c.rc == 0) {
      EXPECT_EQ(seq, c.seq) << "line " << c.line;
    }
  }
  struct TimeoutCase {
    int line;
    const char *header;
    int32_t found;
    // An infinite grant is reported as 0, and 99999999999 is held at INT32_MAX. "Second-" has to
    // stand in the TIMEOUT line itself: in the row with "TIMEOUT: 5" the text occurs only in the
    // next header and is not used.
    int32_t seconds;
  } timeouts[] = {
      {__LINE__, "HTTP/1.1 200 OK\r\nTIMEOUT: Second-1800\r\n\r\n", 1, 1800},
      {__LINE__, "HTTP/1.1 200 OK\r\ntimeout: second-infinite\r\n\r\n", 1, 0},
      {__LINE__, "HTTP/1.1 200 OK\r\nTIMEOUT: Second-99999999999\r\n\r\n", 1, INT32_MAX},
      {__LINE__, "HTTP/1.1 200 OK\r\nX-TIMEOUT: Second-5\r\n\r\n", 0, 0},
      {__LINE__, "HTTP/1.1 200 OK\r\nTIMEOUT: 5\r\nX: Second-7\r\n\r\n", 0, 0},
      {__LINE__, "HTTP/1.1 200 OK\r\n\r\n", 0, 0},
  };
  for (const TimeoutCase &c : timeouts) {
    // Starts at a value that no row expects, so that the 0 of an infinite grant can only come from
    // the reader.
    int32_t seconds = -1;
    EXPECT_EQ(upnp_cp_get_timeout(c.header, &seconds), c.found) << "line " << c.line;
    if (c.found) {
      EXPECT_EQ(seconds, c.seconds) << "line " << c.line;
    }
  }
}

// The state is read from LastChange whether its markup is escaped or plain. The value has to be
// quoted on both sides and belong to the TransportState element itself, so the PLAYING of a
// neighbouring element does not count.
TEST(CpEventingReaders, TransportStateOfLastChange) {
  struct Case {
    int line;
    const char *body;
    // 0 for STOPPED, 1 for PLAYING, 3 for PAUSED_PLAYBACK in either case, and -1 when no known
    // state can be read.
    int32_t state;
  } cases[] = {
      {__LINE__,
       "<e:propertyset><e:property><LastChange>&lt;Event&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;TransportState "
       "val=&quot;PLAYING&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>",
       1},
      {__LINE__, "<Event><InstanceID val=\"0\"><TransportState val=\"STOPPED\"/></InstanceID></Event>", 0},
      {__LINE__, "<TransportState val=\"paused_playback\"/>", 3},
      {__LINE__, "<TransportState val=PLAYING/>", -1},
      {__LINE__, "<TransportState val=\"DANCING\"/>", -1},
      {__LINE__, "<TransportState val=\"PLAYING/>", -1},
      {__LINE__, "<CurrentTrack val=\"1\"/><TransportStatus val=\"OK\"/>", -1},
      {__LINE__, "<X val=\"PLAYING\"/><TransportState/>", -1},
      {__LINE__, "", -1},
      {__LINE__, nullptr, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(upnp_cp_get_event_TransportState(c.body), c.state) << "line " << c.line;
}

// A renderer given a URI says so with AVTransportURI or CurrentTrackURI
// (the URI read with the escapes of both documents resolved); the next URI,
// metadata and an emptied URI (gmediarender's at the end of a track) name
// none.
TEST(CpEventingReaders, UriNamedByLastChange) {
  // In the second row the URI is escaped twice, once for the inner document and once more for the
  // property set around it, so its ampersand takes two rounds to resolve. The third row has a
  // plain inner document and needs one. Where both elements carry a URI, AVTransportURI wins even
  // though it comes second.
  struct Case {
    int line;
    const char *body;
    const char *uri;  // null: names none
  } cases[] = {
      {__LINE__,
       "<e:propertyset><e:property><LastChange>&lt;Event&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;AVTransportURI "
       "val=&quot;file:///a.mp3&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>",
       "file:///a.mp3"},
      {__LINE__,
       "<LastChange>&lt;Event&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;CurrentTrackURI "
       "val=&quot;http://h/a.mp3?x=1&amp;amp;y=&amp;lt;2&amp;gt;&quot;/&gt;&lt;/InstanceID&gt;</LastChange>",
       "http://h/a.mp3?x=1&y=<2>"},
      {__LINE__, "<Event><InstanceID val=\"0\"><CurrentTrackURI val=\"http://h/b.mp3?x=1&amp;y=2\"/></InstanceID>",
       "http://h/b.mp3?x=1&y=2"},
      {__LINE__, "<CurrentTrackURI val=\"http://h/t.mp3\"/><AVTransportURI val=\"http://h/p.m3u\"/>",
       "http://h/p.m3u"},
      {__LINE__, "&lt;CurrentTrackURI val=&quot;&quot;/&gt;&lt;AVTransportURI val=&quot;&quot;/&gt;", nullptr},
      {__LINE__, "<AVTransportURI val=\"\"/><CurrentTrackURI val=\"\"/>", nullptr},
      {__LINE__, "<NextAVTransportURI val=\"http://h/c.mp3\"/>", nullptr},
      {__LINE__, "<AVTransportURIMetaData val=\"x\"/><CurrentTrackMetaData val=\"y\"/>", nullptr},
      {__LINE__, "<NextAVTransportURI val=\"http://h/c.mp3\"/><AVTransportURI val=\"http://h/d.mp3\"/>",
       "http://h/d.mp3"},
      {__LINE__, "<TransportState val=\"PLAYING\"/>", nullptr},
      {__LINE__, "<AVTransportURI val=\"", nullptr},
      {__LINE__, "&lt;AVTransportURI val=&quot;http://h/cut", nullptr},
      {__LINE__, "", nullptr},
      {__LINE__, nullptr, nullptr},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    char *uri = upnp_cp_get_event_uri(c.body);
    // Null is turned into "(none)" on both sides, so a reader that returned an empty string
    // instead of null would fail the row.
    EXPECT_EQ(uri ? std::string(uri) : std::string("(none)"), c.uri ? c.uri : "(none)") << "line " << c.line;
    if (uri) upnp_free_impl(uri);
  }
}

TEST(CpEventingReaders, AttributesOfTheFirstRes) {
  upnp_mem_init();
  // Three res elements, each with a different importUri, so that a reader going past the first one
  // would return a wrong address and not merely nothing.
  upnp_xml_node *tree = upnp_xml_parse(
      "<DIDL-Lite><item id=\"1\"><dc:title>t</dc:title><res protocolInfo=\"http-get:*:audio/mpeg:*\" "
      "importUri=\"http://10.0.0.1/createobject?id=1\">x</res><res importUri=\"http://second\"/></item>"
      "<item id=\"2\"><res importUri=\"http://third\"/></item></DIDL-Lite>");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(or_null(upnp_cp_get_importuri(tree)), "http://10.0.0.1/createobject?id=1");
  EXPECT_EQ(or_null(upnp_cp_get_res_attribute(tree, "protocolInfo")), "http-get:*:audio/mpeg:*");
  EXPECT_EQ(or_null(upnp_cp_get_res_attribute(tree, "size")), "(null)");
  // Only the tree is released. The attribute strings read above are not freed by the caller, so
  // they are compared before this point.
  upnp_xml_release(tree);
  upnp_xml_node *bare = upnp_xml_parse("<DIDL-Lite><item id=\"1\"><dc:title>t</dc:title></item></DIDL-Lite>");
  EXPECT_EQ(upnp_cp_get_importuri(bare), nullptr);
  upnp_xml_release(bare);
  EXPECT_EQ(upnp_cp_get_importuri(nullptr), nullptr);
}

// An event URL with a leading slash replaces the path of the base, one without is appended to it,
// and an absolute one brings its own host and path. With the base path /dir, "/evt" stays "/evt"
// while "evt" becomes "/dir/evt", with or without a slash at the end of the base.
TEST(CpEventingExchange, HostAndPathOfAnEventUrl) {
  struct Case {
    int line;
    const char *event_url;
    const char *base;
    bool ok;
    const char *host;
    const char *path;
  } cases[] = {
      {__LINE__, "/evt", "http://10.0.0.1:9000/dir", true, "10.0.0.1:9000", "/evt"},
      {__LINE__, "evt", "http://10.0.0.1:9000/dir", true, "10.0.0.1:9000", "/dir/evt"},
      {__LINE__, "evt", "http://10.0.0.1:9000/dir/", true, "10.0.0.1:9000", "/dir/evt"},
      {__LINE__, "evt", "http://10.0.0.1:9000", true, "10.0.0.1:9000", "/evt"},
      {__LINE__, "evt", "10.0.0.1:9000", true, "10.0.0.1:9000", "/evt"},
      {__LINE__, "http://10.9.9.9:1234/x/evt", "http://10.0.0.1:9000/dir", true, "10.9.9.9:1234", "/x/evt"},
      {__LINE__, "http://10.9.9.9:1234", "http://10.0.0.1:9000", true, "10.9.9.9:1234", "/"},
      // A line break or blank would add header lines to the request.
      {__LINE__, "/e vt", "http://10.0.0.1:9000", false, "", ""},
      {__LINE__, "/evt\r\nX: y", "http://10.0.0.1:9000", false, "", ""},
      {__LINE__, "http://a\nb/evt", "http://10.0.0.1:9000", false, "", ""},
  };
  for (const Case &c : cases) {
    char host[256] = "", path[1024] = "";
    EXPECT_EQ(upnp_cp_event_request_target(c.event_url, c.base, host, sizeof host, path, sizeof path), c.ok)
        << "line " << c.line;
    // For a refused URL only the result counts; what the buffers hold then is not specified here.
    if (!c.ok) continue;
    EXPECT_STREQ(host, c.host) << "line " << c.line;
    EXPECT_STREQ(path, c.path) << "line " << c.line;
  }
  char small[4];
  char path[1024];
  EXPECT_FALSE(upnp_cp_event_request_target("/evt", "http://10.0.0.1:9000", small, sizeof small, path, sizeof path));
}

class CpEventingExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // The client timeout is a setting of the whole process. Five seconds bound a test whose peer
    // stays silent, and TearDown puts the default back for the tests that follow.
    HTTP_set_client_timeout(5);
  }
  void TearDown() override { HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT); }
  std::string host() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
  ScriptedPeer peer_;
};

TEST_F(CpEventingExchangeTest, RequestTextsAndWhatTheAnswerGrants) {
  peer_.answer(200, "SID: uuid:s-1\r\nTIMEOUT: Second-1800\r\n");
  char *sid = nullptr;
  int32_t timeout = 0;
  // The timeout goes both ways: the 0 passed in asks for the default of 300 seconds, and the 1800
  // granted comes back in the same variable. The renewal below passes it on, which is why the
  // second request asks for Second-1800.
  ASSERT_EQ(upnp_cp_subscribe("/evt", (peer_.base() + "/dir").c_str(), "192.168.1.2:9020", &sid, &timeout), 0);
  EXPECT_EQ(or_null(sid), "uuid:s-1");
  EXPECT_EQ(timeout, 1800);
  upnp_free_impl(sid);
  ASSERT_EQ(upnp_cp_resubscribe("evt", (peer_.base() + "/dir").c_str(), "uuid:s-1", &timeout), 0);
  // The base has no /dir this time, so the same "evt" leads to /evt here and to /dir/evt in the
  // renewal before it.
  ASSERT_EQ(upnp_cp_unsubscribe("evt", peer_.base().c_str(), "uuid:s-1", nullptr), 0);
  // An absolute event URL naming another host: the connection still goes
  // to the base URL, only HOST and the path come from it.
  timeout = 0;
  ASSERT_EQ(upnp_cp_resubscribe("http://10.9.9.9:1234/x/evt", peer_.base().c_str(), "uuid:s-1", &timeout), 0);
  const std::vector<std::string> heads = peer_.heads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0], "SUBSCRIBE /evt HTTP/1.1\r\nHOST: " + host() +
                          "\r\nCALLBACK: <http://192.168.1.2:9020/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n"
                          "Connection: close\r\n\r\n");
  // A renewal names the subscription by its SID and carries neither CALLBACK nor NT, which belong
  // to a first SUBSCRIBE.
  EXPECT_EQ(heads[1], "SUBSCRIBE /dir/evt HTTP/1.1\r\nHOST: " + host() +
                          "\r\nSID: uuid:s-1\r\nTIMEOUT: Second-1800\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(heads[2],
            "UNSUBSCRIBE /evt HTTP/1.1\r\nHOST: " + host() + "\r\nSID: uuid:s-1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(heads[3], "SUBSCRIBE /x/evt HTTP/1.1\r\nHOST: 10.9.9.9:1234\r\nSID: uuid:s-1\r\nTIMEOUT: Second-300\r\n"
                      "Connection: close\r\n\r\n");
}

TEST_F(CpEventingExchangeTest, ResultsOfTheExchange) {
  // A port with nothing behind it.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one. getsockname reads it
  // back, and after the close nothing listens there, which makes the connection fail.
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(closed, reinterpret_cast<sockaddr *>(&a), &length);
  const std::string nobody = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  close(closed);

  struct Case {
    int line;
    ScriptedPeer::Script script;
    // Sends the request to the closed port instead of the peer; the connection then fails with 3.
    bool nobody;
    // The timeout passed in. When the answer has no TIMEOUT line, a request for 40 leaves 40, and
    // a request for 0 leaves the default of 300.
    int32_t asked;
    // 0 for a grant, 3 when no connection comes about and 7 when the peer closes without an
    // answer. A refusal by the device is passed on as its HTTP status, such as 412 or 503.
    int32_t rc;
    int32_t timeout;  // after the call
    const char *sid;
  } cases[] = {
      {__LINE__, nullptr, false, 0, 7, 0, nullptr},  // closed without an answer
      {__LINE__, [](int c, const std::string &) { ScriptedPeer::send_text(c, ScriptedPeer::head_text(200, "SID: uuid:n\r\n")); },
       false, 0, 0, 300, "uuid:n"},
      {__LINE__, [](int c, const std::string &) { ScriptedPeer::send_text(c, ScriptedPeer::head_text(200, "SID: uuid:n\r\n")); },
       false, 40, 0, 40, "uuid:n"},
      {__LINE__,
       [](int c, const std::string &) {
         ScriptedPeer::send_text(c, ScriptedPeer::head_text(200, "SID: uuid:i\r\nTIMEOUT: Second-infinite\r\n"));
       },
       false, 0, 0, 0, "uuid:i"},
      {__LINE__,
       [](int c, const std::string &) {
         ScriptedPeer::send_text(c, "HTTP/1.1 200 OK\r\nSID: uuid:b\r\nContent-Length: 5\r\n\r\nhello");
       },
       false, 0, 0, 300, "uuid:b"},
      {__LINE__, [](int c, const std::string &) { ScriptedPeer::send_text(c, ScriptedPeer::head_text(412, "")); },
       false, 0, 412, -1, nullptr},
      {__LINE__, [](int c, const std::string &) { ScriptedPeer::send_text(c, ScriptedPeer::head_text(503, "")); },
       false, 0, 503, -1, nullptr},
      {__LINE__, nullptr, true, 0, 3, -1, nullptr},
  };
  for (const Case &c : cases) {
    peer_.script(c.script);
    char *sid = nullptr;
    int32_t timeout = c.asked;
    const std::string base = c.nobody ? nobody : peer_.base();
    EXPECT_EQ(upnp_cp_subscribe("/evt", base.c_str(), "127.0.0.1:1", &sid, &timeout), c.rc) << "line " << c.line;
    // A negative entry marks a row where the timeout after the call is left open.
    if (c.timeout >= 0) {
      EXPECT_EQ(timeout, c.timeout) << "line " << c.line;
    }
    EXPECT_EQ(or_null(sid), or_null(c.sid)) << "line " << c.line;
    if (sid) upnp_free_impl(sid);
  }
  char *sid = nullptr;
  // Result 2 stands for unusable arguments: an empty event URL, no place for the SID, an empty
  // callback, a null base or an empty SID.
  EXPECT_EQ(upnp_cp_subscribe("", peer_.base().c_str(), "127.0.0.1:1", &sid, nullptr), 2);
  EXPECT_EQ(upnp_cp_subscribe("/evt", peer_.base().c_str(), "127.0.0.1:1", nullptr, nullptr), 2);
  EXPECT_EQ(upnp_cp_subscribe("/evt", peer_.base().c_str(), "", &sid, nullptr), 2);
  EXPECT_EQ(upnp_cp_resubscribe("/evt", nullptr, "uuid:1", nullptr), 2);
  EXPECT_EQ(upnp_cp_unsubscribe("/evt", peer_.base().c_str(), "", nullptr), 2);
}

// The engine's tables with a server and a renderer whose base URL is the
// scripted peer.
class CpEventingServiceTest : public cp_test::TablesTest {
 protected:
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    HTTP_set_client_timeout(5);
    put_device(0, 2, "uuid:srv", description("MediaServer", "uuid:srv", "Shelf", ""), UPNP_CP_STATE_VALID,
               peer_.base().c_str());
    put_device(1, 1, "uuid:ren", description("MediaRenderer", "uuid:ren", "Telly", ""), UPNP_CP_STATE_VALID,
               peer_.base().c_str());
    // The tables are shared with the engine, so the event URLs and callbacks are filled in under
    // the section lock. Without them the subscribe calls would have no target and no address to
    // offer.
    ASSERT_TRUE(upnp_cp_lock_section());
    g_cp_servers[2].cds.event_url = upnp_strdup_impl("/cds");
    g_cp_servers[2].device.callback = upnp_strdup_impl("127.0.0.1:9020");
    g_cp_renderers[1].avt.event_url = upnp_strdup_impl("/avt");
    g_cp_renderers[1].rcs.event_url = upnp_strdup_impl("/rcs");
    g_cp_renderers[1].device.callback = upnp_strdup_impl("127.0.0.1:9020");
    upnp_cp_unlock_section();
  }
  void TearDown() override {
    HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT);
    cp_test::TablesTest::TearDown();
  }
  // Returns a copy of the service for checks made without the lock. The SID in that copy is only a
  // pointer, which the engine may free after the unlock, so its text is saved in sid_ and the
  // tests compare that. If the lock fails, the result is all zero and sid_ keeps its old text.
  upnp_cp_service copy_cds() {
    upnp_cp_service s = {};
    if (!upnp_cp_lock_section()) return s;
    s = g_cp_servers[2].cds;
    sid_ = or_null(s.SID);
    upnp_cp_unlock_section();
    return s;
  }
  ScriptedPeer peer_;
  std::string sid_;
};

TEST_F(CpEventingServiceTest, OneServiceSubscribedRenewedRefusedAndUnsubscribed) {
  upnp_cp_server *server = &g_cp_servers[2];
  peer_.answer(200, "SID: uuid:c-1\r\nTIMEOUT: Second-1800\r\n");
  const int32_t before = static_cast<int32_t>(time(nullptr));
  // The same call subscribes or renews: without a stored SID it sends a first SUBSCRIBE, with one
  // it sends a renewal. The later calls in this test are therefore all renewals.
  ASSERT_EQ(upnp_cp_subscribe_server(server, upnp_cp_lock_section, upnp_cp_unlock_section), 0);
  upnp_cp_service s = copy_cds();
  EXPECT_EQ(sid_, "uuid:c-1");
  EXPECT_EQ(s.timeout, 1800);
  EXPECT_GE(s.subscribe_time, before);
  // UINT32_MAX means that no event has been seen yet, so that a first event with SEQ 0 still
  // counts as new.
  EXPECT_EQ(s.last_seq, UINT32_MAX);

  // A renewal refused with 412 leaves everything as it was.
  peer_.answer(412, "");
  EXPECT_EQ(upnp_cp_subscribe_server(server, upnp_cp_lock_section, upnp_cp_unlock_section), 412);
  upnp_cp_service after = copy_cds();
  EXPECT_EQ(sid_, "uuid:c-1");
  EXPECT_EQ(after.timeout, 1800);
  EXPECT_EQ(after.subscribe_time, s.subscribe_time);

  // A renewal granted for ever stores 0; the next renewal asks for 300, and
  // keeps the SID and the last SEQ.
  ASSERT_TRUE(upnp_cp_lock_section());
  // A value that a fresh subscription would overwrite with UINT32_MAX. Finding 7 again after two
  // renewals shows that they leave the event count alone.
  server->cds.last_seq = 7;
  upnp_cp_unlock_section();
  peer_.answer(200, "TIMEOUT: Second-infinite\r\n");
  EXPECT_EQ(upnp_cp_subscribe_server(server, upnp_cp_lock_section, upnp_cp_unlock_section), 0);
  EXPECT_EQ(copy_cds().timeout, 0);
  peer_.answer(200, "TIMEOUT: Second-300\r\n");
  EXPECT_EQ(upnp_cp_subscribe_server(server, upnp_cp_lock_section, upnp_cp_unlock_section), 0);
  after = copy_cds();
  EXPECT_EQ(sid_, "uuid:c-1");
  EXPECT_EQ(after.last_seq, 7u);
  const std::vector<std::string> heads = peer_.heads();
  ASSERT_EQ(heads.size(), 4u);
  // The second request is the renewal that was refused. It asked for the 1800 seconds stored from
  // the first grant.
  EXPECT_NE(heads[1].find("\r\nSID: uuid:c-1\r\nTIMEOUT: Second-1800\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].find("CALLBACK"), std::string::npos);
  EXPECT_NE(heads[3].find("\r\nTIMEOUT: Second-300\r\n"), std::string::npos);

  // Unsubscribing clears the subscription whatever the device answers.
  peer_.answer(500, "");
  EXPECT_EQ(upnp_cp_unsubscribe_server(server, upnp_cp_lock_section, upnp_cp_unlock_section), 500);
  after = copy_cds();
  EXPECT_EQ(sid_, "(null)");
  EXPECT_EQ(after.timeout, 0);
  EXPECT_EQ(after.subscribe_time, 0);
  // The SID is already gone after the first call, so there is nothing to unsubscribe and the
  // arguments count as unusable.
  EXPECT_EQ(upnp_cp_unsubscribe_server(server, upnp_cp_lock_section, upnp_cp_unlock_section), 2);
}

TEST_F(CpEventingServiceTest, ServiceChangedDuringTheExchangeKeepsItsNewState) {
  upnp_cp_server *server = &g_cp_servers[2];
  // The device is described again while the SUBSCRIBE is under way.
  peer_.script([server](int c, const std::string &) {
    if (upnp_cp_lock_section()) {
      upnp_free_impl(server->cds.event_url);
      server->cds.event_url = upnp_strdup_impl("/cds2");
      upnp_cp_unlock_section();
    }
    ScriptedPeer::send_text(c, ScriptedPeer::head_text(200, "SID: uuid:late\r\n"));
  });
  zm_test::LogCapture log(LOG_EVENTING);
  // The exchange itself succeeded, so the result is 0, but the granted SID is not stored: the
  // event URL is no longer the one the request was sent to.
  EXPECT_EQ(upnp_cp_subscribe_server(server, upnp_cp_lock_section, upnp_cp_unlock_section), 0);
  upnp_cp_service s = copy_cds();
  EXPECT_EQ(sid_, "(null)");
  EXPECT_EQ(s.subscribe_time, 0);
  EXPECT_NE(log.text().find("Service info deleted/changed during subscription"), std::string::npos);
}

TEST_F(CpEventingServiceTest, ArgumentsOfTheServiceAndRecordLevels) {
  upnp_cp_service bare = {};
  EXPECT_EQ(upnp_cp_subscribe_service(nullptr, "http://a", "b", nullptr, nullptr), 2);
  EXPECT_EQ(upnp_cp_subscribe_service(&bare, "http://a", nullptr, nullptr, nullptr), 2);
  // A lock function without its unlock function is refused, because the section could never be
  // left again. Passing neither is allowed, and the next call then fails for its missing URL
  // alone.
  EXPECT_EQ(upnp_cp_subscribe_service(&bare, "http://a", "b", upnp_cp_lock_section, nullptr), 2);
  EXPECT_EQ(upnp_cp_subscribe_service(&bare, "http://a", "b", nullptr, nullptr), 2);  // no eventSubURL
  EXPECT_EQ(upnp_cp_unsubscribe_service(&bare, "http://a", nullptr, nullptr), 2);
  EXPECT_EQ(upnp_cp_subscribe_renderer(nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(upnp_cp_unsubscribe_server(nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(upnp_cp_subscribe_server(&g_cp_servers[2], nullptr, upnp_cp_unlock_section), 2);
  // Slot 5 holds no renderer, which gives 3, unlike the 2 for bad arguments.
  EXPECT_EQ(upnp_cp_subscribe_renderer(&g_cp_renderers[5], upnp_cp_lock_section, upnp_cp_unlock_section), 3);
  // None of the calls above got as far as a connection.
  EXPECT_EQ(peer_.count(), 0u);
}

TEST_F(CpEventingServiceTest, RendererResultFromItsTwoServices) {
  // The answer of each service by its path; 0 closes without an answer (7).
  struct Case {
    int line;
    int avt;
    int rcs;
    // One service that succeeds is enough for 0. When both fail, the result is that of the
    // RenderingControl side: 503 for avt and 412 for rcs give 412.
    int32_t rc;
  } cases[] = {
      {__LINE__, 200, 200, 0},
      {__LINE__, 503, 200, 0},
      {__LINE__, 200, 0, 0},
      {__LINE__, 503, 412, 412},
      {__LINE__, 0, 0, 7},
  };
  upnp_cp_renderer *renderer = &g_cp_renderers[1];
  for (const Case &c : cases) {
    peer_.script([&c](int s, const std::string &head) {
      // Both services share one peer, so the path in the request line tells them apart. The
      // compared text has exactly 15 characters, including the blank after /avt.
      const int status = head.compare(0, 15, "SUBSCRIBE /avt ") == 0 ? c.avt : c.rcs;
      if (status) ScriptedPeer::send_text(s, ScriptedPeer::head_text(status, "SID: uuid:r\r\n"));
    });
    EXPECT_EQ(upnp_cp_subscribe_renderer(renderer, upnp_cp_lock_section, upnp_cp_unlock_section), c.rc)
        << "line " << c.line;
    ASSERT_TRUE(upnp_cp_lock_section());
    EXPECT_EQ(renderer->avt.SID != nullptr, c.avt == 200) << "line " << c.line;
    EXPECT_EQ(renderer->rcs.SID != nullptr, c.rcs == 200) << "line " << c.line;
    upnp_cp_unlock_section();
    peer_.answer(200, "");
    // Clears both SIDs before the next row. A SID left over would turn the next SUBSCRIBE into a
    // renewal and would also make the null checks fail.
    upnp_cp_unsubscribe_renderer(renderer, upnp_cp_lock_section, upnp_cp_unlock_section);
  }
}

// ---- NOTIFY ----

std::mutex g_delivered_mutex;
// Each entry reads type/index/service/seq/body. "1/0/4/0/first" is renderer 0, service 4 (avt),
// SEQ 0; service 2 is rcs and 8 is cds. Access needs g_delivered_mutex, because in the engine
// tests deliveries and checks run on different threads.
std::vector<std::string> g_delivered;

int32_t record_delivery(int32_t type, int32_t index, int32_t service, uint32_t seq, const char *body) {
  std::lock_guard<std::mutex> guard(g_delivered_mutex);
  g_delivered.push_back(std::to_string(type) + "/" + std::to_string(index) + "/" + std::to_string(service) + "/" +
                        std::to_string(seq) + "/" + or_null(body));
  return 0;
}

// Returns what was recorded and empties the record in one step under the mutex, so that no
// delivery is lost or seen twice between reading and clearing.
std::vector<std::string> take_delivered() {
  std::lock_guard<std::mutex> guard(g_delivered_mutex);
  std::vector<std::string> out;
  out.swap(g_delivered);
  return out;
}

int g_notification_result = 0;
int g_notifications = 0;
int count_notification(HTTP_request *) {
  ++g_notifications;
  return g_notification_result;
}

class CpEventingNotifyTest : public cp_test::TablesTest {
 protected:
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    upnp_cp_eventing_init();
    // The record is global; this throws away whatever an earlier test left in it.
    take_delivered();
    put_device(1, 0, "uuid:ren", description("MediaRenderer", "uuid:ren", "Telly", ""), UPNP_CP_STATE_VALID,
               "http://127.0.0.1:9000");
    put_device(0, 3, "uuid:srv", description("MediaServer", "uuid:srv", "Shelf", ""), UPNP_CP_STATE_VALID,
               "http://127.0.0.1:9100/dir");
    // A server on another host (an address of the documentation block).
    put_device(0, 5, "uuid:far", description("MediaServer", "uuid:far", "Far", ""), UPNP_CP_STATE_VALID,
               "http://192.0.2.9:9100/dir");
    ASSERT_TRUE(upnp_cp_lock_section());
    subscribed(&g_cp_renderers[0].avt, "uuid:avt");
    subscribed(&g_cp_renderers[0].rcs, "uuid:rcs");
    subscribed(&g_cp_servers[3].cds, "uuid:cds");
    subscribed(&g_cp_servers[5].cds, "uuid:far");
    upnp_cp_unlock_section();
    upnp_cp_register_subscription_callback(record_delivery);
  }
  // The callbacks are taken out before the queue is closed and the tables are cleared, so nothing
  // is delivered to this test while its records are going away.
  void TearDown() override {
    upnp_cp_register_subscription_callback(nullptr);
    upnp_cp_register_notification_callback(nullptr);
    upnp_cp_eventing_exit();
    cp_test::TablesTest::TearDown();
  }
  // Gives a service the state of a granted subscription without any exchange. The caller holds the
  // section lock. The last SEQ starts at UINT32_MAX, so the first event is taken whatever its
  // number.
  static void subscribed(upnp_cp_service *service, const char *sid) {
    service->SID = upnp_strdup_impl(sid);
    service->subscribe_time = 1000;
    service->timeout = 300;
    service->last_seq = UINT32_MAX;
  }
  // Runs the handler on a NOTIFY whose body waits in the stream, as the
  // server leaves it (announced shows a length but sends nothing); the
  // answer's status (0 for none) and the handler's result.
  static std::pair<int, int> notify(const std::string &lines, const char *body, const char *peer = "127.0.0.1",
                                    int64_t announced = -1) {
    zm_test::PairRequest pair;
    HTTP_request *request = pair.get();
    request->method = HTTP_METHOD_NOTIFY;
    strcpy(request->URL, "/");
    // A handler that read a body it should not have would wait for it:
    // the wait ends, and the answer then shows it.
    timeval limit = {2, 0};
    setsockopt(request->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The lines passed in must each end in a line break, since Content-Length or the closing blank
    // line is added straight after them.
    std::string head = "NOTIFY / HTTP/1.1\r\nHOST: 127.0.0.1:9020\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n" + lines;
    if (announced >= 0)
      head += "Content-Length: " + std::to_string(announced) + "\r\n";
    else if (body)
      head += "Content-Length: " + std::to_string(strlen(body)) + "\r\n";
    head += "\r\n";
    snprintf(request->header, sizeof request->header, "%s", head.c_str());
    if (body && announced < 0) {
      // The whole body is sent before the handler runs on this same thread. It therefore has to
      // fit into the socket's buffers, or this send would wait for a reader that has not started.
      EXPECT_EQ(send(pair.peer(), body, strlen(body), 0), static_cast<ssize_t>(strlen(body)));
    }
    snprintf(request->peer_IP, sizeof request->peer_IP, "%s", peer);
    const int rc = upnp_eventing_notify(request);
    // Whatever the outcome, the handler must not leave a body behind in the request.
    EXPECT_EQ(request->body, nullptr);
    const zm_test::RawAnswer answer = pair.take();
    if (answer.status == 200) {
      EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    }
    return {answer.status, rc};
  }
};

// The steps build on each other, as the last SEQ of each service carries over. For avt, 0 is
// taken, a second 0 is dropped as a repeat, and 1 and 2 follow. For cds, the two events refused
// with 413 do not use up SEQ 4, so the largest allowed body still arrives under that number. A
// first event may start anywhere, as the 9 of rcs shows.
TEST_F(CpEventingNotifyTest, WhatIsDeliveredAndWhatIsDropped) {
  const std::string large(UPNP_CP_EVENT_BODY_MAX + 1, 'x');
  const std::string largest(UPNP_CP_EVENT_BODY_MAX, 'y');
  struct Step {
    int line;
    const char *lines;
    const char *body;
    const char *peer;
    int64_t announced;  // a length announced but never sent, or -1
    int status;         // of the answer, 0 for none
    bool closes;        // the handler's result asks to close
    std::vector<std::string> delivered;
  } steps[] = {
      // A SID of ours without SEQ: answered, nothing read or delivered.
      {__LINE__, "SID: uuid:avt\r\n", "no-seq", "127.0.0.1", -1, 200, true, {}},
      // No SID, or one that no subscription holds: refused before the body
      // is read, even when 4 MiB are announced and never come.
      {__LINE__, "SEQ: 0\r\n", "no-sid", "127.0.0.1", -1, 412, true, {}},
      {__LINE__, "SID: uuid:made-up\r\nSEQ: 0\r\n", "", "192.168.7.7", 4 << 20, 412, true, {}},
      {__LINE__, "SID: uuid:avt\r\nSEQ: 0\r\n", "first", "127.0.0.1", -1, 200, false, {"1/0/4/0/first"}},
      {__LINE__, "SID: uuid:avt\r\nSEQ: 0\r\n", "again", "127.0.0.1", -1, 200, false, {}},
      // A valid SID from another host is dropped and does not move the
      // last SEQ, so the device's own SEQ 1 still counts.
      {__LINE__, "SID: uuid:avt\r\nSEQ: 5\r\n", "forged", "192.0.2.7", -1, 200, false, {}},
      {__LINE__, "SID: uuid:avt\r\nSEQ: 1\r\n", "second", "127.0.0.1", -1, 200, false, {"1/0/4/1/second"}},
      // A device on this host may send from any address of this host (a
      // callback on loopback is reached from loopback).
      {__LINE__, "SID: uuid:avt\r\nSEQ: 2\r\n", "third", "127.0.0.2", -1, 200, false, {"1/0/4/2/third"}},
      // A device elsewhere speaks only from its own host, never from this
      // one.
      {__LINE__, "SID: uuid:far\r\nSEQ: 0\r\n", "local", "127.0.0.1", -1, 200, false, {}},
      {__LINE__, "SID: uuid:far\r\nSEQ: 0\r\n", "far", "192.0.2.9", -1, 200, false, {"0/5/8/0/far"}},
      {__LINE__, "SID: uuid:rcs\r\nSEQ: 9\r\n", "volume", "127.0.0.1", -1, 200, false, {"1/0/2/9/volume"}},
      {__LINE__, "SID: uuid:cds\r\nSEQ: 3\r\n", "shelf", "127.0.0.1", -1, 200, false, {"0/3/8/3/shelf"}},
      {__LINE__, "SID: uuid:gone\r\nSEQ: 1\r\n", "unknown", "127.0.0.1", -1, 412, true, {}},
      // A body beyond the bound is refused; one at the bound is taken.
      {__LINE__, "SID: uuid:cds\r\nSEQ: 4\r\n", large.c_str(), "127.0.0.1", -1, 413, true, {}},
      {__LINE__, "SID: uuid:cds\r\nSEQ: 4\r\n", "", "127.0.0.1", static_cast<int64_t>(large.size()), 413, true, {}},
      {__LINE__, "SID: uuid:cds\r\nSEQ: 4\r\n", largest.c_str(), "127.0.0.1", -1, 200, false, {"0/3/8/4/" + largest}},
      // An announced empty body is an event without one.
      {__LINE__, "SID: uuid:cds\r\nSEQ: 5\r\n", "", "127.0.0.1", -1, 200, false, {"0/3/8/5/(null)"}},
      // No body at all: no answer, the connection closes.
      {__LINE__, "SID: uuid:cds\r\nSEQ: 6\r\n", nullptr, "127.0.0.1", -1, 0, true, {}},
  };
  for (const Step &s : steps) {
    const std::pair<int, int> answer = notify(s.lines, s.body, s.peer, s.announced);
    EXPECT_EQ(answer.first, s.status) << "line " << s.line;
    EXPECT_EQ(answer.second, s.closes ? 1 : 0) << "line " << s.line;
    // Handling a NOTIFY only queues the event; this call delivers it. Running it after each step
    // ties every delivery to the step that caused it.
    processSubscriptionEvents();
    EXPECT_EQ(take_delivered(), s.delivered) << "line " << s.line;
  }
  EXPECT_EQ(upnp_cp_queued_events(), 0);
}

// A renderer on an address of one of this host's interfaces whose NOTIFY
// reaches a callback on loopback from loopback (the control point found it
// through its loopback server).
TEST_F(CpEventingNotifyTest, DeviceOnAnInterfaceOfThisHostMaySendFromLoopback) {
  upnp_if_record records[32];
  // The function is given the size of the array in bytes and returns the number of records, which
  // bounds the loop below.
  const int n = get_interface_addresses(records, sizeof records);
  std::string own;
  for (int i = 0; i < n && own.empty(); ++i) {
    char text[INET_ADDRSTRLEN] = "";
    // Addresses that start with 127 are skipped: a device on loopback would match the sender
    // directly and would not show the rule for this host's other addresses.
    if (records[i].address[0] != 127 && inet_ntop(AF_INET, records[i].address, text, sizeof text)) own = text;
  }
  if (own.empty()) GTEST_SKIP() << "this host has no IPv4 address besides loopback";
  put_device(1, 2, "uuid:here", description("MediaRenderer", "uuid:here", "Here", ""), UPNP_CP_STATE_VALID,
             ("http://" + own + ":49494").c_str());
  ASSERT_TRUE(upnp_cp_lock_section());
  subscribed(&g_cp_renderers[2].avt, "uuid:here-avt");
  upnp_cp_unlock_section();
  EXPECT_EQ(notify("SID: uuid:here-avt\r\nSEQ: 0\r\n", "lo", "127.0.0.1").first, 200);
  // The sender is neither the device's address nor one of this host. The answer is 200 all the
  // same, but the event is missing from the deliveries checked below.
  EXPECT_EQ(notify("SID: uuid:here-avt\r\nSEQ: 1\r\n", "far", "192.0.2.7").first, 200);
  processSubscriptionEvents();
  EXPECT_EQ(take_delivered(), std::vector<std::string>{"1/2/4/0/lo"});
}

TEST_F(CpEventingNotifyTest, CallbacksDecideWhatIsQueued) {
  // Without a subscription callback nothing is queued.
  upnp_cp_register_subscription_callback(nullptr);
  EXPECT_EQ(notify("SID: uuid:avt\r\nSEQ: 0\r\n", "x").first, 200);
  EXPECT_EQ(upnp_cp_queued_events(), 0);
  // Unregistering drops what is queued.
  upnp_cp_register_subscription_callback(record_delivery);
  // SEQ 0 is queued although an event with the same number was answered just before, while no
  // callback was registered.
  notify("SID: uuid:avt\r\nSEQ: 0\r\n", "x");
  notify("SID: uuid:avt\r\nSEQ: 1\r\n", "y");
  EXPECT_EQ(upnp_cp_queued_events(), 2);
  upnp_cp_register_subscription_callback(nullptr);
  EXPECT_EQ(upnp_cp_queued_events(), 0);
  upnp_cp_register_subscription_callback(record_delivery);
  // Registering again does not bring back the two dropped events, so there is nothing to deliver.
  processSubscriptionEvents();
  EXPECT_TRUE(take_delivered().empty());
  // The notification callback sees every NOTIFY, refused ones too; its
  // result closes the connection after the 200.
  g_notifications = 0;
  g_notification_result = 1;
  upnp_cp_register_notification_callback(count_notification);
  EXPECT_EQ(notify("SID: uuid:none\r\n", "z"), std::make_pair(412, 1));
  // The handler would normally return 0 for this event and keep the connection. The 1 comes from
  // the notification callback, while the event itself is still answered with 200.
  EXPECT_EQ(notify("SID: uuid:avt\r\nSEQ: 7\r\n", "z"), std::make_pair(200, 1));
  EXPECT_EQ(g_notifications, 2);
  // The result is global and would otherwise close connections in later tests as well.
  g_notification_result = 0;
  processSubscriptionEvents();
  take_delivered();
  // A closed queue (the control point stopping) takes nothing.
  upnp_cp_eventing_exit();
  notify("SID: uuid:avt\r\nSEQ: 0\r\n", "x");
  EXPECT_EQ(upnp_cp_queued_events(), 0);
  // Opens the queue again, so that the TearDown finds the state it expects, and shows that opening
  // it registers the NOTIFY handler.
  upnp_cp_eventing_init();
  EXPECT_TRUE(upnp_http_handler_is_registered(upnp_eventing_notify));
}

// A device under revalidation is not valid, and its events are not
// delivered; but they are answered 200, since a device that is refused an
// event drops the subscription for good.
TEST_F(CpEventingNotifyTest, EventsOfADeviceUnderRevalidationAreAnswered) {
  // Only the state differs from the renderers in SetUp: the SID, the sender and the SEQ would all
  // allow the delivery.
  put_device(1, 5, "uuid:reval", description("MediaRenderer", "uuid:reval", "Den", ""), UPNP_CP_STATE_REVALIDATING,
             "http://127.0.0.1:9010");
  ASSERT_TRUE(upnp_cp_lock_section());
  subscribed(&g_cp_renderers[5].avt, "uuid:reval-avt");
  upnp_cp_unlock_section();
  EXPECT_EQ(notify("SID: uuid:reval-avt\r\nSEQ: 0\r\n", "x"), std::make_pair(200, 0));
  processSubscriptionEvents();
  EXPECT_TRUE(take_delivered().empty());
}

TEST_F(CpEventingNotifyTest, QueuedBodiesAreBoundedInBytes) {
  zm_test::LogCapture log(LOG_EVENTING);
  // Bodies at the bound: the queue keeps the newest that fit its bytes.
  const std::string body(UPNP_CP_EVENT_BODY_MAX, 'b');
  // The whole number of largest bodies that fit the byte bound. Five more are sent, so SEQ 0 to 4
  // are pushed out, the last drop logged is number 4 and the first delivery is number 5.
  const int32_t fit = static_cast<int32_t>(UPNP_CP_EVENT_QUEUE_BYTES / body.size());
  for (int32_t i = 0; i < fit + 5; ++i)
    EXPECT_EQ(notify("SID: uuid:avt\r\nSEQ: " + std::to_string(i) + "\r\n", body.c_str()).first, 200) << i;
  EXPECT_EQ(upnp_cp_queued_events(), fit);
  EXPECT_NE(log.text().find("event queue full, dropping event uuid:avt:4 from 127.0.0.1"), std::string::npos);
  processSubscriptionEvents();
  const std::vector<std::string> delivered = take_delivered();
  ASSERT_EQ(delivered.size(), static_cast<size_t>(fit));
  EXPECT_EQ(delivered.front(), "1/0/4/5/" + body);
}

TEST_F(CpEventingNotifyTest, AFloodDropsTheOldestEvents) {
  zm_test::LogCapture log(LOG_EVENTING);
  // 44 events more than the queue holds. Their bodies are tiny, so here the bound on the number of
  // events applies and not the one on bytes. SEQ 0 to 43 are dropped and 44 is the oldest one
  // left.
  const int32_t sent = UPNP_CP_EVENT_QUEUE_MAX + 44;
  for (int32_t i = 0; i < sent; ++i)
    notify("SID: uuid:avt\r\nSEQ: " + std::to_string(i) + "\r\n", ("e" + std::to_string(i)).c_str());
  EXPECT_EQ(upnp_cp_queued_events(), UPNP_CP_EVENT_QUEUE_MAX);
  EXPECT_NE(log.text().find("event queue full, dropping event uuid:avt:43 from 127.0.0.1"), std::string::npos);
  processSubscriptionEvents();
  const std::vector<std::string> delivered = take_delivered();
  ASSERT_EQ(delivered.size(), static_cast<size_t>(UPNP_CP_EVENT_QUEUE_MAX));
  EXPECT_EQ(delivered.front(), "1/0/4/44/e44");
  // The newest event has to survive, which shows that the queue makes room at its old end instead
  // of turning the newcomer away.
  EXPECT_EQ(delivered.back(), "1/0/4/" + std::to_string(sent - 1) + "/e" + std::to_string(sent - 1));
}

// ---- The engine ----

// Sends one NOTIFY from the address from to the control point's server;
// the answer's status, 0 without one.
int send_notify(const char *from, int port, const std::string &sid, uint32_t seq, const std::string &body) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  // Binding to the wanted address with port 0 fixes the source address the server will see, while
  // the system picks the port. A local failure returns -1, which differs from the 0 for a missing
  // answer.
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The address structure is used again, now for the destination; the source was already fixed by
  // the bind.
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval t = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  const std::string request = "NOTIFY / HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCONTENT-TYPE: text/xml\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + sid +
                              "\r\nSEQ: " + std::to_string(seq) + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string answer = ScriptedPeer::read_some(s, 4096, 10);
  close(s);
  // The status number starts at character 9, right behind "HTTP/1.1 ".
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : 0;
}

// Starts the control point with the delivery recorder as its callback;
// the port of its HTTP server.
int start_control_point(zm_test::Checks *checks) {
  upnp_mem_init();
  upnp_ini_file_init();
  cp_test::create_controller_settings();
  // Memory and settings have to be ready before the control point starts. The port can only be
  // read afterwards, because the server gets it during this call.
  checks->expect(upnp_control_init() == 0, __LINE__, "init");
  upnp_cp_register_subscription_callback(record_delivery);
  take_delivered();
  const HTTP_server *server = upnp_server_get_interface(0);
  const int cp_port = server ? server->http_port : 0;
  checks->expect(cp_port > 0, __LINE__, "control point's HTTP port");
  return cp_port;
}

TEST(CpEventingEngine, AutoSubscriptionRenewsRecoversDeliversAndUnsubscribes) {
  // The test body runs in a network namespace of its own and reports through a string: checks
  // gathers the failures, and an empty result means success. A host that cannot provide a
  // namespace skips the test.
  const zm_test::NetnsOutcome outcome = zm_test::run_in_netns([]() -> std::string {
    zm_test::Checks checks;
    const int cp_port = start_control_point(&checks);

    // The device: grants 20 s, refuses its first renewal with 412, then
    // takes a fresh subscription.
    std::atomic<int> renewals{0}, fresh{0};
    std::vector<uint64_t> times;
    std::mutex times_mutex;
    {
      ScriptedPeer peer;
      peer.script([&](int c, const std::string &head) {
        {
          std::lock_guard<std::mutex> g(times_mutex);
          times.push_back(getSystemTime());
        }
        // Three kinds of request reach the peer. UNSUBSCRIBE is known by its method, a first
        // SUBSCRIBE by its CALLBACK line, and what remains is a renewal.
        if (head.compare(0, 12, "UNSUBSCRIBE ") == 0) {
          ScriptedPeer::send_text(c, ScriptedPeer::head_text(200, ""));
        } else if (head.find("\r\nCALLBACK: ") != std::string::npos) {
          // Numbers the grants, so that the SID shows which subscription is in force: uuid:grant-1
          // is the one whose renewal is refused, uuid:grant-2 the one that replaces it.
          const int n = ++fresh;
          ScriptedPeer::send_text(
              c, ScriptedPeer::head_text(200, "SID: uuid:grant-" + std::to_string(n) + "\r\nTIMEOUT: Second-20\r\n"));
        } else {
          // Only the first renewal is refused. Later ones are granted, so uuid:grant-2 stays valid
          // however long the rest of the test takes.
          ScriptedPeer::send_text(c, ScriptedPeer::head_text(++renewals == 1 ? 412 : 200, "TIMEOUT: Second-20\r\n"));
        }
      });
      put_device(0, 4, "uuid:srv", description("MediaServer", "uuid:srv", "Shelf", ""), UPNP_CP_STATE_VALID,
                 peer.base().c_str());
      const std::string callback = "127.0.0.1:" + std::to_string(cp_port);
      if (upnp_cp_lock_section()) {
        g_cp_servers[4].cds.event_url = upnp_strdup_impl("/evt");
        g_cp_servers[4].device.callback = upnp_strdup_impl(callback.c_str());
        upnp_cp_unlock_section();
      }
      checks.expect(upnp_control_enable_auto_subscription(4, 1, 0) == 0, __LINE__, "enable");
      checks.expect(zm_test::wait_until([&] { return peer.count() >= 1; }, 20), __LINE__, "SUBSCRIBE");
      checks.expect(zm_test::wait_until([&] { return peer.count() >= 2; }, 30), __LINE__, "renewal");
      // Four requests in all: the SUBSCRIBE, the refused renewal, the UNSUBSCRIBE of the old SID
      // and the new SUBSCRIBE.
      checks.expect(zm_test::wait_until([&] { return peer.count() >= 4; }, 20), __LINE__, "fresh subscription");
      std::vector<std::string> heads = peer.heads();
      // The waits above only record a failure and do not stop the test, so the number of requests
      // is checked again before they are indexed.
      if (heads.size() >= 4) {
        checks.expect(heads[0].find("CALLBACK: <http://" + callback + "/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300") !=
                          std::string::npos,
                      __LINE__, "subscribe: " + heads[0]);
        checks.expect(heads[1].find("\r\nSID: uuid:grant-1\r\nTIMEOUT: Second-20\r\n") != std::string::npos &&
                          heads[1].find("CALLBACK") == std::string::npos,
                      __LINE__, "renewal: " + heads[1]);
        checks.expect(heads[2].compare(0, 16, "UNSUBSCRIBE /evt") == 0, __LINE__, "unsubscribe after 412: " + heads[2]);
        checks.expect(heads[3].find("\r\nCALLBACK: ") != std::string::npos, __LINE__, "fresh: " + heads[3]);
        std::lock_guard<std::mutex> g(times_mutex);
        const uint64_t gap = times[1] - times[0];
        // Not before half the grant: the stub notes the first request before
        // it answers, and the renewal point counts from the answer (in whole
        // seconds, hence the margin). How late a loaded machine renews is not
        // the test's to bound.
        checks.expect(gap >= 8000, __LINE__, "renewed after " + std::to_string(gap) + " ms");
      }
      // The peer counts the fourth request before the control point has read its answer, so the
      // new SID may not be stored yet and has to be polled for under the lock.
      checks.expect(zm_test::wait_until(
                        [] {
                          if (!upnp_cp_lock_section()) return false;
                          const bool ok = g_cp_servers[4].device.auto_subscribe == 1 && g_cp_servers[4].cds.SID &&
                                          strcmp(g_cp_servers[4].cds.SID, "uuid:grant-2") == 0;
                          upnp_cp_unlock_section();
                          return ok;
                        },
                        20),
                    __LINE__, "fresh SID stored, still auto-subscribed");

      // Events over the control point's own server from the device (on
      // this host) reach the callback from either address of this host;
      // the unit table above holds the senders of other hosts.
      checks.expect(send_notify("127.0.0.2", cp_port, "uuid:grant-2", 0, "other") == 200, __LINE__, "other answered");
      checks.expect(send_notify("127.0.0.1", cp_port, "uuid:grant-2", 1, "real") == 200, __LINE__, "real answered");
      std::vector<std::string> delivered;
      checks.expect(zm_test::wait_until([&] {
                      // Each call empties the record, and the two events may arrive in different
                      // polls, so they are collected here until both are present.
                      for (const std::string &d : take_delivered()) delivered.push_back(d);
                      return delivered.size() >= 2;
                    }, 20),
                    __LINE__, "delivered");
      std::string seen;
      for (const std::string &d : delivered) seen += d + " ";
      checks.expect(delivered == std::vector<std::string>{"0/4/8/0/other", "0/4/8/1/real"}, __LINE__,
                    "deliveries: " + seen);

      // Taken before the exit so that exactly one further request, the UNSUBSCRIBE for the current
      // SID, can be demanded afterwards.
      const size_t before_exit = peer.count();
      upnp_cp_register_subscription_callback(nullptr);
      // The control point stops while the peer still exists, since its last request needs
      // something to answer it.
      upnp_control_exit();
      zm_test::wait_until([&] { return peer.count() > before_exit; }, 10);
      heads = peer.heads();
      checks.expect(heads.size() == before_exit + 1 && heads.back().compare(0, 16, "UNSUBSCRIBE /evt") == 0 &&
                        heads.back().find("SID: uuid:grant-2") != std::string::npos,
                    __LINE__, "UNSUBSCRIBE at exit");
    }
    upnp_ini_file_release();
    return checks.result();
  }, 240);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// A device may send its first event before the control point has read the
// answer that grants the SID. The NOTIFY of such an event waits for the
// subscription under way instead of being refused as a stranger's: here
// the device answers the SUBSCRIBE only once the control point has begun
// to handle the event (its header is in the log).
TEST(CpEventingEngine, AFirstEventSentBeforeTheGrantIsKept) {
  const zm_test::NetnsOutcome outcome = zm_test::run_in_netns([]() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    // Capturing starts before the control point does, because the peer's script below waits for a
    // line in this log.
    zm_test::LogCapture log(LOG_EVENTING);
    const int cp_port = start_control_point(&checks);
    // -1 means that the sender thread has not finished yet; a real status or 0 replaces it.
    std::atomic<int> early_status{-1};
    std::thread sender;
    {
      ScriptedPeer peer;
      peer.script([&](int c, const std::string &head) {
        if (head.find("\r\nCALLBACK: ") == std::string::npos) {
          ScriptedPeer::send_text(c, ScriptedPeer::head_text(200, ""));
          return;
        }
        // The event goes out on a thread of its own, since its answer comes only after the
        // SUBSCRIBE has been answered. Sent from here directly, it would hold up the very grant it
        // is waiting for.
        sender = std::thread([&] { early_status = send_notify("127.0.0.1", cp_port, "uuid:early", 0, "early"); });
        zm_test::wait_until(
            [&] { return log.text().find("CP Notification Header:\nNOTIFY / HTTP/1.1") != std::string::npos; }, 20);
        ScriptedPeer::send_text(c, ScriptedPeer::head_text(200, "SID: uuid:early\r\nTIMEOUT: Second-300\r\n"));
      });
      put_device(0, 2, "uuid:srv", description("MediaServer", "uuid:srv", "Shelf", ""), UPNP_CP_STATE_VALID,
                 peer.base().c_str());
      if (upnp_cp_lock_section()) {
        g_cp_servers[2].cds.event_url = upnp_strdup_impl("/evt");
        g_cp_servers[2].device.callback = upnp_strdup_impl(("127.0.0.1:" + std::to_string(cp_port)).c_str());
        upnp_cp_unlock_section();
      }
      checks.expect(upnp_control_enable_auto_subscription(2, 1, 0) == 0, __LINE__, "enable");
      checks.expect(zm_test::wait_until([&] { return early_status.load() >= 0; }, 40), __LINE__, "event answered");
      checks.expect(early_status.load() == 200, __LINE__, "early event status " + std::to_string(early_status.load()));
      // Looks at the record without emptying it, so that the comparison below still finds the
      // event.
      checks.expect(zm_test::wait_until([] {
                      std::lock_guard<std::mutex> guard(g_delivered_mutex);
                      return !g_delivered.empty();
                    }, 20),
                    __LINE__, "delivered");
      checks.expect(take_delivered() == std::vector<std::string>{"0/2/8/0/early"}, __LINE__, "the early event: " + log.text());
      // The thread exists only if a SUBSCRIBE arrived. Once started it has to be joined, because
      // destroying a running std::thread ends the program, and it also uses variables of this
      // function.
      if (sender.joinable()) sender.join();
      upnp_cp_register_subscription_callback(nullptr);
      upnp_control_exit();
    }
    upnp_ini_file_release();
    return checks.result();
  }, 120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
