// Persistent container ids: the index table that fixes the numbers of the
// forty persistent containers, the ids the view definitions give them, and
// the mapping of the object ids clients ask for (names, legacy ids of older
// servers, the root of music-only clients).

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kvs_views.h"
#include "kvs_views_int.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// The fixed index table turns a persistent name into a row, and that row is also the slot in
// `g_persistant_IDs` where the view definitions' object id for the name is kept. Registration
// fills the slots, lookups then search the registered names, and release empties them again. Id
// mapping and the main container lookup build on those lookups, so they find nothing for a name
// that has not been registered yet.
struct persistent_index_row {
  const char *name;
  const char *number;
};

// Position and number text must agree: `video/all` stands at position 27 and carries "27".
// Inserting or moving a row shifts the slot of every row after it, so the texts have to move
// along.
const persistent_index_row g_persistant_index[VIEWS_PERSISTENT_COUNT] = {
    {"root", "0"},
    {"music", "1"},
    {"picture", "2"},
    {"video", "3"},
    {"music/dlna", "4"},
    {"picture/dlna", "5"},
    {"video/dlna", "6"},
    {"music/all", "7"},
    {"music/playlists", "8"},
    {"music/genre", "9"},
    {"music/artists", "10"},
    {"music/albums", "11"},
    {"music/folders", "12"},
    {"music/rating", "13"},
    {"music/artistindex", "14"},
    {"music/artistalbum", "15"},
    {"music/genrealbum", "16"},
    {"music/genreartistalbum", "17"},
    {"music/composers", "18"},
    {"picture/all", "19"},
    {"picture/playlists", "20"},
    {"picture/folders", "21"},
    {"picture/date", "22"},
    {"picture/year", "23"},
    {"picture/albums", "24"},
    {"picture/keywords", "25"},
    {"picture/rating", "26"},
    {"video/all", "27"},
    {"video/playlists", "28"},
    {"video/genre", "29"},
    {"video/year", "30"},
    {"video/date", "31"},
    {"video/actors", "32"},
    {"video/series", "33"},
    {"video/folders", "34"},
    {"video/rating", "35"},
    {"video/albums", "36"},
    {"video/titleindex", "37"},
    {"playlists", "38"},
    {"video/classified", "39"},
};

// Maps an old id to a persistent name, not to an object id, so the result follows whatever id the
// view definitions registered. Several old ids may share one name, as 101 to 106 do with
// `music/rating`.
struct object_id_alias {
  const char *legacy_id;
  const char *name;
};

// Object ids of older server versions; the backslashes belong to them.
const object_id_alias g_object_id_aliases[] = {
    {"0\\Music\\", "music"},
    {"0\\Photo\\", "picture"},
    {"0\\Movie\\", "video"},
    {"0\\Radio\\", "radio"},
    {"0\\AllMovie\\", "video/all"},
    {"0\\LiveVideo\\", "video/live"},
    {"0\\MusicPlaylists\\", "music/playlists"},
    {"0\\VideoPlaylists\\", "video/playlists"},
    {"0\\PhotoPlaylists\\", "picture/playlists"},
    {"0\\FollowMe\\", "video/followme"},
    {"1", "music"},
    {"2", "video"},
    {"3", "picture"},
    {"4", "music/all"},
    {"5", "music/genre"},
    {"6", "music/artists"},
    {"7", "music/albums"},
    {"8", "video/all"},
    {"9", "video/genre"},
    {"A", "video/actors"},
    {"B", "picture/all"},
    {"C", "picture/date"},
    {"D", "picture/albums"},
    {"D2", "picture/keywords"},
    {"E", "video/series"},
    {"F", "music/playlists"},
    {"11", "picture/playlists"},
    {"12", "video/playlists"},
    {"14", "music/folders"},
    {"15", "video"},
    {"16", "picture"},
    {"101", "music/rating"},
    {"102", "music/rating"},
    {"103", "music/rating"},
    {"104", "music/rating"},
    {"105", "music/rating"},
    {"106", "music/rating"},
    {"107", "music/albumartists"},
    {"108", "music/composers"},
    {"200", "video/rating"},
    {"201", "video/rating"},
    {"202", "video/rating"},
    {"203", "video/rating"},
    {"204", "video/rating"},
    {"205", "video/rating"},
    {"300", "picture/rating"},
    {"301", "picture/rating"},
    {"302", "picture/rating"},
    {"303", "picture/rating"},
    {"304", "picture/rating"},
    {"305", "picture/rating"},
};
static_assert(std::size(g_object_id_aliases) == 51, "alias table");

// Both texts are copies owned by the slot. They are set and cleared together, so a slot has either
// both or neither.
struct persistent_id {
  char *name;
  char *id;
};

// Indexed by container number, the same as the row in `g_persistant_index`. Slots start out null
// and stay so for names the view definitions do not register.
persistent_id g_persistant_IDs[VIEWS_PERSISTENT_COUNT];

// The ids of music/all, picture/all and video/all once found.
const char *g_main_ids[3];

// True when a name and a table name are equal without regard to case; the
// first letters are compared before the whole names, since placing an item
// looks up a dozen names in these 40-row tables.
bool same_name(const char *table_name, const char *name, int first_letter) {
  // The null test is needed for unregistered slots. The cast keeps bytes above 127 from reaching
  // `tolower` as negative values, which is undefined.
  return table_name && tolower(static_cast<unsigned char>(table_name[0])) == first_letter &&
         strcasecmp(table_name, name) == 0;
}

