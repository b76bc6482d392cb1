#pragma once

// Selecting items straight from the catalogue with a criteria in the UPnP
// search syntax and a UPnP sort criteria: the criteria is read into a tree
// (dbx_criteria.h) and one SELECT over the Item table is built from it.
// Property names reach the statement only as the column texts of the two
// tables below, operators only from a fixed list, and every value only
// between apostrophes with its apostrophes doubled, so no criteria can
// change what the statement does. Used by callers inside the server (the
// removal of online feed items, for one); any thread may search.

#include <cstddef>
#include <cstdint>

// One row of the name tables: the SQL text a UPnP name stands for.
struct dbx_search_pair {
  const char *sql;
  const char *upnp;
};

constexpr size_t DBX_SEARCH_PAIRS = 40;
constexpr size_t DBX_SORT_PAIRS = 21;

// Criteria names (UPnP names, and the Item column names themselves, which
// callers inside the server write) and the column or expression each
// compares.
extern const dbx_search_pair pair_search[DBX_SEARCH_PAIRS];
// Sort names (without their sign) and the ORDER BY term each stands for;
// the sign gives "asc" or "desc".
extern const dbx_search_pair pair_sort[DBX_SORT_PAIRS];

// Selects the items that match search in the order of sort (null or empty:
// the database's order), at most limit of them when limit is above 0. With
// items given, *items receives a new array (upnp_free_impl) of the record
// numbers and *count their number; with items null only *count is set, to
// the number of matches. Results: 0; 2 for a null search or count; 8 for
// memory; 14 when the criteria or sort cannot be read, names a property
// without a column, uses "has" on anything but qh:avKeywords, or the
// statement fails. On failure *items and *count keep what they held.
int dbx_search_items_impl(const char *search, const char *sort, int limit, int32_t **items,
                          uint32_t *count) noexcept;

// The exported entry; the same as dbx_search_items_impl.
int dbx_search_items_limited(const char *search, const char *sort, int limit, int32_t **items,
                             uint32_t *count) noexcept;

// The statement dbx_search_items_impl would run, as a new text
// (upnp_free_impl) in *sql; the same results. For tests and tools.
int dbx_search_build_sql(const char *search, const char *sort, int limit, int count_only, char **sql) noexcept;
