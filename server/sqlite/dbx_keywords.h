#pragma once

// The Keyword table of the catalogue. For now its creation; the keyword
// rows join with the item write path.

// Creates the Keyword table with its index by item. Returns 0 or 14.
// Called by dbx_modules_init with the lock held.
[[nodiscard]] int dbx_keyword_init() noexcept;
