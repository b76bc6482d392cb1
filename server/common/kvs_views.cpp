// The view container trees: one process-wide array of containers, the text
// form of object ids, the reading of objects and children for Browse,
// Search and the web pages, the sort of child lists, the insertion and
// removal primitives of the placement passes, the named-view filter and the
// ContainerUpdateIDs list of eventing.

#include "kvs_views.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_object.h"
#include "dbx_playlist.h"
#include "kvs_number_list.h"
#include "kvs_views_int.h"
#include "upnp_charset.h"
#include "upnp_database_object_cache.h"
#include "upnp_database_playlists.h"
#include "upnp_eventing.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_stringpool.h"

CriticalSection g_views_section;
CriticalSection g_views_section_sort;

const char g_strTreeSimpleView[] = "simpledefault";
const char g_strTreeEnhancedView[] = "advanceddefault";
const char g_strTreeIPodView[] = "ipodlike";

namespace {

std::atomic<uint32_t> g_views_generation{0};

// Marks a change; called with the views lock held, before the change.
void views_changed() { g_views_generation.fetch_add(1); }

// One container. Its properties (class, title, sort orders, playlist id and
// whatever the rule gave it) are a compact object; the child and item lists
// and the counters live beside it, so no address is ever packed into the
// compact form and the lists grow geometrically.
using title_index =
    std::unordered_map<uint32_t, uint32_t, std::hash<uint32_t>, std::equal_to<uint32_t>,
                       upnp_mem_allocator<std::pair<const uint32_t, uint32_t>>>;

// Child lists up to this long are searched one by one for a container
// already linked (the persistent ones near the top).
constexpr size_t k_short_child_list = 48;

// The fields are ordered so that the two flags share the padding that
// would otherwise follow each: a library holds tens of thousands of these.
struct view_container {
  compact_object *compact = nullptr;
  number_list children;  // container numbers, in qh:currentsort order
  number_list items;     // records, in qh:currentsort order
  time_t modified = 0;
  uint32_t item_count = 0;         // items shown; MaxItems may hide the tail
  uint32_t max_items = 0;
  uint32_t update_id = 0;
  // g_change_count when either list last changed; 0 never.
  uint32_t change = 0;
  // A playlist's items are the rows of rows_playlist read when the
  // playlist tables were at rows_generation (0: never read).
  uint32_t rows_playlist = 0;
  uint32_t rows_generation = 0;
  bool live = false;
  // Items were appended by the open batch and await its sort.
  bool batch_pending = false;
  // Child container by the pool index of its title, so that finding the
  // container of a title does not walk thousands of albums.
  std::unique_ptr<title_index> titles;
};

// The container array, held in blocks of a fixed number of containers: a
// library of tens of thousands of containers would otherwise move the whole
// array into one twice as large as it grows, and hold both at that moment,
// the peak of a first scan's memory. A container keeps its address for its
// life. The blocks count in the allocator's running total.
class container_store {
 public:
  static constexpr size_t k_block = 512;

  ~container_store() { clear(); }

  size_t size() const { return count_; }
  view_container &operator[](size_t n) { return blocks_[n / k_block][n % k_block]; }
  const view_container &operator[](size_t n) const { return blocks_[n / k_block][n % k_block]; }

  // Appends a container; false when memory ran out (nothing changed).
  bool push_back(view_container &&c) {
    if (count_ == blocks_.size() * k_block) {
      void *memory = upnp_malloc_impl(sizeof(view_container) * k_block);
      if (!memory) return false;
      auto *block = static_cast<view_container *>(memory);
      for (size_t i = 0; i < k_block; ++i) new (block + i) view_container();
      // Room for the block's address first, so that a failure leaves no
      // block behind.
      if (!reserve_block(block)) {
        destroy(block);
        return false;
      }
    }
    (*this)[count_++] = std::move(c);
    return true;
  }

  // Frees every block; the containers' own memory must be released first.
  void clear() {
    for (view_container *block : blocks_) destroy(block);
    decltype(blocks_)().swap(blocks_);
    count_ = 0;
  }

 private:
  static void destroy(view_container *block) {
    for (size_t i = 0; i < k_block; ++i) block[i].~view_container();
    upnp_free_impl(block);
  }

