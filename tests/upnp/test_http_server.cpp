#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_handlers.h"
#include "http_range.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_run_state.h"
#include "http_test_support.h"
#include "upnp_encoding.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_soap.h"
#include "upnp_string.h"
#include "zm_test_util.h"

namespace {

using zm_test::HttpClient;
using zm_test::HttpResponse;

std::atomic<int> g_createobject_hits{0};
std::string g_upload_path;

int echo_handler(HTTP_request *request) {
  std::string text = std::string("url=") + request->URL + ";method=" + std::to_string(request->method) +
                     ";version=" + std::to_string(request->version) + ";length=" +
                     (request->body ? std::to_string(request->length) : std::string("none")) + ";body=" +
                     (request->body ? std::string(request->body, static_cast<size_t>(request->length)) : "") +
                     ";base=" + request->base_URL + ";dlna=" + std::to_string(request->DLNA_version) + ";";
  request->content_type = "text/plain";
  request->length = static_cast<int64_t>(text.size());
  return HTTP_send(request, text.c_str());
}

std::string hundred_bytes() {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('a' + i % 26));
  return data;
}

int memory_handler(HTTP_request *request) {
  static const std::string data = hundred_bytes();
  request->content_type = "audio/mpeg";
  request->length = static_cast<int64_t>(data.size());
  return HTTP_send(request, data.c_str());
}

// Answers a time seek the way the file delivery does: it takes the parsed
// times, maps them onto bytes and answers with the time-seek line.
int seek_handler(HTTP_request *request) {
  HTTP_get_range_header(request);
  request->content_type = "audio/mpeg";
  if (request->range_start == HTTP_RANGE_BAD || request->range_start == HTTP_RANGE_NONE)
    return HTTP_send_error_code(request, 400);
  if (request->range_start == HTTP_RANGE_UNSUPPORTED) return HTTP_send_error_code(request, 406);
  request->duration = 3723000;
  request->range_start = 0;
  request->range_end = 99;
  request->total_length = 100;
  request->length = 100;
  static const std::string data = hundred_bytes();
  if (HTTP_send_header(request, 206)) return 1;
  return upnp_send(request->socket, data.data(), 100) < 0 ? 1 : 0;
}

int busy_handler(HTTP_request *request) { return HTTP_send_service_unavailable(request, "<b>disk</b> busy"); }

int redirect_handler(HTTP_request *request) { return upnp_http_redirect(request, request->URL + strlen("/redirect")); }

int upload_handler(HTTP_request *request) {
  int ok = HTTP_receive_file(request->socket, request->header, g_upload_path.c_str(), 1000);
  if (!ok) request->close = 1;
  return HTTP_send_error_message(request, ok ? 200 : 400, ok ? "stored" : "refused");
}

int unknown_length_handler(HTTP_request *request) {
  request->content_type = "video/mpeg";
  request->length = HTTP_UNKNOWN_LENGTH;
  if (HTTP_send_header(request, 200) || request->method == HTTP_METHOD_HEAD) return 1;
  HTTP_send_body_part(request->socket, request->chunked, "live", 4);
  HTTP_send_body_end(request->socket, request->chunked);
  return 1;
}

int chunked_handler(HTTP_request *request) {
  HTTP_send_chunked_header(request->socket, nullptr);
  upnp_string *part = upnp_string_create("hello ", 64);
  HTTP_send_chunked_part(request->socket, part);
  EXPECT_EQ(part->length, 0u);
  part = upnp_string_concat(part, "world");
  HTTP_send_chunked_part(request->socket, part);
  HTTP_send_chunked_part(request->socket, part);  // empty: nothing is sent
  upnp_string_free(part);
  HTTP_send_chunked_end(request->socket);
  return 1;
}

std::atomic<int> g_hold{0};
std::atomic<int> g_held{0};

