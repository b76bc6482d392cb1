#pragma once

// Helpers shared by the files of the database adapter.

#include <cstddef>
#include <cstdint>
#include <iterator>

struct Row;
struct dbx_column;
struct db_object;
struct upnp_string;

// The failure lines of the database code: written whatever the log mode,
// naming the failed call or condition, the module's source path without
// extension, the function and the line.
void dbx__log_failed(const char *what, const char *source, const char *function, int line) noexcept;
void dbx__log_invalid(const char *what, const char *source, const char *function, int line) noexcept;
void dbx__log_no_memory(const char *what, const char *source, const char *function, int line) noexcept;

// Each file defines k_source before it uses these.
#define DBX_FAILED(what) dbx__log_failed((what), k_source, __func__, __LINE__)
#define DBX_INVALID(what) dbx__log_invalid((what), k_source, __func__, __LINE__)
#define DBX_NO_MEMORY(what) dbx__log_no_memory((what), k_source, __func__, __LINE__)

// A text argument escaped for a quoted literal: a new text, or null with
// *rc 2 (missing, logged as missing) or 8 (no memory, logged as no_memory).
[[nodiscard]] char *dbx__escape_argument(const char *text, const char *missing, const char *no_memory, int *rc,
                                         const char *source, const char *function, int line) noexcept;
#define DBX_ESCAPE_ARGUMENT(text, missing, no_memory, rc) \
  dbx__escape_argument((text), (missing), (no_memory), (rc), k_source, __func__, __LINE__)

// One table of a module's set-up: its columns, name and the text naming the
// call in the failure line.
struct dbx_table_setup {
  const dbx_column *columns;
  const char *name;
  const char *call;
};

// Creates the tables, then the indexes, without the lock (dbx_init holds
// it); the first failure is logged and gives 14.
int dbx__create_tables(const dbx_table_setup *tables, size_t table_count, const char *const *indexes,
                       size_t index_count, const char *source, const char *function, int line) noexcept;
#define DBX_CREATE_TABLES(tables, indexes) \
  dbx__create_tables((tables), std::size(tables), (indexes), std::size(indexes), k_source, __func__, __LINE__)

// Formats a statement into a new string; null without memory.
[[nodiscard]] upnp_string *dbx__sql(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Returns a new text of the decimal number (accounting allocator), or null.
[[nodiscard]] char *dbx__number_text(int64_t number) noexcept;

// Reads a column text as a decimal number; null reads as 0.
int64_t dbx__column_number(const char *text) noexcept;

// The object read from a column's text form, or null for a null or empty
// column.
[[nodiscard]] db_object *dbx__parse_column(const char *text) noexcept;

// Runs sql, a constant text with one "?" that value is bound to as text,
// and gives the first row of its result as *row (null when there is none;
// the caller frees it with dbx_row_free). The statement is prepared once
// and kept while the connection is open. 0, 2 or 14.
int dbx__query_row_bound(const char *sql, const char *value, Row **row) noexcept;
// The same statement, but the first row (if any) is handed to read with
// the statement's own texts, valid only during the call: a reader that
// copies what it keeps saves the copy of every column. 0, 2 or 14.
int dbx__read_row_bound(const char *sql, const char *value, void (*read)(const Row *row, void *context),
                        void *context) noexcept;
// Runs sql, a constant text without values (BEGIN, COMMIT), prepared once
// and kept as above: a walk that reads its rows a few dozen at a time opens
// and ends hundreds of read transactions. 0, 2 or 14.
int dbx__run_kept(const char *sql) noexcept;
// Updates the row of key_column = key_value with the row's non-null
// values, as buildUpdateSql's statement does, but with every value bound to
// a statement kept prepared by its column list. 0, 8 when nothing is to be
// set, or 14.
int dbx__update_bound(const dbx_column *columns, const char *table, const Row *row, const char *key_column,
                      const char *key_value) noexcept;
// Runs a statement that must not fail silently when it cannot be built:
// 8 when sql is null, else the result of dbx_query1.
int dbx__run(upnp_string *sql) noexcept;

// Removes every node of id, deleted markers included; returns the new head.
[[nodiscard]] db_object *dbx__remove_all(db_object *object, int id) noexcept;

// Stores a copy of the object's text form in a row slot; a null object
// leaves the slot empty. False without memory.
bool dbx__fill_text_form(Row *row, int32_t column, const db_object *object) noexcept;
