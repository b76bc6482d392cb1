/*
 * Keeps playlists and their tracks in two SQLite tables and turns rows into upnp_playlist records
 * and back. A read fetches the playlist row by path or id first, then the tracks by the id found
 * there, and joins both into one record that the caller owns. Writes go through playlist_run,
 * which moves a shared generation count so that holders of earlier rows can notice the change.
 * Operations of several statements build on each other's results and hold g_dbx_section
 * throughout. The functions that remove, append and move tracks rely on positions counting from 0
 * without holes.
 */
#include "dbx_playlist.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"

namespace {

constexpr char k_source[] = "server/sqlite/playlist";

// Columns of the playlist read, in the order of the SELECT below.
enum playlist_column : int32_t {
  // These values index row->value directly, so a column added to the SELECT must be added here at
  // the same place.
  COL_FILENAME,
  COL_TITLE,
  COL_SOURCE,
  COL_TYPE,
  COL_MODIFICATIONDATE,
  COL_LOCATION,
  COL_PLAYLIST_ID,
  // Also the width a row must have before its columns are read.
  COL_COUNT,
};

// A column without text counts as 0.
int32_t number(const char *text) { return static_cast<int32_t>(dbx__column_number(text ? text : "0")); }

// Pointers the record held are overwritten, not freed, so it must own nothing when it comes here.
void clear(upnp_playlist *record) { *record = upnp_playlist{}; }

// Runs a statement whose one row holds one number; *value is left as it is
// without row. 8 when the statement could not be built.
int read_number(upnp_string *sql, int32_t *value) {
  // Callers pass the result of dbx__sql straight in, so a statement that could not be built is
  // caught here for them all.
  if (!sql) return UPNP_E_NO_MEMORY;
  Row *row = nullptr;
  int rc = dbx_query1(&sql, &row);
  // Callers choose the starting value of *value so that they can tell a missing row from a stored
  // number: -1 for a title search, 0 for row ids and counts.
  if (rc == UPNP_OK && row && row->count > 0) *value = number(row->value[0]);
  dbx_row_free(row);
  return rc;
}

// Reads the playlist by column and value into a new record with its tracks.
int get_playlist(const char *column, const char *value, upnp_playlist **out) {
  // Holds the playlist row on the stack until the id in it has been used to read the tracks.
  // Without a row the id is 0, and the result is still a record, with nPlaylistId 0.
  upnp_playlist row_record{};
  if (dbx_playlist_get(&row_record, column, value) != UPNP_OK) return UPNP_E_FAILED;
  upnp_playlist *record = nullptr;
  int rc = dbx_playlist_get_tracks(row_record.nPlaylistId, &record);
  if (rc != UPNP_OK) {
    DBX_FAILED("dbx_playlist_get_tracks(pPlaylist->nPlaylistId,ppPlaylist)");
    // The texts still belong to the stack record here, as no new record exists to take them over.
    if (row_record.strFileName) upnp_free_impl(row_record.strFileName);
    if (row_record.title) upnp_free_impl(row_record.title);
    return UPNP_E_FAILED;
  }
  // The two texts change owner without a copy. From here on upnp_playlist_release on the new
  // record frees them, so the stack record must not.
  record->strFileName = row_record.strFileName;
  record->title = row_record.title;
  record->location = row_record.location;
  record->type = row_record.type;
  record->source = row_record.source;
  record->modificationDate = row_record.modificationDate;
  record->nPlaylistId = row_record.nPlaylistId;
  *out = record;
  return UPNP_OK;
}

// Counts the writes to the playlist tables, so that a reader can tell
// whether the rows it read are still what is stored.
std::atomic<uint32_t> g_generation{1};

// Runs one write statement; the count moves after it, so rows read before
// the count was taken again are never mistaken for current ones.
int playlist_run(upnp_string *sql) {
  int rc = dbx__run(sql);
  // The count moves after a failed statement too; that costs a reader one needless read at most.
  g_generation.fetch_add(1);
  return rc;
}

// The position counts from 0, as in the tracks array of a record.
int insert_track(int32_t item, int32_t position, int32_t playlist_id) {
  return playlist_run(dbx__sql("INSERT INTO PlaylistItem (item_id,track,playlist_id) VALUES ('%ld','%ld','%ld');",
                           static_cast<long>(item), static_cast<long>(position), static_cast<long>(playlist_id)));
}

// Runs the statements in order; the first failure is logged and gives 14.
int run_all(upnp_string *const *statements, size_t count, const char *what) {
  // Takes over the statements: each one is either run or freed, so the caller must not touch them
  // afterwards.
  int rc = UPNP_OK;
  for (size_t i = 0; i < count; ++i) {
    if (rc == UPNP_OK && playlist_run(statements[i]) != UPNP_OK) {
      DBX_FAILED(what);
      rc = UPNP_E_FAILED;
    } else if (rc != UPNP_OK) {
      // The loop goes on after a failure only to free what will not run: if the second of three
      // statements fails, the third ends here.
      upnp_string_free(statements[i]);
    }
  }
  return rc;
}

}  // namespace

