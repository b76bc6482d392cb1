#pragma once

// The SQLite adapter: the one connection to the catalogue "zavrel.db" in the
// database folder, shared by every thread of the process, the recursive
// lock that serialises every statement on it, the result shapes, and the
// statement builders of the table modules. The transcoding service links
// the same adapter and opens the same file beside the media server; the
// busy time-out lets each wait for the other's writes.
//
// Results are 0 success, 2 bad argument, 8 no memory, 14 failure.

#include <cstdint>

#include "upnp_thread.h"

struct upnp_string;

// Name of the catalogue file in the database folder.
constexpr const char *DBX_FILE_NAME = "zavrel.db";
// How long a statement waits for the other process's lock.
constexpr int DBX_BUSY_TIMEOUT_MS = 10000;
// Catalogue files that could not be opened are renamed "zavrel.db.bad1"
// (newest) to "zavrel.db.bad3" with their side files; older ones go.
constexpr int DBX_KEPT_BAD_FILES = 3;

// One result row: count column texts (null for SQL NULL), each an owned
// copy. The value array lies in the same block; dbx_row_free frees it all.
struct Row {
  int32_t count;
  char **value;
};

// A growable array of integers. The record is the caller's; dbx_set_free
// frees the items only. All zero is the empty set.
struct Set {
  int32_t capacity;
  int32_t count;
  int32_t *items;
};

// A growable array of rows. The record is the caller's; dbx_rowset_free
// frees the rows and the array. All zero is the empty set.
struct RowSet {
  int32_t capacity;
  int32_t count;
  Row **rows;
};

// One column of a table: its name, SQL type and whether its values are
// written inside single quotes (text) or bare (numbers). Tables are arrays
// ended by an entry without a name.
struct dbx_column {
  const char *name;
  const char *type;
  int32_t quoted;
};

// The database lock. It is recursive, so a caller may hold it around
// several statements (an INSERT and the read of its row id); it exists for
// the whole life of the process, so a thread can never enter a lock that
// the close path has destroyed.
extern CriticalSection g_dbx_section;

// ---- Life cycle ----

// Remembers that the next dbx_init is to write the user-metadata backup into
// file_name (at most 1023 characters) and close the catalogue again.
void dbx_request_backup(const char *file_name) noexcept;

// Opens and prepares the catalogue: a file that SQLite cannot open is moved
// aside and a new one made; the tables are created when missing. Returns 0
// or 14 (also when it is open already). With a backup requested it writes
// the backup and closes the catalogue; see dbx_backup_done.
[[nodiscard]] int dbx_init() noexcept;

// After dbx_init: 1 when it wrote the requested backup (the process is then
// to end with status 0; a failed backup makes dbx_init return 14), else 0.
int dbx_backup_done() noexcept;

// Closes the catalogue; later statements answer 14.
void dbx_close() noexcept;

// Throws the catalogue away and starts an empty one (the user's reset). A
// failed recreation halts the program through its critical-error path;
// where that returns, the result is 14.
int dbx_delete_db() noexcept;

// Creates the tables and their indexes, in their fixed order. Called by
// dbx_init with the lock held.
[[nodiscard]] int dbx_modules_init() noexcept;

// Installs the check that runs with the database folder after SQLite
// reported a read-only, I/O or corruption error (the media server asks the
// removable-media manager whether the drive has gone). Null, the default,
// checks nothing.
void dbx_set_io_check(void (*check)(const char *database_folder)) noexcept;

// ---- Statements ----
//
// Each runs one complete SQL text under the database lock. Every value in
// the text must have come through dbx_escape or the builders below.

// Runs sql; a result row (at most one is expected) is stored as a new Row
// in *row when row is given (null when there was none). Free it with
// dbx_row_free.
int dbx_query(const char *sql, Row **row) noexcept;

// As dbx_query for a text in a string; the string is freed and *sql
// cleared in every case once the arguments are checked.
int dbx_query1(upnp_string **sql, Row **row) noexcept;

// Set query: *set is emptied, then every row's one column is appended as a
// decimal number. The string is freed and *sql cleared.
int dbx_query2(upnp_string **sql, Set *set) noexcept;

// Row-set query: *rows is emptied, then every row is appended. The string is
// freed and *sql cleared.
int dbx_query3(upnp_string **sql, RowSet *rows) noexcept;

