#pragma once

// The Keyword table of the catalogue: one row per entry of an item's
// comma-separated keywords, so that searches can compare single keywords
// (without regard to case, by the column's collation). The item write path
// replaces an item's rows whenever its keywords change.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failed statement.

#include <cstdint>

// Creates the Keyword table with its index by item. Returns 0 or 14.
// Called by dbx_modules_init with the lock held.
[[nodiscard]] int dbx_keyword_init() noexcept;

// Adds one keyword row for the item record; the keyword is stored as it is
// (no trimming, an empty keyword gives an empty value).
int dbx_keyword_add(const char *keyword, int32_t record) noexcept;

// Deletes every keyword row of the item record.
int dbx_keyword_delete(int32_t record) noexcept;

// Splits text at every ',' into a new array of new texts (accounting
// allocator) and stores their number in *count. An empty text gives one
// empty piece. Null when memory runs out for the working copy or the array;
// when a piece cannot be copied the array ends before it. The caller frees
// each piece and the array (dbx_csv_free does both).
[[nodiscard]] char **dbx_csv_split(const char *text, int32_t *count) noexcept;

// Frees count pieces of a split and the array; null is ignored.
void dbx_csv_free(char **pieces, int32_t count) noexcept;
