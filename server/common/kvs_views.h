#pragma once

// The view trees: the ContentDirectory hierarchy that clients browse. The
// containers live only in memory; at every start they are created empty and
// every stored item is placed again by the rules of the view definitions
// (resources/views). A container holds the numbers of its child containers
// and the record numbers of its items, both kept in sort order; item
// metadata lives once, in the object cache.
//
// Object ids: "0" the root; parent id, '$', container number for a
// container (0$1$7); main container id, 'I', record for an item in the
// all-items container of its class (0$1$7I1234); container id, 'R', record
// for a reference (0$1$10$52R1234); container id, 'P', position, 'R',
// record for a playlist entry (0$38$60P2R1234).
//
// Named views (simpledefault, advanceddefault, ipodlike, classified) hide
// child containers of the top containers from the clients that use them.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "upnp_thread.h"

struct db_object;
struct upnp_string;

// Longest object id, NUL included.
constexpr size_t VIEWS_OBJECT_ID_SIZE = 128;
// Persistent containers: numbers 0 to 39 are fixed by the index table.
constexpr uint32_t VIEWS_PERSISTENT_COUNT = 40;
// Highest container number under which a named view may filter.
constexpr uint32_t VIEWS_MAX_FILTERED_PARENT = 6;

// Guards the view trees, the object cache and the string pool for every
// reader and writer (recursive). Code that holds it may take the database
// lock, never the reverse.
extern CriticalSection g_views_section;
// Guards the sort of a container's lists; taken inside g_views_section.
extern CriticalSection g_views_section_sort;

// The names of the views that the autotree setting values 1, 3 and 2 choose.
extern const char g_strTreeSimpleView[];
extern const char g_strTreeEnhancedView[];
extern const char g_strTreeIPodView[];
// The object id of video/classified (owned by the persistent id table), or
// null when the view definitions lack it.
extern const char *g_strClassifiedID;

// ---- lifecycle ----

// Reads the view files, creates the 40 persistent containers and the object
// cache. Returns 0. Halts the server when the view definitions are missing.
int views_init() noexcept;

// Frees every container, the view files, the persistent ids and the object
// cache. Returns 0.
int views_release() noexcept;

// Reads the view files from folder instead of resources/views below the
// program directory; null restores the default. For tests and tools.
void views_set_directory(const char *folder) noexcept;

// ---- changes ----

// Places a new or changed item (old is the stored version before the change,
// or null). Returns 0, or 14 when a given object has no dc:title.
int views_add_or_update_object(db_object *object, db_object *old) noexcept;

// Takes an item out of the views. Returns 0, or 14 without dc:title.
int views_remove_object(db_object *object) noexcept;

// Opens a placement batch: takes the views lock for the calling thread and
// holds it until the matching views_end_batch (batches nest). Inside a
// batch an item placed into a container is appended to its list, and each
// container touched is sorted once when the outermost batch ends, which
// reads every sort value once instead of at each step of a binary search
// per item. Browse waits for the batch, so it never sees a list unsorted.
void views_begin_batch() noexcept;

// Ends a batch; the outermost one sorts the containers it touched (the
// order is the one single placements give, ties in placement order) and
// lets go of the views lock.
void views_end_batch() noexcept;

// Sorts a container's lists by the criteria before a Browse ("" or "*..."
// means the container's own order). Playlist containers keep their order.
void views_set_sort(const db_object *container, const char *sort_criteria) noexcept;

// ---- reading ----

// The object of an id in a named view (a new object the caller releases),
// or null when the servers do not run or there is none.
[[nodiscard]] db_object *views_read_object(const char *view_name, const char *object_id) noexcept;

// The child at index of a container object (null: the root): the visible
// child containers first, then the items. A new object, or null.
[[nodiscard]] db_object *views_read_child(const char *view_name, const db_object *container,
                                          uint32_t index) noexcept;

// Reads up to count children from index first into out, all under one hold
// of the views lock, so that a listing does not take it once per child.
// Stops before the first child that cannot be read, without reporting it
// (views_read_child on that index does). Returns the number read; the caller
// releases each object.
[[nodiscard]] size_t views_read_children(const char *view_name, const db_object *container, uint32_t first,
                                         size_t count, db_object **out) noexcept;