  bool reserve_block(view_container *block) {
    try {
      blocks_.push_back(block);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  std::vector<view_container *, upnp_mem_allocator<view_container *>> blocks_;
  size_t count_ = 0;
};

container_store g_containers;
// Changes of the containers' lists are numbered, and the number reached at
// the last collection of ContainerUpdateIDs is kept, so that every change
// after it is reported once, however close in time to the last event (whole
// seconds of modification time could not tell two changes within one
// second apart). Guarded by g_views_section.
uint32_t g_change_count = 0;
uint32_t g_reported_change = 0;

// What last gave each persistent container its properties when they are
// the same for every item (a rule and the restricted text it gave; no
// rule: not known), so that such a rule does not have them built and
// compared again for every item placed. Guarded by g_views_section.
struct persistent_dress {
  const void *rule;
  char restricted[8];
};
persistent_dress g_dressed[VIEWS_PERSISTENT_COUNT];

void note_dress(uint32_t n, const views_dress_key *dress) {
  if (n >= VIEWS_PERSISTENT_COUNT) return;
  persistent_dress &d = g_dressed[n];
  d = persistent_dress{nullptr, {0}};
  if (!dress || !dress->rule || !dress->restricted || strlen(dress->restricted) >= sizeof d.restricted) return;
  d.rule = dress->rule;
  memcpy(d.restricted, dress->restricted, strlen(dress->restricted) + 1);
}

bool same_dress(uint32_t n, const views_dress_key &dress) {
  if (n >= VIEWS_PERSISTENT_COUNT || !dress.rule || !dress.restricted) return false;
  const persistent_dress &d = g_dressed[n];
  return d.rule == dress.rule && strcmp(d.restricted, dress.restricted) == 0;
}

void forget_dresses() {
  for (persistent_dress &d : g_dressed) d = persistent_dress{nullptr, {0}};
}

// Marks a container's lists as changed now.
void touch(view_container &c) {
  c.modified = time(nullptr);
  c.change = ++g_change_count;
}

// Set while the view trees exist (from views_init to views_release).
std::atomic<bool> g_locks_ready{false};

// The two locks live as long as the process: a late thread (a connection
// still rendering album art, a flush of the write ring) may enter them
// while the stop path releases the views, and must find a lock, not freed
// memory.
struct views_lock_setup {
  views_lock_setup() {
    InitializeCriticalSection(&g_views_section);
    InitializeCriticalSection(&g_views_section_sort);
  }
} g_views_lock_setup;

// Takes a views lock.
class views_lock {
 public:
  explicit views_lock(CriticalSection *section) : section_(section) { EnterCriticalSection(section_); }
  ~views_lock() { LeaveCriticalSection(section_); }
  views_lock(const views_lock &) = delete;
  views_lock &operator=(const views_lock &) = delete;

 private:
  CriticalSection *section_;
};

bool server_running() { return g_server_running.load() == 1; }

view_container *slot(uint32_t n) {
  return n < g_containers.size() && g_containers[n].live ? &g_containers[n] : nullptr;
}

std::string text_prop(const view_container &c, int id) {
  compact_value v = object_cache_get_prop(c.compact, id);
  return v.text ? v.text : "";
}

void set_text_prop(view_container &c, int id, const char *text) {
  compact_value v = compact_value_text(text);
  c.compact = object_cache_set_prop(c.compact, id, &v);
}

uint32_t number_prop(const view_container &c, int id) { return object_cache_get_prop(c.compact, id).number; }

// The order a container's lists are in, as the pool's text ("" for none);
// valid while the views lock is held.
const char *current_sort(const view_container &c) {
  const char *text = object_cache_get_prop(c.compact, DB_PROP_QH_CURRENTSORT).text;
  return text ? text : "";
}

// ---- sort criteria ----

struct sort_term {
  int id;
  int sign;
  bool shuffle;
};

std::vector<sort_term> parse_criteria(const std::string &criteria) {
  std::vector<sort_term> terms;
  size_t start = 0;
  while (start < criteria.size()) {
    size_t comma = criteria.find(',', start);
    std::string term = criteria.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int sign = 1;
    if (!term.empty() && (term[0] == '+' || term[0] == '-')) {
      sign = term[0] == '-' ? -1 : 1;
      term.erase(0, 1);
    }
    if (term.compare(0, 11, "qh:shuffle:") == 0)
      terms.push_back({0, sign, true});
    else
      terms.push_back({db_upnp_string_to_property(term.c_str()), sign, false});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return terms;
}

// The terms of a sort criteria text, parsed once per thread: every item
// placed is sorted into a dozen containers, whose few criteria texts repeat.
// The reference holds until the next call on the same thread.
const std::vector<sort_term> &criteria_terms(const char *criteria) {
  // Looked up by the text itself, without making a string of it.
  thread_local std::map<std::string, std::vector<sort_term>, std::less<>> known;
  auto it = known.find(criteria);
  if (it != known.end()) return it->second;
  // Clients may send criteria of their own; the memo stays small.
  if (known.size() >= 64) known.clear();
  return known.emplace(criteria, parse_criteria(criteria)).first->second;
}

// Compares two compact objects (key: the record or container number that
// the shuffle key is drawn from) term by term, the titles last.
int compare_by_terms(const std::vector<sort_term> &terms, const compact_object *a, uint32_t ka,
                     const compact_object *b, uint32_t kb) {
  int sign = 1;
  for (const sort_term &t : terms) {
    sign = t.sign;
    int r = 0;
    if (t.shuffle) {
      uint32_t x = views__shuffle_key(ka), y = views__shuffle_key(kb);
      r = x < y ? -1 : x > y ? 1 : 0;
    } else if (t.id) {
      r = compare_compact_object_prop(a, b, t.id);
    }
    if (r) return r * t.sign;
  }
  return compare_compact_object_prop(a, b, DB_PROP_DC_TITLE) * sign;
}

int compare_containers(const std::vector<sort_term> &terms, uint32_t a, uint32_t b) {
  if (a == b) return 0;
  const view_container *x = slot(a), *y = slot(b);
  // Empty slots go after every container.
  if (!x || !y) return !x && !y ? 0 : !x ? 1 : -1;
  return compare_by_terms(terms, x->compact, a, y->compact, b);
}

int compare_items(const std::vector<sort_term> &terms, uint32_t a, uint32_t b) {
  if (a == b) return 0;
  return compare_by_terms(terms, upnp_database_object_cache_get_compact_object_by_index(a), a,
                          upnp_database_object_cache_get_compact_object_by_index(b), b);
}

std::string with_title(const char *sort) {
  if (!sort || !sort[0]) return "+dc:title";
  std::string s = sort;
  if (!strstr(sort, "dc:title")) s += ",+dc:title";
  if (s.size() > 1023) s.resize(1023);
  return s;
}

// ---- ids ----

// The digits of an id are read here for every container an item is placed
// in; up to nine plain digits cannot overflow and are read without
// strtoul, anything else (a sign, spaces, a longer run) goes through it.
uint32_t number_after(const char *text) {
  uint32_t value = 0;
  size_t digits = 0;
  for (; digits < 10 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
    value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
  if (digits >= 1 && digits <= 9) return value;
  return static_cast<uint32_t>(strtoul(text, nullptr, 10));
}

std::string container_id(const std::string &parent_id, uint32_t n) {
  return (parent_id.empty() ? std::string("0") : parent_id) + '$' + std::to_string(n);
}

// Is child container c of container n visible in the view?
bool visible(const view_filter *view, uint32_t n, uint32_t c) {
  if (!view || n > g_nMaxFilteredParentNode || n > VIEWS_MAX_FILTERED_PARENT) return true;
  for (uint32_t allowed : view->allowed[n])
    if (allowed == c) return true;
  for (const std::string &group : view->groups[n])
    for (const filtered_group_node &node : g_filteredGroupNodes)
      if (node.id == group && std::find(node.members.begin(), node.members.end(), c) != node.members.end())
        return true;
  return false;
}

uint32_t visible_children(const view_filter *view, uint32_t n) {
  const view_container *c = slot(n);
  if (!c) return 0;
  uint32_t count = 0;
  for (uint32_t child : c->children)
    if (visible(view, n, child)) ++count;
  return count;
}

const view_filter *filter_for(const char *view_name, uint32_t n) {
  if (n > g_nMaxFilteredParentNode) return nullptr;
  return views__find_view(view_name);
}

// The entries of a playlist as the catalogue holds them now, read without
// the views lock (a query of the whole list: listings and the scan must
// not wait on it). False when the query failed.
bool read_playlist_rows(uint32_t playlist, number_list *rows) {
  int32_t *records = nullptr;
  int32_t count = 0;
  int rc = db_object_get_playlist_items(static_cast<int32_t>(playlist), &records, &count);
  if (rc != 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:the tracks of playlist %u could not be read (%d)", playlist, rc);
    return false;
  }
  rows->assign(records, records + (records ? count : 0));
  if (records) upnp_free_impl(records);
  return true;
}

// Gives a playlist container the entries read for it at a generation of
// the playlist tables; the caller holds g_views_section.
void set_playlist_rows(view_container &c, uint32_t playlist, const number_list &rows, uint32_t generation) {
  c.items = rows;
  c.item_count = static_cast<uint32_t>(c.items.size());
  if (c.max_items && c.max_items < c.item_count) c.item_count = c.max_items;
  c.rows_playlist = playlist;
  c.rows_generation = generation;
}

// Whether a container's rows are those of playlist as stored now.
bool rows_current(const view_container &c, uint32_t playlist, uint32_t generation) {
  return c.rows_playlist == playlist && c.rows_generation == generation;
}

// Reads a playlist container's entries again unless nothing was written to
// the playlists since they were read; the caller holds g_views_section.
// Used for playlists met as children of a listing; the playlist a listing
// is of is read before the lock is taken.
void refresh_playlist(view_container &c) {
  uint32_t playlist = number_prop(c, DB_PROP_QH_PLAYLIST_CONTAINER_ID);
  uint32_t generation = dbx_playlist_generation();
  if (!playlist || rows_current(c, playlist, generation)) return;
  number_list rows;
  if (read_playlist_rows(playlist, &rows)) set_playlist_rows(c, playlist, rows, generation);
}

// The entries of container n when it is a playlist whose rows changed
// since they were read, read before the views lock is taken for the
// listing: the lock is held only to find the playlist's number. False
// when there is nothing to read (no playlist, or its rows are current).
bool playlist_rows_of(uint32_t n, uint32_t *playlist, uint32_t *generation, number_list *rows) {
  *playlist = 0;
  *generation = dbx_playlist_generation();
  {
    views_lock lock(&g_views_section);
    const view_container *c = slot(n);
    if (c) *playlist = number_prop(*c, DB_PROP_QH_PLAYLIST_CONTAINER_ID);
    if (c && rows_current(*c, *playlist, *generation)) *playlist = 0;
  }
  return *playlist && read_playlist_rows(*playlist, rows);
}

db_object *set_text(db_object *object, int id, const char *value) {
  return db_object_set_prop(object, id, upnp_strdup_impl(value), 0);
}

db_object *set_number(db_object *object, int id, uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return set_text(object, id, text);
}

// Rows of a playlist read ahead of the views lock: the list they belong
// to and the generation of the playlist tables they were read at.
struct playlist_rows {
  uint32_t playlist = 0;
  uint32_t generation = 0;
  number_list rows;
};

// The object of container n; parent_id may be null. A playlist gets its
// entries from ahead when they were read for it, else from the catalogue
// now when its rows changed.
db_object *container_object(uint32_t n, const char *parent_id, const playlist_rows *ahead = nullptr) {
  if (n >= g_containers.size()) return nullptr;
  view_container &c = g_containers[n];
  if (!c.live) return nullptr;
  uint32_t own = number_prop(c, DB_PROP_QH_PLAYLIST_CONTAINER_ID);
  if (own && ahead && own == ahead->playlist)
    set_playlist_rows(c, own, ahead->rows, ahead->generation);
  else
    refresh_playlist(c);
  db_object *object = object_cache_convert_from_compact_object(c.compact);
  if (!db_object_prop_exists(object, DB_PROP_UPNP_CLASS)) object = set_text(object, DB_PROP_UPNP_CLASS, g_strClassContainer);
  if (!db_object_prop_exists(object, DB_PROP_RESTRICTED)) object = set_text(object, DB_PROP_RESTRICTED, "1");
  object = set_number(object, DB_PROP_CHILD_COUNT, c.children.size() + c.item_count);
  if (c.update_id) object = set_number(object, DB_PROP_UPDATE_ID, c.update_id);
  if (c.modified) object = set_number(object, DB_PROP_QH_MODIFICATION_TIME, static_cast<uint64_t>(c.modified));
  if (n != 0) {
    object = set_text(object, DB_PROP_SEARCHABLE, "1");
    object = set_text(object, DB_PROP_ID, container_id(parent_id ? parent_id : "0", n).c_str());
    if (parent_id) object = set_text(object, DB_PROP_PARENT_ID, parent_id);
    return object;
  }
  object = set_number(object, DB_PROP_UPDATE_ID, upnp_eventing_get_system_update_id());
  object = set_text(object, DB_PROP_DC_TITLE, "root");
  object = set_text(object, 9, "1");
  object = set_text(object, DB_PROP_ID, "0");
  object = set_text(object, DB_PROP_PARENT_ID, "-1");
  object = set_text(object, DB_PROP_SEARCHABLE, "1");
  return set_text(object, DB_PROP_UPNP_CLASS, g_strClassContainer);
}

// Copies the properties of a container object into a slot, but not the
// ones this module derives or owns.
void copy_properties(view_container &c, const db_object *object) {
  for (const db_object *node = object; node; node = node->next) {
    switch (static_cast<int>(node->id)) {
      case 1: case 2: case 5: case 7: case 9: case 10: case 11:
      case 14: case 15: case 16: case 17: case 18: case 19: case 34:
        continue;
      default:
        break;
    }
    const char *text = db_object_get_prop(object, node->id);
    if (!text) continue;
    // A persistent container gets its rule's properties again with every
    // item placed; a text it holds already is not stored anew.
    compact_value held = object_cache_get_prop(c.compact, node->id);
    if (held.type == DB_TYPE_STRING && held.text && strcmp(held.text, text) == 0) continue;
    set_text_prop(c, node->id, text);
  }
}

void set_sorts(view_container &c, const std::string &sort) {
  set_text_prop(c, DB_PROP_QH_SORT, sort.c_str());
  set_text_prop(c, DB_PROP_QH_CURRENTSORT, sort.c_str());
}

// Sorts both lists of a container in an order.
void sort_lists(view_container &c, const std::string &order) {
  views_lock sort_lock(&g_views_section_sort);
  std::vector<sort_term> terms = parse_criteria(order);
  std::stable_sort(c.children.begin(), c.children.end(),
                   [&](uint32_t a, uint32_t b) { return compare_containers(terms, a, b) < 0; });
  size_t shown = std::min<size_t>(c.item_count, c.items.size());
  std::stable_sort(c.items.begin(), c.items.begin() + static_cast<std::ptrdiff_t>(shown),
                   [&](uint32_t a, uint32_t b) { return compare_items(terms, a, b) < 0; });
}

// ---- placement batches ----
// Guarded by g_views_section, which the batch holds from begin to end.

struct pending_container {
  uint32_t number;
  uint32_t sorted;  // length of the list's part that was in order
};

int g_batch_depth = 0;
std::vector<pending_container> g_batch_pending;

// The terms of a criteria with the title tie-break of compare_by_terms
// made an explicit last term (it decides nothing after a title term).
// Kept per criteria text, as every batch end asks again for the same few.
const std::vector<sort_term> &terms_with_title(const std::string &order) {
  thread_local std::map<std::string, std::vector<sort_term>, std::less<>> known;
  auto it = known.find(order);
  if (it != known.end()) return it->second;
  std::vector<sort_term> terms = parse_criteria(order);
  bool has_title = false;
  for (const sort_term &t : terms) has_title = has_title || (!t.shuffle && t.id == DB_PROP_DC_TITLE);
  if (!has_title) terms.push_back({DB_PROP_DC_TITLE, terms.empty() ? 1 : terms.back().sign, false});
  // Clients may set orders of their own; the memo stays small.
  if (known.size() >= 64) known.clear();
  return known.emplace(order, std::move(terms)).first->second;
}

// The sort keys of the items of a list, read once per item and term; an
// item missing from the cache sorts after every cached one, as
// compare_compact_object_prop orders a null object.
class item_keys {
 public:
  explicit item_keys(const std::vector<sort_term> &terms) : terms_(terms) {}

  void read(uint32_t record, compact_sort_key *out, bool *missing) const {
    read_object(upnp_database_object_cache_get_compact_object_by_index(record), record, out, missing);
  }

  // The keys of a compact object (a container's: key is its number, which
  // its shuffle key is drawn from).
  void read_object(const compact_object *c, uint32_t record, compact_sort_key *out, bool *missing) const {
    *missing = c == nullptr;
    for (size_t k = 0; k < terms_.size(); ++k) {
      const sort_term &t = terms_[k];
      if (t.shuffle)
        out[k] = {nullptr, views__shuffle_key(record)};
      else if (c && t.id)
        out[k] = object_cache_sort_key(c, t.id);
      else
        out[k] = {nullptr, 0};
    }
  }

  int compare(const compact_sort_key *a, bool a_missing, const compact_sort_key *b, bool b_missing) const {
    for (size_t k = 0; k < terms_.size(); ++k) {
      const sort_term &t = terms_[k];
      int r = 0;
      if (t.shuffle)
        r = a[k].number < b[k].number ? -1 : a[k].number > b[k].number ? 1 : 0;
      else if (!t.id)
        r = 0;
      else if (a_missing || b_missing)
        r = a_missing == b_missing ? 0 : a_missing ? 1 : -1;
      else
        r = compare_compact_sort_keys(a[k], b[k], t.id);
      if (r) return r * t.sign;
    }
    return 0;
  }

  size_t width() const { return terms_.size(); }

 private:
  const std::vector<sort_term> &terms_;
};

// Drops the appended records that the ordered part already holds, and a
// record appended twice, keeping its first place. Linear in the ordered
// part, as the merge after it is. A batch appends records of near numbers
// (a start places them in row order), so the test of an ordered record is
// a range check and a bit of a small map, not a search: the batch ends of
// a start cost little even when the list is long.
void drop_repeated(number_list &items, size_t sorted) {
  size_t added = items.size() - sorted;
  if (added == 0) return;
  // (record, place among the appended), by record: repeats lie side by side.
  std::vector<std::pair<uint32_t, uint32_t>> appended(added);
  for (size_t i = 0; i < added; ++i) appended[i] = {items[sorted + i], static_cast<uint32_t>(i)};
  std::sort(appended.begin(), appended.end());
  std::vector<uint8_t> drop(added, 0);
  for (size_t k = 1; k < added; ++k)
    if (appended[k].first == appended[k - 1].first) drop[appended[k].second] = 1;
  uint32_t low = appended.front().first, high = appended.back().first;
  uint32_t span = high - low;
  constexpr uint32_t k_map_span = 1u << 20;
  if (span < k_map_span) {
    std::vector<uint8_t> map(span / 8 + 1, 0);
    for (const auto &a : appended) map[(a.first - low) / 8] |= static_cast<uint8_t>(1u << ((a.first - low) % 8));
    for (size_t i = 0; i < sorted; ++i) {
      uint32_t r = items[i];
      if (r < low || r > high || !(map[(r - low) / 8] & (1u << ((r - low) % 8)))) continue;
      auto at = std::lower_bound(appended.begin(), appended.end(), std::make_pair(r, uint32_t{0}));
      for (; at != appended.end() && at->first == r; ++at) drop[at->second] = 1;
    }
  } else {
    for (size_t i = 0; i < sorted; ++i) {
      auto at = std::lower_bound(appended.begin(), appended.end(), std::make_pair(items[i], uint32_t{0}));
      for (; at != appended.end() && at->first == items[i]; ++at) drop[at->second] = 1;
    }
  }
  size_t kept = sorted;
  for (size_t i = 0; i < added; ++i)
    if (!drop[i]) items[kept++] = items[sorted + i];
  items.resize(kept);
}

// Puts the records appended after the ordered part of a list into place:
// each lands after the equal ones before it, as a binary insertion at the
// upper bound does, so ties keep the order of placement.
void sort_appended(view_container &c, size_t sorted) {
  views_lock sort_lock(&g_views_section_sort);
  if (sorted > c.items.size()) sorted = c.items.size();
  drop_repeated(c.items, sorted);
  size_t added = c.items.size() - sorted;
  // A list of one is in order: most containers of a start get one or two
  // items per batch.
  if (added && c.items.size() > 1) {
    const std::vector<sort_term> &terms = terms_with_title(text_prop(c, DB_PROP_QH_CURRENTSORT));
    item_keys keys(terms);
    size_t width = keys.width();
    std::vector<compact_sort_key> read(added * width);
    std::vector<uint8_t> missing(added);
    for (size_t i = 0; i < added; ++i) {
      bool gone = false;
      keys.read(c.items[sorted + i], &read[i * width], &gone);
      missing[i] = gone ? 1 : 0;
    }
    std::vector<uint32_t> order(added);
    for (size_t i = 0; i < added; ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return keys.compare(&read[a * width], missing[a], &read[b * width], missing[b]) < 0;
    });
    // Each appended record's place among the ordered ones; the places rise
    // with the appended order, so every search starts at the last place and
    // gallops from there (1, 2, 4 ... records on), then halves the last
    // stride. Records that fall close together read about as many keys as
    // a step through the ordered part would; a batch among many earlier
    // ones (the later batches of a start, and more of them on a slow box)
    // or records that all sort after the ordered ones read a few keys per
    // record instead of the whole list at every batch.
    std::vector<compact_sort_key> probe(width);
    size_t from = 0;
    // The ordered record whose key probe holds (sorted: none).
    size_t probed = sorted;
    bool probe_gone = false;
    // Where each appended record goes among the ordered ones, in the
    // appended order; the records move into place from the end of the list
    // afterwards, so the ordered part before the first place stays put.
    std::vector<uint32_t> records(added);
    std::vector<size_t> places(added);
    for (size_t k = 0; k < added; ++k) {
      uint32_t i = order[k];
      const compact_sort_key *mine = &read[i * width];
      // Whether the ordered record at sorts after this one.
      auto above = [&](size_t at) {
        if (probed != at) {
          keys.read(c.items[at], probe.data(), &probe_gone);
          probed = at;
        }
        return keys.compare(mine, missing[i], probe.data(), probe_gone) < 0;
      };
      // No ordered record before lo sorts after this one; the one at hi
      // does, or hi is the end of the ordered part.
      size_t lo = from, hi = sorted;
      for (size_t stride = 1; lo < hi; stride = stride < sorted ? stride * 2 : stride) {
        size_t at = std::min(lo + stride - 1, hi - 1);
        if (above(at)) {
          hi = at;
          break;
        }
        lo = at + 1;
      }
      while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (above(mid))
          hi = mid;
        else
          lo = mid + 1;
      }
      records[k] = c.items[sorted + i];
      places[k] = lo;
      from = lo;
    }
    size_t end = sorted + added;  // one past the last slot still to fill
    size_t rest = sorted;         // one past the last ordered record not yet moved
    for (size_t k = added; k-- > 0;) {
      std::move_backward(c.items.begin() + static_cast<std::ptrdiff_t>(places[k]),
                         c.items.begin() + static_cast<std::ptrdiff_t>(rest),
                         c.items.begin() + static_cast<std::ptrdiff_t>(end));
      end -= rest - places[k];
      rest = places[k];
      c.items[--end] = records[k];
    }
  }
  if (c.max_items && c.items.size() > c.max_items) c.items.resize(c.max_items);
  c.item_count = static_cast<uint32_t>(c.items.size());
}

// Appends an item's record to a container inside a batch; false when the
// container keeps its order another way (a playlist, or a list with a
// hidden tail), and the item is inserted at once.
bool append_in_batch(view_container &c, uint32_t n, uint32_t record) {
  if (!c.batch_pending) {
    if (number_prop(c, DB_PROP_QH_PLAYLIST_CONTAINER_ID) || c.item_count != c.items.size()) return false;
    c.batch_pending = true;
    g_batch_pending.push_back({n, static_cast<uint32_t>(c.items.size())});
  }
  // One placement adds a record to a container at most once in a row;
  // repeats from elsewhere go when the batch sorts.
  if (!c.items.empty() && c.items.back() == record) return true;
  c.items.push_back(record);
  ++c.item_count;
  touch(c);
  return true;
}

// Notes child n under its title in parent p (the first one of a title
// stays).
void index_title(view_container &p, uint32_t n) {
  int32_t key = object_cache_get_text_index(g_containers[n].compact, DB_PROP_DC_TITLE);
  if (key < 0) return;
  if (!p.titles) p.titles.reset(new (std::nothrow) title_index());
  if (p.titles) p.titles->emplace(static_cast<uint32_t>(key), n);
}

void unindex_title(view_container &p, uint32_t n) {
  if (!p.titles) return;
  int32_t key = object_cache_get_text_index(g_containers[n].compact, DB_PROP_DC_TITLE);
  auto it = key >= 0 ? p.titles->find(static_cast<uint32_t>(key)) : p.titles->end();
  if (it == p.titles->end() || it->second != n) return;
  p.titles->erase(it);
  if (p.titles->empty()) p.titles.reset();
}

void free_container(view_container &c) {
  object_cache_release(c.compact);
  c = view_container();
}

void collect(uint32_t n, const std::string &id, uint32_t reported, uint32_t update_id, upnp_string **out,
             bool *failed, int depth) {
  view_container *c = slot(n);
  if (!c || *failed || depth > 512) return;
  number_list children = c->children;
  for (uint32_t child : children)
    collect(child, container_id(id, child), reported, update_id, out, failed, depth + 1);
  c = slot(n);
  if (!c || *failed || c->change <= reported) return;
  upnp_string *grown = upnp_string_sprintf(*out, "%s%s,%u", *out && (*out)->length ? "," : "", id.c_str(), update_id);
  if (!grown) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:out of memory listing the changed container %s (%s)",
             text_prop(*c, DB_PROP_DC_TITLE).c_str(), id.c_str());
    *failed = true;
    return;
  }
  *out = grown;
  c->update_id = update_id;
}

// The id under which a record of class cls is shown in container n of id
// cid at position, and its id in its main container (the refID of the
// other forms).
std::string item_id(uint32_t record, const char *cls, uint32_t n, const std::string &cid, uint32_t position,
                    std::string *main_id) {
  const char *main = upnp_database_get_main_container_id(cls);
  *main_id = std::string(main ? main : "0") + 'I' + std::to_string(record);
  if (main && cid == main) return *main_id;
  if (number_prop(g_containers[n], DB_PROP_QH_PLAYLIST_CONTAINER_ID))
    return cid + 'P' + std::to_string(position) + 'R' + std::to_string(record);
  return cid + 'R' + std::to_string(record);
}

// The item id forms of a record shown in container n of id cid.
db_object *item_object(uint32_t record, uint32_t n, const std::string &cid, uint32_t position) {
  db_object *item = upnp_database_object_cache_get_by_index(record);
  if (!item) return nullptr;
  std::string main_id;
  std::string id = item_id(record, db_object_get_prop(item, DB_PROP_UPNP_CLASS), n, cid, position, &main_id);
  item = set_text(item, DB_PROP_ID, id.c_str());
  if (id != main_id) {
    const view_container &c = g_containers[n];
    if (number_prop(c, DB_PROP_QH_PLAYLIST_CONTAINER_ID))
      item = set_number(item, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, position + 1);
    item = set_text(item, DB_PROP_REF_ID, main_id.c_str());
    if (number_prop(c, DB_PROP_QH_USER_GENERATED_PLAYLIST)) {
      item = set_text(item, DB_PROP_RESTRICTED, "0");
      item = set_text(item, DB_PROP_QH_USER_GENERATED_PLAYLIST, "1");
    }
  }
  return set_text(item, DB_PROP_PARENT_ID, cid.c_str());
}

// The row of the persistent id table registered under a name, or -1. This
// runs for every rule with an id at every item placed, and the names are
// the rules' own texts: the row found is kept by the text's address and
// checked with one comparison instead of a walk over the table. Guarded
// by g_views_section.
struct persistent_row_memo {
  const char *name;
  int row;
};
std::vector<persistent_row_memo> g_persistent_rows;

int persistent_row_of(const char *name) {
  persistent_row_memo *memo = nullptr;
  for (persistent_row_memo &m : g_persistent_rows) {
    if (m.name != name) continue;
    const char *registered = views__persistent_registered_name(static_cast<uint32_t>(m.row));
    if (registered && strcasecmp(registered, name) == 0) return m.row;
    memo = &m;
    break;
  }
  // The last row of a name counts, as the walk always found it.
  int row = -1;
  for (uint32_t i = 1; i < VIEWS_PERSISTENT_COUNT; ++i) {
    const char *registered = views__persistent_registered_name(i);
    if (registered && strcasecmp(registered, name) == 0) row = static_cast<int>(i);
  }
  if (row < 0) {
    if (memo) memo->name = nullptr;
    return row;
  }
  if (memo)
    memo->row = row;
  else if (g_persistent_rows.size() < 256)
    g_persistent_rows.push_back({name, row});
  return row;
}

void no_views_defined() {
  UPNP_LOG(LOG_DB, LOG_LEVEL_CRITICAL, "LOG_DB:Critical: No views definitions found!");
  upnp_log_shutdown_on_critical_error();
}

}  // namespace

