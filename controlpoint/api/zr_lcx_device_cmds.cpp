/*
 * Answers the session commands that list, select, describe and subscribe to media servers and
 * renderers. Each public command fixes the device kind and calls one function shared by both
 * kinds, which opens an XML answer, works on the device and returns the finished answer. Commands
 * on a single device take it from their Index or else from the session's current device of that
 * kind, which set_current alone changes here. Appending may replace the answer string, so helpers
 * take it by reference or hand it back, and an older pointer must not be used afterwards.
 */
#include "zr_lcx_device_cmds.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_device.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_mem.h"
#include "zr_lcx_int.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"

namespace {

constexpr uint32_t k_small_capacity = 256;
// Room of the URL base a GetServerInfo answers.
constexpr int32_t k_urlbase_size = 1024;

// The device a command names by Index, with the session's current server
// or renderer as default.
int32_t device_of(const upnp_xml_node *command, const zr_lcx_session *session, int32_t kind) {
  // Any kind other than ZR_LCX_KIND_SERVER is treated as a renderer, here and in the functions
  // below.
  return zr_lcx_device_index(command, "Index",
                             kind == ZR_LCX_KIND_SERVER ? session->current_server : session->current_renderer, 1, -1);
}

// Opens the answer of a command on the device of device_of and runs
// body(answer, index) with it.
template <typename Body>
upnp_string *with_device(const upnp_xml_node *command, const zr_lcx_session *session, int32_t kind, Body body) {
  // The body receives the opened answer and returns the one to go on with, because finishing it
  // may yield another pointer.
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, k_small_capacity, 1);
  return zr_lcx__with_device(answer, command, device_of(command, session, kind), body);
}

// GetServerList and GetRendererList.
upnp_string *device_list(const upnp_xml_node *command, zr_lcx_session *session, int32_t kind) {
  const bool server = kind == ZR_LCX_KIND_SERVER;
  const char *element = server ? "ServerList" : "RendererList";
  const char *type_name = server ? "ProvidesType" : "SupportsType";
  upnp_string *answer = zr_lcx_xml_answer_open(command, element, k_small_capacity, 1);
  std::string types;
  // Joins the wanted types into one text with single spaces, so the values A and B give "A B".
  // Empty values are skipped, and a command without a usable type leaves the filter empty, which
  // lists the devices of this kind unfiltered.
  for (const upnp_xml_node *type = zr_lcx_find_wide(command, type_name); type;
       type = zr_lcx_find_next(command, type, type_name, 1)) {
    if (!type->value || !type->value[0]) continue;
    if (!types.empty()) types += ' ';
    types += type->value;
  }
  const int32_t current = server ? session->current_server : session->current_renderer;
  // Each step moves to a higher index of the table, so the walk ends
  // within the table's size.
  const int32_t limit = upnp_cp_getMaxSupported(kind);
  int32_t index = -1;
  // One round more than the table's size: with 4 supported devices, up to four calls return a
  // device and the fifth returns the negative index that ends the walk.
  for (int32_t steps = 0; steps <= limit; ++steps) {
    index = server ? upnp_control_get_next_server_index(index) : upnp_control_get_next_renderer_index(index);
    if (index < 0) break;
    // A filtered device is skipped only after index has moved on to it, so the next round
    // continues behind it.
    if (!types.empty() && !upnp_cp_device_supports_types(index, kind, types.c_str(), 1)) continue;
    zr_lcx_xml_device_entry(&answer, index, index == current ? 1 : 0, kind);
  }
  // The list supersedes the added and removed events queued for it.
  zr_lcx_session_remove_network_events(session, kind);
  zr_lcx__put_close(answer, element);
  return answer;
}

