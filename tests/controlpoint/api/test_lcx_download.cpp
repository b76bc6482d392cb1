// Downloads of the control-point API against loopback servers written
// here: the chunks and the one end call a caller hears, a callback that
// stops after its first chunk, bodies that break off, the arguments that
// are refused, and (in a started library) a download named by a metadata
// key. After each download every stream record and every block of the
// accounting allocator it took is given back.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cp_download_heard.h"
#include "cp_stream_peer.h"
#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_renderer_stream.h"
#include "upnp_xml.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_lcx_download.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_metadata.h"

namespace {

using cp_test::pattern;
using cp_test::eventually;
using cp_test::Heard;
using cp_test::hear;
using cp_test::StreamPeer;

constexpr zr_context k_context = 77;

// A plain answer with the whole body, or only its first part when the
// peer hangs up early.
bool serve_body(int sock, const std::string &request, const std::string &body, size_t send = std::string::npos) {
  const bool head = request.compare(0, 5, "HEAD ") == 0;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  StreamPeer::send_all(sock, answer);
  if (head) return true;
  StreamPeer::send_all(sock, body.substr(0, send));
  return false;
}

class LcxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_client_register_errors();
    baseline_ = upnp_mem_used();
  }
  void TearDown() override {
    // Whatever way a download ended, nothing of it is left.
    EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
    EXPECT_TRUE(eventually([&] { return upnp_mem_used() == baseline_; }))
        << upnp_mem_used() - baseline_ << " bytes still held";
  }
  int32_t baseline_ = 0;
};

TEST_F(LcxDownload, TheCallerHearsEveryChunkAndOneEndCall) {
  const std::string content = pattern(20000);
  StreamPeer peer([&](int sock, const std::string &request, int) { return serve_body(sock, request, content); });
  const struct {
    uint32_t chunk_size;
    uint32_t largest;
    int line;
  } cases[] = {{0, ZR_LCX_DOWNLOAD_DEFAULT_CHUNK, __LINE__}, {1000, 1000, __LINE__}};
  for (const auto &c : cases) {
    Heard heard(k_context);
    const std::string url = peer.url("icon.png");
    ASSERT_EQ(zr_lcx_download_uri(k_context, &heard, url.c_str(), c.chunk_size, hear), 0) << "line " << c.line;
    ASSERT_TRUE(eventually([&] { return heard.end_count() == 1; })) << "line " << c.line;
    EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; })) << "line " << c.line;
    std::lock_guard<std::mutex> g(heard.mutex);
    EXPECT_EQ(heard.bytes, content) << "line " << c.line;
    uint32_t largest = 0;
    for (uint32_t l : heard.lengths) largest = std::max(largest, l);
    EXPECT_EQ(largest, c.largest) << "line " << c.line;
    EXPECT_EQ(heard.name, url) << "line " << c.line;
    EXPECT_FALSE(heard.foreign || heard.after_end) << "line " << c.line;
  }
}

TEST_F(LcxDownload, ACallbackAnsweringZeroEndsAfterOneChunk) {
  const std::string content = pattern(50000);
  std::atomic<bool> closed{false};
  // The peer sends its first part and then holds the connection open, so
  // the receiver would block on the rest unless the download stops.
  StreamPeer peer([&](int sock, const std::string &request, int) {
    const bool more = serve_body(sock, request, content, 3000);
    if (request.compare(0, 4, "GET ") == 0) {
      StreamPeer::await_close(sock);
      closed = true;
    }
    return more;
  });
  Heard heard(k_context);
  heard.answer = 0;
  ASSERT_EQ(zr_lcx_download_uri(k_context, &heard, peer.url("a.bin").c_str(), 1000, hear), 0);
  ASSERT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  std::lock_guard<std::mutex> g(heard.mutex);
  EXPECT_EQ(heard.lengths, std::vector<uint32_t>{1000});
  EXPECT_EQ(heard.bytes, content.substr(0, 1000));
  // The record went with the answer 0: no end call follows.
  EXPECT_EQ(heard.ends, 0);
}

TEST_F(LcxDownload, ABodyThatBreaksOffStillEndsWithOneEndCall) {
  const std::string content = pattern(30000);
  const struct {
    size_t sent;
    int line;
  } cases[] = {{0, __LINE__}, {12345, __LINE__}};
  for (const auto &c : cases) {
    StreamPeer peer(
        [&](int sock, const std::string &request, int) { return serve_body(sock, request, content, c.sent); });
    Heard heard(k_context);
    ASSERT_EQ(zr_lcx_download_uri(k_context, &heard, peer.url("cut").c_str(), 0, hear), 0) << "line " << c.line;
    ASSERT_TRUE(eventually([&] { return heard.end_count() == 1; })) << "line " << c.line;
    EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; })) << "line " << c.line;
    std::lock_guard<std::mutex> g(heard.mutex);
    EXPECT_EQ(heard.bytes, content.substr(0, c.sent)) << "line " << c.line;
  }
  // A server that is not there: the end call comes, whoever is first, the
  // receiver's end or the start's return.
  int port = 0;
  {
    StreamPeer gone([](int, const std::string &, int) { return false; });
    port = gone.port();
  }
  Heard heard(k_context);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  ASSERT_EQ(zr_lcx_download_uri(k_context, &heard, url.c_str(), 0, hear), 0);
  ASSERT_TRUE(eventually([&] { return heard.end_count() == 1; }));
  EXPECT_TRUE(heard.bytes.empty());
}

