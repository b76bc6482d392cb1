#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_client_int.h"
#include "http_response.h"
#include "loopback_server.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "zm_test_netns.h"

namespace {

using zm_test::answer_with_length;
using zm_test::LoopbackServer;
using zm_test::RecordedRequest;
using zm_test::ScriptedAnswer;

const char k_agent[] = "TestAgent/1.0";

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    HTTP_set_default_user_agent(k_agent);
    HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT);
  }
  void TearDown() override { HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT); }

  // Takes the text of a returned string and frees it.
  static std::string take(upnp_string *s) {
    std::string text = s && s->data ? std::string(s->data, s->length) : std::string();
    upnp_string_free(s);
    return text;
  }
};

TEST_F(HttpClientTest, RequestTextsOfTheBuilders) {
  struct Case {
    int line;
    const char *method;
    const char *url;
    const char *extra;
    int result;
    const char *text;
  };
  const Case cases[] = {
      {__LINE__, "GET", "http://192.168.1.5:9000/rpc/start", nullptr, 0,
       "GET /rpc/start HTTP/1.1\r\nAccept: */*\r\nHost: 192.168.1.5:9000\r\nConnection: Keep-Alive\r\n"
       "User-Agent: TestAgent/1.0\r\n\r\n"},
      {__LINE__, "GET", "http://host", nullptr, 0,
       "GET / HTTP/1.1\r\nAccept: */*\r\nHost: host\r\nConnection: Keep-Alive\r\nUser-Agent: TestAgent/1.0\r\n\r\n"},
      {__LINE__, "HEAD", "http://h/a/b?c=d", "X-One: 1\r\n", 0,
       "HEAD /a/b?c=d HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nConnection: Keep-Alive\r\n"
       "User-Agent: TestAgent/1.0\r\nX-One: 1\r\n\r\n"},
      // Extra headers with their own user agent get no second one.
      {__LINE__, "GET", "http://h/x", "User-Agent: Other\r\n", 0,
       "GET /x HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nConnection: Keep-Alive\r\nUser-Agent: Other\r\n\r\n"},
      {__LINE__, "GET", "https://h/x", nullptr, 1, ""},
      {__LINE__, "GET", "http://", nullptr, 1, ""},
      {__LINE__, "GET", "ftp://h/x", nullptr, 1, ""},
      // A URL cannot write header lines of its own.
      {__LINE__, "GET", "http://h/x\r\nX-Injected: 1", nullptr, 1, ""},
      {__LINE__, "GET", nullptr, nullptr, 1, ""},
  };
  for (const Case &c : cases) {
    char buffer[HTTP_CLIENT_REQUEST_SIZE];
    EXPECT_EQ(ConstructHTTP_head_or_get_request(buffer, c.method, c.url, c.extra), c.result) << "line " << c.line;
    if (c.result == 0) {
      EXPECT_STREQ(buffer, c.text) << "line " << c.line;
    }
  }
  // A request that does not fit the buffer is refused, not cut.
  std::string long_url = "http://h/" + std::string(HTTP_CLIENT_REQUEST_SIZE, 'a');
  char buffer[HTTP_CLIENT_REQUEST_SIZE];
  EXPECT_EQ(ConstructHTTP_head_or_get_request(buffer, "GET", long_url.c_str(), nullptr), 1);
  std::string long_host = "http://" + std::string(HTTP_CLIENT_HOST_MAX + 1, 'h') + "/";
  EXPECT_EQ(ConstructHTTP_head_or_get_request(buffer, "GET", long_host.c_str(), nullptr), 1);
}

TEST_F(HttpClientTest, SettingAQueryParameter) {
  struct Case {
    int line;
    const char *url;
    const char *name;
    const char *value;
    const char *expected;
  };
  const Case cases[] = {
      {__LINE__, "http://h/list?page=1&sort=a", "page", "2", "http://h/list?sort=a&page=2"},
      {__LINE__, "http://h/list", "page", "2", "http://h/list?page=2"},
      {__LINE__, "http://h/list?sort=a&page=1", "page", "2", "http://h/list?sort=a&page=2"},
      {__LINE__, "http://h/list?page=1", "page", "2", "http://h/list?page=2"},
      // The name is compared with case; a longer name is another parameter.
      {__LINE__, "http://h/l?Page=1&pages=3", "page", "2", "http://h/l?Page=1&pages=3&page=2"},
      // Name and value are URL-encoded as UTF-8 text.
      {__LINE__, "http://h/l", "q", "a b&c=\xC3\xA9", "http://h/l?q=a%20b%26c%3D%C3%A9"},
  };
  for (const Case &c : cases) {
    upnp_string *url = upnp_string_create(c.url, 0);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(take(HTTP_set_url_parameter(url, c.name, c.value)), c.expected) << "line " << c.line;
  }
  // A null argument leaves the string to the caller.
  upnp_string *url = upnp_string_create("http://h/l", 0);
  EXPECT_EQ(HTTP_set_url_parameter(url, "page", nullptr), nullptr);
  EXPECT_EQ(take(url), "http://h/l");
  EXPECT_EQ(HTTP_set_url_parameter(nullptr, "page", "1"), nullptr);
}

