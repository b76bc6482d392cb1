/*
 * Checks what the response side puts on the wire and how the header helpers read and write text.
 * The fixture gives a request one end of a socket pair, the senders write to it, and sent() drains
 * the other end so that a test can compare the bytes. Those tests cover status lines, content
 * types, body framing, extra headers, error pages and failed sends. The rest call parsers, the
 * MIME table, escaping and access rules directly, without a socket. Several tests change
 * process-wide state such as hooks, page texts, the fixed client and settings, so they restore it
 * or depend on the order of their rows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "http_file_cache_hooks.h"
#include "http_response.h"
#include "http_server.h"
#include "http_test_support.h"
#include "upnp_cds_hooks.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"

namespace {

// A request whose socket is one end of a socket pair; what the senders
// write is read back from the other end.
class SentHeaderTest : public ::testing::Test {
 protected:
  // Zeroing the request leaves optional parts unset: no cache, no extra headers, no flags. The
  // tests then fill in just the fields they are about.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    request_.reset(new HTTP_request);
    memset(request_.get(), 0, sizeof(HTTP_request));
    request_->socket = pair_[0];
    // The version is kept as two digits: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    request_->version = 11;
    strcpy(request_->URL, "/item");
    strcpy(request_->header, "GET /item HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // A test that closed its reading end has set it to -1. Closing -1 merely fails, whereas closing
  // the old number again could hit a descriptor opened since.
  void TearDown() override {
    close(pair_[0]);
    close(pair_[1]);
    // The fixed client outlives the fixture, so it is cleared for the tests that follow.
    zm_test::set_fixed_client(0, 0, 0, 0);
  }
  // Returns what has arrived since the last call and leaves the socket empty, so one row's output
  // cannot show up in the next. It works because the sender has finished writing by the time this
  // is called.
  std::string sent() {
    std::string out;
    char buffer[4096];
    // Without this the last recv would wait for ever, since the sending end stays open.
    fcntl(pair_[1], F_SETFL, O_NONBLOCK);
    for (;;) {
      ssize_t n = recv(pair_[1], buffer, sizeof buffer, 0);
      // Stops at -1, which here means nothing is left to read, as well as at 0 for a closed peer.
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  int pair_[2];
  std::unique_ptr<HTTP_request> request_;
};

// The type set by the handler survives 200, 299 and 501. The other statuses listed replace it with
// an HTML type, since their body is an error page. A status without a line of its own, 299, goes
// out as 200 OK.
TEST_F(SentHeaderTest, StatusLinesAndForcedContentType) {
  struct Case {
    int line;
    int status;
    const char *status_line;
    const char *content_type;
  } cases[] = {
      {__LINE__, 200, "HTTP/1.1 200 OK\r\n", "Content-Type: audio/mpeg\r\n"},
      {__LINE__, 299, "HTTP/1.1 200 OK\r\n", "Content-Type: audio/mpeg\r\n"},
      {__LINE__, 400, "HTTP/1.1 400 Bad Request\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 401, "HTTP/1.1 401 Unauthorised\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 402, "HTTP/1.1 402 Invalid Args\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 406, "HTTP/1.1 406 Not Acceptable\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 412, "HTTP/1.1 412 Precondition Failed\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 413, "HTTP/1.1 413 Request Entity Too Large\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 416, "HTTP/1.1 416 Requested Range Not Satisfiable\r\n",
       "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 500, "HTTP/1.1 500 Internal Server Error\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, 501, "HTTP/1.1 501 Not Implemented\r\n", "Content-Type: audio/mpeg\r\n"},
      {__LINE__, 503, "HTTP/1.1 503 Service Unavailable\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
  };
  for (const Case &c : cases) {
    // Set again for each row, so a type forced by one error status cannot reach the next row.
    request_->content_type = "audio/mpeg";
    request_->length = 0;
    ASSERT_EQ(HTTP_send_header(request_.get(), c.status), 0);
    std::string text = sent();
    EXPECT_EQ(text.find(c.status_line), 0u) << "line " << c.line << text;
    EXPECT_NE(text.find(c.content_type), std::string::npos) << "line " << c.line;
    EXPECT_NE(text.find("Content-Length: 0\r\n"), std::string::npos) << "line " << c.line;
    // The length is 0, so the blank line that ends the header must also be the last thing sent.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << "line " << c.line;
  }
}

// The modules above the device stack plug into the header writer through
// their registrations: the file delivery's cache gives Last-Modified, the
// ContentDirectory the IFO address; without them the stand-ins give neither.
int64_t cached_file_time(const http_file_cache *) { return 1000000000; }

// Hands back a heap copy through uri, and the header writer has to release it. The memory count at
// the end of the test below checks that it does.
void ifo_of_object(const char *object_id, HTTP_request *, char **uri) {
  *uri = upnp_strdup_impl((std::string("http://10.0.0.1:9000/O") + object_id + ".ifo").c_str());
}

// Only the file time is supplied; the other hook stays null. The time is in seconds since the
// epoch, and 1000000000 is the 2001 date expected below.
const HTTP_file_cache_hooks k_file_cache = {nullptr, cached_file_time};
// Value-initialising leaves the other hooks null, so the object holds the IFO hook alone.
upnp_cds_hooks ifo_only_cds() {
  upnp_cds_hooks hooks = {};
  hooks.ifo_uri_for_object = ifo_of_object;
  return hooks;
}
// Kept at namespace scope, so the address given to the setter stays valid after the test has
// returned.
const upnp_cds_hooks k_ifo_cds = ifo_only_cds();

TEST_F(SentHeaderTest, RegisteredModulesGiveLastModifiedAndTheIfoAddress) {
  const std::string last_modified = "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n";
  const std::string pragma = "PRAGMA: ifoFileURI.dlna.org=\"http://10.0.0.1:9000/O7.ifo\"\r\n";
  // The second row sends the same request with the hooks removed and must lose both lines. Running
  // it last also leaves no hooks installed for later tests.
  struct Case {
    int line;
    bool installed;
  } cases[] = {{__LINE__, true}, {__LINE__, false}};
  upnp_mem_init();
  // The baseline is taken after the initialisation. Equal use at the end means that the copied IFO
  // address was freed.
  int32_t start = upnp_mem_used();
  // Any non-null cache: the device stack never looks inside it.
  alignas(8) char cache[8];
  for (const Case &c : cases) {
    HTTP_set_file_cache_hooks(c.installed ? &k_file_cache : nullptr);
    upnp_cds_set_hooks(c.installed ? &k_ifo_cds : nullptr);
    strcpy(request_->URL, "/disk/video/O7");
    // The getIfoFileURI line is what asks for the address. The object id 7 comes from the O7 at
    // the end of the URL.
    strcpy(request_->header, "GET /disk/video/O7 HTTP/1.1\r\ngetIfoFileURI.dlna.org: 1\r\n\r\n");
    request_->extra_headers[0] = '\0';
    request_->file_cache = reinterpret_cast<http_file_cache *>(cache);
    request_->content_type = "video/mpeg";
    request_->length = 0;
    ASSERT_EQ(HTTP_send_header(request_.get(), 200), 0);
    std::string text = sent();
    // Comparing with the installed flag checks both directions: present with the hooks, absent
    // without them.
    EXPECT_EQ(text.find(last_modified) != std::string::npos, c.installed) << "line " << c.line << text;
    EXPECT_EQ(text.find(pragma) != std::string::npos, c.installed) << "line " << c.line << text;
  }
  // The request outlives the local array, so the pointer to it is dropped here.
  request_->file_cache = nullptr;
  EXPECT_EQ(upnp_mem_used(), start);
}

TEST_F(SentHeaderTest, ContentTypeRules) {
  // A missing type falls back to application/octet-stream.
  request_->content_type = nullptr;
  request_->length = 3;
  ASSERT_EQ(HTTP_send_header(request_.get(), 200), 0);
  EXPECT_NE(sent().find("Content-Type: application/octet-stream\r\n"), std::string::npos);

  // For audio/L16 the rate and channel count are read from the parts of the URL and appended to
  // the type.
  strcpy(request_->URL, "/disk/music/rate=44100/channels=2/a.pcm");
  request_->content_type = "audio/L16";
  ASSERT_EQ(HTTP_send_header(request_.get(), 200), 0);
  EXPECT_NE(sent().find("Content-Type: audio/L16;rate=44100;channels=2\r\n"), std::string::npos);

  // When the URL carries neither part, both parameters are still written, with the value 0.
  strcpy(request_->URL, "/disk/a.pcm");
  ASSERT_EQ(HTTP_send_header(request_.get(), 200), 0);
  EXPECT_NE(sent().find("Content-Type: audio/L16;rate=0;channels=0\r\n"), std::string::npos);
}

TEST_F(SentHeaderTest, ShortFormForUnknownLengthsClosesTheConnection) {
  request_->content_type = "video/mpeg";
  // A negative length means the length is not known.
  request_->length = -1;
  request_->chunked = 1;
  HTTP_add_header(request_.get(), "X-One: 1\r\n");
  ASSERT_EQ(HTTP_send_header(request_.get(), 200), 0);
  // The whole text is compared, so the short form must carry nothing else, not even the EXT and
  // Server lines. Extra headers come last, before the blank line.
  EXPECT_EQ(sent(),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nConnection: close\r\nTransfer-Encoding: "
            "chunked\r\nX-One: 1\r\n\r\n");
  // The sender sets this flag itself; the request started with 0. Code that runs after the head
  // can rely on it to end the connection.
  EXPECT_EQ(request_->close, 1);
}

// How a body is delimited, by the request's version and method, the client
// and the length the handler set: a length that is not known is never
// stated (nor made up), goes in chunks to HTTP/1.1 requests that get a body
// and by the end of the connection otherwise, and always closes the
// connection; a known length keeps the handler's choice.
TEST_F(SentHeaderTest, UnknownLengthsAreChunkedForHttp11AndNeverStated) {
  // Which client a row plays. answer_1_0 gets an HTTP/1.0 status line, and redsonic gets no chunks
  // even over HTTP/1.1.
  enum quirk { none, dlna, answer_1_0, redsonic };
  struct Case {
    int line;
    int32_t version;
    uint32_t method;
    int64_t length;
    // What the handler asked for, which is not always what it gets: the answer_1_0 row asks for
    // chunks and ends with none. A known length of 100 with chunks asked keeps them, leaves out
    // Content-Length and does not close the connection.
    int32_t chunked_asked;
    quirk client;
    const char *status_line;
    int32_t chunked;      // the rule's result and the head's Transfer-Encoding line
    const char *length_line;  // "" when none
    int32_t close;
  } cases[] = {
      {__LINE__, 11, HTTP_METHOD_GET, -1, 0, none, "HTTP/1.1 200", 1, "", 1},
      {__LINE__, 11, HTTP_METHOD_GET, HTTP_UNKNOWN_LENGTH, 0, none, "HTTP/1.1 200", 1, "", 1},
      {__LINE__, 11, HTTP_METHOD_GET, HTTP_UNKNOWN_LENGTH, 0, dlna, "HTTP/1.1 200", 1, "", 1},
      {__LINE__, 11, HTTP_METHOD_HEAD, HTTP_UNKNOWN_LENGTH, 0, none, "HTTP/1.1 200", 0, "", 1},
      {__LINE__, 10, HTTP_METHOD_GET, HTTP_UNKNOWN_LENGTH, 0, none, "HTTP/1.1 200", 0, "", 1},
      {__LINE__, 10, HTTP_METHOD_GET, -1, 1, answer_1_0, "HTTP/1.0 200", 0, "", 1},
      {__LINE__, 11, HTTP_METHOD_GET, HTTP_UNKNOWN_LENGTH, 0, redsonic, "HTTP/1.1 200", 0, "", 1},
      {__LINE__, 11, HTTP_METHOD_GET, 100, 0, none, "HTTP/1.1 200", 0, "Content-Length: 100\r\n", 0},
      {__LINE__, 11, HTTP_METHOD_GET, 100, 1, none, "HTTP/1.1 200", 1, "", 0},
      {__LINE__, 10, HTTP_METHOD_GET, 100, 0, none, "HTTP/1.1 200", 0, "Content-Length: 100\r\n", 0},
  };
  for (const Case &c : cases) {
    // The client's traits are set both here and in the request, so that a lookup of the client and
    // the request's own fields agree.
    zm_test::set_fixed_client(c.client == none ? 0 : 1, c.client == dlna ? 15 : 0, c.client == answer_1_0,
                              c.client == redsonic);
    request_->client_id = c.client == none ? 0 : 1;
    request_->DLNA_version = c.client == dlna ? 15 : 0;
    request_->version = c.version;
    request_->method = c.method;
    request_->length = c.length;
    // Sending a header rewrites chunked and close, so both are set afresh for each row.
    request_->chunked = c.chunked_asked;
    request_->close = 0;
    request_->content_type = "audio/mpeg";
    request_->extra_headers[0] = '\0';
    // The request text has to agree with the fields above: version 11 gives "HTTP/1.1" through 11
    // % 10, and HEAD rows name HEAD.
    snprintf(request_->header, sizeof request_->header, "%s /item HTTP/1.%d\r\nHost: x\r\nUser-Agent: %s\r\n\r\n",
             c.method == HTTP_METHOD_HEAD ? "HEAD" : "GET", c.version % 10,
             c.client == redsonic ? "redsonic" : "x");
    ASSERT_EQ(HTTP_send_header(request_.get(), 200), 0) << "line " << c.line;
    std::string text = sent();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.status_line, 0), 0u) << "line " << c.line << "\n" << text;
    EXPECT_EQ(request_->chunked, c.chunked) << "line " << c.line;
    EXPECT_EQ(text.find("Transfer-Encoding: chunked\r\n") != std::string::npos, c.chunked != 0)
        << "line " << c.line << "\n" << text;
    // An empty length_line means that no Content-Length may appear at all, with any value.
    if (*c.length_line) {
      EXPECT_NE(text.find(c.length_line), std::string::npos) << "line " << c.line << "\n" << text;
    } else {
      EXPECT_EQ(text.find("Content-Length"), std::string::npos) << "line " << c.line << "\n" << text;
    }
    EXPECT_EQ(text.find("9999999999999999"), std::string::npos) << "line " << c.line << "\n" << text;
    // A resource whose end is not known offers no ranges.
    if (c.length < 0 || c.length == HTTP_UNKNOWN_LENGTH) {
      EXPECT_EQ(text.find("Accept-Ranges: bytes"), std::string::npos) << "line " << c.line << "\n" << text;
    }
    EXPECT_EQ(request_->close, c.close) << "line " << c.line;
    // For redsonic the close flag is checked above, but the header line is not required.
    if (c.close && c.client != redsonic) {
      EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << "line " << c.line << "\n" << text;
    }
    // The rule gives the same again to a sender that asks before the head.
    EXPECT_EQ(HTTP_settle_body_framing(request_.get()), c.chunked) << "line " << c.line;
  }
}

// Body pieces as they go on the wire: chunks of the count in lower-case
// hexadecimal, none for an empty piece, the last chunk only on request.
TEST_F(SentHeaderTest, BodyPiecesAreFramedByTheChunkedFlag) {
  // 0x1abc is 6844 bytes. Its size line, "1abc", has letters in it, so it tells lower case from
  // upper case.
  const std::string big(0x1abc, 'z');
  struct Case {
    int line;
    int32_t chunked;
    std::string data;
    bool end;
    std::string wire;
  } cases[] = {
      {__LINE__, 1, "hello", false, "5\r\nhello\r\n"},
      {__LINE__, 1, "", false, ""},
      {__LINE__, 1, "", true, "0\r\n\r\n"},
      {__LINE__, 1, big, false, "1abc\r\n" + big + "\r\n"},
      {__LINE__, 0, "hello", true, "hello"},
      {__LINE__, 0, "", true, ""},
  };
  for (const Case &c : cases) {
    // An empty piece must write nothing while chunked, because a chunk of size 0 would tell the
    // receiver that the body is over.
    EXPECT_EQ(HTTP_send_body_part(pair_[0], c.chunked, c.data.data(), static_cast<int64_t>(c.data.size())), 0)
        << "line " << c.line;
    // Without chunks the end call writes nothing, so "hello" arrives bare.
    if (c.end) {
      EXPECT_EQ(HTTP_send_body_end(pair_[0], c.chunked), 0) << "line " << c.line;
    }
    EXPECT_EQ(sent(), c.wire) << "line " << c.line;
  }
  // With the reading end gone the next write fails. The senders have to return 1, and the write
  // must not raise a SIGPIPE that would end the test program.
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_EQ(HTTP_send_body_part(pair_[0], 1, "x", 1), 1);
  EXPECT_EQ(HTTP_send_body_end(pair_[0], 1), 1);
}

TEST_F(SentHeaderTest, NoCacheAndTimeSeekWithoutDuration) {
  // The no-cache request is expected to carry two groups of lines. They differ in the Expires line
  // and in the spelling "Cache-Control" against "Cache-control", so the two searches at the end
  // cannot match the same text.
  request_->content_type = "video/mpeg";
  request_->length = 10;
  request_->no_cache = 1;
  HTTP_set_no_cache(request_.get());
  strcpy(request_->header, "GET /item HTTP/1.1\r\nHost: x\r\nTimeSeekRange.dlna.org: npt=1-\r\n\r\n");
  // Status 206 is asked for, but the request has no duration from which to state a range. The
  // reply goes out as a plain 200 without TimeSeekRange or Content-Range.
  ASSERT_EQ(HTTP_send_header(request_.get(), 206), 0);
  std::string text = sent();
  EXPECT_EQ(text.find("HTTP/1.1 200 OK\r\n"), 0u) << text;
  EXPECT_EQ(text.find("TimeSeekRange.dlna.org:"), std::string::npos);
  EXPECT_EQ(text.find("Content-Range:"), std::string::npos);
  EXPECT_NE(text.find("Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(text.find("Pragma: no-cache\r\nCache-control: no-cache\r\nEXT:"), std::string::npos) << text;
}

TEST_F(SentHeaderTest, ExtraHeadersAreNeverCutAndLongHeadersGoOutWhole) {
  request_->content_type = "text/plain";
  request_->length = 0;
  // This line takes 909 bytes and the second one 212, so together they need 1121.
  std::string big = "X-Big: " + std::string(900, 'b') + "\r\n";
  HTTP_add_header(request_.get(), big.c_str());
  std::string second = "X-Second: " + std::string(200, 's') + "\r\n";
  HTTP_add_header(request_.get(), second.c_str());  // does not fit: dropped whole
  // A line cut in the middle would lose its CRLF and run into the header that follows, so a line
  // that does not fit leaves the buffer untouched.
  EXPECT_EQ(std::string(request_->extra_headers), big);
  ASSERT_EQ(HTTP_send_header(request_.get(), 200), 0);
  std::string text = sent();
  // Makes sure the header really is longer than 1024 bytes, so the checks around it cover a long
  // header reaching the client complete.
  EXPECT_GT(text.size(), 1024u);
  EXPECT_NE(text.find(big), std::string::npos);
  EXPECT_NE(text.find("EXT:\r\nServer: Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find("X-Second"), std::string::npos);
}

// An error message goes out as a page of its status; an error text stays
// plain text under any status. Neither sends a body to HEAD.
TEST_F(SentHeaderTest, ErrorMessagesAndTextsHaveNoBodyForHead) {
  struct Case {
    int line;
    // Both senders have this signature, so one loop can run them. noexcept is part of a function's
    // type since C++17.
    int (*send)(HTTP_request *, int, const char *) noexcept;
    int status;
    // The type line directly follows the status line, so this one prefix checks both. The two rows
    // with status 400 show that the sender, not the status, decides between HTML and plain text.
    const char *head;
  } cases[] = {
      {__LINE__, HTTP_send_error_message, 400, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"},
      {__LINE__, HTTP_send_error_text, 403, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"},
      {__LINE__, HTTP_send_error_text, 400, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"},
  };
  for (const Case &c : cases) {
    // A leftover media type that both senders have to replace with their own.
    request_->content_type = "audio/mpeg";
    request_->method = HTTP_METHOD_GET;
    ASSERT_EQ(c.send(request_.get(), c.status, "bad"), 0);
    std::string text = sent();
    EXPECT_EQ(text.find(c.head), 0u) << "line " << c.line << text;
    EXPECT_NE(text.find("Content-Length: 3\r\n"), std::string::npos) << "line " << c.line;
    // The last 7 characters are the 4 of the blank line and the 3 of the body, so nothing may
    // follow the text.
    EXPECT_EQ(text.substr(text.size() - 7), "\r\n\r\nbad") << "line " << c.line;
    request_->method = HTTP_METHOD_HEAD;
    ASSERT_EQ(c.send(request_.get(), c.status, "bad"), 0);
    text = sent();
    // For HEAD the reply has to stop at the blank line, without "bad" after it.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << "line " << c.line;
  }
}

TEST_F(SentHeaderTest, FailedSendIsReported) {
  // Closing the reading end makes the write of the header fail, which the sender has to report as
  // 1.
  close(pair_[1]);
  pair_[1] = -1;
  request_->content_type = "text/plain";
  EXPECT_EQ(HTTP_send_error_code(request_.get(), 200), 1);
  // A null request gives the same result as a failed send, so callers need just one check.
  EXPECT_EQ(HTTP_send_file_not_found(nullptr), 1);
  EXPECT_EQ(upnp_http_redirect(request_.get(), nullptr), 1);
}

TEST(HeaderParserTest, ContentLengthChunkedStatusAndType) {
  // A missing, a negative and a real zero length all give 0, so the result alone cannot tell them
  // apart. A number too large is held at INT64_MAX. X-Content-Length must not match, because the
  // name has to begin its line.
  struct SizeCase {
    int line;
    const char *header;
    int64_t size;
  } sizes[] = {
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 42},
      {__LINE__, "HTTP/1.1 200 OK\r\ncontent-length:\t 7\r\n\r\n", 7},
      {__LINE__, "HTTP/1.1 200 OK\r\n\r\n", 0},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0},
      {__LINE__, "HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n\r\n", 0},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", INT64_MAX},
  };
  for (const SizeCase &c : sizes) EXPECT_EQ(HTTP_parse_header_size(c.header), c.size) << "line " << c.line;

  // The words count only in their own header: "chunked" or "close" under X is ignored. Case does
  // not matter, and close may be one item of a list.
  struct FlagCase {
    int line;
    const char *header;
    bool chunked, close;
  } flags[] = {
      {__LINE__, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, false},
      {__LINE__, "POST / HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n\r\n", true, false},
      {__LINE__, "POST / HTTP/1.1\r\nX: chunked\r\n\r\n", false, false},
      {__LINE__, "POST / HTTP/1.1\r\nConnection: close\r\n\r\n", false, true},
      {__LINE__, "POST / HTTP/1.1\r\nconnection:\tKeep-Alive, Close\r\n\r\n", false, true},
      {__LINE__, "POST / HTTP/1.1\r\nConnection: keep-alive\r\nX: close\r\n\r\n", false, false},
  };
  for (const FlagCase &c : flags) {
    EXPECT_EQ(HTTP_parse_header_chunked(c.header), c.chunked) << "line " << c.line;
    EXPECT_EQ(has_connection_close(c.header), c.close) << "line " << c.line;
  }

  EXPECT_EQ(HTTP_parse_header_response("HTTP/1.1 404 Not Found\r\n"), 404);
  // Without a readable number the result is 500, so a broken reply is handled as a server error.
  EXPECT_EQ(HTTP_parse_header_response("HTTP/1.1"), 500);
  EXPECT_EQ(HTTP_parse_header_response("HTTP/1.1 "), 500);
  EXPECT_EQ(HTTP_parse_header_response(nullptr), 500);

  // The caller owns the returned string and frees it with upnp_free_impl. Both spaces after the
  // colon are dropped.
  char *type = HTTP_parse_header_mime_type("HTTP/1.1 200 OK\r\nContent-Type:  text/html\r\n\r\n");
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type, "text/html");
  upnp_free_impl(type);
  EXPECT_EQ(HTTP_parse_header_mime_type("HTTP/1.1 200 OK\r\n\r\n"), nullptr);
  // A value without a line end counts as incomplete and gives null, not the partial text.
  EXPECT_EQ(HTTP_parse_header_mime_type("HTTP/1.1 200 OK\r\nContent-Type: x"), nullptr);

  const char *cursor = " \t x";
  // Moves the caller's own pointer past spaces and tabs.
  skip_spaces(&cursor);
  EXPECT_STREQ(cursor, "x");
}

// Decoding works in place, which is possible because the result is no longer than the input: three
// characters, %20, become one.
TEST(HeaderParserTest, UnescapeUrl) {
  struct Case {
    int line;
    const char *in, *out;
    // False when an escape is malformed, cut off or decodes to a zero byte. The buffer still holds
    // the text before the fault, so callers must look at the result and not just at the buffer.
    // "%00" counts as a fault because a zero byte would end the string early and hide the ".jpg"
    // after it.
    bool ok;
  } cases[] = {
      {__LINE__, "/a%20b+c", "/a b c", true},
      {__LINE__, "%41%4a%4A", "AJJ", true},
      {__LINE__, "%e2%82%ac", "\xe2\x82\xac", true},
      {__LINE__, "", "", true},
      // Faults cut the text where they stand and are reported.
      {__LINE__, "x%zzy", "x", false},
      {__LINE__, "x%4zy", "x", false},
      {__LINE__, "/a.xml%00.jpg", "/a.xml", false},
      {__LINE__, "abc%4", "abc", false},
      {__LINE__, "abc%", "abc", false},
  };
  for (const Case &c : cases) {
    char buffer[64];
    strcpy(buffer, c.in);
    EXPECT_EQ(HTTP_unescape_url(buffer), c.ok) << "line " << c.line;
    EXPECT_STREQ(buffer, c.out) << "line " << c.line;
  }
}

TEST(HeaderParserTest, RedactionHidesCredentialValuesOnly) {
  // Names are matched at the start of a header line and without regard to case, so the request
  // line holding "Authorization:" and the X-Cookie header stay as they are. The value is replaced
  // up to the end of its line, and one space follows the colon even where the input had none.
  struct Case {
    int line;
    const char *in, *out;
  } cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\nAuthorization: Basic abc\r\nHost: x\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: <redacted>\r\nHost: x\r\n\r\n"},
      {__LINE__, "GET / HTTP/1.1\r\ncookie:a=b; c=d\r\n\r\n", "GET / HTTP/1.1\r\ncookie: <redacted>\r\n\r\n"},
      {__LINE__, "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nProxy-Authorization: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: <redacted>\r\nProxy-Authorization: <redacted>\r\n\r\n"},
      {__LINE__, "GET /Authorization: HTTP/1.1\r\nX-Cookie: 1\r\n", "GET /Authorization: HTTP/1.1\r\nX-Cookie: 1\r\n"},
  };
  for (const Case &c : cases) {
    char out[256];
    HTTP_redact_header(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out) << "line " << c.line;
  }
  // Room for the 7 characters of "Cookie:" and the terminator. A short buffer cuts the redacted
  // text, so no part of the value can slip in.
  char tiny[8];
  HTTP_redact_header("Cookie: secret-value\r\n", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "Cookie:");
}

TEST(MimeTableTest, ExtensionsAndTypes) {
  // Pins the size of the table; adding or removing an entry means changing this number.
  EXPECT_EQ(g_http_mime_table_count, 53u);
  // Extensions are compared without regard to case. Unknown and empty ones both give the general
  // binary type.
  struct Case {
    int line;
    const char *extension, *type;
  } cases[] = {
      {__LINE__, "MP3", "audio/mpeg"},     {__LINE__, "mp3", "audio/mpeg"},
      {__LINE__, "xyz", "application/octet-stream"}, {__LINE__, "mpg", "video/mpeg"},
      {__LINE__, "ts", "video/mpeg2"},     {__LINE__, "xml", " text/xml; charset=\"utf-8\""},
      {__LINE__, "Jpeg", "image/jpeg"},    {__LINE__, "mp4.a", "audio/mp4"},
      {__LINE__, "", "application/octet-stream"},
      // The extension alone does not tell Ogg audio from Ogg video; the
      // scanner stores audio/ogg for the files it knows to be audio.
      {__LINE__, "ogg", "application/ogg"}, {__LINE__, "ICO", "image/x-icon"},
  };
  for (const Case &c : cases) EXPECT_STREQ(HTTP_get_mime_type(nullptr, c.extension), c.type) << "line " << c.line;
  // A null extension gives null, not the general type, so the two cases stay distinct for the
  // caller.
  EXPECT_EQ(HTTP_get_mime_type(nullptr, nullptr), nullptr);

  // The way back does not mirror the way there: "ts" gives video/mpeg2, but video/mpeg2 gives
  // "mpg". The general binary type is known and has an empty extension, while an unknown type
  // gives null.
  struct Back {
    int line;
    const char *type, *extension;
  } back[] = {
      {__LINE__, "video/mpeg2", "mpg"},  {__LINE__, "audio/mpeg", "mp3"},
      {__LINE__, "image/png", "png"},    {__LINE__, "application/octet-stream", ""},
      {__LINE__, "foo/bar", nullptr},    {__LINE__, "audio/ogg", "ogg"},
      {__LINE__, "application/ogg", "ogg"}, {__LINE__, "image/x-icon", "ico"},
  };
  for (const Back &c : back) {
    const char *found = HTTP_get_extension_by_mime_type(c.type);
    if (c.extension)
      EXPECT_STREQ(found, c.extension) << "line " << c.line;
    else
      EXPECT_EQ(found, nullptr) << "line " << c.line;
  }
  // Takes what follows the last dot. A name without a dot comes back whole, and a trailing dot
  // gives an empty string.
  EXPECT_STREQ(HTTP_get_extension("a.b.mp3"), "mp3");
  EXPECT_STREQ(HTTP_get_extension("README"), "README");
  EXPECT_STREQ(HTTP_get_extension("x."), "");
}

TEST(ResponseTextTest, EscapeAttributeAndUserAgent) {
  struct Case {
    int line;
    const char *in;
    // The size passed to the call, smaller than the real buffer in some rows. Size 4 leaves 3
    // characters and the terminator. A quote needs 6 characters for "&quot;" plus the terminator,
    // so at size 6 it is left out whole and not split.
    size_t size;
    const char *out;
  } cases[] = {
      {__LINE__, "a\"b", 64, "a&quot;b"},
      {__LINE__, "\xc3\xa9", 64, "&#xC3;&#xA9;"},
      {__LINE__, "ab\ncd", 64, "ab"},
      {__LINE__, "abcdef", 4, "abc"},
      {__LINE__, "\"", 6, ""},
      {__LINE__, nullptr, 8, ""},
  };
  for (const Case &c : cases) {
    char buffer[64];
    // Filled with a visible character, so a missing terminator would show in the comparison.
    memset(buffer, 'z', sizeof buffer);
    HTTP_escape_attribute(c.in, buffer, c.size);
    EXPECT_STREQ(buffer, c.out) << "line " << c.line;
  }

  // Holds only while nothing in this process has set an agent, so no test running earlier may call
  // the setter.
  EXPECT_EQ(HTTP_get_default_user_agent(), nullptr);
  HTTP_set_default_user_agent("Mozilla/4.0 (Compatible, ZavrelMedia)");
  EXPECT_STREQ(HTTP_get_default_user_agent(), "Mozilla/4.0 (Compatible, ZavrelMedia)");
  // An agent of 200 characters is cut to 127, where an overlong default URL is refused.
  std::string long_agent(200, 'u');
  HTTP_set_default_user_agent(long_agent.c_str());
  EXPECT_EQ(strlen(HTTP_get_default_user_agent()), 127u);
}

TEST(AccessRuleTest, CheckIpAndWebAccessSetting) {
  HTTP_request request;
  memset(&request, 0, sizeof request);
  strcpy(request.base_URL, "http://10.0.0.5:9000/");
  EXPECT_TRUE(upnp_check_ip(&request, "10.0.0.5"));
  EXPECT_FALSE(upnp_check_ip(&request, "10.0.0.50"));
  EXPECT_FALSE(upnp_check_ip(&request, "10.0.0."));

  // The base URL's host is the server's own address. Setting 0 admits no one, 1 admits that
  // address alone, and 2 admits other peers too.
  struct Case {
    int line;
    const char *enableweb;
    const char *peer;
    bool allowed;
  } cases[] = {
      {__LINE__, "0", "10.0.0.5", false}, {__LINE__, "2", "10.0.0.7", true},
      {__LINE__, "1", "10.0.0.5", true},  {__LINE__, "1", "10.0.0.7", false},
      // Out of range: the store refuses it and 1 stays in force; the check
      // itself would serve nobody for it.
      {__LINE__, "7", "10.0.0.7", false},
  };
  for (const Case &c : cases) {
    // The setting stays stored from row to row, so their order matters: the last row relies on the
    // 1 written by the rows before it.
    upnp_ini_file_setPropertyByKey(UPNP_INI_ENABLEWEB, c.enableweb);
    strcpy(request.peer_IP, c.peer);
    EXPECT_EQ(upnp_check_client(&request), c.allowed) << "line " << c.line;
  }
}

// The 404 and 401 pages: the texts a program set, else its hook's, else the
// defaults.
char *test_page_text(const char *key) {
  std::string text = std::string("T:") + key;
  // Null stands for a text the hook does not have. The page then has an empty body text and does
  // not fall back to the default, as the rows for set 1 show.
  return strcmp(key, "notfoundbody") == 0 ? nullptr : upnp_strdup_impl(text.c_str());
}

TEST_F(SentHeaderTest, PageTextsFromSetterHookOrDefaults) {
  struct Case {
    int line;
    int set;  // 0 none, 1 hook, 2 setter (with the hook installed too), 3 setter with nulls
    bool not_found;
    std::string title;
    std::string text;
  };
  // Longer than the space kept for them: the page shows 63 characters of the title and 127 of the
  // text.
  const std::string long_title(100, 't'), long_text(200, 'x');
  const Case cases[] = {
      {__LINE__, 0, true, "Not Found", "The requested URL was not found on this server."},
      {__LINE__, 0, false, "Unauthorized", "Access to this page is restricted."},
      {__LINE__, 1, true, "T:notfoundtitle", ""},
      {__LINE__, 1, false, "T:restrictedtitle", "T:restrictedbody"},
      {__LINE__, 2, true, std::string(63, 't'), std::string(127, 'x')},
      {__LINE__, 2, false, std::string(63, 't'), std::string(127, 'x')},
      {__LINE__, 3, true, "Not Found", "The requested URL was not found on this server."},
      {__LINE__, 3, false, "Unauthorized", "Access to this page is restricted."},
  };
  for (const Case &c : cases) {
    // Drops the texts and the hook of the previous row, so the rows do not depend on each other.
    HTTP_clear_page_texts();
    // Also installed for the setter rows, to show that the setter wins. Setting nulls goes back to
    // the defaults and not to the hook.
    if (c.set >= 1) HTTP_set_page_text_hook(test_page_text);
    if (c.set == 2) {
      HTTP_set_notfound_texts(long_title.c_str(), long_text.c_str());
      HTTP_set_unauthorized_texts(long_title.c_str(), long_text.c_str());
    } else if (c.set == 3) {
      HTTP_set_notfound_texts(nullptr, nullptr);
      HTTP_set_unauthorized_texts(nullptr, nullptr);
    }
    request_->content_type = nullptr;
    ASSERT_EQ(c.not_found ? HTTP_send_file_not_found(request_.get()) : HTTP_send_restricted_page(request_.get()), 0);
    std::string text = sent();
    const std::string status = c.not_found ? "404" : "401";
    // The title appears twice, in TITLE with the status number before it and in H1 without the
    // number.
    const std::string page = "<HTML><HEAD><TITLE>" + status + " " + c.title + "</TITLE></HEAD><BODY><H1>" + c.title +
                             "</H1>" + c.text + "</BODY></HTML>";
    ASSERT_GE(text.size(), page.size()) << "line " << c.line;
    EXPECT_EQ(text.substr(text.size() - page.size()), page) << "line " << c.line;
    EXPECT_NE(text.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << "line " << c.line;
    // The stated length has to match the page as built from the cut texts, or a client would wait
    // for more or stop too soon.
    EXPECT_NE(text.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos)
        << "line " << c.line;
  }
  // Leaves no hook or texts behind for tests that run later.
  HTTP_clear_page_texts();
}

}  // namespace
