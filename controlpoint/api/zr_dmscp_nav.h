#pragma once

// Walking through the media servers of a server context: from the server
// list into a server's containers and back, to an entry by index, into a
// search, and the questions about the place (index, count, depth, title,
// container or not). The calls change the context's stack of browse levels
// and leave the fetching of children to the page cache (zr_dmscp.h).
//
// Every call logs its entry, checks its arguments, starts the library when
// needed (11 when it cannot run) and holds the context's lock for its whole
// run (1 when the context does not exist). Results are upnp_client_result
// codes plus the ContentDirectory codes a server answers (701, 710, ...).

#include <cstddef>
#include <cstdint>

int32_t zr_dmscp_go_home(uint32_t context) noexcept;
int32_t zr_dmscp_go_parent(uint32_t context) noexcept;
int32_t zr_dmscp_go_directory(uint32_t context) noexcept;
int32_t zr_dmscp_go_index(uint32_t context, uint32_t index) noexcept;

int32_t zr_dmscp_get_index(uint32_t context, uint32_t *index) noexcept;
int32_t zr_dmscp_get_count(uint32_t context, uint32_t *count) noexcept;
// The number of levels minus 1: 0 at the server list.
int32_t zr_dmscp_get_level(uint32_t context, int32_t *level) noexcept;
int32_t zr_dmscp_get_levelname(uint32_t context, size_t size, char *name) noexcept;
int32_t zr_dmscp_is_directory(uint32_t context, int32_t *is_directory) noexcept;

// Searches within the selected container (the whole server when an item
// or a server is selected) and shows the results as a "Search Results"
// level; 9 and no new level when nothing matched.
int32_t zr_dmscp_search(uint32_t context, const char *criteria) noexcept;

int32_t zr_dmscp_get_sort_capabilities(uint32_t context, size_t size, char *out) noexcept;
int32_t zr_dmscp_get_search_capabilities(uint32_t context, size_t size, char *out) noexcept;
// The SortCriteria of every later browse and search; null or "" clears it.
int32_t zr_dmscp_set_sort_option(uint32_t context, const char *option) noexcept;