// Compare two values for equality, not for order, because the unsigned count wraps around.
uint32_t dbx_playlist_generation() noexcept { return g_generation.load(); }

int dbx_playlist_init() noexcept {
  // A database opened again may hold other rows under the same ids.
  g_generation.fetch_add(1);
  static const dbx_table_setup k_tables[] = {
      {playList, "PlayList", "createTable(playList,\"PlayList\")"},
      {playListItem, "PlayListItem", "createTable(playListItem,\"PlayListItem\")"},
  };
  // The tracks of a playlist and the playlists of an item are read by these
  // columns; without an index every read would scan all tracks.
  static const char *const k_indexes[] = {
      "CREATE INDEX IF NOT EXISTS PlayListItem_playlist_id ON PlayListItem (playlist_id);",
      "CREATE INDEX IF NOT EXISTS PlayListItem_item_id ON PlayListItem (item_id);",
  };
  // The indexes are declared with IF NOT EXISTS, so a database that already has them passes
  // through here unchanged.
  return DBX_CREATE_TABLES(k_tables, k_indexes);
}

int upnp_playlist_alloc(int32_t n, upnp_playlist **record) noexcept {
  if (n < 0 || !record) return UPNP_E_BAD_PARAM;
  *record = static_cast<upnp_playlist *>(upnp_calloc_impl(1, sizeof(upnp_playlist)));
  if (!*record) return UPNP_E_NO_MEMORY;
  // For n = 0 the tracks pointer stays null, which lets dbx_playlist_get_tracks put in an array of
  // its own.
  if (n > 0) {
    (*record)->tracks = static_cast<int32_t *>(upnp_calloc_impl(static_cast<size_t>(n), sizeof(int32_t)));
    if (!(*record)->tracks) {
      // The record is given back and the caller's pointer cleared, so a failure never leaves a
      // half-made record behind.
      upnp_free_impl(*record);
      *record = nullptr;
      return UPNP_E_NO_MEMORY;
    }
  }
  (*record)->nTracks = n;
  return UPNP_OK;
}

void upnp_playlist_release(upnp_playlist *record) noexcept {
  if (!record) return;
  for (char *text : {record->strFileName, record->title})
    if (text) upnp_free_impl(text);
  // The array comes from upnp_playlist_alloc or was taken over from a query's Set; both are freed
  // the same way.
  if (record->tracks) upnp_free_impl(record->tracks);
  upnp_free_impl(record);
}

int32_t upnp_database_get_playlist_location_by_type(int32_t type) noexcept {
  // The location ids of the three types have the same numbers as the types, so the type is
  // returned as it is.
  if (type >= UPNP_PLAYLIST_MUSIC && type <= UPNP_PLAYLIST_VIDEOS) return type;
  UPNP_ASSERT(type >= UPNP_PLAYLIST_MUSIC && type <= UPNP_PLAYLIST_VIDEOS);
  return 1;
}

