// The published renderer's eventing: LastChange entry texts, the queues,
// subscriptions and NOTIFY delivery.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_listener.h"
#include "renderer_test_hooks.h"
#include "upnp_mem.h"
#include "upnp_renderer_eventing.h"
#include "upnp_renderer_lastchange.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "zm_test_mem.h"
#include "zm_test_pair_request.h"
#include "zm_test_util.h"

namespace {

namespace ev = upnp_renderer;

class RendererLastChangeEntry : public zm_test::MemCheckedTest {};

std::string take_string(upnp_string *text) {
  if (!text) return "<null>";
  std::string s = text->data ? text->data : "";
  upnp_string_free(text);
  return s;
}

TEST_F(RendererLastChangeEntry, EntriesAndAttributes) {
  struct Case {
    int line;
    const char *name;
    const char *value;
    int escape;
    int close;
    const char *expected;
  };
  const Case cases[] = {
      {__LINE__, "Volume", "40", 0, 1, "&lt;Volume val=&quot;40&quot;/&gt;"},
      {__LINE__, "InstanceID", "0", 0, 0, "&lt;InstanceID val=&quot;0&quot;"},
      {__LINE__, "CurrentTrackMetaData", "", 1, 1, "&lt;CurrentTrackMetaData val=&quot;&quot;/&gt;"},
      {__LINE__, "CurrentTrackMetaData", nullptr, 1, 1, "&lt;CurrentTrackMetaData val=&quot;&quot;/&gt;"},
      // A value inside the escaped LastChange text is escaped twice.
      {__LINE__, "AVTransportURI", "http://h/a?b=1&c=<2>", 1, 1,
       "&lt;AVTransportURI val=&quot;http://h/a?b=1&amp;amp;c=&amp;lt;2&amp;gt;&quot;/&gt;"},
      {__LINE__, "TransportStatus", "a&b", 0, 1, "&lt;TransportStatus val=&quot;a&b&quot;/&gt;"},
      {__LINE__, "", "x", 0, 1, ""},
      {__LINE__, nullptr, "x", 0, 1, ""},
  };
  for (const Case &c : cases) {
    upnp_string *text = upnp_string_create("", 64);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(take_string(ev::upnp_eventing_create_lastchange_entry(text, c.name, c.value, c.escape, c.close)),
              c.expected)
        << "line " << c.line;
  }

  // A second attribute closes the entry; an empty attribute name adds nothing.
  upnp_string *text = ev::upnp_eventing_create_lastchange_int_entry(nullptr, "VolumeDB", -12, 0);
  text = ev::upnp_eventing_add_to_lastchange_entry(text, "", "x", 0, 0);
  text = ev::upnp_eventing_add_to_lastchange_entry(text, "channel", "Master", 0, 1);
  EXPECT_EQ(take_string(text), "&lt;VolumeDB val=&quot;-12&quot; channel=&quot;Master&quot;/&gt;");
  EXPECT_EQ(take_string(ev::upnp_eventing_create_lastchange_uint_entry(nullptr, "Mute", 4294967295u, 1)),
            "&lt;Mute val=&quot;4294967295&quot;/&gt;");
  EXPECT_EQ(take_string(ev::upnp_eventing_create_lastchange_notimpl_entry(nullptr, "RecordMediumWriteStatus", 1)),
            "&lt;RecordMediumWriteStatus val=&quot;NOT_IMPLEMENTED&quot;/&gt;");
}

TEST_F(RendererLastChangeEntry, OutOfMemoryGivesNoCutEntry) {
  // Whatever allocation fails, the result is the whole entry or nothing.
  const std::string whole = "x&lt;AVTransportURI val=&quot;a&amp;amp;b&quot;/&gt;";
  for (int32_t n = 0; n < 12; ++n) {
    upnp_string *text = upnp_string_create("x", 2);
    ASSERT_NE(text, nullptr);
    upnp_mem_fail_after(n);
    text = ev::upnp_eventing_create_lastchange_entry(text, "AVTransportURI", "a&b", 1, 1);
    upnp_mem_fail_after(-1);
    const std::string got = take_string(text);
    EXPECT_TRUE(got == whole || got == "<null>") << "after " << n << ": " << got;
  }
}

// ---- Subscriptions and NOTIFY delivery ----

// The box has no 64-bit atomics: the clock sits behind a lock.
std::mutex g_test_clock_mutex;
uint64_t g_test_clock_ms = 0;
uint64_t test_clock() {
  std::lock_guard<std::mutex> guard(g_test_clock_mutex);
  return g_test_clock_ms;
}
void set_test_clock(uint64_t ms) {
  std::lock_guard<std::mutex> guard(g_test_clock_mutex);
  g_test_clock_ms = ms;
}
void advance_test_clock(uint64_t ms) {
  std::lock_guard<std::mutex> guard(g_test_clock_mutex);
  g_test_clock_ms += ms;
}

const char *const k_ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Eventing running with the LastChange thread (the servers' run flag 1),
// on a clock the test moves.
class RendererEventing : public zm_test::MemCheckedTest {
 protected:
  void SetUp() override {
    zm_test::MemCheckedTest::SetUp();
    saved_running_ = g_server_running.load();
    g_server_running.store(1);
    set_test_clock(1000000);
    ev::upnp_eventing_set_clock(test_clock);
    ev::upnp_eventing_init();
  }
  void TearDown() override {
    ev::upnp_eventing_stop();
    ev::upnp_eventing_set_clock(nullptr);
    g_server_running.store(saved_running_);
    zm_test::MemCheckedTest::TearDown();
  }

  // Sends one request through handler and returns the answer on the wire.
  // peer: the address the request comes from; null: 127.0.0.1.
  zm_test::RawAnswer request(int (*handler)(HTTP_request *), const char *url, const std::string &header,
                             int *result = nullptr, const char *peer = nullptr) {
    zm_test::PairRequest pair;
    HTTP_request *r = pair.get();
    if (peer) snprintf(r->peer_IP, sizeof r->peer_IP, "%s", peer);
    r->method = handler == ev::upnp_eventing_unsubscribe ? HTTP_METHOD_UNSUBSCRIBE : HTTP_METHOD_SUBSCRIBE;
    snprintf(r->URL, sizeof r->URL, "%s", url);
    snprintf(r->header, sizeof r->header, "%s", header.c_str());
    const int rc = handler(r);
    if (result) *result = rc;
    return pair.take();
  }

  zm_test::RawAnswer subscribe(const char *url, const std::string &callback, const char *timeout = nullptr,
                               int *result = nullptr) {
    std::string header = std::string("SUBSCRIBE ") + url + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n";
    if (!callback.empty()) header += "CALLBACK: " + callback + "\r\n";
    header += "NT: upnp:event\r\n";
    if (timeout) header += std::string("TIMEOUT: ") + timeout + "\r\n";
    header += "\r\n";
    return request(ev::upnp_eventing_subscribe, url, header, result);
  }

  static std::string sid_of(const zm_test::RawAnswer &answer) {
    std::string sid = answer.header("SID");
    return sid.compare(0, 5, "uuid:") == 0 ? sid.substr(5) : sid;
  }

  static std::string url_of(int port) { return "<http://127.0.0.1:" + std::to_string(port) + "/event>"; }
  static std::string url_at(const std::string &address, int port) {
    return "<http://" + address + ":" + std::to_string(port) + "/event>";
  }

  // A SUBSCRIBE from another host of the loopback network.
  zm_test::RawAnswer subscribe_as(const std::string &peer, const char *url, const std::string &callback,
                                  const char *timeout) {
    std::string header = std::string("SUBSCRIBE ") + url + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: " + callback +
                         "\r\nNT: upnp:event\r\n";
    if (timeout) header += std::string("TIMEOUT: ") + timeout + "\r\n";
    header += "\r\n";
    return request(ev::upnp_eventing_subscribe, url, header, nullptr, peer.c_str());
  }

  // Another host of the loopback network (127.0.0.2 for 0, and so on) with
  // a listener that answers every NOTIFY.
  struct OtherHost {
    std::string address;
    std::unique_ptr<zm_test::LoopbackListener> listener;
  };
  static OtherHost other_host(int i) {
    OtherHost host{"127.0.0." + std::to_string(2 + i), nullptr};
    zm_test::ListenerOptions options{k_ok_reply};
    options.address = host.address.c_str();
    host.listener = std::make_unique<zm_test::LoopbackListener>(options);
    return host;
  }
  // A SUBSCRIBE from that host, with its listener as the callback.
  zm_test::RawAnswer subscribe_from(const OtherHost &host, const char *url, const char *timeout) {
    return subscribe_as(host.address, url, url_at(host.address, host.listener->port()), timeout);
  }

  // The status of a renewal by 127.0.0.1 of its RenderingControl
  // subscription sid.
  int renewal_status(const std::string &sid) {
    const std::string renewal = "SUBSCRIBE /RenderingControl/Event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: uuid:" + sid +
                                "\r\nTIMEOUT: Second-300\r\n\r\n";
    return request(ev::upnp_eventing_subscribe, "/RenderingControl/Event", renewal).status;
  }

  int saved_running_ = 0;
};

// The LastChange body of the service named name with the entries of
// instance 0.
std::string lastchange(const char *name, const std::string &entries) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
                     "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>&lt;Event "
                     "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/") +
         name + "/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;" + entries +
         "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>";
}

