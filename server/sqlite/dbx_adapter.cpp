/*
 * Keeps one SQLite connection to the catalogue behind a single lock and runs the statements of the
 * other database code over it. dbx_init opens the file, sets its durability and makes the tables
 * before it raises g_open; dbx_close and dbx_delete_db lower that flag before they wait for the
 * lock. Statements given as text go through execute, whose callbacks copy the result into a Row, a
 * Set or a RowSet, while repeated reads and row updates reuse prepared statements that live until
 * the connection closes. The nolock path is for code that already holds the lock, such as the
 * table setup during opening. Busy failures are counted per thread, so that a writer can tell a
 * retry from a real error.
 */
#include "dbx_adapter.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_int.h"
#include "dbx_item.h"
#include "dbx_keywords.h"
#include "dbx_playlist.h"
#include "dbx_reselem.h"
#include "dbx_timeseek.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"

// Callers of dbx_query_nolock and createTable must hold this already, since those run on the
// connection without taking it.
CriticalSection g_dbx_section;

namespace {

constexpr char k_source[] = "server/sqlite/adapter";
// Entries, not bytes. A full Set or RowSet doubles from here: 1024, 2048, 4096.
constexpr int32_t k_set_first_capacity = 1024;
// One MiB for the whole process. The limit is soft: SQLite gives back cache pages to stay below
// it, but goes over rather than fail an allocation.
constexpr sqlite3_int64 k_soft_heap_limit = 1048576;
// Side files SQLite keeps beside the catalogue; they belong to it and move
// or go with it.
constexpr const char *k_side_suffixes[] = {"-wal", "-journal", "-shm"};

// The lock lives as long as the process: statements of late threads may
// still arrive while the stop path closes the catalogue.
struct dbx_lock_setup {
  // Runs during static initialization, so the lock is usable before dbx_init is first called.
  // There is no matching destructor, which keeps it valid through process exit.
  dbx_lock_setup() { InitializeCriticalSection(&g_dbx_section); }
} g_dbx_lock_setup;

// Guarded by g_dbx_section.
sqlite3 *g_db = nullptr;
// An empty text means that no backup is wanted. The name stays here after the request is consumed,
// because dbx_init still logs it on failure.
char g_backup_file[1024] = "";
bool g_backup_requested = false;

// Read without the lock: cleared before the lock is taken at close and
// delete, so that other threads stop issuing statements.
std::atomic<bool> g_open{false};
// Tells a dbx_init that made a backup and closed again from one that left the catalogue open, as
// both return UPNP_OK.
std::atomic<bool> g_backup_done{false};
// Null until dbx_set_io_check installs a handler. It is atomic because it is set and read without
// the lock.
std::atomic<void (*)(const char *)> g_io_check{nullptr};

// An unset folder becomes an empty text, so callers can test the first character and build a
// std::string without a null check.
const char *database_folder() {
  const char *folder = upnp_ini_file_getString(UPNP_INI_DBDIR);
  return folder ? folder : "";
}

// An empty folder would yield a path that starts at the root, so dbx_init rejects that case before
// it calls this.
std::string database_path() { return std::string(database_folder()) + '/' + DBX_FILE_NAME; }

// These codes point at the storage rather than at the statement. The comparison is with whole
// primary codes, which is what SQLite returns unless extended codes are switched on.
bool is_io_error(int code) { return code == SQLITE_READONLY || code == SQLITE_IOERR || code == SQLITE_CORRUPT; }

// Statements of this thread that failed because another connection (the
// transcoding service) held the file, or a table was locked; read by the
// writers that retry such a write rather than drop it.
thread_local int32_t t_busy_failures = 0;

// Extended codes carry the primary one in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, which is SQLITE_BUSY.
void count_busy(int code) {
  int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ++t_busy_failures;
}

// The handler is loaded once into a local, so that a change between the test and the call cannot
// turn it null. It may run while g_dbx_section is held, for example from run_kept, so it must not
// wait for a thread that needs the lock.
void io_check(int code) {
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "sqlError - I/O error occured (%d). Checking database location", code);
  void (*check)(const char *) = g_io_check.load();
  if (check) check(database_folder());
}

// Takes a file or a whole directory tree of that name; a path that cannot be examined is left
// alone.
void remove_path(const std::string &path) {
  upnp_file_info info;
  if (upnp_file_stat(path.c_str(), &info) != 0) return;
  if ((info.mode & S_IFMT) == S_IFDIR)
    upnp_file_remove_dir_tree(path.c_str(), nullptr);
  else
    upnp_file_unlink(path.c_str());
}

// Moves a catalogue with its side files; a side file the source lacks is
// removed at the target, so no stale journal is ever paired with it.
void move_with_side_files(const std::string &from, const std::string &to) {
  // The target is cleared only when there is a source to take its place, so a gap in the numbered
  // copies does not cost an older one.
  if (upnp_file_exists(from.c_str())) {
    remove_path(to);
    upnp_file_rename(from.c_str(), to.c_str());
  }
  // The side files are handled even when the main file was missing, which keeps the set at the
  // target in step with the source.
  for (const char *suffix : k_side_suffixes) {
    if (upnp_file_exists((from + suffix).c_str()))
      upnp_file_rename((from + suffix).c_str(), (to + suffix).c_str());
    else
      remove_path(to + suffix);
  }
}

// For example, n = 1 gives the catalogue path followed by ".bad1"; the lowest number is the newest
// copy.
std::string bad_name(const std::string &path, int n) { return path + ".bad" + std::to_string(n); }

