/*
 * Moves a server context through its stack of levels, the last of which is where the context
 * stands. Going down reads the selected entry of the last level and pushes a new level for it;
 * going up pops one, or swaps a detached level for one of its object's parent. The functions work
 * under a ContextCall, which keeps the context locked until they return, server queries included.
 * Levels further down keep their cache, so the context's update id and sort option are compared
 * with those noted in a level when it becomes the last one again.
 */
#include "zr_dmscp_nav.h"

#include <cstdio>
#include <cstring>

#include "upnp_client_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_dmscp.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"

namespace {

// Holds a context for one API call: started library, found and locked
// context, unlocked when it goes.
class ContextCall {
 public:
  // zr_dmscp_find_context hands the context back already locked, so the constructor takes no lock
  // itself. Callers must check rc() before context(), which stays null when the library does not
  // start or the id is unknown.
  explicit ContextCall(uint32_t id) {
    if (!zr_lcx_conn_init()) {
      rc_ = UPNP_CLIENT_GOING_DOWN;
      return;
    }
    context_ = zr_dmscp_find_context(id);
    rc_ = context_ ? UPNP_CLIENT_OK : UPNP_CLIENT_INVALID_INDEX;
  }
  // Also runs after a failed lookup and then passes null. A return expression is evaluated before
  // this, so calls made in it still run under the lock.
  ~ContextCall() { zr_dmscp_unlock_context(context_); }
  // A copy would unlock the same context a second time.
  ContextCall(const ContextCall &) = delete;
  ContextCall &operator=(const ContextCall &) = delete;

  int32_t rc() const { return rc_; }
  zr_dmscp_context *context() const { return context_; }
  // The last level, logging its absence.
  zr_dmscp_level *last(bool with_number = true) const {
    zr_dmscp_level *level = zr_dmscp_last_level(context_);
    if (!level) {
      if (with_number)
        upnp_log_err_impl(LOG_PLUGIN, "LCX: No level for context %u", static_cast<unsigned>(context_->id));
      else
        upnp_log_err_impl(LOG_PLUGIN, "LCX: No level for context");
    }
    return level;
  }