uint32_t views__container_number(const char *object_id) noexcept {
  if (!object_id) return 0;
  const char *dollar = strrchr(object_id, '$');
  return number_after(dollar ? dollar + 1 : object_id);
}

// ---- lifecycle ----

int views_init() noexcept {
  string_pool_set_guard(&g_views_section);
  views_lock lock(&g_views_section);
  g_locks_ready.store(true);
  views_changed();
  init_object_cache();
  upnp_database_check_index_table();
  g_persistent_rows.clear();
  forget_dresses();
  upnp_database_view_files_init();
  for (size_t n = 0; n < g_containers.size(); ++n) free_container(g_containers[n]);
  g_containers.clear();
  for (uint32_t n = 0; n < VIEWS_PERSISTENT_COUNT; ++n) {
    view_container fresh;
    fresh.live = true;
    if (!g_containers.push_back(std::move(fresh))) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:out of memory making the persistent containers");
      break;
    }
  }
  if (g_containers.size() < VIEWS_PERSISTENT_COUNT) return 0;
  // The root lists the top containers in the order the navigation tree
  // asks for.
  if (const char *sort = views__navtree_sort()) set_sorts(g_containers[0], with_title(sort));
  return 0;
}

int views_release() noexcept {
  {
    views_lock lock(&g_views_section);
    g_locks_ready.store(false);
    views_changed();
    for (size_t n = 0; n < g_containers.size(); ++n) free_container(g_containers[n]);
    g_containers.clear();
    upnp_database_view_files_release();
    views__persistent_ids_release();
    std::vector<persistent_row_memo>().swap(g_persistent_rows);
    forget_dresses();
    exit_object_cache();
  }
  string_pool_set_guard(nullptr);
  return 0;
}