TEST_F(HttpClientTest, AcceptLanguageHeader) {
  struct Case {
    int line;
    const char *language;
    const char *expected;
  };
  const Case cases[] = {
      {__LINE__, "chs", "Accept-Language: zh\r\n"}, {__LINE__, "cht", "Accept-Language: zh\r\n"},
      {__LINE__, "jp", "Accept-Language: ja\r\n"},  {__LINE__, "ja", "Accept-Language: ja\r\n"},
      {__LINE__, "nl", "Accept-Language: nl\r\n"},  {__LINE__, "xx", "Accept-Language: *\r\n"},
      {__LINE__, nullptr, "Accept-Language: *\r\n"},
  };
  for (const Case &c : cases) {
    char *header = upnp_http_build_language_header(c.language);
    ASSERT_NE(header, nullptr);
    EXPECT_STREQ(header, c.expected) << "line " << c.line;
    upnp_free_impl(header);
  }
}

TEST_F(HttpClientTest, GetReturnsBodiesOfEveryFraming) {
  struct Case {
    int line;
    std::string answer;
    std::string body;
    int32_t status;  // of the final answer
  };
  const std::vector<Case> cases = {
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 200},
      {__LINE__,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
       "hello, world", 200},
      // Interim answers are skipped.
      {__LINE__, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 200},
      // The body of an error answer is returned like any other.
      {__LINE__, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "not found", 404},
      {__LINE__, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 11\r\n\r\n<r>down</r>", "<r>down</r>", 500},
      // Up to the end of the connection.
      {__LINE__, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end", 200},
      // A redirect is not followed.
      {__LINE__, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 5\r\n\r\nmoved", "moved",
       302},
  };
  for (const Case &c : cases) {
    LoopbackServer server([&](const RecordedRequest &, int) { return ScriptedAnswer{c.answer, false}; });
    EXPECT_EQ(take(HTTP_get(server.url("/rpc/start").c_str())), c.body) << "line " << c.line;
    int32_t status = -1;
    EXPECT_EQ(take(HTTP_get_with_status(server.url("/rpc/start").c_str(), 5000, &status)), c.body) << "line " << c.line;
    EXPECT_EQ(status, c.status) << "line " << c.line;
    std::vector<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << "line " << c.line;
    EXPECT_EQ(seen[0].request_line(), "GET /rpc/start HTTP/1.1");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0].header("User-Agent"), k_agent);
  }
}

// A program's connect filter sees the URL and the very address and port
// connected to, and a refusal leaves the peer untouched.
std::string g_filtered;
int refuse_port_of_refused(const char *url, const char *ip, int port) {
  g_filtered += std::string(url) + " " + ip + ":" + std::to_string(port) + "\n";
  return strstr(url, "/refused") ? 0 : 1;
}

TEST_F(HttpClientTest, TheConnectFilterJudgesEveryConnection) {
  LoopbackServer server([](const RecordedRequest &, int) { return answer_with_length("200 OK", "x"); });
  g_filtered.clear();
  HTTP_set_connect_filter(refuse_port_of_refused);
  int32_t status = -1;
  EXPECT_EQ(HTTP_get_with_status(server.url("/refused").c_str(), 5000, &status), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(HTTP_open(server.url("/refused").c_str()), -1);
  EXPECT_EQ(take(HTTP_get(server.url("/taken").c_str())), "x");
  HTTP_set_connect_filter(nullptr);
  EXPECT_EQ(take(HTTP_get(server.url("/refused").c_str())), "x");
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(g_filtered, server.url("/refused") + " " + at + "\n" + server.url("/refused") + " " + at + "\n" +
                            server.url("/taken") + " " + at + "\n");
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line(), "GET /taken HTTP/1.1");
}