 private:
  zr_dmscp_context *context_ = nullptr;
  int32_t rc_;
};

bool is_container(const upnp_xml_node *node) { return node && node->name && std::strcmp(node->name, "container") == 0; }

// Null stands for "no option" and equals only null: null and null do not differ, null and "" do.
bool texts_differ(const char *a, const char *b) {
  if (!a || !b) return (a == nullptr) != (b == nullptr);
  return std::strcmp(a, b) != 0;
}

// Replaces a detached level by one for its object's parent.
int32_t detached_parent(zr_dmscp_context *context, zr_dmscp_level *level) {
  // BrowseMetadata asks for the object itself, not its children, because the id of its parent is
  // an attribute of the object.
  char *command = zr_dmscp_browse_command(context->server_index, level->object_id, "BrowseMetadata", "", "", 0, 1, "");
  upnp_xml_node *object = nullptr;
  uint32_t total = 0;
  int32_t rc = zr_lcx_read_browse_result(command, &object, 0, &total);
  if (rc != UPNP_CLIENT_OK) {
    upnp_xml_release(object);
    return rc;
  }
  // Points into object, which therefore has to live until the replacement level has been built.
  const char *parent = upnp_xml_find_attribute_value(object, "parentID");
  char *title = nullptr;
  if (!parent) {
    rc = UPNP_CLIENT_BAD_RESPONSE;
  } else {
    rc = zr_dmscp_get_object_title(context->server_index, parent, &title);
    if (rc == UPNP_CLIENT_OK && !title) rc = UPNP_CLIENT_BAD_RESPONSE;
  }
  // Built before the old level is popped: when the parent has no title or memory runs out, the
  // context still stands on its old level. After the pop, level must not be used any more.
  zr_dmscp_level *replacement = rc == UPNP_CLIENT_OK ? zr_dmscp_level_new(ZR_DMSCP_MODE_DETACHED, title, parent) : nullptr;
  if (rc == UPNP_CLIENT_OK && !replacement) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  if (replacement) {
    zr_dmscp_pop_level(context);
    rc = zr_dmscp_push_level(context, replacement);
  }
  zr_lcx__free(title);
  upnp_xml_release(object);
  return rc;
}

// Sends a query that takes only the server index and copies the text between start and end out of
// the answer. The buffer is emptied first, so that it holds an empty string on the early error
// returns.
int32_t capabilities(uint32_t id, size_t size, char *out, const char *command, const char *start, const char *end) {
  if (out && size) out[0] = '\0';
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_context *context = call.context();
  upnp_xml_node *node = nullptr;
  (void)zr_dmscp_get_level_node(context, zr_dmscp_first_level(context), &node);
  // Checked only after the first level's entry was requested. The result of that request is
  // ignored; a negative index alone decides that there is no server to ask.
  if (context->server_index < 0) return UPNP_CLIENT_INVALID_DEVICE;
  // Enough for the longer of the two commands: GetSearchCapabilities with a ten-digit index makes
  // 72 characters and the terminator.
  char text[96];
  std::snprintf(text, sizeof text, "<%s><Index>%u</Index></%s>", command, static_cast<unsigned>(context->server_index),
                command);
  upnp_string *answer = zr_lcx_api_query_string(text);
  if (!answer || !answer->data) {
    upnp_string_free(answer);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  char *value = zr_lcx_extractXmlValue(answer->data, start, end, 0, 1);
  int32_t rc;
  if (value) {
    rc = upnp_client_store_string(value, size, out);
  } else {
    // Without the value the result code inside the answer is returned. If that code reports
    // success, it is replaced by an error, so the caller never sees success with nothing stored.
    rc = zr_lcx_getXmlResultCode(answer->data);
    if (rc == UPNP_CLIENT_OK) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  zr_lcx__free(value);
  upnp_string_free(answer);
  return rc;
}

}  // namespace

int32_t zr_dmscp_go_home(uint32_t id) noexcept {
  zr_dmscp_log_entry(__func__);
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  return zr_dmscp_reset_to_server_list(call.context(), 0);
}

// The server list has no parent and gives UPNP_CLIENT_NOT_FOUND. A detached level on an object
// other than the root "0" asks the server for its parent; a detached root is popped like a browse
// or search level.
int32_t zr_dmscp_go_parent(uint32_t id) noexcept {
  zr_dmscp_log_entry(__func__);
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_context *context = call.context();
  zr_dmscp_level *last = call.last();
  if (!last) return ZR_DMSCP_INTERNAL_ERROR;
  switch (last->mode) {
    case ZR_DMSCP_MODE_SERVER_LIST:
      return UPNP_CLIENT_NOT_FOUND;
    case ZR_DMSCP_MODE_DETACHED:
      if (last->object_id && std::strcmp(last->object_id, "0") != 0) return detached_parent(context, last);
      [[fallthrough]];
    case ZR_DMSCP_MODE_BROWSE:
    case ZR_DMSCP_MODE_SEARCH: {
      zr_dmscp_pop_level(context);
      zr_dmscp_level *level = zr_dmscp_last_level(context);
      // Arriving at the server list, or at an empty stack, goes through the full reset instead of
      // reusing the level found there.
      if (!level || level->mode == ZR_DMSCP_MODE_SERVER_LIST) return zr_dmscp_reset_to_server_list(context, 0);
      // The cached entries are kept only if neither value moved. With update id 7 noted in the
      // level and 8 in the context, or with a sort option set or removed since, the cache goes and
      // the next read fetches again.
      if (level->update_id_at_load != context->update_id || texts_differ(level->sort_option, context->sort_option))
        zr_dmscp_level_drop_cache(level);
      // Cleared, so that a later return with a sort option always refreshes.
      zr_lcx__free(level->sort_option);
      level->sort_option = nullptr;
      return UPNP_CLIENT_OK;
    }
    default:
      upnp_log_err_impl(LOG_PLUGIN, "LCX: Invalid browse mode %u", static_cast<unsigned>(last->mode));
      return ZR_DMSCP_INTERNAL_ERROR;
  }
}

int32_t zr_dmscp_go_directory(uint32_t id) noexcept {
  zr_dmscp_log_entry(__func__);
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_context *context = call.context();
  zr_dmscp_level *last = call.last();
  if (!last) return ZR_DMSCP_INTERNAL_ERROR;
  upnp_xml_node *node = nullptr;
  int32_t rc = zr_dmscp_get_level_node(context, last, &node);
  if (rc != UPNP_CLIENT_OK) return rc;
  zr_dmscp_level *level = nullptr;
  // A server is entered at its root object "0", under a fixed title; the fetched entry only has to
  // load.
  if (last->mode == ZR_DMSCP_MODE_SERVER_LIST) {
    level = zr_dmscp_level_new(ZR_DMSCP_MODE_BROWSE, ZR_DMSCP_SERVER_ROOT_TITLE, "0");
  } else {
    const char *object_id = upnp_xml_find_attribute_value(node, "id");
    const char *title = upnp_xml_find_tag_value(node->child, "dc:title");
    // Only a container with both an id and a title can be entered; an item gives
    // UPNP_CLIENT_BAD_RESPONSE.
    if (!is_container(node) || !object_id || !title) return UPNP_CLIENT_BAD_RESPONSE;
    level = zr_dmscp_level_new(ZR_DMSCP_MODE_BROWSE, title, object_id);
    if (level) {
      const char *child_count = upnp_xml_find_attribute_value(node, "childCount");
      if (child_count) level->child_count = upnp_atoui(child_count);
      // Notes the state this level is loaded under, which zr_dmscp_go_parent compares when the
      // context comes back to it.
      level->update_id_at_load = context->update_id;
      if (context->sort_option) {
        level->sort_option = upnp_strdup_impl(context->sort_option);
        // A level without its copy would look unsorted on return, so it is given up and the call
        // reports lack of memory.
        if (!level->sort_option) {
          zr_dmscp_level_free(level);
          level = nullptr;
        }
      }
    }
  }
  if (!level) return UPNP_CLIENT_OUT_OF_MEMORY;
  return zr_dmscp_push_level(context, level);
}

int32_t zr_dmscp_go_index(uint32_t id, uint32_t index) noexcept {
  zr_dmscp_log_entry(__func__);
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_level *last = call.last(false);
  if (!last) return ZR_DMSCP_INTERNAL_ERROR;
  uint32_t count = 0;
  const int32_t rc = zr_dmscp_count_level(call.context(), last, &count);
  if (rc != UPNP_CLIENT_OK) return rc;
  // Indexes start at 0: with 5 entries, 4 is the last one accepted. A refused index leaves the
  // selection as it was.
  if (index >= count) return UPNP_CLIENT_NOT_FOUND;
  last->current_index = index;
  // The remembered node belongs to the old index and has to go with it.
  last->current_node = nullptr;
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_get_index(uint32_t id, uint32_t *index) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!index) return UPNP_CLIENT_INVALID_PARAMETER;
  *index = 0;
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_level *last = call.last();
  if (!last) return ZR_DMSCP_INTERNAL_ERROR;
  *index = last->current_index;
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_get_count(uint32_t id, uint32_t *count) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_level *last = call.last();
  if (!last) return ZR_DMSCP_INTERNAL_ERROR;
  return zr_dmscp_count_level(call.context(), last, count);
}

// Counts from 0, so a context with a single level reports 0; -1 remains in *level when the call
// fails.
int32_t zr_dmscp_get_level(uint32_t id, int32_t *level) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!level) return UPNP_CLIENT_INVALID_PARAMETER;
  *level = -1;
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  *level = zr_dmscp_level_count(call.context()) - 1;
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_get_levelname(uint32_t id, size_t size, char *name) noexcept {
  zr_dmscp_log_entry(__func__);
  if (name && size) name[0] = '\0';
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_level *last = zr_dmscp_last_level(call.context());
  if (!last || !last->title) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: No level name for context %u", static_cast<unsigned>(id));
    return ZR_DMSCP_INTERNAL_ERROR;
  }
  return upnp_client_store_string(last->title, size, name);
}