// SetCurrentServer and SetCurrentRenderer.
upnp_string *set_current(const upnp_xml_node *command, zr_lcx_session *session, int32_t kind) {
  const char *element = kind == ZR_LCX_KIND_SERVER ? "CurrentServer" : "CurrentRenderer";
  upnp_string *answer = zr_lcx_xml_answer_open(command, element, k_small_capacity, 1);
  const char *value = zr_lcx_wide_value(command, "Index");
  // Without an Index the session is left as it was, and the answer carries neither Index nor
  // OldIndex.
  if (!value) {
    answer = zr_lcx_xml_result(answer, nullptr, ZR_LCX_TEXT_NO_INDEX, UPNP_CLIENT_INVALID_INDEX, -1);
    zr_lcx__put_close(answer, element);
    return answer;
  }
  // A reference into the session: the assignment below is what changes the selection. The old
  // value has to be saved before it.
  int32_t &current = kind == ZR_LCX_KIND_SERVER ? session->current_server : session->current_renderer;
  const int32_t old_index = current;
  // The word none becomes -1, which skips the device lookup and clears the selection.
  const int32_t new_index = std::strcmp(value, "none") == 0 ? -1 : zr_lcx_as_integer(value);
  // An index the engine does not know is never stored. The UDN is asked
  // for because a slot that holds no device has none; without an output
  // the lookup would pass an empty slot.
  char UDN[ZR_LCX_XML_INFO_SIZE];
  if (new_index >= 0 && upnp_control_get_device_info(new_index, nullptr, 0, UDN, sizeof UDN, kind) != UPNP_CLIENT_OK) {
    answer = zr_lcx_xml_result(answer, nullptr, ZR_LCX_TEXT_NO_SUCH_DEVICE, UPNP_CLIENT_DEVICE_GONE, -1);
  } else {
    zr_lcx__put_success(answer, -1);
    current = new_index;
  }
  // Reports what the session holds now, not what was asked for. With 2 selected, a request for a
  // known 3 answers Index 3 and OldIndex 2, while a request for an unknown 9 answers 2 for both.
  zr_lcx__put_index(answer, "Index", current);
  zr_lcx__put_index(answer, "OldIndex", old_index);
  zr_lcx__put_close(answer, element);
  return answer;
}

// Writes one description field of the device; the field's result code.
int32_t put_info_element(upnp_string *&answer, int32_t index, int32_t kind, const char *name) {
  // The names tested first are put together here from separate calls; any other name is looked up
  // in the device's description. A new computed field must be tested before that lookup.
  if (std::strcmp(name, "specVersion") == 0) {
    int32_t major = 0;
    int32_t minor = 0;
    const int32_t rc = upnp_control_get_upnp_version(index, kind, &major, &minor);
    if (rc != UPNP_CLIENT_OK) return rc;
    upnp_string *grown = upnp_string_sprintf(answer, "<specVersion>%u.%u</specVersion>", static_cast<unsigned>(major),
                                             static_cast<unsigned>(minor));
    // If the text cannot grow, the old answer is kept and the field is left out, though the result
    // is still OK. device_info notices this by comparing lengths.
    if (grown) answer = grown;
    return UPNP_CLIENT_OK;
  }
  if (std::strcmp(name, "qh:X_LOCALDEVICE") == 0) {
    zr_lcx__put(answer, upnp_cp_is_local_device(index, kind) ? "<qh:X_LOCALDEVICE>true</qh:X_LOCALDEVICE>"
                                                              : "<qh:X_LOCALDEVICE>false</qh:X_LOCALDEVICE>");
    return UPNP_CLIENT_OK;
  }
  if (std::strcmp(name, "baseURL") == 0) {
    char base[k_urlbase_size];
    const int32_t rc = upnp_control_get_urlbase(index, base, sizeof base, kind);
    if (rc != UPNP_CLIENT_OK) return rc;
    // The base is plain text that may hold an ampersand, as in a query, so it is escaped before it
    // goes between the tags.
    char *escaped = upnp_xml_escape_cond(base, false);
    if (!escaped) return UPNP_CLIENT_OUT_OF_MEMORY;
    answer = zr_lcx_xml_add_element(answer, "baseURL", escaped);
    zr_lcx__free(escaped);
    return UPNP_CLIENT_OK;
  }
  // Asked of a renderer, this name does not match here and goes to the description lookup like any
  // other.
  if (kind == ZR_LCX_KIND_SERVER && std::strcmp(name, "qh:X_PLAYLISTCAP") == 0) {
    const int32_t capable = has_playlist_capability(index);
    // A negative value is neither yes nor no but a device that cannot be asked, so it must be
    // sorted out before the value is used as a truth value.
    if (capable < 0) return UPNP_CLIENT_DEVICE_GONE;
    zr_lcx__put(answer, capable ? "<qh:X_PLAYLISTCAP>true</qh:X_PLAYLISTCAP>"
                                : "<qh:X_PLAYLISTCAP>false</qh:X_PLAYLISTCAP>");
    return UPNP_CLIENT_OK;
  }
  upnp_xml_node *elements = nullptr;
  const int32_t rc = upnp_control_get_device_attributes(index, name, &elements, kind);
  if (rc == UPNP_CLIENT_OK) {
    // The description's values were decoded when it was parsed; they go
    // out escaped again, so a name holding "&" or "<" keeps the answer
    // well formed.
    upnp_string *xml = upnp_xml_tree_to_string_valid(elements, false, false);
    if (xml && xml->data) zr_lcx__put(answer, xml->data);
    upnp_string_free(xml);
  }
  // Released whether or not the lookup succeeded; the serialized text above is a separate object
  // with its own release.
  upnp_xml_release(elements);
  return rc;
}

