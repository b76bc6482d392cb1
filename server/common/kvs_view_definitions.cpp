// View definitions: the navigation tree whose container rules place every
// item (genre, letter group of the artist, album, folder levels, year and
// month of a photo ...), the named views that hide top-level children from
// some clients, the two passes that put an item into the view trees and
// take it out again, and the comparators of media objects.

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_object.h"
#include "kvs_views.h"
#include "kvs_views_int.h"
#include "upnp_charset.h"
#include "upnp_database_locations.h"
#include "upnp_database_object_cache.h"
#include "upnp_eventing.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_xml.h"

view_filter *g_Views = nullptr;
std::vector<filtered_group_node> g_filteredGroupNodes;
uint32_t g_nMaxFilteredParentNode = 0;
const char *g_strClassifiedID = nullptr;

namespace {

constexpr size_t k_max_allowed = 40;
constexpr size_t k_max_groups_per_parent = 19;
constexpr size_t k_max_group_nodes = 20;
constexpr size_t k_max_group_members = 19;
const char k_default_criteria[] = "+upnp:originalTrackNumber,+dc:title";

struct master_view {
  std::string name;
  std::string path;
  upnp_xml_node *tree = nullptr;
};

master_view g_MasterView;
std::vector<view_rule *> g_rules;  // owns every rule
view_rule *g_navtree = nullptr;
const char *g_navtree_sort = nullptr;
std::string g_views_dir;
uint32_t g_shuffle_seed = 0x9e3779b9u;

bool server_running() { return g_server_running.load() == 1; }

// Set once the current update has marked the content changed, so that the
// eventing lock is taken once per update rather than once per rule.
bool g_marked_changed = false;

void mark_changed() {
  if (g_marked_changed) return;
  upnp_eventing_set_system_changed(1);
  g_marked_changed = true;
}

bool is_named(const upnp_xml_node *node, const char *name) {
  return node && node->name && strcmp(node->name, name) == 0;
}

const char *attr(const upnp_xml_node *node, const char *name) { return upnp_xml_find_attribute_value(node, name); }

// ---- reading the rules ----

view_rule *read_rules(const upnp_xml_node *element);

view_rule *read_rule(const upnp_xml_node *node) {
  auto *rule = new (std::nothrow) view_rule();
  if (!rule) return nullptr;
  g_rules.push_back(rule);
  rule->node = node;
  rule->id = attr(node, "id");
  rule->name = attr(node, "name");
  rule->create_class = attr(node, "createClass");
  rule->sort = attr(node, "sortcriteria");
  rule->track = attr(node, "upnp:originalTrackNumber");
  rule->cls = attr(node, "class");
  rule->restricted = attr(node, "restricted");
  rule->groupid = attr(node, "groupid");
  rule->albumart = attr(node, "albumart") != nullptr;
  const char *max = attr(node, "maxitems");
  rule->max_items = max ? static_cast<uint32_t>(strtoul(max, nullptr, 10)) : 0;
  rule->filteron = rule->name ? db_upnp_string_to_property(attr(node, "filteron")) : 0;
  if (!rule->name) {
    std::string buildon = attr(node, "buildon") ? attr(node, "buildon") : "";
    size_t bracket = buildon.find('[');
    if (bracket != std::string::npos) {
      const char *range = buildon.c_str() + bracket + 1;
      rule->n = static_cast<int32_t>(strtol(range, nullptr, 10));
      const char *colon = strchr(range, ':');
      if (colon) rule->m = static_cast<int32_t>(strtol(colon + 1, nullptr, 10));
      buildon.resize(bracket);
    }
    static const char *const k_parts[] = {"qh:day", "qh:month", "qh:year"};
    for (int i = 0; i < 3; ++i)
      if (buildon == k_parts[i]) rule->date_part = i + 1;
    rule->buildon = rule->date_part ? DB_PROP_DC_DATE : db_upnp_string_to_property(buildon.c_str());
  }
  if (const char *flags = attr(node, "flags")) {
    std::string list = flags;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string pair = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t eq = pair.find('=');
      if (eq != std::string::npos) {
        int id = db_upnp_string_to_property(pair.substr(0, eq).c_str());
        if (id) rule->flags.emplace_back(id, pair.substr(eq + 1));
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  view_rule *inner = read_rules(node->child);
  for (view_rule *r = inner; r; r = r->next) rule->children.push_back(r);
  return rule;
}

// The container rules of an element list in file order; elements of any
// other name are skipped with everything inside them.
view_rule *read_rules(const upnp_xml_node *element) {
  view_rule *first = nullptr, *last = nullptr;
  for (; element; element = element->next) {
    if (!is_named(element, "container")) continue;
    view_rule *rule = read_rule(element);
    if (!rule) continue;
    (last ? last->next : first) = rule;
    last = rule;
  }
  return first;
}

// ---- helpers of the container builder ----

const char *class_of_playlist(int type) {
  switch (type) {
    case 1:
      return g_strClassTrack;
    case 2:
      return g_strClassPhoto;
    case 3:
      return g_strClassMovie;
    default:
      return nullptr;
  }
}

bool class_accepted(const view_rule *rule, const db_object *item) {
  const char *cls = db_object_get_prop(item, DB_PROP_UPNP_CLASS);
  if (!cls || strcmp(cls, "object.container.playlistContainer") == 0) {
    int type = db_object_get_numprop(item, DB_PROP_UPNP_PLAYLIST, 0);
    if (type >= 1 && type <= 3) return !rule->create_class || strstr(rule->create_class, class_of_playlist(type));
    if (type == 4) {
      if (!rule->create_class) return true;
      for (int t = 1; t <= 3; ++t)
        if (!strstr(rule->create_class, class_of_playlist(t))) return false;
      return true;
    }
    return false;
  }
  if (!rule->create_class || strstr(rule->create_class, cls)) return true;
  // Online items are placed with the items of their kind: an online photo
  // under the rules that take photos. A class that is nothing but the
  // online step would otherwise match every rule.
  if (!strstr(cls, ".online")) return false;
  std::string shown = db_object_shown_class(cls);
  return !shown.empty() && strstr(rule->create_class, shown.c_str());
}

// The n-th piece of text split at sep (from 0), or false.
bool nth_piece(const char *text, char sep, int n, std::string *piece) {
  if (!text || n < 0) return false;
  const char *p = text;
  for (int i = 0; i < n; ++i) {
    p = strchr(p, sep);
    if (!p) return false;
    ++p;
  }
  const char *end = strchr(p, sep);
  piece->assign(p, end ? static_cast<size_t>(end - p) : strlen(p));
  return true;
}

const std::string &rule_title(view_rule *rule) {
  if (!rule->title_read) {
    char *text = upnp_ini_file_translate(rule->name);
    rule->title = text ? text : rule->name;
    if (text) upnp_free_impl(text);
    rule->title_read = true;
  }
  return rule->title;
}

// Letter group of width n that the first character of text falls into.
std::string letter_group(const char *text, int n) {
  int c = upnp_toupper(upnp_get_urf8_sortchar(static_cast<unsigned char>(text[0]),
                                              text[0] ? static_cast<unsigned char>(text[1]) : 0));
  int g = (c - 'A') / n;
  if (c < 'A') g = 0;
  // Characters after Z join the last group; a group starting past Z would
  // have no title.
  if (g > 25 / n) g = 25 / n;
  std::string title;
  for (int i = 0; i < n && i < 30; ++i) {
    char letter = static_cast<char>('A' + n * g + i);
    if (letter > 'Z') break;
    title.push_back(letter);
  }
  return title;
}

db_object *set_text(db_object *object, int id, const char *value) {
  if (!value) return object;
  return db_object_set_prop(object, id, upnp_strdup_impl(value), 0);
}

// Points the property at a text that outlives the container object: an
// attribute of the rule, a value of the item or of the parent container
// (both outlive the passes' container objects), or a constant. Saves two
// allocations per property and rule for every placed item.
db_object *set_static(db_object *object, int id, const char *value) {
  if (!value) return object;
  return db_object_set_prop(object, id, const_cast<char *>(value), 1);
}

// ---- the passes ----

// The object of a container that a pass found already, held in the pass's
// own frame: the few properties the passes read of it point at texts that
// outlive the pass (the rule's, the parent's, constants) or at the id
// written here, so that finding the tens of containers of every placed
// item allocates nothing. The pass never changes the object nor releases
// it; head is null while the frame holds none.
struct found_frame {
  db_object nodes[4];
  char id[VIEWS_OBJECT_ID_SIZE];
  db_object *head = nullptr;

  // Puts a property in front of the chain as db_object_add_prop would
  // (an empty value is left out, as it refuses one).
  void add(size_t slot, int property, const char *value) {
    if (!value || !value[0]) return;
    nodes[slot] = db_object{static_cast<db_property_id>(property), 1, const_cast<char *>(value), head};
    head = &nodes[slot];
  }
};

// Lets go of a container object of a pass unless its frame holds it.
void release_container(db_object *container, const found_frame &frame) {
  if (container != frame.head) db_object_release(container);
}

db_object *container_for(view_rule *rule, const char *parent_id, const db_object *item, const db_object *parent,
                         int16_t *property, int level, int keyword, bool create, found_frame *frame);

void place(view_rule *rule, const char *parent_sort, const char *parent_id, const db_object *object,
           const db_object *old, const db_object *parent, int level, int keyword, bool siblings);
void unplace(view_rule *rule, const char *parent_sort, const char *parent_id, const db_object *object,
             const db_object *old, const db_object *parent, int level, int keyword, bool siblings);

const char *id_of(const db_object *container) {
  const char *id = db_object_get_prop(container, DB_PROP_ID);
  return id ? id : "0";
}

void join_groups(const db_object *parent, const db_object *container) {
  const char *group = db_object_get_prop(parent, DB_PROP_QH_GROUPID);
  if (!group) return;
  upnp_database_view_add_group_member(group, id_of(parent));
  upnp_database_view_add_group_member(group, id_of(container));
}

// Runs one pass over the same rule again (deeper or for the next value)
// and the rules inside it, as both passes do.
template <typename Pass>
void descend(Pass pass, view_rule *rule, int16_t property, const char *parent_id, const db_object *object,
             const db_object *old, const db_object *parent, const db_object *container, int level, int keyword) {
  const char *inner_id = id_of(container);
  if (property == DB_PROP_RES) {
    pass(rule, rule->sort, inner_id, object, old, container, level + 1, keyword, false);
    return;
  }
  if (property == DB_PROP_UPNP_PLAYLIST) return;
  if (property == DB_PROP_QH_AV_KEYWORDS) {
    pass(rule, rule->sort, inner_id, object, old, container, level + 1, keyword, false);
    if (level == 0) pass(rule, rule->sort, parent_id, object, old, parent, 0, keyword + 1, false);
  }
  if (property && db_object_property_get_enum_separator(property))
    pass(rule, rule->sort, parent_id, object, old, parent, level + 1, keyword, false);
  if (!rule->children.empty()) pass(rule->children[0], rule->sort, inner_id, object, old, container, 0, 0, true);
}

bool adds_to_container(const view_rule *rule, int16_t property, const db_object *container) {
  return container && rule->children.empty() && property != DB_PROP_RES && property != DB_PROP_QH_AV_KEYWORDS &&
         db_object_get_numprop(container, DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) != 1;
}

void place(view_rule *rule, const char *parent_sort, const char *parent_id, const db_object *object,
           const db_object *old, const db_object *parent, int level, int keyword, bool siblings) {
  if (!rule || !server_running()) return;
  db_object *container = nullptr;
  found_frame frame;
  int16_t property = 0;
  if (view_node_is_affected(rule, object, old, parent_sort, 1)) {
    mark_changed();
    container = container_for(rule, parent_id, object, parent, &property, level, keyword, true, &frame);
    if (container) {
      join_groups(parent, container);
      descend(place, rule, property, parent_id, object, old, parent, container, level, keyword);
    } else if (property == DB_PROP_RES || (property == DB_PROP_QH_AV_KEYWORDS && level > 0)) {
      // An item lands in its deepest folder and the deepest part of each
      // keyword.
      views_update_referenceid(object, parent);
    }
  }
  if (siblings) place(rule->next, parent_sort, parent_id, object, old, parent, 0, 0, true);
  if (adds_to_container(rule, property, container)) views_update_referenceid(object, container);
  release_container(container, frame);
}

void unplace(view_rule *rule, const char *parent_sort, const char *parent_id, const db_object *object,
             const db_object *old, const db_object *parent, int level, int keyword, bool siblings) {
  if (!rule || !server_running()) return;
  db_object *container = nullptr;
  found_frame frame;
  int16_t property = 0;
  if (view_node_is_affected(rule, object, old, parent_sort, 1)) {
    mark_changed();
    container = container_for(rule, parent_id, old, parent, &property, level, keyword, false, &frame);
    if (container) {
      descend(unplace, rule, property, parent_id, object, old, parent, container, level, keyword);
    } else if (property == DB_PROP_RES || (property == DB_PROP_QH_AV_KEYWORDS && level > 0)) {
      views_remove_referenceid(old, parent);
    }
  }
  if (siblings) unplace(rule->next, parent_sort, parent_id, object, old, parent, 0, 0, true);
  if (adds_to_container(rule, property, container)) views_remove_referenceid(old, container);
  if (container) views_remove_empty_container(container, parent);
  release_container(container, frame);
}

void free_views() {
  while (g_Views) {
    view_filter *next = g_Views->next;
    upnp_xml_release(g_Views->tree);
    delete g_Views;
    g_Views = next;
  }
}

void log_nesting(const char *format, uint32_t number) {
  fprintf(stderr, format, static_cast<int>(number));
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, format, static_cast<int>(number));
}

}  // namespace

// ---- shared with the trees ----

const char *views__navtree_sort() noexcept { return g_navtree_sort; }

const view_filter *views__find_view(const char *name) noexcept {
  if (!name) return nullptr;
  for (const view_filter *v = g_Views; v; v = v->next)
    if (v->name == name) return v;
  return nullptr;
}

uint32_t views__shuffle_key(uint32_t value) noexcept {
  uint32_t h = value ^ g_shuffle_seed;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

void views__new_shuffle() noexcept { g_shuffle_seed = static_cast<uint32_t>(rand()) * 2654435761u + 1; }

void views_set_directory(const char *folder) noexcept { g_views_dir = folder ? folder : ""; }

// ---- reading the view files ----

void upnp_database_create_persistant_array(const upnp_xml_node *element, const char *parent_id) noexcept {
  for (; element; element = element->next) {
    if (is_named(element, "navtree")) {
      upnp_database_add_persistant_id("root", "0");
      upnp_database_create_persistant_array(element->child, "0");
      continue;
    }
    if (!is_named(element, "container")) continue;
    const char *name = attr(element, "id");
    if (!name) {
      upnp_database_create_persistant_array(element->child, parent_id);
      continue;
    }
    const char *number = upnp_database_get_index_id(name);
    if (!number) {
      fputs("error in view definitions file. ID not found in index table\n", stderr);
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:error in view definitions file. ID not found in index table\n");
      return;
    }
    uint32_t parent = views_id_to_record(parent_id);
    if (parent > VIEWS_MAX_FILTERED_PARENT) {
      log_nesting("need more main nodes upnp_database_create_persistant_array (%d)\n", parent);
      return;
    }
    char id[1024];
    snprintf(id, sizeof id, "%s%c%s", parent_id, '$', number);
    upnp_database_add_persistant_id(name, id);
    upnp_database_create_persistant_array(element->child, id);
  }
}

void addFilteredGroupNode(const upnp_xml_node *element, view_filter *view, uint32_t parent) noexcept {
  for (; element; element = element->next) {
    if (parent > VIEWS_MAX_FILTERED_PARENT) {
      log_nesting("need more main nodes upnp_database_create_filtered_view (%d)\n", parent);
      return;
    }
    if (parent > g_nMaxFilteredParentNode) g_nMaxFilteredParentNode = parent;
    if (is_named(element, "navtree")) {
      addFilteredGroupNode(element->child, view, parent);
      continue;
    }
    bool container = is_named(element, "container");
    if (!container && !is_named(element, "link")) continue;
    const char *id = attr(element, "id");
    const char *number = upnp_database_get_index_id(id);
    if (number) {
      uint32_t n = static_cast<uint32_t>(strtoul(number, nullptr, 10));
      if (view->allowed[parent].size() < k_max_allowed) view->allowed[parent].push_back(n);
      if (container) addFilteredGroupNode(element->child, view, n);
      continue;
    }
    const char *group = attr(element, "groupid");
    if (container || id || !group) continue;
    if (view->groups[parent].size() < k_max_groups_per_parent) view->groups[parent].push_back(group);
    bool known = false;
    for (const filtered_group_node &node : g_filteredGroupNodes) known = known || node.id == group;
    if (known) continue;
    if (g_filteredGroupNodes.size() < k_max_group_nodes) {
      g_filteredGroupNodes.push_back({group, {}});
      UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:group node %s added", group);
    } else {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:addFilteredGroupNode - need more group nodes");
    }
  }
}

int upnp_database_view_files_init() noexcept {
  upnp_database_view_files_release();
  std::string folder = g_views_dir;
  if (folder.empty()) {
    char path[1200];
    snprintf(path, sizeof path, "%s%cresources%cviews", upnp_ini_file_get_EXE_Dir(), '/', '/');
    folder = path;
  }
  // The files are read in name order, so the list of named views (the last
  // read first) and with it the default view do not depend on the order
  // the directory gives.
  std::vector<std::string> names;
  for (upnp_find_handle *find = upnp_file_find_first_file(folder.c_str()); find;
       find = upnp_file_find_next_file(find))
    if (find->name && strstr(find->name, ".xml") && !find->is_dir) names.emplace_back(find->name);
  std::sort(names.begin(), names.end());
  for (const std::string &file_name : names) {
    std::string full_path = folder + '/' + file_name;
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:creating view %s!", full_path.c_str());
    FILE *file = fopen(full_path.c_str(), "rb");
    if (!file) continue;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    fclose(file);
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:reading viewpart %s!", full_path.c_str());
    upnp_xml_node *tree = upnp_xml_parse(text.c_str());
    if (!tree) continue;
    upnp_xml_node *view = upnp_xml_find_tag(tree, "view");
    const char *name = attr(view, "name");
    const char *vpath = attr(view, "path");
    if (file_name.find("definitions") != std::string::npos) {
      upnp_xml_release(g_MasterView.tree);
      g_MasterView.name = name ? name : "";
      g_MasterView.path = vpath ? vpath : "";
      g_MasterView.tree = tree;
      continue;
    }
    if (!name) {
      upnp_xml_release(tree);
      continue;
    }
    auto *filter = new (std::nothrow) view_filter();
    if (!filter) {
      upnp_xml_release(tree);
      continue;
    }
    filter->name = name;
    const char *db_dir = upnp_ini_file_getString(UPNP_INI_DBDIR);
    filter->path = std::string(db_dir ? db_dir : "") + '/' + (vpath ? vpath : "");
    filter->tree = tree;
    addFilteredGroupNode(upnp_xml_find_tag(tree, "navtree"), filter, 0);
    filter->next = g_Views;
    g_Views = filter;
  }
  if (!g_MasterView.tree) {
    const char message[] = "Critical! view-definitions.xml file missing under resources/views! Halting Sytstem!";
    UPNP_LOG(LOG_DB, LOG_LEVEL_CRITICAL, "LOG_DB:%s", message);
    printf("%s\n", message);
    upnp_log_shutdown_on_critical_error();
    return 14;
  }
  const upnp_xml_node *navtree = upnp_xml_find_tag(g_MasterView.tree, "navtree");
  upnp_database_create_persistant_array(navtree, "0");
  if (navtree) {
    g_navtree_sort = attr(navtree, "sortcriteria");
    g_navtree = read_rules(navtree->child);
  }
  g_strClassifiedID = upnp_database_get_persistant_id("video/classified");
  return 0;
}

void upnp_database_view_files_release() noexcept {
  free_views();
  g_filteredGroupNodes.clear();
  g_nMaxFilteredParentNode = 0;
  for (view_rule *rule : g_rules) delete rule;
  g_rules.clear();
  g_navtree = nullptr;
  g_navtree_sort = nullptr;
  upnp_xml_release(g_MasterView.tree);
  g_MasterView = master_view();
  g_strClassifiedID = nullptr;
}

// ---- containers of a rule ----

namespace {

// What a value rule makes of the value of its property: the title is
// settled, the title still comes from the value by the rule's grouping
// ([N] letters, [N:M] bytes, or the value itself), or the item is shown in
// no container of the rule.
enum class title_step { settled, grouped, refused };

// The part of a value rule that depends on its property: reads the item's
// value (which it may narrow) into a title, and may add properties to the
// container being built.
struct title_context {
  const view_rule *rule;
  const db_object *item;
  int level;    // the value level (genre list, folder depth, keyword path)
  int keyword;  // the keyword entry
  std::string value;
  std::string title;
  db_object *result;
};
using title_builder = title_step (*)(title_context &c);

// One genre of a list: the one at the level.
title_step genre_title(title_context &c) {
  std::string piece;
  if (!nth_piece(c.value.c_str(), ',', c.level, &piece) || piece.empty()) return title_step::refused;
  c.value = piece;
  return title_step::grouped;
}

// One to five stars.
title_step rating_title(title_context &c) {
  long stars = strtol(c.value.c_str(), nullptr, 10);
  if (stars < 1 || stars > 5) return title_step::refused;
  c.title.assign(static_cast<size_t>(stars), '*');
  return title_step::settled;
}

// The date part the rule asked for, as read.
title_step date_title(title_context &c) {
  c.title = c.value;
  return title_step::settled;
}

// One level of one keyword path ("Travel/Italy,People").
title_step keyword_title(title_context &c) {
  std::string entry, part;
  if (!nth_piece(c.value.c_str(), ',', c.keyword, &entry) || !nth_piece(entry.c_str(), '/', c.level, &part) ||
      part.empty())
    return title_step::refused;
  c.title = part;
  return title_step::settled;
}

// A playlist container shows the playlist under its own title and carries
// the playlist's id and kind.
title_step playlist_title(title_context &c) {
  const char *cls = db_object_get_prop(c.item, DB_PROP_UPNP_CLASS);
  if (cls && strcmp(cls, "object.container.playlistContainer") != 0) return title_step::refused;
  const char *playlist = db_object_get_prop(c.item, DB_PROP_QH_PLAYLIST_CONTAINER_ID);
  const char *name = db_object_get_prop(c.item, DB_PROP_DC_TITLE);
  if (!playlist || strtoul(playlist, nullptr, 10) == 0 || !name) return title_step::refused;
  c.title = name;
  c.result = set_static(c.result, DB_PROP_QH_PLAYLIST_CONTAINER_ID, playlist);
  c.result = set_static(c.result, DB_PROP_UPNP_PLAYLIST, db_object_get_prop(c.item, DB_PROP_UPNP_PLAYLIST));
  if (db_object_get_numprop(c.item, DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) == 1)
    c.result = set_static(c.result, DB_PROP_QH_USER_GENERATED_PLAYLIST, "1");
  return title_step::settled;
}

// The folder at the level of the file's path below its content location.
title_step folder_title(title_context &c) {
  const char *raw = db_object_get_prop(c.item, DB_PROP_RES);
  char *folder =
      upnp_database_translate_full_path_to_relative_path(raw, upnp_database_location_find_matching_location(raw));
  std::string part;
  bool ok = folder && nth_piece(folder, '/', c.level, &part) && !part.empty();
  if (folder) upnp_free_impl(folder);
  if (!ok) return title_step::refused;
  // The path keeps the bytes of the disk; the title is shown, so a folder
  // named in Latin-1 is given in UTF-8 as the file titles are.
  char *shown = upnp_strndup_name_to_utf8(part.data(), part.size());
  if (!shown) return title_step::refused;
  c.title = shown;
  upnp_free_impl(shown);
  return title_step::settled;
}

struct title_row {
  int property;
  title_builder build;
};
// Every other property is grouped by the rule as it is.
const title_row k_title_rows[] = {
    {DB_PROP_UPNP_GENRE, genre_title},   {DB_PROP_QH_RATING, rating_title},
    {DB_PROP_DC_DATE, date_title},       {DB_PROP_QH_AV_KEYWORDS, keyword_title},
    {DB_PROP_UPNP_PLAYLIST, playlist_title}, {DB_PROP_RES, folder_title},
};

title_builder title_builder_of(int property) {
  for (const title_row &row : k_title_rows)
    if (row.property == property) return row.build;
  return nullptr;
}

// The value a value rule is built on: the property's text, or the part of
// a date the rule names ("0000" and "00" for dates too short).
std::string rule_value(const view_rule *rule, const char *raw) {
  if (!rule->date_part) return raw ? raw : "";
  std::string date = raw ? raw : "";
  if (rule->date_part == 3) return date.size() >= 4 ? date.substr(0, 4) : "0000";
  if (date.size() < 10) return "00";
  return date.substr(rule->date_part == 1 ? 8 : 5, 2);
}

// The title of a value rule by its grouping; false when the value is too
// short for [N:M]. *carry: the container carries the value as its property.
bool grouped_title(const view_rule *rule, title_context &c, bool *carry) {
  if (rule->n < 1) {
    c.title = c.value;
    *carry = true;
  } else if (rule->m < 1) {
    c.title = letter_group(c.value.c_str(), rule->n);
  } else {
    if (c.value.size() < static_cast<size_t>(rule->n)) return false;
    c.title = c.value.substr(static_cast<size_t>(rule->n - 1), static_cast<size_t>(rule->m));
  }
  return true;
}

// The title of a value rule for an item and the properties its container
// carries (into c.result); false when the item has no container here.
bool value_rule_title(view_rule *rule, title_context &c, int16_t *property) {
  int id = rule->buildon;
  const char *cls = db_object_get_prop(c.item, DB_PROP_UPNP_CLASS);
  if (cls && strcmp(cls, "object.container.playlistContainer") == 0 && id != DB_PROP_UPNP_PLAYLIST) return false;
  if (id == DB_PROP_RES) {
    const char *protocol = db_object_get_prop(c.item, DB_PROP_PROTOCOL);
    if (protocol && strcmp(protocol, "h") == 0) return false;
  }
  *property = static_cast<int16_t>(id);
  c.value = rule_value(rule, id ? db_object_get_prop(c.item, id) : nullptr);
  if (c.value.empty() && id != DB_PROP_UPNP_PLAYLIST) return false;
  title_builder build = title_builder_of(id);
  title_step step = build ? build(c) : title_step::grouped;
  if (step == title_step::refused) return false;
  // A genre always takes the grouping; so does any title left empty,
  // except a playlist's.
  if (step == title_step::grouped || (c.title.empty() && id != DB_PROP_UPNP_PLAYLIST)) {
    bool carry = false;
    if (!grouped_title(rule, c, &carry)) return false;
    if (carry && id) c.result = set_text(c.result, id, c.title.c_str());
  }
  return true;
}

bool is_music_album(const view_rule *rule) {
  return rule->cls && strcmp(rule->cls, "object.container.album.musicAlbum") == 0;
}

// The restricted value of a rule's container: the rule's, else its
// parent's, "0" for a user's own playlist (among the properties of its
// title step), else "1". A text of the rule, of the parent or a constant.
const char *container_restricted(const view_rule *rule, const db_object *title_properties, const db_object *parent) {
  const char *restricted = rule->restricted;
  if (!restricted) restricted = db_object_get_prop(parent, DB_PROP_RESTRICTED);
  // A user's own playlist is the client's to change and remove, whatever
  // its folder says.
  if (db_object_get_numprop(title_properties, DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) == 1) restricted = "0";
  return restricted ? restricted : "1";
}

// The properties every container of a rule carries: its place, title,
// order, class, restriction, art, persistent id and flags.
db_object *dress_container(const view_rule *rule, db_object *result, const char *parent_id, const std::string &title,
                           const db_object *item, const db_object *parent) {
  const char *restricted = container_restricted(rule, result, parent);
  result = set_static(result, DB_PROP_PARENT_ID, parent_id);
  result = set_text(result, DB_PROP_DC_TITLE, title.c_str());
  result = set_static(result, DB_PROP_QH_SORT, rule->sort);
  result = set_static(result, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, rule->track);
  result = set_static(result, DB_PROP_UPNP_CLASS, rule->cls ? rule->cls : g_strClassContainer);
  if (is_music_album(rule))
    result = set_static(result, DB_PROP_UPNP_ARTIST, db_object_get_prop(item, DB_PROP_UPNP_ARTIST));
  result = set_static(result, DB_PROP_RESTRICTED, restricted);
  if (rule->albumart && db_object_get_numprop(item, DB_PROP_QH_ALBUM_ART_OFFSET, 0) != 0) {
    char record[16];
    snprintf(record, sizeof record, "%u", getRecord(db_object_get_prop(item, DB_PROP_ID)));
    result = set_text(result, DB_PROP_UPNP_ALBUM_ART_URI, record);
  }
  if (rule->id) {
    const char *persistent = upnp_database_get_persistant_id(rule->id);
    if (persistent) result = set_static(result, DB_PROP_ID, persistent);
  }
  result = set_static(result, DB_PROP_QH_GROUPID, rule->groupid);
  for (const auto &flag : rule->flags) result = set_static(result, flag.first, flag.second.c_str());
  return result;
}

// Reads the title of the container a rule gives an item into c.title and
// the properties its title step carries into c.result; false (nothing
// held) when the rule gives the item no container.
bool read_title(view_rule *rule, title_context &c, int16_t *property) {
  if (!rule || !c.item || !class_accepted(rule, c.item)) return false;
  if (rule->name) {
    // A named rule: a fixed title, shown when the item has the property it
    // filters on.
    if (rule->filteron) {
      const char *value = db_object_get_prop(c.item, rule->filteron);
      if (!value || !value[0]) return false;
    }
    c.title = rule_title(rule);
    return true;
  }
  if (value_rule_title(rule, c, property)) return true;
  db_object_release(c.result);
  c.result = nullptr;
  return false;
}

// The id of child container n of the container parent_id (the root's
// without one), as a new text; null when memory ran out.
char *child_container_id(const char *parent_id, uint32_t n) {
  if (!parent_id || !parent_id[0]) parent_id = "0";
  char number[16] = "$";
  char *end = std::to_chars(number + 1, number + sizeof number, n).ptr;
  size_t head = strlen(parent_id), tail = static_cast<size_t>(end - number);
  auto *text = static_cast<char *>(upnp_malloc_impl(head + tail + 1));
  if (!text) return nullptr;
  memcpy(text, parent_id, head);
  memcpy(text + head, number, tail);
  text[head + tail] = '\0';
  return text;
}

// What the passes read of a container that is there already: its id,
// class, restriction and group, and what its title step gave (a user's
// own playlist). The rest of its properties it holds; they are not built.
// Written into the frame when the title step carried no properties and the
// id fits, which is the case for nearly every container; else built on
// the heap.
db_object *found_container(const view_rule *rule, db_object *result, const char *restricted, const db_object *parent,
                           uint32_t n, found_frame *frame) {
  if (!result && frame) {
    const char *persistent = rule->id ? views__persistent_id(n) : nullptr;
    const char *id = nullptr;
    if (persistent && views__container_number(persistent) == n) {
      id = persistent;
    } else {
      const char *parent_id = db_object_get_prop(parent, DB_PROP_ID);
      if (!parent_id || !parent_id[0]) parent_id = "0";
      char number[16] = "$";
      char *end = std::to_chars(number + 1, number + sizeof number, n).ptr;
      size_t head = strlen(parent_id), tail = static_cast<size_t>(end - number);
      if (head + tail < sizeof frame->id) {
        memcpy(frame->id, parent_id, head);
        memcpy(frame->id + head, number, tail);
        frame->id[head + tail] = '\0';
        id = frame->id;
      }
    }
    if (id) {
      frame->head = nullptr;
      frame->add(0, DB_PROP_UPNP_CLASS, rule->cls ? rule->cls : g_strClassContainer);
      frame->add(1, DB_PROP_RESTRICTED, restricted);
      frame->add(2, DB_PROP_QH_GROUPID, rule->groupid);
      frame->add(3, DB_PROP_ID, id);
      return frame->head;
    }
  }
  result = set_static(result, DB_PROP_UPNP_CLASS, rule->cls ? rule->cls : g_strClassContainer);
  result = set_static(result, DB_PROP_RESTRICTED, restricted);
  result = set_static(result, DB_PROP_QH_GROUPID, rule->groupid);
  const char *persistent = rule->id ? views__persistent_id(n) : nullptr;
  if (persistent && views__container_number(persistent) == n) return set_static(result, DB_PROP_ID, persistent);
  char *id = child_container_id(db_object_get_prop(parent, DB_PROP_ID), n);
  if (!id) {
    db_object_release(result);
    return nullptr;
  }
  return db_object_set_prop(result, DB_PROP_ID, id, 0);
}

// The container of a rule for an item under parent, with its id set; null
// when the rule gives the item none, or, without create, when it is not
// there. Most containers are there already after the first items of a
// library: one is found by its title, a persistent one by what last gave
// it its properties, before anything is built for it. Only a container to
// be made, or to be given its properties again, is built whole and handed
// to views_update_container.
db_object *container_for(view_rule *rule, const char *parent_id, const db_object *item, const db_object *parent,
                         int16_t *property, int level, int keyword, bool create, found_frame *frame) {
  *property = 0;
  title_context c{rule, item, level, keyword, std::string(), std::string(), nullptr};
  if (!read_title(rule, c, property)) return nullptr;
  if (c.title.empty() || (create && !server_running())) {
    db_object_release(c.result);
    return nullptr;
  }
  const char *restricted = container_restricted(rule, c.result, parent);
  // A named rule gives every item the same properties unless it carries
  // the item's artist or art.
  views_dress_key dress{nullptr, nullptr};
  if (rule->id && rule->name && !rule->albumart && !is_music_album(rule)) dress = {rule, restricted};
  uint32_t n = 0;
  if (!rule->id)
    n = views_find_child_container(parent, c.title.c_str(), create ? rule->max_items : 0);
  else if (create && dress.rule)
    n = views_find_persistent_container(parent, rule->id, rule->sort, rule->max_items, dress);
  if (n) return found_container(rule, c.result, restricted, parent, n, frame);
  if (!create && !rule->id) {
    db_object_release(c.result);
    return nullptr;
  }
  db_object *built = dress_container(rule, c.result, parent_id, c.title, item, parent);
  int found = 0;
  db_object *container = views_update_container(built, parent, rule->sort, create ? 1 : 0, &found, rule->id,
                                                create ? rule->max_items : 0, dress.rule ? &dress : nullptr);
  if (!container) {
    db_object_release(built);
    return nullptr;
  }
  if (!create && !found) {
    db_object_release(container);
    return nullptr;
  }
  return container;
}

}  // namespace

db_object *upnp_database_view_create_containers(view_rule *rule, const char *parent_id, const db_object *item,
                                                const db_object *parent, int16_t *property, int level,
                                                int keyword) noexcept {
  int16_t unused = 0;
  if (!property) property = &unused;
  *property = 0;
  title_context c{rule, item, level, keyword, std::string(), std::string(), nullptr};
  if (!read_title(rule, c, property)) return nullptr;
  if (!parent_id) return c.result;
  if (c.title.empty()) {
    db_object_release(c.result);
    return nullptr;
  }
  return dress_container(rule, c.result, parent_id, c.title, item, parent);
}

// ---- affected test ----

int view_node_is_affected(view_rule *rule, const db_object *object, const db_object *old, const char *parent_sort,
                          int top) noexcept {
  if (!rule) return 0;
  if (!object || !old) return 1;
  if (!server_running()) return 0;
  int16_t property = 0;
  db_object *probe = upnp_database_view_create_containers(rule, nullptr, old, nullptr, &property, 0, 0);
  db_object_release(probe);
  if (property && database_compare_generic(object, old, property) != 0) return 1;
  if (parent_sort) {
    std::string criteria = parent_sort;
    size_t start = 0;
    while (start < criteria.size()) {
      size_t comma = criteria.find(',', start);
      std::string term = criteria.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!term.empty() && (term[0] == '+' || term[0] == '-')) term.erase(0, 1);
      int id = db_upnp_string_to_property(term.c_str());
      if (id && database_compare_generic(object, old, id) != 0) return 1;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!rule->children.empty()) {
    if (view_node_is_affected(rule->children[0], object, old, rule->sort, 0)) return 1;
  } else if (upnp_database_compare(object, old, rule->sort, 0) != 0) {
    return 1;
  }
  return top ? 0 : view_node_is_affected(rule->next, object, old, parent_sort, 0);
}

// ---- the passes ----

void upnp_database_update_views(const db_object *object, const db_object *old) noexcept {
  if ((!object && !old) || !g_navtree) return;
  g_marked_changed = false;
  if (old) unplace(g_navtree, g_navtree_sort, "0", object, old, nullptr, 0, 0, true);
  if (object) place(g_navtree, g_navtree_sort, "0", object, old, nullptr, 0, 0, true);
}

void upnp_database_view_add_group_member(const char *group_id, const char *object_id) noexcept {
  if (!group_id || !object_id) return;
  for (filtered_group_node &node : g_filteredGroupNodes) {
    if (node.id != group_id) continue;
    if (!strchr(object_id, '$')) continue;
    uint32_t number = views__container_number(object_id);
    if (number == 0) return;
    for (uint32_t m : node.members)
      if (m == number) return;
    if (node.members.size() >= k_max_group_members) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:need more nodes for %s", group_id);
      return;
    }
    node.members.push_back(number);
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:%d node (%s) added to %s", static_cast<int>(number), object_id,
             group_id);
  }
}