// A number that changes with every change of the views' items and
// containers (not with a new sort order); a rendering of objects read from
// the views is current while it stays the same.
uint32_t views_generation() noexcept;

// The id of a child and whether it is a container.
struct views_child_ref {
  char id[VIEWS_OBJECT_ID_SIZE];
  bool is_container;
};

// Reads the ids of up to count children from index first into out, under
// one hold of the views lock and without building the objects: the ids
// views_read_child would give them. Stops before the first child that
// cannot be read; returns the number read.
[[nodiscard]] size_t views_read_child_refs(const char *view_name, const db_object *container, uint32_t first,
                                           size_t count, views_child_ref *out) noexcept;

// The index of the first of the count first children (in the current
// order) whose dc:title is absent or not below text, compared with
// upnp_utf8_stricmp; count when there is none; -1 when a child cannot be
// read. Reads only the titles, under one hold of the views lock.
int32_t views_find_child_by_title(const char *view_name, const db_object *container, int32_t count,
                                  const char *text) noexcept;

// The record or container number of an id: after the last R, else the last
// I, else the last $, else the whole text; 0 for null.
uint32_t views_id_to_record(const char *object_id) noexcept;

// The ContainerUpdateIDs value ("id,updateID" pairs, children before their
// parent) of the containers whose lists changed after the previous call
// (the first call: after views_init), stamping each with update_id; null
// when none changed. Changes are counted, not timed, so two changes within
// one second are both reported, each once; since (the time of the previous
// event) is not needed for that. The caller frees it (upnp_string_free).
[[nodiscard]] upnp_string *views_collect_container_update_ids(time_t since, uint32_t update_id) noexcept;

// The names of all views but "classified", joined by ",", as a new text the
// caller frees (upnp_free_impl); null when there is none.
[[nodiscard]] char *views_get_available_view_names() noexcept;

// 1 when a view of exactly that name exists, else 0.
int views_view_exists(const char *name) noexcept;

// The name of the first view (owned by the list). Without any view the
// server halts.
const char *views_get_default_view_name() noexcept;

// The cached object of an item record (a new object), or null.
[[nodiscard]] db_object *upnp_database_views_get_object_by_index(int32_t record) noexcept;

// ---- container primitives of the placement passes ----
// They run inside g_views_section, which the passes hold.

// What gives a persistent container its properties when they are the same
// for every item: the rule (an address that stands for it while the views
// live) and the restricted text it was given. A null rule: the properties
// depend on the item.
struct views_dress_key {
  const void *rule;
  const char *restricted;
};

// Finds (with create: makes) the view container that a container object
// stands for under parent, links it into the parent's child list and
// returns the object with its id set (possibly a new head), or null.
// *found is 1 when it was already linked under the parent. A persistent
// container that takes the object's properties remembers dress (null: the
// properties depend on the item) for views_find_persistent_container.
[[nodiscard]] db_object *views_update_container(db_object *container, const db_object *parent,
                                                const char *sort_criteria, int create, int *found,
                                                const char *persistent_name, uint32_t max_items,
                                                const views_dress_key *dress) noexcept;

// The number of the child container of parent titled title when it is
// linked there already, which views_update_container would find without
// changing it (it takes max_items when not 0); 0 when there is none. Lets
// a pass find a container before it builds the object of one.
uint32_t views_find_child_container(const db_object *parent, const char *title, uint32_t max_items) noexcept;

// The number of the persistent container of persistent_name when it is
// linked under parent and its properties were last given under the same
// dress key: views_update_container would then store nothing new, and only
// its order (the top containers follow sort_criteria) and max_items (when
// not 0) are set here. 0 otherwise.
uint32_t views_find_persistent_container(const db_object *parent, const char *persistent_name,
                                         const char *sort_criteria, uint32_t max_items,
                                         const views_dress_key &dress) noexcept;

// Adds an item's record to the container's item list (no duplicates).
void views_update_referenceid(const db_object *item, const db_object *container) noexcept;