// GetServerInfo and GetRendererInfo.
upnp_string *device_info(const upnp_xml_node *command, zr_lcx_session *session, int32_t kind) {
  return with_device(command, session, kind, [&](upnp_string *answer, int32_t index) {
    const upnp_xml_node *element = zr_lcx_find_child(command, "Element");
    if (!element) return zr_lcx__finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER, index);
    // Stays in force when each Element of the command is empty, so such a command is answered as
    // an invalid parameter rather than as a success without fields.
    int32_t rc = UPNP_CLIENT_INVALID_PARAMETER;
    bool written = false;
    for (; element; element = zr_lcx_find_next(command, element, "Element", 0)) {
      if (!element->value || !element->value[0]) continue;
      // The length is noted so that written is set only when the field really added text, not
      // merely when the call returned OK.
      const uint32_t before = answer ? answer->length : 0;
      // rc keeps the result of the last non-empty Element only. When a field was written and the
      // last one is not found, the answer still ends as a success; another error on the last field
      // is reported even though earlier fields are in the answer.
      rc = put_info_element(answer, index, kind, element->value);
      if (rc == UPNP_CLIENT_OK && answer && answer->length > before) written = true;
    }
    // A field the description lacks does not undo the fields written.
    if (rc == UPNP_CLIENT_NOT_FOUND && written) rc = UPNP_CLIENT_OK;
    return zr_lcx__finish(answer, command, rc, index);
  });
}

upnp_string *subscription(const upnp_xml_node *command, zr_lcx_session *session, int32_t kind, int32_t on) {
  return with_device(command, session, kind, [&](upnp_string *answer, int32_t index) {
    // Switching on and off take the same path and differ only in the value of on; the result of
    // the call goes straight into the answer.
    return zr_lcx__finish(answer, command, upnp_control_enable_auto_subscription(index, on, kind), index);
  });
}

