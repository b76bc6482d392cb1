#pragma once

// The playlist tables of the catalogue. For now their creation; reading and
// writing playlists join with the playlist code.

// Creates PlayList, then PlayListItem, with the indexes of the track walks.
// Returns 0 or 14. Called by dbx_modules_init with the lock held.
[[nodiscard]] int dbx_playlist_init() noexcept;
