/*
 * Holds the fixed device tables and the single lock around them, and answers the questions other
 * code asks about a slot by copying texts or tree nodes out to the caller. A query empties its
 * output, enters the lock, finds the record through one shared lookup, copies, and leaves the
 * lock; work that needs no record, such as joining URLs, is done on the copies afterwards. The
 * maintenance functions take no lock themselves and rely on the caller holding it. Releasing a
 * record frees what it owns and zeroes it, which also puts its state back to free.
 */
#include "upnp_cp_device.h"

#include <atomic>
#include <cctype>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "upnp_client_list.h"
#include "upnp_client_table.h"
#include "upnp_control.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

// Static storage starts zeroed, so every slot is free and every pointer null even before the init
// runs.
upnp_cp_server g_cp_servers[UPNP_CP_MAX_SERVERS];
upnp_cp_renderer g_cp_renderers[UPNP_CP_MAX_RENDERERS];
upnp_cp_ruis g_cp_ruis[UPNP_CP_MAX_RUIS];

namespace {

// Null until the first successful init. Its address, not its value, is handed to the lock and
// delete calls.
upnp_client_mutex *g_cp_mutex = nullptr;
// Set by the exit while it holds the lock: a thread that entered after
// that finds it and backs off.
std::atomic<bool> g_cp_gone{false};

// Clears the pointer after freeing, so releasing the same field a second time does nothing.
void free_text(char **text) {
  if (*text) upnp_free_impl(*text);
  *text = nullptr;
}

// Frees the texts only. The SEQ, timeout and subscribe time keep their values here, so the callers
// zero the whole record afterwards.
void release_service(upnp_cp_service *service) {
  free_text(&service->control_url);
  free_text(&service->event_url);
  free_text(&service->scpd_url);
  free_text(&service->SID);
}

// The record lookup every query shares: 1 for an index outside the table,
// 2 for a bad type, 3 when the record is not valid (the record is still
// handed out then), 0 otherwise.
int32_t lookup(int32_t index, int32_t type, upnp_cp_device **device) {
  *device = nullptr;
  // The index is judged before the type: a negative index gives 1 even with a bad type, while a
  // bad type with an index of 0 or more gives 2.
  if (index < 0 || (upnp_cp_isValidDeviceType(type) && index >= upnp_cp_getMaxSupported(type)))
    return UPNP_CLIENT_INVALID_INDEX;
  if (!upnp_cp_isValidDeviceType(type)) return UPNP_CLIENT_INVALID_PARAMETER;
  *device = upnp_cp_get_device(index, type);
  // The device pointer is set by now, so a caller can choose: most queries test the pointer and
  // accept a record that is not valid, the icon list insists on the result being OK.
  return upnp_cp_state_is_valid((*device)->state) ? UPNP_CLIENT_OK : UPNP_CLIENT_DEVICE_GONE;
}

// The first valid index above index, or -1.
int32_t step_index(int32_t index, int32_t type) {
  // A walk starts with -1 and passes back each result until it gets -1 again. The lock is taken
  // anew for each step, so slots may change state between two steps.
  if (!upnp_cp_lock_section()) return -1;
  const int32_t max = upnp_cp_getMaxSupported(type);
  int32_t found = -1;
  int32_t i = index + 1;
  // An index below -1 also starts the walk at slot 0 instead of reading before the table.
  if (i < 0) i = 0;
  for (; i < max; ++i)
    if (upnp_cp_state_is_valid(upnp_cp_get_device(i, type)->state)) {
      found = i;
      break;
    }
  upnp_cp_unlock_section();
  return found;
}

// Copies text out to a caller's buffer of size bytes (a size of 0 or less
// is a bad parameter).
int32_t copy_out(const char *text, int32_t size, char *buffer) {
  // The size is tested before the cast, because a negative value turned into size_t would become a
  // huge buffer size.
  return size > 0 ? upnp_client_store_string(text, static_cast<size_t>(size), buffer) : UPNP_CLIENT_INVALID_PARAMETER;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ---- The lock ----

int32_t upnp_cp_tables_init() noexcept {
  // The mutex is created once and the gone flag is reset only together with a new one. A repeated
  // init keeps the existing lock but still zeroes the two tables below without freeing their
  // texts, so records must have been released before.
  if (!g_cp_mutex) {
    g_cp_gone = false;
    g_cp_mutex = upnp_client_create_mutex(0);
  }
  if (!g_cp_mutex) return 0;
  memset(g_cp_servers, 0, sizeof g_cp_servers);
  memset(g_cp_renderers, 0, sizeof g_cp_renderers);
  return 1;
}

// Runs wholly under the lock. The release functions it calls never enter the lock themselves,
// which matters because every entry fails once the flag is set.
void upnp_cp_tables_exit() noexcept {
  if (!upnp_cp_lock_section()) return;
  // Set before the first release, so a thread already waiting for the mutex is turned away when it
  // gets in and does not work on emptied tables.
  g_cp_gone = true;
  for (int32_t i = 0; i < UPNP_CP_MAX_RENDERERS; ++i) upnp_cp_release_renderer(i);
  for (int32_t i = 0; i < UPNP_CP_MAX_SERVERS; ++i) upnp_cp_release_server(i);
  for (int32_t i = 0; i < UPNP_CP_MAX_RUIS; ++i) upnp_cp_release_ruis(i);
  // The lock is still held here; there is no unlock before the delete.
  upnp_client_delete_mutex(&g_cp_mutex, 1);
}

// Answers 0 as soon as the exit has set the flag, even while the mutex itself still exists.
int32_t upnp_cp_lock_exists() noexcept { return g_cp_mutex != nullptr && !g_cp_gone.load() ? 1 : 0; }

// The flag is tested after the mutex is obtained, not before, since the exit may set it while this
// thread is blocked. Each return of 1 needs one upnp_cp_unlock_section; a return of 0 needs none.
int32_t upnp_cp_lock_section() noexcept {
  // Forced: the lock lives exactly as long as the control point, whatever
  // the run flag of the servers says (they restart after a network change).
  if (!upnp_client_lock_mutex(&g_cp_mutex, 1)) return 0;
  if (g_cp_gone.load()) {
    // Only the exit itself may go on once the lock is marked gone; it never
    // takes the lock again, so anyone entering now is too late.
    upnp_client_unlock_mutex(g_cp_mutex);
    return 0;
  }
  return 1;
}

void upnp_cp_unlock_section() noexcept {
  if (g_cp_mutex) upnp_client_unlock_mutex(g_cp_mutex);
}

// ---- Checks ----

int32_t upnp_cp_getMaxSupported(int32_t type) noexcept {
  switch (type) {
    case UPNP_CP_SERVER:
      return UPNP_CP_MAX_SERVERS;
    case UPNP_CP_RENDERER:
      return UPNP_CP_MAX_RENDERERS;
    case UPNP_CP_RUIS:
      return UPNP_CP_MAX_RUIS;
    default:
      return 0;
  }
}

// The cast folds the test for negatives into one comparison: -1 becomes 4294967295, which is not
// below 3.
int32_t upnp_cp_isValidDeviceType(int32_t type) noexcept { return static_cast<uint32_t>(type) < 3u ? 1 : 0; }

int32_t upnp_cp_isValidMediaDeviceType(int32_t type) noexcept { return type == 0 || type == 1 ? 1 : 0; }

int32_t upnp_cp_state_is_valid(int32_t state) noexcept {
  // 0x2a is binary 101010, with bits 1, 3 and 5 set. State 3 shifts it to 101, whose lowest bit is
  // 1, so it is valid; state 4 shifts it to 10 and gives 0. The range test comes first because
  // shifting by a negative count is undefined.
  return state >= 0 && state <= 5 && ((0x2a >> state) & 1) ? 1 : 0;
}

// Knows servers and renderers only: a remote-UI type gives 0 for every index, whatever the slot
// holds.
int32_t upnp_cp_isValidIndex(int32_t index, int32_t type) noexcept {
  if (index < 0) return 0;
  if (type == UPNP_CP_SERVER && index < UPNP_CP_MAX_SERVERS)
    return upnp_cp_state_is_valid(g_cp_servers[index].device.state);
  if (type == UPNP_CP_RENDERER && index < UPNP_CP_MAX_RENDERERS)
    return upnp_cp_state_is_valid(g_cp_renderers[index].device.state);
  return 0;
}

// With the list "http-get:*:audio/mpeg:*" and the patterns "audio/mpeg image/png", all 0 returns 1
// at the first token, while all set passes the first and returns 0 at the second.
int32_t upnp_cp_supports_types(const char *list, const char *patterns, int32_t all) noexcept {
  if (!list) return 0;
  if (!patterns) return 1;
  const char *p = patterns;
  bool any_token = false;
  while (*p) {
    while (*p && is_blank(*p)) ++p;
    if (!*p) break;
    const char *end = p;
    while (*end && !is_blank(*end)) ++end;
    any_token = true;
    // strstr needs a terminated text, and the token sits in the middle of patterns, so it is
    // copied out.
    std::string token(p, static_cast<size_t>(end - p));
    const bool found = strstr(list, token.c_str()) != nullptr;
    if (found && !all) return 1;
    if (!found && all) return 0;
    p = end;
  }
  // Patterns made of blanks only ask for nothing and count as met, like a null pattern.
  if (!any_token) return 1;
  // Reaching this point with all set means no token was missing; with all 0 it means none was
  // found.
  return all ? 1 : 0;
}

// ---- Iteration and lookup ----

int32_t upnp_control_get_next_server_index(int32_t index) noexcept { return step_index(index, UPNP_CP_SERVER); }
int32_t upnp_control_get_next_renderer_index(int32_t index) noexcept { return step_index(index, UPNP_CP_RENDERER); }

int32_t upnp_control_get_index_by_udn(const char *UDN, int32_t type) noexcept {
  if (!UDN || !*UDN || !upnp_cp_isValidDeviceType(type)) return -1;
  if (!upnp_cp_lock_section()) return -1;
  const int32_t table = type == UPNP_CP_SERVER ? UPNP_CP_SERVER : UPNP_CP_RENDERER;
  int32_t found = -1;
  for (int32_t i = 0; i < upnp_cp_getMaxSupported(table); ++i) {
    const upnp_cp_device *device = upnp_cp_get_device(i, table);
    // A released slot can still hold its old UDN in state 0, so the UDN alone is not enough:
    // without the state test a device that has gone would be found again.
    if (device->state != UPNP_CP_STATE_FREE && device->UDN && strcmp(device->UDN, UDN) == 0) {
      found = i;
      break;
    }
  }
  upnp_cp_unlock_section();
  return found;
}

upnp_cp_server *upnp_cp_get_server(int32_t index) noexcept {
  return upnp_cp_isValidIndex(index, UPNP_CP_SERVER) ? &g_cp_servers[index] : nullptr;
}

upnp_cp_renderer *upnp_cp_get_renderer(int32_t index) noexcept {
  return upnp_cp_isValidIndex(index, UPNP_CP_RENDERER) ? &g_cp_renderers[index] : nullptr;
}

upnp_cp_device *upnp_cp_get_device(int32_t index, int32_t type) noexcept {
  // A bad type has a maximum of 0, so every index fails here. That is why the default case below
  // can only be the remote-UI table.
  if (index < 0 || index >= upnp_cp_getMaxSupported(type)) return nullptr;
  switch (type) {
    case UPNP_CP_SERVER:
      return &g_cp_servers[index].device;
    case UPNP_CP_RENDERER:
      return &g_cp_renderers[index].device;
    default:
      return &g_cp_ruis[index].device;
  }
}

// ---- Queries ----
//
// Records that are not valid still answer from what they hold (a record
// under revalidation keeps its texts and tree; a free one holds none, so a
// copy gives 9): the API passes only indexes it learnt from added events.

int32_t upnp_control_get_device_info(int32_t index, char *name, int32_t name_size, char *UDN, int32_t UDN_size,
                                     int32_t type) noexcept {
  // Emptied before the lock is tried, so the caller finds empty texts even when the control point
  // is going down.
  if (name && name_size > 0) name[0] = '\0';
  if (UDN && UDN_size > 0) UDN[0] = '\0';
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_device *device = nullptr;
  int32_t rc = lookup(index, type, &device);
  if (device) {
    // Replaces the result of the lookup: a record that is not valid still answers. Name and UDN
    // are each optional, but when the name cannot be copied the UDN is not tried and stays empty.
    rc = UPNP_CLIENT_OK;
    if (name && name_size > 0) rc = copy_out(device->friendly_name, name_size, name);
    if (rc == UPNP_CLIENT_OK && UDN) rc = copy_out(device->UDN, UDN_size, UDN);
  }
  upnp_cp_unlock_section();
  return rc;
}

int32_t upnp_control_get_friendly_name(int32_t index, char *name, int32_t name_size, int32_t type) noexcept {
  if (!name || name_size <= 0) return UPNP_CLIENT_INVALID_PARAMETER;
  return upnp_control_get_device_info(index, name, name_size, nullptr, 0, type);
}

int32_t upnp_control_get_urlbase(int32_t index, char *buffer, int32_t size, int32_t type) noexcept {
  if (!buffer || size <= 0) return UPNP_CLIENT_INVALID_PARAMETER;
  buffer[0] = '\0';
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_device *device = nullptr;
  int32_t rc = lookup(index, type, &device);
  // A slot without a base URL hands a null text to the copy, which the caller sees as 9.
  if (device) rc = copy_out(device->base_url, size, buffer);
  upnp_cp_unlock_section();
  return rc;
}

int32_t upnp_cp_make_absolute_url(int32_t index, const char *url, char *buffer, int32_t size,
                                  int32_t type) noexcept {
  if (index < 0 || (upnp_cp_isValidDeviceType(type) && index >= upnp_cp_getMaxSupported(type)))
    return UPNP_CLIENT_INVALID_INDEX;
  if (!buffer || size <= 0 || !upnp_cp_isValidDeviceType(type)) return UPNP_CLIENT_INVALID_PARAMETER;
  // A URL that already has a protocol needs neither the record nor the lock, so it is copied even
  // when the slot is free.
  if (upnp_client_get_protocol(url) != -1) return copy_out(url, size, buffer);
  // The base is copied into the caller's buffer under the lock, and the join then extends that
  // copy without it.
  const int32_t rc = upnp_control_get_urlbase(index, buffer, size, type);
  if (rc != UPNP_CLIENT_OK) return rc;
  return upnp_cp_join_url(buffer, static_cast<size_t>(size), url);
}

int32_t upnp_cp_make_absolute_url_with_base(const char *base, const char *url, char *buffer,
                                            int32_t size) noexcept {
  if (!buffer || size <= 0) return UPNP_CLIENT_INVALID_PARAMETER;
  if (upnp_client_get_protocol(url) != -1) return copy_out(url, size, buffer);
  const int32_t rc = copy_out(base, size, buffer);
  // Here the base comes from the caller, so a missing one is reported as a bad parameter (2) and
  // not as a missing text (9).
  if (rc != UPNP_CLIENT_OK) return rc == UPNP_CLIENT_NOT_FOUND ? UPNP_CLIENT_INVALID_PARAMETER : rc;
  return upnp_cp_join_url(buffer, static_cast<size_t>(size), url);
}

int32_t upnp_control_get_device_attribute(int32_t index, const char *name, char *buffer, int32_t size,
                                          int32_t type) noexcept {
  if (!name || !buffer || size <= 0) return UPNP_CLIENT_INVALID_PARAMETER;
  buffer[0] = '\0';
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_device *device = nullptr;
  int32_t rc = lookup(index, type, &device);
  if (device) {
    // A slot whose description has not been stored yet has texts but no device element.
    if (!device->device) {
      rc = UPNP_CLIENT_DEVICE_GONE;
    } else {
      // Stays OK when the element is not found, which leaves the buffer empty. An element that
      // exists but has neither value nor children gives 9 instead.
      rc = UPNP_CLIENT_OK;
      const upnp_xml_node *element = upnp_xml_find_tag(device->device->child, name);
      if (element && element->value) {
        rc = copy_out(element->value, size, buffer);
      } else if (element) {
        // An element without a value of its own is written out from its first child on, so its own
        // tag is not part of the text.
        upnp_string *text = element->child ? upnp_xml_node_to_string(element->child, false) : nullptr;
        rc = text ? copy_out(text->data, size, buffer) : UPNP_CLIENT_NOT_FOUND;
        upnp_string_free(text);
      }
    }
  }
  upnp_cp_unlock_section();
  return rc;
}

int32_t upnp_control_get_device_attributes(int32_t index, const char *name, upnp_xml_node **list,
                                           int32_t type) noexcept {
  if (!name || !list) return UPNP_CLIENT_INVALID_PARAMETER;
  *list = nullptr;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_device *device = nullptr;
  int32_t rc = lookup(index, type, &device);
  if (device) {
    rc = UPNP_CLIENT_NOT_FOUND;
    if (device->device) {
      // Every match in document order below the device element.
      int32_t count = 0;
      // The array found is allocated for this call and freed below, while its entries point into
      // the record's tree. They are therefore copied before the lock is left.
      upnp_xml_node **found = upnp_xml_find_all_nodes(device->device->child, name, nullptr, &count);
      upnp_xml_node *last = nullptr;
      for (int32_t i = 0; found && i < count; ++i) {
        upnp_xml_node *copy = upnp_xml_copy_node(found[i]);
        if (!copy) {
          // All or nothing: the copies chained so far are released and the caller gets a null
          // list, never a shortened one.
          upnp_xml_release(*list);
          *list = nullptr;
          rc = UPNP_CLIENT_OUT_OF_MEMORY;
          break;
        }
        if (last)
          last->next = copy;
        else
          *list = copy;
        last = copy;
        rc = UPNP_CLIENT_OK;
      }
      if (found) upnp_free_impl(found);
      // A count above 0 without an array means there were matches but no memory to list them,
      // which must not be reported as not found.
      if (count > 0 && !found) rc = UPNP_CLIENT_OUT_OF_MEMORY;
    }
  }
  upnp_cp_unlock_section();
  return rc;
}

// Works in three passes: copy the icons under the lock, drop those with a URL on another host,
// then rewrite the remaining URLs. The last two touch only the caller's list.
int32_t upnp_control_get_device_iconlist(int32_t index, upnp_xml_node **list, int32_t type) noexcept {
  if (!list) return UPNP_CLIENT_INVALID_PARAMETER;
  *list = nullptr;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_device *device = nullptr;
  int32_t rc = lookup(index, type, &device);
  // Stricter than the other queries: the slot must be valid, not merely hold a tree.
  if (rc == UPNP_CLIENT_OK && !device->device) rc = UPNP_CLIENT_DEVICE_GONE;
  // Copies, because the record's own texts may be freed as soon as the lock is left.
  std::string location, base;
  if (rc == UPNP_CLIENT_OK) {
    const upnp_xml_node *icons = upnp_xml_find_tag(device->device->child, "iconList");
    if (!icons || !icons->child) {
      rc = UPNP_CLIENT_NOT_FOUND;
    } else {
      *list = upnp_xml_copy_tree(icons->child);
      if (!*list) rc = UPNP_CLIENT_OUT_OF_MEMORY;
    }
    if (device->location) location = device->location;
    if (device->base_url) base = device->base_url;
  }
  upnp_cp_unlock_section();
  if (rc != UPNP_CLIENT_OK) return rc;
  // An icon whose URL names another host than the device's is left out:
  // its bytes would be fetched from there.
  for (upnp_xml_node **link = list; *link;) {
    upnp_xml_node *icon = *link;
    const upnp_xml_node *url = upnp_xml_find_tag(icon->child, "url");
    // An entry without a URL is kept, as there is nothing in it to fetch.
    if (!url || !url->value || upnp_cp_device_url_allowed(location.c_str(), base.c_str(), url->value)) {
      link = &icon->next;
      continue;
    }
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "Device at %s names icon %s, which is not on its host: ignored",
             location.c_str(), url->value);
    *link = icon->next;
    // Cut off first, because the release takes a whole chain and would free the icons that follow
    // as well.
    icon->next = nullptr;
    upnp_xml_release(icon);
  }
  // Every icon was dropped, so the list is empty and nothing is left for the caller to release.
  if (!*list) return UPNP_CLIENT_NOT_FOUND;
  // Outside the lock: each join takes it again for the base URL.
  for (upnp_xml_node *icon = *list; icon; icon = icon->next) {
    upnp_xml_node *url = upnp_xml_find_tag(icon->child, "url");
    if (!url || !url->value) continue;
    char absolute[UPNP_CP_URL_SIZE];
    // When the join or the copy below fails, the icon stays in the list with its URL as the device
    // wrote it.
    if (upnp_cp_make_absolute_url(index, url->value, absolute, sizeof absolute, type) != UPNP_CLIENT_OK) continue;
    char *copy = upnp_strdup_impl(absolute);
    if (!copy) continue;
    if (url->value) upnp_free_impl(url->value);
    url->value = copy;
  }
  return UPNP_CLIENT_OK;
}

int32_t upnp_control_get_upnp_version(int32_t index, int32_t type, int32_t *major, int32_t *minor) noexcept {
  // Each output is cleared before the check for missing ones, so a caller that passes only one
  // still reads 0 from it.
  if (major) *major = 0;
  if (minor) *minor = 0;
  if (!major || !minor) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_device *device = nullptr;
  int32_t rc = lookup(index, type, &device);
  if (device) {
    if (!device->description) {
      rc = UPNP_CLIENT_DEVICE_GONE;
    } else {
      const upnp_xml_node *spec = upnp_xml_find_tag(device->description->child, "specVersion");
      rc = UPNP_CLIENT_NOT_FOUND;
      if (spec) {
        *major = upnp_xml_find_tag_value_int(spec->child, "major");
        *minor = upnp_xml_find_tag_value_int(spec->child, "minor");
        if (*major != 0) rc = UPNP_CLIENT_OK;
      }
    }
  }
  upnp_cp_unlock_section();
  return rc;
}

int32_t upnp_cp_get_renderer_resolution(int32_t index, uint16_t *width, uint16_t *height) noexcept {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!width || !height) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  // Stays the answer both for an index outside the table and for a slot that is not valid, since
  // the renderer lookup gives null for either.
  int32_t rc = UPNP_CLIENT_INVALID_INDEX;
  if (const upnp_cp_renderer *renderer = upnp_cp_get_renderer(index)) {
    *width = renderer->screen_width;
    *height = renderer->screen_height;
    rc = UPNP_CLIENT_OK;
  }
  upnp_cp_unlock_section();
  return rc;
}

