// Device icons: reading icon lists, a local renderer's icon streamed by
// the loader thread in chunks from the application's hook, and, in a
// started library, the icons of a server and of a network renderer whose
// descriptions list them (count, current index, info, and their bytes
// fetched over HTTP from a loopback server written here, with the URL
// buffer growing for long URLs) and of the local renderer; and over a veth
// pair, our media server's icon and a picture sent chunked, through a
// redirect, and a second console's published icons.

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console_hooks.h"
#include "cp_peer_netns.h"
#include "cp_download_heard.h"
#include "cp_stream_peer.h"
#include "cp_test_support.h"
#include "dmscp_test_support.h"
#include "http_test_support.h"
#include "lcx_test_ldmr.h"
#include "upnp_client_util.h"
#include "upnp_cp_device.h"
#include "upnp_mem.h"
#include "upnp_renderer_stream.h"
#include "upnp_xml.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "upnp_ldmr_hooks.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmscp.h"
#include "zr_lcx_icon.h"
#include "zr_ldmr.h"

namespace {

using cp_test::pattern;
using cp_test::eventually;
using cp_test::Heard;
using cp_test::hear;
using cp_test::StreamPeer;

// ---- Icon lists ----

TEST(LcxIconList, CountAndInfoOfTheNthIcon) {
  // This test has no fixture, so it readies the memory layer itself before parsing.
  upnp_mem_init();
  // The <x/> between the icons must be neither counted nor numbered: the second icon is still
  // number 1. Its url element is present but empty.
  upnp_xml_node *list = upnp_xml_parse(
      "<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>32</height><depth>24</depth>"
      "<url>http://h/a.png</url></icon><x/><icon><mimetype>image/jpeg</mimetype><width>120</width>"
      "<height>120</height><url></url></icon></iconList>");
  ASSERT_NE(list, nullptr);
  // Starts at a wrong value to show that the call writes it. A null list counts as no icons and
  // succeeds, whereas a missing output is refused with 2.
  uint32_t count = 9;
  EXPECT_EQ(zr_lcx_get_icon_count(list, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(zr_lcx_get_icon_count(nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(zr_lcx_get_icon_count(list, nullptr), 2);
  // A size includes the terminating zero, so 5 bytes hold "http" or "imag" and the cut is reported
  // as 10. When a URL is asked for, a cut MIME type alone still gives 0. A size of 0 means the
  // text is not wanted, and its buffer stays untouched.
  const struct {
    uint32_t n;
    uint32_t mime_size, url_size;
    int32_t rc;
    int32_t width, height;
    const char *mime, *url;
    int line;
  } cases[] = {
      {0, 32, 32, 0, 48, 32, "image/png", "http://h/a.png", __LINE__},
      {1, 32, 32, 0, 120, 120, "image/jpeg", "", __LINE__},
      // The URL decides the result when it is asked for, else the MIME type.
      {0, 32, 5, 10, 48, 32, "image/png", "http", __LINE__},
      {0, 5, 32, 0, 48, 32, "imag", "http://h/a.png", __LINE__},
      {0, 5, 0, 10, 48, 32, "imag", "stale", __LINE__},
      {0, 0, 0, 0, 48, 32, "stale", "stale", __LINE__},
      // No such icon: every output given is cleared.
      {2, 32, 32, 1, 0, 0, "", "", __LINE__},
      {5, 0, 32, 1, 0, 0, "stale", "", __LINE__},
  };
  for (const auto &c : cases) {
    int32_t width = -1, height = -1;
    // Refilled for each case, so that "stale" in the table stands for a buffer the call did not
    // write.
    char mime[32] = "stale", url[32] = "stale";
    EXPECT_EQ(zr_lcx_get_icon_info(list, c.n, &width, &height, c.mime_size, mime, c.url_size, url), c.rc)
        << "line " << c.line;
    EXPECT_EQ(width, c.width) << "line " << c.line;
    EXPECT_EQ(height, c.height) << "line " << c.line;
    EXPECT_STREQ(mime, c.mime) << "line " << c.line;
    EXPECT_STREQ(url, c.url) << "line " << c.line;
  }
  // Each output may be left out; with none wanted the call still confirms that the icon exists.
  EXPECT_EQ(zr_lcx_get_icon_info(list, 0, nullptr, nullptr, 0, nullptr, 0, nullptr), 0);
  upnp_xml_release(list);
}

// ---- Local icons ----

// The local renderers' icon: 10000 bytes. One hook hands out as many
// bytes as asked for and says how many; the other says how many remain
// from the offset, as the hook's contract allows.
const std::string &local_icon() {
  // Built on first use and then shared. The loader thread may get here at the same time as the
  // test, which is fine since the language makes the initialisation of a local static thread-safe.
  static const std::string icon = pattern(10000, 99);
  return icon;
}

// Written by the hook on the loader thread and read by the test, hence atomic. The starting 999 is
// an index that is never asked for here.
std::atomic<uint32_t> g_asked_index{999};

// Copies at most size bytes but returns how many remain from the offset. Offset 4096 with size
// 4096 copies 4096 and returns 5904; offset 8192 copies the final 1808 and returns 1808.
uint32_t copy_icon(uint32_t index, uint32_t offset, void *buffer, uint32_t size) {
  g_asked_index = index;
  const std::string &icon = local_icon();
  // Must come before the subtraction, which is unsigned and would wrap to a huge count for an
  // offset beyond the end.
  if (offset >= icon.size()) return 0;
  const uint32_t left = static_cast<uint32_t>(icon.size()) - offset;
  const uint32_t n = left < size ? left : size;
  if (buffer) memcpy(buffer, icon.data() + offset, n);
  return left;
}

// Reports the bytes actually placed in the buffer: for the first 4096 asked of the icon it says
// 4096.
int32_t icon_copied(uint32_t index, uint32_t offset, void *buffer, uint32_t size, uint32_t *available) {
  const uint32_t left = copy_icon(index, offset, buffer, size);
  *available = left < size ? left : size;
  return 0;
}

// Reports everything left, which can be more than the buffer holds: for the first 4096 bytes it
// says 10000. The loader has to cap this at its chunk size, or it would pass on bytes that were
// never copied.
int32_t icon_remaining(uint32_t index, uint32_t offset, void *buffer, uint32_t size, uint32_t *available) {
  *available = copy_icon(index, offset, buffer, size);
  return 0;
}

class LcxLocalIcon : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
  // The hook tables outlive a test, and a failed ASSERT leaves the body early, so both tables are
  // cleared here rather than at the end of the body.
  void TearDown() override {
    zr_ldmr_clear_hooks();
    zr_ldmr_img_clear_hooks();
  }
};

TEST_F(LcxLocalIcon, TheLoaderStreamsTheHooksBytesInChunksAndEndsOnce) {
  // A chunk size of 0 means 4096, so 10000 bytes arrive as 4096, 4096 and 1808. With 5000 the icon
  // divides evenly and no empty third chunk may follow. An answer of 0 stops the transfer after
  // the first chunk.
  const struct {
    zr_ldmr_icon_hook hook;
    // Chooses the hook table to fill and, as the last argument of the loader call, the one to be
    // asked.
    int32_t image;
    uint32_t chunk_size;
    int32_t answer;
    std::vector<uint32_t> lengths;
    int line;
  } cases[] = {
      {icon_copied, 0, 0, 1, {4096, 4096, 1808}, __LINE__},
      {icon_remaining, 0, 0, 1, {4096, 4096, 1808}, __LINE__},
      {icon_copied, 0, 5000, 1, {5000, 5000}, __LINE__},
      // A callback answering 0 still hears the last call.
      {icon_copied, 0, 0, 0, {4096}, __LINE__},
      {icon_remaining, 1, 0, 1, {4096, 4096, 1808}, __LINE__},
  };
  for (const auto &c : cases) {
    // Both tables are emptied so that a hook left by the previous case can't serve this one. As
    // only one is filled again, a loader asking the wrong table would deliver nothing.
    zr_ldmr_clear_hooks();
    zr_ldmr_img_clear_hooks();
    if (c.image) {
      zr_ldmr_img_hooks hooks{};
      hooks.get_icon = c.hook;
      ASSERT_EQ(zr_ldmr_img_set_hook_table(&hooks), 0);
      ASSERT_EQ(zr_ldmr_img_enable(1), 0);
    } else {
      zr_ldmr_hooks hooks{};
      hooks.get_icon = c.hook;
      ASSERT_EQ(zr_ldmr_set_hook_table(&hooks), 0);
      ASSERT_EQ(zr_ldmr_enable(1), 0);
    }
    Heard heard;
    heard.context = 0x10001;
    heard.answer = c.answer;
    // Taken after the hooks are in place, so that the comparison below sees only what the transfer
    // itself allocates and returns.
    const int32_t before = upnp_mem_used();
    ASSERT_EQ(zr_lcx_start_icon_loader(0x10001, &heard, 3, c.chunk_size, hear, c.image), 0) << "line " << c.line;
    // The loader runs on its own thread and calls back into heard, so the case waits for the last
    // call before it goes on to its checks.
    ASSERT_TRUE(eventually([&] { return heard.end_count() == 1; })) << "line " << c.line;
    // The request, its text and its buffer are given back.
    EXPECT_TRUE(eventually([&] { return upnp_mem_used() == before; })) << "line " << c.line;
    // The callback fills heard from the loader thread, so its fields are compared under its mutex.
    std::lock_guard<std::mutex> g(heard.mutex);
    EXPECT_EQ(heard.lengths, c.lengths) << "line " << c.line;
    // The expected bytes are the icon's beginning, as long as the chunks together: all 10000
    // normally, 4096 when the callback stopped the transfer.
    size_t total = 0;
    for (uint32_t l : c.lengths) total += l;
    EXPECT_EQ(heard.bytes, local_icon().substr(0, total)) << "line " << c.line;
    // The name passed to the callback is the icon index as text, and the hook was asked for that
    // same index.
    EXPECT_EQ(heard.name, "3") << "line " << c.line;
    EXPECT_EQ(g_asked_index.load(), 3u) << "line " << c.line;
    EXPECT_FALSE(heard.foreign || heard.after_end) << "line " << c.line;
  }
  // Without a hook the transfer is only the last call.
  zr_ldmr_clear_hooks();
  Heard heard;
  ASSERT_EQ(zr_lcx_start_icon_loader(0, &heard, 0, 0, hear, 0), 0);
  ASSERT_TRUE(eventually([&] { return heard.end_count() == 1; }));
  // A missing hook is not an error of the start call. The callback hears the end without a chunk
  // before it, while a missing callback is refused with 2 at once.
  EXPECT_TRUE(heard.lengths.empty());
  EXPECT_EQ(zr_lcx_start_icon_loader(0, &heard, 0, 0, nullptr, 0), 2);
}

// ---- A server's icons ----

const std::string k_icon_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/lcx_icon";

// An empty url leaves the element out altogether, unlike the empty element in the list test above.
// The icon is square, with side used for both width and height.
std::string icon_entry(const std::string &mime, int side, const std::string &url) {
  return "<icon><mimetype>" + mime + "</mimetype><width>" + std::to_string(side) + "</width><height>" +
         std::to_string(side) + "</height><depth>24</depth>" + (url.empty() ? "" : "<url>" + url + "</url>") +
         "</icon>";
}

// A URL of exactly length bytes on the peer.
std::string long_url(const StreamPeer &peer, size_t length) {
  // The path is padded with the letter a, so the peer answers with its default body. length must
  // be no less than the bare URL's, since the subtraction is unsigned.
  std::string url = peer.url("");
  url.append(length - url.size(), 'a');
  return url;
}

// Runs inside the network namespace and therefore collects failures in checks instead of
// asserting; the text it returns is empty when all is well. A server description put straight into
// the device table leads the icon calls to the loopback peer, so no discovery is needed.
std::string server_icons() {
  zm_test::Checks checks;
  if (!dmscp_test::start_library()) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  // Lengths and seeds differ, so a body sent for the wrong icon is noticed.
  const std::string png = pattern(3000, 1), jpeg = pattern(20000, 2);
  // At the bound and one byte beyond it.
  const std::string largest = pattern(ZR_LCX_ICON_MAX_BYTES, 3), over = pattern(ZR_LCX_ICON_MAX_BYTES + 1, 4);
  std::mutex served_mutex;
  std::vector<std::string> paths;
  StreamPeer peer([&](int sock, const std::string &request, int) {
    // Cuts the path out of the request line. In "GET /a.png HTTP/1.1" the first space is at 3 and
    // the next at 10, which leaves the six characters "/a.png".
    const size_t space = request.find(' ');
    const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    {
      std::lock_guard<std::mutex> g(served_mutex);
      paths.push_back(path);
    }
    // Paths without a body of their own, among them b.jpg and the padded long URLs, get the jpeg.
    // The Content-Type sent stays image/png all the same; the MIME type checked below is the one
    // from the description.
    const std::string &body = path == "/a.png"          ? png
                              : path == "/largest.png" ? largest
                              : path == "/over.png"    ? over
                                                       : jpeg;
    StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n");
    // A HEAD request gets the headers with the true length but no body, as HTTP requires; extra
    // bytes would be taken for the next response.
    if (request.compare(0, 4, "GET ") == 0) StreamPeer::send_all(sock, body);
    return true;
  });
  struct Icon {
    std::string mime;
    int side;
    std::string url;
  };
  // The tables below refer to these icons by position, so new entries belong at the end: 0 and 1
  // are ordinary, 2 to 6 try the URL lengths, 7 and 8 the size bound.
  const std::vector<Icon> icons = {
      {"image/png", 48, peer.url("a.png")},
      {"image/jpeg", 120, peer.url("b.jpg")},
      {"image/png", 32, long_url(peer, 1500)},   // needs 2048 bytes of room
      {"image/png", 32, long_url(peer, 3000)},   // needs 4096
      {"image/png", 32, long_url(peer, 8191)},   // the largest that fits
      {"image/png", 32, long_url(peer, 8192)},
      {"image/png", 32, ""},                     // no url element: no icon to fetch from a server
      {"image/png", 512, peer.url("largest.png")},
      {"image/png", 512, peer.url("over.png")},
  };
  std::string list = "<iconList>";
  for (const Icon &i : icons) list += icon_entry(i.mime, i.side, i.url);
  list += "</iconList>";
  // The base URL is the peer's address without its trailing slash. The device goes in at position
  // 0, which zr_dmscp_add_server is given below.
  cp_test::put_device(UPNP_CP_SERVER, 0, "uuid:icons", cp_test::description("MediaServer", "uuid:icons", "Icons", list),
                      UPNP_CP_STATE_VALID, peer.url("").substr(0, peer.url("").size() - 1).c_str());
  // The device table is shared with the library's threads, so the entry is changed only under the
  // lock. A fresh last_seen and a max_age of a day keep it from expiring during the test, as no
  // announcement will ever renew it.
  if (upnp_cp_lock_section()) {
    upnp_cp_device *device = upnp_cp_get_device(0, UPNP_CP_SERVER);
    device->last_seen = static_cast<int32_t>(time(nullptr));
    device->max_age = 86400;
    upnp_cp_unlock_section();
  }
  // Being in the device table is not enough: the server API keeps its own list, and the same
  // position and UDN connect the two.
  checks.expect(zr_dmscp_add_server(0, "uuid:icons", "Icons") == 0, __LINE__, "server added");
  uint32_t id = 0;
  checks.expect(zr_dmscp_create_context(&id) == 0, __LINE__, "context");
  uint32_t count = 0;
  // The entry without a url element counts too, so the total is the length of the list.
  checks.expect(zr_get_device_icon_count(id, &count) == 0 && count == icons.size(), __LINE__,
                [&] { return "count " + std::to_string(count); });

  // The icons arrive byte for byte, each with one last call; one beyond
  // the bound gives nothing but the last call.
  const std::string none;
  // The table holds pointers, so the empty expectation needs a named string that outlives it.
  const struct {
    int32_t index;
    const std::string *bytes;
    int line;
  } fetched[] = {{0, &png, __LINE__}, {1, &jpeg, __LINE__}, {7, &largest, __LINE__}, {8, &none, __LINE__}};
  for (const auto &f : fetched) {
    int32_t width = 0, height = 0;
    char mime[64] = "", url[128] = "";
    // The index is stored in the context, and the info and fetch calls work on whatever it holds.
    // It therefore has to be set before each of them.
    checks.expect(zr_go_device_icon_index(id, f.index) == 0, f.line, "go to icon");
    checks.expect(zr_get_device_icon_info(id, &width, &height, sizeof mime, mime, sizeof url, url) == 0 &&
                      width == icons[f.index].side && height == icons[f.index].side &&
                      mime == icons[f.index].mime && url == icons[f.index].url,
                  f.line, [&] { return std::string("info ") + mime + " " + url; });
    Heard heard;
    // The callback is to be called with this context; a call carrying another one would be marked
    // as foreign.
    heard.context = id;
    // The start succeeds for the oversized icon as well. That it is refused shows only later, as a
    // last call with no bytes before it.
    checks.expect(zr_get_device_icon(id, &heard, 0, hear) == 0, f.line, "fetch started");
    checks.expect(eventually([&] { return heard.end_count() == 1; }), f.line, "last call");
    std::lock_guard<std::mutex> g(heard.mutex);
    checks.expect(heard.bytes == *f.bytes && !heard.foreign && !heard.after_end, f.line,
                  "bytes " + std::to_string(heard.bytes.size()));
  }

  // Long URLs: the buffer grows to 8192 bytes, no further.
  const struct {
    // Room is needed for the URL and its terminating zero. 8191 characters fill 8192 bytes
    // exactly; 8192 would need one more and give 10. Icon 6 has no URL and gives 2.
    int32_t index;
    int32_t rc;
    int line;
  } urls[] = {{2, 0, __LINE__}, {3, 0, __LINE__}, {4, 0, __LINE__}, {5, 10, __LINE__}, {6, 2, __LINE__}};
  for (const auto &u : urls) {
    Heard heard;
    heard.context = id;
    checks.expect(zr_go_device_icon_index(id, u.index) == 0, u.line, "go to icon");
    const int32_t rc = zr_get_device_icon(id, &heard, 0, hear);
    checks.expect(rc == u.rc, u.line, "fetch gave " + std::to_string(rc));
    // Only a fetch that started is waited for. After a failed start the loop moves on at once,
    // without expecting a last call.
    if (rc == 0) checks.expect(eventually([&] { return heard.end_count() == 1; }), u.line, "last call");
  }

  // An index beyond the icons is stored, and the info then says 1.
  int32_t index = -1, width = 7, height = 7;
  char mime[16] = "x", url[16] = "x";
  // Icons run from 0 to 8, so 9 is the first index past the end. The setter does not check it; the
  // calls that use the index do.
  checks.expect(zr_go_device_icon_index(id, 9) == 0 && zr_get_device_icon_index(id, &index) == 0 && index == 9,
                __LINE__, "index 9 kept");
  checks.expect(zr_get_device_icon_info(id, &width, &height, sizeof mime, mime, sizeof url, url) == 1 && width == 0 &&
                    height == 0 && !mime[0] && !url[0],
                __LINE__, "no icon 9");
  Heard heard;
  checks.expect(zr_get_device_icon(id, &heard, 0, nullptr) == 2, __LINE__, "no callback");
  checks.expect(zr_get_device_icon_index(id, nullptr) == 2, __LINE__, "no output");
  // A device context's ioctl is the manager's, whatever the context.
  {
    // The second context is written by hand and not created here, yet the command is answered: the
    // ioctl does not look the context up.
    const struct {
      zr_context context;
      const char *command;
      int32_t rc;
      const char *text;
      int line;
    } ioctls[] = {
        {id, "GetLCXVersion", 0, "ZR LCX 1.1.0RC2", __LINE__},
        {0x10077, "GetLCXRunState", 0, "Running", __LINE__},
        {id, "NoSuchCommand", 9, "", __LINE__},
    };
    for (const auto &c : ioctls) {
      // An unknown command must empty the output as well as give 9, so the buffer starts with text
      // in it.
      char out[64] = "stale";
      const int32_t rc = zr_device_icon_ioctl(c.context, c.command, sizeof out, out);
      checks.expect(rc == c.rc && std::string(out) == c.text, c.line,
                    std::string(c.command) + " gave " + std::to_string(rc) + ": " + out);
    }
  }
  // Transfers end on other threads, so the stream records are waited for before the context and
  // the library go away.
  checks.expect(eventually([] { return upnp_renderer_stream_count() == 0; }), __LINE__, "records freed");
  zr_dmscp_delete_context(id);
  dmscp_test::stop_library();
  return checks.result();
}

TEST(LcxServerIcons, CountInfoAndBytesOfAServersIcons) {
  // Made before the namespace is entered; -p lets the folder exist already from an earlier run.
  zm_test::run_command({"mkdir", "-p", k_icon_scratch}, 10);
  ZM_RUN_IN_NETNS(server_icons);
}

// ---- A renderer's icons ----

// The library with the server and renderer APIs installed, as the
// console program installs them.
bool start_with_renderers() {
  zm_test::run_command({"mkdir", "-p", k_icon_scratch}, 10);
  upnp_mem_init();
  // The server and renderer calls come in through these hooks, so they are installed before
  // StartLCX runs. The tests that use this take the local renderer's API hooks out again after
  // stopping the library.
  console_install_api_hooks();
  const std::string command = "StartLCX lcxicon -appdata " + k_icon_scratch + " -inipath " + k_icon_scratch +
                              " -logfile " + k_icon_scratch + "/log.txt";
  // There is no session yet, so the command goes in with a null one, and no output is wanted.
  return zr_lcx_ioctl(nullptr, command.c_str(), 0, nullptr) == 0;
}

int32_t one_icon(uint32_t *count) {
  *count = 1;
  return 0;
}

// Follows the same contract as the list reader: each output is optional. The MIME type needs 10
// bytes, nine characters and the zero, and is left alone in a smaller buffer. The URL is emptied
// because this icon exists only through the hook.
int32_t local_icon_info(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size, char *mime, int32_t url_size,
                        char *url) {
  if (index != 0) return UPNP_CLIENT_INVALID_INDEX;
  if (width) *width = 64;
  if (height) *height = 64;
  if (mime && mime_size > 9) strcpy(mime, "image/png");
  if (url && url_size > 0) url[0] = '\0';
  return 0;
}

// Covers both kinds of renderer in one library run. A network renderer is put into the device
// table and its icons come over HTTP; then the local renderer is enabled beside it and the same
// calls get their bytes from the hook.
std::string renderer_icons() {
  zm_test::Checks checks;
  if (!start_with_renderers()) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  const std::string png = pattern(5000, 3), jpeg = pattern(9000, 4);
  StreamPeer peer([&](int sock, const std::string &request, int) {
    // The blanks on both sides match the path as a whole word of the request line, so a longer
    // path that only contains /r.png would not count.
    const std::string &body = request.find(" /r.png ") != std::string::npos ? png : jpeg;
    StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n");
    if (request.compare(0, 4, "GET ") == 0) StreamPeer::send_all(sock, body);
    return true;
  });
  const std::string list =
      "<iconList>" + icon_entry("image/png", 48, peer.url("r.png")) + icon_entry("image/jpeg", 120, peer.url("r.jpg")) +
      "</iconList>";
  // Position 0 of the renderer table, which is separate from the server table.
  // zr_dmrcp_add_renderer is given the same position and UDN below.
  cp_test::put_device(UPNP_CP_RENDERER, 0, "uuid:net", cp_test::description("MediaRenderer", "uuid:net", "Net", list),
                      UPNP_CP_STATE_VALID, peer.url("").substr(0, peer.url("").size() - 1).c_str());
  if (upnp_cp_lock_section()) {
    upnp_cp_device *device = upnp_cp_get_device(0, UPNP_CP_RENDERER);
    // Marked as just seen, with a day to live, because nothing will announce this device again.
    device->last_seen = static_cast<int32_t>(time(nullptr));
    device->max_age = 86400;
    upnp_cp_unlock_section();
  }
  checks.expect(zr_dmrcp_add_renderer(0, "uuid:net", "Net") == 0, __LINE__, "renderer added");
  zr_context net = 0;
  // Renderer contexts are expected above 0xffff. The icon calls are the same ones the server test
  // uses; the context alone decides which kind of device they read.
  checks.expect(zr_dmrcp_create_context(&net) == 0 && net > 0xffff, __LINE__, "renderer context");
  uint32_t count = 0;
  checks.expect(zr_get_device_icon_count(net, &count) == 0 && count == 2, __LINE__,
                [&] { return "count " + std::to_string(count); });
  const struct {
    int32_t index;
    const std::string *bytes;
    int line;
  } fetched[] = {{0, &png, __LINE__}, {1, &jpeg, __LINE__}};
  for (const auto &f : fetched) {
    Heard heard;
    heard.context = net;
    // The two calls are joined so that a fetch is not started for the previous index when setting
    // the new one fails.
    checks.expect(zr_go_device_icon_index(net, f.index) == 0 && zr_get_device_icon(net, &heard, 0, hear) == 0, f.line,
                  "fetch started");
    checks.expect(eventually([&] { return heard.end_count() == 1; }), f.line, "last call");
    std::lock_guard<std::mutex> g(heard.mutex);
    checks.expect(heard.bytes == *f.bytes && !heard.foreign && !heard.after_end, f.line,
                  "bytes " + std::to_string(heard.bytes.size()));
  }
  // Icon 5 of 2: the index is stored, the info clears its outputs.
  int32_t index = -1, width = 7, height = 7;
  char mime[16] = "x", url[16] = "x";
  // As with servers, an index past the end is accepted and stored, and it is the info call that
  // reports it with 1.
  checks.expect(zr_go_device_icon_index(net, 5) == 0 && zr_get_device_icon_index(net, &index) == 0 && index == 5,
                __LINE__, "index 5 kept");
  checks.expect(zr_get_device_icon_info(net, &width, &height, sizeof mime, mime, sizeof url, url) == 1 && width == 0 &&
                    height == 0 && !mime[0] && !url[0],
                __LINE__, "no icon 5");

  // The local renderer: its icon has no URL and comes from the hook.
  zr_ldmr_hooks hooks{};
  // The hooks are set before the renderer is enabled, so they can already answer when it shows up
  // in the list.
  hooks.get_icon_count = one_icon;
  hooks.get_icon_info = local_icon_info;
  hooks.get_icon = icon_copied;
  zr_ldmr_set_hook_table(&hooks);
  zr_ldmr_enable(1);
  // The local renderer joins the list some time after it is enabled. The count of 2 is the network
  // renderer plus this one.
  checks.expect(eventually([] { return zr_dmrcp_renderer_count() == 2; }, 5), __LINE__, "local renderer listed");
  zr_context local = 0;
  checks.expect(zr_dmrcp_create_context(&local) == 0, __LINE__, "local context");
  uint32_t position = 0;
  // The order of the list is not assumed. Leaving the loop early keeps the context on the local
  // renderer, which the calls after it rely on; a position of 2 means it was not found.
  for (; position < 2; ++position) {
    zr_dmrcp_go_index(local, position);
    int32_t image = -1;
    if (zr_dmrcp_is_local_dmr(local, &image)) break;
  }
  checks.expect(position < 2, __LINE__, "local renderer selected");
  checks.expect(zr_get_device_icon_count(local, &count) == 0 && count == 1, __LINE__, "local count");
  // The same chunks as in the loader test, now through the public call: 10000 bytes in three
  // parts, or one part when the callback answers 0.
  const struct {
    int32_t answer;
    std::vector<uint32_t> lengths;
    int line;
  } local_cases[] = {{1, {4096, 4096, 1808}, __LINE__}, {0, {4096}, __LINE__}};
  for (const auto &c : local_cases) {
    Heard heard;
    heard.context = local;
    heard.answer = c.answer;
    // No index was set in this context. It starts at icon 0, which the name "0" confirms.
    checks.expect(zr_get_device_icon(local, &heard, 0, hear) == 0, c.line, "local fetch started");
    checks.expect(eventually([&] { return heard.end_count() == 1; }), c.line, "last call");
    std::lock_guard<std::mutex> g(heard.mutex);
    checks.expect(heard.lengths == c.lengths && heard.name == "0" && !heard.after_end, c.line,
                  "chunks " + std::to_string(heard.lengths.size()));
  }
  // Order matters on the way out: the transfers finish first, then the hooks they call are
  // cleared, then the library stops, and the API hooks go last.
  checks.expect(eventually([] { return upnp_renderer_stream_count() == 0; }), __LINE__, "records freed");
  zr_ldmr_clear_hooks();
  dmscp_test::stop_library();
  zr_ldmr_set_api_hooks(nullptr);
  return checks.result();
}

TEST(LcxRendererIcons, NetworkAndLocalRenderersIcons) {
  zm_test::run_command({"mkdir", "-p", k_icon_scratch}, 10);
  ZM_RUN_IN_NETNS(renderer_icons);
}

// ---- Our media server's icon ----

// The server runs in the peers' namespace and is found over SSDP; its
// first icon is fetched through the server API, and again through a
// redirect from a loopback server written here: both copies are the bytes
// a plain GET of the icon's URL gives.
std::string media_server_icon(const std::string &ms, const std::string &media) {
  zm_test::Checks checks;
  // Made before the library starts, so that this end of the veth pair already exists when the
  // library begins its search.
  cp_test::PeerNamespace peers("zmic0", "zmic1");
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  // Only the server API is needed here, so the start without the renderer hooks is enough.
  if (!dmscp_test::start_library()) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
              {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname", "Icons", "stdout"},
              ms + "/out.txt");
  uint32_t servers = 0;
  // The server has to start and be discovered first, which takes a while. The limit of 90 stays
  // below the 110 allowed for the whole run, so a server that never appears is reported here and
  // not as a timeout of the test.
  checks.expect(eventually([&] { return zr_dmscp_get_count(0, &servers) == 0 && servers == 1; }, 90), __LINE__,
                "server listed");
  uint32_t count = 0;
  int32_t width = 0, height = 0;
  char mime[64] = "", url[1024] = "";
  // Context 0 is used as it is, without being created.
  checks.expect(zr_go_device_icon_index(0, 0) == 0 && zr_get_device_icon_count(0, &count) == 0 && count >= 1,
                __LINE__, [&] { return "icons: " + std::to_string(count); });
  // Searching backwards from position 0 tests for a prefix: the URL must point at the peer's
  // address, not at this side of the pair.
  checks.expect(zr_get_device_icon_info(0, &width, &height, sizeof mime, mime, sizeof url, url) == 0 && width > 0 &&
                    std::string(url).rfind(std::string("http://") + cp_test::k_peer_side, 0) == 0,
                __LINE__, [&] { return std::string("info ") + mime + " " + url; });
  // What a plain GET of the URL gives, and the icon fetched both ways.
  Heard plain;
  // This copy becomes the reference for the two fetches below, so its content is checked on its
  // own first.
  plain.context = 0;
  checks.expect(zr_lcx_download_uri(0, &plain, url, 0, hear) == 0 && eventually([&] { return plain.end_count() == 1; }),
                __LINE__, "plain fetch");
  const std::string expected = plain.bytes;
  // A PNG file opens with an eight-byte signature, and the letters PNG are its second to fourth
  // bytes; the comparison therefore starts at 1.
  checks.expect(expected.size() > 8 && expected.compare(1, 3, "PNG") == 0, __LINE__,
                "a PNG: " + std::to_string(expected.size()) + " bytes");
  // The handler refers to this string from the peer's thread. Being declared before the peer, it
  // is destroyed after it.
  const std::string target = url;
  // Answers any request with a redirect to the icon and an empty body, then lets the connection
  // close, so the target has to be fetched over a new one.
  StreamPeer redirect([&](int sock, const std::string &, int) {
    StreamPeer::send_all(sock, "HTTP/1.1 302 Found\r\nLocation: " + target +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  });
  Heard by_api, redirected;
  by_api.context = 0;
  redirected.context = 0;
  // Both fetches run side by side and with different chunk sizes, 0 for the default and 1000.
  // Neither may affect the bytes received.
  checks.expect(zr_get_device_icon(0, &by_api, 0, hear) == 0, __LINE__, "fetch by the icon API");
  checks.expect(zr_lcx_download_uri(0, &redirected, redirect.url("icon").c_str(), 1000, hear) == 0, __LINE__,
                "fetch through the redirect");
  for (Heard *h : {&by_api, &redirected}) {
    checks.expect(eventually([&] { return h->end_count() == 1; }), __LINE__, "last call");
    std::lock_guard<std::mutex> g(h->mutex);
    checks.expect(h->bytes == expected && !h->after_end, __LINE__, "bytes " + std::to_string(h->bytes.size()));
  }
  // Shows that the second copy really went by way of the redirect.
  checks.expect(redirect.requests().size() >= 1, __LINE__, "the redirect was asked");
  checks.expect(eventually([] { return upnp_renderer_stream_count() == 0; }), __LINE__, "records freed");
  dmscp_test::stop_library();
  return checks.result();
}

TEST(LcxServerIcons, OurMediaServersIconDirectAndThroughARedirect) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media"), ms = dir.file("ms");
  for (const std::string &folder : {media, ms}) mkdir(folder.c_str(), 0755);
  auto outcome = zm_test::run_in_netns([&]() { return media_server_icon(ms, media); }, 110);
  // Checked before the message is compared, because a skipped run carries its reason in that same
  // message.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// ---- Icons over a veth pair ----

// The hardware address of a network interface of this namespace, as
// "aa:bb:cc:dd:ee:ff"; "" when it cannot be read.
std::string hardware_address(const std::string &interface) {
  // The socket is only a handle for the ioctl; nothing is sent through it.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return "";
  ifreq request{};
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface.c_str());
  const bool ok = ioctl(s, SIOCGIFHWADDR, &request) == 0;
  // Closed before the result is looked at, so that both ways out release it.
  close(s);
  if (!ok) return "";
  // Read as unsigned bytes because plain char may be signed: a byte of 0xab would then be widened
  // and print as ffffffab.
  const unsigned char *mac = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
  // Six pairs of digits, five colons and the terminating zero make 18.
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// Waits for the end call of a fetch and for its record to go, then checks
// that the bytes are expected and that exactly one end call came.
void expect_one_download(zm_test::Checks *checks, Heard *heard, const std::string &expected, int line,
                         const std::string &what) {
  // Waits for one end call or more. Waiting for exactly one would turn a doubled end into a
  // timeout with a misleading message.
  checks->expect(eventually([&] { return heard->end_count() >= 1; }), line, what + ": last call");
  // The count covers the whole library, so no other fetch may be running when this is called.
  // Waiting for it also gives a wrong second end call time to arrive before the exact count is
  // checked.
  checks->expect(eventually([] { return upnp_renderer_stream_count() == 0; }), line, what + ": records freed");
  std::lock_guard<std::mutex> g(heard->mutex);
  checks->expect(heard->ends == 1 && !heard->after_end && !heard->foreign, line,
                 what + ": end calls " + std::to_string(heard->ends));
  checks->expect(heard->bytes == expected, line,
                 what + ": " + std::to_string(heard->bytes.size()) + " bytes of " + std::to_string(expected.size()));
}

// In the peers' namespace our media server and a second console. The
// media server is told by hand, through its client_add RPC, that the host
// of the control point (found by its MAC) is a client whose profile takes
// chunked bodies. Its icon and a picture of its library (sent chunked),
// each reached through a redirect from a loopback server written here, and
// every icon the console's published renderer lists arrive whole, each with
// one end call.
std::string icons_over_veth(const std::string &ms, const std::string &media, const std::string &console) {
  zm_test::Checks checks;
  // The file as written to disk is the reference for the copy that travels through the media
  // server.
  const std::string picture = zm_test::read_file(media + "/picture.jpg");
  cp_test::PeerNamespace peers("zmiv0", "zmiv1");
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  // The renderer API is needed too, since the console's renderer is looked up further down.
  if (!start_with_renderers()) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
              {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname", "Icons",
               "-enableweb", "2", "stdout"},
              ms + "/out.txt");
  // Set after the media server has started and before the console does, so that only the console
  // is started with it. The renderer's info is searched for the same name later.
  setenv("devicename", "Peer console", 1);
  peers.start(ZM_LCX_CONSOLE, {"-appdata", console, "-logfile", "stdout"}, console + "/out.txt");

  // The media server's first icon, as the resources folder holds it.
  uint32_t servers = 0;
  checks.expect(eventually([&] { return zr_dmscp_get_count(0, &servers) == 0 && servers == 1; }, 90), __LINE__,
                "server listed");
  int32_t width = 0, height = 0;
  char mime[64] = "", url[1024] = "";
  checks.expect(zr_go_device_icon_index(0, 0) == 0 &&
                    zr_get_device_icon_info(0, &width, &height, sizeof mime, mime, sizeof url, url) == 0,
                __LINE__, [&] { return std::string("server icon info ") + url; });
  const std::string icon_url = url;
  // What follows the last slash is the file name in the resources folder. Without a slash the
  // whole text is used.
  const size_t name_at = icon_url.rfind('/');
  const std::string icon_file =
      zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/" + icon_url.substr(name_at == std::string::npos ? 0 : name_at + 1));
  // The size check keeps a missing or nearly empty resource file from passing as the expected
  // icon.
  checks.expect(icon_url.find("/resources/") != std::string::npos && icon_file.size() > 100, __LINE__,
                "icon from the resources folder: " + icon_url);

  // The hand-made profile for this host; the server then sends the files
  // of its library chunked (its own icons come from memory, with a length).
  const std::string mac = hardware_address("zmiv0");
  // The port is the one given to the media server above, and the host is the peers' side of the
  // pair.
  zm_test::HttpClient rpc(9300, 10000, nullptr, cp_test::k_peer_side);
  // Each argument of this RPC is led by a question mark, with no ampersand between them. The call
  // must come before the picture is fetched, since the chunked answer depends on the profile it
  // sets.
  const zm_test::HttpResponse added = rpc.request("GET /rpc/client_add?mac=" + mac +
                                                  "?id=35?enabled=1 HTTP/1.1\r\nHost: " + cp_test::k_peer_side +
                                                  "\r\nConnection: close\r\n\r\n");
  // A readable address has 17 characters. It is empty when the interface could not be read, and
  // the check then fails whatever the server answered.
  checks.expect(mac.size() == 17 && added.status == 200, __LINE__, "client_add for " + mac + ": " + added.head);
  // The control search works on a position in the device table, not on a context, so the server is
  // looked up there by its friendly name.
  const int32_t server = cp_test::device_named(UPNP_CP_SERVER, "Icons");
  std::string picture_url, last;
  // The server catalogues its folder in its own time, so the search is repeated until the picture
  // turns up.
  checks.expect(zm_test::wait_until(
                    [&] {
                      upnp_xml_node *answer = nullptr;
                      const int32_t rc = upnp_control_search(
                          server, "0", "*", 0, 10, "", "upnp:class derivedfrom &quot;object.item.imageItem&quot;",
                          &answer);
                      const char *result = upnp_xml_find_tag_value(answer, "Result");
                      last = std::to_string(rc) + ": " + (result ? result : "<no Result>");
                      // The Result value is itself an XML document, so it is parsed a second time,
                      // and only when the search succeeded and returned one.
                      upnp_xml_node *didl = rc == 0 && result ? upnp_xml_parse(result) : nullptr;
                      const char *res = didl ? upnp_xml_find_tag_value(didl, "res") : nullptr;
                      // Copied into a string of its own, because res points into the tree released
                      // just below.
                      if (res) picture_url = res;
                      upnp_xml_release(didl);
                      upnp_xml_release(answer);
                      return !picture_url.empty();
                    },
                    90),
                __LINE__, [&] { return "the picture catalogued: " + last; });

  // Each as a plain GET gives it, then fetched through a redirect.
  const struct {
    // The coding is the Transfer-Encoding expected from the server. It is empty for the icon,
    // which is sent with a length, and "chunked" for the picture.
    std::string url;
    std::string bytes;
    const char *coding;
    int line;
  } fetched[] = {{icon_url, icon_file, "", __LINE__}, {picture_url, picture, "chunked", __LINE__}};
  for (const auto &f : fetched) {
    const size_t path_at = f.url.find('/', strlen("http://"));
    zm_test::HttpClient plain(9300, 10000, nullptr, cp_test::k_peer_side);
    const zm_test::HttpResponse direct =
        plain.request("GET " + (path_at == std::string::npos ? std::string("/") : f.url.substr(path_at)) +
                      " HTTP/1.1\r\nHost: " + cp_test::k_peer_side + "\r\nConnection: close\r\n\r\n");
    // Confirms with a separate HTTP client that the server really sends the picture chunked.
    // Otherwise the fetch below could pass without a chunked body ever being read.
    checks.expect(direct.status == 200 && direct.header("Transfer-Encoding") == f.coding && direct.body == f.bytes,
                  f.line, f.url + " plainly: " + direct.head);
    const std::string target = f.url;
    // A new redirecting peer for each item, so that the request seen at the end of the loop
    // belongs to this fetch.
    StreamPeer redirect([&](int sock, const std::string &, int) {
      StreamPeer::send_all(sock, "HTTP/1.1 302 Found\r\nLocation: " + target +
                                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    });
    Heard redirected(0);
    // Chunks of 1000 bytes for the callback are unrelated to the chunks on the wire; the joined
    // bytes must still equal the file.
    checks.expect(zr_lcx_download_uri(0, &redirected, redirect.url("moved").c_str(), 1000, hear) == 0, f.line,
                  "fetch through the redirect");
    expect_one_download(&checks, &redirected, f.bytes, f.line, f.url + " through the redirect");
    checks.expect(!redirect.requests().empty(), f.line, "the redirect was asked");
  }

  // The console's published renderer and its four icons.
  zr_context renderers = 0;
  // The context is created before the renderer is known and stays usable once the list fills.
  checks.expect(zr_dmrcp_create_context(&renderers) == 0, __LINE__, "renderer context");
  uint32_t count = 0;
  checks.expect(eventually([&] { return zr_dmrcp_get_count(renderers, &count) == 0 && count == 1; }, 90), __LINE__,
                "the console's renderer listed");
  char info[2048] = "";
  // The context is moved to the first renderer before its info is read. The name must be the one
  // put into the environment above, which proves it is the peer console's renderer.
  checks.expect(zr_dmrcp_go_index(renderers, 0) == 0 && zr_dmrcp_get_device_info(renderers, sizeof info, info) == 0 &&
                    strstr(info, "Peer console") != nullptr,
                __LINE__, [&] { return std::string("renderer ") + info; });
  // The expected icons are those of the table built into this test, so the console has to be built
  // with the same one.
  checks.expect(zr_get_device_icon_count(renderers, &count) == 0 && count == LCX_LDMR_ICON_COUNT, __LINE__,
                [&] { return "renderer icons: " + std::to_string(count); });
  for (int32_t i = 0; i < LCX_LDMR_ICON_COUNT; ++i) {
    const lcx_ldmr_icon &icon = ldmrIcons[i];
    Heard heard(renderers);
    checks.expect(zr_go_device_icon_index(renderers, i) == 0 && zr_get_device_icon(renderers, &heard, 0, hear) == 0,
                  __LINE__, "renderer icon fetch started");
    // Built with an explicit length because image data contains zero bytes. The helper also waits
    // for the record to go, so the next round starts with no fetch under way.
    expect_one_download(&checks, &heard,
                        std::string(reinterpret_cast<const char *>(icon.data), static_cast<size_t>(icon.size)),
                        __LINE__, "renderer icon " + std::to_string(i));
  }
  // The context is given back while the library still runs, and the API hooks are removed only
  // once it has stopped.
  zr_dmrcp_delete_context(renderers);
  dmscp_test::stop_library();
  zr_ldmr_set_api_hooks(nullptr);
  return checks.result();
}

TEST(LcxIconsOverVeth, ServerIconAndChunkedPictureThroughARedirectAndASecondConsolesIcons) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media"), ms = dir.file("ms"), console = dir.file("console");
  // The media server and the console get folders of their own for their data, so neither finds the
  // other's files.
  for (const std::string &folder : {media, ms, console}) mkdir(folder.c_str(), 0755);
  if (!zm_test::have_program("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
  // Made before the namespace is entered, so the picture is already in the content folder when the
  // media server starts. The run itself reads it back under this same name.
  ASSERT_TRUE(zm_test::run_command({"convert", "-size", "96x64", "gradient:navy-orange", media + "/picture.jpg"}, 60));
  auto outcome = zm_test::run_in_netns([&]() { return icons_over_veth(ms, media, console); }, 240);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