// Removes an item's record from the container's item list.
void views_remove_referenceid(const db_object *item, const db_object *container) noexcept;

// Unlinks a container that holds nothing any more from parent and frees it
// when it is dynamic.
void views_remove_empty_container(const db_object *container, const db_object *parent) noexcept;

// ---- view definitions ----

// Reads every view file; builds the navigation tree, the named views and
// their group nodes; registers the persistent ids. Returns 0, or 14 (after
// the critical halt was requested) without view definitions.
int upnp_database_view_files_init() noexcept;

// Frees everything the view files gave.
void upnp_database_view_files_release() noexcept;

// Runs the removal pass for old and the placement pass for object over the
// navigation tree; the caller holds g_views_section.
void upnp_database_update_views(const db_object *object, const db_object *old) noexcept;

// Adds the container number of object_id to the group node of group_id.
void upnp_database_view_add_group_member(const char *group_id, const char *object_id) noexcept;

// ---- persistent container ids ----

// The number text of the index-table row of name (case-insensitive), or
// null.
const char *upnp_database_get_index_id(const char *name) noexcept;

// Stores copies of name and id at the number of the name's row.
void upnp_database_add_persistant_id(const char *name, const char *object_id) noexcept;

// Reports every row of the index table whose number is not its position.
void upnp_database_check_index_table() noexcept;

// The object id of a persistent container (owned by the table), or null.
const char *upnp_database_get_persistant_id(const char *name) noexcept;

// The id of the all-items container of an item class (music/all,
// picture/all, video/all), the root's for any other class, null for null.
const char *upnp_database_get_main_container_id(const char *item_class) noexcept;

// The view id for a requested object id: persistent names and legacy ids
// mapped, "0" to the music container for music-only clients; the id itself
// or a text owned by the persistent id table; null when it maps to nothing.
const char *upnp_database_map_object_id(const char *object_id, int music_client) noexcept;

// ---- comparators of media objects ----

// -1, 0 or 1 on one property: an absent (or deleted) value sorts first,
// track numbers compare as numbers, other texts with case and accents
// folded.
int database_compare_generic(const db_object *a, const db_object *b, int property) noexcept;

// -1, 0 or 1 under a sort criteria ("+upnp:originalTrackNumber,+dc:title"
// when null); containers sort before items; title_last breaks ties by
// title.
int upnp_database_compare(const db_object *a, const db_object *b, const char *sort_criteria,
                          int title_last) noexcept;

// Most terms the sort criteria of a request may hold.
constexpr uint32_t VIEWS_SORT_MAX_TERMS = 16;

// A sort criteria read once, for sorting many objects by it: each term is a
// property (0 for a name the table does not know) or the shuffle, with its
// direction (1 up, -1 down).
struct views_sort_term {
  int32_t property;
  int32_t sign;
  int32_t shuffle;
};
struct views_sort_order {
  uint32_t count;
  views_sort_term terms[VIEWS_SORT_MAX_TERMS];
};

// Reads a sort criteria ("+dc:title,-dc:date"; blanks around a term and
// empty terms are passed over, a term without a sign sorts up) into order.
// With strict set, as for a request, false for a term no property is
// named by, a term named twice, or more than VIEWS_SORT_MAX_TERMS terms;
// reading stops at the first of them, so its cost is bounded by the
// terms it accepts, whatever the text's length. Without strict, unknown
// terms are kept (they compare equal) and terms past the room dropped.
bool views_parse_sort_order(const char *criteria, bool strict, views_sort_order *order) noexcept;

// upnp_database_compare under an order read by views_parse_sort_order.
int upnp_database_compare_order(const db_object *a, const db_object *b, const views_sort_order *order,
                                int title_last) noexcept;

// -1, 0 or 1 on dc:title, the translated "allname" title first.
int upnp_database_compare_title(const db_object *a, const db_object *b) noexcept;

// 1 when both objects have the same number of nodes and every property of
// b's nodes compares equal in both; 0 otherwise and when either is null.
int upnp_database_compare_is_equal(const db_object *a, const db_object *b) noexcept;