// A catalogue that SQLite cannot open still holds the user's ratings,
// play counts and playlists: it is kept aside for recovery rather than
// deleted, the newest few of them.
void move_aside(const std::string &path) {
  // Nothing to keep when the folder itself failed (a drive not mounted):
  // the copies kept earlier stay as they are.
  if (!upnp_file_exists(path.c_str())) return;
  // The oldest copy goes first to free the highest number. If three were kept, bad3 is removed,
  // bad2 becomes bad3, bad1 becomes bad2 and the unreadable file becomes bad1.
  remove_path(bad_name(path, DBX_KEPT_BAD_FILES));
  for (const char *suffix : k_side_suffixes) remove_path(bad_name(path, DBX_KEPT_BAD_FILES) + suffix);
  // Counts down so that each move lands on a name already vacated; counting up would overwrite
  // bad2 with bad1 before bad2 had been moved.
  for (int n = DBX_KEPT_BAD_FILES - 1; n >= 1; --n) move_with_side_files(bad_name(path, n), bad_name(path, n + 1));
  move_with_side_files(path, bad_name(path, 1));
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init - unreadable database kept as %s", bad_name(path, 1).c_str());
}

// The connection must be closed before this runs. Results are ignored, since a side file is often
// absent.
void remove_with_side_files(const std::string &path) {
  upnp_file_unlink(path.c_str());
  for (const char *suffix : k_side_suffixes) upnp_file_unlink((path + suffix).c_str());
}

// Tries twice: when the first open fails, the file is moved aside and the second open starts an
// empty catalogue in its place. g_db is set only once every step has succeeded, so a failure
// leaves it null.
int open_connection(const std::string &path) {
  sqlite3 *db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which carries the message and has to be
    // closed. The text is therefore read before the close.
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init - can't open database: %s", sqlite3_errmsg(db));
    sqlite3_close(db);
    db = nullptr;
    move_aside(path);
    rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init - really can't open database: %s", sqlite3_errmsg(db));
      sqlite3_close(db);
      if (is_io_error(rc)) io_check(rc);
      return UPNP_E_FAILED;
    }
  }
  // SQLite then waits for a lock held by another connection up to this long before it reports
  // SQLITE_BUSY.
  if (sqlite3_busy_timeout(db, DBX_BUSY_TIMEOUT_MS) != SQLITE_OK) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init - set busy timeout failed: %s", sqlite3_errmsg(db));
    sqlite3_close(db);
    return UPNP_E_FAILED;
  }
  g_db = db;
  return UPNP_OK;
}

// Statements of a fixed text that run once per file of a scan (the
// whole-row reads of the Item table) are prepared once per connection and
// kept here: parsing their long column lists cost more than running them.
// Guarded by g_dbx_section; finalized before the connection closes.
struct kept_statement {
  const char *sql;  // the caller's constant text, compared by content
  sqlite3_stmt *statement;
};
// The pointer to the text is stored, not a copy, so the text must outlive the connection. Slots
// are not replaced: with all eight taken, a ninth text is prepared and finalized at each run.
kept_statement g_kept[8];

// Row updates with their values bound, kept by their text (the list of the
// columns set): a scan writes rows of a few shapes, one per kind of media,
// thousands of times each. Replaced in turn when all are taken. Guarded by
// g_dbx_section.
struct kept_update {
  std::string sql;
  sqlite3_stmt *statement;
};
kept_update g_kept_updates[8];
// Slot to be replaced next, running from 0 to 7 and round again regardless of use: a ninth shape
// of update takes slot 0.
size_t g_next_update = 0;

// Under the lock: the kept statement of a constant text, prepared and kept
// at its first use (*kept true), or, with every slot taken, prepared for
// one run (*kept false: the caller finalizes it).
int kept_or_prepared(const char *sql, sqlite3_stmt **statement, bool *kept) {
  kept_statement *slot = nullptr;
  *statement = nullptr;
  *kept = false;
  // Looks through every slot for the text before settling on a free one, so that the same text is
  // not kept twice.
  for (kept_statement &k : g_kept) {
    if (k.sql && strcmp(k.sql, sql) == 0) {
      *statement = k.statement;
      *kept = true;
      return SQLITE_OK;
    }
    if (!k.sql && !slot) slot = &k;
  }
  // The persistent flag tells SQLite that the statement will live long, so it avoids tying up its
  // small pool of short-lived memory.
  int rc = sqlite3_prepare_v3(g_db, sql, -1, slot ? SQLITE_PREPARE_PERSISTENT : 0, statement, nullptr);
  // A failed prepare leaves the slot free, so the next call with this text tries again.
  if (rc == SQLITE_OK && slot) {
    *slot = {sql, *statement};
    *kept = true;
  }
  return rc;
}

// Runs a statement kept by its constant text: value, when given, bound to
// its one "?", and its first row, when read is given, handed to read with
// the statement's own texts. 0 or 14.
int run_kept(const char *sql, const char *value, void (*read)(const Row *row, void *context), void *context) {
  // A cheap refusal without the lock. A close may still slip in before the lock is taken, which is
  // why g_db is tested again below.
  if (!g_open.load()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_query - db module not initialized");
    return UPNP_E_FAILED;
  }
  upnp_lock_guard lock(&g_dbx_section);
  if (!g_db) return UPNP_E_FAILED;
  sqlite3_stmt *statement = nullptr;
  bool kept = false;
  int rc = kept_or_prepared(sql, &statement, &kept);
  // SQLITE_STATIC makes no copy, so value must stay alive until the bindings are cleared or the
  // statement is finalized; both happen before this function returns.
  if (rc == SQLITE_OK && value) rc = sqlite3_bind_text(statement, 1, value, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) {
    // One step is enough: a write without result rows runs to its end in it, and a read delivers
    // the first row, the only one wanted.
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW && read) {
      // Each column's text is read once and stays valid until the
      // statement is reset below.
      int count = sqlite3_column_count(statement);
      std::vector<char *> texts(static_cast<size_t>(count > 0 ? count : 0));
      for (int i = 0; i < count; ++i)
        texts[static_cast<size_t>(i)] =
            const_cast<char *>(reinterpret_cast<const char *>(sqlite3_column_text(statement, i)));
      Row row{count, texts.data()};
      // Runs with the lock held, and not at all when there is no row. The reader must copy what it
      // keeps, because the texts end with the reset.
      read(&row, context);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) {
    count_busy(rc);
    // Read before the reset or finalize, since the message belongs to the latest call on the
    // connection.
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_query - SQL error: %s", sqlite3_errmsg(g_db));
  }
  if (statement && kept) {
    // Without the reset a read stopped at its first row would keep its read transaction open.
    // Clearing the bindings drops the pointer to the caller's text.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  } else if (statement) {
    sqlite3_finalize(statement);
  }
  if (rc == SQLITE_OK) return UPNP_OK;
  if (is_io_error(rc)) io_check(rc);
  return UPNP_E_FAILED;
}