TEST_F(HttpClientTest, AnswerWithoutBodyGivesNull) {
  LoopbackServer server([](const RecordedRequest &, int) { return ScriptedAnswer{"HTTP/1.1 204 No Content\r\n\r\n", false}; });
  EXPECT_EQ(HTTP_get(server.url("/").c_str()), nullptr);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, AnswerBodiesAreBounded) {
  // Announced, and sent until the client gives up: neither is taken whole.
  const std::string big_chunk(1 << 20, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 6; ++i) chunked += "100000\r\n" + big_chunk + "\r\n";
  chunked += "0\r\n\r\n";
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\nabc",
      chunked,
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(6 << 20, 'y'),
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    LoopbackServer server([&](const RecordedRequest &, int) { return ScriptedAnswer{answers[i], false}; });
    EXPECT_EQ(HTTP_get(server.url("/big").c_str()), nullptr) << "answer " << i;
  }
}

TEST_F(HttpClientTest, SilentServerEndsInTimeOut) {
  LoopbackServer server([](const RecordedRequest &, int) {
    ScriptedAnswer answer;
    answer.silent = true;
    return answer;
  });
  // The caller's receive time-out, then the client time-out of the socket.
  EXPECT_EQ(HTTP_get_with_timeout(server.url("/slow").c_str(), 300), nullptr);
  HTTP_set_client_timeout(1);
  EXPECT_EQ(HTTP_get(server.url("/slow").c_str()), nullptr);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, SoapActionPostsToTheControlUrl) {
  const std::string fault = "<s:Envelope><s:Body><s:Fault/></s:Body></s:Envelope>";
  LoopbackServer server([&](const RecordedRequest &, int) {
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", fault.size());
    return ScriptedAnswer{"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + fault + "\r\n0\r\n\r\n",
                          false};
  });
  const std::string body = "<s:Envelope>browse</s:Envelope>";
  struct Case {
    int line;
    std::string base;
    const char *control;
    const char *request_line;
  };
  const std::vector<Case> cases = {
      {__LINE__, server.url("/desc/device.xml"), "/ContentDirectory/Control",
       "POST /ContentDirectory/Control HTTP/1.1"},
      {__LINE__, server.url("/desc"), "cd/control", "POST /desc/cd/control HTTP/1.1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    // A SOAP fault reaches the caller as the answer body.
    EXPECT_EQ(take(HTTP_soap_action(c.base.c_str(), c.control, "\"urn:x#Browse\"", body.c_str())), fault)
        << "line " << c.line;
    std::vector<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].request_line(), c.request_line) << "line " << c.line;
    EXPECT_EQ(seen[i].header("SOAPACTION"), "\"urn:x#Browse\"");
    EXPECT_EQ(seen[i].header("CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(seen[i].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(seen[i].body, body);
  }
  EXPECT_EQ(HTTP_soap_action(nullptr, "/c", "a", "b"), nullptr);
}

TEST_F(HttpClientTest, PostWithHeaderLinesReturnsTheAnswer) {
  LoopbackServer server([](const RecordedRequest &request, int) {
    return answer_with_length("200 OK", "got " + request.body);
  });
  const char payload[] = "a=1&b=2";
  char *answer = nullptr;
  int32_t length = 0;
  EXPECT_EQ(HTTP_post(server.url("/form").c_str(), "Content-Type: application/x-www-form-urlencoded\r\n",
                      payload, static_cast<int32_t>(strlen(payload)), &answer, &length),
            1);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer, "got a=1&b=2");
  EXPECT_EQ(length, 11);
  upnp_free_impl(answer);
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line(), "POST /form HTTP/1.1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("Connection"), "close");
  EXPECT_EQ(seen[0].body, payload);
  // The URL needs a path.
  EXPECT_EQ(HTTP_post(server.base().c_str(), nullptr, payload, 3, &answer, &length), 0);
}