// Keeps its connection thread busy while g_hold is set (for at most 5 s).
int hold_handler(HTTP_request *request) {
  ++g_held;
  for (int i = 0; i < 500 * zm_test::k_load_slack && g_hold.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return HTTP_send_error_message(request, 200, "held");
}

int createobject_handler(HTTP_request *request) {
  ++g_createobject_hits;
  request->close = 1;  // the upload body is not read here
  return HTTP_send_error_message(request, 200, "created");
}

class HttpServerTest : public zm_test::HttpServerFixture {
 protected:
  void SetUp() override {
    HttpServerFixture::SetUp();
    upnp_http_register_handler(echo_handler, HTTP_METHOD_GET | HTTP_METHOD_HEAD | HTTP_METHOD_POST, "/echo", 1);
    upnp_http_register_handler(echo_handler, HTTP_METHOD_POST, "/ContentDirectory/Control", 1);
    upnp_http_register_handler(memory_handler, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/mem", 0);
    upnp_http_register_handler(seek_handler, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/seek", 0);
    upnp_http_register_handler(busy_handler, HTTP_METHOD_GET, "/busy", 0);
    upnp_http_register_handler(redirect_handler, HTTP_METHOD_GET, "/redirect", 0);
    upnp_http_register_handler(upload_handler, HTTP_METHOD_POST, "/upload", 0);
    upnp_http_register_handler(unknown_length_handler, HTTP_METHOD_GET, "/live", 0);
    upnp_http_register_handler(chunked_handler, HTTP_METHOD_GET, "/chunked", 0);
    upnp_http_register_handler(hold_handler, HTTP_METHOD_GET, "/hold", 0);
    upnp_http_register_handler(createobject_handler, HTTP_METHOD_GET | HTTP_METHOD_HEAD | HTTP_METHOD_POST,
                               "/createobject", 0);
    upnp_http_set_default_url("/echo/default");
    g_createobject_hits = 0;
    g_hold = 0;
    g_held = 0;
  }

  std::string get(const std::string &url, const std::string &headers = "") {
    return "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  }

  // Limits the server to two connection threads and has both serve a
  // request that the /hold handler holds until g_hold is cleared; false
  // when they do not get there within the bound.
  bool hold_both_threads(HttpClient &first, HttpClient &second) {
    HTTP_set_max_connections(2);
    g_hold = 1;
    return first.send_text(get("/hold/1")) && second.send_text(get("/hold/2")) &&
           zm_test::wait_until([] { return g_held.load() == 2; }, 5 * zm_test::k_load_slack);
  }
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpClient client(port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = client.request(get("/echo/" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    EXPECT_NE(r.body.find("url=/echo/" + std::to_string(i) + ";"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("version=11;"), std::string::npos);
    EXPECT_EQ(r.header("Server"), "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0");
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreReadOneAfterTheOther) {
  HttpClient client(port());
  ASSERT_TRUE(client.send_text(get("/echo/p1") +
                               "POST /echo/p2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc" +
                               "\r\n" + get("/echo/p3")));
  HttpResponse first = client.read_response();
  HttpResponse second = client.read_response();
  HttpResponse third = client.read_response();
  EXPECT_NE(first.body.find("url=/echo/p1;"), std::string::npos) << first.body;
  EXPECT_NE(second.body.find("url=/echo/p2;method=4;version=11;length=3;body=abc;"), std::string::npos)
      << second.body;
  EXPECT_NE(third.body.find("url=/echo/p3;"), std::string::npos) << third.body;
}

TEST_F(HttpServerTest, ConnectionHeaderDecidesClose) {
  struct Case {
    int line;
    const char *request;
    bool closes;
  } cases[] = {
      {__LINE__, "GET /echo HTTP/1.0\r\n\r\n", true},
      {__LINE__, "GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {__LINE__, "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {__LINE__, "GET /echo HTTP/1.1\r\nConnection: TE\r\n\r\n", true},
      {__LINE__, "GET /echo HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
      {__LINE__, "GET /echo HTTP/1.1\r\n\r\n", false},
  };
  for (const Case &c : cases) {
    HttpClient client(port());
    HttpResponse r = client.request(c.request);
    ASSERT_EQ(r.status, 200) << "line " << c.line;
    EXPECT_EQ(r.header("Connection"), c.closes ? "close" : "keep-alive") << "line " << c.line;
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_peer()) << "line " << c.line;
    } else {
      EXPECT_EQ(client.request(get("/echo/again")).status, 200) << "line " << c.line;
    }
  }
}

TEST_F(HttpServerTest, UrlForms) {
  struct Case {
    int line;
    std::string request_line;
    const char *url;
  } cases[] = {
      {__LINE__, "GET http://127.0.0.1:" + std::to_string(port()) + "/echo/abs?x=1 HTTP/1.1", "/echo/abs?x=1"},
      {__LINE__, "GET /echo/a%20b+c%2f%41 HTTP/1.1", "/echo/a b c/A"},
      {__LINE__, "GET / HTTP/1.1", "/echo/default"},
      {__LINE__, "POST / HTTP/1.1", "/ContentDirectory/Control"},
  };
  for (const Case &c : cases) {
    HttpClient client(port());
    HttpResponse r = client.request(c.request_line + "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(r.status, 200) << "line " << c.line;
    EXPECT_NE(r.body.find(std::string("url=") + c.url + ";"), std::string::npos) << "line " << c.line << r.body;
  }
}

TEST_F(HttpServerTest, UrlWithAnEscapedNulOrABadEscapeIsRefused) {
  const char *urls[] = {"/echo/DeviceDescription.xml%00.jpg", "/echo/%zzx", "/echo/%4", "/echo/a%"};
  HttpClient client(port());
  for (const char *url : urls) {
    HttpResponse r = client.request(get(url));
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(r.body.find("url="), std::string::npos) << url << r.body;
  }
  EXPECT_EQ(client.request(get("/echo/after")).status, 200);
}

TEST_F(HttpServerTest, ContinueIsSentBeforeTheBody) {
  HttpClient client(port());
  ASSERT_TRUE(client.send_text("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.read_bytes(44), "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(client.send_text("hello"));
  HttpResponse r = client.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("length=5;body=hello;"), std::string::npos) << r.body;

  // A DTCP upload gets no interim answer.
  HttpResponse dtcp = client.request(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: application/x-dtcp1\r\n"
      "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(dtcp.status, 200);
  EXPECT_NE(dtcp.body.find("body=abc;"), std::string::npos) << dtcp.body;
}

TEST_F(HttpServerTest, ChunkedBodyIsJoinedAndTheConnectionStaysInStep) {
  HttpClient client(port());
  HttpResponse r = client.request(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("length=11;body=hello world;"), std::string::npos) << r.body;
  HttpResponse next = client.request(get("/echo/next"));
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("url=/echo/next;"), std::string::npos);
}

TEST_F(HttpServerTest, OversizedAndMalformedBodiesAreRefusedAndClosed) {
  const std::string too_long = std::to_string(HTTP_MAX_BODY_SIZE + 1);
  char huge_chunk[32];
  snprintf(huge_chunk, sizeof huge_chunk, "%llx", static_cast<unsigned long long>(HTTP_MAX_BODY_SIZE + 1));
  struct Case {
    int line;
    std::string rest;  // headers after the request line, blank line and body
    int status;
  } cases[] = {
      {__LINE__, "Content-Length: " + too_long + "\r\n\r\n", 413},
      {__LINE__, "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {__LINE__, "Content-Length: abc\r\n\r\nabc", 400},
      {__LINE__, "Content-Length: -5\r\n\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n0000000000000000000005\r\nhello\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", 400},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n" + std::string(huge_chunk) + "\r\n", 413},
  };
  for (const Case &c : cases) {
    HttpClient client(port());
    HttpResponse r = client.request("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.rest);
    EXPECT_EQ(r.status, c.status) << "line " << c.line;
    EXPECT_EQ(r.header("Connection"), "close") << "line " << c.line;
    EXPECT_TRUE(client.closed_by_peer()) << "line " << c.line;
  }

  // The sum of the chunks counts, not only each chunk.
  HttpClient client(port());
  std::string half(static_cast<size_t>(HTTP_MAX_BODY_SIZE / 2 + 1), 'x');
  char size_line[32];
  snprintf(size_line, sizeof size_line, "%zx\r\n", half.size());
  ASSERT_TRUE(client.send_text("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(client.send_text(size_line + half + "\r\n" + size_line));
  HttpResponse r = client.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, ByteRangesOfAnInMemoryBody) {
  const std::string data = hundred_bytes();
  struct Case {
    int line;
    const char *url;
    const char *range;
    int status;
    const char *content_range;
    size_t first, count;
  } cases[] = {
      {__LINE__, "/mem", "bytes=0-", 206, "bytes 0-99/100", 0, 100},
      {__LINE__, "/mem", "bytes=0-100", 206, "bytes 0-99/100", 0, 100},
      {__LINE__, "/mem", "bytes=10-19", 206, "bytes 10-19/100", 10, 10},
      {__LINE__, "/mem", "bytes=99-", 206, "bytes 99-99/100", 99, 1},
      {__LINE__, "/mem", "bytes=-30", 206, "bytes 70-99/100", 70, 30},
      {__LINE__, "/mem", "bytes=-300", 206, "bytes 0-99/100", 0, 100},
      // Players fetch in fixed chunks; the last one ends past the data.
      {__LINE__, "/mem", "bytes=0-150", 206, "bytes 0-99/100", 0, 100},
      {__LINE__, "/mem", "bytes=90-99999", 206, "bytes 90-99/100", 90, 10},
      {__LINE__, "/mem", "bytes=-0", 416, "bytes */100", 0, 0},
      {__LINE__, "/mem", "bytes=200-", 416, "bytes */100", 0, 0},
      {__LINE__, "/mem", "bytes=100-", 416, "bytes */100", 0, 0},
      {__LINE__, "/mem", "bytes=100-200", 416, "bytes */100", 0, 0},
      {__LINE__, "/mem", "bytes=50-10", 416, "bytes */100", 0, 0},
      {__LINE__, "/mem", "items=0-5", 400, "", 0, 0},
      {__LINE__, "/mem", "bytes=x-5", 400, "", 0, 0},
      // Without byte seek "bytes=0-" is the whole body and promises no
      // ranges; any other range is refused.
      {__LINE__, "/mem/DLNA-PNMP3-OP10-FLAGS01700000/a.mp3", "bytes=0-", 200, "", 0, 100},
      {__LINE__, "/mem/DLNA-PNMP3-OP10-FLAGS01700000/a.mp3", "bytes=5-9", 406, "", 0, 0},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS01700000/a.mp3", "bytes=5-9", 206, "bytes 5-9/100", 5, 5},
  };
  HttpClient client(port());
  for (const Case &c : cases) {
    HttpResponse r = client.request(get(c.url, std::string("Range: ") + c.range + "\r\n"));
    ASSERT_EQ(r.status, c.status) << "line " << c.line;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << "line " << c.line;
    if (c.status == 206 || c.status == 200) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.count)) << "line " << c.line;
      EXPECT_EQ(r.body, data.substr(c.first, c.count)) << "line " << c.line;
      if (c.status == 200) {
        EXPECT_EQ(r.header("Accept-Ranges"), "") << "line " << c.line;
      }
    } else {
      EXPECT_EQ(r.body, "") << "line " << c.line;
    }
  }
  HttpResponse whole = client.request(get("/mem"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
}

TEST_F(HttpServerTest, TimeSeekAnswers) {
  struct Case {
    int line;
    const char *url;
    const char *headers;
    int status;
    const char *expected_line;  // header name and value expected, or ""
  } cases[] = {
      {__LINE__, "/seek", "TimeSeekRange.dlna.org: npt=5.040-\r\n", 200,
       "TimeSeekRange.dlna.org: npt=005.040-3723.000/3723.000 bytes=0-99/100"},
      {__LINE__, "/seek", "TimeSeekRange.dlna.org: npt=0:0:5.040-\r\n", 200,
       "TimeSeekRange.dlna.org: npt=0:0:5.040-1:2:3.000/1:2:3.000 bytes=0-99/100"},
      {__LINE__, "/seek", "TimeSeekRange.dlna.org: npt=10-20\r\n", 200,
       "TimeSeekRange.dlna.org: npt=010.000-020.000/3723.000 bytes=0-99/100"},
      {__LINE__, "/seek", "X-Seek-Range: npt=5-\r\n", 206, "Content-Range: bytes 0-99/100"},
      {__LINE__, "/seek", "TimeSeekRange.dlna.org: npt=now-\r\n", 400, ""},
      {__LINE__, "/seek/DLNA-PNMP3-OP01-FLAGS01700000/a.mp3", "TimeSeekRange.dlna.org: npt=5-\r\n", 406, ""},
      {__LINE__, "/seek/DLNA-PNMP3-OP01-FLAGS00d00000/a.mp3", "TimeSeekRange.dlna.org: npt=5-\r\n", 400, ""},
      // An in-memory body cannot be time-sought, whatever the times.
      {__LINE__, "/mem", "TimeSeekRange.dlna.org: npt=0-\r\n", 400, ""},
      {__LINE__, "/mem", "TimeSeekRange.dlna.org: npt=10-\r\n", 400, ""},
      {__LINE__, "/mem", "X-Seek-Range: npt=1:00:00-\r\n", 400, ""},
  };
  HttpClient client(port());
  for (const Case &c : cases) {
    HttpResponse r = client.request(get(c.url, c.headers));
    ASSERT_EQ(r.status, c.status) << "line " << c.line;
    if (*c.expected_line) {
      EXPECT_NE(r.head.find(std::string("\r\n") + c.expected_line + "\r\n"), std::string::npos)
          << "line " << c.line << "\n"
          << r.head;
    }
  }
}

TEST_F(HttpServerTest, HeadGetsTheFullLengthAndNoBody) {
  HttpClient client(port());
  HttpResponse head = client.request("HEAD /mem HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "100");
  // Were a body sent, this answer would start inside it.
  HttpResponse next = client.request(get("/echo/after-head"));
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("url=/echo/after-head;"), std::string::npos);
}

TEST_F(HttpServerTest, DlnaHeaderChecks) {
  struct Case {
    int line;
    const char *url;
    const char *headers;
    int status;
    const char *expected;  // a whole header line expected in the answer, or ""
  } cases[] = {
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS01700000/a.mp3", "getcontentFeatures.dlna.org: 1\r\n", 200,
       "contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000"},
      // A URL in the form of a client whose field has no flags answers
      // another client what Browse offers that one: the flags of its kind.
      {__LINE__, "/mem/DLNA-PNMP3-OP00-CI1/a.mp3", "getContentFeatures.dlna.org:1\r\n", 200,
       "contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
      {__LINE__, "/mem/NON-DLNA/a.mp3", "getcontentFeatures.dlna.org: 1\r\n", 200, "contentFeatures.dlna.org: *"},
      {__LINE__, "/mem/plain.mp3", "getcontentFeatures.dlna.org: 1\r\n", 200, "contentFeatures.dlna.org: *"},
      // An earlier URL that still names AVI answers what Browse now offers
      // a client without the profiles that take AVI parameters.
      {__LINE__, "/mem/DLNA-PNAVI-OP01-FLAGS01700000/a.avi", "getcontentFeatures.dlna.org: 1\r\n", 200,
       "contentFeatures.dlna.org: *"},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS01700000/a.mp3", "getcontentFeatures.dlna.org: 0\r\n", 400, ""},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS00d00000/a.mp3", "transferMode.dlna.org: Streaming\r\n", 406, ""},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS01500000/a.mp3", "transferMode.dlna.org: interactive\r\n", 406, ""},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS00d00000/a.mp3", "transferMode.dlna.org: Interactive\r\n", 200,
       "transferMode.dlna.org: Interactive"},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS01700000/a.mp3", "transferMode.dlna.org: Streaming\r\n", 200,
       "transferMode.dlna.org: Streaming"},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS01700000/a.mp3", "transferMode.dlna.org: Background\r\n", 200,
       "transferMode.dlna.org: Background"},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS01700000/a.mp3", "", 200, "transferMode.dlna.org: Streaming"},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS00f00000/a.mp3", "", 200, "transferMode.dlna.org: Interactive"},
      {__LINE__, "/mem/DLNA-PNMP3-OP01-FLAGS00d00000/a.mp3", "PlaySpeed.dlna.org: speed=1\r\n", 400, ""},
      {__LINE__, "/mem/x", "X-Flags: DLNA.ORG_FLAG=1\r\n", 400, ""},
      {__LINE__, "/mem/x", "X-Flags: DLNA.ORG_FLAG=1\r\ntransferMode.dlna.org: Streaming\r\n", 200, ""},
      {__LINE__, "/mem/x", "GetAvailableSeekRange.DLNA.ORG: 1\r\n", 200, ""},
      // A line break smuggled into the URL stays inside the one line.
      {__LINE__, "/mem/DLNA-PNA%0d%0aX-Evil:%20yes/y", "getcontentFeatures.dlna.org: 1\r\n", 200,
       "contentFeatures.dlna.org: DLNA.ORG_PN=AX;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
      {__LINE__, "/mem/DLNA-PNA%0d%0aEvil:%20yes/y", "getcontentFeatures.dlna.org: 1\r\n", 200,
       "contentFeatures.dlna.org: DLNA.ORG_PN=AEvil: yes;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
  };
  // One connection for all: an error answer whose length did not match its
  // body would put every later answer out of step.
  HttpClient client(port());
  for (const Case &c : cases) {
    HttpResponse r = client.request(get(c.url, c.headers));
    ASSERT_EQ(r.status, c.status) << "line " << c.line << "\n" << r.head;
    if (c.status != 200) {
      std::string text = HTTP_get_status_text(c.status);
      EXPECT_EQ(r.body, "<HTML><HEAD><TITLE>" + text + "</TITLE></HEAD><BODY><H1>" + text + "</H1></BODY></HTML>")
          << "line " << c.line;
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << "line " << c.line;
    }
    if (*c.expected) {
      EXPECT_NE(r.head.find(std::string("\r\n") + c.expected + "\r\n"), std::string::npos)
          << "line " << c.line << "\n"
          << r.head;
    }
    EXPECT_FALSE(r.has_header("Evil")) << "line " << c.line;
  }
}

TEST_F(HttpServerTest, MissingHostIsRefusedForDlnaClientsOnly) {
  HttpClient client(port());
  EXPECT_EQ(client.request("GET /mem HTTP/1.1\r\n\r\n").status, 200);
  zm_test::set_fixed_client(7, 15, 0, 0);
  EXPECT_EQ(client.request("GET /mem HTTP/1.1\r\n\r\n").status, 400);
  EXPECT_EQ(client.request("GET /mem HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
  EXPECT_EQ(client.request("GET /mem HTTP/1.1\r\ngetCaptionInfo.sec: 1\r\n\r\n").status, 200);
}

// A page on another site can have a browser on the LAN call us through a DNS
// name of its own that resolves to the box; such requests carry that name.
TEST_F(HttpServerTest, HostMustNameThisBox) {
  char host_name[256] = "";
  ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
  std::string name = host_name;
  std::string short_name = name.substr(0, name.find('.'));
  const std::string p = std::to_string(port());
  struct Case {
    int line;
    std::string hosts;  // the Host lines
    int status;
  } cases[] = {
      {__LINE__, "Host: 127.0.0.1:" + p + "\r\n", 200},
      {__LINE__, "Host: 127.0.0.1\r\n", 200},
      {__LINE__, "Host: 192.168.1.20:9000\r\n", 200},
      {__LINE__, "Host: [::1]:" + p + "\r\n", 200},
      {__LINE__, "Host: localhost:" + p + "\r\n", 200},
      {__LINE__, "HOST: LocalHost.\r\n", 200},
      {__LINE__, "Host: " + name + ":" + p + "\r\n", 200},
      {__LINE__, "Host: " + short_name + "\r\n", 200},
      {__LINE__, "Host: " + short_name + ".local:" + p + "\r\n", 200},
      {__LINE__, "Host:\r\n", 200},
      {__LINE__, "", 200},
      {__LINE__, "Host: evil.example\r\n", 400},
      {__LINE__, "Host: evil.example:" + p + "\r\n", 400},
      {__LINE__, "Host: 127.0.0.1.evil.example\r\n", 400},
      {__LINE__, "Host: localhost.evil.example\r\n", 400},
      {__LINE__, "Host: " + short_name + ".evil.example\r\n", 400},
      {__LINE__, "Host: 127.0.0.1:x\r\n", 400},
      {__LINE__, "Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
  };
  HttpClient client(port());
  for (const Case &c : cases) {
    HttpResponse r = client.request("GET /echo/host HTTP/1.1\r\n" + c.hosts + "\r\n");
    ASSERT_EQ(r.status, c.status) << "line " << c.line << " " << c.hosts;
    EXPECT_EQ(r.body.find("url=") == std::string::npos, c.status != 200) << "line " << c.line;
  }
  // A refused POST's body never reaches a handler or the next request.
  HttpClient post(port());
  HttpResponse r = post.request(
      "POST /echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 31\r\n\r\nGET /echo/smuggled HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(post.closed_by_peer());
}

// The whole head counts, however long: a line that frames the body and
// stands past what the request's header field keeps must still be obeyed.
TEST_F(HttpServerTest, LongHeadsAreReadWhole) {
  const std::string padding = "X-Padding: " + std::string(6000, 'p') + "\r\n";
  const std::string smuggled = "GET /echo/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    HttpClient client(port());
    ASSERT_TRUE(client.send_text("POST /echo/long HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding + "Content-Length: " +
                                 std::to_string(smuggled.size()) + "\r\nConnection: close\r\n\r\n" + smuggled));
    HttpResponse r = client.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("url=/echo/long;method=4;"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("body=" + smuggled), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Connection"), "close");
    // One answer, and then the end.
    EXPECT_EQ(client.read_until_close(), "");
  }
  {
    // The same with keep-alive: the next request is read cleanly.
    HttpClient client(port());
    ASSERT_TRUE(client.send_text("POST /echo/long HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding +
                                 "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get("/echo/next")));
    HttpResponse r = client.read_response();
    EXPECT_NE(r.body.find("length=3;body=abc;"), std::string::npos) << r.body;
    HttpResponse next = client.read_response();
    EXPECT_NE(next.body.find("url=/echo/next;"), std::string::npos) << next.body;
  }
  struct Case {
    int line;
    std::string request;
    int status;
    bool closes;
    const char *body;  // expected in the echo, or ""
  } cases[] = {
      {__LINE__, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(8200, 'h') + "\r\n\r\n", 431, true, ""},
      {__LINE__, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400,
       true, ""},
      {__LINE__, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200,
       false, "length=3;body=abc;"},
      {__LINE__, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\n\r\n",
       200, true, "length=3;body=abc;"},
      {__LINE__,
       "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a" + std::string(1, '\0') +
           "b\r\nContent-Length: 4\r\n\r\nabcd",
       400, true, ""},
  };
  for (Case &c : cases) {
    HttpClient client(port());
    HttpResponse r = client.request(c.request);
    EXPECT_EQ(r.status, c.status) << "line " << c.line;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << "line " << c.line << r.body;
    EXPECT_EQ(r.header("Connection"), c.closes ? "close" : "keep-alive") << "line " << c.line;
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_peer()) << "line " << c.line;
    } else {
      EXPECT_EQ(client.request(get("/echo/again")).status, 200) << "line " << c.line;
    }
  }
}

TEST_F(HttpServerTest, OldClientsGet404ForAnUnsatisfiableRange) {
  zm_test::set_fixed_client(3, 0, 1, 0);
  HttpClient client(port());
  HttpResponse r = client.request("GET /mem HTTP/1.0\r\nRange: bytes=500-\r\n\r\n");
  EXPECT_EQ(r.head.compare(0, 22, "HTTP/1.0 404 Not Found"), 0) << r.head;
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, RedsonicClientKeepsAnOldConnectionOpen) {
  zm_test::set_fixed_client(5, 0, 0, 1);
  HttpClient client(port());
  HttpResponse r = client.request("GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(client.request("GET /echo/2 HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(HttpServerTest, NotFoundPageAndUnreadBodies) {
  HttpClient client(port());
  HttpResponse r = client.request(get("/nothing/here"));
  ASSERT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<HTML><HEAD><TITLE>404 "), std::string::npos) << r.body;
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  EXPECT_EQ(client.request(get("/echo")).status, 200);

  // A method no entry admits is 404 too; the unread body must not be taken
  // for the next request, so the connection closes.
  HttpResponse post = client.request("POST /mem HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 22\r\n\r\nGET /echo HTTP/1.1\r\n\r\n");
  EXPECT_EQ(post.status, 404);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, ServiceUnavailablePageEscapesEchoedText) {
  HttpClient client(port());
  HttpResponse r = client.request(get("/busy/%3Cscript%3E\"x"));
  ASSERT_EQ(r.status, 503);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("/busy/&lt;script&gt;&quot;x resource now.<br>&lt;b&gt;disk&lt;/b&gt; busy"),
            std::string::npos)
      << r.body;
}

TEST_F(HttpServerTest, RedirectKeepsItsTargetOnOneLine) {
  struct Case {
    int line;
    const char *url;
    std::string location;
  } cases[] = {
      {__LINE__, "/redirect/index", "http://127.0.0.1:" + std::to_string(port()) + "/index"},
      {__LINE__, "/redirect/http://example.org/x", "/http://example.org/x"},
      {__LINE__, "/redirect/a%0d%0aSet-Cookie:%20x", "http://127.0.0.1:" + std::to_string(port()) + "/aSet-Cookie: x"},
  };
  for (const Case &c : cases) {
    HttpClient client(port());
    ASSERT_TRUE(client.send_text(get(c.url)));
    std::string all = client.read_until_close();
    EXPECT_EQ(all, "HTTP/1.1 307 Moved Temporarily\r\nLocation: " + c.location + "\r\n\r\n") << "line " << c.line;
  }
}

TEST_F(HttpServerTest, CreateObjectNeedsContinueOnlyOnItsOwnUrl) {
  {
    HttpClient client(port());
    HttpResponse r = client.request("POST /createobject HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(g_createobject_hits.load(), 0);
  }
  {
    HttpClient client(port());
    ASSERT_TRUE(client.send_text("POST /createobject HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    EXPECT_EQ(client.read_response().status, 100);
    EXPECT_EQ(client.read_response().status, 200);
    EXPECT_EQ(g_createobject_hits.load(), 1);
  }
  {
    // The SOAP action of the same name goes to the control URL's handler.
    HttpClient client(port());
    HttpResponse r = client.request(
        "POST /ContentDirectory/Control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#CreateObject\"\r\n"
        "Content-Length: 9\r\n\r\n<s:x/>abc");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("url=/ContentDirectory/Control;"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("body=<s:x/>abc;"), std::string::npos) << r.body;
  }
}

// A length that is not known is never stated, to DLNA clients or others:
// the body goes in chunks to HTTP/1.1 clients and up to the end of the
// connection to HTTP/1.0 ones.
TEST_F(HttpServerTest, UnknownLengthAndChunkedAnswers) {
  const struct {
    int line;
    std::string request;
    bool chunked;
  } cases[] = {
      {__LINE__, get("/live", "X-AV-Client-Info: DLNADOC/1.50\r\n"), true},
      {__LINE__, get("/live"), true},
      {__LINE__, "GET /live HTTP/1.0\r\n\r\n", false},
  };
  for (const auto &c : cases) {
    HttpClient client(port());
    HttpResponse r = client.request(c.request);
    EXPECT_EQ(r.status, 200) << "line " << c.line;
    EXPECT_FALSE(r.has_header("Content-Length")) << "line " << c.line << "\n" << r.head;
    EXPECT_EQ(r.header("Transfer-Encoding") == "chunked", c.chunked) << "line " << c.line << "\n" << r.head;
    EXPECT_EQ(r.header("Connection"), "close") << "line " << c.line;
    EXPECT_EQ(r.body, "live") << "line " << c.line;
    EXPECT_FALSE(r.cut) << "line " << c.line;
    EXPECT_TRUE(client.closed_by_peer()) << "line " << c.line;
  }
  {
    HttpClient client(port());
    HttpResponse r = client.request(get("/chunked"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.body, "hello world");
  }
}

TEST_F(HttpServerTest, OverlongHeaderIsCutAndTheNextRequestIsClean) {
  HttpClient client(port());
  std::string padding(3000, 'p');
  HttpResponse r = client.request("GET /echo/long HTTP/1.1\r\nX-Padding: " + padding + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("url=/echo/long;"), std::string::npos);
  HttpResponse next = client.request(get("/echo/second"));
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("url=/echo/second;"), std::string::npos);
}

// The body a header announces, read from a connection whose peer has sent
// it all: by length, in chunks or up to the close; the bytes behind it stay
// unread for the next message.
TEST(HttpReceiveBodyTest, ReadsTheAnnouncedBodyAndNoMore) {
  const struct {
    int line;
    const char *header;
    std::string sent;
    const char *body;  // null: none
    std::string rest;  // what the socket still holds afterwards; "*": unchecked
  } cases[] = {
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "helloNEXT", "hello", "NEXT"},
      {__LINE__, "POST /a HTTP/1.1\r\ncontent-length: 3\r\n\r\n", "abc", "abc", ""},
      // The reader stops at the last chunk's size line; the empty line that
      // ends the framing is left for the next read, so the rest is not
      // compared here.
      {__LINE__, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT",
       "abcde", "*"},
      {__LINE__, "HTTP/1.0 200 OK\r\n\r\n", "until the end", "until the end", ""},
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "NEXT", nullptr, "NEXT"},
      {__LINE__, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "NEXT", nullptr, "NEXT"},
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "NEXT", nullptr, "NEXT"},
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n", "short", nullptr, ""},
      {__LINE__, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nabc\r\n0\r\n\r\n", nullptr,
       "*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    shutdown(pair[1], SHUT_WR);
    upnp_string *body = HTTP_receive_body(pair[0], c.header);
    if (c.body) {
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(std::string(body->data, body->length), c.body);
    } else {
      EXPECT_EQ(body, nullptr);
    }
    upnp_string_free(body);
    // "*": what is left does not count (after a failure the connection is
    // out of step).
    if (c.rest != "*") {
      std::string rest;
      char buffer[64];
      for (ssize_t n; (n = read(pair[0], buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<size_t>(n));
      EXPECT_EQ(rest, c.rest);
    }
    close(pair[0]);
    close(pair[1]);
  }
  EXPECT_EQ(HTTP_receive_body(-1, nullptr), nullptr);
}

TEST_F(HttpServerTest, BodyToFileIsBoundedByTheCallersLimit) {
  zm_test::ScratchDir scratch;
  g_upload_path = scratch.file("upload.bin");
  zm_test::write_file(g_upload_path, std::string(5000, 'o'));  // an older, longer file
  {
    HttpClient client(port());
    HttpResponse r = client.request("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(zm_test::read_file(g_upload_path), "0123456789");
  }
  {
    HttpClient client(port());
    HttpResponse r = client.request(
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(zm_test::read_file(g_upload_path), "abcde");
  }
  struct Case {
    int line;
    std::string request;
  } refused[] = {
      {__LINE__, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1001\r\n\r\n"},
      {__LINE__, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n"},
      {__LINE__, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" +
                     std::string(500, 'a') + "\r\n1f5\r\n"},
      {__LINE__, "POST /upload HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" + std::string(2000, 'b')},
      {__LINE__, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const Case &c : refused) {
    HttpClient client(port());
    HttpResponse r = client.request(c.request);
    EXPECT_EQ(r.status, 400) << "line " << c.line;
    EXPECT_FALSE(zm_test::exists(g_upload_path)) << "line " << c.line;
  }
  // A prepared empty target is filled in place, and a refused upload
  // leaves it empty: watchers of its folder never see it deleted. The file
  // is held open, so a deleted one shows as unlinked.
  zm_test::write_file(g_upload_path, "");
  int held = open(g_upload_path.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  auto same_file = [&](int line) {
    struct stat mine {}, named {};
    EXPECT_EQ(fstat(held, &mine), 0) << "line " << line;
    EXPECT_EQ(mine.st_nlink, 1u) << "line " << line;
    EXPECT_EQ(stat(g_upload_path.c_str(), &named), 0) << "line " << line;
    EXPECT_EQ(named.st_ino, mine.st_ino) << "line " << line;
  };
  for (const Case &c : refused) {
    HttpClient client(port());
    EXPECT_EQ(client.request(c.request).status, 400) << "line " << c.line;
    same_file(c.line);
    EXPECT_EQ(zm_test::read_file(g_upload_path), "") << "line " << c.line;
  }
  HttpClient client(port());
  EXPECT_EQ(client.request("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nxyz").status, 200);
  same_file(__LINE__);
  EXPECT_EQ(zm_test::read_file(g_upload_path), "xyz");
  close(held);
}

TEST_F(HttpServerTest, ConnectionThreadsAreBounded) {
  HttpClient first(port());
  HttpClient second(port());
  ASSERT_TRUE(hold_both_threads(first, second));
  {
    // Both threads serve a request: nothing can make room.
    HttpClient third(port());
    HttpResponse r = third.read_response();  // refused without a request
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(third.closed_by_peer());
  }
  EXPECT_EQ(HTTP_get_connection_count(), 2);
  g_hold = 0;
  // The refused connection did not hurt the others.
  EXPECT_EQ(first.read_response().status, 200);
  EXPECT_EQ(second.read_response().status, 200);
  EXPECT_EQ(first.request(get("/echo/again")).status, 200);
}

TEST_F(HttpServerTest, TheLongestIdleConnectionMakesRoom) {
  HTTP_set_max_connections(2);
  HttpClient first(port());
  ASSERT_EQ(first.request(get("/echo/1")).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HttpClient second(port());
  ASSERT_EQ(second.request(get("/echo/2")).status, 200);
  HttpClient third(port());
  EXPECT_EQ(third.request(get("/echo/3")).status, 200);
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_EQ(second.request(get("/echo/2b")).status, 200);
}

// Both threads serve a request when a third client comes; once they have
// answered and wait for the next request, the third gets room while it
// still waits for a slot, not only once they time out. The wait for a slot
// is made long, so that how soon the answers come does not matter.
TEST_F(HttpServerTest, AConnectionThatStartsWaitingMakesRoomForOneThatWaits) {
  HTTP_set_slot_wait(120000);
  HttpClient first(port());
  HttpClient second(port());
  ASSERT_TRUE(hold_both_threads(first, second));
  HttpClient third(port(), 180000);
  ASSERT_TRUE(third.send_text(get("/echo/3")));
  ASSERT_TRUE(zm_test::wait_until([] { return HTTP_get_slot_waiters() == 1; }, 5 * zm_test::k_load_slack));
  g_hold = 0;
  EXPECT_EQ(first.read_response().status, 200);
  EXPECT_EQ(second.read_response().status, 200);
  EXPECT_EQ(third.read_response().status, 200);
  EXPECT_EQ(HTTP_get_slot_waiters(), 0);
  // One of the two was closed to make room; the other is still served
  // (both would be gone had the third waited for their idle time-out).
  const int again[] = {first.request(get("/echo/1b")).status, second.request(get("/echo/2b")).status};
  EXPECT_EQ((again[0] == 200) + (again[1] == 200), 1) << again[0] << " " << again[1];
}

// Clients that connect and send nothing, half a request line, or one header
// line now and then must not lock out the others, and are closed in time.
TEST_F(HttpServerTest, IdleAndSlowClientsDoNotLockOthersOut) {
  constexpr int k_idle = 300;
  constexpr auto k_hold = std::chrono::seconds(30);
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2 * k_idle + 200)
    GTEST_SKIP() << "needs " << 2 * k_idle + 200 << " descriptors";
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < k_idle; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port(), 2000));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 3 == 1) idle.back()->send_text("GET /echo/slow HT");
    if (i % 3 == 2) idle.back()->send_text("GET /echo/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  const auto start = std::chrono::steady_clock::now();
  int round = 0;
  while (std::chrono::steady_clock::now() - start < k_hold) {
    // However long a loaded machine takes to answer: what counts is that
    // the answer comes while the others hold their connections.
    HttpClient normal(port(), 120000);
    HttpResponse r = normal.request(get("/echo/normal/" + std::to_string(round)));
    EXPECT_EQ(r.status, 200) << "round " << round;
    if (round % 4 == 3)
      for (int i = 2; i < k_idle; i += 3) idle[static_cast<size_t>(i)]->send_text("X-Slow: 1\r\n");
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  // Every held connection is ended by the server once its bound has passed
  // (waited for, bounded).
  int still_open = 0;
  zm_test::wait_until(
      [&] {
        still_open = 0;
        for (auto &client : idle) {
          char c;
          ssize_t n = recv(client->fd(), &c, 1, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++still_open;
        }
        return still_open == 0;
      },
      120);
  EXPECT_EQ(still_open, 0);
}

TEST_F(HttpServerTest, StoppingDoesNotWaitForIdleConnections) {
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port()));
    if (i % 2) {
      ASSERT_EQ(idle.back()->request(get("/echo/kept")).status, 200);
    }
  }
  for (int i = 0; i < 200 && HTTP_get_connection_count() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(HTTP_get_connection_count(), 8);
  g_server_running.store(0);
  // Each thread sees the stop within one wait step.
  for (int i = 0; i < 200 && HTTP_get_connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(HTTP_get_connection_count(), 0);
  for (auto &client : idle) EXPECT_TRUE(client->closed_by_peer());
}

// A control request may hold a few hundred KB; bodies beyond are refused
// before they are read, and what one request takes is given back.
TEST_F(HttpServerTest, ControlBodiesAreBoundedAndTheirMemoryGivenBack) {
  upnp_http_register_handler(upnp_soap_dispatcher, HTTP_METHOD_POST, "/ConnectionManager/Control", 1);
  const std::string action =
      "SOAPACTION: \"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo\"\r\n";
  const std::string head = "POST /ConnectionManager/Control HTTP/1.1\r\nHost: 127.0.0.1\r\n" + action;
  // The action's envelope with "<a/>" elements inside the action: every one
  // of them becomes a node of the parse tree.
  const std::string open =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetProtocolInfo xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">";
  const std::string tail = "</u:GetProtocolInfo></s:Body></s:Envelope>";
  std::string block;
  while (block.size() < 65536) block += "<a/>";
  auto as_chunk = [](const std::string &text) {
    char size_line[32];
    snprintf(size_line, sizeof size_line, "%zx\r\n", text.size());
    return size_line + text + "\r\n";
  };
  const std::string open_chunk = as_chunk(open), block_chunk = as_chunk(block), tail_chunk = as_chunk(tail);
  // No temporaries per send: sanitizers would keep each one a while and
  // blur what the server takes.
  auto post = [&](bool chunked, int blocks, int *status) {
    HttpClient client(port(), 10000);
    std::string request = head;
    if (chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n" + open_chunk;
    } else {
      size_t length = open.size() + static_cast<size_t>(blocks) * block.size() + tail.size();
      request += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + open;
    }
    // The server may answer and close before all of it is sent.
    bool sending = client.send_text(request);
    for (int i = 0; sending && i < blocks; ++i) sending = client.send_text(chunked ? block_chunk : block);
    if (sending) client.send_text(chunked ? tail_chunk + "0\r\n\r\n" : tail);
    *status = client.read_response().status;
  };
  {
    HttpClient warm_up(port());
    EXPECT_EQ(warm_up.request(get("/echo/warm")).status, 200);
  }
  for (int i = 0; i < 500 && HTTP_get_connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int32_t accounted = upnp_mem_used();
  const long rss = zm_test::resident_kib();

  // 4 MB each.
  constexpr int k_huge = 64;
  int statuses[16] = {};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(post, false, k_huge, &statuses[i]);
  for (int i = 8; i < 16; ++i) clients.emplace_back(post, true, k_huge, &statuses[i]);
  for (auto &t : clients) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(statuses[i], 413) << i;
  // The refused bodies were never held; before, eight of them took close to
  // a GB. The bound is loose because sanitizers keep freed memory a while.
  if (rss > 0) {
    EXPECT_LT(zm_test::resident_kib() - rss, 16 * 1024);
  }

  // Within the bound: parsed, answered, and given back.
  clients.clear();
  const int within = static_cast<int>(HTTP_CONTROL_BODY_LIMIT / static_cast<int64_t>(block.size())) - 1;
  for (int i = 0; i < 8; ++i) clients.emplace_back(post, i % 2 == 1, within, &statuses[i]);
  for (auto &t : clients) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(statuses[i], 200) << i;

  for (int i = 0; i < 500 && HTTP_get_connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(upnp_mem_used(), accounted);
}

// Whichever allocation of a request fails first (the record of the next
// request, or its body), the connection ends cleanly: an answer already
// begun is whole, nothing else is sent, and the server goes on serving.
// Which one fails depends on how far the connection thread got, so each
// outcome the server may choose is accepted.
TEST_F(HttpServerTest, OutOfMemoryClosesTheConnectionCleanly) {
  const char *requests[] = {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
                            "GET /echo/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
  for (const char *request : requests) {
    HttpClient client(port());
    ASSERT_EQ(client.request(get("/echo/1")).status, 200);
    upnp_mem_fail_after(0);
    HttpResponse r = client.request(request);
    bool closed = client.closed_by_peer();
    upnp_mem_fail_after(-1);
    EXPECT_TRUE(r.status == 0 || r.status == 200 || r.status == 500) << r.status;
    EXPECT_TRUE(closed) << request;
  }
  HttpClient client(port());
  EXPECT_EQ(client.request(get("/echo/after")).status, 200);
}

TEST_F(HttpServerTest, SecretsAreRedactedInTheLog) {
  zm_test::ScratchDir scratch;
  std::string log_path = scratch.file("http.log");
  ASSERT_EQ(upnp_log_init(log_path.c_str()), 1);
  upnp_log_set_mode(LOG_HTTP);
  {
    HttpClient client(port());
    EXPECT_EQ(client.request(get("/echo", "Authorization: Basic c2VjcmV0LXRva2Vu\r\nCookie: session=s3cr3t\r\n")).status,
              200);
  }
  upnp_log_set_mode(0);
  upnp_log_exit();
  std::string log = zm_test::read_file(log_path);
  EXPECT_NE(log.find("Authorization: <redacted>"), std::string::npos) << log;
  EXPECT_NE(log.find("Cookie: <redacted>"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0LXRva2Vu"), std::string::npos);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

// The remote-access server: every request needs the Basic credentials.
class RemoteAccessTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, "admin");
    char stored[300];
    upnp_string_encrypt("s3cret:pw", stored, sizeof stored);
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, stored);
    start_server(&remote_, 1);
    remote_thread_ = std::thread(HTTP_accept_Impl, &remote_);
  }
  void TearDown() override {
    g_server_running.store(0);
    stop_server(&remote_, &remote_thread_);
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPREMOTEPORT, nullptr);
    HttpServerTest::TearDown();
  }
  HTTP_server remote_;
  std::thread remote_thread_;
};

TEST_F(RemoteAccessTest, BasicCredentialsInTheAuthorizationHeaderOnly) {
  // base64("admin:s3cret:pw")
  const std::string good = "YWRtaW46czNjcmV0OnB3";
  struct Case {
    int line;
    std::string headers;
    int status;
  } cases[] = {
      {__LINE__, "", 401},
      {__LINE__, "Authorization: Basic " + good + "\r\n", 200},
      {__LINE__, "authorization:basic   " + good + "\r\n", 200},
      {__LINE__, "Authorization: Basic" + good + "\r\n", 401},
      {__LINE__, "authorization: BASIC   " + good + "\r\n", 200},
      {__LINE__, "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 401},
      {__LINE__, "Authorization: Basic " + good + "x\r\n", 401},
      {__LINE__, "Authorization: Basic x" + good + "\r\n", 401},
      {__LINE__, "Authorization: Digest " + good + "\r\n", 401},
      {__LINE__, "X-Token: " + good + "\r\n", 401},
      {__LINE__, "Referer: http://x/?Authorization: Basic " + good + "\r\n", 401},
  };
  for (const Case &c : cases) {
    HttpClient client(remote_.http_port);
    HttpResponse r = client.request(get("/echo/remote", c.headers));
    ASSERT_EQ(r.status, c.status) << "line " << c.line;
    if (c.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate").compare(0, 13, "Basic realm=\""), 0) << "line " << c.line;
      EXPECT_NE(r.body.find("<TITLE>401 "), std::string::npos);
    }
  }
  // The local server asks for nothing.
  HttpClient local(port());
  EXPECT_EQ(local.request(get("/echo")).status, 200);
}

TEST_F(RemoteAccessTest, PublicBaseUrlFromTheDynamicName) {
  const std::string auth = "Authorization: Basic YWRtaW46czNjcmV0OnB3\r\n";
  struct Case {
    int line;
    const char *dyndns;
    const char *remote_port;
    const char *base;
  } cases[] = {
      {__LINE__, "http://home.example.org/", "443", "http://home.example.org:443/"},
      {__LINE__, "http://home.example.org/proxy?", "443", "http://home.example.org/proxy?/"},
      {__LINE__, "http://home.example.org", "0", "http://home.example.org/"},
  };
  for (const Case &c : cases) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, c.dyndns);
    upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPREMOTEPORT, c.remote_port);
    HttpClient client(remote_.http_port);
    HttpResponse r = client.request(get("/echo", auth));
    ASSERT_EQ(r.status, 200) << "line " << c.line;
    EXPECT_NE(r.body.find(std::string(";base=") + c.base + ";"), std::string::npos) << "line " << c.line << r.body;
  }
}

// Clients from outside reach the remote-access server by its public name.
TEST_F(RemoteAccessTest, PublicNameIsAValidHostThereOnly) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, "http://home.example.org/");
  const std::string request =
      "GET /echo HTTP/1.1\r\nHost: home.example.org:443\r\nAuthorization: Basic YWRtaW46czNjcmV0OnB3\r\n\r\n";
  HttpClient remote(remote_.http_port);
  EXPECT_EQ(remote.request(request).status, 200);
  HttpClient local(port());
  EXPECT_EQ(local.request(request).status, 400);
}

// What a program sets for remote access (the control point, which has no
// such settings) wins over the media server's settings.
TEST_F(RemoteAccessTest, ValuesSetByTheProgramWinOverTheSettings) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, "http://settings.example.org/");
  upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPREMOTEPORT, "443");
  char scrambled[300];
  upnp_string_encrypt("other", scrambled, sizeof scrambled);
  upnp_http_set_access("cp", scrambled);
  upnp_http_set_access(nullptr, nullptr);  // later calls change only what they give
  upnp_http_set_remote_base("http://cp.example.org/", 8443);
  // base64("cp:other") and base64("admin:s3cret:pw")
  const std::string cp = "Authorization: Basic Y3A6b3RoZXI=\r\n";
  const std::string settings = "Authorization: Basic YWRtaW46czNjcmV0OnB3\r\n";
  HttpClient client(remote_.http_port);
  EXPECT_EQ(client.request(get("/echo", settings)).status, 401);
  HttpClient again(remote_.http_port);
  HttpResponse r = again.request(get("/echo", cp));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(";base=http://cp.example.org:8443/;"), std::string::npos) << r.body;
  const std::string by_name = "GET /echo HTTP/1.1\r\nHost: cp.example.org:8443\r\n" + cp + "\r\n";
  HttpClient named(remote_.http_port);
  EXPECT_EQ(named.request(by_name).status, 200);
  int32_t port = 0;
  EXPECT_FALSE(upnp_http_get_remote_port(&port));
  upnp_http_set_remote_port(9443);
  EXPECT_TRUE(upnp_http_get_remote_port(&port));
  EXPECT_EQ(port, 9443);
  HTTP_set_dtcp_port(8999);
  EXPECT_EQ(HTTP_get_dtcp_port(), 8999);
  upnp_http_clear_remote_access();
  EXPECT_EQ(HTTP_get_dtcp_port(), 0);
  HttpClient settings_again(remote_.http_port);
  EXPECT_EQ(settings_again.request(get("/echo", settings)).status, 200);
}

TEST(HttpServerSocketTest, TakenPortMovesToTheNextFreeOne) {
  HTTP_server first, second;
  memset(&first, 0, sizeof first);
  memset(&second, 0, sizeof second);
  int32_t port = 30000 + static_cast<int32_t>(getpid() % 20000);
  ASSERT_GT(HTTP_create_server_socket(&first, &port, "127.0.0.1"), 0);
  int32_t again = first.http_port;
  ASSERT_GT(HTTP_create_server_socket(&second, &again, "127.0.0.1"), 0);
  EXPECT_GT(again, first.http_port);
  EXPECT_EQ(second.http_port, again);
  close(first.socket);
  close(second.socket);
}

TEST(HttpServerSocketTest, NoFreePortIsCriticalWithoutAnIpSetting) {
  HTTP_server server;
  memset(&server, 0, sizeof server);
  // 192.0.2.1 (a documentation address) is not on this host: no bind works.
  int32_t port = 65000;
  EXPECT_EQ(HTTP_create_server_socket(&server, &port, "192.0.2.1"), -1);
  EXPECT_EQ(server.socket, -1);
}

}  // namespace