// Must come before sqlite3_close, which refuses to close a connection that still has statements.
// All slots are emptied, since a statement is useless on the next connection.
void finalize_kept_statements() {
  for (kept_statement &kept : g_kept) {
    if (kept.statement) sqlite3_finalize(kept.statement);
    kept = {nullptr, nullptr};
  }
  for (kept_update &kept : g_kept_updates) {
    if (kept.statement) sqlite3_finalize(kept.statement);
    kept.statement = nullptr;
    kept.sql.clear();
  }
}

// Needs the lock. It also serves the failure path of prepare, and does nothing to a connection
// that is already gone.
void close_connection() {
  finalize_kept_statements();
  if (g_db) sqlite3_close(g_db);
  g_db = nullptr;
}

// Uses the nolock form because it runs while the caller of prepare holds the lock and g_open is
// still false.
void run_pragma(const char *sql) {
  int rc = dbx_query_nolock(sql, nullptr);
  UPNP_ASSERT(rc == UPNP_OK);
}

// A write-ahead log with synchronous=NORMAL keeps the file consistent when
// the box loses power (at most the last transactions are lost), while a
// flush of the deferred writes still costs a single sync at most. Where the
// log cannot be used the rollback journal is kept with full syncs.
void set_durability() {
  Row *mode = nullptr;
  int rc = dbx_query_nolock("PRAGMA journal_mode=WAL;", &mode);
  bool wal = rc == UPNP_OK && mode && mode->count > 0 && mode->value[0] && strcasecmp(mode->value[0], "wal") == 0;
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "[Info] dbx_init - journal mode %s",
           mode && mode->count > 0 && mode->value[0] ? mode->value[0] : "unknown");
  dbx_row_free(mode);
  run_pragma(wal ? "PRAGMA synchronous=NORMAL;" : "PRAGMA synchronous=FULL;");
}

// Opens the catalogue and makes its tables; the caller holds the lock.
int prepare(const std::string &path) {
  int rc = open_connection(path);
  if (rc != UPNP_OK) return rc;
  // Set before the tables are made, so that their creation already runs under the chosen journal
  // and sync mode.
  set_durability();
  sqlite3_soft_heap_limit64(k_soft_heap_limit);
  // A positive number counts pages: with pages of 4096 bytes, 512 of them are 2 MiB.
  run_pragma("PRAGMA cache_size=512;");
  rc = dbx_modules_init();
  // Leaves g_db null after a failed setup, so that a later dbx_init can start afresh.
  if (rc != UPNP_OK) close_connection();
  return rc;
}

// How one statement delivers its result rows.
struct statement_shape {
  const char *tag;  // the function name in the log lines
  int (*callback)(void *, int, char **, char **);
  void *target;
};

// Returns 0 even on errors, because any other value makes sqlite3_exec stop with SQLITE_ABORT. The
// callers set *out to null first, so null afterwards tells them that no row was kept.
int row_callback(void *target, int argc, char **argv, char **) {
  Row **out = static_cast<Row **>(target);
  if (!out || argc <= 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] row_callback - wrong args");
    return 0;
  }
  // One row is expected; a second one is not kept.
  if (*out) return 0;
  Row *row = dbx_row_alloc(argc);
  if (!row) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] row_callback - dbx_row_alloc failed");
    return 0;
  }
  // SQLite's texts last only for this callback, so they are copied. An SQL NULL stays a null
  // pointer and is thus distinct from an empty text.
  for (int i = 0; i < argc; ++i) row->value[i] = argv[i] ? upnp_strdup_impl(argv[i]) : nullptr;
  *out = row;
  return 0;
}

// Takes the result of a query with exactly one column, each row adding one number. An SQL NULL is
// stored as 0.
int set_callback(void *target, int argc, char **argv, char **) {
  Set *set = static_cast<Set *>(target);
  if (!set || argc != 1 || !argv) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] set_callback - wrong args");
    return 0;
  }
  if (set->count == set->capacity) {
    int32_t capacity = set->capacity ? set->capacity * 2 : k_set_first_capacity;
    // The result goes to a local first, so the old array is still owned by the set if the growth
    // fails.
    void *items = upnp_realloc_impl(set->items, static_cast<size_t>(capacity) * sizeof(int32_t));
    if (!items) return 0;
    set->items = static_cast<int32_t *>(items);
    set->capacity = capacity;
  }
  set->items[set->count++] = static_cast<int32_t>(dbx__column_number(argv[0]));
  return 0;
}

int rowset_callback(void *target, int argc, char **argv, char **) {
  RowSet *rows = static_cast<RowSet *>(target);
  if (!rows || argc <= 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] rowset_callback - wrong args");
    return 0;
  }
  dbx_rowset_add_cv(rows, argc, argv);
  return 0;
}

// With locked false, neither the lock nor g_open is touched: the caller holds the lock, and during
// opening the flag is not raised yet. Callbacks run inside sqlite3_exec and so under the same
// lock.
int execute(const char *sql, const statement_shape &shape, bool locked) {
  if (locked && !g_open.load()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] %s - db module not initialized", shape.tag);
    return UPNP_E_FAILED;
  }
  char *message = nullptr;
  int rc;
  {
    if (locked) EnterCriticalSection(&g_dbx_section);
    // SQLITE_MISUSE stands for a connection closed between the flag test and the lock. SQLite sets
    // no message then, so the log line below supplies one.
    rc = g_db ? sqlite3_exec(g_db, sql, shape.callback, shape.target, &message) : SQLITE_MISUSE;
    if (locked) LeaveCriticalSection(&g_dbx_section);
  }
  if (rc == SQLITE_OK) return UPNP_OK;
  count_busy(rc);
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] %s - SQL error: %s", shape.tag,
           message ? message : (g_db ? "no connection" : "db module not initialized"));
  // The message was allocated by SQLite and must go back through its own release function, which
  // accepts null.
  sqlite3_free(message);
  if (is_io_error(rc)) io_check(rc);
  return UPNP_E_FAILED;
}