// ---- changes ----

int views_add_or_update_object(db_object *object, db_object *old) noexcept {
  if ((object && !db_object_get_prop(object, DB_PROP_DC_TITLE)) || (old && !db_object_get_prop(old, DB_PROP_DC_TITLE)))
    return 14;
  // Before the views start (and in programs without views) nothing is kept.
  if (!g_locks_ready.load()) return 0;
  views_lock lock(&g_views_section);
  views_changed();
  if (object) {
    const char *cls = db_object_get_prop(object, DB_PROP_UPNP_CLASS);
    if (cls && !strstr(cls, "container")) upnp_database_object_cache_add_or_update(object);
  }
  upnp_database_update_views(object, old);
  return 0;
}

int views_remove_object(db_object *object) noexcept {
  if (!object) return 0;
  if (!db_object_get_prop(object, DB_PROP_DC_TITLE)) return 14;
  if (!g_locks_ready.load()) return 0;
  views_lock lock(&g_views_section);
  views_changed();
  const char *cls = db_object_get_prop(object, DB_PROP_UPNP_CLASS);
  if (cls && !strstr(cls, "container")) upnp_database_object_cache_remove(getRecord(db_object_get_prop(object, DB_PROP_ID)));
  upnp_database_update_views(nullptr, object);
  return 0;
}

