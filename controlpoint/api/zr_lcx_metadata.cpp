/*
 * Reads single properties out of a parsed UPnP object, counts them, and lists all of an object's
 * properties as key and value pairs. The extract call splits a key into name, attribute and
 * command and hands them to an accessor the caller supplies. A property lookup tries the key
 * table, then the name as a plain element, then the device's own information, and stores the
 * converted value as text or number. Enumeration walks the tree twice, first to count and then to
 * report. Both ways use the same tables and converters, and a converter replaces a heap text in
 * place that its caller frees.
 */
#include "zr_lcx_metadata.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "upnp_client_util.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_http_stream.h"
#include "zr_ldmr.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"

// ---- Tables ----

const zr_lcx_metadata_attribute g_zr_lcx_resource_attributes[10] = {
    {"URI", nullptr, nullptr},
    {"Resolution", "resolution", nullptr},
    {"Size", "size", nullptr},
    {"Duration", "duration", nullptr},
    {"ProtocolInfo", "protocolInfo", nullptr},
    {"CanTimeSeek", "CanTimeSeek", zr_lcx_convert_stream_feature},
    {"CanByteSeek", "CanByteSeek", zr_lcx_convert_stream_feature},
    {"IsTranscoded", "IsTranscoded", zr_lcx_convert_stream_feature},
    {"MediaType", "MediaType", zr_lcx_convert_res_media_type},
    {nullptr, nullptr, nullptr},
};

// A name may have several rows; they are tried in this order.
const zr_lcx_metadata_key g_zr_lcx_metadata_keys[17] = {
    {"Title", "dc:title", nullptr, nullptr},
    {"Title", "name", nullptr, nullptr},
    {"Supported", "qh:supported", nullptr, nullptr},
    {"Date", "dc:date", nullptr, nullptr},
    {"Album", "upnp:album", nullptr, nullptr},
    {"Genre", "upnp:genre", nullptr, nullptr},
    {"Artist", "upnp:artist", nullptr, nullptr},
    {"Creator", "dc:creator", nullptr, nullptr},
    {"ObjectType", "server", zr_lcx_convert_server_type, nullptr},
    {"ObjectType", "renderer", zr_lcx_convert_renderer_type, nullptr},
    {"ObjectType", "upnp:class", zr_lcx_convert_object_type, nullptr},
    {"MediaType", "upnp:class", zr_lcx_convert_media_type, nullptr},
    {"AlbumArtURI", "upnp:albumArtURI", nullptr, nullptr},
    {"Resource", "res", nullptr, g_zr_lcx_resource_attributes},
    {"UserRating", "qh:rating", nullptr, nullptr},
    {"UserRating", "microsoft:userEffectiveRatingInStars", nullptr, nullptr},
    {"TrackNumber", "upnp:originalTrackNumber", nullptr, nullptr},
};

// The first row whose class is a prefix of the value wins, so the more
// specific classes come first.
const zr_lcx_metadata_class g_zr_lcx_object_types[6] = {
    {"Video", "object.item.videoItem"},
    {"Audio", "object.item.audioItem"},
    {"Image", "object.item.imageItem"},
    {"Item", "object.item"},
    {"PlaylistDirectory", "object.container.playlistContainer"},
    {"Directory", "object.container"},
};

// There is no general item or container row here, so zr_lcx_convert_media_type itself decides what
// a class outside these four means. Matching is by prefix: object.item.audioItem.musicTrack gives
// Audio.
const zr_lcx_metadata_class g_zr_lcx_media_types_by_class[4] = {
    {"Video", "object.item.videoItem"},
    {"Audio", "object.item.audioItem"},
    {"Image", "object.item.imageItem"},
    {"Playlist", "object.container.playlistContainer"},
};

// Searched in the protocolInfo; the playlist types come before "audio/".
const zr_lcx_metadata_class g_zr_lcx_media_types_by_protocol[5] = {
    {"Playlist", "application/vnd.ms-wpl"},
    {"Playlist", "audio/x-mpegurl"},
    {"Video", "video/"},
    {"Audio", "audio/"},
    {"Image", "image/"},
};

// The second column is the name given to API callers; null keeps the element's own name.
// zr_lcx_get_device_info asks for these rows in one command and writes its output in this order.
const zr_lcx_device_info_row g_zr_lcx_device_info_rows[10] = {
    {"friendlyName", nullptr},
    {"manufacturer", nullptr},
    {"modelName", nullptr},
    {"modelNumber", nullptr},
    {"modelDescription", nullptr},
    {"dlna:X_DLNADOC", "dlnaVersion"},
    {"specVersion", "upnpVersion"},
    {"qh:X_PLAYLISTCAP", "playlistSupport"},
    {"qh:X_LOCALDEVICE", "isLocalDevice"},
    {"baseURL", nullptr},
};

