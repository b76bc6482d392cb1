// GENA eventing against the real HTTP server on 127.0.0.1, with event
// callbacks received by loopback listeners.

#include "upnp_eventing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_handlers.h"
#include "http_test_support.h"
#include "loopback_listener.h"
#include "upnp_client_db.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

using zm_test::HttpClient;
using zm_test::HttpResponse;
using zm_test::ListenerOptions;
using zm_test::LoopbackListener;
using zm_test::RecordedRequest;

// Seconds added to the process clock, so that subscriptions expire without
// waiting for them. 32 bits: the box has no lock-free 64-bit atomics.
std::atomic<uint32_t> g_clock_offset{0};

uint64_t shifted_clock() { return getSystemTime() + static_cast<uint64_t>(g_clock_offset.load()) * 1000u; }

void advance_clock(uint32_t seconds) { g_clock_offset += seconds; }

std::string callback_lines(int port, const std::string &path = "/evt", const std::string &host = "127.0.0.1") {
  return "CALLBACK: <http://" + host + ":" + std::to_string(port) + path + ">\r\nNT: upnp:event\r\n";
}

class EventingTest : public zm_test::HttpServerFixture {
 protected:
  void SetUp() override {
    upnp_mem_init();
    HttpServerFixture::SetUp();
    g_clock_offset = 0;
    upnp_eventing_set_clock(shifted_clock);
    upnp_eventing_init();
    upnp_http_register_handler(upnp_eventing_subscribe, HTTP_METHOD_SUBSCRIBE, nullptr, 1);
    upnp_http_register_handler(upnp_eventing_unsubscribe, HTTP_METHOD_UNSUBSCRIBE, nullptr, 1);
  }

  void TearDown() override {
    upnp_eventing_release();
    upnp_eventing_set_clock(nullptr);
    upnp_eventing_set_container_ids_source(nullptr);
    HttpServerFixture::TearDown();
  }

  // from: the loopback address of the sending host (null: 127.0.0.1).
  HttpResponse send(const std::string &method, const std::string &url, const std::string &lines,
                    const char *from = nullptr) {
    HttpClient client(port(), 5000, from);
    return client.request(method + " " + url + " HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port()) +
                          "\r\n" + lines + "\r\n");
  }

  HttpResponse subscribe(const std::string &url, const std::string &lines, const char *from = nullptr) {
    return send("SUBSCRIBE", url, lines, from);
  }

  // Subscribes the listener to the ContentDirectory and returns the SID
  // ("uuid:..."), after the initial event has arrived.
  std::string subscribe_and_wait(LoopbackListener *listener, const std::string &timeout_line = "") {
    size_t before = listener->count();
    HttpResponse r = subscribe("/ContentDirectory/Event", callback_lines(listener->port()) + timeout_line);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(listener->wait_for(before + 1));
    return r.header("SID");
  }

  // The slot of the subscription with that SID, or -1.
  static int slot_of(const std::string &sid) {
    for (int i = 0; i < UPNP_EVENT_SLOTS; ++i) {
      event_subscription s;
      if (upnp_eventing_get_subscription(i, &s) && sid == std::string("uuid:") + s.SID) return i;
    }
    return -1;
  }
};