void views_begin_batch() noexcept {
  EnterCriticalSection(&g_views_section);
  ++g_batch_depth;
}

void views_end_batch() noexcept {
  if (g_batch_depth <= 0) return;
  if (--g_batch_depth == 0) {
    std::vector<pending_container> pending;
    pending.swap(g_batch_pending);
    for (const pending_container &p : pending) {
      if (p.number >= g_containers.size()) continue;
      view_container &c = g_containers[p.number];
      if (!c.batch_pending) continue;
      c.batch_pending = false;
      if (c.live) sort_appended(c, p.sorted);
    }
  }
  LeaveCriticalSection(&g_views_section);
}

void views_set_sort(const db_object *container, const char *sort_criteria) noexcept {
  std::string criteria = sort_criteria ? sort_criteria : "";
  if (!criteria.empty() && criteria.find("dc:title") == std::string::npos) criteria += ",+dc:title";
  if (criteria.size() > 127) criteria.resize(127);
  views_lock lock(&g_views_section);
  uint32_t n = views__container_number(db_object_get_prop(container, DB_PROP_ID));
  view_container *c = slot(n);
  if (!c || number_prop(*c, DB_PROP_QH_PLAYLIST_CONTAINER_ID)) return;
  std::string wanted = criteria.empty() || criteria[0] == '*' ? text_prop(*c, DB_PROP_QH_SORT) : criteria;
  if (wanted == text_prop(*c, DB_PROP_QH_CURRENTSORT)) return;
  set_text_prop(*c, DB_PROP_QH_CURRENTSORT, wanted.c_str());
  for (const sort_term &t : parse_criteria(wanted))
    if (t.shuffle) views__new_shuffle();
  sort_lists(*c, wanted);
}

