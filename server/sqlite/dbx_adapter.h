#pragma once

// The database adapter's lifecycle. For now it opens and closes the
// catalogue file; tables and queries join as the media database is built.

// Remembers that the next dbx_init is to write the user-metadata backup
// into file name; dbx_init then fails (the server ends with status 1), as no
// backup can be written yet.
void dbx_request_backup(const char *file_name) noexcept;

// Opens "zavrel.db" in the database folder. Returns 0, or 14 when it cannot
// be opened or is opened already.
int dbx_init() noexcept;

// Closes the catalogue; a closed adapter answers 14.
void dbx_close() noexcept;