TEST_F(EventingTest, SubscribeAnswersAndSendsTheInitialEventWithSeqZero) {
  LoopbackListener listener;
  HttpResponse r = subscribe("/ContentDirectory/Event", callback_lines(listener.port()) + "TIMEOUT: Second-1800\r\n");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.head.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
  EXPECT_EQ(r.header("TIMEOUT"), "Second-1800");
  EXPECT_EQ(r.header("SERVER"), "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.header("DATE").empty());
  const std::string sid = r.header("SID");
  // A random (version 4) uuid: another host cannot guess it.
  ASSERT_EQ(sid.size(), 5u + 36u) << sid;
  EXPECT_EQ(sid.compare(0, 5, "uuid:"), 0);
  EXPECT_EQ(sid[5 + 14], '4') << sid;
  EXPECT_NE(std::string("89ab").find(sid[5 + 19]), std::string::npos) << sid;

  ASSERT_TRUE(listener.wait_for(1));
  RecordedRequest initial = listener.requests()[0];
  EXPECT_EQ(initial.request_line(), "NOTIFY /evt HTTP/1.1");
  EXPECT_EQ(initial.header("HOST"), "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(initial.header("SID"), sid);
  EXPECT_EQ(initial.header("SEQ"), "0");
  EXPECT_EQ(initial.header("NT"), "upnp:event");
  EXPECT_EQ(initial.header("NTS"), "upnp:propchange");
  EXPECT_EQ(initial.header("CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(initial.body,
            "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\n<e:property>\n<SystemUpdateID>0"
            "</SystemUpdateID>\n</e:property>\n<e:property>\n<ContainerUpdateIDs></ContainerUpdateIDs>\n"
            "</e:property>\n<e:property>\n<TransferIDs></TransferIDs>\n</e:property>\n</e:propertyset>\n");

  // The next event carries the next key.
  EXPECT_EQ(upnp_event_system_update_id(-1, 7, "0$1,7"), 1);
  ASSERT_TRUE(listener.wait_for(2));
  RecordedRequest next = listener.requests()[1];
  EXPECT_EQ(next.header("SEQ"), "1");
  EXPECT_NE(next.body.find("<SystemUpdateID>7</SystemUpdateID>"), std::string::npos);
  EXPECT_NE(next.body.find("<ContainerUpdateIDs>0$1,7</ContainerUpdateIDs>"), std::string::npos);
  EXPECT_EQ(listener.count(), 2u);
}

TEST_F(EventingTest, EachServiceGetsOnlyItsOwnInitialEvent) {
  struct Case {
    int line;
    const char *url;
    const char *expected;
    const char *absent;
  } cases[] = {
      {__LINE__, "/ContentDirectory/Event", "<SystemUpdateID>0</SystemUpdateID>", "SourceProtocolInfo"},
      {__LINE__, "/ConnectionManager/Event",
       "<SourceProtocolInfo>http-get:*:audio/mpeg:*,http-get:*:audio/wav:*,http-get:*:audio/mp4:*,"
       "http-get:*:image/jpeg:*,http-get:*:video/mpeg:*,http-get:*:video/avi:*</SourceProtocolInfo>\n</e:property>\n"
       "<e:property>\n<SinkProtocolInfo></SinkProtocolInfo>\n</e:property>\n<e:property>\n"
       "<CurrentConnectionIDs>0</CurrentConnectionIDs>",
       "SystemUpdateID"},
      {__LINE__, "/MediaReceiverRegistrar/Event",
       "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\" "
       "xmlns:s=\"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1\">\n<e:property>\n"
       " <s:AuthorizationGrantedUpdateID xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"ui4\">1"
       "</s:AuthorizationGrantedUpdateID>\n</e:property>\n",
       "SystemUpdateID"},
  };
  for (const Case &c : cases) {
    LoopbackListener listener;
    ASSERT_EQ(subscribe(c.url, callback_lines(listener.port())).status, 200) << "line " << c.line;
    ASSERT_TRUE(listener.wait_for(1)) << "line " << c.line;
    const std::string body = listener.requests()[0].body;
    EXPECT_NE(body.find(c.expected), std::string::npos) << "line " << c.line << "\n" << body;
    EXPECT_EQ(body.find(c.absent), std::string::npos) << "line " << c.line;
    // A ContentDirectory event reaches only ContentDirectory subscribers
    // (those of the earlier rows have no listener any more).
    const bool directory = strstr(c.url, "ContentDirectory") != nullptr;
    EXPECT_EQ(upnp_event_system_update_id(-1, 3, ""), directory ? 1 : 0) << "line " << c.line;
    if (directory) {
      EXPECT_TRUE(listener.wait_for(2)) << "line " << c.line;
    }
  }
}

TEST_F(EventingTest, RegistrarEventListsEveryNonZeroIdAndNothingForNone) {
  LoopbackListener listener;
  ASSERT_EQ(subscribe("/MediaReceiverRegistrar/Event", callback_lines(listener.port())).status, 200);
  ASSERT_TRUE(listener.wait_for(1));
  const std::string body = listener.requests()[0].body;
  const std::string datatype = " xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"ui4\">1";
  EXPECT_NE(body.find("\n <s:AuthorizationDeniedUpdateID" + datatype), std::string::npos) << body;
  EXPECT_NE(body.find("\n <s:ValidationSucceededUpdateID" + datatype), std::string::npos) << body;
  EXPECT_NE(body.find("\n<s:ValidationRevokedUpdateID" + datatype + "</s:ValidationRevokedUpdateID>\n"
                      "</e:property>\n</e:propertyset>\n"),
            std::string::npos)
      << body;

  EXPECT_EQ(upnp_event_registrar(-1, 0, 0, 0, 0), 0);
  EXPECT_EQ(upnp_event_registrar(-1, 0, 2, 0, 0), 1);
  ASSERT_TRUE(listener.wait_for(2));
  const std::string only = listener.requests()[1].body;
  EXPECT_NE(only.find("AuthorizationDeniedUpdateID"), std::string::npos);
  EXPECT_EQ(only.find("AuthorizationGrantedUpdateID"), std::string::npos);
  EXPECT_EQ(listener.requests()[1].header("SEQ"), "1");
}

TEST_F(EventingTest, TimeoutRules) {
  struct Case {
    int line;
    const char *timeout_line;
    const char *expected;
  } cases[] = {
      {__LINE__, "", "Second-300"},
      {__LINE__, "TIMEOUT: Second-60\r\n", "Second-300"},
      {__LINE__, "TIMEOUT: Second-infinite\r\n", "Second-300"},
      {__LINE__, "TIMEOUT: Second-299\r\n", "Second-300"},
      {__LINE__, "TIMEOUT: Second-1800\r\n", "Second-1800"},
      {__LINE__, "timeout: second-301\r\n", "Second-301"},
      {__LINE__, "TIMEOUT: Second-1801\r\n", "Second-1800"},
      {__LINE__, "TIMEOUT: Second-2147483647\r\n", "Second-1800"},
      {__LINE__, "TIMEOUT: Second-99999999999999999999\r\n", "Second-1800"},
      // Only the TIMEOUT line counts, not a '-' in a later header.
      {__LINE__, "TIMEOUT: infinite\r\nX-Other: a-900\r\n", "Second-300"},
  };
  LoopbackListener listener;
  for (const Case &c : cases) {
    HttpResponse r = subscribe("/ContentDirectory/Event", callback_lines(listener.port()) + c.timeout_line);
    ASSERT_EQ(r.status, 200) << "line " << c.line;
    EXPECT_EQ(r.header("TIMEOUT"), c.expected) << "line " << c.line;
    event_subscription s;
    int slot = slot_of(r.header("SID"));
    ASSERT_GE(slot, 0) << "line " << c.line;
    ASSERT_TRUE(upnp_eventing_get_subscription(slot, &s));
    // The clock may pass a second boundary between the request and here.
    const uint64_t expected = std::stoull(std::string(c.expected).substr(7));
    const uint64_t left = s.expiry - shifted_clock() / 1000;
    EXPECT_TRUE(left == expected || left + 1 == expected) << "line " << c.line << ": " << left;
  }
  EXPECT_TRUE(listener.wait_for(std::size(cases)));
}

TEST_F(EventingTest, RenewalExtendsAndAnExpiredSubscriptionIsGone) {
  LoopbackListener listener;
  const std::string sid = subscribe_and_wait(&listener);
  ASSERT_FALSE(sid.empty());
  const int slot = slot_of(sid);
  ASSERT_GE(slot, 0);

  advance_clock(200);
  HttpResponse r = subscribe("/ContentDirectory/Event", "SID: " + sid + "\r\nTIMEOUT: Second-600\r\n");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.header("SID"), sid);
  EXPECT_EQ(r.header("TIMEOUT"), "Second-600");
  // An upper-case USER-AGENT header holds "NT:" but is no NT header.
  r = subscribe("/ContentDirectory/Event", "SID: " + sid + "\r\nUSER-AGENT: Box/1.0\r\n");
  EXPECT_EQ(r.status, 200) << r.head;

  // Past the first time-out the renewed subscription still gets events.
  advance_clock(250);
  EXPECT_EQ(upnp_event_system_update_id(-1, 1, ""), 1);
  ASSERT_TRUE(listener.wait_for(2));
  EXPECT_EQ(listener.requests()[1].header("SEQ"), "1");

  // Expired: events skip it, and a renewal is refused.
  advance_clock(301);
  EXPECT_EQ(upnp_event_system_update_id(-1, 2, ""), 0);
  EXPECT_EQ(upnp_eventing_subscription_count(), 0);
  r = subscribe("/ContentDirectory/Event", "SID: " + sid + "\r\n");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(listener.count(), 2u);
}

TEST_F(EventingTest, ExpiredSubscriptionIsDroppedByTheNextSubscribe) {
  LoopbackListener listener;
  subscribe_and_wait(&listener);
  EXPECT_EQ(upnp_eventing_subscription_count(), 1);
  advance_clock(301);
  EXPECT_EQ(upnp_eventing_subscription_count(), 1);
  subscribe_and_wait(&listener);
  EXPECT_EQ(upnp_eventing_subscription_count(), 1);
}

TEST_F(EventingTest, UnsubscribeEndsTheSubscription) {
  LoopbackListener listener;
  const std::string sid = subscribe_and_wait(&listener);
  HttpResponse r = send("UNSUBSCRIBE", "/ContentDirectory/Event", "SID: " + sid + "\r\n");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(upnp_eventing_subscription_count(), 0);
  EXPECT_EQ(upnp_event_system_update_id(-1, 1, ""), 0);

  // Gone means gone: a second UNSUBSCRIBE and a renewal both fail.
  EXPECT_EQ(send("UNSUBSCRIBE", "/ContentDirectory/Event", "SID: " + sid + "\r\n").status, 412);
  EXPECT_EQ(subscribe("/ContentDirectory/Event", "SID: " + sid + "\r\n").status, 412);
  EXPECT_EQ(listener.count(), 1u);
}

TEST_F(EventingTest, RefusedRequests) {
  LoopbackListener listener;
  const std::string own = std::to_string(listener.port());
  const std::string long_path(600, 'a');
  struct Case {
    int line;
    const char *method;
    std::string lines;
    int status;
  } cases[] = {
      {__LINE__, "SUBSCRIBE", "NT: upnp:event\r\n", 412},
      {__LINE__, "SUBSCRIBE", "CALLBACK: <ftp://127.0.0.1/evt>\r\nNT: upnp:event\r\n", 412},
      {__LINE__, "SUBSCRIBE", "CALLBACK: <http://192.0.2.7:" + own + "/evt>\r\nNT: upnp:event\r\n", 412},
      {__LINE__, "SUBSCRIBE", "CALLBACK: <http://localhost:" + own + "/evt>\r\nNT: upnp:event\r\n", 412},
      {__LINE__, "SUBSCRIBE", "CALLBACK: <http://127.0.0.1.example.net/evt>\r\nNT: upnp:event\r\n", 412},
      // The first URL has no path, so a NOTIFY would go to the second.
      {__LINE__, "SUBSCRIBE",
       "CALLBACK: <http://127.0.0.1:" + own + "><http://192.0.2.7/evt>\r\nNT: upnp:event\r\n", 412},
      {__LINE__, "SUBSCRIBE", "CALLBACK: <http://127.0.0.1:" + own + "/" + long_path + ">\r\nNT: upnp:event\r\n", 412},
      {__LINE__, "SUBSCRIBE", "SID: uuid:00000000-0000-0000-0000-000000000000\r\n", 412},
      {__LINE__, "SUBSCRIBE", "SID: uuid:\r\n", 412},
      {__LINE__, "SUBSCRIBE", callback_lines(listener.port()) + "SID: uuid:1234\r\n", 400},
      {__LINE__, "UNSUBSCRIBE", "SID: uuid:00000000-0000-0000-0000-000000000000\r\n", 412},
      {__LINE__, "UNSUBSCRIBE", "", 412},
  };
  for (const Case &c : cases) {
    HttpResponse r = send(c.method, "/ContentDirectory/Event", c.lines);
    EXPECT_EQ(r.status, c.status) << "line " << c.line << "\n" << r.head;
  }
  EXPECT_EQ(upnp_eventing_subscription_count(), 0);
  // Later URLs of a callback whose first URL is usable are never used, so
  // they do not matter.
  HttpResponse r = subscribe("/ContentDirectory/Event", "CALLBACK: <http://127.0.0.1:" + own +
                                                            "/evt><http://192.0.2.7/evt>\r\nNT: upnp:event\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(listener.wait_for(1));
  EXPECT_EQ(listener.requests()[0].request_line(), "NOTIFY /evt HTTP/1.1");
}

TEST_F(EventingTest, ClientWhoseProfileRefusesEventsGets400) {
  // Type 1 is what a sender that matches nothing gets.
  const std::string profiles = ">>none\n>>generic\n>>quiet box\nHH:QuietBox\nET:NO\n>>\n";
  ASSERT_EQ(upnp_client_db_load_profiles(profiles.data(), profiles.size()), 3);
  LoopbackListener listener;
  EXPECT_EQ(subscribe("/ContentDirectory/Event", callback_lines(listener.port()) + "User-Agent: QuietBox/1\r\n").status,
            400);
  EXPECT_EQ(subscribe("/ContentDirectory/Event", callback_lines(listener.port()) + "User-Agent: Other/1\r\n").status,
            200);
  EXPECT_EQ(upnp_eventing_subscription_count(), 1);
  EXPECT_TRUE(listener.wait_for(1));
}

// Five hosts with their full share fill the table; a sixth host still gets
// in. A subscription whose events fail gives way first, then the oldest of
// the host that holds most. (The listener answers on 127.0.0.1 only, so the
// events of the other hosts fail too; either rule picks the same.)
TEST_F(EventingTest, AFullTableMakesRoomForANewHost) {
  const char *hosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  LoopbackListener listener;
  // Nobody listens on this port: the initial event fails.
  int dead_port = 0;
  {
    LoopbackListener closed;
    dead_port = closed.port();
  }
  HttpResponse dead =
      subscribe("/ConnectionManager/Event", callback_lines(dead_port, "/evt", hosts[0]), hosts[0]);
  ASSERT_EQ(dead.status, 200);
  const std::string dead_sid = dead.header("SID");
  bool failed = false;
  for (int i = 0; i < 500 && !failed; ++i) {
    event_subscription s;
    failed = upnp_eventing_get_subscription(slot_of(dead_sid), &s) && s.failures > 0;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(failed);
  std::vector<std::vector<std::string>> sids(std::size(hosts));
  for (size_t h = 0; h < std::size(hosts); ++h)
    for (int i = h == 0 ? 1 : 0; i < UPNP_EVENT_MAX_PER_HOST; ++i) {
      HttpResponse r =
          subscribe("/ConnectionManager/Event", callback_lines(listener.port(), "/evt", hosts[h]), hosts[h]);
      ASSERT_EQ(r.status, 200) << hosts[h] << " " << i;
      sids[h].push_back(r.header("SID"));
    }
  ASSERT_EQ(upnp_eventing_subscription_count(), UPNP_EVENT_SLOTS);

  HttpResponse sixth = subscribe("/ConnectionManager/Event", callback_lines(listener.port(), "/evt", "127.0.0.6"),
                                 "127.0.0.6");
  EXPECT_EQ(sixth.status, 200);
  EXPECT_GE(slot_of(sixth.header("SID")), 0);
  EXPECT_EQ(slot_of(dead_sid), -1);
  for (const auto &held : sids)
    for (const std::string &sid : held) EXPECT_GE(slot_of(sid), 0) << sid;

  // Now hosts 2 to 5 hold most (10): the oldest of the first of them goes.
  HttpResponse seventh = subscribe("/ConnectionManager/Event",
                                   callback_lines(listener.port(), "/evt", "127.0.0.7"), "127.0.0.7");
  EXPECT_EQ(seventh.status, 200);
  EXPECT_GE(slot_of(seventh.header("SID")), 0);
  EXPECT_EQ(slot_of(sids[1][0]), -1);
  EXPECT_EQ(upnp_eventing_subscription_count(), UPNP_EVENT_SLOTS);
  // Every subscription has its own SID.
  std::vector<std::string> all;
  for (int i = 0; i < UPNP_EVENT_SLOTS; ++i) {
    event_subscription s;
    ASSERT_TRUE(upnp_eventing_get_subscription(i, &s));
    all.push_back(s.SID);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

// One host that subscribes again and again (a buggy control point, or one
// that wants to lock the others out) keeps only its newest subscriptions.
TEST_F(EventingTest, OneHostHoldsAtMostItsShare) {
  LoopbackListener listener;
  std::vector<std::string> sids;
  for (int i = 0; i < 60; ++i) {
    HttpResponse r = subscribe("/ConnectionManager/Event", callback_lines(listener.port()));
    ASSERT_EQ(r.status, 200) << i;
    sids.push_back(r.header("SID"));
  }
  EXPECT_EQ(upnp_eventing_subscription_count(), UPNP_EVENT_MAX_PER_HOST);
  for (size_t i = 0; i < sids.size(); ++i)
    EXPECT_EQ(slot_of(sids[i]) >= 0, i >= sids.size() - UPNP_EVENT_MAX_PER_HOST) << i;
  // Another host still gets in.
  HttpResponse other = subscribe("/ConnectionManager/Event", callback_lines(listener.port(), "/evt", "127.0.0.2"),
                                 "127.0.0.2");
  EXPECT_EQ(other.status, 200);
  EXPECT_GE(slot_of(other.header("SID")), 0);
}

// A SID names a subscription, but only its subscriber's address may renew
// or end it; any other host is told it is unknown.
TEST_F(EventingTest, OnlyTheSubscriberRenewsOrEnds) {
  LoopbackListener listener;
  const std::string sid = subscribe_and_wait(&listener);
  ASSERT_GE(slot_of(sid), 0);
  struct Case {
    int line;
    const char *method;
    const char *from;
    int status;
    bool remains;
  } cases[] = {
      {__LINE__, "SUBSCRIBE", "127.0.0.2", 412, true},
      {__LINE__, "UNSUBSCRIBE", "127.0.0.2", 412, true},
      {__LINE__, "SUBSCRIBE", "127.0.0.1", 200, true},
      {__LINE__, "UNSUBSCRIBE", "127.0.0.1", 200, false},
  };
  for (const Case &c : cases) {
    HttpResponse r = send(c.method, "/ContentDirectory/Event", "SID: " + sid + "\r\nTIMEOUT: Second-900\r\n", c.from);
    EXPECT_EQ(r.status, c.status) << "line " << c.line << "\n" << r.head;
    EXPECT_EQ(slot_of(sid) >= 0, c.remains) << "line " << c.line;
  }
}

// Returns a new string with the container ids, and remembers the time of
// the last event it was asked for.
std::atomic<int32_t> g_asked_since{-1};  // 32 bits: no 64-bit atomics on the box
upnp_string *container_ids(time_t last_event, uint32_t id) {
  g_asked_since = static_cast<int32_t>(last_event);
  return upnp_string_create(("0$1," + std::to_string(id)).c_str(), 0);
}

TEST_F(EventingTest, UpdateEventAfterAChangeAtMostEveryTwoSeconds) {
  upnp_eventing_set_container_ids_source(container_ids);
  LoopbackListener listener;
  subscribe_and_wait(&listener);

  db_event_update_ids(1000);  // nothing changed yet
  EXPECT_EQ(upnp_eventing_get_system_update_id(), 0u);

  upnp_eventing_set_system_changed(1);
  db_event_update_ids(1000);
  EXPECT_EQ(upnp_eventing_get_system_update_id(), 1u);
  EXPECT_EQ(g_asked_since.load(), 0);

  upnp_eventing_set_system_changed(1);
  db_event_update_ids(1001);  // within 2 s: held back, the change stays due
  EXPECT_EQ(upnp_eventing_get_system_update_id(), 1u);
  db_event_update_ids(1002);
  EXPECT_EQ(upnp_eventing_get_system_update_id(), 2u);
  EXPECT_EQ(g_asked_since.load(), 1000);
  db_event_update_ids(1010);  // no change since
  EXPECT_EQ(upnp_eventing_get_system_update_id(), 2u);

  ASSERT_TRUE(listener.wait_for(3));
  std::vector<RecordedRequest> got = listener.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].header("SEQ"), "1");
  EXPECT_NE(got[1].body.find("<SystemUpdateID>1</SystemUpdateID>"), std::string::npos);
  EXPECT_NE(got[1].body.find("<ContainerUpdateIDs>0$1,1</ContainerUpdateIDs>"), std::string::npos);
  EXPECT_EQ(got[2].header("SEQ"), "2");
  EXPECT_NE(got[2].body.find("<SystemUpdateID>2</SystemUpdateID>"), std::string::npos);
}

upnp_string *too_many_container_ids(time_t, uint32_t) {
  return upnp_string_create(std::string(UPNP_EVENT_MAX_CONTAINER_IDS + 1, '1').c_str(), 0);
}

TEST_F(EventingTest, OverlongContainerUpdateIdsAreLeftEmpty) {
  upnp_eventing_set_container_ids_source(too_many_container_ids);
  LoopbackListener listener;
  subscribe_and_wait(&listener);
  upnp_eventing_set_system_changed(1);
  db_event_update_ids(5000);
  ASSERT_TRUE(listener.wait_for(2));
  EXPECT_NE(listener.requests()[1].body.find("<ContainerUpdateIDs></ContainerUpdateIDs>"), std::string::npos);
}

// Failed deliveries keep the event key and are counted; a delivery clears
// the count, and a subscriber whose callback fails several times in a row
// is dropped instead of holding its slot until it expires.
TEST_F(EventingTest, FailedDeliveriesInARowDropTheSubscriber) {
  int port = 0;
  {
    LoopbackListener listener;
    port = listener.port();
    subscribe_and_wait(&listener);
  }
  event_subscription s = {};
  struct Step {
    int line;
    bool listening;
    int delivered;
    uint32_t failures;
    uint32_t seq;
    bool remains;
  } steps[] = {
      {__LINE__, false, 0, 1, 1, true},
      {__LINE__, false, 0, 2, 1, true},
      {__LINE__, true, 1, 0, 2, true},
      {__LINE__, false, 0, 1, 2, true},
      {__LINE__, false, 0, 2, 2, true},
      {__LINE__, false, 0, 3, 2, false},
  };
  for (const Step &step : steps) {
    ListenerOptions options;
    options.port = port;
    std::unique_ptr<LoopbackListener> back(step.listening ? new LoopbackListener(options) : nullptr);
    EXPECT_EQ(upnp_event_system_update_id(-1, 1, ""), step.delivered) << "line " << step.line;
    EXPECT_EQ(upnp_eventing_get_subscription(0, &s) == 1, step.remains) << "line " << step.line;
    if (!step.remains) continue;
    EXPECT_EQ(s.failures, step.failures) << "line " << step.line;
    EXPECT_EQ(s.SEQ, step.seq) << "line " << step.line;
  }
  EXPECT_EQ(upnp_eventing_subscription_count(), 0);
}

TEST_F(EventingTest, CallbackWithoutPathDropsTheSubscriberAtTheFirstEvent) {
  LoopbackListener listener;
  ASSERT_EQ(subscribe("/ContentDirectory/Event",
                      "CALLBACK: <http://127.0.0.1:" + std::to_string(listener.port()) + ">\r\nNT: upnp:event\r\n")
                .status,
            200);
  for (int i = 0; i < 1000 && upnp_eventing_subscription_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(upnp_eventing_subscription_count(), 0);
  EXPECT_EQ(listener.count(), 0u);
}

// A subscriber whose connection accepts but never reads makes the NOTIFY
// sender wait in send. Meanwhile the table must stay usable, and the send
// must end by its time-out as a failure.
TEST_F(EventingTest, StalledSubscriberHoldsNoLockAndTimesOut) {
  ListenerOptions options;
  options.read = false;
  options.receive_buffer = 4096;
  LoopbackListener stalled(options);
  ASSERT_EQ(subscribe("/ConnectionManager/Event", callback_lines(stalled.port())).status, 200);
  ASSERT_TRUE(stalled.wait_for(1));  // the initial event, held unread
  event_subscription s = {};
  for (int i = 0; i < 1000 && s.SEQ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(upnp_eventing_get_subscription(0, &s));
  }
  ASSERT_EQ(s.SEQ, 1u);

  // Far more than the socket buffers of both ends take.
  const std::string body(16u << 20, 'x');
  std::atomic<int> delivered{-1};
  std::thread sender([&] { delivered = upnp_eventing_send(0, bCMS, body.c_str()); });
  ASSERT_TRUE(stalled.wait_for(2));

  // While the sender waits, other requests go through, and the table shows
  // no outcome of the stalled send yet.
  LoopbackListener other;
  std::string sid = subscribe_and_wait(&other);
  EXPECT_FALSE(sid.empty());
  upnp_eventing_set_system_changed(1);
  ASSERT_TRUE(upnp_eventing_get_subscription(0, &s));
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(delivered.load(), -1);

  sender.join();
  EXPECT_EQ(delivered.load(), 0);
  ASSERT_TRUE(upnp_eventing_get_subscription(0, &s));
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.SEQ, 1u);
}

TEST(EventingWithoutInit, MissingLockIsNotFatal) {
  upnp_eventing_release();
  const uint32_t before = upnp_eventing_get_system_update_id();
  upnp_eventing_set_system_changed(1);
  db_event_update_ids(time(nullptr));
  EXPECT_EQ(upnp_eventing_get_system_update_id(), before + 1);
  EXPECT_EQ(upnp_eventing_send(99, bCDS, "x"), 0);
  EXPECT_EQ(upnp_eventing_send(-1, bCDS, nullptr), 0);
}

}  // namespace