// ---- Record maintenance ----

int32_t upnp_cp_release_device(upnp_cp_device *device) noexcept {
  if (!device) return 0;
  // Comes before the state test because a free slot may still hold the UDN of a removed device.
  free_text(&device->UDN);
  if (device->state == UPNP_CP_STATE_FREE) return 0;
  // The device element lies inside the description tree, so releasing the tree frees it too;
  // releasing both would free it twice. It is released by itself only when there is no
  // description.
  if (device->description)
    upnp_xml_release(device->description);
  else
    upnp_xml_release(device->device);
  device->description = nullptr;
  device->device = nullptr;
  // Only cleared, not freed: the text belongs to the tree released above.
  device->friendly_name = nullptr;
  free_text(&device->location);
  free_text(&device->base_url);
  free_text(&device->cm_control_url);
  free_text(&device->callback);
  free_text(&device->protocol_info);
  free_text(&device->ruis_control_url);
  return 1;
}

void upnp_cp_release_renderer(int32_t index) noexcept {
  if (index < 0 || index >= UPNP_CP_MAX_RENDERERS) return;
  upnp_cp_renderer *renderer = &g_cp_renderers[index];
  // The return value tells whether the slot was in use, and only then are the service texts freed.
  if (upnp_cp_release_device(&renderer->device)) {
    release_service(&renderer->avt);
    release_service(&renderer->rcs);
  }
  // A free slot holds no other text: claims fill texts only in state 2 or 3.
  memset(renderer, 0, sizeof *renderer);
}

