/*
 * Answers the three ConnectionManager actions as SOAP text and keeps the protocol list that
 * GetProtocolInfo reports. For each request the client profile chooses between two sources: a text
 * file cached in an atomic pointer, or an exact list built from the installed catalogue. The exact
 * path opens each view container, renders its children, parses their res elements, merges their
 * protocolInfo values into a linked list and prints that list into the SOAP format. The catalogue
 * must be installed before connection threads run, and the cache may be released only after they
 * have stopped, because both are read without a lock.
 */
#include "upnp_cms.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "http_response.h"
#include "http_server.h"
#include "upnp_client_db.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

// Leaves the Envelope element open, so each text built on it has to supply the Body and the
// closing Envelope tag.
#define CMS_ENVELOPE_START                                                                   \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS \
  "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">"

const char g_strProtocolsSimple[] =
    "http-get:*:audio/mpeg:*,http-get:*:audio/wav:*,http-get:*:audio/mp4:*,http-get:*:image/jpeg:*,"
    "http-get:*:video/mpeg:*,http-get:*:video/avi:*";

// Both arguments go in unescaped, so they must already be valid XML text. A literal percent sign
// added here would have to be doubled.
const char g_strCMSGetProtocolInfo[] =
    CMS_ENVELOPE_START
    "  <s:Body>    <u:GetProtocolInfoResponse xmlns:u=\"" UPNP_CMS_SERVICE_TYPE "\">      <Source>%s</Source>"
    "      <Sink>%s</Sink>    </u:GetProtocolInfoResponse>  </s:Body></s:Envelope>";

const char g_strCMSGetProtocolInfoEmpty[] =
    CMS_ENVELOPE_START "<s:Body><u:GetProtocolInfoResponse xmlns:u=\"" UPNP_CMS_SERVICE_TYPE
    "\"><Source/><Sink/></u:GetProtocolInfoResponse></s:Body></s:Envelope>";

const char g_strCMSGetCurrentConnectionIDs[] =
    CMS_ENVELOPE_START
    "  <s:Body>    <u:GetCurrentConnectionIDsResponse xmlns:u=\"" UPNP_CMS_SERVICE_TYPE
    "\">      <ConnectionIDs>0</ConnectionIDs>    </u:GetCurrentConnectionIDsResponse>  </s:Body></s:Envelope>";

const char g_strCMSGetCurrentConnectionInfo[] =
    CMS_ENVELOPE_START
    "  <s:Body>    <u:GetCurrentConnectionInfoResponse xmlns:u=\"" UPNP_CMS_SERVICE_TYPE
    "\">      <RcsID>-1</RcsID>      <AVTransportID>-1</AVTransportID>      <ProtocolInfo>%s</ProtocolInfo>"
    "      <PeerConnectionManager></PeerConnectionManager>      <PeerConnectionID>0</PeerConnectionID>"
    "      <Direction>Output</Direction>      <Status>Unknown</Status>    </u:GetCurrentConnectionInfoResponse>"
    "  </s:Body></s:Envelope>";

