// Moving files: the POST of a file against scripted servers on loopback
// (interim answers or none, refusals, link-protected content, a server
// stack that stops or a peer that goes away mid-body) and the download
// callback on a stream receiver written here, which delivers blocks the
// way the embedded renderer's does.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_stream_peer.h"
#include "cp_test_support.h"
#include "http_client.h"
#include "upnp_cp_description.h"
#include "upnp_cp_soap.h"
#include "upnp_cp_transfer.h"
#include "upnp_fileio.h"
#include "upnp_renderer_stream.h"
#include "upnp_run_state.h"
#include "zm_test_log.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using cp_test::pattern;
using cp_test::ScriptedPeer;

TEST(CpTransfer, ContentTypeOfAProtocolInfo) {
  struct Case {
    int line;
    const char *protocol_info;
    const char *type;
  } cases[] = {
      {__LINE__, "http-get:*:audio/mpeg:*", "audio/mpeg"},
      {__LINE__, "http-get:*:application/x-dtcp1;CONTENTFORMAT=video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL",
       "application/x-dtcp1;CONTENTFORMAT=video/mpeg"},
      {__LINE__, "http-get:*:audio/mpeg", nullptr},
      {__LINE__, "http-get:*::*", nullptr},
      {__LINE__, "", nullptr},
      {__LINE__, nullptr, nullptr},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    char *type = upnp_cp_upload_content_type(c.protocol_info);
    EXPECT_EQ(std::string(type ? type : "(null)"), std::string(c.type ? c.type : "(null)")) << "line " << c.line;
    if (type) upnp_free_impl(type);
  }
}

class CpPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    HTTP_set_client_timeout(5);
    g_server_running = 1;
  }
  void TearDown() override {
    g_server_running = 0;
    HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT);
  }
  // A file of size bytes in the scratch folder, open for reading.
  upnp_file *file_of(size_t size) {
    data_ = pattern(size);
    const std::string path = dir_.file("up-" + std::to_string(size));
    zm_test::write_file(path, data_);
    return upnp_file_open_read(path.c_str());
  }
  // Reads the body the head announces into received_.
  void take_body(int c, const std::string &head) {
    const size_t at = head.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    std::lock_guard<std::mutex> g(mutex_);
    received_ = ScriptedPeer::read_some(c, length);
  }
  std::string received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  zm_test::ScratchDir dir_;
  ScriptedPeer peer_;
  std::string data_;
  std::mutex mutex_;
  std::string received_;
};