// Checks the string form's arguments; 0 when the statement can run.
int check_string(upnp_string **sql, const char *function, int line) {
  // Tests from the outside in, so that no pointer is followed before it is known to be set.
  const char *failed = !sql            ? "ppSql != NULL"
                       : !*sql         ? "pSql != NULL"
                       : !(*sql)->data ? "pSql->strValue != NULL"
                                       : nullptr;
  if (!failed) return UPNP_OK;
  dbx__log_invalid(failed, k_source, function, line);
  // The functions that take a string by address consume it on failure too, so their callers have
  // nothing left to free.
  if (sql) upnp_string_safe_free(sql);
  return UPNP_E_BAD_PARAM;
}

// Accepts an optional sign and at least one decimal digit: "42", "-7" and "+5" pass, while "",
// "-", "1.5" and " 7" do not.
bool is_integer_literal(const char *value) {
  if (*value == '+' || *value == '-') ++value;
  if (!*value) return false;
  for (; *value; ++value)
    if (*value < '0' || *value > '9') return false;
  return true;
}

// In an unquoted column "42" is appended as 42, but "1.5" becomes '1.5', so text that is not an
// integer cannot act as SQL. In a quoted column it's becomes 'it''s'. Null is returned when
// escaping fails, before sql has been touched.
upnp_string *append_value(upnp_string *sql, const char *value, bool quoted) {
  if (!quoted && is_integer_literal(value)) return upnp_string_concat(sql, value);
  char *escaped = dbx_escape(value);
  if (!escaped) return nullptr;
  sql = upnp_string_concat(sql, "'");
  sql = upnp_string_concat(sql, escaped);
  sql = upnp_string_concat(sql, "'");
  upnp_free_impl(escaped);
  return sql;
}

// The builders append piece by piece; a failed append leaves the string
// shorter than planned, which this detects at the end.
struct sql_builder {
  // Null until the first append. The builder has no destructor, so finish must be called to hand
  // over or free the string.
  upnp_string *sql = nullptr;
  bool failed = false;
  void add(const char *text) {
    if (failed) return;
    // An append counts only if the length grew by exactly the text: 7 characters plus 3 must give
    // 10. After one failure the later appends do nothing.
    uint32_t before = sql ? sql->length : 0;
    sql = upnp_string_concat(sql, text);
    if (!sql || sql->length != before + strlen(text)) failed = true;
  }
  void add_value(const char *value, bool quoted) {
    if (failed) return;
    // The result goes to a local so that, on null, the string built so far stays in sql for finish
    // to free.
    upnp_string *grown = append_value(sql, value, quoted);
    if (!grown) failed = true;
    else sql = grown;
  }
  // Gives the string to the caller, or frees the partial one and returns null, so a cut-off
  // statement is never run.
  upnp_string *finish() {
    if (!failed) return sql;
    upnp_string_free(sql);
    return nullptr;
  }
};

// A null value means that the column is not part of the statement, so a row of nulls has nothing
// to write. The walk ends at the shorter of the two: the nameless entry that closes the columns,
// or the row's count.
bool row_has_values(const dbx_column *columns, const Row *row) {
  if (!row) return false;
  for (int32_t i = 0; columns[i].name && i < row->count; ++i)
    if (row->value[i]) return true;
  return false;
}

}  // namespace

// The caller passes its own position, so the log points at the failing call rather than at this
// helper.
void dbx__log_failed(const char *what, const char *source, const char *function, int line) noexcept {
  upnp_log_message(LOG_LEVEL_ERROR, LOG_DB, "%s failed\nFile: %s\nFunction: %s\nLine: %d", what, source, function, line);
}

void dbx__log_invalid(const char *what, const char *source, const char *function, int line) noexcept {
  upnp_log_message(LOG_LEVEL_DEBUG, LOG_DB, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", what, source, function, line);
}

void dbx__log_no_memory(const char *what, const char *source, const char *function, int line) noexcept {
  upnp_log_message(LOG_LEVEL_ERROR, LOG_DB, "Out of memory %s\nFile: %s\nFunction: %s\nLine: %d", what, source, function, line);
}

// Formats without escaping: texts placed between quotes must have gone through dbx_escape first.
// Null means a formatting or memory failure, which dbx__run turns into UPNP_E_NO_MEMORY.
upnp_string *dbx__sql(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  // The first vsnprintf uses up its argument list, and a long text needs a second pass over the
  // same arguments.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  upnp_string *sql = nullptr;
  // n leaves out the terminator: 511 characters still fit in the buffer, while 512 go to a heap
  // block of 513 bytes.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    sql = upnp_string_create(small, 0);
  } else if (n >= 0) {
    char *large = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(n) + 1));
    if (large) {
      vsnprintf(large, static_cast<size_t>(n) + 1, format, args);
      sql = upnp_string_create(large, 0);
      upnp_free_impl(large);
    }
  }
  va_end(args);
  return sql;
}

char *dbx__number_text(int64_t number) noexcept {
  // The longest value, -9223372036854775808, takes 20 characters and a terminator.
  char text[24];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
  return upnp_strdup_impl(text);
}

// An SQL NULL reads as 0, so callers cannot tell it from a stored zero.
int64_t dbx__column_number(const char *text) noexcept { return text ? upnp_ascii_to_long_long(text) : 0; }

db_object *dbx__parse_column(const char *text) noexcept {
  // A null or empty column means no object, and is not passed to the parser.
  if (!text || !*text) return nullptr;
  return upnp_database_object_create_from_data(text, strlen(text));
}

