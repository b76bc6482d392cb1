/*
 * Runs XML command documents and builds and reads the texts they exchange. A query goes to the
 * proxy or is parsed and run here on the API session; the command loop looks up each element in
 * the table, calls its handler and joins the answers. The builders grow an answer step by step
 * from opening tag to result, and since growth may move the string, callers must go on with the
 * pointer they get back. Other functions turn subscription bodies into event texts, and the
 * extractors find values in finished answers by plain text search.
 */
#include "zr_lcx_xml.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "upnp_charset.h"
#include "upnp_cp_device.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_proxy.h"
#include "zr_lcx_queue_cmds.h"
#include "zr_lcx_queue_engine.h"
#include "zr_lcx_renderer_cmds.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"
#include "zr_lcx_session_cmds.h"
#include "zr_lcx_device_cmds.h"
#include "zr_lcx_server_cmds.h"

// The command table. Rows without a handler answer "Unknown command" until
// their command is built; the order is the search order.
const zr_lcx_xml_cmd g_zr_lcx_xml_cmds[ZR_LCX_XML_CMD_COUNT + 1] = {
    {zr_lcx_cmd_browse_simple, "BrowseSimple"},
    {zr_lcx_cmd_browse, "Browse"},
    {zr_lcx_cmd_get_transport_info, "GetTransportInfo"},
    {zr_lcx_cmd_get_position_info, "GetPositionInfo"},
    {zr_lcx_cmd_set_avtransport_uri, "SetAVTransportURI"},
    {zr_lcx_cmd_set_auto_selected_uri, "SetAutoSelectedURI"},
    {zr_lcx_cmd_get_volume, "GetVolume"},
    {zr_lcx_cmd_set_volume, "SetVolume"},
    {zr_lcx_cmd_get_volume_db, "GetVolumeDB"},
    {zr_lcx_cmd_get_volume_db_range, "GetVolumeDBRange"},
    {zr_lcx_cmd_set_volume_db, "SetVolumeDB"},
    {zr_lcx_cmd_play, "Play"},
    {zr_lcx_cmd_stop, "Stop"},
    {zr_lcx_cmd_pause, "Pause"},
    {zr_lcx_cmd_seek_byte, "SeekByte"},
    {zr_lcx_cmd_seek_time, "SeekTime"},
    {zr_lcx_cmd_seek_pct, "SeekPct"},
    {zr_lcx_cmd_get_renderer_list, "GetRendererList"},
    {zr_lcx_cmd_get_server_list, "GetServerList"},
    {zr_lcx_cmd_get_network_events, "GetNetworkEvents"},
    {zr_lcx_cmd_get_renderer_events, "GetRendererEvents"},
    {zr_lcx_cmd_set_current_server, "SetCurrentServer"},
    {zr_lcx_cmd_set_current_renderer, "SetCurrentRenderer"},
    {zr_lcx_cmd_get_mute, "GetMute"},
    {zr_lcx_cmd_set_mute, "SetMute"},
    {zr_lcx_cmd_get_max_volume, "GetMaxVolume"},
    {zr_lcx_cmd_search_simple, "SearchSimple"},
    {zr_lcx_cmd_can_play_object, "CanPlayObject"},
    {zr_lcx_cmd_can_play_stream, "CanPlayStream"},
    {zr_lcx_cmd_can_play_url, "CanPlayURL"},
    {zr_lcx_cmd_skip_queue_object, "SkipQueueObject"},
    {zr_lcx_cmd_add_to_queue, "AddToQueue"},
    {zr_lcx_cmd_add_children_to_queue, "AddChildrenToQueue"},
    {zr_lcx_cmd_add_queue_to_playlist, "AddQueueToPlaylist"},
    {zr_lcx_cmd_remove_queue_from_playlist, "RemoveQueueFromPlaylist"},
    {zr_lcx_cmd_change_queue_object_selection, "ChangeQueueObjectSelection"},
    {zr_lcx_cmd_browse_queue, "BrowseQueue"},
    {zr_lcx_cmd_queue_contains_object, "QueueContainsObject"},
    {zr_lcx_cmd_index_of_queue_object, "IndexOfQueueObject"},
    {zr_lcx_cmd_remove_from_queue, "RemoveFromQueue"},
    {zr_lcx_cmd_copy_queue_objects, "CopyQueueObjects"},
    {zr_lcx_cmd_create_queue, "CreateQueue"},
    {zr_lcx_cmd_clear_queue, "ClearQueue"},
    {zr_lcx_cmd_play_queue, "PlayQueue"},
    {zr_lcx_cmd_shuffle_queue, "ShuffleQueue"},
    {zr_lcx_cmd_change_queue_play_mode, "ChangeQueuePlayMode"},
    {zr_lcx_cmd_set_default_queue_renderer, "SetDefaultQueueRenderer"},
    {zr_lcx_cmd_get_play_queue_info, "GetPlayQueueInfo"},
    {zr_lcx_cmd_get_queue_info, "GetQueueInfo"},
    {zr_lcx_cmd_set_default_queue, "SetDefaultQueue"},
    {zr_lcx_cmd_get_queues, "GetQueues"},
    {zr_lcx_cmd_move_in_queue_by_index, "MoveInQueueByIndex"},
    {zr_lcx_cmd_release_queue, "ReleaseQueue"},
    {zr_lcx_cmd_get_system_update_id, "GetSystemUpdateID"},
    {zr_lcx_cmd_get_sort_capabilities, "GetSortCapabilities"},
    {zr_lcx_cmd_get_search_capabilities, "GetSearchCapabilities"},
    {zr_lcx_cmd_get_seek_capabilities, "GetSeekCapabilities"},
    {zr_lcx_cmd_get_server_info, "GetServerInfo"},
    {zr_lcx_cmd_get_renderer_info, "GetRendererInfo"},
    {zr_lcx_cmd_subscribe_renderer, "SubscribeRenderer"},
    {zr_lcx_cmd_unsubscribe_renderer, "UnsubscribeRenderer"},
    {zr_lcx_cmd_subscribe_server, "SubscribeServer"},
    {zr_lcx_cmd_unsubscribe_server, "UnsubscribeServer"},
    {zr_lcx_cmd_get_renderer_icons, "GetRendererIcons"},
    {zr_lcx_cmd_get_server_icons, "GetServerIcons"},
    {zr_lcx_cmd_create_playlist, "CreatePlaylist"},
    {zr_lcx_cmd_add_to_playlist, "AddToPlaylist"},
    {zr_lcx_cmd_move_in_playlist, "MoveInPlaylist"},
    {zr_lcx_cmd_remove_from_playlist, "RemoveFromPlaylist"},
    {zr_lcx_cmd_rename_object, "RenameObject"},
    {zr_lcx_cmd_delete_object, "DeleteObject"},
    {zr_lcx_cmd_update_object, "UpdateObject"},
    {zr_lcx_cmd_set_session_info, "SetSessionInfo"},
    {zr_lcx_cmd_get_session_info, "GetSessionInfo"},
    {zr_lcx_cmd_change_polling, "ChangePolling"},
    {zr_lcx_cmd_network_scan, "NetworkScan"},
    {nullptr, nullptr},
};