TEST_F(RendererEventing, SubscriptionAnswerAndCompleteFirstNotify) {
  zm_test::ListenerOptions options;
  options.reply = k_ok_reply;
  zm_test::LoopbackListener listener(options);
  const zm_test::RawAnswer answer = subscribe("/RenderingControl/Event", url_of(listener.port()), "Second-1800");
  ASSERT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.header("TIMEOUT"), "Second-1800");
  EXPECT_EQ(answer.header("SERVER"), "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0, ZavrelMedia UPnP SDK/1.1");
  EXPECT_EQ(answer.header("Content-Length"), "0");
  EXPECT_FALSE(answer.header("DATE").empty());
  const std::string sid = sid_of(answer);
  // Five groups, the last one the granted time-out.
  int groups = 1;
  for (char c : sid) groups += c == '-';
  EXPECT_EQ(groups, 5) << sid;
  ASSERT_GT(sid.size(), 9u);
  EXPECT_EQ(sid.substr(sid.size() - 9), "-00000708");

  // The initial event comes by itself, with every RenderingControl entry.
  ASSERT_TRUE(listener.wait_for(1, 5000));
  const zm_test::RecordedRequest notify = listener.requests()[0];
  EXPECT_EQ(notify.request_line(), "NOTIFY /event HTTP/1.1");
  EXPECT_EQ(notify.header("HOST"), "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(notify.header("SEQ"), "0");
  EXPECT_EQ(notify.header("SID"), "uuid:" + sid);
  EXPECT_EQ(notify.header("NT"), "upnp:event");
  EXPECT_EQ(notify.header("NTS"), "upnp:propchange");
  EXPECT_EQ(notify.header("CONTENT-TYPE"), "text/xml; charset=\"UTF-8\"");
  EXPECT_EQ(notify.header("CONTENT-LENGTH"), std::to_string(notify.body.size()));
  const std::string empty = lastchange("RCS", "");
  const size_t entries_at = empty.find("&lt;/InstanceID&gt;");
  ASSERT_EQ(notify.body.compare(0, entries_at, empty, 0, entries_at), 0) << notify.body;
  ASSERT_GT(notify.body.size(), empty.size());
  EXPECT_EQ(notify.body.substr(notify.body.size() - (empty.size() - entries_at)), empty.substr(entries_at));
  size_t at = 0;
  for (const char *name : {"&lt;Brightness val=", "&lt;Contrast val=", "&lt;Loudness val=",
                           "&lt;Volume val=", "&lt;VolumeDB val=", "&lt;Mute val="}) {
    const size_t found = notify.body.find(name, at);
    EXPECT_NE(found, std::string::npos) << name << " in order in " << notify.body;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(ev::upnp_eventing_client_count(), 1);
}

TEST_F(RendererEventing, GrantedTimeouts) {
  struct Case {
    int line;
    const char *timeout;  // null: no TIMEOUT header
    const char *granted;
    const char *sid_end;
  };
  const Case cases[] = {
      {__LINE__, "Second-1800", "Second-1800", "00000708"},
      {__LINE__, "Second-60", "Second-300", "0000012c"},
      {__LINE__, "Second-infinite", "Second-300", "0000012c"},
      {__LINE__, nullptr, "Second-300", "0000012c"},
      {__LINE__, "Second-600", "Second-600", "00000258"},
      // Stale subscribers must not keep the few entries for ever.
      {__LINE__, "Second-86400", "Second-1800", "00000708"},
  };
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  // Two of each service: a host holds three of one service at most.
  const char *const urls[] = {"/AVTransport/Event", "/RenderingControl/Event", "/ConnectionManager/Event"};
  size_t n = 0;
  for (const Case &c : cases) {
    const zm_test::RawAnswer answer = subscribe(urls[n++ % std::size(urls)], url_of(listener.port()), c.timeout);
    ASSERT_EQ(answer.status, 200) << "line " << c.line;
    EXPECT_EQ(answer.header("TIMEOUT"), c.granted) << "line " << c.line;
    const std::string sid = sid_of(answer);
    EXPECT_EQ(sid.substr(sid.size() - 8), c.sid_end) << "line " << c.line;
  }
  EXPECT_EQ(ev::upnp_eventing_client_count(), static_cast<int>(std::size(cases)));
}

TEST_F(RendererEventing, RefusedSubscriptions) {
  struct Case {
    int line;
    const char *url;
    std::string callback;  // empty: no CALLBACK header
    int status;
  };
  const std::string own = "<http://127.0.0.1:9/event>";
  const Case cases[] = {
      {__LINE__, "/ContentDirectory/Event", own, 412},
      {__LINE__, "/AVTransport/Event", "", 412},
      {__LINE__, "/AVTransport/Event", "http://127.0.0.1:9/event", 412},
      // Events go only to the subscriber's own address.
      {__LINE__, "/AVTransport/Event", "<http://10.9.8.7:9/event>", 412},
      {__LINE__, "/RenderingControl/Event", "<http://127.0.0.2:9/event>", 412},
      {__LINE__, "/RenderingControl/Event", "<http://localhost:9/event>", 412},
      {__LINE__, "/RenderingControl/Event", "<ftp://127.0.0.1/event>", 412},
  };
  for (const Case &c : cases) {
    const zm_test::RawAnswer answer = subscribe(c.url, c.callback);
    EXPECT_EQ(answer.status, c.status) << "line " << c.line << "\n" << answer.head;
  }
  EXPECT_EQ(ev::upnp_eventing_client_count(), 0);

  // Each service by its URL; a foreign URL beside the own one is dropped.
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  for (const char *url : {"/ConnectionManager/Event", "/AVTransport/Event", "/RenderingControl/Event"}) {
    const zm_test::RawAnswer answer =
        subscribe(url, "<http://10.9.8.7:9/event>" + url_of(listener.port()), "Second-300");
    EXPECT_EQ(answer.status, 200) << url << "\n" << answer.head;
  }
  ASSERT_TRUE(listener.wait_for(3, 5000));
  for (const zm_test::RecordedRequest &notify : listener.requests()) EXPECT_EQ(notify.header("SEQ"), "0");
}

TEST_F(RendererEventing, RenewalAndUnsubscribe) {
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  const std::string sid = sid_of(subscribe("/AVTransport/Event", url_of(listener.port()), "Second-300"));
  ASSERT_FALSE(sid.empty());
  const std::string renewal = "SUBSCRIBE /AVTransport/Event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: uuid:" + sid +
                              "\r\nTIMEOUT: Second-600\r\n";
  struct Case {
    int line;
    std::string header;
    int status;
    const char *timeout;
    const char *peer = nullptr;  // null: the subscriber
  };
  const Case cases[] = {
      // Only the subscriber may renew: the SID alone is guessable.
      {__LINE__, renewal + "\r\n", 412, nullptr, "127.0.0.2"},
      {__LINE__, renewal + "\r\n", 412, nullptr, "10.9.8.7"},
      {__LINE__, renewal + "\r\n", 200, "Second-600"},
      // An upper-case USER-AGENT ends in "NT:" but is no NT header.
      {__LINE__, renewal + "USER-AGENT: Test/1.0\r\n\r\n", 200, "Second-600"},
      {__LINE__, renewal + "NT: upnp:event\r\n\r\n", 400, nullptr},
      {__LINE__, "SUBSCRIBE /AVTransport/Event HTTP/1.1\r\nSID: uuid:00000000-0101-02030405-0006-0000012c\r\n\r\n",
       412, nullptr},
      {__LINE__, "SUBSCRIBE /AVTransport/Event HTTP/1.1\r\nSID: " + sid + "\r\n\r\n", 412, nullptr},
      {__LINE__, "SUBSCRIBE /AVTransport/Event HTTP/1.1\r\nSID: uuid:" + sid + "\r\nTIMEOUT: Second-99999\r\n\r\n",
       200, "Second-1800"},
  };
  for (const Case &c : cases) {
    const zm_test::RawAnswer answer =
        request(ev::upnp_eventing_subscribe, "/AVTransport/Event", c.header, nullptr, c.peer);
    EXPECT_EQ(answer.status, c.status) << "line " << c.line << "\n" << answer.head;
    if (c.status != 200) continue;
    EXPECT_EQ(answer.header("SID"), "uuid:" + sid) << "line " << c.line;
    EXPECT_EQ(answer.header("TIMEOUT"), c.timeout) << "line " << c.line;
  }

  const std::string unsubscribe = "UNSUBSCRIBE /AVTransport/Event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: uuid:" + sid +
                                  "\r\n\r\n";
  // Another host cannot end it either.
  for (const char *other : {"127.0.0.2", "10.9.8.7"})
    EXPECT_EQ(request(ev::upnp_eventing_unsubscribe, "/AVTransport/Event", unsubscribe, nullptr, other).status, 412)
        << other;
  EXPECT_EQ(ev::upnp_eventing_client_count(), 1);
  EXPECT_EQ(request(ev::upnp_eventing_unsubscribe, "/AVTransport/Event", unsubscribe).status, 200);
  EXPECT_EQ(ev::upnp_eventing_client_count(), 0);
  EXPECT_EQ(request(ev::upnp_eventing_unsubscribe, "/AVTransport/Event", unsubscribe).status, 412);
  EXPECT_EQ(request(ev::upnp_eventing_unsubscribe, "/AVTransport/Event", "UNSUBSCRIBE / HTTP/1.1\r\n\r\n").status,
            412);
  EXPECT_EQ(request(ev::upnp_eventing_subscribe, "/AVTransport/Event", renewal + "\r\n").status, 412);
}

// Twenty hosts of one subscription each fill the table; a twenty-first
// host holds no more than any of them, so none gives way to it.
TEST_F(RendererEventing, TwentySubscribersThenRoomAfterExpiry) {
  const int hosts = ev::UPNP_RENDERER_EVENT_CLIENTS + 1;
  std::vector<OtherHost> others;
  for (int i = 0; i < hosts; ++i) others.push_back(other_host(i));
  for (int i = 0; i < ev::UPNP_RENDERER_EVENT_CLIENTS; ++i)
    ASSERT_EQ(subscribe_from(others[static_cast<size_t>(i)], "/RenderingControl/Event",
                             i < 10 ? "Second-300" : "Second-1800")
                  .status,
              200)
        << i;
  const zm_test::RawAnswer full = subscribe_from(others.back(), "/RenderingControl/Event", nullptr);
  EXPECT_EQ(full.status, 500);
  EXPECT_TRUE(full.body.empty());
  // The first ten run out; the sweep at the next SUBSCRIBE frees them.
  advance_test_clock(301 * 1000);
  EXPECT_EQ(subscribe_from(others.back(), "/RenderingControl/Event", nullptr).status, 200);
  EXPECT_EQ(ev::upnp_eventing_client_count(), 11);
}

// One host holds three subscriptions of a service at most: its next one
// replaces its oldest, and the others' stay. A host that holds many gives
// way to one that holds none in a full table.
TEST_F(RendererEventing, SubscriptionsPerHostAndService) {
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  std::vector<std::string> sids;
  for (int i = 0; i < 5; ++i) {
    const zm_test::RawAnswer answer = subscribe("/RenderingControl/Event", url_of(listener.port()), "Second-300");
    ASSERT_EQ(answer.status, 200) << i;
    sids.push_back(sid_of(answer));
  }
  EXPECT_EQ(ev::upnp_eventing_client_count(), ev::UPNP_RENDERER_EVENT_MAX_PER_HOST);
  for (size_t i = 0; i < sids.size(); ++i)
    EXPECT_EQ(renewal_status(sids[i]), i < 2 ? 412 : 200) << "subscription " << i;
  // The other services have shares of their own.
  for (const char *url : {"/AVTransport/Event", "/ConnectionManager/Event"})
    for (int i = 0; i < 4; ++i) ASSERT_EQ(subscribe(url, url_of(listener.port())).status, 200) << url;
  EXPECT_EQ(ev::upnp_eventing_client_count(), 3 * ev::UPNP_RENDERER_EVENT_MAX_PER_HOST);

  // Eleven more hosts fill the table; a twelfth takes the oldest entry of
  // the host that holds nine.
  std::vector<OtherHost> others;
  for (int i = 0; i < 12; ++i) {
    others.push_back(other_host(i));
    ASSERT_EQ(subscribe_from(others.back(), "/AVTransport/Event", nullptr).status, 200) << others.back().address;
  }
  EXPECT_EQ(ev::upnp_eventing_client_count(), ev::UPNP_RENDERER_EVENT_CLIENTS);
  EXPECT_EQ(renewal_status(sids[2]), 412);
}

// A subscriber that no NOTIFY reaches is dropped after a few events.
TEST_F(RendererEventing, ASubscriberThatIsGoneIsDropped) {
  const int port = zm_test::closed_loopback_port();
  ASSERT_EQ(subscribe("/RenderingControl/Event", url_of(port)).status, 200);
  EXPECT_EQ(ev::upnp_eventing_client_count(), 1);
  const char *volume = "&lt;Volume val=&quot;40&quot; channel=&quot;Master&quot;/&gt;";
  // The initial event and the LastChange events after it fail; each
  // change queued gives the LastChange thread one more to send.
  EXPECT_TRUE(zm_test::wait_until(
      [&] {
        ev::upnp_eventing_add_renderer_event(8, 0, 2, volume);
        return ev::upnp_eventing_client_count() == 0;
      },
      60));
}

// A subscriber that takes every NOTIFY and never answers one (the npm
// upnp-device-client reads each and leaves it unanswered) keeps getting
// every event, however many; in a full table it gives way first.
TEST_F(RendererEventing, ASubscriberThatNeverAnswersKeepsItsEvents) {
  struct Case {
    int line;
    bool read;  // false: the connection is held unread
  };
  const Case cases[] = {{__LINE__, true}, {__LINE__, false}};
  for (const Case &c : cases) {
    zm_test::ListenerOptions silent_options;
    silent_options.read = c.read;
    zm_test::LoopbackListener silent(silent_options);
    const zm_test::RawAnswer answer = subscribe("/RenderingControl/Event", url_of(silent.port()), "Second-300");
    ASSERT_EQ(answer.status, 200) << "line " << c.line;
    const std::string sid = sid_of(answer);
    ASSERT_TRUE(silent.wait_for(1, 30000)) << "line " << c.line << ": the initial event";
    // Each change is queued once the one before it has arrived, so that
    // each is an event of its own.
    for (uint32_t n = 1; n <= ev::UPNP_RENDERER_EVENT_MAX_FAILURES + 2; ++n) {
      const std::string volume =
          "&lt;Volume val=&quot;" + std::to_string(40 + n) + "&quot; channel=&quot;Master&quot;/&gt;";
      ev::upnp_eventing_add_renderer_event(8, 0, 2, volume.c_str());
      ASSERT_TRUE(silent.wait_for(1 + n, 30000)) << "line " << c.line << ": event " << n;
    }
    if (c.read) {
      const std::vector<zm_test::RecordedRequest> notes = silent.requests();
      EXPECT_EQ(notes.back().header("SEQ"), std::to_string(ev::UPNP_RENDERER_EVENT_MAX_FAILURES + 2))
          << "line " << c.line;
    }
    EXPECT_EQ(ev::upnp_eventing_client_count(), 1) << "line " << c.line;

    // Nineteen hosts that answer fill the table; a twentieth takes the
    // entry of the one that never answers.
    std::vector<OtherHost> others;
    for (int i = 0; i < ev::UPNP_RENDERER_EVENT_CLIENTS; ++i) {
      others.push_back(other_host(i));
      ASSERT_EQ(subscribe_from(others.back(), "/RenderingControl/Event", nullptr).status, 200)
          << "line " << c.line << " host " << others.back().address;
    }
    EXPECT_EQ(ev::upnp_eventing_client_count(), ev::UPNP_RENDERER_EVENT_CLIENTS) << "line " << c.line;
    EXPECT_EQ(renewal_status(sid), 412) << "line " << c.line;
    // The next case begins with an empty table.
    ev::upnp_eventing_stop();
    ev::upnp_eventing_init();
  }
}

TEST_F(RendererEventing, QueuedChangesBecomeOneEventNewestFirst) {
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  ASSERT_EQ(subscribe("/RenderingControl/Event", url_of(listener.port())).status, 200);
  ASSERT_TRUE(listener.wait_for(1, 5000));
  // The LastChange thread leaves the queue alone from here on: the test
  // sends it, so that the changes cannot straddle two of its passes.
  g_server_running.store(-1);
  const char *volume1 = "&lt;Volume val=&quot;40&quot; channel=&quot;Master&quot;/&gt;";
  const char *volume2 = "&lt;Volume val=&quot;45&quot; channel=&quot;Master&quot;/&gt;";
  const char *mute = "&lt;Mute val=&quot;1&quot; channel=&quot;Master&quot;/&gt;";
  ev::upnp_eventing_add_renderer_event(8, 0, 2, volume1);
  ev::upnp_eventing_add_renderer_event(8, 0, 2, volume2);
  ev::upnp_eventing_add_renderer_event(8, 0, 3, mute);
  ev::upnp_eventing_add_renderer_event(4, 0, 133, "&lt;TransportState val=&quot;PLAYING&quot;/&gt;");
  // Not a queue, no fragment: nothing.
  ev::upnp_eventing_add_renderer_event(2, 0, 1, "x");
  ev::upnp_eventing_add_renderer_event(8, 0, 1, nullptr);
  EXPECT_EQ(ev::processEventQueue(8, "RCS", 8), 1);
  // The queue was taken whole.
  EXPECT_EQ(ev::processEventQueue(8, "RCS", 8), 0);
  ASSERT_TRUE(listener.wait_for(2, 5000));
  const zm_test::RecordedRequest notify = listener.requests()[1];
  EXPECT_EQ(notify.header("SEQ"), "1");
  EXPECT_EQ(notify.body, lastchange("RCS", std::string(mute) + volume2));
  // AVTransport subscribers only: none here.
  EXPECT_EQ(ev::processEventQueue(4, "AVT", 4), 0);
  EXPECT_EQ(listener.count(), 2u);
}

TEST_F(RendererEventing, LastChangeThreadSendsQueuedChanges) {
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  ASSERT_EQ(subscribe("/AVTransport/Event", url_of(listener.port())).status, 200);
  ASSERT_TRUE(listener.wait_for(1, 5000));
  ev::upnp_eventing_add_renderer_event(4, 0, 133, "&lt;TransportState val=&quot;PLAYING&quot;/&gt;");
  ASSERT_TRUE(listener.wait_for(2, 5000));
  const zm_test::RecordedRequest notify = listener.requests()[1];
  EXPECT_EQ(notify.header("SEQ"), "1");
  EXPECT_EQ(notify.body, lastchange("AVT", "&lt;TransportState val=&quot;PLAYING&quot;/&gt;"));
}

// A change of the transport state, the status or the track duration reads
// the local renderer and reaches an AVTransport subscriber as its entry; a
// state without a name sends nothing.
TEST_F(RendererEventing, TransportChangesAreReadFromTheRenderer) {
  renderer_test::fake().reset();
  renderer_test::install();
  struct HooksGuard {
    ~HooksGuard() { zr_ldmr_clear_hooks(); }
  } hooks_guard;
  // Listing the renderer settles its UDN, kept for the life of the process.
  start_ = upnp_mem_used();
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  ASSERT_EQ(subscribe("/AVTransport/Event", url_of(listener.port())).status, 200);
  ASSERT_TRUE(listener.wait_for(1, 5000));
  g_server_running.store(-1);
  struct Case {
    int line;
    void (*set)();
    void (*change)();
    const char *entry;  // null: nothing is sent
  };
  const Case cases[] = {
      {__LINE__, [] { renderer_test::fake().state = 1; }, upnp_event_avt_change_TransportState,
       "&lt;TransportState val=&quot;PLAYING&quot;/&gt;"},
      {__LINE__, [] { renderer_test::fake().state = 99; }, upnp_event_avt_change_TransportState, nullptr},
      {__LINE__, [] { renderer_test::fake().status = "ERROR_OCCURRED"; }, upnp_event_avt_change_TransportStatus,
       "&lt;TransportStatus val=&quot;ERROR_OCCURRED&quot;/&gt;"},
      {__LINE__, [] { renderer_test::fake().duration_ms = 3723500; }, upnp_event_avt_change_CurrentTrackDuration,
       "&lt;CurrentTrackDuration val=&quot;01:02:03&quot;/&gt;"},
      {__LINE__, [] { renderer_test::fake().duration_ms = -5; }, upnp_event_avt_change_CurrentTrackDuration,
       "&lt;CurrentTrackDuration val=&quot;00:00:00&quot;/&gt;"},
  };
  size_t sent = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    c.set();
    c.change();
    EXPECT_EQ(ev::processEventQueue(4, "AVT", 4), c.entry ? 1 : 0);
    if (!c.entry) continue;
    ++sent;
    ASSERT_TRUE(listener.wait_for(sent, 5000));
    EXPECT_EQ(listener.requests()[sent - 1].body, lastchange("AVT", c.entry));
  }
  EXPECT_EQ(listener.count(), sent);
}