// As dbx_query without the lock and the open check; only for the table
// set-up inside dbx_init, which holds the lock.
int dbx_query_nolock(const char *sql, Row **row) noexcept;

// Stores the row id of the connection's last INSERT. Hold the lock across
// the INSERT and this call.
int dbx_get_last_insert_rowid(int32_t *row_id) noexcept;

// Runs one statement whose single parameter ?1 is bound to text, so the
// text never becomes part of the SQL; *changes (may be null) receives the
// number of rows it changed.
int dbx_run_bound_text(const char *sql, const char *text, int32_t *changes) noexcept;

// ---- Waiting for the other process ----
//
// The busy time-out covers a lock the other process holds briefly. A write
// that still fails with SQLITE_BUSY or SQLITE_LOCKED is retried by its
// writer (dbx_retry_busy) rather than dropped.

// Tries of a write that keeps failing busy, and the first pause between
// them (doubled at each try).
constexpr int DBX_BUSY_RETRIES = 6;
constexpr int DBX_BUSY_FIRST_BACKOFF_MS = 20;

// Statements of the calling thread that have failed with SQLITE_BUSY or
// SQLITE_LOCKED so far (a count that only grows).
int32_t dbx_busy_failures() noexcept;

// Sleeps before the next try of a busy write: 20 ms doubled per attempt
// (from 0), at most 1.28 s.
void dbx_busy_backoff(int attempt) noexcept;

// Runs write() (a callable returning a result code) and runs it again,
// after a growing pause, while it fails because a statement of it met a
// busy or locked catalogue; at most DBX_BUSY_RETRIES tries. The write must
// be safe to repeat. Its last result.
template <typename Write>
int dbx_retry_busy(Write &&write) {
  int rc = 0;
  for (int attempt = 0; attempt < DBX_BUSY_RETRIES; ++attempt) {
    int32_t busy_before = dbx_busy_failures();
    rc = write();
    if (rc == 0 || dbx_busy_failures() == busy_before) return rc;
    if (attempt + 1 < DBX_BUSY_RETRIES) dbx_busy_backoff(attempt);
  }
  return rc;
}

// Bytes SQLite has allocated now.
int32_t dbx_get_mem_in_use() noexcept;

// ---- Rows and sets ----

// Returns a Row of n empty slots, or null without memory.
[[nodiscard]] Row *dbx_row_alloc(int32_t n) noexcept;

// Frees a row with its values; null is ignored.
void dbx_row_free(Row *row) noexcept;

// Frees the rows and the array of a row set and empties it.
void dbx_rowset_free(RowSet *rows) noexcept;

// Frees the items of a set and empties it.
void dbx_set_free(Set *set) noexcept;

// Appends a new Row holding copies of count texts (null kept as null).
int dbx_rowset_add_cv(RowSet *rows, int32_t count, char **values) noexcept;

// ---- Statement builders ----
//
// Row slots hold plain texts (not escaped); a slot without value leaves its
// column out. The builders escape every value themselves: quoted columns
// get the value between single quotes with its apostrophes doubled; a value
// of a bare column that is not a plain decimal integer is written quoted as
// well, so no value can reach the statement as SQL. The key value is always
// quoted. Table and column names come only from the column tables. Each
// returns a new string (free it with upnp_string_free), or null without
// memory or when no slot holds a value.

// Runs "CREATE TABLE IF NOT EXISTS" for the columns without the lock (the
// caller holds it); 8 when the text cannot be built.
int createTable(const dbx_column *columns, const char *table) noexcept;

[[nodiscard]] upnp_string *buildInsertSql(const dbx_column *columns, const char *table, const Row *row) noexcept;
[[nodiscard]] upnp_string *buildUpdateSql(const dbx_column *columns, const char *table, const Row *row,
                                          const char *key_column, const char *key_value) noexcept;
// "SELECT <all columns> FROM <table> WHERE <key>='<value>'" without ";".
[[nodiscard]] upnp_string *buildSelectSql(const dbx_column *columns, const char *table, const char *key_column,
                                          const char *key_value) noexcept;

// Returns a new text (accounting allocator) with every apostrophe doubled,
// for use between single quotes; null for null text or no memory.
[[nodiscard]] char *dbx_escape(const char *text) noexcept;