// Entries of the server list count as directories whatever their element is called; elsewhere only
// a container does. The entry must load first, otherwise the fetch's code is returned and
// *is_directory stays 0.
int32_t zr_dmscp_is_directory(uint32_t id, int32_t *is_directory) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!is_directory) return UPNP_CLIENT_INVALID_PARAMETER;
  *is_directory = 0;
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_level *last = call.last();
  if (!last) return ZR_DMSCP_INTERNAL_ERROR;
  upnp_xml_node *node = nullptr;
  const int32_t rc = zr_dmscp_get_level_node(call.context(), last, &node);
  if (rc != UPNP_CLIENT_OK) return rc;
  *is_directory = last->mode == ZR_DMSCP_MODE_SERVER_LIST || is_container(node) ? 1 : 0;
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_search(uint32_t id, const char *criteria) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!criteria || !*criteria) return UPNP_CLIENT_INVALID_PARAMETER;
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_context *context = call.context();
  zr_dmscp_level *last = call.last();
  if (!last) return ZR_DMSCP_INTERNAL_ERROR;
  upnp_xml_node *node = nullptr;
  int32_t rc = zr_dmscp_get_level_node(context, last, &node);
  if (rc != UPNP_CLIENT_OK) return rc;
  // The search covers the selected container. At the server list, or with an item selected, it
  // starts at the root "0" and so covers the whole server.
  const char *scope = "0";
  if (last->mode != ZR_DMSCP_MODE_SERVER_LIST && is_container(node)) {
    scope = upnp_xml_find_attribute_value(node, "id");
    if (!scope) return UPNP_CLIENT_BAD_RESPONSE;
  }
  zr_dmscp_level *level = zr_dmscp_level_new(ZR_DMSCP_MODE_SEARCH, ZR_DMSCP_SEARCH_TITLE, scope);
  if (level) {
    level->search_criteria = upnp_strdup_impl(criteria);
    if (!level->search_criteria) {
      zr_dmscp_level_free(level);
      level = nullptr;
    }
  }
  if (!level) return UPNP_CLIENT_OUT_OF_MEMORY;
  rc = zr_dmscp_push_level(context, level);
  if (rc != UPNP_CLIENT_OK) return rc;
  // Fetches the first result at once, so that a failing search shows up here and not at a later
  // read. The new level is then popped again and the context stands where it was before the call.
  rc = zr_dmscp_get_level_node(context, level, &node);
  if (rc != UPNP_CLIENT_OK) zr_dmscp_pop_level(context);
  return rc;
}