int dbx_playlist_get(upnp_playlist *record, const char *column, const char *value) noexcept {
  if (!record) {
    DBX_INVALID("pPlaylist != NULL");
    return UPNP_E_BAD_PARAM;
  }
  // Done before the value is checked, so the caller finds empty fields even when a bad value ends
  // the call.
  clear(record);
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(value, "strValue != NULL", "strEscapedValue", &rc);
  if (!escaped) return rc;
  // Only the value is escaped; the column name goes into the statement as it stands and must
  // therefore be a constant of the calling code.
  upnp_string *sql = dbx__sql(
      "SELECT filename,title,source,type,modificationdate,location,playlist_id FROM PlayList WHERE %s = '%s';",
      column, escaped);
  upnp_free_impl(escaped);
  if (!sql) return UPNP_E_NO_MEMORY;
  Row *row = nullptr;
  if (dbx_query1(&sql, &row) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    return UPNP_E_FAILED;
  }
  // The width is checked because the columns below are read by fixed index. Without a row the
  // record stays clear and rc stays 0.
  if (row && row->count == COL_COUNT) {
    const char *file = row->value[COL_FILENAME];
    const char *title = row->value[COL_TITLE];
    // A copy that fails leaves its field null and sets rc to 8, but the other columns are still
    // read. The record can then own one text although the call failed.
    if (file && !(record->strFileName = upnp_strdup_impl(file))) rc = UPNP_E_NO_MEMORY;
    if (title && !(record->title = upnp_strdup_impl(title))) rc = UPNP_E_NO_MEMORY;
    record->source = number(row->value[COL_SOURCE]);
    record->type = number(row->value[COL_TYPE]);
    record->modificationDate = number(row->value[COL_MODIFICATIONDATE]);
    record->location = number(row->value[COL_LOCATION]);
    record->nPlaylistId = number(row->value[COL_PLAYLIST_ID]);
  }
  dbx_row_free(row);
  return rc;
}

int dbx_playlist_get_tracks(int32_t playlist_id, upnp_playlist **record) noexcept {
  if (!record) {
    DBX_INVALID("ppPlaylist != NULL");
    return UPNP_E_BAD_PARAM;
  }
  *record = nullptr;
  // The order by track matters: the array index of an item becomes its position in the record.
  upnp_string *sql = dbx__sql("SELECT item_id FROM PlayListItem  WHERE playlist_id = %ld ORDER BY track;",
                              static_cast<long>(playlist_id));
  if (!sql) return UPNP_E_NO_MEMORY;
  Set tracks{};
  if (dbx_query2(&sql, &tracks) != UPNP_OK) {
    // The set is freed after a failure as well, in case the query had begun to fill it.
    dbx_set_free(&tracks);
    return UPNP_E_FAILED;
  }
  // Allocated with no tracks because the array of the query result is moved in below instead of
  // being copied.
  int rc = upnp_playlist_alloc(0, record);
  if (rc != UPNP_OK) {
    dbx_set_free(&tracks);
    return rc;
  }
  if (tracks.count > 0) {
    (*record)->tracks = tracks.items;
    (*record)->nTracks = tracks.count;
  } else {
    // Only an empty set is freed here; a filled one now belongs to the record, and freeing it
    // would leave the record pointing at released memory.
    dbx_set_free(&tracks);
  }
  return UPNP_OK;
}

int upnp_database_playlist_get_by_path(const char *path, upnp_playlist **record) noexcept {
  if (!path || !record) {
    DBX_INVALID(!path ? "strFilename != NULL" : "ppPlaylist != NULL");
    return UPNP_E_BAD_PARAM;
  }
  return get_playlist("filename", path, record);
}

int upnp_database_playlist_get_by_record(int32_t playlist_id, upnp_playlist **record) noexcept {
  if (!record) {
    DBX_INVALID("ppPlaylist != NULL");
    return UPNP_E_BAD_PARAM;
  }
  // The longest id, -2147483648, takes 11 characters and the closing NUL, so 16 bytes hold every
  // int32_t.
  char key[16];
  snprintf(key, sizeof key, "%ld", static_cast<long>(playlist_id));
  return get_playlist("playlist_id", key, record);
}