TEST_F(CpPostTest, InterimAnswersAndFinalStatus) {
  struct Case {
    int line;
    const char *content_type;
    std::string first;   // sent after the head; empty: nothing
    std::string final;   // sent after the body; empty: nothing
    bool body_expected;
    int32_t result;
  } cases[] = {
      {__LINE__, "audio/mpeg", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       true, 201},
      // A server that answers at once with its final status still gets the
      // body, and a later answer decides.
      {__LINE__, "audio/mpeg", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n\r\n", true, 204},
      {__LINE__, "audio/mpeg", "HTTP/1.1 100 Continue\r\n\r\n", "", true, 200},
      {__LINE__, "audio/mpeg", "HTTP/1.1 403 Forbidden\r\n\r\n", "", false, 403},
      {__LINE__, "audio/mpeg", "HTTP/1.0 099 Odd\r\n\r\n", "", false, 99},
      // Link-protected content: the header only; no final answer leaves 402.
      {__LINE__, "application/x-dtcp1;CONTENTFORMAT=audio/mpeg", "HTTP/1.1 100 Continue\r\n\r\n", "", false, 402},
  };
  HTTP_set_client_timeout(2);
  for (const Case &c : cases) {
    upnp_file *file = file_of(10000 + static_cast<size_t>(c.line));
    ASSERT_NE(file, nullptr);
    {
      std::lock_guard<std::mutex> g(mutex_);
      received_.clear();
    }
    peer_.script([this, c](int s, const std::string &head) {
      if (!c.first.empty()) ScriptedPeer::send_text(s, c.first);
      if (c.body_expected) {
        take_body(s, head);
      } else {
        // Whatever arrives within the client's time-out.
        std::lock_guard<std::mutex> g(mutex_);
        received_ = ScriptedPeer::read_some(s, 1, 3);
      }
      if (!c.final.empty()) ScriptedPeer::send_text(s, c.final);
    });
    EXPECT_EQ(upnp_post_file_int((peer_.base() + "/createobject?id=7").c_str(), file, c.content_type, nullptr), c.result)
        << "line " << c.line;
    upnp_file_close(file);
    EXPECT_EQ(received() == data_, c.body_expected) << "line " << c.line;
    if (!c.body_expected) {
      EXPECT_EQ(received(), "") << "line " << c.line;
    }
  }
  const std::vector<std::string> heads = peer_.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads[0].rfind("POST /createobject?id=7 HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("\r\nContent-Type: audio/mpeg\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("\r\nContent-Length: " + std::to_string(10000 + cases[0].line) + "\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("\r\nExpect: 100-continue\r\n"), std::string::npos);
}

TEST_F(CpPostTest, FailuresBeforeAndDuringTheBody) {
  // No interim answer: the header read runs into the client time-out.
  HTTP_set_client_timeout(1);
  upnp_file *file = file_of(5000);
  peer_.script([](int s, const std::string &) { ScriptedPeer::read_some(s, 1 << 20, 4); });
  EXPECT_EQ(upnp_post_file_int(peer_.base().c_str(), file, "audio/mpeg", nullptr), 500);
  upnp_file_close(file);
  HTTP_set_client_timeout(5);

  // Nothing is sent for an empty file or missing arguments.
  const size_t before = peer_.count();
  file = file_of(0);
  EXPECT_EQ(upnp_post_file_int(peer_.base().c_str(), file, "audio/mpeg", nullptr), 402);
  EXPECT_EQ(upnp_post_file_int(nullptr, file, "audio/mpeg", nullptr), 402);
  EXPECT_EQ(upnp_post_file(peer_.base().c_str(), file, nullptr, nullptr), 402);
  EXPECT_EQ(upnp_post_file(peer_.base().c_str(), nullptr, "audio/mpeg", nullptr), 402);
  upnp_file_close(file);
  EXPECT_EQ(peer_.count(), before);

  // No connection, and a URL the header cannot be made of.
  file = file_of(10);
  EXPECT_EQ(upnp_post_file_int("http://127.0.0.1:1/x", file, "audio/mpeg", nullptr), 400);
  EXPECT_EQ(upnp_post_file_int((peer_.base() + "/x").c_str(), file, "audio/mpeg\r\nX: y", nullptr), 400);
  upnp_file_close(file);
}

// The largest number of bytes that TCP's send and receive buffers of one
// connection can hold together on this machine (the third field of each
// sysctl), 16 MB when they cannot be read.
size_t socket_buffers_limit() {
  size_t total = 0;
  for (const char *path : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::istringstream in(zm_test::read_file(path));
    size_t low = 0, normal = 0, high = 0;
    if (!(in >> low >> normal >> high)) return 16u << 20;
    total += high;
  }
  return total;
}

TEST_F(CpPostTest, ABodyThatIsNotSentWholeIsAFailure) {
  // Larger than what the socket buffers of both ends hold: while the peer
  // has taken only the first bytes, the sender cannot have come to the end
  // of the body, however the threads run.
  const size_t size = std::max<size_t>(48u << 20, 2 * socket_buffers_limit());
  upnp_file *file = file_of(size);
  ASSERT_NE(file, nullptr);

  // The server stack stops: the loop ends and the provisional 200 must not
  // stand, even though the server then answers 201. The peer reads on
  // until the sender closes, so the sender's next look at the running flag
  // is what ends the body, never a failed send.
  std::atomic<size_t> taken{0};
  peer_.script([&taken](int s, const std::string &) {
    ScriptedPeer::send_text(s, "HTTP/1.1 100 Continue\r\n\r\n");
    size_t got = ScriptedPeer::read_some(s, 1024).size();
    g_server_running = 0;
    got += ScriptedPeer::read_some(s, 64u << 20, 60).size();
    taken = got;
    ScriptedPeer::send_text(s, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  });
  {
    zm_test::LogCapture log(LOG_HTTP);
    EXPECT_EQ(upnp_post_file_int(peer_.base().c_str(), file, "video/mpeg", nullptr), 500);
    EXPECT_NE(log.text().find("upnp_post_file: Upload to " + peer_.base() + " stopped after "), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("upnp_post_file: Failed to send file"), std::string::npos) << log.text();
  }
  upnp_file_close(file);
  EXPECT_TRUE(zm_test::wait_until([&] { return taken.load() > 0; }, 60));
  EXPECT_LT(taken.load(), size);

  // The peer goes away after the first bytes: its end resets the
  // connection, and a send fails before the body can have been sent whole.
  g_server_running = 1;
  file = file_of(size);
  peer_.script([](int s, const std::string &) {
    ScriptedPeer::send_text(s, "HTTP/1.1 100 Continue\r\n\r\n");
    ScriptedPeer::read_some(s, 1024);
  });
  {
    zm_test::LogCapture log(LOG_HTTP);
    EXPECT_EQ(upnp_post_file_int(peer_.base().c_str(), file, "video/mpeg", nullptr), 501);
    EXPECT_NE(log.text().find("upnp_post_file: Failed to send file, sent "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(" stopped after "), std::string::npos) << log.text();
  }
  upnp_file_close(file);
}

// ---- Upload to a server ----

// A stub server whose CreateObject answers with an item naming an importUri
// on a scripted peer that takes the POST.
class CpUploadTest : public cp_test::TablesTest {
 protected:
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    HTTP_set_client_timeout(2);
    g_server_running = 1;
    cp_test::put_device(UPNP_CP_SERVER, 0, "uuid:s", cp_test::description("MediaServer", "uuid:s", "Stub", ""), 1,
                        stub_.base().c_str());
    ASSERT_TRUE(upnp_cp_lock_section());
    upnp_mem_deleter{}(g_cp_servers[0].cds.control_url);
    g_cp_servers[0].cds.control_url = upnp_strdup_impl("/cds");
    upnp_cp_unlock_section();
  }
  void TearDown() override {
    g_server_running = 0;
    HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT);
    cp_test::TablesTest::TearDown();
  }
  // A CreateObject answer whose item carries res_attributes on its res.
  void created(const std::string &res_attributes) {
    const std::string didl = "<DIDL-Lite><item id=\"9\" parentID=\"1\"><dc:title>T</dc:title><res protocolInfo=\"p\"" +
                             res_attributes + "/></item></DIDL-Lite>";
    char *escaped = upnp_xml_escape_cond(didl.c_str(), false);
    stub_.answer("CreateObject", cp_test::soap_answer("CreateObject", UPNP_CP_SERVICE_TYPE_CDS,
                                                      "<ObjectID>9</ObjectID><Result>" + std::string(escaped) +
                                                          "</Result>"));
    upnp_mem_deleter{}(escaped);
  }
  std::string received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  zm_test::ScratchDir dir_;
  cp_test::SoapStub stub_;
  ScriptedPeer peer_;
  std::mutex mutex_;
  std::string received_;
};

TEST_F(CpUploadTest, TheItemIsCreatedAndTheFileGoesToItsImportUri) {
  const std::string data = pattern(7000);
  const std::string path = dir_.file("song.mp3");
  zm_test::write_file(path, data);
  const std::string import_uri = peer_.base() + "/createobject/9";
  struct Case {
    int line;
    bool dtcp;
    const char *protocol_info;
    std::string path;
    std::string create;  // the created item's res attributes; "fault": a fault
    std::string final;   // the POST's final answer
    int32_t result;
    bool posted;
    bool body;
  };
  const Case cases[] = {
      {__LINE__, false, "http-get:*:audio/mpeg:*", path, " importUri=\"" + import_uri + "\"",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, true, true},
      // Only 200 counts as done; any other final status is handed on.
      {__LINE__, false, "http-get:*:audio/mpeg:*", path, " importUri=\"" + import_uri + "\"",
       "HTTP/1.1 507 Full\r\nContent-Length: 0\r\n\r\n", 507, true, true},
      // Link-protected content: the header only, and no final answer.
      {__LINE__, true, "http-get:*:application/x-dtcp1;CONTENTFORMAT=audio/mpeg:*", path,
       " importUri=\"" + import_uri + "\"", "", 402, true, false},
      {__LINE__, false, "http-get:*:audio/mpeg", path, " importUri=\"" + import_uri + "\"", "", 2, false, false},
      {__LINE__, true, "http-get:*:audio/mpeg:*", dir_.file("missing.mp3"), " importUri=\"" + import_uri + "\"", "", 2,
       false, false},
      {__LINE__, false, "http-get:*:audio/mpeg:*", path, "fault", "", 720, false, false},
      {__LINE__, false, "http-get:*:audio/mpeg:*", path, "", "", 7, false, false},
  };
  for (const Case &c : cases) {
    stub_.clear();
    {
      std::lock_guard<std::mutex> g(mutex_);
      received_.clear();
    }
    if (c.create == "fault")
      stub_.answer("CreateObject", cp_test::soap_fault(720));
    else
      created(c.create);
    const std::string final = c.final;
    const bool body = c.body;
    peer_.script([this, final, body](int s, const std::string &head) {
      ScriptedPeer::send_text(s, "HTTP/1.1 100 Continue\r\n\r\n");
      const size_t at = head.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      // Link-protected content sends nothing more: wait no longer than the
      // client does.
      std::string got = ScriptedPeer::read_some(s, body ? length : 1, body ? 30 : 3);
      {
        std::lock_guard<std::mutex> g(mutex_);
        received_ = got;
      }
      if (!final.empty()) ScriptedPeer::send_text(s, final);
    });
    const size_t posts = peer_.count();
    const int32_t rc = c.dtcp ? upnp_upload_dtcp(0, "DLNA.ORG_AnyContainer", "R&B <one>", "object.item.audioItem",
                                                 c.protocol_info, c.path.c_str())
                              : upnp_upload(0, "DLNA.ORG_AnyContainer", "R&B <one>", "object.item.audioItem",
                                            c.protocol_info, c.path.c_str());
    EXPECT_EQ(rc, c.result) << "line " << c.line;
    EXPECT_EQ(peer_.count() > posts, c.posted) << "line " << c.line;
    EXPECT_EQ(received() == data, c.body) << "line " << c.line;
    if (!c.posted) continue;
    const std::string head = peer_.heads().back();
    EXPECT_EQ(head.rfind("POST /createobject/9 HTTP/1.1\r\n", 0), 0u) << "line " << c.line << ": " << head;
    EXPECT_NE(head.find("\r\nContent-Length: 7000\r\n"), std::string::npos) << "line " << c.line;
    const std::string elements = stub_.last().body;
    // The test form carries the namespaces, the managed flag and the file's
    // size as the clear-text size; the plain form none of them.
    for (const char *part : {"xmlns:dtcp=&quot;urn:schemas-dtcp-com:metadata-1-0/&quot;",
                             "dlna:dlnaManaged=&quot;00000004&quot;", "dlna:cleartextSize=&quot;7000&quot;"})
      EXPECT_EQ(elements.find(part) != std::string::npos, c.dtcp) << "line " << c.line << ": " << part << "\n"
                                                                  << elements;
    EXPECT_NE(elements.find("&lt;dc:title&gt;R&amp;amp;B &amp;lt;one&amp;gt;&lt;/dc:title&gt;"),
              std::string::npos)
        << "line " << c.line << ": " << elements;
  }
}

// ---- Download ----

// A stream receiver written here: each start runs a thread that places the
// URL's bytes in the player buffer in blocks and calls the callback in the
// transmitting state, then once more in the end state (or the error state
// for "/broken"). "/refused" does not start. A block may be delivered
// before the start returns ("/eager"), as a receiver thread may well do.
struct TestReceiver {
  static std::mutex mutex;
  static std::vector<std::thread> threads;
  static std::string content;
  static std::atomic<int> freed, shown, released_by_callback;

  static int32_t download(char *buffer, int32_t size, const char *url, const char *, const char *,
                          upnp_renderer_data_callback callback, upnp_renderer_streaminfo **stream) {
    const std::string u = url;
    if (u.find("/refused") != std::string::npos) return 404;
    upnp_renderer_streaminfo *s =
        static_cast<upnp_renderer_streaminfo *>(upnp_calloc_impl(1, sizeof(upnp_renderer_streaminfo)));
    s->player_buffer = buffer;
    s->player_buffer_size = size;
    s->length = static_cast<int64_t>(content.size());
    s->state = UPNP_STREAM_STATE_TRANSMITTING;
    *stream = s;
    const bool broken = u.find("/broken") != std::string::npos;
    size_t start = 0;
    if (u.find("/eager") != std::string::npos) {
      start = std::min<size_t>(1000, content.size());
      memcpy(buffer, content.data(), start);
      s->received = static_cast<int64_t>(start);
      if (callback(static_cast<int32_t>(start), s)) {
        ++released_by_callback;
        return 200;
      }
    }
    std::lock_guard<std::mutex> g(mutex);
    threads.emplace_back([=] {
      // At most one callback per block of the content plus the last.
      for (size_t at = start; at < content.size() && !(broken && at >= content.size() / 2);) {
        const size_t n = std::min<size_t>(static_cast<size_t>(size) - 7, content.size() - at);
        memcpy(buffer, content.data() + at, n);
        at += n;
        s->received = static_cast<int64_t>(at);
        if (callback(static_cast<int32_t>(n), s)) {
          ++released_by_callback;
          return;
        }
      }
      s->state = broken ? UPNP_STREAM_STATE_ERROR : UPNP_STREAM_STATE_END;
      if (callback(0, s)) ++released_by_callback;
    });
    return 200;
  }
  static void free_streaminfo(upnp_renderer_streaminfo *stream) {
    ++freed;
    upnp_free_impl(stream);
  }
  static void show_streampos(const upnp_renderer_streaminfo *) { ++shown; }
  static uint32_t state(const upnp_renderer_streaminfo *stream) { return stream->state; }
  static char *player_buffer(const upnp_renderer_streaminfo *stream) { return stream->player_buffer; }
  static void join() {
    std::lock_guard<std::mutex> g(mutex);
    for (std::thread &t : threads) t.join();
    threads.clear();
  }
};
std::mutex TestReceiver::mutex;
std::vector<std::thread> TestReceiver::threads;
std::string TestReceiver::content;
std::atomic<int> TestReceiver::freed{0}, TestReceiver::shown{0}, TestReceiver::released_by_callback{0};

const upnp_cp_download_receiver k_test_receiver = {TestReceiver::download, TestReceiver::free_streaminfo,
                                                   TestReceiver::show_streampos, TestReceiver::state,
                                                   TestReceiver::player_buffer};

class CpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    TestReceiver::content = pattern(50000);
    TestReceiver::freed = 0;
    TestReceiver::released_by_callback = 0;
    upnp_cp_set_download_receiver(&k_test_receiver);
  }
  void TearDown() override {
    TestReceiver::join();
    upnp_cp_set_download_receiver(nullptr);
  }
  zm_test::ScratchDir dir_;
};

TEST_F(CpDownloadTest, BlocksReachTheFileAndEverythingIsReleased) {
  struct Case {
    int line;
    const char *url;
    int32_t rc;
    bool file_left;
    bool whole;
  } cases[] = {
      {__LINE__, "http://10.0.0.1/song", 0, true, true},
      // The first block before the start has returned is written too.
      {__LINE__, "http://10.0.0.1/eager", 0, true, true},
      // A receive that fails half-way keeps what came.
      {__LINE__, "http://10.0.0.1/broken", 0, true, false},
      // A receive that does not start leaves no file.
      {__LINE__, "http://10.0.0.1/refused", 404, false, false},
  };
  for (const Case &c : cases) {
    const std::string path = dir_.file("down-" + std::to_string(c.line));
    TestReceiver::freed = 0;
    EXPECT_EQ(upnp_download(c.url, path.c_str()), c.rc) << "line " << c.line;
    TestReceiver::join();
    EXPECT_EQ(upnp_cp_downloads_running(), 0) << "line " << c.line;
    EXPECT_EQ(zm_test::exists(path), c.file_left) << "line " << c.line;
    if (c.rc != 0) continue;
    EXPECT_EQ(TestReceiver::freed.load(), 1) << "line " << c.line;
    const std::string got = zm_test::read_file(path);
    const bool prefix = !got.empty() && TestReceiver::content.compare(0, got.size(), got) == 0;
    EXPECT_TRUE(prefix && (got.size() == TestReceiver::content.size()) == c.whole)
        << "line " << c.line << ": " << got.size() << " bytes";
  }
  EXPECT_EQ(upnp_download(nullptr, "x"), 2);
  EXPECT_EQ(upnp_download("http://10.0.0.1/song", ""), 2);
  EXPECT_EQ(upnp_download("http://10.0.0.1/song", dir_.file("no/such/dir/file").c_str()), 501);
  // A record no download knows of is left alone.
  upnp_renderer_streaminfo stray = {};
  char buffer[16];
  stray.player_buffer = buffer;
  stray.state = UPNP_STREAM_STATE_END;
  EXPECT_EQ(downloadCallback(0, &stray), 0);
}

TEST_F(CpDownloadTest, OnTheStreamReceiverAUrlItCannotFetchStartsNothing) {
  upnp_cp_set_download_receiver(upnp_renderer_download_receiver());
  const std::string path = dir_.file("not-http");
  EXPECT_EQ(upnp_download("rtp://10.0.0.1/song", path.c_str()), 402);
  EXPECT_FALSE(zm_test::exists(path));
  EXPECT_EQ(upnp_cp_downloads_running(), 0);
}

TEST(CpDownload, AWriteErrorEndsTheDownloadAndRemovesThePartialFile) {
  // In a child of its own: a file-size limit makes the writes fail.
  const zm_test::NetnsOutcome outcome = zm_test::run_in_netns([]() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    zm_test::ScratchDir dir;
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
    TestReceiver::content = pattern(100000);
    TestReceiver::freed = 0;
    TestReceiver::released_by_callback = 0;
    upnp_cp_set_download_receiver(&k_test_receiver);
    const std::string path = dir.file("too-large");
    checks.expect(upnp_download("http://10.0.0.1/song", path.c_str()) == 0, __LINE__, "started");
    TestReceiver::join();
    checks.expect(TestReceiver::released_by_callback.load() == 1, __LINE__, "the callback ended the receive");
    checks.expect(TestReceiver::freed.load() == 1, __LINE__, "record released");
    checks.expect(!zm_test::exists(path), __LINE__, "partial file removed");
    checks.expect(upnp_cp_downloads_running() == 0, __LINE__, "nothing left");
    upnp_cp_set_download_receiver(nullptr);
    return checks.result();
  }, 240);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
