#pragma once

#include <cstdint>

#include "upnp_thread.h"

// The view trees and the object cache. For now stand-ins that keep their
// place in the start-up and stop order and take the item write path's
// calls without placing anything; the view engine replaces them.

struct db_object;

// Guards the view trees, the object cache and the string pool for every
// reader and writer. Code that holds it may take the database lock, never
// the reverse.
extern CriticalSection g_views_section;

void views_init() noexcept;
void views_release() noexcept;

// Places a new or changed item (old is the stored version before the change,
// or null). Returns 0, or 14 when a given object has no dc:title.
int views_add_or_update_object(db_object *object, db_object *old) noexcept;

// Takes an item out of the views. Returns 0, or 14 without dc:title.
int views_remove_object(db_object *object) noexcept;

// The object of an id in a named view (a new object the caller releases),
// or null. The stand-in knows no object.
[[nodiscard]] db_object *views_read_object(const char *view_name, const char *object_id) noexcept;

// The view id for a requested object id: the id itself or a text owned by
// the persistent id table. The stand-in returns the id itself.
const char *upnp_database_map_object_id(const char *object_id, int music_client) noexcept;

// -1, 0 or 1 on one property of two objects: an absent (or deleted) value
// sorts first, track numbers compare as numbers, other texts with case and
// accents folded.
int database_compare_generic(const db_object *a, const db_object *b, int property) noexcept;

// 1 when both objects have the same number of nodes and every property of
// b's nodes compares equal in both; 0 otherwise and when either is null.
int upnp_database_compare_is_equal(const db_object *a, const db_object *b) noexcept;

// ---- Reads of the view trees used by the ContentDirectory ----
//
// Stand-ins until the view engine lands: no child, no cached object, no
// persistent container, and no classified container yet.

// The object id of the parental-lock container, null until the views are
// built.
extern const char *g_strClassifiedID;

// The child at a position of a container object (child containers first,
// then items) as a new object the caller releases, or null.
[[nodiscard]] db_object *views_read_child(const char *view_name, const db_object *container, uint32_t index) noexcept;

// Orders a container's children for the listing that follows.
void views_set_sort(const db_object *container, const char *sort_criteria) noexcept;

// The record or container number of an id: the number after the last "R",
// else after the last "I", else after the last "$", else of the whole text;
// 0 for null.
uint32_t views_id_to_record(const char *object_id) noexcept;

// The cached object of an item record as a new object the caller releases,
// or null; taken under g_views_section.
[[nodiscard]] db_object *upnp_database_views_get_object_by_index(int32_t record) noexcept;

// The object cache's entry of a record as a new object, or null. Callers
// hold g_views_section.
[[nodiscard]] db_object *upnp_database_object_cache_get_by_index(uint32_t record) noexcept;

// The id of a persistent container by name ("music", "picture", ...),
// owned by the id table; null when none.
const char *upnp_database_get_persistant_id(const char *name) noexcept;
