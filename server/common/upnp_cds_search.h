#pragma once

// The ContentDirectory action Search and the capability answers. Search
// reads the client's criteria once into a tree (a criteria the grammar
// rejects, or that names a property the evaluator does not know, is
// refused with 708 before anything is sent), picks a flat start container
// for the usual searches by class, walks the view tree depth first testing
// every object, and answers the matches as DIDL-Lite in the Browse answer
// frame, whole or chunked, within a time budget and, for clients that
// declare a DLNA level, a size limit. With a SortCriteria the matches are
// gathered and ordered before the requested page is answered. It runs on
// many connection threads at once.

#include <cstdint>

#include "dbx_criteria.h"

struct HTTP_request;
struct db_object;

// Longest time one search walks the tree; it then answers what it found.
constexpr int32_t UPNP_CDS_SEARCH_BUDGET_S = 26;

// The Search answer heads (with and without the dlna declaration) and
// trailer (NumberReturned, TotalMatches, UpdateID).
extern const char *const g_strCdsSearchHead;
extern const char *const g_strCdsSearchIdOnlyHead;
extern const char g_strCdsSearchTrailer[];

// The fixed SearchCaps list.
extern const char g_strCdsSearchCaps[];

// ---- Criteria evaluator ----

// 1 when object matches criteria (entity-decoded text), 0 when not (also
// for a null object or an empty criteria), -1 when the criteria cannot be
// read or names a property outside the evaluator's table, -2 without
// memory. "*" matches everything.
int item_meets_search_criteria(const db_object *object, const char *criteria) noexcept;

// Looks every property name of a read criteria up in the evaluator's table
// and notes the row in the node. 0, or -1 when a name is unknown.
int upnp_cds_criteria_prepare(dbx_criteria_node *tree) noexcept;

// 1 when object matches a prepared criteria, else 0.
int upnp_cds_criteria_match(const db_object *object, const dbx_criteria_node &tree) noexcept;

// ---- Actions ----

// Search: sends the answer or fault; returns 0 when it went out, non-zero
// when a send failed. search_criteria is the argument as the XML reader
// decoded it; clauses the walk ignores are cut out of it in place.
int upnp_cds_search(HTTP_request *request, const char *container_id, char *search_criteria, const char *filter,
                    int32_t starting_index, int32_t requested_count, const char *sort_criteria) noexcept;

// GetSearchCapabilities and GetSortCapabilities.
int upnp_cds_get_search_capabilities(HTTP_request *request) noexcept;
int upnp_cds_get_sort_capabilities(HTTP_request *request) noexcept;

// ---- Lookups ----

// The first child, in view order, of the container parent_id (mapped like
// a client's id) in view whose property equals value without regard to
// ASCII case; a new object the caller releases, or null when an argument
// is missing, the container is not found or no child matches.
[[nodiscard]] db_object *upnp_database_find_child(const char *parent_id, const char *value, int property,
                                                  const char *view) noexcept;

// For tests: the walk's time budget in milliseconds (0 stops every walk at
// once, a negative value restores the default).
void upnp_cds_search_set_budget_ms(int32_t milliseconds) noexcept;
