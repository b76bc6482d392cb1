#pragma once

// Shared between the files of the view engine: the persistent ids, the view
// definitions and the container trees.

#include <cstdint>
#include <string>
#include <vector>

struct db_object;
struct upnp_xml_node;

// One rule of the navigation tree, read once from a `container` element of
// the view definitions.
struct view_rule {
  const upnp_xml_node *node;
  const char *id;          // persistent container name, or null
  const char *name;        // translation key of a fixed title, or null
  const char *create_class;
  const char *sort;        // sortcriteria, or null
  const char *track;       // upnp:originalTrackNumber text, or null
  const char *cls;         // class attribute, or null
  const char *restricted;  // restricted attribute, or null
  const char *groupid;
  bool albumart;
  uint32_t max_items;
  int filteron;       // property a named rule needs, 0 for none
  int buildon;        // property of a value rule (33 for day, month, year)
  int date_part;      // 0 none, 1 day, 2 month, 3 year
  int32_t n, m;       // [N] and [N:M] of buildon
  std::vector<std::pair<int, std::string>> flags;
  std::string title;  // translation of name, filled on first use
  bool title_read;
  std::vector<view_rule *> children;
  view_rule *next;
};

// One named view: the child containers and group ids it shows under each
// top container.
struct view_filter {
  std::string name;
  std::string path;
  upnp_xml_node *tree;
  std::vector<uint32_t> allowed[7];
  std::vector<std::string> groups[7];
  view_filter *next;
};

// The containers that a view shows by one group id.
struct filtered_group_node {
  std::string id;
  std::vector<uint32_t> members;
};

extern view_filter *g_Views;
extern std::vector<filtered_group_node> g_filteredGroupNodes;
extern uint32_t g_nMaxFilteredParentNode;

// Persistent ids.
const char *views__persistent_name(uint32_t number) noexcept;
const char *views__persistent_registered_name(uint32_t number) noexcept;
// The object id registered for a persistent container number (owned by the
// table), or null.
const char *views__persistent_id(uint32_t number) noexcept;
void views__persistent_ids_release() noexcept;

// The named view of that name, or null.
const view_filter *views__find_view(const char *name) noexcept;

// The container number of an object id: the digits after its last '$' (the
// whole text without one), read up to the first non-digit.
uint32_t views__container_number(const char *object_id) noexcept;

// Registers the persistent ids below a navtree or container list.
void upnp_database_create_persistant_array(const upnp_xml_node *element, const char *parent_id) noexcept;
// Reads a named view's filters from an element list for a parent number.
void addFilteredGroupNode(const upnp_xml_node *element, view_filter *view, uint32_t parent) noexcept;

// The container object a rule makes for an item at value level `level` and
// keyword index `keyword`, or null; *property gets the property the rule is
// built on. Without parent_id only the property (and the properties a
// plain value or playlist rule carries) comes back.
[[nodiscard]] db_object *upnp_database_view_create_containers(view_rule *rule, const char *parent_id,
                                                              const db_object *item, const db_object *parent,
                                                              int16_t *property, int level, int keyword) noexcept;

// Nonzero when the change from old to object can move the item under rule.
int view_node_is_affected(view_rule *rule, const db_object *object, const db_object *old, const char *parent_sort,
                          int top) noexcept;

const char *views__navtree_sort() noexcept;

// A random key fixed for each value as long as the shuffle order lasts.
uint32_t views__shuffle_key(uint32_t value) noexcept;
void views__new_shuffle() noexcept;