namespace {

// The view containers the exact list is made of, in this order.
const char *const k_media_containers[] = {"music/all", "picture/all", "video/all"};

const char k_pn[] = "DLNA.ORG_PN=";
const char k_op[] = "DLNA.ORG_OP=";
// Unlike the other keys this one includes its value, so finding it is the whole test and a CI of 0
// counts as absent.
const char k_ci[] = "DLNA.ORG_CI=1";
const char k_flags[] = "DLNA.ORG_FLAGS=";

// The text of the protocol file, read on first use and kept until
// upnp_cms_release. Connection threads that meet an empty cache may read the
// file at the same time; one of them installs its copy, the others free
// theirs.
std::atomic<char *> g_protocol_file{nullptr};

// Copied at install, before the servers run; read without a lock. A null
// open_container means no catalogue is installed.
upnp_cms_catalogue g_catalogue = {};

int send_xml(HTTP_request *request, const char *text, size_t length) {
  request->length = static_cast<int64_t>(length);
  request->content_type = HTTP_CONTENT_TYPE_XML;
  return HTTP_send(request, text);
}

// The one question the ConnectionManager puts to the client profiles.
bool client_wants_exact_list(const HTTP_request *request) {
  return upnp_client_db_exact_protocolinfo(static_cast<unsigned int>(request->client_id)) != 0;
}

// The cached text of the protocol file, or null when it cannot be read. The
// file's last byte (its final line feed) gives way to the terminating NUL.
const char *protocol_file_text() {
  // The acquire load pairs with the exchange that installs the pointer, so a thread that sees the
  // pointer also sees the finished text behind it.
  char *text = g_protocol_file.load(std::memory_order_acquire);
  if (text) return text;
  uint32_t size = 0;
  char *buffer = nullptr;
  if (!upnp_resource_get(UPNP_CMS_PROTOCOL_FILE, &size, &buffer) || size == 0) {
    // An empty file would answer an empty body; it counts as missing.
    if (buffer) upnp_free_impl(buffer);
    UPNP_LOG(LOG_XML, LOG_LEVEL_ERROR, "[Error] - LOG_XML:can not read protocol xml file: %s",
             UPNP_CMS_PROTOCOL_FILE);
    return nullptr;
  }
  // A file of four bytes, "abc" and a line feed, becomes the string "abc". The size check above
  // keeps the index from wrapping below zero.
  buffer[size - 1] = '\0';
  char *expected = nullptr;
  // On failure the exchange stores the winner's pointer in expected, so the losing thread frees
  // its own buffer and returns the text all others share.
  if (!g_protocol_file.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) {
    upnp_free_impl(buffer);
    return expected;
  }
  return buffer;
}

// A new string with the complete answer this client gets, or null without
// memory.
upnp_string *protocol_answer(HTTP_request *request) {
  if (client_wants_exact_list(request)) return upnp_cms_build_protocolinfo(nullptr, request);
  const char *text = protocol_file_text();
  if (!text) text = g_strCMSGetProtocolInfoEmpty;
  // The cached text is copied so that the caller can free the answer the same way on both paths.
  // The extra byte leaves room for the NUL.
  return upnp_string_create(text, static_cast<uint32_t>(strlen(text)) + 1);
}

// Reads up to eight hexadecimal digits.
uint32_t leading_hex(const char *text) {
  // Eight digits fill the 32 bits exactly, so the shift loses nothing. The loop stops at the first
  // other character, including the NUL, so a short value is not read past its end: "017" gives
  // 0x17.
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      break;
    value = value << 4 | digit;
  }
  return value;
}

// Changes the text of didl in place, but the caller still owns and frees it. Text that does not
// parse adds nothing to the list.
void merge_resources_of(upnp_cms_protocol_entry **list, upnp_string *didl) {
  if (!didl || !didl->data) return;
  // The element arrives escaped for a Result element; it is parsed as XML.
  upnp_xml_unescape(didl->data);
  upnp_xml_node *tree = upnp_xml_parse(didl->data);
  if (!tree) return;
  int32_t count = 0;
  upnp_xml_node **resources = upnp_xml_find_all_nodes(tree, "res", nullptr, &count);
  for (int32_t i = 0; resources && i < count; ++i)
    upnp_cms_add_protocol_info(list, upnp_xml_find_attribute_value(resources[i], "protocolInfo"));
  // Only the array of matches is freed here; the nodes belong to the tree. The tree is released
  // last because the attribute values are read from it, and the list keeps its own copies of the
  // keys.
  if (resources) upnp_free_impl(resources);
  upnp_xml_release(tree);
}

}  // namespace

void upnp_cms_set_catalogue(const upnp_cms_catalogue *catalogue) noexcept {
  g_catalogue = catalogue ? *catalogue : upnp_cms_catalogue{};
}

void upnp_cms_release() noexcept {
  // Swapping in null before freeing makes a second call harmless, but any pointer handed out by
  // protocol_file_text is dangling from here on.
  char *text = g_protocol_file.exchange(nullptr, std::memory_order_acq_rel);
  if (text) upnp_free_impl(text);
}

