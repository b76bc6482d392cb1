// Feeds arbitrary bytes to the view trees as a client's request: the first
// line is an object id (mapped as a music-only and as any other client would
// have it mapped), the rest the sort criteria of a Browse. The trees come
// from the shipped view files and hold a few tracks, so ids reach
// containers, items, references and playlist entries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db_object.h"
#include "kvs_views.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"

namespace {

// The trees are built once, before the first input, so that they do not
// count as memory an input left behind.
void set_up() {
  static const bool done = [] {
    upnp_mem_init();
    init_string_pool();
    g_server_running.store(1);
    views_set_directory(ZM_RESOURCE_DIR "/views");
    views_init();
    const char *genres[] = {"Rock", "Pop,Jazz", "Rock,Pop"};
    for (int i = 1; i <= 12; ++i) {
      std::string n = std::to_string(i);
      db_object *track = nullptr;
      auto add = [&](int id, const std::string &value) {
        track = db_object_add_prop(track, id, upnp_strdup_impl(value.c_str()), 0);
      };
      add(DB_PROP_ID, n);
      add(DB_PROP_UPNP_CLASS, g_strClassTrack);
      add(DB_PROP_DC_TITLE, "Track " + n);
      add(DB_PROP_UPNP_ARTIST, "Artist " + std::to_string(i % 3));
      add(DB_PROP_UPNP_ALBUM, "Album " + std::to_string(i % 4));
      add(DB_PROP_UPNP_GENRE, genres[i % 3]);
      add(DB_PROP_DC_DATE, "2001-0" + std::to_string(i % 9 + 1) + "-15");
      views_add_or_update_object(track, nullptr);
      db_object_release(track);
    }
    // Released before the module's own statics go, so that the leak check
    // at exit finds nothing.
    atexit([] {
      views_release();
      exit_string_pool();
    });
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t line = text.find('\n');
  std::string id = text.substr(0, line);
  std::string sort = line == std::string::npos ? "" : text.substr(line + 1);
  id = id.c_str();
  sort = sort.c_str();
  for (int music : {0, 1}) {
    const char *mapped = upnp_database_map_object_id(id.c_str(), music);
    for (const char *view : {static_cast<const char *>(nullptr), g_strTreeSimpleView}) {
      db_object *object = views_read_object(view, mapped);
      if (!object) continue;
      if (db_object_is_container(object)) {
        views_set_sort(object, sort.c_str());
        for (uint32_t i = 0; i < 4; ++i) db_object_release(views_read_child(view, object, i));
      }
      db_object_release(object);
    }
  }
  return 0;
}