// Searches from the head again after each removal, because the removal may change the head and end
// the node just found. The caller must go on with the returned pointer.
db_object *dbx__remove_all(db_object *object, int id) noexcept {
  for (;;) {
    const db_object *node = object;
    while (node && node->id != id) node = node->next;
    if (!node) return object;
    object = db_object_remove_prop(object, id);
  }
}

// No object counts as success and leaves the column null. The column must lie within the row and
// hold no text yet, since an earlier pointer would be overwritten without being freed.
bool dbx__fill_text_form(Row *row, int32_t column, const db_object *object) noexcept {
  if (!object) return true;
  upnp_string *text = db_object_serialize(object);
  if (!text) return false;
  row->value[column] = upnp_strdup_impl(text->data);
  upnp_string_free(text);
  return row->value[column] != nullptr;
}

// *rc is written only on failure, so the caller sets it to success beforehand. That lets several
// arguments be escaped in turn and checked once.
char *dbx__escape_argument(const char *text, const char *missing, const char *no_memory, int *rc,
                           const char *source, const char *function, int line) noexcept {
  if (!text) {
    dbx__log_invalid(missing, source, function, line);
    *rc = UPNP_E_BAD_PARAM;
    return nullptr;
  }
  char *escaped = dbx_escape(text);
  if (!escaped) {
    dbx__log_no_memory(no_memory, source, function, line);
    *rc = UPNP_E_NO_MEMORY;
  }
  return escaped;
}

// The caller holds the lock. Tables come before indexes, which refer to them, and the first
// failure ends the run with the earlier ones left in place.
int dbx__create_tables(const dbx_table_setup *tables, size_t table_count, const char *const *indexes,
                       size_t index_count, const char *source, const char *function, int line) noexcept {
  for (size_t i = 0; i < table_count; ++i) {
    if (createTable(tables[i].columns, tables[i].name) != UPNP_OK) {
      dbx__log_failed(tables[i].call, source, function, line);
      return UPNP_E_FAILED;
    }
  }
  for (size_t i = 0; i < index_count; ++i) {
    if (dbx_query_nolock(indexes[i], nullptr) != UPNP_OK) {
      dbx__log_failed(indexes[i], source, function, line);
      return UPNP_E_FAILED;
    }
  }
  return UPNP_OK;
}

// Takes over the string, so the caller must not use or free its pointer afterwards. Accepting null
// lets the result of dbx__sql be passed straight in.
int dbx__run(upnp_string *sql) noexcept {
  if (!sql) return UPNP_E_NO_MEMORY;
  return dbx_query1(&sql, nullptr);
}

// Only notes the wish; the next dbx_init carries it out. A null or empty name withdraws an earlier
// request.
void dbx_request_backup(const char *file_name) noexcept {
  upnp_lock_guard lock(&g_dbx_section);
  snprintf(g_backup_file, sizeof g_backup_file, "%s", file_name ? file_name : "");
  g_backup_requested = g_backup_file[0] != '\0';
}

int dbx_init() noexcept {
  upnp_lock_guard lock(&g_dbx_section);
  if (g_open.load()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init called twice");
    return UPNP_E_FAILED;
  }
  g_backup_done.store(false);
  if (!*database_folder()) {
    // Without it the catalogue would land in the file system's root.
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init - no database folder set");
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init failed. This is fatal.");
    return UPNP_E_FAILED;
  }
  std::string path = database_path();
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "[Info] dbx_init - using database: %s", path.c_str());
  if (prepare(path) != UPNP_OK) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init failed. This is fatal.");
    return UPNP_E_FAILED;
  }
  // Raised before the backup, so that any of its statements that test the flag are let through.
  g_open.store(true);
  if (!g_backup_requested) return UPNP_OK;
  // Cleared before the attempt, so the next dbx_init opens the catalogue normally even if this
  // backup fails.
  g_backup_requested = false;
  int rc = dbx_create_user_metadata_backup(g_backup_file);
  // A backup run does not leave the catalogue open: UPNP_OK here comes with g_open false, and
  // dbx_backup_done tells the two cases apart.
  g_open.store(false);
  close_connection();
  if (rc != UPNP_OK) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init - user metadata backup into %s failed", g_backup_file);
    return UPNP_E_FAILED;
  }
  g_backup_done.store(true);
  return UPNP_OK;
}

int dbx_backup_done() noexcept { return g_backup_done.load() ? 1 : 0; }

void dbx_close() noexcept {
  // The exchange lets just one of several concurrent callers go on. Taking the lock afterwards
  // waits for a statement that is still running.
  if (!g_open.exchange(false)) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_close - called without dbx_open");
    return;
  }
  upnp_lock_guard lock(&g_dbx_section);
  close_connection();
}

int dbx_delete_db() noexcept {
  if (!g_open.exchange(false)) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_delete_db - called without dbx_open");
    return UPNP_E_FAILED;
  }
  upnp_lock_guard lock(&g_dbx_section);
  // Closed before the files are removed, so SQLite no longer uses them when the new catalogue is
  // made under the same name.
  close_connection();
  std::string path = database_path();
  remove_with_side_files(path);
  if (prepare(path) != UPNP_OK) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_CRITICAL, "[Fatal] dbx_init failed after removing old database");
    upnp_print_message_to_console(LOG_LEVEL_CRITICAL, LOG_DB, "[Fatal] dbx_init failed after removing old database");
    upnp_log_shutdown_on_critical_error();
    return UPNP_E_FAILED;
  }
  // Reached only with tables in place; on the failure path above the flag stays false and
  // statements keep being refused.
  g_open.store(true);
  return UPNP_OK;
}

// Called from prepare with the lock held and g_open still false, so the init functions must use
// the nolock calls. The first failure stops the list.
int dbx_modules_init() noexcept {
  static const struct {
    int (*init)();
    const char *call;
  } k_modules[] = {
      {dbx_item_init, "dbx_item_init()"},         {dbx_playlist_init, "dbx_playlist_init()"},
      {dbx_seekpoint_init, "dbx_seekpoint_init()"}, {dbx_reselem_init, "dbx_reselem_init()"},
      {dbx_keyword_init, "dbx_keyword_init()"},
  };
  for (const auto &module : k_modules) {
    if (module.init() != UPNP_OK) {
      DBX_FAILED(module.call);
      return UPNP_E_FAILED;
    }
  }
  return UPNP_OK;
}