namespace {

// The orders a container takes, made only where one takes them: most
// updates find the container already there.
// The placing passes ask for the orders of the same few rules with every
// item: up to 64 criteria keep their order per thread, never let go, so
// that a reference handed out stays good; past those it is made each time.
struct lazy_sort {
  const char *criteria;
  std::string text;
  const std::string *known = nullptr;
  const std::string &get() {
    if (known) return *known;
    thread_local std::map<std::string, std::string, std::less<>> memo;
    const char *key = criteria ? criteria : "";
    auto it = memo.find(key);
    if (it == memo.end() && memo.size() < 64) it = memo.emplace(key, with_title(criteria)).first;
    if (it != memo.end()) return *(known = &it->second);
    if (text.empty()) text = with_title(criteria);
    return text;
  }
};

// The top containers' lists follow the order the container is set to, so
// that the binary searches of later insertions stay right after a Browse
// sorted them another way.
// A top container is found again for nearly every item placed, in the
// order it holds already: then nothing is stored anew.
void follow_sort(view_container &c, uint32_t n, lazy_sort &sort) {
  if (n > 3) return;
  const std::string &wanted = sort.get();
  bool resort = current_sort(c) != wanted;
  if (!resort) {
    const char *own = object_cache_get_prop(c.compact, DB_PROP_QH_SORT).text;
    if (own && wanted == own) return;
  }
  set_sorts(c, wanted);
  if (resort) sort_lists(c, wanted);
}

// A container named by its id: a persistent one takes the properties and
// orders it is given, any other is found by its number.
bool locate_by_id(db_object *container, uint32_t id_number, int persistent_row, int create, lazy_sort &sort,
                  const views_dress_key *dress, uint32_t *n, bool *make) {
  *n = id_number;
  if (*n >= 1 && *n < VIEWS_PERSISTENT_COUNT && create) {
    if (persistent_row <= 0) {
      *make = true;
      return true;
    }
    *n = static_cast<uint32_t>(persistent_row);
    view_container &c = g_containers[*n];
    copy_properties(c, container);
    note_dress(*n, dress);
    follow_sort(c, *n, sort);
  } else if (!slot(*n)) {
    if (!create) return false;
    *make = true;
  }
  return true;
}

// The child of container pn titled title, found through pn's title index,
// which holds only linked children; 0 when there is none.
uint32_t linked_child_by_title(uint32_t pn, const char *title) {
  const view_container &pc = g_containers[pn];
  if (!title || !pc.titles) return 0;
  int32_t key = string_pool_find_locked(title);
  if (key < 0) return 0;
  auto hit = pc.titles->find(static_cast<uint32_t>(key));
  if (hit == pc.titles->end()) return 0;
  uint32_t child = hit->second;
  if (child >= g_containers.size()) {
    UPNP_ASSERT(child <= g_containers.size() && "a child container lies past the end of the list");
    return 0;
  }
  if (!g_containers[child].live || object_cache_get_text_index(g_containers[child].compact, DB_PROP_DC_TITLE) != key)
    return 0;
  return child;
}

// A container without an id is found through the parent's title index
// (*linked: it is in the parent's list already).
bool locate_by_title(const db_object *container, uint32_t pn, int create, uint32_t *n, bool *make, bool *linked) {
  if (uint32_t child = linked_child_by_title(pn, db_object_get_prop(container, DB_PROP_DC_TITLE))) {
    *n = child;
    *linked = true;
    return true;
  }
  if (!create) return false;
  *make = true;
  return true;
}

// Adds a newly made container at the end of the list.
bool append_container(const db_object *container, lazy_sort &sort, uint32_t *n) {
  view_container fresh;
  fresh.live = true;
  copy_properties(fresh, container);
  set_sorts(fresh, sort.get());
  if (!g_containers.push_back(std::move(fresh))) {
    object_cache_release(fresh.compact);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:out of memory making a view container");
    return false;
  }
  *n = static_cast<uint32_t>(g_containers.size() - 1);
  return true;
}

// Places container *n among the parent's children in the parent's order,
// or finds the equal child already there (*found, *n its number); false
// when it is not there and may not be added.
bool place_child(view_container &p, uint32_t *n, int create, bool linked, int *found) {
  if (linked) {
    // No two children of a parent share a title, and the title decides
    // every order last, so the binary search would meet this very child:
    // it is skipped, as it was most of the cost of placing an item that
    // joins existing containers.
    *found = 1;
    return true;
  }
  if (p.children.empty()) {
    if (!create) return false;
    p.children.push_back(*n);
    index_title(p, *n);
    touch(p);
    return true;
  }
  if (p.children.size() <= k_short_child_list && std::find(p.children.begin(), p.children.end(), *n) != p.children.end()) {
    // A persistent container under its parent: a few numbers to look at
    // cost less than the comparisons of a binary search.
    *found = 1;
    return true;
  }
  // The new child's keys are read once; each step of the search reads the
  // sibling's alone. Orders as compare_containers does: an empty slot
  // after every container.
  item_keys keys(terms_with_title(current_sort(p)));
  size_t width = keys.width();
  const view_container *mine_slot = slot(*n);
  std::vector<compact_sort_key> mine(width), probe(width);
  bool mine_gone = false;
  if (mine_slot) keys.read_object(mine_slot->compact, *n, mine.data(), &mine_gone);
  auto against_mine = [&](uint32_t sibling) {
    if (sibling == *n) return 0;
    const view_container *x = slot(sibling);
    if (!x || !mine_slot) return !x && !mine_slot ? 0 : !x ? 1 : -1;
    bool gone = false;
    keys.read_object(x->compact, sibling, probe.data(), &gone);
    return keys.compare(probe.data(), gone, mine.data(), mine_gone);
  };
  auto at = std::lower_bound(p.children.begin(), p.children.end(), *n,
                             [&](uint32_t sibling, uint32_t) { return against_mine(sibling) < 0; });
  if (at != p.children.end() && against_mine(*at) == 0) {
    *n = *at;
    *found = 1;
    return true;
  }
  if (!create) return false;
  p.children.insert(at, *n);
  index_title(p, *n);
  touch(p);
  return true;
}

}  // namespace

db_object *views_update_container(db_object *container, const db_object *parent, const char *sort_criteria,
                                  int create, int *found, const char *persistent_name, uint32_t max_items,
                                  const views_dress_key *dress) noexcept {
  int unused = 0;
  if (!found) found = &unused;
  *found = 0;
  if (!container) return nullptr;
  views_lock lock(&g_views_section);
  views_changed();
  lazy_sort sort{sort_criteria, {}, nullptr};
  uint32_t pn = views__container_number(db_object_get_prop(parent, DB_PROP_ID));
  if (!slot(pn)) return nullptr;
  uint32_t n = 0;
  bool make = false;
  bool linked = false;
  const char *id = db_object_get_prop(container, DB_PROP_ID);
  int persistent_row = persistent_name ? persistent_row_of(persistent_name) : -1;
  if (id) {
    if (!locate_by_id(container, views__container_number(id), persistent_row, create, sort, dress, &n, &make))
      return nullptr;
  } else if (persistent_row > 0) {
    n = static_cast<uint32_t>(persistent_row);
    if (!g_containers[n].compact) set_sorts(g_containers[n], sort.get());
  } else if (!locate_by_title(container, pn, create, &n, &make, &linked)) {
    return nullptr;
  }
  if (make && !append_container(container, sort, &n)) return nullptr;
  if (n == 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:container %s would take the place of the root", id ? id : "");
    UPNP_ASSERT(n != 0 && "a container other than the root is placed at index 0");
    return nullptr;
  }
  if (max_items) g_containers[n].max_items = max_items;
  if (!place_child(g_containers[pn], &n, create, linked, found)) return nullptr;
  const char *parent_id = db_object_get_prop(parent, DB_PROP_ID);
  if (!id || views__container_number(id) != n)
    container = set_text(container, DB_PROP_ID, container_id(parent_id ? parent_id : "0", n).c_str());
  return container;
}

