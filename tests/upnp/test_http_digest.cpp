#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_digest.h"
#include "digest_test_support.h"
#include "http_digest_int.h"
#include "loopback_server.h"
#include "upnp_log.h"
#include "upnp_md5.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_util.h"

namespace {

using zm_test::answer_with_length;
using zm_test::digest_fields;
using zm_test::LoopbackServer;
using zm_test::RecordedRequest;
using zm_test::ScriptedAnswer;

// The values of the example in RFC 2617 section 3.5.
const char k_user[] = "Mufasa";
const char k_password[] = "Circle Of Life";
const char k_realm[] = "testrealm@host.com";
const char k_rfc_nonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char k_rfc_cnonce[] = "0a4f113b";
const char k_rfc_response[] = "6629fae49393a05397450978507c4ef1";
const char k_cookie[] = "S1cookie77";
const char k_agent_line[] = "Mozilla/4.0 (Compatible, ZavrelMedia/5.1.4, DLNADOC/1.50)";

// A server protected by Digest authentication that checks every response
// against the RFC 2617 computation with its own password.
class DigestService {
 public:
  DigestService() : server_([this](const RecordedRequest &r, int i) { return answer(r, i); }) {}

  std::string url(const std::string &path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  void set_nonce(const std::string &nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    nonce_ = nonce;
  }
  // The status line of authenticated answers.
  void set_status(const std::string &status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  int challenges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return challenges_;
  }
  // Authenticated requests that passed the check, and the nc values seen.
  int accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  std::vector<std::string> counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  ScriptedAnswer challenge(bool stale) {
    ++challenges_;
    return answer_with_length("401 Unauthorized", "denied",
                              std::string("Set-Cookie: JSESSIONID=") + k_cookie +
                                  "; Path=/\r\nWWW-Authenticate: Digest realm=\"" + k_realm +
                                  "\", qop=\"auth\", nonce=\"" + nonce_ +
                                  "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"" +
                                  (stale ? ", stale=true" : "") + "\r\n");
  }

  ScriptedAnswer answer(const RecordedRequest &request, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string authorization = request.header("Authorization");
    if (authorization.empty()) return challenge(false);
    std::map<std::string, std::string> f = digest_fields(authorization);
    std::string line = request.request_line();
    std::string method = line.substr(0, line.find(' '));
    std::string uri = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    if (f["nonce"] != nonce_) return challenge(true);
    std::string expected = zm_test::expected_digest_response(f, method, k_password);
    bool ok = f["username"] == k_user && f["realm"] == k_realm && f["uri"] == uri && f["qop"] == "auth" &&
              f["algorithm"] == "MD5" && f["response"] == expected &&
              request.header("Cookie") == std::string("JSESSIONID=") + k_cookie;
    if (!ok) return challenge(false);
    ++accepted_;
    counts_.push_back(f["nc"]);
    return answer_with_length(status_, "secret:" + request.body);
  }

  mutable std::mutex mutex_;
  std::string nonce_ = k_rfc_nonce;
  std::string status_ = "200 OK";
  int challenges_ = 0;
  int accepted_ = 0;
  std::vector<std::string> counts_;
  LoopbackServer server_;
};

std::string take(upnp_string *s) {
  std::string text = s && s->data ? std::string(s->data, s->length) : std::string();
  upnp_string_free(s);
  return text;
}

class DigestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT);
  }
  void TearDown() override {
    upnp_http_digest_destroy_all_active_sessions();
    http_digest__set_fixed_cnonce("");
  }
};