// May be called at any time, and null turns the check off.
void dbx_set_io_check(void (*check)(const char *database_folder)) noexcept { g_io_check.store(check); }

// UPNP_OK with a null *row means that the query gave no row. A row that is returned belongs to the
// caller, who frees it with dbx_row_free; passing no row discards the results.
int dbx_query(const char *sql, Row **row) noexcept {
  if (!sql) {
    DBX_INVALID("strCmd != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (row) *row = nullptr;
  return execute(sql, {"dbx_query", row ? row_callback : nullptr, row}, true);
}

// Frees the string and clears the caller's pointer whatever the outcome, including a rejected
// argument.
int dbx_query1(upnp_string **sql, Row **row) noexcept {
  int rc = check_string(sql, __func__, __LINE__);
  if (rc != UPNP_OK) return rc;
  if (row) *row = nullptr;
  rc = execute((*sql)->data, {"dbx_query", row ? row_callback : nullptr, row}, true);
  upnp_string_safe_free(sql);
  return rc;
}

// Writes the non-null values of a row through a kept statement. With values in the first and third
// column, A and C, the text is "UPDATE t SET A=?,C=? WHERE key=?;", and every row with the same
// columns set reuses it. Names cannot be bound and enter the text as they are, so they must come
// from the program's own tables.
int dbx__update_bound(const dbx_column *columns, const char *table, const Row *row, const char *key_column,
                      const char *key_value) noexcept {
  // Nothing to set: the text form had no statement to run either.
  if (!row_has_values(columns, row) || !table || !key_column || !key_value) return UPNP_E_NO_MEMORY;
  if (!g_open.load()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_query - db module not initialized");
    return UPNP_E_FAILED;
  }
  std::string sql = std::string("UPDATE ") + table + " SET ";
  bool first = true;
  for (int32_t i = 0; columns[i].name && i < row->count; ++i) {
    if (!row->value[i]) continue;
    if (!first) sql += ',';
    sql += columns[i].name;
    sql += "=?";
    first = false;
  }
  sql += std::string(" WHERE ") + key_column + "=?;";
  upnp_lock_guard lock(&g_dbx_section);
  if (!g_db) return UPNP_E_FAILED;
  kept_update *slot = nullptr;
  for (kept_update &k : g_kept_updates)
    if (k.statement && k.sql == sql) slot = &k;
  int rc = SQLITE_OK;
  if (!slot) {
    // The slot is emptied before the prepare, so a failure leaves it unused rather than with an
    // old text beside a statement that is gone.
    slot = &g_kept_updates[g_next_update];
    g_next_update = (g_next_update + 1) % std::size(g_kept_updates);
    if (slot->statement) sqlite3_finalize(slot->statement);
    slot->statement = nullptr;
    slot->sql.clear();
    rc = sqlite3_prepare_v3(g_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &slot->statement, nullptr);
    if (rc == SQLITE_OK) slot->sql = sql;
  }
  sqlite3_stmt *statement = slot->statement;
  // The values go as the text form wrote them: an integer literal of an
  // unquoted column as a number (one beyond 64 bits as its text, which the
  // column's affinity reads as the literal would be read), all else as text.
  int index = 1;
  // Must skip the same columns as the loop that wrote the SET list, or values would land in the
  // wrong column. SQLite counts parameters from 1: with the first and third column set they take 1
  // and 2, and the key takes 3.
  for (int32_t i = 0; rc == SQLITE_OK && columns[i].name && i < row->count; ++i) {
    const char *value = row->value[i];
    if (!value) continue;
    if (!columns[i].quoted && is_integer_literal(value)) {
      // strtoll sets errno only on overflow, so an old value would mislead. 9223372036854775807 is
      // bound as a number, while 9223372036854775808 gives ERANGE and goes as text.
      errno = 0;
      long long number = strtoll(value, nullptr, 10);
      rc = errno == ERANGE ? sqlite3_bind_text(statement, index, value, -1, SQLITE_STATIC)
                           : sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(number));
    } else {
      rc = sqlite3_bind_text(statement, index, value, -1, SQLITE_STATIC);
    }
    ++index;
  }
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(statement, index, key_value, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) {
    // An update finishes in one step. A key that matches no row is also a success.
    rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    count_busy(rc);
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_query - SQL error: %s", sqlite3_errmsg(g_db));
  }
  if (statement) {
    // Needed after failures too, since the statement stays in its slot for the next row and must
    // not keep pointers into this one.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  if (rc == SQLITE_OK) return UPNP_OK;
  if (is_io_error(rc)) io_check(rc);
  return UPNP_E_FAILED;
}

// For constant statements without parameters whose result is not needed; a first row, if there is
// one, is dropped.
int dbx__run_kept(const char *sql) noexcept {
  if (!sql) {
    DBX_INVALID("strSql != NULL");
    return UPNP_E_BAD_PARAM;
  }
  return run_kept(sql, nullptr, nullptr, nullptr);
}

// UPNP_OK does not prove that read was called, as a query without a row succeeds too. A caller
// that must know sets a mark through context.
int dbx__read_row_bound(const char *sql, const char *value, void (*read)(const Row *row, void *context),
                        void *context) noexcept {
  if (!sql || !value || !read) {
    DBX_INVALID(!sql ? "strSql != NULL" : !value ? "strValue != NULL" : "pRead != NULL");
    return UPNP_E_BAD_PARAM;
  }
  return run_kept(sql, value, read, context);
}

int dbx__query_row_bound(const char *sql, const char *value, Row **row) noexcept {
  if (!sql || !value || !row) {
    DBX_INVALID(!sql ? "strSql != NULL" : !value ? "strValue != NULL" : "ppRow != NULL");
    return UPNP_E_BAD_PARAM;
  }
  *row = nullptr;
  // The lambda captures nothing, so it converts to a plain function pointer; the place for the
  // result travels as context. It copies the texts because they end when the statement is reset.
  return dbx__read_row_bound(
      sql, value,
      [](const Row *texts, void *context) {
        Row *out = dbx_row_alloc(texts->count);
        for (int32_t i = 0; out && i < texts->count; ++i)
          out->value[i] = texts->value[i] ? upnp_strdup_impl(texts->value[i]) : nullptr;
        *static_cast<Row **>(context) = out;
      },
      row);
}

int dbx_query2(upnp_string **sql, Set *set) noexcept {
  int rc = check_string(sql, __func__, __LINE__);
  if (rc != UPNP_OK) return rc;
  if (!set) {
    DBX_INVALID("pSet");
    upnp_string_safe_free(sql);
    return UPNP_E_BAD_PARAM;
  }
  // Frees what an earlier query left, so the set must be initialized before its first use. The
  // numbers of two queries are not joined.
  dbx_set_free(set);
  rc = execute((*sql)->data, {"dbx_query_set", set_callback, set}, true);
  upnp_string_safe_free(sql);
  return rc;
}

int dbx_query3(upnp_string **sql, RowSet *rows) noexcept {
  int rc = check_string(sql, __func__, __LINE__);
  if (rc != UPNP_OK) return rc;
  if (!rows) {
    DBX_INVALID("pRowSet != NULL");
    upnp_string_safe_free(sql);
    return UPNP_E_BAD_PARAM;
  }
  // Empties the row set as dbx_query2 does its set, so rows the caller still wants must be taken
  // out first.
  dbx_rowset_free(rows);
  rc = execute((*sql)->data, {"dbx_query_rowset", rowset_callback, rows}, true);
  upnp_string_safe_free(sql);
  return rc;
}

// Does not test g_open, which is what lets the setup run before the catalogue is declared open;
// without a connection it fails cleanly.
int dbx_query_nolock(const char *sql, Row **row) noexcept {
  if (!sql) {
    DBX_INVALID("strCmd != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (row) *row = nullptr;
  return execute(sql, {"dbx_query", row ? row_callback : nullptr, row}, false);
}

// The number belongs to the connection, not to the thread, so the caller must keep other inserts
// away between its own insert and this call.
int dbx_get_last_insert_rowid(int32_t *row_id) noexcept {
  if (!row_id) {
    DBX_INVALID("pResult != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (!g_open.load()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_get_last_insert_rowid - db module not initialized");
    return UPNP_E_FAILED;
  }
  upnp_lock_guard lock(&g_dbx_section);
  if (!g_db) return UPNP_E_FAILED;
  *row_id = static_cast<int32_t>(sqlite3_last_insert_rowid(g_db));
  return UPNP_OK;
}

int dbx_run_bound_text(const char *sql, const char *text, int32_t *changes) noexcept {
  // Set first, so every failure below reports no changes.
  if (changes) *changes = 0;
  if (!sql || !text) {
    DBX_INVALID("strCmd != NULL && strValue != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (!g_open.load()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_run_bound_text - db module not initialized");
    return UPNP_E_FAILED;
  }
  upnp_lock_guard lock(&g_dbx_section);
  if (!g_db) return UPNP_E_FAILED;
  sqlite3_stmt *statement = nullptr;
  int rc = sqlite3_prepare_v2(g_db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(statement, 1, text, -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) {
    // Result rows are discarded, but the statement must be stepped to its end to take full effect.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  // Read while the lock is still held, so the count cannot come from another thread's statement.
  if (rc == SQLITE_OK && changes) *changes = static_cast<int32_t>(sqlite3_changes(g_db));
  if (rc != SQLITE_OK) {
    count_busy(rc);
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_run_bound_text - SQL error: %s", sqlite3_errmsg(g_db));
  }
  sqlite3_finalize(statement);
  if (rc == SQLITE_OK) return UPNP_OK;
  if (is_io_error(rc)) io_check(rc);
  return UPNP_E_FAILED;
}

// The count only grows, so a writer notes it before a statement and compares afterwards; a higher
// number means that the failure is worth a retry.
int32_t dbx_busy_failures() noexcept { return t_busy_failures; }

// The wait doubles with each attempt: attempt 0 waits the first backoff, attempt 3 eight times
// that, and from 6 on it stays at 64 times. The lower bound also keeps the shift count from being
// negative.
void dbx_busy_backoff(int attempt) noexcept {
  if (attempt < 0) attempt = 0;
  if (attempt > 6) attempt = 6;
  Sleep(static_cast<uint32_t>(DBX_BUSY_FIRST_BACKOFF_MS) << attempt);
}

int32_t dbx_get_mem_in_use() noexcept { return static_cast<int32_t>(sqlite3_memory_used()); }

// The header and its pointers share one zeroed block, so the values start as null. With 64-bit
// pointers, three columns take sizeof(Row) plus 24 bytes.
Row *dbx_row_alloc(int32_t n) noexcept {
  if (n < 0) n = 0;
  size_t size = sizeof(Row) + static_cast<size_t>(n) * sizeof(char *);
  Row *row = static_cast<Row *>(upnp_calloc_impl(1, size));
  if (!row) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_row_alloc - out of memory");
    return nullptr;
  }
  row->count = n;
  row->value = reinterpret_cast<char **>(row + 1);
  return row;
}

// The value array lies in the same block as the row, so it is not freed on its own.
void dbx_row_free(Row *row) noexcept {
  if (!row) return;
  for (int32_t i = 0; i < row->count; ++i)
    if (row->value[i]) upnp_free_impl(row->value[i]);
  upnp_free_impl(row);
}

// Leaves an empty, reusable row set behind, so a second call finds nothing to free.
void dbx_rowset_free(RowSet *rows) noexcept {
  if (!rows) {
    DBX_INVALID("pRowSet != NULL");
    return;
  }
  for (int32_t i = 0; i < rows->count; ++i) dbx_row_free(rows->rows[i]);
  if (rows->rows) upnp_free_impl(rows->rows);
  *rows = RowSet{};
}

void dbx_set_free(Set *set) noexcept {
  if (!set) {
    DBX_INVALID("pSet != NULL");
    return;
  }
  if (set->items) upnp_free_impl(set->items);
  *set = Set{};
}

// Copies one row to the end of the list. The row is attached only when all its texts are copied,
// so on failure the count and the rows already held are unchanged.
int dbx_rowset_add_cv(RowSet *rows, int32_t count, char **values) noexcept {
  if (!rows) {
    DBX_INVALID("pRowSet != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (count <= 0) {
    DBX_INVALID("argc > 0");
    return UPNP_E_BAD_PARAM;
  }
  if (!values) {
    DBX_INVALID("argv != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (rows->count == rows->capacity) {
    int32_t capacity = rows->capacity ? rows->capacity * 2 : k_set_first_capacity;
    void *grown = upnp_realloc_impl(rows->rows, static_cast<size_t>(capacity) * sizeof(Row *));
    if (!grown) return UPNP_E_NO_MEMORY;
    rows->rows = static_cast<Row **>(grown);
    rows->capacity = capacity;
  }
  Row *row = dbx_row_alloc(count);
  if (!row) return UPNP_E_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    // An SQL NULL needs no copy, as the new row already holds null there.
    if (!values[i]) continue;
    row->value[i] = upnp_strdup_impl(values[i]);
    if (!row->value[i]) {
      dbx_row_free(row);
      return UPNP_E_NO_MEMORY;
    }
  }
  rows->rows[rows->count++] = row;
  return UPNP_OK;
}

// Columns A INTEGER and B TEXT give "CREATE TABLE IF NOT EXISTS t (A INTEGER,B TEXT);". An
// existing table is left as it is, so a column added to the list does not reach an older catalogue
// this way. The caller holds the lock.
int createTable(const dbx_column *columns, const char *table) noexcept {
  sql_builder b;
  b.add("CREATE TABLE IF NOT EXISTS ");
  b.add(table);
  b.add(" (");
  for (int i = 0; columns[i].name; ++i) {
    b.add(columns[i].name);
    b.add(" ");
    b.add(columns[i].type);
    // The closing bracket is written with the last column, so the list must have at least one.
    b.add(columns[i + 1].name ? "," : ");");
  }
  upnp_string *sql = b.finish();
  if (!sql) return UPNP_E_NO_MEMORY;
  int rc = dbx_query_nolock(sql->data, nullptr);
  upnp_string_free(sql);
  return rc;
}

// With A = 5 unquoted, B null and C = x quoted, the result is "INSERT INTO t (A,C) VALUES
// (5,'x');". A column left out gets its default from SQLite.
upnp_string *buildInsertSql(const dbx_column *columns, const char *table, const Row *row) noexcept {
  if (!row_has_values(columns, row)) return nullptr;
  sql_builder b;
  b.add("INSERT INTO ");
  b.add(table);
  b.add(" (");
  bool first = true;
  for (int32_t i = 0; columns[i].name && i < row->count; ++i) {
    if (!row->value[i]) continue;
    if (!first) b.add(",");
    b.add(columns[i].name);
    first = false;
  }
  b.add(") VALUES (");
  first = true;
  // Skips by the same test as the loop over the names, which keeps names and values paired.
  for (int32_t i = 0; columns[i].name && i < row->count; ++i) {
    if (!row->value[i]) continue;
    if (!first) b.add(",");
    b.add_value(row->value[i], columns[i].quoted != 0);
    first = false;
  }
  b.add(");");
  return b.finish();
}

// The text counterpart of dbx__update_bound, with the values written into the statement. Null
// means nothing to set, a missing key or no memory.
upnp_string *buildUpdateSql(const dbx_column *columns, const char *table, const Row *row, const char *key_column,
                            const char *key_value) noexcept {
  if (!row_has_values(columns, row) || !key_column || !key_value) return nullptr;
  sql_builder b;
  b.add("UPDATE ");
  b.add(table);
  b.add(" SET ");
  bool first = true;
  for (int32_t i = 0; columns[i].name && i < row->count; ++i) {
    if (!row->value[i]) continue;
    if (!first) b.add(",");
    b.add(columns[i].name);
    b.add("=");
    b.add_value(row->value[i], columns[i].quoted != 0);
    first = false;
  }
  b.add(" WHERE ");
  b.add(key_column);
  b.add("=");
  // The key is always quoted. Against a column declared INTEGER, SQLite converts '42' to a number
  // before comparing, so numeric keys still match.
  b.add_value(key_value, true);
  b.add(";");
  return b.finish();
}

// Lists the columns in table order, so value[i] of a resulting row belongs to columns[i].
upnp_string *buildSelectSql(const dbx_column *columns, const char *table, const char *key_column,
                            const char *key_value) noexcept {
  if (!columns || !columns[0].name || !key_column || !key_value) return nullptr;
  sql_builder b;
  b.add("SELECT ");
  for (int i = 0; columns[i].name; ++i) {
    if (i) b.add(",");
    b.add(columns[i].name);
  }
  b.add(" FROM ");
  b.add(table);
  b.add(" WHERE ");
  b.add(key_column);
  b.add("=");
  b.add_value(key_value, true);
  return b.finish();
}

// Doubles each single quote but does not add the outer ones. The caller frees the result with
// upnp_free_impl.
char *dbx_escape(const char *text) noexcept {
  if (!text) return nullptr;
  size_t quotes = 0;
  size_t length = 0;
  for (const char *c = text; *c; ++c, ++length)
    if (*c == '\'') ++quotes;
  // For it's that is 4 characters, 1 extra quote and the terminator, 6 bytes in all.
  char *escaped = static_cast<char *>(upnp_malloc_impl(length + quotes + 1));
  if (!escaped) return nullptr;
  char *out = escaped;
  for (const char *c = text; *c; ++c) {
    *out++ = *c;
    if (*c == '\'') *out++ = '\'';
  }
  *out = '\0';
  return escaped;
}
