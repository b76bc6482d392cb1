/*
 * Builds WPL playlist text in memory and writes it to a file the caller has already opened. A
 * complete document needs the head once, then one item call per track, then the tail, because the
 * head leaves the body and seq elements open and only the tail closes them. No state is kept
 * between the calls, so nothing here checks that order.
 */
#include "upnp_wpl.h"

#include <cstring>
#include <string>

#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_xml.h"

namespace {

// The escaped text, "Unknown" for null; empty when memory runs out.
std::string escaped(const char *text, const char *missing) {
  // The escaper returns a heap text owned here, so it is copied into the string before being
  // freed.
  char *value = upnp_xml_escape_cond(text ? text : missing, false);
  if (!value) return std::string();
  std::string result(value);
  upnp_free_impl(value);
  return result;
}

bool write_text(upnp_file *file, const std::string &text, const char *function) {
  if (!file || file->fd < 0) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] %s - file not open", function);
    return false;
  }
  // A short write counts as failure: 40 bytes written of 60 gives false, with those 40 not taken
  // back.
  return upnp_file_write(file, text.data(), static_cast<int32_t>(text.size())) == static_cast<int32_t>(text.size());
}

}  // namespace

bool upnp_wpl_write_head(upnp_file *file, const char *type, const char *title, const char *orig_filename,
                         bool network_feed, bool user_generated) noexcept {
  std::string text = "<?wpl version=\"1.0\"?>\n<smil>\n <head>\n  <meta name=\"Generator\" content=\"ZavrelMedia\"/>\n";
  text += std::string("  <meta name=\"IsNetworkFeed\" content=\"") + (network_feed ? '1' : '0') + "\"/>\n";
  text += std::string("  <meta name=\"IsUserGenerated\" content=\"") + (user_generated ? '1' : '0') + "\"/>\n";
  text += "  <meta name=\"OrigFilename\" content=\"" + escaped(orig_filename, "Unknown") + "\"/>\n";
  // A null type leaves the line out, while an empty one still writes it with empty content.
  if (type) text += "  <meta name=\"Type\" content=\"" + escaped(type, "") + "\"/>\n";
  text += "  <title>" + escaped(title, "Unknown") + "</title>\n </head>\n <body>\n  <seq>\n";
  return write_text(file, text, __func__);
}

bool upnp_wpl_write_item(upnp_file *file, const char *src) noexcept {
  return write_text(file, "   <media src=\"" + escaped(src, "") + "\" />\n", __func__);
}

bool upnp_wpl_write_tail(upnp_file *file) noexcept {
  return write_text(file, "  </seq>\n </body>\n</smil>\n", __func__);
}