namespace {

// Two nulls do not count as equal, so the empty cells of the tables can be compared without
// matching a missing name.
bool same(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

// Replaces *value by a copy of text; 8 without memory (*value unchanged).
int32_t set_value(char **value, const char *text) {
  // The copy is made before the old text is freed, so text may point into *value, and a failure
  // leaves the caller a value it can still free.
  char *copy = upnp_strdup_impl(text);
  if (!copy) return UPNP_CLIENT_OUT_OF_MEMORY;
  zr_lcx__free(*value);
  *value = copy;
  return UPNP_CLIENT_OK;
}

// Pre-order over first, its descendants and its following siblings: the
// n-th element called name (null when there are fewer), and in *count how
// many there are in all when count is given (the walk then runs to the
// end). The walk keeps its own stack, so no tree can exhaust the thread's.
const upnp_xml_node *nth_in_order(const upnp_xml_node *first, const char *name, uint32_t n, uint32_t *count) {
  if (count) *count = 0;
  if (!first || !name) return nullptr;
  const upnp_xml_node *hit = nullptr;
  uint32_t seen = 0;
  // The start node goes in without a null check later on, so only non-null nodes may ever be
  // pushed.
  std::vector<const upnp_xml_node *> pending(1, first);
  while (!pending.empty()) {
    const upnp_xml_node *node = pending.back();
    pending.pop_back();
    // The sibling is pushed before the child, so the child is popped first and a whole subtree is
    // finished before the next sibling. Swapping the two lines would change which element each
    // occurrence number means.
    if (node->next) pending.push_back(node->next);
    if (node->child) pending.push_back(node->child);
    if (!same(node->name, name)) continue;
    // n counts from 0. For the elements a, b holding an a, and a last a, n = 1 gives the one
    // inside b, since nesting does not matter to the numbering.
    if (seen == n && !hit) {
      hit = node;
      if (!count) return hit;
    }
    ++seen;
  }
  if (count) *count = seen;
  return hit;
}

// The occurrence-th element called name of an object: the object itself
// for occurrence 0 when it carries the name, else among its descendants.
const upnp_xml_node *find_occurrence(const upnp_xml_node *object, const char *name, uint32_t occurrence) {
  if (!object || !name) return nullptr;
  if (occurrence == 0 && same(object->name, name)) return object;
  return nth_in_order(object->child, name, occurrence, nullptr);
}

// The walk starts at the object's child because starting at the object would take in its siblings
// as well; the object's own name is therefore added separately.
uint32_t count_in(const upnp_xml_node *object, const char *name) {
  if (!object || !name) return 0;
  uint32_t below = 0;
  nth_in_order(object->child, name, 0, &below);
  return below + (same(object->name, name) ? 1 : 0);
}

// Callers may use either spelling: Album and upnp:album select the same row.
bool key_matches(const zr_lcx_metadata_key &row, const char *name) {
  return same(row.api_name, name) || same(row.element, name);
}

const zr_lcx_metadata_attribute *find_attribute_row(const zr_lcx_metadata_attribute *table, const char *name) {
  // A null table is allowed and finds nothing. The row with a null api_name ends the table, so a
  // new row has to go before it.
  for (const zr_lcx_metadata_attribute *row = table; row && row->api_name; ++row)
    if (same(row->api_name, name) || same(row->xml_name, name)) return row;
  return nullptr;
}

// The device-information element a key name stands for, null for others.
const char *device_info_element(const char *name) {
  // Either column is accepted and the element is returned, so playlistSupport and qh:X_PLAYLISTCAP
  // both give qh:X_PLAYLISTCAP.
  for (const zr_lcx_device_info_row &row : g_zr_lcx_device_info_rows)
    if (same(row.element, name) || same(row.name, name)) return row.element;
  return nullptr;
}

// "true" or "false" in any case: 1 or 0; -1 for anything else.
int32_t boolean_of(const char *value) {
  if (strcasecmp(value, "true") == 0) return 1;
  if (strcasecmp(value, "false") == 0) return 0;
  return -1;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The raw value of a found element: the attribute's value (empty when it
// is absent or its name is empty), else the element's text, else its
// children written as escaped XML, else empty. *plain tells whether it is
// the element's plain text or empty.
char *raw_value(const upnp_xml_node *element, const char *attribute, int32_t *plain) {
  *plain = 0;
  const char *text = nullptr;
  if (attribute) {
    // An empty attribute name skips the search and gives an empty value instead of falling back to
    // the element's text.
    text = attribute[0] ? upnp_xml_find_attribute_value(element, attribute) : nullptr;
  } else if (element->value && element->value[0]) {
    text = element->value;
    *plain = 1;
  } else if (element->child) {
    upnp_string *xml = upnp_xml_tree_to_string_valid(element->child, false, false);
    // A null result means that the text could not be built or copied; the caller reports it as
    // lack of memory. The copy is needed because the string object is freed next.
    char *copy = xml && xml->data ? upnp_strdup_impl(xml->data) : nullptr;
    upnp_string_free(xml);
    if (copy && !copy[0]) *plain = 1;
    return copy;
  }
  if (!text || !text[0]) *plain = 1;
  // An absent value becomes an empty heap text, never null, so that null is left to mean failure
  // and a converter has something to replace.
  return upnp_strdup_impl(text ? text : "");
}

// Builds a device-information command for kind with the given elements.
upnp_string *info_command(int32_t index, int32_t kind, const char *const *elements, size_t count) {
  // Every kind except the renderer one is asked through the server command.
  const char *tag = kind == ZR_LCX_INFO_RENDERER ? "GetRendererInfo" : "GetServerInfo";
  upnp_string *command = upnp_string_sprintf(nullptr, "<%s><Index>%d</Index>", tag, static_cast<int>(index));
  for (size_t i = 0; command && i < count; ++i) {
    // A null result leaves the old command allocated, which is why each failure here frees it
    // before returning. On success only the returned pointer may be used.
    upnp_string *grown = upnp_string_sprintf(command, "<Element>%s</Element>", elements[i]);
    if (!grown) {
      upnp_string_free(command);
      return nullptr;
    }
    command = grown;
  }
  if (command) {
    upnp_string *grown = upnp_string_sprintf(command, "</%s>", tag);
    if (!grown) upnp_string_free(command);
    command = grown;
  }
  return command;
}

// Runs the device-information command of info_command in the API session:
// 0 with *answer set, 8 without memory, 2 when nothing answered.
int32_t query_info(int32_t index, int32_t kind, const char *const *elements, size_t count, upnp_string **answer) {
  *answer = nullptr;
  upnp_string *command = info_command(index, kind, elements, count);
  if (!command) return UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_string *text = zr_lcx_api_query_string(command->data);
  upnp_string_free(command);
  // An answer object without text is freed here, so the caller owns an answer to free only when
  // the result is 0.
  if (!text || !text->data) {
    upnp_string_free(text);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  *answer = text;
  return UPNP_CLIENT_OK;
}

// A local renderer's own device information, wrapped in one element so
// that every element of it can be found.
int32_t local_device_property(int32_t index, upnp_xml_node **tree) {
  std::vector<char> info(static_cast<size_t>(ZR_LCX_DEVICE_INFO_SIZE), '\0');
  // The AV renderer has an index of its own; any other index that reaches this point is asked as
  // the image renderer. The caller has already checked with zr_is_ldmr that the index is local.
  const int32_t rc = index == UPNP_LDMR_AV_INDEX ? zr_ldmr_get_device_info(info.data(), ZR_LCX_DEVICE_INFO_SIZE)
                                                 : zr_ldmr_img_get_device_info(info.data(), ZR_LCX_DEVICE_INFO_SIZE);
  if (rc != UPNP_CLIENT_OK) return rc;
  // The last byte is forced to zero so that building the string below cannot run past the buffer,
  // however much was written.
  info.back() = '\0';
  if (!info[0]) return UPNP_CLIENT_NOT_FOUND;
  std::string text = "<DeviceInfo>" + std::string(info.data()) + "</DeviceInfo>";
  *tree = upnp_xml_parse(text.c_str());
  return *tree ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

// Where the pairs of a walk go.
struct sink {
  zr_context context;
  zr_lcx_metadata_callback callback;
  void *user;
  // Points to the counter of whoever started the walk, so elements and their attributes add to one
  // total.
  uint32_t *pairs;
};

// Counts and reports one pair when both texts are non-empty; false when
// the callback ends the walk.
bool report(const sink &to, const char *key, const char *value, uint32_t occurrence) {
  // An empty pair is skipped without being counted and without ending the walk, which keeps the
  // announced total equal to the pairs that are passed on.
  if (!key || !key[0] || !value || !value[0]) return true;
  ++*to.pairs;
  // Without a callback the pair is only counted; the first pass of zr_lcx_load_metadata relies on
  // this.
  return !to.callback || to.callback(to.context, key, value, occurrence, to.user) != 0;
}

// Tells a walk the callback ended apart from a failure; zr_lcx_load_metadata turns it into
// success.
constexpr int32_t k_walk_ended = UPNP_CLIENT_ABORTED;

// The pairs of one element (not its children).
int32_t visit_element(const sink &to, const upnp_xml_node *element, uint32_t occurrence) {
  bool matched = false;
  const bool is_res = same(element->name, "res");
  // All rows are tried, not just the first match, because one element can stand for several keys:
  // a upnp:class of object.item.videoItem gives both ObjectType and MediaType, each with the value
  // Video.
  for (const zr_lcx_metadata_key &row : g_zr_lcx_metadata_keys) {
    if (!same(row.element, element->name)) continue;
    matched = true;
    // Each row gets a fresh copy, since a converter replaces the text and the next row needs the
    // original value.
    char *value = upnp_strdup_impl(element->value ? element->value : "");
    if (!value) return UPNP_CLIENT_OUT_OF_MEMORY;
    if (row.converter) {
      const int32_t rc = row.converter(element->name, nullptr, element, &value, 0);
      // A converter that has no answer drops only this row's pair, along with its attributes. A
      // container class, for instance, gives an ObjectType but no MediaType. Lack of memory ends
      // the walk.
      if (rc != UPNP_CLIENT_OK) {
        zr_lcx__free(value);
        if (rc == UPNP_CLIENT_OUT_OF_MEMORY) return rc;
        continue;
      }
    }
    // The text of a res element is its address, so it is listed under the URI attribute key and
    // not under the bare Resource.
    const bool go_on = report(to, is_res ? "Resource@URI" : row.api_name, value, occurrence);
    zr_lcx__free(value);
    if (!go_on) return k_walk_ended;
    const int32_t rc = zr_lcx_load_metadata_attributes(to.context, element, is_res ? "Resource" : row.api_name,
                                                       row.attributes, occurrence, to.callback, to.user, to.pairs);
    if (rc != UPNP_CLIENT_OK) return rc;
  }
  if (matched) return UPNP_CLIENT_OK;
  // An element outside the table is listed under its own name, and its attributes below use that
  // name as their prefix.
  if (element->name && element->name[0] && !report(to, element->name, element->value, occurrence))
    return k_walk_ended;
  return zr_lcx_load_metadata_attributes(to.context, element, element->name, nullptr, occurrence, to.callback,
                                         to.user, to.pairs);
}

}  // namespace

// ---- Keys ----

int32_t zr_lcx_split_metadatakey(const char *key, char **name, char **attribute, char **command) noexcept {
  // The outputs are cleared before anything can fail, so a caller may free all three whatever the
  // result. Any of them may be null when that part is not wanted.
  char **outputs[] = {name, attribute, command};
  for (char **out : outputs)
    if (out) *out = nullptr;
  if (!key) return UPNP_CLIENT_OK;
  const size_t length = std::strlen(key);
  const char *at = std::strchr(key, '@');
  const char *dot = std::strchr(key, '.');
  const char *end = key + length;
  // Each part runs to where the other begins, or to the end.
  const char *name_end = at && (!dot || at < dot) ? at : (dot ? dot : end);
  const char *attribute_end = at ? (dot && dot > at ? dot : end) : nullptr;
  const char *command_end = dot ? (at && at > dot ? at : end) : nullptr;
  // An attribute or command that is present but empty becomes an empty text, while an absent one
  // stays null. Resource@ therefore differs from Resource.
  char *parts[3] = {upnp_strndup_impl(key, static_cast<size_t>(name_end - key)),
                    at ? upnp_strndup_impl(at + 1, static_cast<size_t>(attribute_end - at - 1)) : nullptr,
                    dot ? upnp_strndup_impl(dot + 1, static_cast<size_t>(command_end - dot - 1)) : nullptr};
  // A null part is an error only when its separator was in the key. Nothing has been handed out
  // yet, so all parts are freed here.
  if (!parts[0] || (at && !parts[1]) || (dot && !parts[2])) {
    for (char *part : parts) zr_lcx__free(part);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  for (size_t i = 0; i < std::size(parts); ++i) {
    // Ownership passes to the caller for each part asked for; the others are freed at once.
    if (outputs[i])
      *outputs[i] = parts[i];
    else
      zr_lcx__free(parts[i]);
  }
  return UPNP_CLIENT_OK;
}

// Checks the outputs, starts the library if needed, splits the key and lets the accessor find the
// object and its value. The result is the accessor's own unless an earlier step fails.
int32_t zr_lcx_extract_metadata(zr_context context, zr_lcx_metadata_accessor accessor, const char *key,
                                uint32_t index, uint32_t size, char *buffer, int32_t *out32, uint64_t *out64,
                                char **name_out, int32_t *plain_out) noexcept {
  if (name_out) *name_out = nullptr;
  if (plain_out) *plain_out = 0;
  // A buffer of size 0 does not count as an output, so at least one of a usable buffer, out32 and
  // out64 must be given.
  const bool text = buffer && size > 0;
  if (!text && !out32 && !out64) return UPNP_CLIENT_INVALID_PARAMETER;
  if (text) buffer[0] = '\0';
  if (!key || !accessor) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  char *name = nullptr;
  char *attribute = nullptr;
  char *command = nullptr;
  if (zr_lcx_split_metadatakey(key, &name, &attribute, &command) != UPNP_CLIENT_OK) return UPNP_CLIENT_OUT_OF_MEMORY;
  // Null when the name is no device-information key. The pointer refers to the constant table and
  // must not be freed.
  const char *device_element = device_info_element(name);
  int32_t rc = UPNP_CLIENT_INVALID_PARAMETER;
  // Count is the only command known; it turns the call into a count by passing 1 instead of 0. Any
  // other command is logged and leaves the result at invalid parameter.
  if (!command || same(command, "Count")) {
    rc = accessor(context, device_element, command ? 1 : 0, name, attribute, index, size, buffer, out32, out64,
                  name_out, plain_out);
  } else {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Extract metadata: Unknown command: %s", command);
  }
  // The accessor received these pointers directly, so they are valid only until it returns.
  zr_lcx__free(name);
  zr_lcx__free(attribute);
  zr_lcx__free(command);
  return rc;
}

// ---- Reading an object ----

int32_t zr_lcx_get_property(const upnp_xml_node *object, const char *name, const char *attribute,
                            int32_t use_table, uint32_t occurrence, int32_t device_index, int32_t device_kind,
                            uint32_t size, char *buffer, int32_t *out32, uint64_t *out64, char **name_out,
                            int32_t *plain_out) noexcept {
  if (name_out) *name_out = nullptr;
  if (plain_out) *plain_out = 0;
  // A text output holds a terminated text whatever the outcome.
  if (buffer && size > 0) buffer[0] = '\0';
  if (!name) return UPNP_CLIENT_INVALID_PARAMETER;
  const zr_lcx_metadata_key *row = nullptr;
  const char *remembered = nullptr;
  const upnp_xml_node *found = nullptr;
  if (use_table) {
    // Each row is tried with the same occurrence, so Title takes dc:title and turns to name only
    // when that occurrence of dc:title is missing.
    for (const zr_lcx_metadata_key &candidate : g_zr_lcx_metadata_keys) {
      if (!key_matches(candidate, name)) continue;
      // Keeps the first matching row's element even when nothing is found, so that name_out can
      // still tell which element the key stands for: dc:title for Title.
      if (!remembered) remembered = candidate.element;
      found = find_occurrence(object, candidate.element, occurrence);
      if (found) {
        row = &candidate;
        break;
      }
    }
  }
  // The key is tried as a literal element name next. With row still null, no table converter
  // applies to what is found this way.
  if (!found) found = find_occurrence(object, name, occurrence);
  int32_t rc = UPNP_CLIENT_NOT_FOUND;
  upnp_xml_node *device_tree = nullptr;
  // The device is asked last, as this may need a command to it, and only for keys without an
  // attribute. A negative device_index switches the step off.
  if (!found && !attribute && device_index >= 0) {
    rc = zr_lcx_get_device_property(device_index, device_kind, name, &device_tree);
    found = find_occurrence(device_tree, name, occurrence);
    // An error from the device is kept as the result; only a good answer that lacks the element
    // becomes not found.
    if (!found && rc == UPNP_CLIENT_OK) rc = UPNP_CLIENT_NOT_FOUND;
  }
  if (found) {
    zr_lcx_metadata_converter converter = row ? row->converter : nullptr;
    const char *wanted = attribute;
    if (attribute && row && row->attributes) {
      const zr_lcx_metadata_attribute *hit = find_attribute_row(row->attributes, attribute);
      if (hit) {
        // For URI the table holds null as the XML name, so wanted becomes null and raw_value
        // returns the element's text. An attribute outside the table is looked up under the name
        // given.
        wanted = hit->xml_name;
        // The attribute's converter takes precedence over the row's. Derived attributes such as
        // CanTimeSeek work through it: the raw value may be empty, and the converter reads
        // protocolInfo from the element.
        if (hit->converter) converter = hit->converter;
      }
    }
    int32_t plain = 0;
    char *value = raw_value(found, wanted, &plain);
    if (!value) {
      rc = UPNP_CLIENT_OUT_OF_MEMORY;
    } else if (converter) {
      // A converted value is no longer the element's own text, so it is not marked plain.
      plain = 0;
      rc = converter(found->name, wanted, found, &value, 0);
    } else {
      rc = UPNP_CLIENT_OK;
    }
    if (rc == UPNP_CLIENT_OK) rc = zr_lcx_storeMetadataString(value, size, buffer, out32, out64);
    if (rc == UPNP_CLIENT_OK && plain_out) *plain_out = plain;
    zr_lcx__free(value);
  }
  // Must be read before the device tree is released, because found may point into that tree.
  const char *used = found ? found->name : remembered;
  // The name is a new text that the caller has to free. It stays null when the copy fails, without
  // changing the result.
  if (name_out && used) *name_out = upnp_strdup_impl(used);
  upnp_xml_release(device_tree);
  return rc;
}

int32_t zr_lcx_get_property_count(const upnp_xml_node *object, const char *name, int32_t use_table,
                                  int32_t device_index, int32_t device_kind, uint32_t size, char *buffer,
                                  int32_t *out32, uint64_t *out64) noexcept {
  if (buffer && size > 0) buffer[0] = '\0';
  if (!name) return UPNP_CLIENT_INVALID_PARAMETER;
  uint32_t count = 0;
  if (use_table) {
    for (const zr_lcx_metadata_key &row : g_zr_lcx_metadata_keys) {
      if (!key_matches(row, name)) continue;
      // The first row with any occurrence decides; counts of several rows are not added up. With
      // two dc:title and one name, Title counts 2.
      count = count_in(object, row.element);
      if (count) break;
    }
  }
  if (!count) count = count_in(object, name);
  if (!count && device_index >= 0) {
    upnp_xml_node *tree = nullptr;
    // The device is asked only when the object has none. A failure there leaves the count at 0,
    // which is stored as a normal result.
    if (zr_lcx_get_device_property(device_index, device_kind, name, &tree) == UPNP_CLIENT_OK)
      count = count_in(tree, name);
    // Released outside the check because the tree can be set even when the device call returns an
    // error.
    upnp_xml_release(tree);
  }
  return zr_lcx_storeMetadataCount(count, size, buffer, out32, out64);
}

// ---- Enumeration ----

int32_t zr_lcx_load_metadata_attributes(zr_context context, const upnp_xml_node *element, const char *prefix,
                                        const zr_lcx_metadata_attribute *table, uint32_t occurrence,
                                        zr_lcx_metadata_callback callback, void *user, uint32_t *pairs) noexcept {
  // The callback may be null, which only counts; the counter is required in either case.
  if (!element || !prefix || !pairs) return UPNP_CLIENT_INVALID_PARAMETER;
  const sink to{context, callback, user, pairs};
  const bool resource = same(prefix, "Resource");
  for (const upnp_xml_attribute *a = element->attributes; a; a = a->next) {
    if (!a->name || !a->value || !a->value[0]) continue;
    const zr_lcx_metadata_attribute *row = find_attribute_row(table, a->name);
    // A table name is preferred to the XML one, so the size attribute of a res element is listed
    // as Resource@Size. Attributes outside the table keep their own name.
    const std::string key = std::string(prefix) + "@" + (row ? row->api_name : a->name);
    if (!report(to, key.c_str(), a->value, occurrence)) return k_walk_ended;
    // Only a non-empty protocolInfo of a resource leads to the derived pairs below, and they
    // follow directly after it.
    if (!resource || !same(a->name, "protocolInfo")) continue;
    // What the protocolInfo says about seeking, transcoding and the kind
    // of media, as if the resource carried those attributes.
    for (const zr_lcx_metadata_attribute *derived = table; derived && derived->api_name; ++derived) {
      // Rows without a converter name attributes that the outer loop lists when the element
      // carries them.
      if (!derived->converter) continue;
      char *value = upnp_strdup_impl("");
      if (!value) return UPNP_CLIENT_OUT_OF_MEMORY;
      const int32_t rc = derived->converter(element->name, derived->xml_name, element, &value, 0);
      const std::string derived_key = std::string("Resource@") + derived->api_name;
      // A converter that finds nothing, such as a seek feature without DLNA data, leaves out its
      // pair and the walk goes on.
      const bool go_on = rc != UPNP_CLIENT_OK || report(to, derived_key.c_str(), value, occurrence);
      zr_lcx__free(value);
      if (rc == UPNP_CLIENT_OUT_OF_MEMORY) return rc;
      if (!go_on) return k_walk_ended;
    }
  }
  return UPNP_CLIENT_OK;
}

// Visits the element and its descendants but not its siblings, using a stack of its own so that
// deep trees do not deepen the recursion.
int32_t zr_lcx_load_metadata_walk(zr_context context, const upnp_xml_node *element, zr_lcx_metadata_callback callback,
                                  void *user, uint32_t *pairs) noexcept {
  if (!element || !pairs) return UPNP_CLIENT_INVALID_PARAMETER;
  const sink to{context, callback, user, pairs};
  struct frame {
    const upnp_xml_node *node;
    uint32_t occurrence;
  };
  std::vector<frame> pending(1, frame{element, 0});
  std::vector<frame> children;
  while (!pending.empty()) {
    // Polled at each element so that a large object does not hold up the shutdown of the library.
    if (zr_lcx_is_terminating()) return UPNP_CLIENT_GOING_DOWN;
    const frame current = pending.back();
    pending.pop_back();
    const int32_t rc = visit_element(to, current.node, current.occurrence);
    if (rc != UPNP_CLIENT_OK) return rc;
    // The children go on the stack last first, so the first is visited
    // next and each one's subtree before its following sibling.
    children.clear();
    const upnp_xml_node *previous = nullptr;
    // The occurrence counts a run of neighbouring siblings of one name and starts again after a
    // different one: res, res, dc:title, res get 0, 1, 0, 0.
    for (const upnp_xml_node *child = current.node->child; child; child = child->next) {
      const uint32_t occurrence =
          previous && same(previous->name, child->name) ? children.back().occurrence + 1 : 0;
      children.push_back(frame{child, occurrence});
      previous = child;
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return UPNP_CLIENT_OK;
}

// The callback first gets null texts with the total, then each pair, and at the end null texts
// with 0. Nothing is called when the object has no pairs or the counting pass fails.
int32_t zr_lcx_load_metadata(zr_context context, const upnp_xml_node *element, zr_lcx_metadata_callback callback,
                             void *user) noexcept {
  if (!element || !callback) return UPNP_CLIENT_INVALID_PARAMETER;
  if (zr_lcx_is_terminating()) return UPNP_CLIENT_GOING_DOWN;
  uint32_t total = 0;
  // Counting and reporting use the same walk, so the total announced follows the same skipping
  // rules as the pairs.
  int32_t rc = zr_lcx_load_metadata_walk(context, element, nullptr, nullptr, &total);
  if (rc == UPNP_CLIENT_GOING_DOWN) return rc;
  if (rc != UPNP_CLIENT_OK) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (total == 0) return UPNP_CLIENT_NOT_FOUND;
  // Returning 0 for the total declines the pairs, but the closing call still comes.
  if (callback(context, nullptr, nullptr, total, user)) {
    uint32_t reported = 0;
    rc = zr_lcx_load_metadata_walk(context, element, callback, user, &reported);
  }
  callback(context, nullptr, nullptr, 0, user);
  // A walk the callback ended early counts as success; termination is passed on.
  return rc == UPNP_CLIENT_GOING_DOWN ? rc : UPNP_CLIENT_OK;
}

// ---- Storing values ----

int32_t zr_lcx_storeMetadataString(const char *value, uint32_t size, char *buffer, int32_t *out32,
                                   uint64_t *out64) noexcept {
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  // The outputs have an order of preference: a usable buffer, then out32, then out64. Only the
  // first one present is written.
  if (buffer && size > 0) {
    buffer[0] = '\0';
    return value[0] ? upnp_client_store_string(value, size, buffer) : UPNP_CLIENT_OK;
  }
  if (!out32 && !out64) return UPNP_CLIENT_INVALID_PARAMETER;
  // Empty text is a valid text result but not a number, so it is refused only here, after the
  // buffer case.
  if (!value[0]) return ZR_LCX_METADATA_NOT_A_NUMBER;
  if (out32) {
    // Only the first character is tested, and digits are read up to the first other character:
    // 0:03:25 gives 0, and 3000000000 is held to 2147483647.
    if (value[0] == '-' || digit(value[0])) {
      // strtoll stops at the value's end; the result is held to 32 bits.
      const long long number = std::strtoll(value, nullptr, 10);
      *out32 = number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : static_cast<int32_t>(number);
      return UPNP_CLIENT_OK;
    }
    // Texts such as TRUE or false are accepted as 1 or 0; anything else leaves the output
    // unwritten.
    const int32_t flag = boolean_of(value);
    if (flag < 0) return ZR_LCX_METADATA_NOT_A_NUMBER;
    *out32 = flag;
    return UPNP_CLIENT_OK;
  }
  // No minus sign is accepted for the unsigned output, so -5 is reported as not a number.
  if (digit(value[0])) {
    *out64 = static_cast<uint64_t>(std::strtoull(value, nullptr, 10));
    return UPNP_CLIENT_OK;
  }
  const int32_t flag = boolean_of(value);
  if (flag < 0) return ZR_LCX_METADATA_NOT_A_NUMBER;
  *out64 = static_cast<uint64_t>(flag);
  return UPNP_CLIENT_OK;
}

int32_t zr_lcx_storeMetadataCount(uint32_t count, uint32_t size, char *buffer, int32_t *out32,
                                  uint64_t *out64) noexcept {
  if (buffer && size > 0) {
    // The largest count, 4294967295, needs 10 digits and the terminator, so 16 bytes are enough.
    char text[16];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(count));
    return upnp_client_store_string(text, size, buffer);
  }
  if (out32) {
    *out32 = static_cast<int32_t>(count);
    return UPNP_CLIENT_OK;
  }
  if (out64) {
    *out64 = count;
    return UPNP_CLIENT_OK;
  }
  return UPNP_CLIENT_INVALID_PARAMETER;
}

// Reads a count back from the outputs with the same preference that zr_lcx_storeMetadataCount uses
// when writing them.
uint32_t zr_lcx_getMetadataCount(uint32_t size, const char *buffer, const int32_t *out32,
                                 const uint64_t *out64) noexcept {
  if (buffer && size > 0) {
    // Only the bytes of the buffer are read, even when it lacks its end.
    uint32_t count = 0;
    // Reading stops at the first character that is no digit, the terminator included: 12 is built
    // as 1, then 1 * 10 + 2. Empty text gives 0.
    for (uint32_t i = 0; i < size && digit(buffer[i]); ++i) count = count * 10 + static_cast<uint32_t>(buffer[i] - '0');
    return count;
  }
  if (out32) return static_cast<uint32_t>(*out32);
  if (out64) return static_cast<uint32_t>(*out64 & 0xffffffffu);
  return 0;
}

// ---- Device information ----

int32_t zr_lcx_get_device_info(int32_t index, int32_t kind, upnp_string **text) noexcept {
  if (kind < ZR_LCX_INFO_SERVER || kind > ZR_LCX_INFO_REMOTE_UI || !text || index < 0)
    return UPNP_CLIENT_INVALID_PARAMETER;
  // Sized from the table, so a row added there is asked for without a change here.
  const char *elements[std::size(g_zr_lcx_device_info_rows)];
  for (size_t i = 0; i < std::size(g_zr_lcx_device_info_rows); ++i) elements[i] = g_zr_lcx_device_info_rows[i].element;
  upnp_string *answer = nullptr;
  int32_t rc = query_info(index, kind, elements, std::size(elements), &answer);
  if (rc != UPNP_CLIENT_OK) return rc;
  // The answer carries a result code of its own; a command that was answered can still have
  // failed.
  rc = zr_lcx_getXmlResultCode(answer->data);
  if (rc == UPNP_CLIENT_OK) {
    upnp_xml_node *tree = upnp_xml_parse(answer->data);
    bool appended = false;
    for (const zr_lcx_device_info_row &row : g_zr_lcx_device_info_rows) {
      const char *value = upnp_xml_find_tag_value(tree, row.element);
      // Elements the device left empty or did not send are omitted from the output.
      if (!value || !value[0]) continue;
      // The parse decoded the entities; the caller gets XML again.
      char *escaped = upnp_xml_escape_cond(value, false);
      const char *name = row.name ? row.name : row.element;
      // Appends to the caller's text. The new pointer has to be written back, and when appending
      // fails the row is skipped and *text stays as it was.
      upnp_string *grown = escaped ? upnp_string_sprintf(*text, "<%s>%s</%s>", name, escaped, name) : nullptr;
      zr_lcx__free(escaped);
      if (!grown) continue;
      *text = grown;
      appended = true;
    }
    upnp_xml_release(tree);
    if (!appended) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_string_free(answer);
  return rc;
}

// Asks for a single element and returns the parsed answer, which the caller must release. The tree
// is set even when the answer carries an error code, so it has to be released in that case too.
int32_t zr_lcx_get_device_property(int32_t index, int32_t kind, const char *element, upnp_xml_node **tree) noexcept {
  if (tree) *tree = nullptr;
  if (kind < ZR_LCX_INFO_SERVER || kind > ZR_LCX_INFO_REMOTE_UI || !element || !tree || index < 0)
    return UPNP_CLIENT_INVALID_PARAMETER;
  // A local renderer is read directly, without a command through the API session.
  if (zr_is_ldmr(index)) return local_device_property(index, tree);
  upnp_string *answer = nullptr;
  int32_t rc = query_info(index, kind, &element, 1, &answer);
  if (rc != UPNP_CLIENT_OK) return rc;
  rc = zr_lcx_getXmlResultCode(answer->data);
  *tree = upnp_xml_parse(answer->data);
  upnp_string_free(answer);
  return rc;
}

// ---- Converters ----

int32_t zr_lcx_convert_object_type(const char *, const char *, const upnp_xml_node *, char **value,
                                   int32_t reverse) noexcept {
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  const char *text = *value ? *value : "";
  // Backwards, an API name becomes its class, so Audio gives object.item.audioItem. A class
  // outside the table is kept as it is if it begins with object., and other texts are refused.
  if (reverse) {
    for (const zr_lcx_metadata_class &row : g_zr_lcx_object_types)
      if (same(row.name, text) || same(row.match, text)) return set_value(value, row.match);
    return std::strncmp(text, "object.", 7) == 0 ? UPNP_CLIENT_OK : ZR_LCX_METADATA_READ_ONLY;
  }
  // The prefix test lets derived classes fall to their base: object.item.videoItem.movie gives
  // Video, and object.item.textItem gives Item.
  for (const zr_lcx_metadata_class &row : g_zr_lcx_object_types)
    if (std::strncmp(text, row.match, std::strlen(row.match)) == 0) return set_value(value, row.name);
  return set_value(value, "Unknown");
}

int32_t zr_lcx_convert_media_type(const char *, const char *, const upnp_xml_node *, char **value,
                                  int32_t reverse) noexcept {
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  if (reverse) return ZR_LCX_METADATA_READ_ONLY;
  const char *text = *value ? *value : "";
  for (const zr_lcx_metadata_class &row : g_zr_lcx_media_types_by_class)
    if (std::strncmp(text, row.match, std::strlen(row.match)) == 0) return set_value(value, row.name);
  // A class that is some other kind of item has an unknown media type, while a plain container has
  // none at all. Not found makes the enumeration leave the pair out.
  return std::strstr(text, "item") ? set_value(value, "Unknown") : UPNP_CLIENT_NOT_FOUND;
}

int32_t zr_lcx_convert_server_type(const char *, const char *, const upnp_xml_node *, char **value,
                                   int32_t reverse) noexcept {
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  // The element's text is ignored: the presence of a server element is enough to set the type.
  return reverse ? ZR_LCX_METADATA_READ_ONLY : set_value(value, "Server");
}

int32_t zr_lcx_convert_renderer_type(const char *, const char *, const upnp_xml_node *, char **value,
                                     int32_t reverse) noexcept {
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  // As with servers, the element name alone determines the result.
  return reverse ? ZR_LCX_METADATA_READ_ONLY : set_value(value, "Renderer");
}

int32_t zr_lcx_convert_res_media_type(const char *, const char *attribute, const upnp_xml_node *element,
                                      char **value, int32_t reverse) noexcept {
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  if (reverse) return ZR_LCX_METADATA_READ_ONLY;
  const char *info = upnp_xml_find_attribute_value(element, "protocolInfo");
  if (!info || !attribute) return UPNP_CLIENT_NOT_FOUND;
  // The table order decides here: audio/x-mpegurl also contains audio/, but its Playlist row is
  // reached first, while audio/mpeg gives Audio.
  for (const zr_lcx_metadata_class &row : g_zr_lcx_media_types_by_protocol)
    if (std::strstr(info, row.match)) return set_value(value, row.name);
  return set_value(value, "Unknown");
}

int32_t zr_lcx_convert_stream_feature(const char *, const char *attribute, const upnp_xml_node *element,
                                      char **value, int32_t reverse) noexcept {
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  if (reverse) return ZR_LCX_METADATA_READ_ONLY;
  static const struct {
    const char *attribute;
    uint64_t bit;
  } k_features[] = {
      {"CanTimeSeek", UPNP_STREAM_FEATURE_TIME_SEEK},
      {"CanByteSeek", UPNP_STREAM_FEATURE_BYTE_SEEK},
      {"IsTranscoded", UPNP_STREAM_FEATURE_TRANSCODED},
  };
  const char *info = upnp_xml_find_attribute_value(element, "protocolInfo");
  // Without DLNA data the features are not known, so not found is returned instead of a 0 that
  // would claim the feature is missing.
  if (!info || !std::strstr(info, "DLNA.ORG_")) return UPNP_CLIENT_NOT_FOUND;
  uint64_t features = 0;
  upnp_renderer_add_stream_features(&features, info);
  // The attribute name selects the bit to report as 1 or 0. A new derived feature needs a row here
  // as well as in the resource attribute table, otherwise it ends in not found.
  for (const auto &feature : k_features)
    if (same(feature.attribute, attribute)) return set_value(value, (features & feature.bit) ? "1" : "0");
  return UPNP_CLIENT_NOT_FOUND;
}