TEST_F(HttpClientTest, PostHeaderOnOwnSocket) {
  LoopbackServer server([](const RecordedRequest &, int) { return answer_with_length("200 OK", "fine"); });
  struct Case {
    int line;
    int64_t length;
    int expect;
    const char *connection;
    const char *content_length;
    bool has_expect;
  };
  const Case cases[] = {
      {__LINE__, 5000000000LL, 1, "Keep-Alive", "5000000000", true},
      {__LINE__, 0, 0, "Close", "", false},
  };
  for (const Case &c : cases) {
    std::string url = server.url("/upload");
    int socket = HTTP_open(url.c_str());
    ASSERT_GE(socket, 0);
    EXPECT_EQ(HTTP_post_header(socket, url.c_str(), "video/mpeg", c.length, c.expect, "X-Test: 1\r\n"), 0);
    // The server answers when the header is complete (the length is not sent).
    char header[HTTP_CLIENT_HEADER_SIZE];
    EXPECT_GT(http_client__read_answer(socket, header, sizeof header, nullptr), 0u) << "line " << c.line;
    http_client__close(socket);
  }
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].request_line(), "POST /upload HTTP/1.1");
    EXPECT_EQ(seen[i].header("Content-Type"), "video/mpeg");
    EXPECT_EQ(seen[i].header("Connection"), cases[i].connection);
    EXPECT_EQ(seen[i].header("Content-Length"), cases[i].content_length);
    EXPECT_EQ(seen[i].has_header("Expect"), cases[i].has_expect);
    EXPECT_EQ(seen[i].header("X-Test"), "1");
  }
}

TEST_F(HttpClientTest, ConnectingByUrl) {
  LoopbackServer server([](const RecordedRequest &, int) { return answer_with_length("200 OK", "x"); });
  std::string port = std::to_string(server.port());
  struct Case {
    int line;
    std::string url;
    bool connects;
  };
  // A port nobody listens on: bound once and closed again.
  int probe = upnp_socket_create_tcp();
  ASSERT_GE(probe, 0);
  ASSERT_EQ(upnp_socket_bind(probe, "127.0.0.1", 0), 0);
  sockaddr_in address;
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
  std::string closed_port = std::to_string(ntohs(address.sin_port));
  close(probe);

  const std::vector<Case> cases = {
      {__LINE__, "http://127.0.0.1:" + port + "/a", true},
      {__LINE__, "http://127.0.0.1:" + port, true},
      // User information in front of the host is dropped; ftp takes a port too.
      {__LINE__, "ftp://user:pw@127.0.0.1:" + port + "/file", true},
      {__LINE__, "http://127.0.0.1:" + closed_port + "/", false},
      {__LINE__, "gopher://127.0.0.1:" + port + "/", false},
      {__LINE__, "http://127.0.0.1:99999/", false},
      {__LINE__, "http://:" + port + "/", false},
  };
  for (const Case &c : cases) {
    int socket = HTTP_open(c.url.c_str());
    EXPECT_EQ(socket >= 0, c.connects) << "line " << c.line;
    http_client__close(socket);
  }
  EXPECT_EQ(HTTP_open(nullptr), -1);
}

// Reads an int socket option.
int int_option(int socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(socket, level, name, &value, &length) != 0) return -1;
  return value;
}

// Milliseconds of a time-out option.
long timeout_option(int socket, int name) {
  timeval value = {-1, 0};
  socklen_t length = sizeof value;
  if (getsockopt(socket, SOL_SOCKET, name, &value, &length) != 0) return -1;
  return value.tv_sec * 1000L + value.tv_usec / 1000L;
}

// The time-to-live is set when asked for and read back; the client time-out
// becomes the socket's send and receive time-out, and 0 sets none.
TEST_F(HttpClientTest, OpenWithTimeToLiveAndTimeOuts) {
  LoopbackServer server([](const RecordedRequest &, int) { return answer_with_length("200 OK", "x"); });
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/a";
  struct Case {
    int line;
    int ttl;
    uint32_t timeout_seconds;
    long expected_timeout_ms;
  };
  const int default_ttl = [] {
    int s = upnp_socket_create_tcp();
    int value = int_option(s, IPPROTO_IP, IP_TTL);
    close(s);
    return value;
  }();
  const Case cases[] = {
      {__LINE__, 0, 30, 30000},
      {__LINE__, 7, 2, 2000},
      {__LINE__, 255, 0, 0},
  };
  for (const Case &c : cases) {
    HTTP_set_client_timeout(c.timeout_seconds);
    int socket = HTTP_open_ttl(url.c_str(), c.ttl);
    ASSERT_GE(socket, 0) << "line " << c.line;
    EXPECT_EQ(int_option(socket, IPPROTO_IP, IP_TTL), c.ttl ? c.ttl : default_ttl) << "line " << c.line;
    EXPECT_EQ(timeout_option(socket, SO_RCVTIMEO), c.expected_timeout_ms) << "line " << c.line;
    EXPECT_EQ(timeout_option(socket, SO_SNDTIMEO), c.expected_timeout_ms) << "line " << c.line;
    http_client__close(socket);
  }
  int probe = upnp_socket_create_tcp();
  EXPECT_EQ(setSockOptTTL(probe, 9), 9);
  close(probe);
}