void upnp_cp_release_server(int32_t index) noexcept {
  if (index < 0 || index >= UPNP_CP_MAX_SERVERS) return;
  upnp_cp_server *server = &g_cp_servers[index];
  if (upnp_cp_release_device(&server->device)) release_service(&server->cds);
  // Also sets the state to 0 and clears the UDN, so upnp_cp_remove_device has to put the UDN back
  // afterwards.
  memset(server, 0, sizeof *server);
}

void upnp_cp_release_ruis(int32_t index) noexcept {
  if (index < 0 || index >= UPNP_CP_MAX_RUIS) return;
  upnp_cp_release_device(&g_cp_ruis[index].device);
  memset(&g_cp_ruis[index], 0, sizeof g_cp_ruis[index]);
}

void upnp_cp_release_record(int32_t index, int32_t type) noexcept {
  switch (type) {
    case UPNP_CP_SERVER:
      upnp_cp_release_server(index);
      break;
    case UPNP_CP_RENDERER:
      upnp_cp_release_renderer(index);
      break;
    case UPNP_CP_RUIS:
      upnp_cp_release_ruis(index);
      break;
    default:
      break;
  }
}

void upnp_cp_remove_device(int32_t index, int32_t type) noexcept {
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  if (!device || !device->UDN) return;
  // UDN and name are copied before the release, which frees the UDN and the tree the friendly name
  // points into. Without a registered callback no name is copied and so no event is raised.
  char *UDN = upnp_strdup_impl(device->UDN);
  char *name = upnp_control_has_callback() && device->friendly_name ? upnp_strdup_impl(device->friendly_name)
                                                                      : nullptr;
  upnp_cp_release_record(index, type);
  device = upnp_cp_get_device(index, type);
  // The release has zeroed the slot, so it is now free with only its UDN set. If copying the UDN
  // failed, it is left without one.
  device->UDN = UDN;
  if (name) {
    upnp_control_notify_callback(UPNP_CP_EVENT_REMOVED, type, index, name);
    upnp_free_impl(name);
  }
}