// Gives the row, which doubles as container number and slot index, or -1 for a null or unknown
// name. An empty name matches no row, since its first letter is 0.
int row_of(const char *name) {
  if (!name) return -1;
  int first_letter = tolower(static_cast<unsigned char>(name[0]));
  for (uint32_t i = 0; i < VIEWS_PERSISTENT_COUNT; ++i)
    if (same_name(g_persistant_index[i].name, name, first_letter)) return static_cast<int>(i);
  return -1;
}

// The registered entry of a name, or null.
const persistent_id *find_registered(const char *name) {
  if (!name) return nullptr;
  int first_letter = tolower(static_cast<unsigned char>(name[0]));
  for (const persistent_id &p : g_persistant_IDs)
    if (same_name(p.name, name, first_letter)) return &p;
  return nullptr;
}

void free_text(char *text) {
  if (text) upnp_free_impl(text);
}

void log_missing(const char *name) {
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO,
           "LOG_DB:Requested upnp_database_get_persistant_id before generating IDs? View file incompatible with view "
           "definition file? id=%s",
           name);
}

}  // namespace

const char *upnp_database_get_index_id(const char *name) noexcept {
  int row = row_of(name);
  return row < 0 ? nullptr : g_persistant_index[row].number;
}

const char *views__persistent_name(uint32_t number) noexcept {
  return number < VIEWS_PERSISTENT_COUNT ? g_persistant_index[number].name : nullptr;
}

const char *views__persistent_registered_name(uint32_t number) noexcept {
  return number < VIEWS_PERSISTENT_COUNT ? g_persistant_IDs[number].name : nullptr;
}

const char *views__persistent_id(uint32_t number) noexcept {
  return number < VIEWS_PERSISTENT_COUNT ? g_persistant_IDs[number].id : nullptr;
}

void upnp_database_add_persistant_id(const char *name, const char *object_id) noexcept {
  int row = row_of(name);
  if (row < 0 || !object_id) return;
  char *n = upnp_strdup_impl(name);
  char *i = upnp_strdup_impl(object_id);
  // If either copy fails, the slot keeps its previous name and id, so it never holds half an
  // entry.
  if (!n || !i) {
    free_text(n);
    free_text(i);
    return;
  }
  // The old texts go only after the new copies exist, so the arguments may point into this very
  // slot. Pointers handed out earlier for this slot end here.
  free_text(g_persistant_IDs[row].name);
  free_text(g_persistant_IDs[row].id);
  g_persistant_IDs[row] = {n, i};
}

void views__persistent_ids_release() noexcept {
  for (persistent_id &p : g_persistant_IDs) {
    free_text(p.name);
    free_text(p.id);
    p = {nullptr, nullptr};
  }
  // These point into the ids just freed; clearing them makes the next lookup fetch the newly
  // registered ones.
  for (const char *&id : g_main_ids) id = nullptr;
}

void upnp_database_check_index_table() noexcept {
  for (uint32_t i = 0; i < VIEWS_PERSISTENT_COUNT; ++i) {
    // Compares the number text with the position, since code here uses the position as the
    // container number without reading the text.
    if (strtoul(g_persistant_index[i].number, nullptr, 10) == i) continue;
    fprintf(stderr, "index of %s should be %d\n", g_persistant_index[i].name, static_cast<int>(i));
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:index of %s should be %d\n", g_persistant_index[i].name,
             static_cast<int>(i));
  }
}

const char *upnp_database_get_persistant_id(const char *name) noexcept {
  if (!name) return nullptr;
  if (const persistent_id *p = find_registered(name)) return p->id;
  log_missing(name);
  return nullptr;
}

// The class must match exactly, so `object.item.videoItem` without `.movie` gets the root's id.
// That id is null until the root is registered.
const char *upnp_database_get_main_container_id(const char *item_class) noexcept {
  if (!item_class) return nullptr;
  static const char *const k_names[3] = {"music/all", "picture/all", "video/all"};
  static const char *const k_classes[3] = {"object.item.audioItem.musicTrack", "object.item.imageItem.photo",
                                           "object.item.videoItem.movie"};
  // Only found ids are remembered. A name not yet registered is looked up, and logged as missing,
  // again on each call until it is there.
  for (int i = 0; i < 3; ++i)
    if (!g_main_ids[i]) g_main_ids[i] = upnp_database_get_persistant_id(k_names[i]);
  for (int i = 0; i < 3; ++i)
    if (strcmp(item_class, k_classes[i]) == 0) return g_main_ids[i];
  return g_persistant_IDs[0].id;
}

// The tests run from cheapest to broadest: root, view id, persistent name, old id. Thus `0$1$7`
// passes unchanged, `Music/All` gives the registered id of `music/all`, and `4` reaches the same
// id through the alias table.
const char *upnp_database_map_object_id(const char *object_id, int music_client) noexcept {
  if (!object_id) return nullptr;
  if (strcmp(object_id, "0") == 0) return music_client ? upnp_database_get_persistant_id("music") : object_id;
  // Looks only at the second character; whether such an object exists is not checked here.
  if (object_id[0] && object_id[1] == '$') return object_id;
  if (const char *id = upnp_database_get_persistant_id(object_id)) return id;
  for (const object_id_alias &alias : g_object_id_aliases) {
    if (strcmp(alias.legacy_id, object_id) != 0) continue;
    // A matching alias ends the search even when its name has no registered id. `0\Radio\` names
    // `radio`, which has no row in the index table, so the result is null rather than the old id.
    return upnp_database_get_persistant_id(alias.name);
  }
  // Anything unrecognised, the empty text included, goes back to the caller as its own pointer.
  return object_id;
}
