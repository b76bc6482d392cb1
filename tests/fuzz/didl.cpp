// Renders an item and a container whose Filter and texts come from the
// input, as a client's Browse arguments and a file's tags would give them.
// The element must stay in its escaped form: no raw markup character, and
// every '&' opens one of the five entities.
//
// Input: the Filter up to the first newline, then NUL-separated values for
// the title, artist, album, genre, date, custom text, import URI and file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db_object.h"
#include "http_server.h"
#include "upnp_cds_didl.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

bool escaped_form(const char *text) {
  for (const char *p = text; *p; ++p) {
    if (*p == '<' || *p == '>') return false;
    if (*p != '&') continue;
    static const char *const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#"};
    bool known = false;
    for (const char *e : entities) known = known || strncmp(p, e, strlen(e)) == 0;
    if (!known) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    db_object_use_class_fallbacks(0);
    return true;
  }();
  (void)ready;
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t newline = input.find('\n');
  std::string filter = input.substr(0, newline);
  filter = filter.c_str();
  std::vector<std::string> values;
  if (newline != std::string::npos) {
    std::string rest = input.substr(newline + 1);
    for (size_t at = 0; values.size() < 8;) {
      size_t end = rest.find('\0', at);
      values.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  values.resize(8);
  const int ids[] = {DB_PROP_DC_TITLE, DB_PROP_UPNP_ARTIST, DB_PROP_UPNP_ALBUM, DB_PROP_UPNP_GENRE,
                     DB_PROP_DC_DATE,  DB_PROP_QH_CUSTOM,   DB_PROP_IMPORT_URI, DB_PROP_RES};
  HTTP_request request{};
  request.client_id = 0;
  strcpy(request.base_URL, "http://127.0.0.1:9000/");
  for (const char *cls : {g_strClassTrack, g_strClassPhoto, "object.container.album.musicAlbum"}) {
    db_object *object = nullptr;
    object = db_object_add_prop(object, DB_PROP_ID, "0$1$7I12", 1);
    object = db_object_add_prop(object, DB_PROP_PARENT_ID, "0$1$7", 1);
    object = db_object_add_prop(object, DB_PROP_UPNP_CLASS, cls, 1);
    object = db_object_add_prop(object, DB_PROP_MIME_TYPE, "audio/mpeg", 1);
    object = db_object_add_prop(object, DB_PROP_DLNA_PN, "MP3", 1);
    for (size_t i = 0; i < values.size(); ++i)
      if (!values[i].empty()) object = db_object_add_prop(object, ids[i], upnp_strdup_impl(values[i].c_str()), 0);
    upnp_string *s = upnp_database_coin_xml_object(nullptr, object, filter.c_str(), &request);
    if (s && s->data && !escaped_form(s->data)) {
      fprintf(stderr, "not escaped: %s\n", s->data);
      __builtin_trap();
    }
    upnp_string_free(s);
    db_object_release(object);
  }
  return 0;
}
