// Feeds one page as the online service might send it to every page parser
// of the feed plugin, in debug mode so that the error items are written
// too, and the feed-list reader's paging fields through a feed element.
// The records go to /dev/null: the writer runs whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "db_object.h"
#include "skyloom_import.h"
#include "skyloom_parsers.h"
#include "skyloom_plugin.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    db_object_use_class_fallbacks(0);
    g_DebugMode = 1;
    return true;
  }();
  (void)ready;
  std::string page(reinterpret_cast<const char *>(data), size);
  upnp_xml_node *tree = upnp_xml_parse(page.c_str());
  if (!tree) return 0;
  upnp_file *sink = upnp_file_open_write("/dev/null");
  static const char *const k_types[] = {"photo", "station", "track", "audioclip", "video"};
  for (const char *type : k_types) {
    feed_params *feed = skyloom_new_feed_params();
    if (!feed) break;
    skyloom_set_text(&feed->feed_id, "fuzz");
    skyloom_set_text(&feed->url, "http://feeds/fuzz");
    skyloom_parser_for_type(type)(feed, tree, sink);
    // The same tree read as a feed element's "qhx" paging fields.
    parseQHXNode(tree, feed);
    upnp_free_feed_params(feed);
  }
  upnp_file_close(sink);
  upnp_xml_release(tree);
  return 0;
}