// GetServerIcons and GetRendererIcons.
upnp_string *icons(const upnp_xml_node *command, zr_lcx_session *session, int32_t kind) {
  const char *element = kind == ZR_LCX_KIND_SERVER ? "ServerIcons" : "RendererIcons";
  upnp_string *answer = zr_lcx_xml_answer_open(command, element, k_small_capacity, 1);
  const int32_t index = device_of(command, session, kind);
  // Negative when the command names no device and the session has none selected. The answer is
  // closed here as well, since the opened element would otherwise stay without its end tag.
  if (index < 0) {
    answer = zr_lcx_xml_result(answer, nullptr, ZR_LCX_TEXT_NO_INDEX_NO_DEFAULT, UPNP_CLIENT_INVALID_INDEX, -1);
    zr_lcx__put_close(answer, element);
    return answer;
  }
  upnp_xml_node *list = nullptr;
  const int32_t rc = upnp_control_get_device_iconlist(index, &list, kind);
  // Written before the result is examined, so the answers for missing icons and for errors also
  // tell which device they concern.
  zr_lcx__put_index(answer, "Index", index);
  if (rc == UPNP_CLIENT_NOT_FOUND) {
    answer = zr_lcx_xml_result(answer, nullptr, ZR_LCX_TEXT_NO_ICONS, UPNP_CLIENT_NOT_FOUND, -1);
  } else if (rc != UPNP_CLIENT_OK) {
    answer = zr_lcx__finish(answer, nullptr, rc, -1);
  } else {
    upnp_string *xml = upnp_xml_tree_to_string_valid(list, false, false);
    if (!xml || !xml->data) {
      answer = zr_lcx_xml_result(answer, nullptr, ZR_LCX_TEXT_OUT_OF_MEMORY, UPNP_CLIENT_OUT_OF_MEMORY, -1);
    } else {
      // Success is written only once the icon text exists; otherwise an answer could hold a
      // success and an out of memory result together. The text is already XML with its values
      // escaped, so it goes in as it is.
      zr_lcx__put_success(answer, -1);
      answer = zr_lcx_xml_add_element(answer, "iconList", xml->data);
    }
    upnp_string_free(xml);
  }
  // The tree is needed only until it has been turned into text, and is released here for all three
  // outcomes.
  upnp_xml_release(list);
  zr_lcx__put_close(answer, element);
  return answer;
}

}  // namespace

upnp_string *zr_lcx_cmd_get_server_list(const upnp_xml_node *command, zr_lcx_session *session) {
  return device_list(command, session, ZR_LCX_KIND_SERVER);
}

upnp_string *zr_lcx_cmd_get_renderer_list(const upnp_xml_node *command, zr_lcx_session *session) {
  return device_list(command, session, ZR_LCX_KIND_RENDERER);
}

// The selection becomes the default for later server commands of this session that carry no Index.
upnp_string *zr_lcx_cmd_set_current_server(const upnp_xml_node *command, zr_lcx_session *session) {
  return set_current(command, session, ZR_LCX_KIND_SERVER);
}

upnp_string *zr_lcx_cmd_set_current_renderer(const upnp_xml_node *command, zr_lcx_session *session) {
  return set_current(command, session, ZR_LCX_KIND_RENDERER);
}

// One command may carry several Element children; their fields are gathered into a single answer.
upnp_string *zr_lcx_cmd_get_server_info(const upnp_xml_node *command, zr_lcx_session *session) {
  return device_info(command, session, ZR_LCX_KIND_SERVER);
}

upnp_string *zr_lcx_cmd_get_renderer_info(const upnp_xml_node *command, zr_lcx_session *session) {
  return device_info(command, session, ZR_LCX_KIND_RENDERER);
}

// Without an Index this acts on the session's current renderer, so which device it affects can
// depend on an earlier SetCurrentRenderer.
upnp_string *zr_lcx_cmd_subscribe_renderer(const upnp_xml_node *command, zr_lcx_session *session) {
  return subscription(command, session, ZR_LCX_KIND_RENDERER, 1);
}

upnp_string *zr_lcx_cmd_unsubscribe_renderer(const upnp_xml_node *command, zr_lcx_session *session) {
  return subscription(command, session, ZR_LCX_KIND_RENDERER, 0);
}

upnp_string *zr_lcx_cmd_subscribe_server(const upnp_xml_node *command, zr_lcx_session *session) {
  return subscription(command, session, ZR_LCX_KIND_SERVER, 1);
}

// Changes the subscription only; the server stays the session's current one.
upnp_string *zr_lcx_cmd_unsubscribe_server(const upnp_xml_node *command, zr_lcx_session *session) {
  return subscription(command, session, ZR_LCX_KIND_SERVER, 0);
}

upnp_string *zr_lcx_cmd_get_server_icons(const upnp_xml_node *command, zr_lcx_session *session) {
  return icons(command, session, ZR_LCX_KIND_SERVER);
}

// Unlike the info commands, this one needs no Element: the device alone decides what is returned.
upnp_string *zr_lcx_cmd_get_renderer_icons(const upnp_xml_node *command, zr_lcx_session *session) {
  return icons(command, session, ZR_LCX_KIND_RENDERER);
}