// ---- URLs ----

int32_t upnp_cp_join_url(char *buffer, size_t size, const char *relative) noexcept {
  if (!buffer || size == 0 || !buffer[0]) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!relative || !*relative) return UPNP_CLIENT_OK;
  const size_t base_length = strnlen(buffer, size);
  size_t kept = base_length;
  bool slash = false;
  if (relative[0] == '/' || relative[0] == '\\') {
    // The path of the base starts at the first slash after "http://".
    const char *path = base_length > 7 ? strchr(buffer + 7, '/') : nullptr;
    // A base without a path is kept whole, and the relative text brings its own leading slash.
    if (path) kept = static_cast<size_t>(path - buffer);
  } else {
    // base_length is at least 1 here, since an empty base was refused above.
    slash = buffer[base_length - 1] != '/';
  }
  const size_t relative_length = strlen(relative);
  // Leaves one byte more than the terminator needs: in a buffer of 32 bytes a result of 30
  // characters fits and one of 31 is refused. Nothing has been written to the buffer yet at this
  // point.
  if (kept + (slash ? 1 : 0) + relative_length >= size - 1) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "upnp_cp_make_absolute_url: Buffer of size %u too small for base %s plus %s",
             static_cast<unsigned>(size), buffer, relative);
    buffer[size - 1] = '\0';
    return UPNP_CLIENT_BUFFER_TOO_SMALL;
  }
  if (slash) buffer[kept++] = '/';
  memcpy(buffer + kept, relative, relative_length);
  buffer[kept + relative_length] = '\0';
  buffer[size - 1] = '\0';
  return UPNP_CLIENT_OK;
}