uint32_t views_find_child_container(const db_object *parent, const char *title, uint32_t max_items) noexcept {
  views_lock lock(&g_views_section);
  uint32_t pn = views__container_number(db_object_get_prop(parent, DB_PROP_ID));
  if (!slot(pn)) return 0;
  uint32_t n = linked_child_by_title(pn, title);
  if (n && max_items) g_containers[n].max_items = max_items;
  return n;
}

uint32_t views_find_persistent_container(const db_object *parent, const char *persistent_name,
                                         const char *sort_criteria, uint32_t max_items,
                                         const views_dress_key &dress) noexcept {
  if (!persistent_name || !dress.rule) return 0;
  views_lock lock(&g_views_section);
  uint32_t pn = views__container_number(db_object_get_prop(parent, DB_PROP_ID));
  int row = persistent_row_of(persistent_name);
  if (!slot(pn) || row <= 0) return 0;
  uint32_t n = static_cast<uint32_t>(row);
  view_container &c = g_containers[n];
  if (!c.live || !same_dress(n, dress)) return 0;
  // Linked under this parent: a persistent parent's list is short. A
  // container taken out when it emptied is linked again the long way.
  const number_list &siblings = g_containers[pn].children;
  if (siblings.size() > k_short_child_list || std::find(siblings.begin(), siblings.end(), n) == siblings.end())
    return 0;
  lazy_sort sort{sort_criteria, {}, nullptr};
  follow_sort(c, n, sort);
  if (max_items) c.max_items = max_items;
  return n;
}

void views_update_referenceid(const db_object *item, const db_object *container) noexcept {
  const char *cls = db_object_get_prop(item, DB_PROP_UPNP_CLASS);
  if (!cls || !strstr(cls, "object.item")) return;
  views_lock lock(&g_views_section);
  views_changed();
  uint32_t n = views__container_number(db_object_get_prop(container, DB_PROP_ID));
  view_container *c = slot(n);
  if (!c) return;
  uint32_t record = getRecord(db_object_get_prop(item, DB_PROP_ID));
  if (g_batch_depth > 0 && append_in_batch(*c, n, record)) return;
  const std::vector<sort_term> &terms = criteria_terms(current_sort(*c));
  // The new item's own entry is looked up once, not at every step.
  const compact_object *mine = upnp_database_object_cache_get_compact_object_by_index(record);
  auto order = [&](uint32_t element) {
    if (element == record) return 0;
    return compare_by_terms(terms, upnp_database_object_cache_get_compact_object_by_index(element), element, mine,
                            record);
  };
  auto first = std::partition_point(c->items.begin(), c->items.end(), [&](uint32_t e) { return order(e) < 0; });
  auto last = std::partition_point(first, c->items.end(), [&](uint32_t e) { return order(e) <= 0; });
  if (std::find(first, last, record) != last) return;
  c->items.insert(last, record);
  ++c->item_count;
  // A container of at most MaxItems items keeps only those: the one that
  // falls out at the end of its order is dropped, not kept hidden, so the
  // list of the newest items of a large library stays small.
  if (c->max_items && c->items.size() > c->max_items) c->items.resize(c->max_items);
  if (c->item_count > c->items.size()) c->item_count = static_cast<uint32_t>(c->items.size());
  touch(*c);
}

void views_remove_referenceid(const db_object *item, const db_object *container) noexcept {
  const char *cls = db_object_get_prop(item, DB_PROP_UPNP_CLASS);
  if (!cls || !strstr(cls, "object.item")) return;
  views_lock lock(&g_views_section);
  views_changed();
  view_container *c = slot(views__container_number(db_object_get_prop(container, DB_PROP_ID)));
  if (!c) return;
  uint32_t record = getRecord(db_object_get_prop(item, DB_PROP_ID));
  auto at = std::find(c->items.begin(), c->items.end(), record);
  if (at == c->items.end()) return;
  size_t position = static_cast<size_t>(at - c->items.begin());
  bool shown = position < c->item_count;
  if (c->batch_pending) {
    // The ordered part of a list that awaits the batch's sort shrinks with
    // a record taken out of it.
    for (pending_container &p : g_batch_pending)
      if (&g_containers[p.number] == c && position < p.sorted) --p.sorted;
  }
  c->items.erase(at);
  if (shown && c->item_count) --c->item_count;
  if (c->items.empty()) {
    number_list().swap(c->items);
    c->item_count = 0;
  }
  touch(*c);
}

void views_remove_empty_container(const db_object *container, const db_object *parent) noexcept {
  const char *cls = db_object_get_prop(container, DB_PROP_UPNP_CLASS);
  const char *id = db_object_get_prop(container, DB_PROP_ID);
  if (!cls || !strstr(cls, "object.container") || !id) return;
  views_lock lock(&g_views_section);
  views_changed();
  uint32_t n = views_id_to_record(id);
  view_container *c = n ? slot(n) : nullptr;
  if (!c) return;
  if (!number_prop(*c, DB_PROP_QH_PLAYLIST_CONTAINER_ID) && (!c->children.empty() || !c->items.empty())) return;
  view_container *p = slot(views__container_number(db_object_get_prop(parent, DB_PROP_ID)));
  if (p) {
    auto at = std::find(p->children.begin(), p->children.end(), n);
    if (at != p->children.end()) {
      p->children.erase(at);
      unindex_title(*p, n);
      if (p->children.empty()) number_list().swap(p->children);
      touch(*p);
    }
  }
  if (n >= VIEWS_PERSISTENT_COUNT) free_container(*c);
}

// ---- reading ----

uint32_t views_generation() noexcept { return g_views_generation.load(); }

uint32_t views_id_to_record(const char *object_id) noexcept {
  if (!object_id) return 0;
  for (char mark : {'R', 'I', '$'}) {
    const char *at = strrchr(object_id, mark);
    if (at) return number_after(at + 1);
  }
  return number_after(object_id);
}

db_object *views_read_object(const char *view_name, const char *object_id) noexcept {
  if (!server_running() || !object_id) return nullptr;
  char id[VIEWS_OBJECT_ID_SIZE];
  snprintf(id, sizeof id, "%s", object_id);
  // A playlist's entries are read once here, for the listing that follows,
  // and before the lock: its children are then read from the views alone.
  playlist_rows ahead;
  bool has_rows = !strchr(id, 'R') && !strchr(id, 'I') &&
                  playlist_rows_of(views__container_number(id), &ahead.playlist, &ahead.generation, &ahead.rows);
  views_lock lock(&g_views_section);
  const char *r = strchr(id, 'R');
  const char *i = strchr(id, 'I');
  if (r || i) {
    uint32_t record = number_after((r ? r : i) + 1);
    db_object *item = upnp_database_object_cache_get_by_index(record);
    if (!item) return nullptr;
    item = set_text(item, DB_PROP_ID, id);
    if (r) {
      const char *main = upnp_database_get_main_container_id(db_object_get_prop(item, DB_PROP_UPNP_CLASS));
      item = set_text(item, DB_PROP_REF_ID, (std::string(main ? main : "0") + 'I' + std::to_string(record)).c_str());
      view_container *c = slot(views__container_number(id));
      if (c && number_prop(*c, DB_PROP_QH_USER_GENERATED_PLAYLIST)) {
        item = set_text(item, DB_PROP_RESTRICTED, "0");
        item = set_text(item, DB_PROP_QH_USER_GENERATED_PLAYLIST, "1");
      }
      if (const char *p = strchr(id, 'P')) item = set_number(item, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, number_after(p + 1) + 1);
    }
    std::string parent(id, static_cast<size_t>((r ? r : i) - id));
    return set_text(item, DB_PROP_PARENT_ID, parent.c_str());
  }
  const char *dollar = strrchr(id, '$');
  // A text whose container number does not begin with a digit names no
  // container; reading it as 0 would answer the root for any unknown id.
  if (!isdigit(static_cast<unsigned char>(id[0])) || !isdigit(static_cast<unsigned char>(dollar ? dollar[1] : id[0])))
    return nullptr;
  uint32_t n = views__container_number(id);
  std::string parent = dollar ? std::string(id, static_cast<size_t>(dollar - id)) : "";
  db_object *object = container_object(n, dollar ? parent.c_str() : nullptr, has_rows ? &ahead : nullptr);
  if (!object) return nullptr;
  if (const view_filter *view = filter_for(view_name, n))
    object = set_number(object, DB_PROP_CHILD_COUNT, g_containers[n].item_count + visible_children(view, n));
  return object;
}