// A peer that never completes the handshake (its accept queue is full, so
// the kernel drops the SYNs) is given up after the client time-out.
TEST_F(HttpClientTest, OpenGivesUpOnAPeerThatNeverAnswers) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(upnp_socket_bind(listener, "127.0.0.1", 0), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  sockaddr_in address;
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
  const int port = ntohs(address.sin_port);
  // Fill the queue that nobody accepts from.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int s = upnp_socket_create_tcp();
    upnp_socket_connect_timeout(s, "127.0.0.1", port, 300);
    fillers.push_back(s);
  }
  HTTP_set_client_timeout(1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(HTTP_open_ttl(url.c_str(), 0), -1);
  for (int s : fillers) close(s);
  close(listener);
}

// Credentials in a URL never reach a log line or a Host line.
TEST_F(HttpClientTest, UserInformationIsLeftOutOfLogsAndHostLines) {
  struct Case {
    int line;
    const char *url;
    const char *loggable;
  };
  const Case cases[] = {
      {__LINE__, "http://user:secret@host:80/a@b", "http://host:80/a@b"},
      {__LINE__, "ftp://a@b:p@ss@host/x", "ftp://host/x"},
      {__LINE__, "http://host/path?x=a@b", "http://host/path?x=a@b"},
      {__LINE__, "gopher://u:p@host/", "gopher://host/"},
      {__LINE__, "no scheme at all", "no scheme at all"},
      // A URL from a peer cannot end the log line it is written in.
      {__LINE__, "http://u:p@ho\nst/a\rb\xe2\x80\xa8" "c", "http://ho\\nst/a\\rb\\u2028c"},
  };
  for (const Case &c : cases) EXPECT_EQ(http_client__loggable_url(c.url), c.loggable) << "line " << c.line;
  EXPECT_EQ(http_client__loggable_url(nullptr), "");
  char request[HTTP_CLIENT_REQUEST_SIZE];
  ASSERT_EQ(ConstructHTTP_head_or_get_request(request, "GET", "http://user:secret@10.0.0.1:8080/x", nullptr), 0);
  EXPECT_EQ(strstr(request, "secret"), nullptr) << request;
  EXPECT_NE(strstr(request, "Host: 10.0.0.1:8080\r\n"), nullptr) << request;
}

// Without a port an ftp URL goes to port 21 (a listener of a namespace of
// the test's own stands there); an unresolvable host goes nowhere.
TEST(HttpClientNamespace, FtpWithoutPortConnectsToPort21) {
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns([] {
    zm_test::Checks checks;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (upnp_socket_bind(listener, "127.0.0.1", 21) != 0 || listen(listener, 4) != 0) {
      checks.skip("port 21 cannot be bound");
      return checks.result();
    }
    // A name that cannot be resolved (the namespace has no resolver) is an
    // error, not a connection to this host's own services.
    checks.expect(HTTP_open_ttl("http://no-such-host.invalid:21/", 0) == -1, __LINE__, "unresolvable host");
    int socket = HTTP_open_ttl("ftp://anonymous@127.0.0.1/pub/file", 0);
    checks.expect(socket >= 0, __LINE__, "connects to port 21");
    int peer = socket >= 0 ? accept(listener, nullptr, nullptr) : -1;
    checks.expect(peer >= 0, __LINE__, "the listener sees the connection");
    if (peer >= 0) close(peer);
    if (socket >= 0) close(socket);
    close(listener);
    return checks.result();
  });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

TEST_F(HttpClientTest, InterimAnswerDetection) {
  struct Case {
    int line;
    const char *header;
    bool interim;
  };
  const Case cases[] = {
      {__LINE__, "HTTP/1.1 100 Continue\r\n\r\n", true},
      {__LINE__, "HTTP/1.1 102 Processing\r\n\r\n", true},
      {__LINE__, "HTTP/1.1 200 OK\r\n\r\n", false},
      {__LINE__, "HTTP/1.1 1\r\n\r\n", false},
      {__LINE__, "HTTP/1.0 100 Continue\r\n\r\n", false},
  };
  for (const Case &c : cases) EXPECT_EQ(http_client__is_interim(c.header), c.interim) << "line " << c.line;
}

}  // namespace