bool upnp_cp_device_url_allowed(const char *location, const char *base, const char *url) noexcept {
  if (!location || !base || !url || !*url) return false;
  // The device's host: what follows the scheme of its location, up to a
  // port or the path.
  if (strncasecmp(location, "http://", 7) != 0) return false;
  const char *host = location + 7;
  const size_t host_length = strcspn(host, ":/");
  char device_host[64];
  if (host_length == 0 || host_length >= sizeof device_host) return false;
  memcpy(device_host, host, host_length);
  device_host[host_length] = '\0';
  // Room for the join and a closing "/", and for the check's rebuilt form
  // (the address and a port in place of the authority).
  const size_t size = strlen(base) + strlen(url) + 4;
  std::unique_ptr<char, upnp_mem_deleter> absolute(static_cast<char *>(upnp_malloc_impl(size)));
  std::unique_ptr<char, upnp_mem_deleter> rebuilt(static_cast<char *>(upnp_malloc_impl(size + 32)));
  if (!absolute || !rebuilt ||
      upnp_cp_make_absolute_url_with_base(base, url, absolute.get(), static_cast<int32_t>(size - 1)) !=
          UPNP_CLIENT_OK)
    return false;
  // A bare "http://host:port" is that host's root.
  if (strncasecmp(absolute.get(), "http://", 7) == 0 && !strchr(absolute.get() + 7, '/')) strcat(absolute.get(), "/");
  // The address passed is the device's own host taken from its location, so the joined URL is
  // compared with that and not with the host named in the base. The rebuilt text is needed only
  // for the call and is dropped.
  return upnp_client_own_description_url(absolute.get(), device_host, rebuilt.get(), size + 32) > 0;
}