int32_t zr_dmscp_get_sort_capabilities(uint32_t id, size_t size, char *out) noexcept {
  zr_dmscp_log_entry(__func__);
  return capabilities(id, size, out, "GetSortCapabilities", "<SortCaps", "</SortCaps");
}

int32_t zr_dmscp_get_search_capabilities(uint32_t id, size_t size, char *out) noexcept {
  zr_dmscp_log_entry(__func__);
  return capabilities(id, size, out, "GetSearchCapabilities", "<SearchCaps", "</SearchCaps");
}

int32_t zr_dmscp_set_sort_option(uint32_t id, const char *option) noexcept {
  zr_dmscp_log_entry(__func__);
  ContextCall call(id);
  if (call.rc() != UPNP_CLIENT_OK) return call.rc();
  zr_dmscp_context *context = call.context();
  // Only the last level is dropped here. The levels below it are checked against the new option
  // when zr_dmscp_go_parent returns to them.
  zr_dmscp_level_drop_cache(zr_dmscp_last_level(context));
  zr_lcx__free(context->sort_option);
  // Null and "" both remove the option. It is stored as null, the form in which texts_differ
  // treats two missing options as equal.
  context->sort_option = option && *option ? upnp_strdup_impl(option) : nullptr;
  return UPNP_CLIENT_OK;
}
