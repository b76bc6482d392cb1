#pragma once

// Rendered DIDL-Lite of items, kept so that a client paging through a
// folder, or a second client of the same kind, gets an item's element
// without rendering it anew. An item's element depends on the item, the
// client's profile, the Filter, the address the request came to and the
// settings; the cache keeps one table per such rendering context and
// forgets everything as soon as the views or the settings change (their
// generation numbers), so what it hands out is always what rendering would
// write now.
//
// The tables are bounded together by UPNP_CDS_RENDER_CACHE_BYTES; reaching
// the bound starts the cache over. All calls are thread-safe.

#include <cstddef>
#include <cstdint>

struct HTTP_request;
struct upnp_string;

// Bytes of rendered text (with their ids) the cache keeps at most.
constexpr size_t UPNP_CDS_RENDER_CACHE_BYTES = 1024 * 1024;

// One rendering context as found for a request; stale once the cache
// starts over.
struct cds_render_context {
  uint32_t epoch;
  uint32_t index;  // 0: no caching for this request
};

// The context of request and filter; index 0 when nothing may be cached
// (background results are switched on: their rows change outside the
// views).
cds_render_context upnp_cds_render_cache_context(const HTTP_request *request, const char *filter) noexcept;

// Appends the kept element of the item with this id to *answer and returns
// 1; 0 when none is kept (*answer unchanged) or memory ran out (*answer
// then null, freed).
int upnp_cds_render_cache_append(const cds_render_context &context, const char *id, upnp_string **answer) noexcept;

// Keeps the element text[0, length) of the item with this id, unless the
// views or settings changed since the context was found.
void upnp_cds_render_cache_store(const cds_render_context &context, const char *id, const char *text,
                                 size_t length) noexcept;

// Forgets everything (tests, stop).
void upnp_cds_render_cache_clear() noexcept;

// Number of kept elements and the bytes they take.
size_t upnp_cds_render_cache_count() noexcept;
size_t upnp_cds_render_cache_bytes() noexcept;
