#pragma once

// The playlist tables of the catalogue: PlayList, one row per playlist, and
// PlayListItem, one row per track with its position (from 0). Rows become
// upnp_playlist records and back; the track operations keep the positions
// of a playlist contiguous. The transcoding service links the same layer.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failed statement.

#include <cstdint>

#include "dbx_adapter.h"

struct db_object;

// Playlist types (also the Type letters 'M', 'P', 'V' of WPL files).
enum upnp_playlist_type_id : int32_t {
  UPNP_PLAYLIST_MUSIC = 1,
  UPNP_PLAYLIST_PICTURES = 2,
  UPNP_PLAYLIST_VIDEOS = 3,
};

// Where a playlist came from.
enum upnp_playlist_source : int32_t {
  UPNP_PLAYLIST_SOURCE_FILE = 1,
  UPNP_PLAYLIST_SOURCE_USER = 3,
  UPNP_PLAYLIST_SOURCE_FEED = 4,
};

// One playlist. Texts and the track array are owned (accounting allocator);
// upnp_playlist_release frees them with the record.
struct upnp_playlist {
  char *strFileName;  // key: the playlist file it came from; null for a user playlist without file
  char *title;
  int32_t location;          // content location id
  int32_t type;              // upnp_playlist_type_id
  int32_t source;            // upnp_playlist_source
  int32_t modificationDate;  // seconds since the epoch of the file when stored
  int32_t nPlaylistId;       // PlayList row id; 0 = not stored
  int32_t nTracks;
  int32_t *tracks;  // item record per position; 0 for an entry not in the catalogue
};

// A walk over the playlists of a location: the ids taken at its start.
struct upnp_playlist_find_context {
  Set ids;
  int32_t cursor;
};

// Creates PlayList, then PlayListItem, with the indexes of the track walks.
// Returns 0 or 14. Called by dbx_modules_init with the lock held.
[[nodiscard]] int dbx_playlist_init() noexcept;

// ---- Records ----

// Makes a zeroed record with room for n tracks (none for 0) and nTracks n.
// 2 for a negative n or a null out, 8 without memory.
int upnp_playlist_alloc(int32_t n, upnp_playlist **record) noexcept;

// Frees the texts, the tracks and the record; null is ignored.
void upnp_playlist_release(upnp_playlist *record) noexcept;

// The upload location of user playlists of a type: 1, 2 or 3; any other
// type asserts softly and gives 1.
int32_t upnp_database_get_playlist_location_by_type(int32_t type) noexcept;

// A number that changes with every write to the playlist tables (never 0).
// Take it before reading rows: while it stays the same they are current.
uint32_t dbx_playlist_generation() noexcept;

// ---- Reading ----

// Clears the record's fields (without freeing) and reads the PlayList row
// whose column equals value. column is one of the table's own column names,
// never outside text. No row leaves the record clear and gives 0.
int dbx_playlist_get(upnp_playlist *record, const char *column, const char *value) noexcept;

// A new clear record holding the tracks of a playlist in position order.
int dbx_playlist_get_tracks(int32_t playlist_id, upnp_playlist **record) noexcept;

// A new record of the playlist stored under a path or id, with its tracks.
// A path or id without row gives 0 and a record with nPlaylistId 0.
int upnp_database_playlist_get_by_path(const char *path, upnp_playlist **record) noexcept;
int upnp_database_playlist_get_by_record(int32_t playlist_id, upnp_playlist **record) noexcept;

// The id of the playlist of this title and type; 14 when there is none.
int upnp_database_playlist_find_by_title(const char *title, int32_t type, int32_t *playlist_id) noexcept;

// The n-th playlist (from 0, by title) that holds the item, as a new record;
// null when there is none.
[[nodiscard]] upnp_playlist *upnp_database_find_item_playlist(int32_t item, int32_t n) noexcept;

// The position (from 0) of the item in the playlist; unchanged without row.
int upnp_database_playlist_get_trackno(int32_t playlist_id, int32_t item, int32_t *position) noexcept;

// The PlayListItem row id at a position; unchanged without row.
int upnp_database_playlist_get_playlistitemid(int32_t playlist_id, int32_t position, int32_t *id) noexcept;

// ---- Walking the playlists of a location ----
//
// first, then next until null; release a walk left early. Records are the
// caller's.

[[nodiscard]] upnp_playlist *upnp_database_find_first_playlist(int32_t location,
                                                               upnp_playlist_find_context **context) noexcept;
[[nodiscard]] upnp_playlist *upnp_database_find_next_playlist(upnp_playlist_find_context **context) noexcept;
void upnp_database_find_playlist_release(upnp_playlist_find_context **context) noexcept;

// ---- Writing ----

// Stores a new playlist with its resolved tracks (entries 0 are left out,
// so their positions stay free). 8 without file name or title.
int upnp_database_playlist_add(const upnp_playlist *record) noexcept;

// Replaces a stored playlist's row and all its tracks (entries 0 included).
int upnp_database_playlist_update_by_record(int32_t playlist_id, const upnp_playlist *record) noexcept;

// Creates an empty user playlist of a title and type without file and
// stores its id.
int upnp_database_create_playlist(const char *title, int32_t type, int32_t *playlist_id) noexcept;

int upnp_database_playlist_rename(int32_t playlist_id, const char *title) noexcept;
int upnp_database_playlist_set_user_generated_filename(int32_t playlist_id, const char *file) noexcept;
// The file time the stored tracks stand for: the import replaces them only
// from a file changed later.
int upnp_database_playlist_set_modification_date(int32_t playlist_id, int32_t date) noexcept;

// Deletes a playlist with its tracks.
int upnp_database_playlist_delete_by_record(int32_t playlist_id) noexcept;
int upnp_database_playlist_delete_by_path(const char *path) noexcept;

// ---- Track positions ----

// Appends the item as the last track; the new PlayListItem id when asked.
int upnp_database_playlist_add_file(int32_t playlist_id, int32_t item, int32_t *id) noexcept;

// Removes the track at a position (from 0); the tracks behind move up.
void upnp_database_playlist_remove_file(int32_t playlist_id, int32_t position) noexcept;

// Removes the track at a position (from 0) only when it holds that item; the
// tracks behind move up. 0 when removed, 2 when the position holds no track
// or another item (nothing changes), 14 when the tables cannot be read.
// Entry ids name a position as it was listed, and removing one moves every
// entry behind it: the item is what tells a current id from a stale one.
int upnp_database_playlist_remove_entry(int32_t playlist_id, int32_t position, int32_t item) noexcept;

// Moves the track at position from to position to (both from 1). A target
// past the last track moves it to the end; 2 when from holds no track.
int upnp_database_playlist_set_trackno(int32_t playlist_id, int32_t from, int32_t to) noexcept;