namespace {

// Appends text; a failed growth keeps the string as it was (the answer
// comes back shortened, which readers treat like any bad answer).
void put(upnp_string *&s, const char *text) {
  // The old string stays valid when growth fails, so s is replaced only on success. A null s is
  // the normal start of a device entry, which is built from nothing.
  upnp_string *grown = upnp_string_concat(s, text);
  if (grown) s = grown;
}

// Takes a length instead of relying on a terminator, so it can append part of a larger text or a
// NUL byte.
void put_bytes(upnp_string *&s, const char *bytes, size_t n) {
  upnp_string *grown = upnp_string_add(s, bytes, n);
  if (grown) s = grown;
}

void put_format(upnp_string *&s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void put_format(upnp_string *&s, const char *format, ...) {
  // Output beyond 255 bytes is cut, so this suits tags and numbers; values of unknown length go
  // through put or put_escaped.
  char buffer[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  put(s, buffer);
}

// Appends a text escaped once (double: twice); a text that cannot be
// escaped is left out.
void put_escaped(upnp_string *&s, const char *text, bool twice) {
  char *escaped = upnp_xml_escape_cond(text, twice);
  if (!escaped) return;
  put(s, escaped);
  zr_lcx__free(escaped);
}

// The caller owns the copy and frees it with zr_lcx__free. The end must not lie before the start,
// or the length wraps to a huge size.
char *copy_span(const char *from, const char *to) { return upnp_strndup_impl(from, static_cast<size_t>(to - from)); }

// Gives an empty text instead of null, so the builders can append the result without a check.
const char *command_name(const upnp_xml_node *command) { return command && command->name ? command->name : ""; }

// The device entry's opening tag, shared by the added and removed forms.
void put_entry_open(upnp_string *&s, const char *kind_name, int32_t index, int32_t selected) {
  put_format(s, "<%s index=\"%d\" selected=\"%s\">", kind_name, static_cast<int>(index),
             selected ? "true" : "false");
}

// The value of the first child of one e:property whose name is name or
// ends in ":" + name at its first occurrence; a match without value ends
// the search in that property.
const char *property_value(const upnp_xml_node *property, const char *name) {
  for (const upnp_xml_node *child = property->child; child; child = child->next) {
    if (!child->name) continue;
    const char *at = std::strstr(child->name, name);
    // Accepts a name at the very start or right behind a namespace colon: for SystemUpdateID, a
    // child called u:SystemUpdateID matches and one called MySystemUpdateID does not.
    if (!at || (at != child->name && at[-1] != ':')) continue;
    return child->value && child->value[0] != '\0' ? child->value : nullptr;
  }
  return nullptr;
}

}  // namespace

// Nothing to set up or release: the command table is constant, and the functions here keep no
// state between calls.
void zr_lcx_xml_init() noexcept {}
void zr_lcx_xml_exit() noexcept {}

// Null marks a kind that is neither renderer nor server; the entry and event builders test for it
// and then write nothing.
const char *zr_lcx_kind_name(int32_t kind) noexcept {
  if (kind == ZR_LCX_KIND_RENDERER) return "Renderer";
  if (kind == ZR_LCX_KIND_SERVER) return "Server";
  return nullptr;
}

// Compares case-sensitively and stops at the closing row, whose name is null. A found row may
// still lack a handler, so callers must check that as well.
const zr_lcx_xml_cmd *zr_lcx_xml_find_cmd(const char *name) noexcept {
  if (!name) return nullptr;
  for (const zr_lcx_xml_cmd *row = g_zr_lcx_xml_cmds; row->name; ++row)
    if (std::strcmp(row->name, name) == 0) return row;
  return nullptr;
}

// ---- Running documents ----

upnp_string *zr_lcx_api_query(const char *text, int32_t force_local) noexcept {
  if (!text) return nullptr;
  // In proxy mode the text is passed on unparsed unless the caller forces local handling.
  if (!force_local && zr_lcx_is_proxy_client(1)) {
    upnp_string *answer = nullptr;
    int32_t code = zr_lcx_proxy_request_string(text, &answer);
    // Null with code 0 means there was nothing to answer, and out of memory also gives null, since
    // building an error text would need memory again. Other failures become a bare Result element
    // holding the code and its message.
    if (answer || code == 0 || code == UPNP_CLIENT_OUT_OF_MEMORY) return answer;
    return upnp_string_sprintf(nullptr, "<Result code=\"%u\">%s</Result>", static_cast<unsigned>(code),
                               upnp_get_errmsg(code));
  }
  upnp_xml_node *document = upnp_xml_parse(text);
  if (!document) return nullptr;
  zr_lcx_session *session = zr_lcx_get_api_session();
  upnp_string *answer = nullptr;
  if (session) {
    answer = zr_lcx_process_cmds_simple(document, session);
    int32_t locked = 0;
    // The session may have become invalid while the commands ran, so its fields are cleared only
    // once the lock is held again.
    if (!zr_lcx_is_terminating() && zr_lcx_lock_session(session)) {
      locked = 1;
      // What a document stored for itself does not leak into the next one.
      zr_lcx__free(session->session_info);
      session->session_info = nullptr;
      zr_lcx__free(session->default_queue_id);
      session->default_queue_id = nullptr;
    }
    // Closing also gives up the lock taken above and may free the session, so nothing may use it
    // afterwards.
    if (locked) zr_lcx_close_session(session, 1);
  }
  // Released only after the commands have run, because the handlers read names and values straight
  // from this tree.
  upnp_xml_release(document);
  return answer;
}

upnp_string *zr_lcx_api_query_string(const char *text) noexcept { return zr_lcx_api_query(text, 0); }

// Runs a list of sibling elements in order. A null list gives the parse failure text, but only for
// a valid session. Validity is tested again before each command, so a session that ends midway
// stops the loop, and the answers gathered so far are still returned.
upnp_string *zr_lcx_process_cmds_simple(const upnp_xml_node *element, zr_lcx_session *session) noexcept {
  if (!element) return zr_lcx_is_valid_session(session) ? upnp_string_create(ZR_LCX_XML_PARSE_FAILURE, 0) : nullptr;
  upnp_string *result = nullptr;
  for (const upnp_xml_node *command = element; command && zr_lcx_is_valid_session(session);
       command = command->next) {
    const zr_lcx_xml_cmd *row = zr_lcx_xml_find_cmd(command->name);
    upnp_string *answer = row && row->handler
                              ? row->handler(command, session)
                              : zr_lcx_xml_result(nullptr, command, ZR_LCX_TEXT_UNKNOWN_COMMAND,
                                                  UPNP_CLIENT_INVALID_PARAMETER, -1);
    // A command without an answer leaves no trace, not even a separator.
    if (!answer) continue;
    if (!result) {
      // The first answer becomes the result itself; later ones are copied behind it and freed.
      result = answer;
      continue;
    }
    // Answers are separated by a NUL byte: two of 40 and 60 bytes make a result of length 101.
    // Functions that stop at the terminator see only the first, so a reader of the rest must go by
    // length.
    const char separator = '\0';
    put_bytes(result, &separator, 1);
    if (answer->data) put_bytes(result, answer->data, answer->length);
    upnp_string_free(answer);
  }
  return result;
}

// ---- Answer builders ----

upnp_string *zr_lcx_xml_answer_open(const upnp_xml_node *command, const char *name, uint32_t capacity,
                                    int32_t close) noexcept {
  // A capacity of 0 falls back to 128. With close set to 0 the tag stays open, so the caller can
  // add attributes but must write the closing bracket itself.
  upnp_string *answer = upnp_string_create("<", capacity > 0 ? capacity : 128);
  if (!answer) return nullptr;
  put(answer, name ? name : command_name(command));
  // Repeating the command's sequence text lets the client match an answer to its request.
  const char *cmdseq = upnp_xml_find_attribute_value(command, "cmdseq");
  if (cmdseq) {
    // Echoed as the attribute value it was: quotes and "&" come back as
    // they were sent.
    put(answer, " cmdseq=\"");
    put_escaped(answer, cmdseq, false);
    put(answer, "\"");
  }
  if (close) put(answer, ">");
  return answer;
}

// The value goes in as it is, so it must already be escaped or be finished XML. A null value gives
// an empty element, and a null name adds nothing.
upnp_string *zr_lcx_xml_add_element(upnp_string *answer, const char *name, const char *value) noexcept {
  if (!name) return answer;
  put_format(answer, "<%s>", name);
  if (value) put(answer, value);
  put_format(answer, "</%s>", name);
  return answer;
}

// Ends an answer with its result and the command's closing tag, so nothing may be appended to that
// element afterwards. The tag takes the command's name, which must therefore be the name the
// answer was opened with.
upnp_string *zr_lcx_xml_result(upnp_string *answer, const upnp_xml_node *command, const char *message,
                               uint32_t code, int32_t index) noexcept {
  // A null answer is opened here, so a handler can fail before building anything. Without a
  // command the result stands bare, with no element around it.
  if (!answer && command) answer = zr_lcx_xml_answer_open(command, command_name(command), 128, 1);
  put_format(answer, "<Result code=\"%u\">", static_cast<unsigned>(code));
  put(answer, message ? message : "");
  put(answer, "</Result>");
  // A negative index means that no device is to be named, and the element is left out.
  if (index >= 0) put_format(answer, "<Index>%d</Index>", static_cast<int>(index));
  if (command) {
    put(answer, "</");
    put(answer, command_name(command));
    put(answer, ">");
  }
  return answer;
}

upnp_string *zr_lcx_xml_result_from_response(upnp_string *answer, const upnp_xml_node *command,
                                             const char *response, const char *name, int32_t index) noexcept {
  // Copies the inside of the named response element without parsing it, so its escaping survives.
  // This path expects the command's opening tag to be in the answer already; only the fallback at
  // the end can open one.
  if (response && name) {
    char pattern[128];
    snprintf(pattern, sizeof pattern, ":%s", name);
    const char *start = std::strstr(response, pattern);
    const char *start_end = start ? std::strchr(start, '>') : nullptr;
    // A slash before the bracket marks an element closed in its own tag; it has no content and
    // counts as an invalid response.
    if (start_end && start_end[-1] != '/') {
      // The search finds the name inside the closing tag, and the loop then steps back over prefix
      // and slash to the bracket that starts the tag, whatever the prefix is.
      snprintf(pattern, sizeof pattern, "%s>", name);
      const char *end = std::strstr(start_end + 1, pattern);
      while (end && end > start_end && *end != '<') --end;
      // Content of fewer than two bytes is refused: two characters between the tags pass, while
      // one or none falls through to the invalid response result.
      if (end && end > start_end && end - (start_end + 1) >= 2) {
        put(answer, "<Result code=\"0\">OK</Result>");
        if (index >= 0) put_format(answer, "<Index>%d</Index>", static_cast<int>(index));
        put_format(answer, "<%s>", name);
        put_bytes(answer, start_end + 1, static_cast<size_t>(end - (start_end + 1)));
        put_format(answer, "</%s>", name);
        put(answer, "</");
        put(answer, command_name(command));
        put(answer, ">");
        return answer;
      }
    }
  }
  return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_INVALID_RESPONSE, UPNP_CLIENT_BAD_RESPONSE, index);
}

int32_t zr_lcx_xml_device_entry(upnp_string **answer, int32_t index, int32_t selected, int32_t kind) noexcept {
  const char *kind_name = zr_lcx_kind_name(kind);
  if (!answer || !kind_name) return 0;
  char name[ZR_LCX_XML_NAME_SIZE];
  char UDN[ZR_LCX_XML_INFO_SIZE];
  // All lookups that can fail the entry come before the first append, so a return of 0 leaves the
  // caller's string untouched.
  if (upnp_control_get_device_info(index, nullptr, 0, UDN, sizeof UDN, kind) != UPNP_CLIENT_OK) return 0;
  // A name longer than the buffer still lists the device, without the
  // character the buffer's end cut in two.
  const int32_t named = upnp_control_get_friendly_name(index, name, sizeof name, kind);
  if (named == UPNP_CLIENT_BUFFER_TOO_SMALL)
    name[upnp_utf8_prefix_bytes(name, sizeof name)] = '\0';
  else if (named != UPNP_CLIENT_OK)
    return 0;
  upnp_string *s = *answer;
  put_entry_open(s, kind_name, index, selected);
  put(s, "<UDN>");
  put_escaped(s, UDN, false);
  put(s, "</UDN><Name>");
  // The friendly name travels escaped twice, as readers of the list expect.
  put_escaped(s, name, true);
  put(s, "</Name>");
  char base[ZR_LCX_XML_URLBASE_SIZE];
  // The address is optional: a base that cannot be read or does not start with plain http only
  // omits the IP element.
  if (upnp_control_get_urlbase(index, base, sizeof base, kind) == UPNP_CLIENT_OK &&
      std::strncmp(base, "http://", 7) == 0) {
    const char *host = base + 7;
    // Takes leading digits and dots only, so the copy ends before a port or path. A host name
    // starting with a letter gives an empty IP element.
    size_t n = std::strspn(host, "0123456789.");
    put(s, "<IP>");
    put_bytes(s, host, n);
    put(s, "</IP>");
  }
  put_format(s, "</%s>", kind_name);
  *answer = s;
  return 1;
}

// ---- Events ----

upnp_string *zr_lcx_event_device_added_simple(upnp_string *answer, int32_t index, int32_t selected,
                                              int32_t kind) noexcept {
  const char *kind_name = zr_lcx_kind_name(kind);
  if (!kind_name) return answer;
  upnp_string *entry = nullptr;
  // The entry is built in a string of its own, so a device that can no longer be read leaves the
  // answer without a half-written wrapper.
  if (!zr_lcx_xml_device_entry(&entry, index, selected, kind) || !entry) {
    upnp_string_free(entry);
    return answer;
  }
  put_format(answer, "<%sAdded>", kind_name);
  if (entry->data) put_bytes(answer, entry->data, entry->length);
  put_format(answer, "</%sAdded>", kind_name);
  upnp_string_free(entry);
  return answer;
}

// The name comes from the caller, and unlike the added form this one carries no UDN or IP and asks
// the device list for nothing.
upnp_string *zr_lcx_event_device_removed_simple(upnp_string *answer, int32_t index, int32_t selected,
                                                int32_t kind, const char *name) noexcept {
  const char *kind_name = zr_lcx_kind_name(kind);
  if (!kind_name) return answer;
  put_format(answer, "<%sRemoved>", kind_name);
  put_entry_open(answer, kind_name, index, selected);
  // Escaped twice, like the name in the device entry, so readers can treat both alike. Without a
  // name, or when escaping fails, the event goes out without the Name element.
  char *escaped = name ? upnp_xml_escape_cond(name, true) : nullptr;
  if (escaped) {
    put(answer, "<Name>");
    put(answer, escaped);
    put(answer, "</Name>");
    zr_lcx__free(escaped);
  }
  put_format(answer, "</%s></%sRemoved>", kind_name, kind_name);
  return answer;
}

// Cuts the LastChange element out of the body as text and wraps it unchanged, so its inner
// escaping stays as the renderer sent it. A negative index, a missing body or a body without the
// element gives null.
upnp_string *zr_lcx_subscription_renderer_event(int32_t index, uint32_t sequence, const char *body) noexcept {
  if (index < 0 || !body) return nullptr;
  const char *start = std::strstr(body, "<LastChange");
  if (!start) return nullptr;
  const char *end = std::strstr(start, "</LastChange>");
  if (end) {
    // The end must point behind the closing tag, as the copy below stops just before it.
    end += std::strlen("</LastChange>");
  } else {
    // Without a closing tag the element has to be one closed in itself; if that end is missing
    // too, the body is cut short and no event is made.
    end = std::strstr(start, "/>");
    if (!end) return nullptr;
    end += 2;
  }
  upnp_string *event = upnp_string_sprintf(nullptr, "<RendererUpdated><Index>%d</Index><Sequence>%u</Sequence>",
                                           static_cast<int>(index), static_cast<unsigned>(sequence));
  if (!event) return nullptr;
  put_bytes(event, start, static_cast<size_t>(end - start));
  put(event, "</RendererUpdated>");
  return event;
}

upnp_string *zr_lcx_subscription_server_event(int32_t index, uint32_t sequence, const char *body) noexcept {
  if (index < 0 || !body) return nullptr;
  upnp_xml_node *tree = upnp_xml_parse(body);
  if (!tree) return nullptr;
  const char *system_id = nullptr;
  const char *container_ids = nullptr;
  for (const upnp_xml_node *property = upnp_xml_find_tag(tree, "e:property"); property;
       property = upnp_xml_find_next_tag(property, "e:property")) {
    // Each variable may sit in a property of its own, so all properties are searched; the first
    // value that is not empty wins for each of the two.
    if (!system_id) system_id = property_value(property, "SystemUpdateID");
    if (!container_ids) container_ids = property_value(property, "ContainerUpdateIDs");
  }
  upnp_string *event = nullptr;
  // A body with neither value gives no event, so null here does not have to mean a failure.
  if (system_id || container_ids) {
    event = upnp_string_sprintf(nullptr, "<ServerUpdated><Index>%d</Index><Sequence>%u</Sequence>",
                                static_cast<int>(index), static_cast<unsigned>(sequence));
    if (event) {
      // The values were unescaped by the parse; written back escaped once,
      // so a container id holding "&" or "<" keeps the event well formed.
      if (system_id) {
        put(event, "<SystemUpdateID>");
        put_escaped(event, system_id, false);
        put(event, "</SystemUpdateID>");
      }
      if (container_ids) {
        put(event, "<ContainerUpdateIDs>");
        put_escaped(event, container_ids, false);
        put(event, "</ContainerUpdateIDs>");
      }
      put(event, "</ServerUpdated>");
    }
  }
  // The two values point into the tree, so it may be released only after they have been written to
  // the event.
  upnp_xml_release(tree);
  return event;
}

// ---- Extractors ----

int32_t zr_lcx_getXmlResultCode(const char *text) noexcept {
  static const char marker[] = "<Result code=\"";
  // Only the first result in the text is read. A text without one gives the invalid parameter
  // code, which keeps it apart from a success with code 0.
  const char *at = text ? std::strstr(text, marker) : nullptr;
  if (!at) return UPNP_CLIENT_INVALID_PARAMETER;
  // The marker's size counts its terminator, hence the minus one to land on the first digit.
  return static_cast<int32_t>(upnp_atoui(at + sizeof marker - 1));
}

namespace {

// The text behind the start tag that tag begins; null when missing.
const char *value_behind(const char *text, const char *tag) {
  // The tag is passed without its closing bracket, so it is found with or without attributes; the
  // rest of the start tag is then skipped.
  if (!text || !tag || !*text || !*tag) return nullptr;
  const char *at = std::strstr(text, tag);
  return at ? zr_lcx_skipTagEnd(at + std::strlen(tag)) : nullptr;
}

}  // namespace

// A missing tag also gives 0, so callers that must tell it from a real zero need another sign,
// such as the result code.
uint32_t zr_lcx_extractXmlUintValue(const char *text, const char *tag) noexcept {
  const char *value = value_behind(text, tag);
  return value ? upnp_atoui(value) : 0;
}

int32_t zr_lcx_extractXmlIntValue(const char *text, const char *tag) noexcept {
  const char *value = value_behind(text, tag);
  return value ? zr_lcx_as_integer(value) : 0;
}

char *zr_lcx_extractXmlAttributeValue(const char *text, const char *key) noexcept {
  if (!text || !key || !*key) return nullptr;
  const char *at = std::strstr(text, key);
  if (!at) return nullptr;
  // The key must include the equals sign and opening quote, because the value is taken from right
  // behind it up to the next quote. The caller owns the copy, in which entities are still escaped.
  const char *value = at + std::strlen(key);
  if (*value == '\0') return nullptr;
  const char *quote = std::strchr(value, '"');
  return quote ? copy_span(value, quote) : nullptr;
}

upnp_xml_node *zr_lcx_parseXmlValue(const char *text, const char *outer, const char *inner,
                                    int32_t keep_outer) noexcept {
  if (!text || !outer || !inner || !*outer || !*inner) return nullptr;
  const char *from = std::strstr(text, outer);
  // The inner marker is searched only behind the outer one, so an earlier occurrence cannot match.
  const char *in = from ? std::strstr(from + std::strlen(outer), inner) : nullptr;
  if (!in) return nullptr;
  const char *to = zr_lcx_skipTagEnd(in + std::strlen(inner));
  // A copy stands in for cutting the caller's text, which may be constant.
  char *part = copy_span(from, to);
  if (!part) return nullptr;
  upnp_xml_node *tree = upnp_xml_parse(part);
  zr_lcx__free(part);
  if (!tree || keep_outer) return tree;
  upnp_xml_node *first = tree->child;
  // Detached first, because releasing the root would otherwise free the children being returned.
  // The caller owns the whole sibling list, which is null for an empty root.
  tree->child = nullptr;
  upnp_xml_release(tree);
  return first;
}

// Takes over the command text and frees it on every path, so the caller must not touch it again.
// On success the caller owns the nodes placed in result; on failure result stays null.
int32_t zr_lcx_read_browse_result(char *command, upnp_xml_node **result, uint32_t start,
                                  uint32_t *total) noexcept {
  if (result) *result = nullptr;
  if (total) *total = 0;
  // An empty command is reported as out of memory, so callers can pass the outcome of building the
  // text without checking it.
  if (!command || !*command) {
    zr_lcx__free(command);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_string *answer = zr_lcx_api_query_string(command);
  zr_lcx__free(command);
  if (!answer || !answer->data || answer->length == 0) {
    upnp_string_free(answer);
    return UPNP_CLIENT_NO_RESPONSE;
  }
  const uint32_t matches = zr_lcx_extractXmlUintValue(answer->data, "<TotalMatches");
  // Set before the result code is examined, so the caller gets the total even when the browse
  // fails.
  if (total) *total = matches;
  int32_t code = zr_lcx_getXmlResultCode(answer->data);
  if (code == 0) {
    const uint32_t returned = zr_lcx_extractXmlUintValue(answer->data, "<NumberReturned");
    // A start of 20 with 20 matches lies behind the last object and counts as not found. Zero
    // matches does not prove the list empty, so objects returned with it are still accepted.
    if (returned == 0 || (matches != 0 && start >= matches)) {
      code = UPNP_CLIENT_NOT_FOUND;
    } else {
      // The marker includes the closing bracket, so it skips the status element, whose tag goes on
      // with a code attribute, and finds the one holding the objects.
      upnp_xml_node *nodes = zr_lcx_parseXmlValue(answer->data, "<Result>", "</Result>", 0);
      if (!nodes) {
        code = UPNP_CLIENT_BAD_RESPONSE;
      } else {
        uint32_t count = 0;
        for (const upnp_xml_node *n = nodes; n; n = n->next) ++count;
        // A differing count is only logged; the caller gets the nodes that were parsed and should
        // count those.
        if (count != returned)
          upnp_log_problem_impl(LOG_HTTP, "LCX: Server claimed to return %u objects but returne %u",
                                static_cast<unsigned>(returned), static_cast<unsigned>(count));
        // A caller that only wants the code or total passes no result pointer, and the nodes are
        // then released here.
        if (result)
          *result = nodes;
        else
          upnp_xml_release(nodes);
      }
    }
  }
  upnp_string_free(answer);
  return code;
}
