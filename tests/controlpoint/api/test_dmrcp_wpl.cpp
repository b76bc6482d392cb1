// Saving the local renderer's queue as a WPL playlist and filling it from
// one, with the library running in a network namespace of its own: pages
// and chunks of an export, the end signal, an abort, and an import that
// gets its text in pieces, with an item it cannot add and one too long.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp_program_hooks.h"
#include "cp_stream_peer.h"
#include "cp_test_support.h"
#include "renderer_test_hooks.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "upnp_thread.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmrcp_wpl.h"
#include "zr_lcx_ioctl.h"

namespace {

using cp_test::count_of;
using cp_test::xml_escape;

// A queue is exported to a callback that records what it gets, and a playlist built here is
// imported through a callback that hands it out in pieces. Written and Reader are the handles
// passed through the library to write_to and read_from, which run while the test thread waits. A
// run counts as finished when the callback has seen enough and the handler thread is gone. The
// steps share one renderer context and one queue, so their order matters: the empty export comes
// before the adds, and each import starts by clearing the queue.
const std::string k_wpl_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/dmrcpwpl";

bool start_wpl_library() {
  // The directory is made before the start command names it for settings and log; the import
  // checks later search log.txt in it.
  zm_test::run_command({"mkdir", "-p", k_wpl_scratch}, 10);
  upnp_mem_init();
  cp_test::install_program_hooks();
  const std::string command = "StartLCX wpltest -appdata " + k_wpl_scratch + " -inipath " + k_wpl_scratch +
                              " -logfile " + k_wpl_scratch + "/log.txt -v 1";
  return zr_lcx_ioctl(nullptr, command.c_str(), 0, nullptr) == 0;
}

// Asks for the names of the running threads with a wait of 0 and looks for the handler's name
// among them. Callers wait for it to disappear before their Written or Reader goes out of scope,
// since the thread works on that object through the handle.
bool handler_running() {
  char names[8192] = "";
  upnp_wait_for_threads(0, names, sizeof names);
  return std::string(names).find("LCX WPL Handler") != std::string::npos;
}

// What an export's callback received; answer is what every call answers.
struct Written {
  // Guards the fields below while the handler thread fills them. calls() and ended() lock it
  // themselves, so they must not be called by a thread that already holds it.
  std::mutex mutex;
  std::vector<uint32_t> lengths;  // one per call, 0 for a call without data
  std::vector<bool> with_data;
  std::string text;
  std::string queue_id;
  // 1 asks for more and 0 ends the export. Set it before the export starts.
  int32_t answer = 1;
  size_t calls() {
    std::lock_guard<std::mutex> g(mutex);
    return lengths.size();
  }
  // True once the latest call came without data; false while there has been no call.
  bool ended() {
    std::lock_guard<std::mutex> g(mutex);
    return !lengths.empty() && !with_data.back();
  }
};

int32_t write_to(int32_t, void **handle, const char *queue_id, const void *data, uint32_t length) {
  // The library passes the address of the handle it was given, hence the extra dereference.
  Written *w = static_cast<Written *>(*handle);
  std::lock_guard<std::mutex> g(w->mutex);
  w->lengths.push_back(length);
  w->with_data.push_back(data != nullptr);
  // The chunk is taken by its length, not as a terminated string.
  if (data) w->text.append(static_cast<const char *>(data), length);
  w->queue_id = queue_id ? queue_id : "";
  return w->answer;
}

// A playlist handed out in pieces of piece bytes (the last with answer 0).
struct Reader {
  std::string text;
  // Offset of the next byte to hand out; equal to text.size() once everything has been read.
  size_t at = 0;
  // Small enough that tags and items are split across reads.
  uint32_t piece = 37;
};

// Hands out the smallest of piece, chunk_size and what is left, so the buffer is never overrun.
// The answer is 1 while text remains, and 0 comes together with the last bytes: 100 bytes in
// pieces of 37 go out as 37, 37 and 26 with the answers 1, 1 and 0.
int32_t read_from(int32_t, void **handle, uint32_t chunk_size, void *buffer, uint32_t *length) {
  Reader *r = static_cast<Reader *>(*handle);
  uint32_t n = r->piece < chunk_size ? r->piece : chunk_size;
  if (n > r->text.size() - r->at) n = static_cast<uint32_t>(r->text.size() - r->at);
  r->text.copy(static_cast<char *>(buffer), n, r->at);
  r->at += n;
  *length = n;
  return r->at < r->text.size() ? 1 : 0;
}

std::string bookmark_at(zr_context ctx, uint32_t index) {
  char text[256] = "";
  if (zr_queue_go_index(ctx, index) != 0 || zr_queue_get_bookmark(ctx, sizeof text, text) != 0) return "<none>";
  return text;
}

std::string export_and_import() {
  zm_test::Checks checks;
  if (!start_wpl_library()) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  {
    // Lives until the end of this block, so it outlasts the exports and imports that use its URLs
    // and is gone before the library is stopped.
    cp_test::StreamPeer media(cp_test::answer_empty_mp3);
    renderer_test::fake().reset();
    renderer_test::install();
    checks.expect(zm_test::wait_until([] { return zr_dmrcp_renderer_count() >= 1; }, 10), __LINE__,
                  "local renderer listed");
    zr_context local = 0;
    zr_dmrcp_create_context(&local);
    zr_dmrcp_go_index(local, 0);
    // The returned string is the caller's to free, so it is copied first.
    char *id = zr_dmrcp_get_queue_id(4096);
    const std::string queue_id = id ? id : "";
    upnp_free_impl(id);

    // The handle is null in all three calls, so a refused call that still reached write_to or
    // read_from would dereference null.
    checks.expect(zr_dmrcp_export_queue(local, nullptr, 0, 0, nullptr) == UPNP_CLIENT_INVALID_PARAMETER &&
                      zr_dmrcp_export_queue(local, nullptr, 1, 0, write_to) == UPNP_CLIENT_INVALID_PARAMETER &&
                      zr_dmrcp_import_queue(local, nullptr, 1, 0, read_from) == UPNP_CLIENT_INVALID_PARAMETER,
                  __LINE__, "no callback or format 1 gives 2");

    // An empty queue: only the end signal.
    {
      Written w;
      // The end signal arrives inside a callback, while the handler thread still runs, so both
      // conditions are needed before w may be destroyed.
      checks.expect(zr_dmrcp_export_queue(local, &w, 0, 0, write_to) == 0 &&
                        zm_test::wait_until([&] { return w.ended() && !handler_running(); }, 10),
                    __LINE__, "empty export ended");
      // The single call is the one without data, so an empty queue produces no playlist head or
      // tail.
      checks.expect(w.calls() == 1 && w.queue_id == queue_id, __LINE__,
                    "one call: " + std::to_string(w.calls()) + " " + w.queue_id);
    }

    for (int i = 0; i < 25; ++i) {
      // The "&" is there for the escaping check below.
      const std::string url = media.url(std::to_string(i) + ".mp3?a=1&b=2");
      checks.expect(zr_queue_add_metadata(local, nullptr, url.c_str(), ("uuid:srv," + std::to_string(i)).c_str()) == 0,
                    __LINE__, "add " + url);
    }

    // 25 items in pages of ten, in chunks of 8192 bytes, the rest with the
    // tail, then the end signal.
    {
      Written w;
      checks.expect(zr_dmrcp_export_queue(local, &w, 0, 0, write_to) == 0 &&
                        zm_test::wait_until([&] { return w.ended() && !handler_running(); }, 20),
                    __LINE__, "export ended");
      // Held to the end of the block because the fields are read directly from here on.
      std::lock_guard<std::mutex> g(w.mutex);
      const size_t n = w.lengths.size();
      checks.expect(n >= 3, __LINE__, "chunks and end: " + std::to_string(n));
      // With four calls, 0 and 1 must be full chunks, 2 is the rest and 3 the end signal. The
      // export was given chunk size 0, which yields chunks of 8192. Writing i + 2 < n avoids the
      // wrap of n - 2 for a small n.
      for (size_t i = 0; n >= 3 && i + 2 < n; ++i)
        checks.expect(w.lengths[i] == 8192 && w.with_data[i], __LINE__, "full chunk " + std::to_string(i));
      checks.expect(n >= 2 && w.lengths[n - 2] > 0 && w.lengths[n - 2] <= 8192 && w.lengths[n - 1] == 0, __LINE__,
                    "rest, then end");
      checks.expect(count_of(w.text, "   <media>\n") == 25 && count_of(w.text, "valuetype=\"ref\"") == 25,
                    __LINE__, "25 items with URLs");
      // Each search starts at the previous match, so an item written too early is not found. The
      // closing quote in the pattern keeps "uuid:srv,1" from matching "uuid:srv,10".
      size_t at = 0;
      for (int i = 0; i < 25; ++i) {
        const std::string bookmark = "value=\"uuid:srv," + std::to_string(i) + "\"";
        const size_t found = w.text.find(bookmark, at);
        checks.expect(found != std::string::npos, __LINE__, "in order: " + bookmark);
        if (found != std::string::npos) at = found;
      }
      // The tail is 26 characters long; the size test first keeps the subtraction from wrapping on
      // a short text.
      checks.expect(w.text.size() > 40 && w.text.compare(w.text.size() - 26, 26, "  </seq>\n </body>\n</smil>\n") == 0,
                    __LINE__, "tail at the end");
      checks.expect(w.text.find("?a=1&amp;b=2\" valuetype=\"ref\"") != std::string::npos, __LINE__,
                    "URL escaped: " + w.text.substr(0, 1500));
    }

    // A callback answering 0 hears nothing more: no tail, no end signal.
    {
      Written w;
      w.answer = 0;
      // ended() can't be waited for here because no end signal comes, so one call and the end of
      // the thread must do. Chunks of 1000 bytes leave most of the 25 items unsent when the first
      // answer of 0 stops the export.
      checks.expect(zr_dmrcp_export_queue(local, &w, 0, 1000, write_to) == 0 &&
                        zm_test::wait_until([&] { return w.calls() > 0 && !handler_running(); }, 20),
                    __LINE__, "aborted export ended");
      std::lock_guard<std::mutex> g(w.mutex);
      checks.expect(!w.lengths.empty() && w.text.find("</smil>") == std::string::npos && w.with_data.back(), __LINE__,
                    "no tail or end after 0: " + std::to_string(w.lengths.size()) + " calls");
    }

    // An import in pieces: an item split across reads lands once, one
    // without URL or Bookmark is logged and passed over, one over 1 MiB is
    // dropped (while it grows, or whole when one read brings it), and the
    // items after them still land.
    const std::string url0 = media.url("i0.mp3"), url1 = media.url("i1.mp3?x=1&y=2");
    // Four items, of which the first and last must land. The third has a value of ZR_WPL_MAX_ITEM
    // characters, so its markup takes it over the limit. url1 contains "&" and must be escaped to
    // keep the document well formed; url0 has nothing to escape.
    const std::string playlist =
        "<?wpl version=\"1.0\"?>\n<smil>\n <head>\n  <title>t</title>\n </head>\n <body>\n  <seq>\n"
        "   <media>\n      <param name=\"URL\" value=\"" + url0 + "\" valuetype=\"ref\" />\n"
        "      <param name=\"Bookmark\" value=\"uuid:imp,0\" valuetype=\"data\" />\n   </media>\n"
        "   <media>\n      <param name=\"Other\" value=\"x\" valuetype=\"data\" />\n   </media>\n"
        "   <media>\n      <param name=\"Private\" value=\"" + std::string(ZR_WPL_MAX_ITEM, 'z') +
        "\" valuetype=\"data\" />\n   </media>\n"
        "   <media>\n      <param name=\"URL\" value=\"" + xml_escape(url1) + "\" valuetype=\"ref\" />\n"
        "      <param name=\"Bookmark\" value=\"uuid:imp,1\" valuetype=\"data\" />\n   </media>\n"
        "  </seq>\n </body>\n</smil>\n";
    // The first row reads 37 bytes at a time. In the second, piece and chunk size both exceed the
    // whole text, so a single read brings it all. Each row carries its own line number, so a
    // failure names the row.
    const struct {
      uint32_t piece;
      uint32_t chunk_size;
      const char *dropped;
      int line;
    } imports[] = {
        {37, 0, "importWpl: Dropped a media item over", __LINE__},
        {4u << 20, 4u << 20, "importWpl: Dropped a media item of", __LINE__},
    };
    for (const auto &i : imports) {
      // Removes the 25 items or the previous import's two, so that the count and positions below
      // belong to this run.
      zr_queue_clear(local);
      Reader r;
      r.text = playlist;
      r.piece = i.piece;
      // The last read only means the text was handed over; items may still be added until the
      // thread ends. At 37 bytes a read, the long item alone takes over 28,000 reads, hence the
      // longer limit.
      checks.expect(zr_dmrcp_import_queue(local, &r, 0, i.chunk_size, read_from) == 0 &&
                        zm_test::wait_until([&] { return r.at == r.text.size() && !handler_running(); }, 60),
                    i.line, "import ended");
      uint32_t count = 0;
      checks.expect(zr_queue_get_count(local, &count) == 0 && count == 2, i.line,
                    [&] { return "two items: " + std::to_string(count); });
      checks.expect(bookmark_at(local, 0) == "uuid:imp,0" && bookmark_at(local, 1) == "uuid:imp,1", i.line,
                    "in order: " + bookmark_at(local, 0) + " " + bookmark_at(local, 1));
      // Both imports write to the same log, so the two texts differ ("over" and "of") and the
      // first import can't satisfy the second one's check.
      checks.expect(zm_test::wait_for_text(k_wpl_scratch + "/log.txt", i.dropped, 10), i.line, "long item logged");
    }
    checks.expect(zm_test::wait_for_text(k_wpl_scratch + "/log.txt", "importWpl: Unsupported media in Wpl:", 10),
                  __LINE__, "unsupported item logged");
  }
  checks.expect(cp_test::stop_program_library(), __LINE__, "library stopped");
  return checks.result();
}

TEST(DmrcpWpl, QueueExportAndImport) { ZM_RUN_IN_NETNS(export_and_import); }

}  // namespace