void upnp_cms_add_protocol_info(upnp_cms_protocol_entry **list, const char *protocol_info) noexcept {
  if (!list || !protocol_info) return;
  const char *pn = strstr(protocol_info, k_pn);
  if (!pn) return;
  // The search starts behind the PN tag, so a semicolon earlier in the text does not end the key.
  // For "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01" the key stops after JPEG_SM,
  // time_seek is 0 and byte_range is 1.
  const char *key_end = strchr(pn + strlen(k_pn), ';');
  size_t key_length = key_end ? static_cast<size_t>(key_end - protocol_info) : strlen(protocol_info);

  int32_t time_seek = 0, byte_range = 0;
  if (const char *op = strstr(protocol_info, k_op)) {
    op += strlen(k_op);
    time_seek = op[0] == '1';
    // The second digit is read only when the first exists, which keeps a text ending right after
    // the tag from being read past its NUL.
    byte_range = op[0] != '\0' && op[1] == '1';
  }
  int32_t conversion = strstr(protocol_info, k_ci) != nullptr;
  uint32_t flags = 0;
  if (const char *f = strstr(protocol_info, k_flags)) flags = leading_hex(f + strlen(k_flags));

  for (upnp_cms_protocol_entry *entry = *list; entry; entry = entry->next) {
    // Comparing lengths first keeps a key that is merely the beginning of another, such as JPEG_SM
    // and JPEG_SM_ICO, from being taken for the same protocol.
    if (strlen(entry->key) == key_length && memcmp(entry->key, protocol_info, key_length) == 0) {
      entry->time_seek |= time_seek;
      entry->byte_range |= byte_range;
      entry->conversion |= conversion;
      entry->dlna_flags |= flags;
      return;
    }
  }
  auto *entry = static_cast<upnp_cms_protocol_entry *>(upnp_calloc_impl(1, sizeof(upnp_cms_protocol_entry)));
  char *key = entry ? upnp_strndup_impl(protocol_info, key_length) : nullptr;
  if (!key) {
    if (entry) upnp_free_impl(entry);
    UPNP_LOG(LOG_XML, LOG_LEVEL_ERROR, "[Error] - LOG_XML:upnp_cms_add_protocol_info out of memory");
    return;
  }
  entry->key = key;
  entry->time_seek = time_seek;
  entry->byte_range = byte_range;
  entry->conversion = conversion;
  entry->dlna_flags = flags;
  // New entries go in front, so the printed list runs from the protocol met last to the one met
  // first.
  entry->next = *list;
  *list = entry;
}

void upnp_cms_free_protocol_list(upnp_cms_protocol_entry *list) noexcept {
  while (list) {
    upnp_cms_protocol_entry *next = list->next;
    upnp_free_impl(list->key);
    upnp_free_impl(list);
    list = next;
  }
}

upnp_string *upnp_cms_protocol_list_to_string(const upnp_cms_protocol_entry *list) noexcept {
  upnp_string *out = upnp_string_create("", 1024);
  if (!out) return nullptr;
  for (const upnp_cms_protocol_entry *entry = list; entry; entry = entry->next) {
    if (entry != list) out = upnp_string_concat(out, ",");
    // The key comes from the catalogue; it is written as XML text.
    char *key = upnp_xml_escape_cond(entry->key, false);
    // A failed escape drops the whole string, so the caller gets null and not a list with a
    // protocol missing.
    if (!key) {
      upnp_string_free(out);
      return nullptr;
    }
    out = upnp_string_concat(out, key);
    upnp_free_impl(key);
    // The longest part is the flags text: 16 characters of tag, 8 digits and 24 zeros, 48 in all
    // plus the NUL.
    char part[96];
    if (entry->time_seek || entry->byte_range) {
      snprintf(part, sizeof part, ";DLNA.ORG_OP=%d%d", entry->time_seek ? 1 : 0, entry->byte_range ? 1 : 0);
      out = upnp_string_concat(out, part);
    }
    if (entry->conversion) out = upnp_string_concat(out, ";DLNA.ORG_CI=1");
    if (entry->dlna_flags) {
      uint32_t f = entry->dlna_flags;
      // Prints the four bytes from the highest down and pads to 32 digits: 0x01700000 becomes
      // "01700000" followed by 24 zeros.
      snprintf(part, sizeof part, ";DLNA.ORG_FLAGS=%02x%02x%02x%02x000000000000000000000000",
               static_cast<unsigned>(f >> 24 & 0xff), static_cast<unsigned>(f >> 16 & 0xff),
               static_cast<unsigned>(f >> 8 & 0xff), static_cast<unsigned>(f & 0xff));
      out = upnp_string_concat(out, part);
    }
  }
  return out;
}