int upnp_database_playlist_find_by_title(const char *title, int32_t type, int32_t *playlist_id) noexcept {
  if (!playlist_id) {
    DBX_INVALID("pnPlaylistId != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(title, "strTitle != NULL", "strEscapedTitle", &rc);
  if (!escaped) return rc;
  upnp_string *sql = dbx__sql("SELECT playlist_id FROM Playlist WHERE title = '%s' AND type = %ld;", escaped,
                              static_cast<long>(type));
  upnp_free_impl(escaped);
  // Stays -1 when no row matches, which the check below turns into a failure.
  int32_t id = -1;
  rc = read_number(sql, &id);
  // All failures come out as 14 here, a statement that could not be built included, and
  // *playlist_id is written only on success.
  if (rc != UPNP_OK || id < 0) return UPNP_E_FAILED;
  *playlist_id = id;
  return UPNP_OK;
}

upnp_playlist *upnp_database_find_item_playlist(int32_t item, int32_t n) noexcept {
  int32_t id = 0;
  // The offset picks one playlist per call: n = 2 skips the first two titles and returns the
  // third. A caller counts n up from 0 until it gets null.
  int rc = read_number(dbx__sql("SELECT Playlist.playlist_id FROM Playlist JOIN PlaylistItem ON "
                                "Playlist.playlist_id = PlaylistItem.playlist_id WHERE PlaylistItem.item_id = %ld "
                                "ORDER BY Playlist.title LIMIT 1 OFFSET %ld;",
                                static_cast<long>(item), static_cast<long>(n)),
                       &id);
  if (rc != UPNP_OK || id == 0) return nullptr;
  upnp_playlist *record = nullptr;
  if (upnp_database_playlist_get_by_record(id, &record) != UPNP_OK) return nullptr;
  return record;
}

int upnp_database_playlist_get_trackno(int32_t playlist_id, int32_t item, int32_t *position) noexcept {
  if (!position) {
    DBX_INVALID("pnTrackNo != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int rc = read_number(dbx__sql("SELECT track FROM PlaylistItem WHERE playlist_id = %ld AND item_id = %ld;",
                                static_cast<long>(playlist_id), static_cast<long>(item)),
                       position);
  // Folds each failure into 14, also the 8 for a statement that could not be built.
  return rc == UPNP_OK ? rc : static_cast<int>(UPNP_E_FAILED);
}

int upnp_database_playlist_get_playlistitemid(int32_t playlist_id, int32_t position, int32_t *id) noexcept {
  if (!id) {
    DBX_INVALID("pnPlaylistItemId != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int rc = read_number(dbx__sql("SELECT playlistitem_id FROM PlaylistItem WHERE playlist_id = %ld AND track = %ld;",
                                static_cast<long>(playlist_id), static_cast<long>(position)),
                       id);
  return rc == UPNP_OK ? rc : static_cast<int>(UPNP_E_FAILED);
}

// The ids are read once and kept in the context, so playlists added later do not appear in the
// walk. *context is written only when there is at least one id; on an earlier null return it keeps
// the value the caller gave it.
upnp_playlist *upnp_database_find_first_playlist(int32_t location, upnp_playlist_find_context **context) noexcept {
  if (!context) return nullptr;
  auto *walk = static_cast<upnp_playlist_find_context *>(upnp_calloc_impl(1, sizeof(upnp_playlist_find_context)));
  if (!walk) return nullptr;
  upnp_string *sql = dbx__sql("SELECT playlist_id FROM Playlist WHERE location = %ld;", static_cast<long>(location));
  if (!sql || dbx_query2(&sql, &walk->ids) != UPNP_OK || walk->ids.count == 0) {
    upnp_string_free(sql);
    dbx_set_free(&walk->ids);
    upnp_free_impl(walk);
    return nullptr;
  }
  *context = walk;
  // The cursor is 0 from the zeroed allocation, so the first record is fetched like all later
  // ones.
  return upnp_database_find_next_playlist(context);
}

upnp_playlist *upnp_database_find_next_playlist(upnp_playlist_find_context **context) noexcept {
  if (!context || !*context) return nullptr;
  upnp_playlist_find_context *walk = *context;
  upnp_playlist *record = nullptr;
  if (walk->cursor < walk->ids.count &&
      upnp_database_playlist_get_by_record(walk->ids.items[walk->cursor], &record) == UPNP_OK) {
    // Moves on only after a successful read. An id deleted since the walk began still gives a
    // record, with nPlaylistId 0, and does not end the walk.
    ++walk->cursor;
    return record;
  }
  // Reached at the end of the ids and after a failed read alike. The context is freed and set to
  // null, so a further call for the next playlist or a release does nothing.
  upnp_database_find_playlist_release(context);
  return nullptr;
}

void upnp_database_find_playlist_release(upnp_playlist_find_context **context) noexcept {
  if (!context) {
    DBX_INVALID("ppContext != NULL");
    return;
  }
  if (!*context) return;
  dbx_set_free(&(*context)->ids);
  upnp_free_impl(*context);
  *context = nullptr;
}

int upnp_database_playlist_add(const upnp_playlist *record) noexcept {
  if (!record) {
    DBX_INVALID("pPlaylist != NULL");
    return UPNP_E_BAD_PARAM;
  }
  char *file = dbx_escape(record->strFileName);
  char *title = dbx_escape(record->title);
  upnp_string *insert =
      file && title ? dbx__sql("INSERT INTO Playlist (filename,title,source,type,modificationdate,location) VALUES "
                               "('%s','%s','%ld','%ld','%lu','%ld');",
                               file, title, static_cast<long>(record->source), static_cast<long>(record->type),
                               static_cast<unsigned long>(static_cast<uint32_t>(record->modificationDate)),
                               static_cast<long>(record->location))
                    : nullptr;
  // Built before the insert runs, so running out of memory for it is noticed while nothing has
  // been written yet.
  upnp_string *select = file ? dbx__sql("SELECT playlist_id FROM PlayList WHERE filename = '%s';", file) : nullptr;
  for (char *text : {file, title})
    if (text) upnp_free_impl(text);
  if (!insert || !select) {
    upnp_string_free(insert);
    upnp_string_free(select);
    DBX_NO_MEMORY(!file ? "strEscapedFilename" : "strEscapedTitle");
    return UPNP_E_NO_MEMORY;
  }
  // The insert and the read of its id belong together.
  upnp_lock_guard lock(&g_dbx_section);
  if (playlist_run(insert) != UPNP_OK) {
    upnp_string_free(select);
    DBX_FAILED("dbx_query1(&pSql,NULL)");
    return UPNP_E_FAILED;
  }
  // The new row's id is read back by file name, and the tracks below are stored under it.
  int32_t id = 0;
  if (read_number(select, &id) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    return UPNP_E_FAILED;
  }
  for (int32_t i = 0; i < record->nTracks; ++i) {
    // The position is the array index, not a running count: tracks 7, 0, 9 are stored at positions
    // 0 and 2.
    if (record->tracks[i] == 0) continue;
    int rc = insert_track(record->tracks[i], i, id);
    if (rc != UPNP_OK) return rc;
  }
  return UPNP_OK;
}

int upnp_database_playlist_update_by_record(int32_t playlist_id, const upnp_playlist *record) noexcept {
  if (!record) {
    DBX_INVALID("pPlaylist != NULL");
    return UPNP_E_BAD_PARAM;
  }
  char *file = dbx_escape(record->strFileName);
  char *title = dbx_escape(record->title);
  long id = playlist_id;
  upnp_string *statements[2] = {
      file && title ? dbx__sql("UPDATE Playlist SET filename = '%s',title = '%s',source = '%ld',type = '%ld',"
                               "modificationdate = '%ld',location = '%ld' WHERE playlist_id = %ld;",
                               file, title, static_cast<long>(record->source), static_cast<long>(record->type),
                               static_cast<long>(record->modificationDate), static_cast<long>(record->location), id)
                    : nullptr,
      dbx__sql("DELETE FROM PlayListItem WHERE playlist_id = '%ld';", id),
  };
  for (char *text : {file, title})
    if (text) upnp_free_impl(text);
  // Both statements must exist before either runs; otherwise the row could be changed while its
  // old tracks stayed.
  if (!statements[0] || !statements[1]) {
    for (upnp_string *sql : statements) upnp_string_free(sql);
    DBX_NO_MEMORY(!file ? "strEscapedFilename" : "strEscapedTitle");
    return UPNP_E_NO_MEMORY;
  }
  upnp_lock_guard lock(&g_dbx_section);
  // The row is updated first. If that fails, the delete is dropped and the old tracks stay in
  // place.
  if (run_all(statements, std::size(statements), "dbx_query1(&pSql,NULL)") != UPNP_OK) return UPNP_E_FAILED;
  for (int32_t i = 0; i < record->nTracks; ++i) {
    // Entries of 0 are stored here as well: tracks 7, 0, 9 become three rows at positions 0, 1 and
    // 2.
    if (insert_track(record->tracks[i], i, playlist_id) != UPNP_OK) {
      DBX_FAILED("dbx_query1(&pSql,NULL)");
      return UPNP_E_FAILED;
    }
  }
  return UPNP_OK;
}

int upnp_database_create_playlist(const char *title, int32_t type, int32_t *playlist_id) noexcept {
  if (!playlist_id) {
    DBX_INVALID("pnPlaylistId != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(title, "strTitle != NULL", "strEscapedTitle", &rc);
  if (!escaped) return rc;
  // The file name stays NULL until upnp_database_playlist_set_user_generated_filename gives the
  // playlist one.
  upnp_string *sql =
      dbx__sql("INSERT INTO Playlist (filename,title,type,source,location) VALUES (NULL,'%s','%ld','%ld','%ld');",
               escaped, static_cast<long>(type), static_cast<long>(UPNP_PLAYLIST_SOURCE_USER),
               static_cast<long>(upnp_database_get_playlist_location_by_type(type)));
  upnp_free_impl(escaped);
  // Held over the insert and the search for the id that follows, so no other holder of the section
  // gets between them.
  upnp_lock_guard lock(&g_dbx_section);
  if (playlist_run(sql) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,NULL)");
    return UPNP_E_FAILED;
  }
  return upnp_database_playlist_find_by_title(title, type, playlist_id);
}

int upnp_database_playlist_rename(int32_t playlist_id, const char *title) noexcept {
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(title, "strTitle != NULL", "strEscapedTitle", &rc);
  if (!escaped) return rc;
  upnp_string *sql =
      dbx__sql("UPDATE Playlist SET title = '%s' WHERE playlist_id = %ld;", escaped, static_cast<long>(playlist_id));
  upnp_free_impl(escaped);
  // An id that matches no row changes nothing; SQL does not count that as an error.
  return playlist_run(sql);
}

int upnp_database_playlist_set_user_generated_filename(int32_t playlist_id, const char *file) noexcept {
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(file, "strFilename != NULL", "strEscapedFilename", &rc);
  if (!escaped) return rc;
  upnp_string *sql = dbx__sql("UPDATE Playlist SET filename = '%s' WHERE playlist_id = %ld;", escaped,
                              static_cast<long>(playlist_id));
  upnp_free_impl(escaped);
  return playlist_run(sql);
}

int upnp_database_playlist_set_modification_date(int32_t playlist_id, int32_t date) noexcept {
  // The cast through uint32_t keeps the number within 32 bits where long has 64: -1 is written as
  // 4294967295, not as a 20-digit number.
  return playlist_run(dbx__sql("UPDATE Playlist SET modificationdate = '%lu' WHERE playlist_id = %ld;",
                               static_cast<unsigned long>(static_cast<uint32_t>(date)),
                               static_cast<long>(playlist_id)));
}

int upnp_database_playlist_delete_by_record(int32_t playlist_id) noexcept {
  long id = playlist_id;
  // The tracks go first. If this fails, the playlist row is still there and the deletion can be
  // repeated by the same id; the other order could leave tracks without a playlist.
  if (playlist_run(dbx__sql("DELETE FROM PlaylistItem WHERE playlist_id = %ld;", id)) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,NULL)");
    return UPNP_E_FAILED;
  }
  return playlist_run(dbx__sql("DELETE FROM Playlist WHERE playlist_id = %ld;", id));
}

int upnp_database_playlist_delete_by_path(const char *path) noexcept {
  if (!path) {
    DBX_INVALID("strFilename != NULL");
    return UPNP_E_BAD_PARAM;
  }
  upnp_playlist record{};
  int rc = dbx_playlist_get(&record, "filename", path);
  // Only the id is needed. The texts are freed before the result is looked at, because a failed
  // read may have left one of them in the record.
  for (char *text : {record.strFileName, record.title})
    if (text) upnp_free_impl(text);
  if (rc != UPNP_OK) return rc;
  // Id 0 when there is no row, which matches nothing.
  return upnp_database_playlist_delete_by_record(record.nPlaylistId);
}

int upnp_database_playlist_add_file(int32_t playlist_id, int32_t item, int32_t *id) noexcept {
  long playlist = playlist_id;
  // Counting and appending belong together, or two appends take one position.
  upnp_lock_guard lock(&g_dbx_section);
  // With positions 0 to n - 1 the count is also the next free position: three tracks at 0, 1 and 2
  // give 3.
  int32_t count = 0;
  if (read_number(dbx__sql("SELECT COUNT(playlist_id) FROM PlaylistItem WHERE playlist_id = '%ld';", playlist),
                  &count) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    return UPNP_E_FAILED;
  }
  int rc = playlist_run(dbx__sql("INSERT INTO PlaylistItem (playlist_id,track,item_id) VALUES(%ld,%ld,%ld);", playlist,
                             static_cast<long>(count), static_cast<long>(item)));
  // A caller that passes no id is done here and saves the second read.
  if (rc != UPNP_OK || !id) return rc;
  if (read_number(dbx__sql("SELECT playlistitem_id FROM PlaylistItem WHERE playlist_id = '%ld' AND track = '%ld' "
                           "AND item_id = '%ld';",
                           playlist, static_cast<long>(count), static_cast<long>(item)),
                  id) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    return UPNP_E_FAILED;
  }
  return UPNP_OK;
}

void upnp_database_playlist_remove_file(int32_t playlist_id, int32_t position) noexcept {
  long id = playlist_id, track = position;
  upnp_lock_guard lock(&g_dbx_section);
  // When the delete fails the shift must not run, or the next track would get the same position as
  // the one still stored.
  if (playlist_run(dbx__sql("DELETE FROM PlaylistItem WHERE playlist_id = %ld and track = %ld;", id, track)) != UPNP_OK)
    return;
  // Closes the hole: after position 1 of 0 to 3 is removed, 2 becomes 1 and 3 becomes 2.
  playlist_run(dbx__sql("UPDATE PlaylistItem SET track = track-1 WHERE track > %ld AND playlist_id = %ld;", track, id));
}

int upnp_database_playlist_remove_entry(int32_t playlist_id, int32_t position, int32_t item) noexcept {
  long id = playlist_id, track = position;
  // The check and the removal belong together, or a removal between them
  // would move another entry into the position checked.
  upnp_lock_guard lock(&g_dbx_section);
  // Stays 0 when the position holds no row.
  int32_t held = 0;
  if (read_number(dbx__sql("SELECT item_id FROM PlaylistItem WHERE playlist_id = %ld AND track = %ld;", id, track),
                  &held) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    return UPNP_E_FAILED;
  }
  // An item of 0 is refused on its own, because it would equal the 0 that stands for an empty
  // position.
  if (position < 0 || item == 0 || held != item) return UPNP_E_BAD_PARAM;
  // Takes g_dbx_section again while it is held here, so the section has to allow nested entry by
  // one thread.
  upnp_database_playlist_remove_file(playlist_id, position);
  return UPNP_OK;
}

int upnp_database_playlist_set_trackno(int32_t playlist_id, int32_t from, int32_t to) noexcept {
  if (from < 1 || to < 1) {
    DBX_INVALID(from < 1 ? "nFrom >= 1" : "nTo >= 1");
    return UPNP_E_BAD_PARAM;
  }
  if (from == to) return UPNP_OK;
  // Callers count positions from 1, the table from 0; f and t below are table positions.
  long id = playlist_id, f = from - 1;
  upnp_lock_guard lock(&g_dbx_section);
  // Moving a position that holds no track, or past the last one, would
  // shift the others around a hole: the positions must stay 0 to n - 1.
  int32_t item_row = 0, count = 0;
  if (upnp_database_playlist_get_playlistitemid(playlist_id, from - 1, &item_row) != UPNP_OK ||
      read_number(dbx__sql("SELECT COUNT(playlist_id) FROM PlaylistItem WHERE playlist_id = %ld;", id), &count) !=
          UPNP_OK) {
    DBX_FAILED("upnp_database_playlist_get_playlistitemid(nPlaylistId,nFrom,&nPlaylistItemId)");
    return UPNP_E_FAILED;
  }
  // The row id was left at 0, so no track is stored at the position to be moved.
  if (item_row == 0) {
    DBX_INVALID("nFrom <= number of tracks");
    return UPNP_E_BAD_PARAM;
  }
  // A target past the end is cut to the last position: with 5 tracks, to = 99 gives t = 4.
  long t = (to < count ? to : count) - 1;
  if (t == f) return UPNP_OK;
  // The moved track is addressed by its row id, because after the first shift its position number
  // may belong to two rows.
  long row = item_row;
  // Null from the start, so the clean-up below can pass all three entries even when only two were
  // to be built.
  upnp_string *statements[3] = {};
  // Moving up, for example A B C D E with from 4 and to 2, so f = 3 and t = 1. B and C shift to 2
  // and 3, then D is set to 1, giving A D B C E. The old place of D is filled by the shift, so no
  // third statement is needed.
  if (t < f) {
    statements[0] = dbx__sql(
        "UPDATE PlaylistItem SET track = track+1 WHERE track >= %ld AND track < %ld AND playlist_id = %ld;", t, f, id);
    statements[1] =
        dbx__sql("UPDATE PlaylistItem SET track = %ld WHERE playlist_id = %ld AND playlistitem_id = %ld;", t, id, row);
  } else {
    // Moving down, for example A B C D E with from 2 and to 4, so f = 1 and t = 3. First the
    // tracks behind the target make room: E goes from 4 to 5.
    statements[0] =
        dbx__sql("UPDATE PlaylistItem SET track = track+1 WHERE track >= %ld AND playlist_id = %ld;", t + 1, id);
    // The moved track takes the free place one behind its target: B goes to 4.
    statements[1] = dbx__sql("UPDATE PlaylistItem SET track = %ld WHERE playlist_id = %ld AND playlistitem_id = %ld;",
                             t + 1, id, row);
    // Everything behind the old place moves back by one, the moved track included: C, D, B and E
    // end at 1, 2, 3 and 4, giving A C D B E.
    statements[2] =
        dbx__sql("UPDATE PlaylistItem SET track = track-1 WHERE track > %ld AND playlist_id = %ld;", f, id);
  }
  size_t count_of = t < f ? 2 : 3;
  for (size_t i = 0; i < count_of; ++i) {
    // All statements are checked before the first one runs, since a move carried out in part would
    // leave doubled or missing positions.
    if (!statements[i]) {
      for (upnp_string *sql : statements) upnp_string_free(sql);
      return UPNP_E_NO_MEMORY;
    }
  }
  return run_all(statements, count_of, "dbx_query1(&pSql,NULL)");
}