TEST_F(RendererEventing, UnreachableCallbackFallsBackToTheNext) {
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  const std::string callback = "<http://127.0.0.1:" + std::to_string(zm_test::closed_loopback_port()) + "/gone>" +
                               url_of(listener.port());
  ASSERT_EQ(subscribe("/AVTransport/Event", callback).status, 200);
  ASSERT_TRUE(listener.wait_for(1, 5000));
  EXPECT_EQ(listener.requests()[0].header("SEQ"), "0");
  g_server_running.store(-1);
  ev::upnp_eventing_add_renderer_event(4, 0, 133, "&lt;TransportState val=&quot;STOPPED&quot;/&gt;");
  EXPECT_EQ(ev::processEventQueue(4, "AVT", 4), 1);
  ASSERT_TRUE(listener.wait_for(2, 5000));
  EXPECT_EQ(listener.requests()[1].header("SEQ"), "1");
  EXPECT_EQ(listener.requests()[1].request_line(), "NOTIFY /event HTTP/1.1");
}

TEST_F(RendererEventing, NothingAfterStop) {
  zm_test::LoopbackListener listener(zm_test::ListenerOptions{k_ok_reply});
  ASSERT_EQ(subscribe("/AVTransport/Event", url_of(listener.port())).status, 200);
  ev::upnp_eventing_stop();
  EXPECT_EQ(ev::upnp_eventing_client_count(), 0);
  ev::upnp_eventing_add_renderer_event(4, 0, 133, "&lt;TransportState val=&quot;PLAYING&quot;/&gt;");
  EXPECT_EQ(ev::processEventQueue(4, "AVT", 4), 0);
  int result = 0;
  const zm_test::RawAnswer answer = subscribe("/AVTransport/Event", url_of(listener.port()), nullptr, &result);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(answer.head.empty()) << answer.head;
  // Started again, it serves as before.
  ev::upnp_eventing_init();
  EXPECT_EQ(subscribe("/AVTransport/Event", url_of(listener.port())).status, 200);
}

