#pragma once

// Playlists. The scanner hands every playlist file of a shared folder to a
// reader here (.m3u and .m3u8, .wpl, .pls), which resolves its entries to
// media files or stream URLs and writes it as a normalised WPL file into
// the database folder. The import of the database folder later hands each
// such file to upnp_database_add_or_update_playlist, which stores it in the
// playlist tables and shows it in the views. User playlists, made by the
// ContentDirectory actions in the tables, are written back as WPL files
// into the upload folder of their type.
//
// Entries that point outside the shared folders, and stream URLs other
// than http and https, are dropped by the readers.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failure.

#include <cstddef>
#include <cstdint>

#include "dbx_playlist.h"

struct db_object;
struct upnp_xml_node;

// Name of the normalised files in the database folder, after a counter.
constexpr const char *UPNP_PLAYLIST_TEMP_NAME = "temp_playlist.wpl";
// Largest playlist file the readers take.
constexpr size_t UPNP_PLAYLIST_MAX_FILE = 16 * 1024 * 1024;

// ---- Life cycle ----

// Creates the lock of the file-name counter once (server start).
void upnp_database_playlists_init() noexcept;
void upnp_database_playlists_release() noexcept;

// A new name "<dbdir>/<n>_temp_playlist.wpl" for the next normalised file,
// or null without dbdir or memory.
[[nodiscard]] char *upnp_database_create_playlist_filename() noexcept;

// ---- Readers (parser entries of the scanner's extension table) ----
//
// Each reads a playlist file and writes its normalised WPL file; the
// location and filter arguments are not used. Returns 0, or 14 when the
// file could not be read or the normalised file not written.

int32_t db_add_m3u(const char *path, int32_t location, char filter) noexcept;
int32_t db_add_wpl_music(const char *path, int32_t location, char filter) noexcept;
int32_t db_add_pls(const char *path, int32_t location, char filter) noexcept;

// The m3u reader; the title of an m3u8 file comes from the Winamp
// "playlists.xml" beside it when that names it.
int32_t db_add_m3u_with_title(const char *path) noexcept;

// The WPL reader; type is the Type text used when the file has none.
int32_t db_add_wpl(const char *path, const char *type) noexcept;

// The readers on a playlist's text already in memory (size bytes, not
// necessarily NUL-terminated); path is the playlist's own path.
int32_t upnp_playlist_read_m3u(const char *path, const char *text, size_t size) noexcept;
int32_t upnp_playlist_read_wpl(const char *path, const char *text, size_t size, const char *type) noexcept;
int32_t upnp_playlist_read_pls(const char *path, const char *text, size_t size) noexcept;

// The title Winamp keeps for an m3u8 playlist in "playlists.xml" beside it,
// as a new text, or null.
[[nodiscard]] char *get_winamp_playlist_title(const char *path) noexcept;

// ---- Import and views ----

// The XML tree of a file (the caller releases it), or null.
[[nodiscard]] upnp_xml_node *parse_playlist_file(const char *path) noexcept;

// A new record from a normalised WPL file (tracks mapped to item records,
// 0 for entries not in the catalogue), or null.
[[nodiscard]] upnp_playlist *parse_playlist(const char *path) noexcept;

// Stores a normalised WPL file in the playlist tables: 0 stored or
// unchanged, 14 failure, 8 when the file names no playlist file.
int upnp_database_add_or_update_playlist(const char *path) noexcept;

// The view passes over the playlists of one location.
void upnp_database_playlist_add_all_to_views(int32_t location) noexcept;
void upnp_database_playlist_remove_all_by_location_from_views(int32_t location) noexcept;
// Reads again at once every playlist file stored after time and changed
// since it was stored.
void upnp_database_playlists_update_items(int32_t location, int32_t time) noexcept;

// Removes the playlist of a playlist file from the views and the tables.
int upnp_database_playlist_remove_by_filename(const char *path) noexcept;

// The container object that stands for a playlist in the views (new; the
// caller releases it), or null.
[[nodiscard]] db_object *upnp_playlist_to_view_object(const upnp_playlist *record) noexcept;

// ---- User playlists ----

// 'M', 'P' or 'V' of a type ('M' for others); the type of a class letter
// text ('P' 2, 'V' 3, else 1).
char upnp_playlist_type_letter(int32_t type) noexcept;
int32_t upnp_playlist_type(const char *letter) noexcept;

// A new copy of the upload folder of user playlists of a type, or null.
[[nodiscard]] char *upnp_playlist_get_folder(int32_t type) noexcept;

// Writes a record as a user-generated WPL file, replacing the file in one
// rename once the new one is whole (a failure leaves the old file).
int upnp_playlist_save(const upnp_playlist *record, const char *file) noexcept;

// Rewrites the WPL file of a user playlist from its rows, or deletes it
// when the title was emptied. Only user playlists whose file lies in the
// upload folder of their type are written: the file of a playlist the
// user keeps elsewhere, or of another kind, is never replaced.
int upnp_playlist_save_user_generated(int32_t playlist_id) noexcept;

// Moves a track (positions from 1) and rewrites the user playlist's file.
int upnp_database_playlist_change_track(int32_t playlist_id, int32_t from, int32_t to) noexcept;

// ---- Track access of the views and the ContentDirectory ----

// The position (from 0) of the object's item in the playlist, 0 when it is
// not in it; 2 for a null object, one without record or playlist 0.
int32_t db_object_get_playlisttrack(const db_object *object, int32_t playlist_id) noexcept;

// The id and a new copy of the title of the n-th playlist (by title) that
// holds the object's item; 0 with id 0 and no title when there is none.
int db_object_get_playlist(const db_object *object, int32_t n, int32_t *playlist_id, char **title) noexcept;

// Hands the track array of a playlist (the caller frees it) and its count.
int db_object_get_playlist_items(int32_t playlist_id, int32_t **items, int32_t *count) noexcept;