void upnp_build_protocolinfo_on_container(upnp_cms_protocol_entry **list, const char *name,
                                          HTTP_request *request) noexcept {
  const upnp_cms_catalogue *catalogue = g_catalogue.open_container ? &g_catalogue : nullptr;
  if (!list || !name || !catalogue) return;
  uint32_t children = 0;
  void *container = catalogue->open_container(name, request, &children);
  if (!container) return;
  for (uint32_t index = 0; index < children; ++index) {
    upnp_string *didl = catalogue->render_child(container, index, request);
    // Leaves the loop and not the function, so the container is still closed and the protocols
    // merged so far stay in the list.
    if (!didl) break;
    merge_resources_of(list, didl);
    upnp_string_free(didl);
  }
  catalogue->close_container(container);
}

// One list collects all three containers, so a protocol found in several appears once. The list
// text is already escaped and fits the format as it is; the Sink stays empty. Without a catalogue
// the result is a complete answer with an empty Source.
upnp_string *upnp_cms_build_protocolinfo(const char *, HTTP_request *request) noexcept {
  upnp_cms_protocol_entry *list = nullptr;
  for (const char *name : k_media_containers) upnp_build_protocolinfo_on_container(&list, name, request);
  upnp_string *sources = upnp_cms_protocol_list_to_string(list);
  upnp_cms_free_protocol_list(list);
  if (!sources) return nullptr;
  upnp_string *answer = upnp_string_sprintf(nullptr, g_strCMSGetProtocolInfo, sources->data, "");
  upnp_string_free(sources);
  return answer;
}

// Searches the same text the client would be sent, envelope included. For clients with the exact
// list each call walks the whole catalogue again, so it costs as much as answering the action.
bool upnp_cms_supported_protocol(const char *pattern, HTTP_request *request) noexcept {
  if (!pattern || !request) return false;
  if (client_wants_exact_list(request)) {
    upnp_string *built = upnp_cms_build_protocolinfo(nullptr, request);
    bool found = built && built->data && strstr(built->data, pattern);
    upnp_string_free(built);
    return found;
  }
  const char *text = protocol_file_text();
  return strstr(text ? text : g_strCMSGetProtocolInfoEmpty, pattern) != nullptr;
}

upnp_string *upnp_cms_source_protocol_info() noexcept {
  const char *text = protocol_file_text();
  const char *open = text ? strstr(text, "<Source>") : nullptr;
  const char *from = open ? open + strlen("<Source>") : nullptr;
  // An empty Source pair gives an empty string, while a self-closing Source element does not match
  // the opening tag and leads to the fixed list.
  const char *to = from ? strstr(from, "</Source>") : nullptr;
  if (!to) return upnp_string_create(g_strProtocolsSimple, static_cast<uint32_t>(sizeof g_strProtocolsSimple));
  upnp_string *source = upnp_string_create("", static_cast<uint32_t>(to - from) + 1);
  return source ? upnp_string_add(source, from, static_cast<size_t>(to - from)) : nullptr;
}

int upnp_cms_get_protocol_info(HTTP_request *request) noexcept {
  if (!request) return 1;
  upnp_string *answer = protocol_answer(request);
  if (!answer || !answer->data) {
    upnp_string_free(answer);
    // Without memory for a copy: the short fixed list fits on the stack.
    char fallback[1024];
    // snprintf returns the length of the full text even when it has to cut it, so n is valid to
    // send only while the filled format stays below the buffer size.
    int n = snprintf(fallback, sizeof fallback, g_strCMSGetProtocolInfo, g_strProtocolsSimple, "");
    return send_xml(request, fallback, static_cast<size_t>(n));
  }
  int rc = send_xml(request, answer->data, answer->length);
  upnp_string_free(answer);
  return rc;
}

int upnp_cms_get_current_connectionIDs(HTTP_request *request) noexcept {
  if (!request) return 1;
  return send_xml(request, g_strCMSGetCurrentConnectionIDs, strlen(g_strCMSGetCurrentConnectionIDs));
}

int upnp_cms_get_current_connection_info(HTTP_request *request) noexcept {
  if (!request) return 1;
  // The format has one placeholder, ProtocolInfo, which is filled with an empty text whatever
  // connection was asked for.
  upnp_string *answer = upnp_string_sprintf(nullptr, g_strCMSGetCurrentConnectionInfo, "");
  if (!answer || !answer->data) {
    upnp_string_free(answer);
    UPNP_LOG(LOG_XML, LOG_LEVEL_ERROR, "[Error] - LOG_XML:upnp_cms_get_current_connection_info out of memory");
    return 1;
  }
  int rc = send_xml(request, answer->data, answer->length);
  upnp_string_free(answer);
  return rc;
}