TEST_F(LcxDownload, ArgumentsThatAreRefused) {
  Heard heard(k_context);
  const struct {
    const char *url;
    uint32_t chunk_size;
    zr_lcx_download_callback callback;
    int32_t rc;
    int line;
  } cases[] = {
      {nullptr, 0, hear, 2, __LINE__},
      {"http://127.0.0.1:1/x", 0, nullptr, 2, __LINE__},
      {"http://127.0.0.1:1/x", 0x80000000u, hear, 2, __LINE__},
      // The receiver fetches HTTP only.
      {"rtp://127.0.0.1:5004/", 0, hear, 402, __LINE__},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zr_lcx_download_uri(k_context, &heard, c.url, c.chunk_size, c.callback), c.rc) << "line " << c.line;
  auto accessor = [](zr_context, const char *, int32_t, const char *, const char *, uint32_t, uint32_t, char *,
                     int32_t *, uint64_t *, char **, int32_t *) -> int32_t { return 0; };
  EXPECT_EQ(zr_lcx_download(k_context, &heard, accessor, nullptr, 0, 0, hear), 2);
  EXPECT_EQ(zr_lcx_download(k_context, &heard, nullptr, "Resource@URI", 0, 0, hear), 2);
  EXPECT_EQ(zr_lcx_download(k_context, &heard, accessor, "Resource@URI", 0, 0, nullptr), 2);
  EXPECT_EQ(heard.end_count(), 0);
}

// ---- Downloads named by a metadata key, in a started library ----

const upnp_xml_node *g_item = nullptr;

int32_t item_accessor(zr_context, const char *, int32_t count, const char *name, const char *attribute,
                      uint32_t index, uint32_t size, char *buffer, int32_t *out32, uint64_t *out64, char **name_out,
                      int32_t *plain_out) {
  if (count) return zr_lcx_get_property_count(g_item, name, 1, -1, 0, size, buffer, out32, out64);
  return zr_lcx_get_property(g_item, name, attribute, 1, index, -1, 0, size, buffer, out32, out64, name_out,
                             plain_out);
}

const std::string k_download_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/lcx_download";

std::string downloads_by_key() {
  zm_test::Checks checks;
  upnp_mem_init();
  char out[64] = "";
  const std::string start = "StartLCX lcxdownload -appdata " + k_download_scratch + " -inipath " +
                            k_download_scratch + " -logfile " + k_download_scratch + "/log.txt";
  checks.expect(zr_lcx_ioctl(nullptr, start.c_str(), sizeof out, out) == 0, __LINE__, "started");
  const std::string content = pattern(9000);
  const std::string other = pattern(700);
  StreamPeer peer([&](int sock, const std::string &request, int) {
    return serve_body(sock, request, request.find(" /other ") != std::string::npos ? other : content);
  });
  const std::string didl = "<item id=\"i\"><dc:title>Icon</dc:title><upnp:class>object.item.imageItem</upnp:class>"
                           "<res protocolInfo=\"http-get:*:image/png:*\">" +
                           peer.url("file") +
                           "</res><res protocolInfo=\"rtsp-rtp-udp:*:video/mp4:*\">rtp://127.0.0.1:5004/</res>"
                           "</item>";
  upnp_xml_node *item = upnp_xml_parse(didl.c_str());
  g_item = item;
  const std::string direct = peer.url("other");
  const std::string upper = "HTTP" + direct.substr(4);
  const struct {
    const char *key;
    uint32_t index;
    int32_t rc;
    const std::string *bytes;
    int line;
  } cases[] = {
      {"Resource@URI", 0, 0, &content, __LINE__},
      {"Resource@URI", 1, 2, nullptr, __LINE__},   // rtp:// is no HTTP URL
      {direct.c_str(), 0, 0, &other, __LINE__},    // a URL is taken as it is
      {upper.c_str(), 0, 0, &other, __LINE__},     // whatever the case of its scheme
      {"Title", 0, 2, nullptr, __LINE__},
      {"Resource@URI", 2, 9, nullptr, __LINE__},
  };
  for (const auto &c : cases) {
    Heard heard(k_context);
    const int32_t rc = zr_lcx_download(k_context, &heard, item_accessor, c.key, c.index, 0, hear);
    checks.expect(rc == c.rc, c.line, std::string(c.key) + " gave " + std::to_string(rc));
    if (!c.bytes) continue;
    checks.expect(eventually([&] { return heard.end_count() == 1; }), c.line, "end call");
    std::lock_guard<std::mutex> g(heard.mutex);
    checks.expect(heard.bytes == *c.bytes, c.line, "bytes: " + std::to_string(heard.bytes.size()));
  }
  checks.expect(eventually([] { return upnp_renderer_stream_count() == 0; }), __LINE__, "records freed");
  upnp_xml_release(item);
  zr_lcx_ioctl(nullptr, "StopLCX", sizeof out, out);
  checks.expect(zm_test::wait_until([] { return zr_lcx_is_terminated() != 0; }, 10), __LINE__, "stopped");
  return checks.result();
}

TEST(LcxDownloadLibrary, ResourceUriOfAnItemDownloadsItsFirstHttpResource) {
  zm_test::run_command({"mkdir", "-p", k_download_scratch}, 10);
  ZM_RUN_IN_NETNS(downloads_by_key);
}

}  // namespace