TEST(RendererEventingSid, ReadFromTheHeader) {
  struct Case {
    int line;
    const char *header;
    const char *sid;  // null: none
  };
  const Case cases[] = {
      {__LINE__, "SUBSCRIBE / HTTP/1.1\r\nSID: uuid:abc-1\r\n\r\n", "abc-1"},
      {__LINE__, "SUBSCRIBE / HTTP/1.1\r\nsid:uuid: abc\r\n", "abc"},
      {__LINE__, "SUBSCRIBE / HTTP/1.1\r\nSID: \tuuid:abc\xc3\xa9x\r\n", "abc"},
      {__LINE__, "SUBSCRIBE / HTTP/1.1\r\nSID: UUID:abc\r\n", nullptr},
      {__LINE__, "SUBSCRIBE / HTTP/1.1\r\nSID: uuid:\r\n", nullptr},
      {__LINE__, "SUBSCRIBE / HTTP/1.1\r\nX-SID: uuid:abc\r\n", nullptr},
      {__LINE__, "SUBSCRIBE / HTTP/1.1\r\n", nullptr},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    char *sid = ev::upnp_eventing_get_sid(c.header);
    EXPECT_EQ(zm_test::take(sid), c.sid ? c.sid : "<null>") << "line " << c.line;
  }
}

}  // namespace
