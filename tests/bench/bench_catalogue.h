#pragma once

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include "db_object.h"
#include "dbx_adapter.h"
#include "kvs_views.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"

// Opens an empty catalogue below `base` (removed first) whose one content
// location is `base`/`folder` of type `type` ("A", "M", ...), with the extra
// settings given, and brings up the views over it. Returns false when the
// database cannot be opened; the caller then measures nothing.
// With fresh false the catalogue found there is opened as it is, as the
// server opens it again at a restart.
inline bool bench_catalogue_open(const std::string &base, const char *folder, const char *type,
                                 std::initializer_list<std::pair<int, const char *>> settings, bool fresh = true) {
  upnp_mem_init();
  std::error_code error;
  if (fresh) std::filesystem::remove_all(base, error);
  std::filesystem::create_directories(base + "/db", error);
  std::filesystem::create_directories(base + "/" + folder, error);
  std::string data = base + "/data";
  const char *argv[] = {"bench", "-appdata", data.c_str()};
  upnp_ini_file_init_DATA_Dir(3, const_cast<char **>(argv));
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, (base + "/db").c_str());
  upnp_ini_file_setPropertyByKey(UPNP_INI_SCANTIME, "-1");
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, ("+" + std::string(type) + "|" + base + "/" + folder).c_str());
  for (const auto &setting : settings) upnp_ini_file_setPropertyByKey(setting.first, setting.second);
  if (dbx_init() != 0) return false;
  upnp_database_init_local_sources();
  upnp_database_playlists_init();
  g_file_server_running.store(1);
  init_string_pool();
  g_server_running.store(1);
  upnp_database_read_local_sources();
  views_set_directory(ZM_RESOURCE_DIR "/views");
  views_init();
  return true;
}

// One track of a scan's worth of music, with the path given: 120 tracks per
// artist, 12 per album, two genres, titles of varied words, a track number,
// a date, a size and a duration; a quarter of the tracks are rated. Every
// item has its own title, so the pool holds at least one text per item.
inline db_object *bench_music_track(int i, const char *path) {
  char text[96];
  db_object *object = nullptr;
  auto add = [&](int id, const char *value) { object = db_object_add_prop(object, id, upnp_strdup_impl(value), 0); };
  add(DB_PROP_UPNP_CLASS, g_strClassTrack);
  add(DB_PROP_RES, path);
  // Titles of varied words and lengths, as a real library has; a counter
  // alone would fall into a few buckets of the position-weighted pool hash.
  static const char *const k_words[] = {"Love", "Night", "Blue", "River", "Heart", "Dancing", "Summer",
                                        "Fire", "Moon", "Road", "Rain", "Golden", "Home", "Light",
                                        "Shadow", "Dream", "Wild", "Angel", "Stone", "Sky", "Time",
                                        "Electric", "Paradise", "Ocean", "Silver", "Thunder", "Morning"};
  constexpr int words = sizeof k_words / sizeof k_words[0];
  snprintf(text, sizeof text, "%s %s of %s %d", k_words[i % words], k_words[(i / words) % words],
           k_words[(i / 7) % words], i / (words * 3));
  add(DB_PROP_DC_TITLE, text);
  snprintf(text, sizeof text, "%c Artist %d", 'A' + (i / 120) % 26, i / 120);
  add(DB_PROP_UPNP_ARTIST, text);
  snprintf(text, sizeof text, "Album %d", i / 12);
  add(DB_PROP_UPNP_ALBUM, text);
  add(DB_PROP_UPNP_GENRE, i % 2 ? "Rock" : "Jazz,Blues");
  snprintf(text, sizeof text, "%d", i % 12 + 1);
  add(DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, text);
  snprintf(text, sizeof text, "%04d-%02d-%02d", 1960 + i % 60, i % 12 + 1, i % 28 + 1);
  add(DB_PROP_DC_DATE, text);
  if (i % 4 == 0) add(DB_PROP_QH_RATING, "4");
  snprintf(text, sizeof text, "%d", 3000000 + i);
  add(DB_PROP_SIZE, text);
  add(DB_PROP_DURATION, "0:03:25.000");
  add(DB_PROP_BITRATE, "320000");
  snprintf(text, sizeof text, "%d", 1700000000 + i);
  add(DB_PROP_QH_ADDED_TIME, text);
  return object;
}