TEST(DigestPieces, RequestDigestOfPublishedExamples) {
  struct Case {
    int line;
    const char *user, *realm, *password, *method, *uri, *nonce, *nc, *cnonce, *response;
  };
  const Case cases[] = {
      // RFC 2617 section 3.5.
      {__LINE__, "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
      // RFC 7616 section 3.9.1, its MD5 form.
      {__LINE__, "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
       "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(http_digest__response(c.user, c.realm, c.password, c.method, c.uri, c.nonce, c.nc, c.cnonce),
              c.response)
        << "line " << c.line;
  }
}

TEST(DigestPieces, Md5HexText) {
  struct Case {
    int line;
    const char *text;
    const char *hex;
  };
  const Case cases[] = {
      {__LINE__, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {__LINE__, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {__LINE__, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    char *hex = get_md5_digest_string(c.text);
    ASSERT_NE(hex, nullptr);
    EXPECT_STREQ(hex, c.hex) << "line " << c.line;
    upnp_free_impl(hex);
  }
  EXPECT_EQ(get_md5_digest_string(nullptr), nullptr);
}

TEST(DigestPieces, ChallengeParsing) {
  struct Case {
    int line;
    const char *header;
    bool ok;
    const char *realm, *nonce, *session;
  };
  const Case cases[] = {
      {__LINE__,
       "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: JSESSIONID=abc123; Path=/\r\n"
       "WWW-Authenticate: Digest realm=\"r\", qop=\"auth\", nonce=\"n1\"\r\n\r\n",
       true, "r", "n1", "abc123"},
      // A cookie set after the challenge line is not seen.
      {__LINE__,
       "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\nSet-Cookie: JSESSIONID=late;\r\n\r\n",
       true, "r", "n1", ""},
      // A cookie ending with its line, blanks around '=', and "cnonce" is not "nonce".
      {__LINE__,
       "HTTP/1.1 401 X\r\nSet-Cookie: JSESSIONID=xyz\r\nWWW-Authenticate: Digest realm = \"r r\", "
       "cnonce=\"c\", nonce = \"n2\"\r\n\r\n",
       true, "r r", "n2", "xyz"},
      {__LINE__, "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\n", false, "", "", ""},
      {__LINE__, "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest nonce=\"n\"\r\n\r\n", false, "", "", ""},
      {__LINE__, "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", false, "", "", ""},
      {__LINE__, "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n", false, "", "", ""},
      {__LINE__, "HTTP/1.1 200 OK\r\n\r\n", false, "", "", ""},
      // Values that would end a header line early are refused.
      {__LINE__, "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"a\nX: y\", nonce=\"n\"\r\n\r\n", false, "",
       "", ""},
      {__LINE__, "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"unterminated\r\n\r\n", false, "",
       "", ""},
  };
  for (const Case &c : cases) {
    http_digest__challenge challenge;
    ASSERT_EQ(http_digest__parse_challenge(c.header, &challenge), c.ok) << "line " << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(challenge.realm, c.realm) << "line " << c.line;
    EXPECT_EQ(challenge.nonce, c.nonce) << "line " << c.line;
    EXPECT_EQ(challenge.session_id, c.session) << "line " << c.line;
  }
}

TEST(DigestPieces, SessionKeys) {
  struct Case {
    int line;
    const char *url;
    bool ok;
    const char *key;
  };
  const Case cases[] = {
      {__LINE__, "http://Host:8080/a/b?c", true, "http://Host:8080"},
      {__LINE__, "http://host", true, "http://host"},
      {__LINE__, "ftp://host/x", false, ""},
      {__LINE__, nullptr, false, ""},
  };
  for (const Case &c : cases) {
    std::string key;
    ASSERT_EQ(http_digest__session_key(c.url, &key), c.ok) << "line " << c.line;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << "line " << c.line;
    }
  }
}

TEST_F(DigestClientTest, FirstGetFetchesTheChallengeThenCountsNonces) {
  DigestService service;
  http_digest__set_fixed_cnonce(k_rfc_cnonce);
  std::string url = service.url("/dir/index.html");
  upnp_string *body = nullptr;
  upnp_string *header = nullptr;
  ASSERT_EQ(upnp_http_get_digest(url.c_str(), "X-Extra: 1\r\n", k_user, k_password, &body, &header), 0);
  EXPECT_EQ(take(body), "secret:");
  EXPECT_NE(take(header).find("200 OK"), std::string::npos);
  ASSERT_EQ(get_digest(url.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);

  std::vector<RecordedRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  // One request without credentials fetches the challenge.
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(seen[0].header("User-Agent"), k_agent_line);
  // The RFC's own example, end to end: nc 1 with its client nonce.
  std::map<std::string, std::string> first = digest_fields(seen[1].header("Authorization"));
  EXPECT_EQ(first["nc"], "00000001");
  EXPECT_EQ(first["response"], k_rfc_response);
  EXPECT_EQ(seen[1].header("Cookie"), std::string("JSESSIONID=") + k_cookie);
  EXPECT_EQ(seen[1].header("X-Extra"), "1");
  EXPECT_EQ(seen[1].header("User-Agent"), k_agent_line);
  EXPECT_EQ(digest_fields(seen[2].header("Authorization"))["nc"], "00000002");
  EXPECT_EQ(service.challenges(), 1);
  EXPECT_EQ(service.accepted(), 2);
}

TEST_F(DigestClientTest, StaleNonceIsRenewedOnce) {
  DigestService service;
  std::string url = service.url("/feeds/list");
  ASSERT_EQ(upnp_http_get_digest(url.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  service.set_nonce("a-fresh-nonce-42");
  upnp_string *body = nullptr;
  ASSERT_EQ(upnp_http_get_digest(url.c_str(), nullptr, k_user, k_password, &body, nullptr), 0);
  EXPECT_EQ(take(body), "secret:");
  EXPECT_EQ(service.challenges(), 3);  // first fetch, the stale 401, the new fetch
  EXPECT_EQ(service.counts(), (std::vector<std::string>{"00000001", "00000001"}));
  char *nonce = upnp_http_get_nonce_of_active_session(url.c_str());
  ASSERT_NE(nonce, nullptr);
  EXPECT_STREQ(nonce, "a-fresh-nonce-42");
  upnp_free_impl(nonce);
}

TEST_F(DigestClientTest, RefusedTwiceIsFailure) {
  DigestService service;
  std::string url = service.url("/feeds/list");
  upnp_string *body = nullptr;
  upnp_string *header = nullptr;
  EXPECT_EQ(upnp_http_get_digest(url.c_str(), nullptr, k_user, "wrong", &body, &header), 1);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(header, nullptr);
  // Challenge, refused request, new challenge, refused request.
  EXPECT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(service.accepted(), 0);
}

TEST_F(DigestClientTest, PostResultsByStatus) {
  struct Case {
    int line;
    const char *status;
    int result;
    int attempts;  // authenticated POSTs that reached the server's check
  };
  const Case cases[] = {
      {__LINE__, "200 OK", 1, 1},
      {__LINE__, "302 Found", 1, 1},
      {__LINE__, "500 Internal Server Error", 0, 2},
      {__LINE__, "404 Not Found", 0, 2},
  };
  for (const Case &c : cases) {
    DigestService service;
    service.set_status(c.status);
    std::string url = service.url("/rpc/upload");
    upnp_string *answer = nullptr;
    EXPECT_EQ(upnp_http_post_digest(url.c_str(), nullptr, "<feed/>", "Content-Type: text/xml\r\n", k_user,
                                    k_password, &answer),
              c.result)
        << "line " << c.line;
    EXPECT_EQ(take(answer), "secret:<feed/>") << "line " << c.line;
    EXPECT_EQ(service.accepted(), c.attempts) << "line " << c.line;
    std::vector<RecordedRequest> seen = service.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().request_line(), "POST /rpc/upload HTTP/1.1");
    EXPECT_EQ(seen.back().header("Content-Type"), "text/xml");
    EXPECT_EQ(seen.back().header("Content-Length"), "7");
    upnp_http_digest_destroy_all_active_sessions();
  }
  EXPECT_EQ(upnp_http_post_digest("http://127.0.0.1:1/x", nullptr, nullptr, "Content-Type: a\r\n", k_user,
                                  k_password, nullptr),
            0);
}

TEST_F(DigestClientTest, PostWithoutServerFails) {
  DigestService service;
  std::string url = service.url("/x");
  // Challenge fetched, then the server goes away: no answer is failure.
  ASSERT_EQ(upnp_http_get_digest(url.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  std::string gone = "http://127.0.0.1:1/x";
  EXPECT_EQ(post_digest(gone.c_str(), nullptr, "b", "Content-Type: a\r\n", k_user, k_password, nullptr), 0);
}

TEST_F(DigestClientTest, FilePost) {
  zm_test::ScratchDir dir;
  std::string path = dir.file("import.xml");
  std::string contents;
  for (int i = 0; contents.size() < 10000; ++i) contents += "<item n=\"" + std::to_string(i) + "\"/>\n";
  zm_test::write_file(path, contents);

  DigestService service;
  std::string url = service.url("/upload/file");
  upnp_string *answer = nullptr;
  ASSERT_EQ(post_digest_file(url.c_str(), "X-Kind: feed\r\n", path.c_str(), "Content-Type: text/xml\r\n", k_user,
                             k_password, &answer),
            1);
  EXPECT_EQ(take(answer), "secret:" + contents);
  std::vector<RecordedRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Content-Length"), std::to_string(contents.size()));
  EXPECT_EQ(seen[1].header("X-Kind"), "feed");

  // The server dropped the nonce: one more try with a fresh challenge.
  service.set_nonce("rotated");
  EXPECT_EQ(post_digest_file(url.c_str(), "", path.c_str(), "Content-Type: text/xml\r\n", k_user, k_password,
                             nullptr),
            1);
  EXPECT_EQ(service.accepted(), 2);

  // Any other failure is reported as failure, without a second try.
  service.set_status("500 Internal Server Error");
  EXPECT_EQ(post_digest_file(url.c_str(), "", path.c_str(), "Content-Type: text/xml\r\n", k_user, k_password,
                             nullptr),
            0);
  EXPECT_EQ(service.accepted(), 3);
  size_t before = service.requests().size();
  EXPECT_EQ(post_digest_file(url.c_str(), "", dir.file("missing").c_str(), "Content-Type: text/xml\r\n", k_user,
                             k_password, nullptr),
            0);
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(DigestClientTest, SessionsAreKeptPerServer) {
  DigestService first;
  DigestService second;
  std::string a = first.url("/a");
  std::string b = second.url("/b");
  // A nonce query makes the session and raises its count.
  char *nonce = upnp_http_get_nonce_of_active_session(a.c_str());
  ASSERT_NE(nonce, nullptr);
  EXPECT_STREQ(nonce, k_rfc_nonce);
  upnp_free_impl(nonce);
  ASSERT_EQ(get_digest(a.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  EXPECT_EQ(first.counts(), (std::vector<std::string>{"00000002"}));
  // Another port is another server.
  ASSERT_EQ(get_digest(b.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  EXPECT_EQ(second.challenges(), 1);

  // The session that stands first in the list goes; the other stays.
  EXPECT_EQ(http_digest_forget_session(b.c_str()), 1);
  EXPECT_EQ(http_digest_forget_session(b.c_str()), 0);
  ASSERT_EQ(get_digest(a.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  EXPECT_EQ(first.challenges(), 1);
  ASSERT_EQ(get_digest(b.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  EXPECT_EQ(second.challenges(), 2);

  http_digest_session *session = nullptr;
  ASSERT_EQ(http_digest_fetch_challenge(a.c_str(), &session), 1);
  ASSERT_NE(session, nullptr);
  EXPECT_STREQ(session->realm, k_realm);
  EXPECT_STREQ(session->cookie_line, (std::string("Cookie: JSESSIONID=") + k_cookie + "\r\n").c_str());
  EXPECT_EQ(session->use_count, 4);
}

TEST_F(DigestClientTest, HostCaseSharesTheSession) {
  DigestService service;
  std::string lower = "http://localhost:" + std::to_string(service.port()) + "/a";
  std::string upper = "http://LOCALHOST:" + std::to_string(service.port()) + "/b";
  int probe = HTTP_open(upper.c_str());
  if (probe < 0) GTEST_SKIP() << "the host name LOCALHOST does not resolve here";
  close(probe);
  ASSERT_EQ(get_digest(lower.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  ASSERT_EQ(get_digest(upper.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
  EXPECT_EQ(service.challenges(), 1);
  EXPECT_EQ(service.counts(), (std::vector<std::string>{"00000001", "00000002"}));
}

TEST_F(DigestClientTest, GetAdvancedHandsOutHeaderAndBody) {
  LoopbackServer server([](const RecordedRequest &, int) {
    return answer_with_length("200 OK", "body text", "X-Answer: yes\r\n");
  });
  upnp_string *header = nullptr;
  upnp_string *body = nullptr;
  ASSERT_EQ(HTTP_get_advanced(server.url("/x").c_str(), nullptr, &header, &body), 1);
  EXPECT_NE(take(header).find("X-Answer: yes\r\n"), std::string::npos);
  EXPECT_EQ(take(body), "body text");
  EXPECT_EQ(HTTP_get_advanced("http://127.0.0.1:1/x", nullptr, &header, &body), 0);
  EXPECT_EQ(header, nullptr);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(HTTP_get_advanced(server.url("/x").c_str(), nullptr, nullptr, &body), 0);
}

TEST_F(DigestClientTest, CredentialsAndCookiesNeverReachTheLog) {
  zm_test::ScratchDir dir;
  std::string log_path = dir.file("digest.log");
  ASSERT_EQ(upnp_log_init(log_path.c_str()), 1);
  upnp_log_set_mode(LOG_HTTP);
  {
    DigestService service;
    http_digest__set_fixed_cnonce(k_rfc_cnonce);
    std::string url = service.url("/dir/index.html");
    EXPECT_EQ(upnp_http_get_digest(url.c_str(), nullptr, k_user, k_password, nullptr, nullptr), 0);
    service.set_status("500 Internal Server Error");
    EXPECT_EQ(upnp_http_post_digest(url.c_str(), nullptr, "x", "Content-Type: a\r\n", k_user, k_password, nullptr),
              0);
  }
  upnp_log_set_mode(0);
  upnp_log_exit();
  std::string log = zm_test::read_file(log_path);
  EXPECT_NE(log.find("<redacted>"), std::string::npos) << log;
  EXPECT_EQ(log.find(k_cookie), std::string::npos) << log;
  EXPECT_EQ(log.find(k_rfc_response), std::string::npos) << log;
  EXPECT_EQ(log.find(k_password), std::string::npos) << log;
  EXPECT_EQ(log.find("username="), std::string::npos) << log;
}

// The control point's file POST: no Authorization, a 401 reported as 1,
// every other answer as 0 with the error logged (the URL without its user
// information).
TEST_F(DigestClientTest, PlainFilePostReportsOnlyUnauthorized) {
  zm_test::ScratchDir dir;
  const std::string path = dir.file("song.mp3");
  const std::string contents(9000, 'm');
  zm_test::write_file(path, contents);
  std::string status = "200 OK";
  std::mutex status_mutex;
  zm_test::LoopbackServer server([&](const RecordedRequest &request, int) {
    std::lock_guard<std::mutex> lock(status_mutex);
    return zm_test::answer_with_length(status, "got " + std::to_string(request.body.size()));
  });
  const std::string log_path = dir.file("post.log");
  ASSERT_EQ(upnp_log_init(log_path.c_str()), 1);
  upnp_log_set_mode(LOG_HTTP);
  const std::string url = "http://uploader:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/upload/x";
  struct Case {
    int line;
    const char *status;
    int result;
  };
  const Case cases[] = {
      {__LINE__, "200 OK", 0},
      {__LINE__, "401 Unauthorized", 1},
      {__LINE__, "500 Internal Server Error", 0},
  };
  for (const Case &c : cases) {
    {
      std::lock_guard<std::mutex> lock(status_mutex);
      status = c.status;
    }
    upnp_string *answer = nullptr;
    EXPECT_EQ(upnp_post(url.c_str(), "X-Kind: a\r\n", path.c_str(), "Content-Type: audio/mpeg\r\n", &answer),
              c.result)
        << "line " << c.line;
    EXPECT_EQ(take(answer), "got 9000") << "line " << c.line;
  }
  EXPECT_EQ(upnp_post(url.c_str(), "", dir.file("missing").c_str(), "Content-Type: a\r\n", nullptr), 0);
  EXPECT_EQ(upnp_post(url.c_str(), nullptr, path.c_str(), "Content-Type: a\r\n", nullptr), 0);
  EXPECT_EQ(upnp_post("ftp://127.0.0.1/x", "", path.c_str(), "Content-Type: a\r\n", nullptr), 0);
  upnp_log_set_mode(0);
  upnp_log_exit();
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].request_line(), "POST /upload/x HTTP/1.1");
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[0].header("Content-Length"), "9000");
  EXPECT_EQ(seen[0].header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(seen[0].header("X-Kind"), "a");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].body, contents);
  const std::string log = zm_test::read_file(log_path);
  EXPECT_NE(log.find("upnp_post: POST returned an error URL=http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

}  // namespace