namespace {

// Where the child at index of container n stands: a container (its number
// in *child) or an item (its position among the items in *position).
// False when there is no such child. The caller holds g_views_section.
bool locate_child(const char *view_name, uint32_t n, uint32_t index, bool *is_container, uint32_t *child,
                  uint32_t *position) {
  const view_container &c = g_containers[n];
  const view_filter *view = filter_for(view_name, n);
  *is_container = false;
  uint32_t containers = 0;
  if (!view) {
    // Every child container shows: the index is a position in the list,
    // so a listing of thousands of them stays linear.
    containers = static_cast<uint32_t>(c.children.size());
    if (index < containers) {
      *child = c.children[index];
      *is_container = true;
      return true;
    }
  } else {
    // A named view filters only the few containers near the top.
    for (uint32_t k : c.children) {
      if (!visible(view, n, k)) continue;
      if (containers == index) {
        *child = k;
        *is_container = true;
        return true;
      }
      ++containers;
    }
  }
  *position = index - containers;
  return index >= containers && *position < c.item_count && *position < c.items.size();
}

// The child at index; the caller holds g_views_section. A missing item is
// reported only when report is set.
db_object *read_child_locked(const char *view_name, const db_object *container, uint32_t index, bool report) {
  const char *cid_text = db_object_get_prop(container, DB_PROP_ID);
  uint32_t n = views__container_number(cid_text);
  if (n >= g_containers.size() || !g_containers[n].live) return nullptr;
  std::string cid = cid_text ? cid_text : "0";
  bool is_child = false;
  uint32_t child = 0, position = 0;
  if (!locate_child(view_name, n, index, &is_child, &child, &position)) return nullptr;
  if (is_child) {
    db_object *object = container_object(child, cid.c_str());
    if (!object) return nullptr;
    object = set_text(object, DB_PROP_ID, container_id(cid, child).c_str());
    object = set_text(object, DB_PROP_PARENT_ID, cid.c_str());
    if (const view_filter *inner = filter_for(view_name, child))
      object = set_number(object, DB_PROP_CHILD_COUNT, g_containers[child].item_count + visible_children(inner, child));
    return object;
  }
  uint32_t record = g_containers[n].items[position];
  db_object *item = item_object(record, n, cid, position);
  if (!item && report) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:child %d of container %s is no longer in the catalogue",
             static_cast<int>(position), cid.c_str());
  }
  return item;
}

}  // namespace

db_object *views_read_child(const char *view_name, const db_object *container, uint32_t index) noexcept {
  if (!server_running()) return nullptr;
  views_lock lock(&g_views_section);
  return read_child_locked(view_name, container, index, true);
}

size_t views_read_children(const char *view_name, const db_object *container, uint32_t first, size_t count,
                           db_object **out) noexcept {
  if (!server_running()) return 0;
  views_lock lock(&g_views_section);
  size_t read = 0;
  for (; read < count; ++read) {
    out[read] = read_child_locked(view_name, container, first + static_cast<uint32_t>(read), false);
    if (!out[read]) break;
  }
  return read;
}

size_t views_read_child_refs(const char *view_name, const db_object *container, uint32_t first, size_t count,
                             views_child_ref *out) noexcept {
  if (!server_running() || !out) return 0;
  const char *cid_text = db_object_get_prop(container, DB_PROP_ID);
  std::string cid = cid_text ? cid_text : "0";
  views_lock lock(&g_views_section);
  uint32_t n = views__container_number(cid_text);
  if (n >= g_containers.size() || !g_containers[n].live) return 0;
  size_t read = 0;
  for (; read < count; ++read) {
    bool is_container = false;
    uint32_t child = 0, position = 0;
    if (!locate_child(view_name, n, first + static_cast<uint32_t>(read), &is_container, &child, &position)) break;
    std::string id;
    if (is_container) {
      id = container_id(cid, child);
    } else {
      uint32_t record = g_containers[n].items[position];
      const compact_object *compact = upnp_database_object_cache_get_compact_object_by_index(record);
      if (!compact) break;
      std::string main_id;
      id = item_id(record, object_cache_get_prop(compact, DB_PROP_UPNP_CLASS).text, n, cid, position, &main_id);
    }
    if (id.size() >= sizeof out[read].id) break;
    memcpy(out[read].id, id.c_str(), id.size() + 1);
    out[read].is_container = is_container;
  }
  return read;
}

int32_t views_find_child_by_title(const char *view_name, const db_object *container, int32_t count,
                                  const char *text) noexcept {
  if (!server_running() || !text) return -1;
  const char *cid_text = db_object_get_prop(container, DB_PROP_ID);
  views_lock lock(&g_views_section);
  uint32_t n = views__container_number(cid_text);
  if (n >= g_containers.size() || !g_containers[n].live) return -1;
  // Only the titles are read, from the compact objects: nothing is built
  // for the children passed over.
  for (int32_t index = 0; index < count; ++index) {
    bool is_container = false;
    uint32_t child = 0, position = 0;
    if (!locate_child(view_name, n, static_cast<uint32_t>(index), &is_container, &child, &position)) return -1;
    const compact_object *compact = nullptr;
    if (is_container) {
      const view_container *c = slot(child);
      compact = c ? c->compact : nullptr;
    } else {
      compact = upnp_database_object_cache_get_compact_object_by_index(g_containers[n].items[position]);
    }
    if (!compact) return -1;
    if (object_cache_get_text_index(compact, DB_PROP_DC_TITLE) < 0) return index;
    const char *title = object_cache_get_prop(compact, DB_PROP_DC_TITLE).text;
    if (!title || upnp_utf8_stricmp(title, text) >= 0) return index;
  }
  return count;
}

upnp_string *views_collect_container_update_ids(time_t, uint32_t update_id) noexcept {
  views_lock lock(&g_views_section);
  upnp_string *out = nullptr;
  bool failed = false;
  collect(0, "0", g_reported_change, update_id, &out, &failed, 0);
  // What could not be collected is reported with the next event.
  if (!failed) g_reported_change = g_change_count;
  if (failed || (out && out->length == 0)) {
    upnp_string_free(out);
    return nullptr;
  }
  return out;
}

char *views_get_available_view_names() noexcept {
  views_lock lock(&g_views_section);
  std::string names;
  for (const view_filter *v = g_Views; v; v = v->next) {
    if (v->name == "classified") continue;
    names += (names.empty() ? "" : ",") + v->name;
  }
  if (names.empty()) return nullptr;
  if (names.size() > 1023) names.resize(1023);
  return upnp_strdup_impl(names.c_str());
}

int views_view_exists(const char *name) noexcept {
  if (!name) return 0;
  views_lock lock(&g_views_section);
  return views__find_view(name) ? 1 : 0;
}

const char *views_get_default_view_name() noexcept {
  // Before the views start and after they are released there is no view to
  // name; only a running engine without views is a fault.
  if (!g_locks_ready.load()) return nullptr;
  views_lock lock(&g_views_section);
  if (!g_Views) {
    no_views_defined();
    return nullptr;
  }
  return g_Views->name.c_str();
}

db_object *upnp_database_views_get_object_by_index(int32_t record) noexcept {
  views_lock lock(&g_views_section);
  return upnp_database_object_cache_get_by_index(static_cast<uint32_t>(record));
}