// ---- comparators ----

int database_compare_generic(const db_object *a, const db_object *b, int property) noexcept {
  const char *x = db_object_get_prop(a, property);
  const char *y = db_object_get_prop(b, property);
  if (!x) return y ? -1 : 0;
  if (!y) return 1;
  if (property == DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER) {
    long m = strtol(x, nullptr, 10), n = strtol(y, nullptr, 10);
    return m < n ? -1 : m > n ? 1 : 0;
  }
  int order = upnp_utf8_stricmp(x, y);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int upnp_database_compare_title(const db_object *a, const db_object *b) noexcept {
  const char *x = db_object_get_prop(a, DB_PROP_DC_TITLE);
  const char *y = db_object_get_prop(b, DB_PROP_DC_TITLE);
  if (!x) return y ? -1 : 0;
  if (!y) return 1;
  int r = upnp_utf8_stricmp(x, y);
  if (r == 0) return 0;
  const char *all = upnp_database_allname_text();
  if (all[0]) {
    if (strcmp(x, all) == 0) return -1;
    if (strcmp(y, all) == 0) return 1;
  }
  return r < 0 ? -1 : 1;
}

bool views_parse_sort_order(const char *criteria, bool strict, views_sort_order *order) noexcept {
  if (!order) return false;
  order->count = 0;
  if (!criteria) return true;
  const char *p = criteria;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    bool signed_term = *p == '+' || *p == '-';
    int32_t sign = *p == '-' ? -1 : 1;
    if (signed_term) ++p;
    const char *name = p;
    while (*p && *p != ',') ++p;
    const char *end = p;
    while (end > name && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // Empty pieces (",," or a trailing comma) are no terms; a sign alone
    // is a term without a name.
    if (end > name || signed_term) {
      std::string term(name, static_cast<size_t>(end - name));
      views_sort_term t{0, sign, 0};
      if (term.compare(0, 11, "qh:shuffle:") == 0)
        t.shuffle = 1;
      else if (!term.empty())
        t.property = db_upnp_string_to_property(term.c_str());
      if (strict) {
        if (!t.shuffle && t.property == 0) return false;
        for (uint32_t i = 0; i < order->count; ++i)
          if (order->terms[i].shuffle == t.shuffle && order->terms[i].property == t.property) return false;
        if (order->count == VIEWS_SORT_MAX_TERMS) return false;
      }
      if (order->count < VIEWS_SORT_MAX_TERMS) order->terms[order->count++] = t;
    }
    if (!*p) return true;
    ++p;
  }
}

int upnp_database_compare_order(const db_object *a, const db_object *b, const views_sort_order *order,
                                int title_last) noexcept {
  if (!a || !b) return !a && !b ? 0 : !a ? -1 : 1;
  // Containers come before items, whichever side they are on.
  int ca = db_object_is_container(a), cb = db_object_is_container(b);
  if (ca != cb) return ca ? -1 : 1;
  int sign = 1;
  for (uint32_t i = 0; order && i < order->count; ++i) {
    const views_sort_term &t = order->terms[i];
    sign = t.sign;
    int r = 0;
    if (t.shuffle) {
      // A random order that stays the same for the life of the shuffle.
      uint32_t ka = views__shuffle_key(getRecord(db_object_get_prop(a, DB_PROP_ID)));
      uint32_t kb = views__shuffle_key(getRecord(db_object_get_prop(b, DB_PROP_ID)));
      r = ka < kb ? -1 : ka > kb ? 1 : 0;
    } else if (t.property == DB_PROP_DC_TITLE) {
      r = upnp_database_compare_title(a, b);
    } else if (t.property) {
      r = database_compare_generic(a, b, t.property);
    }
    if (r) return r * sign;
  }
  return title_last ? upnp_database_compare_title(a, b) * sign : 0;
}

int upnp_database_compare(const db_object *a, const db_object *b, const char *sort_criteria,
                          int title_last) noexcept {
  views_sort_order order;
  views_parse_sort_order(sort_criteria ? sort_criteria : k_default_criteria, false, &order);
  return upnp_database_compare_order(a, b, &order, title_last);
}

int upnp_database_compare_is_equal(const db_object *a, const db_object *b) noexcept {
  if (!a || !b) return 0;
  int nodes = 0;
  for (const db_object *node = a; node; node = node->next) ++nodes;
  for (const db_object *node = b; node; node = node->next) --nodes;
  if (nodes != 0) return 0;
  for (const db_object *node = b; node; node = node->next)
    if (database_compare_generic(a, b, node->id) != 0) return 0;
  return 1;
}
