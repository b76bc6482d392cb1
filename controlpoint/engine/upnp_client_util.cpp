/*
 * Gives a UPnP control point and renderer their shared helpers for result codes, AVTransport
 * names, URLs, protocolInfo, XML text, HTTP probing and settings. The functions work on their
 * arguments and hold no state between calls, except the settings part, where one bit mask
 * remembers which sides already have their properties. The probe runs in layers: the MIME lookup
 * calls the info probe, which calls the header reader and then parses what arrived. DIDL cleaning
 * likewise blanks text in place first and only then parses, repairs and serialises the tree.
 * Settings must be created for a side before code relies on that side's properties.
 */
#include "upnp_client_util.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "http_client.h"
#include "http_server.h"
#include "upnp_cp_ini_file.h"
#include "upnp_date.h"
#include "upnp_encoding.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_server.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

// The rows are not in numeric order, so a row's position says nothing about its code. The last
// row, code -1 with a null text, ends the table and counts towards the 21 that the header also
// declares.
const upnp_errmsg g_upnp_client_errors[21] = {
    {701, "Transition not available"},
    {710, "Seek mode not supported or no such container"},
    {0, "No error"},
    {1, "Invalid device index"},
    {2, "Invalid parameter"},
    {3, "Device gone"},
    {4, "Device not active"},
    {5, "Invalid device"},
    {6, "No response"},
    {7, "Bad response"},
    {8, "Out of memory"},
    {9, "Not found"},
    {10, "Buffer too small"},
    {11, "System going down"},
    {200, "OK"},
    {12, "Duplicate"},
    {13, "Not implemented"},
    {14, "Function failed"},
    {20, "Aborted by user"},
    {21, "Rejected invocation of broken action"},
    {-1, nullptr},
};

// The position is the code: 0 is STOPPED, 3 is PAUSED_PLAYBACK. Reordering or inserting names
// changes the codes that both conversion directions give, and the sizes must agree with the
// header's declarations.
const char *const g_upnp_transport_states[7] = {"STOPPED",          "PLAYING",   "TRANSITIONING",   "PAUSED_PLAYBACK",
                                                "PAUSED_RECORDING", "RECORDING", "NO_MEDIA_PRESENT"};
const char *const g_upnp_play_modes[7] = {"NORMAL", "SHUFFLE", "REPEAT_ONE", "REPEAT_ALL",
                                          "RANDOM", "DIRECT_1", "INTRO"};
const char *const g_upnp_seek_modes[10] = {"TRACK_NR", "ABS_COUNT",    "ABS_TIME", "REL_COUNT", "REL_TIME",
                                           "CHANNEL_FREQ", "FRAME", "REL_FRAME", "TAPE-INDEX", "REL_TAPE-INDEX"};

namespace {

// Static text returned for play and seek mode codes outside the tables; callers must not free it.
const char k_not_implemented[] = "NOT_IMPLEMENTED";

// One renderer or controller setting; mask: the sides that create it.
struct client_property {
  int32_t key;
  const char *name;
  const char *default_value;
  const char *help;
  // Bit 1 is the renderer and bit 2 the controller, so 3 marks a setting that either side brings
  // into being.
  int32_t mask;
  int32_t read_only;
};

// Rows with mask 3 are shared: whichever side comes first creates them, and the other side then
// passes over them. A null default leaves the setting without a preset value.
const client_property k_client_properties[] = {
    {UPNP_INI_KEY_PRESENTATION_URL, "presentation_url", nullptr, "Presentation URL of device", 1, 0},
    {UPNP_INI_KEY_TELNETPORT, "telnetport", nullptr, "Port to control CP remotely (special CPs only)", 3, 0},
    {UPNP_INI_KEY_TELNETIP, "telnetip", nullptr, "IP to control cp remotely (special CPs only)", 3, 0},
    {UPNP_INI_KEY_MIXER, "mixer", nullptr, "ALSA mixer to use (default: 0 - special Linux renderers only)", 1, 0},
    {UPNP_INI_KEY_MAXVOLUME, "maxvolume", "100", "Maximum volume (default: 100)", 1, 0},
    {UPNP_INI_KEY_VERSION, "version", "4.5.27", "", 3, 1},
    {UPNP_INI_KEY_ENABLE_REGET, "enable_reget", "0",
     "Reget device description for every ALIVE packet (1) or only initially (0, default)", 2, 0},
    {UPNP_INI_KEY_NO_PERSIST_CONN, "no_persist_conn", "0",
     "Set to non-zero to disable persistent connections, zero (default) to use them", 3, 0},
    {UPNP_INI_KEY_MAP_SEEKPCT, "map_seekpct", "auto",
     "Mapping of seek in percent to real seeks. Possible values: auto (default), time, bytes", 2, 0},
    {UPNP_INI_KEY_STACK_SIZE, "stack_size", "131072", "Stack size in bytes per thread on Linux. Default: 131072", 3, 0},
    {UPNP_INI_KEY_REVALIDATE_TIME, "revalidate_time", "15",
     "Time in s for a device to respond to an M-Search after a connection failure. Default: 15", 2, 0},
};

// The sides created so far; set during start-up.
int32_t g_created_sides = 0;

// The terminating null is not white space, which is what stops the skipping loops at the end of a
// text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char *skip_space(const char *p) {
  while (is_space(*p)) ++p;
  return p;
}

// Returns the table position of name, compared without case. The caller picks the not-found answer
// because transport states use -1 while the mode lookups use UPNP_CLIENT_NO_CODE.
int32_t find_name(const char *const *table, size_t count, const char *name, int32_t not_found) {
  if (!name || !*name) return not_found;
  for (size_t i = 0; i < count; ++i)
    if (strcasecmp(table[i], name) == 0) return static_cast<int32_t>(i);
  return not_found;
}

// A new copy of the value of header line name (compared without case at
// the start of a line), or null.
char *header_value(const char *header, const char *name) {
  size_t length = strlen(name);
  for (const char *line = header; line && *line;) {
    // The colon must follow the name at once, so "Content-Type" does not match a line
    // "Content-Type-X: a". Reading line[length] stays inside the text because length characters
    // before it have just matched.
    if (strncasecmp(line, name, length) == 0 && line[length] == ':') {
      const char *value = line + length + 1;
      while (*value == ' ' || *value == '\t') ++value;
      // The value ends before the line break, whether that is "\r\n" or a bare "\n"; the first
      // matching line wins.
      size_t end = strcspn(value, "\r\n");
      return upnp_strndup_impl(value, end);
    }
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return nullptr;
}

// Adds the properties of the sides in mask that do not exist yet. After the renderer (1), a call
// for the controller (2) skips "version" with mask 3, since 3 & 1 is set, and creates
// "enable_reget" with mask 2.
void create_sides(int32_t mask) {
  if (mask == g_created_sides) return;
  // Only the first side prepares the store. It has to be initialised before the file name can be
  // set and the properties added.
  if (g_created_sides == 0) {
    if (!upnp_ini_file_is_initialized()) upnp_ini_file_init();
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_ININAME, UPNP_CLIENT_INI_FILE_NAME);
    upnp_ini_file_add_default_file(UPNP_CLIENT_DEFAULT_INI_FILE_NAME);
  }
  for (const client_property &row : k_client_properties) {
    if (!(row.mask & mask) || (row.mask & g_created_sides)) continue;
    int32_t rc = upnp_ini_file_create_property(row.key, row.name, row.default_value, row.help, 0, 0, row.read_only, 0);
    // A property that could not be created is logged and the loop goes on, so one failure does not
    // cost the remaining settings.
    if (rc != UPNP_INI_CREATED)
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:Error in creating ini file property %s : %d",
               row.name, static_cast<int>(rc));
  }
  // The mask is updated after the loop because the loop tests the old value to recognise shared
  // rows; setting it earlier would make every row look created.
  g_created_sides |= mask;
}

}  // namespace

// ---- Results ----

void upnp_client_register_errors() noexcept { upnp_set_errmsgs(g_upnp_client_errors); }

int32_t upnp_client_store_string(const char *text, size_t size, char *buffer) noexcept {
  if (!buffer || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  buffer[0] = '\0';
  if (!text) return UPNP_CLIENT_NOT_FOUND;
  size_t length = strlen(text);
  // One byte is kept for the terminator. "hello" in a buffer of 4 gives "hel" and code 10; it
  // takes a size of 6 to be stored whole with code 0.
  size_t copied = length < size ? length : size - 1;
  memcpy(buffer, text, copied);
  buffer[copied] = '\0';
  return copied < length ? UPNP_CLIENT_BUFFER_TOO_SMALL : UPNP_CLIENT_OK;
}

bool upnp_client_append_whole(upnp_string **s, const char *text) noexcept {
  if (!text || !*text) return true;
  // The old length is taken before the call, because afterwards the old string may have been
  // replaced and must not be read.
  const uint32_t before = *s ? (*s)->length : 0;
  upnp_string *grown = upnp_string_concat(*s, text);
  if (!grown) return false;
  *s = grown;
  // A string that came back without the full text added is reported as false too, although *s
  // already points to it.
  return grown->length == before + strlen(text);
}

int32_t upnp_client_have_option(const char *option, int argc, char **argv) noexcept {
  if (!option || !*option || !argv) return 0;
  // The search starts at 1 because argv[0] is the program name, which also leaves 0 free to mean
  // "absent".
  for (int i = 1; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], option) == 0) return i;
  return 0;
}

// ---- AVTransport names ----

const char *upnp_client_convert_transport_state(int32_t code) noexcept {
  // Negative codes are refused before the cast and lookup, so a code taken straight from outside
  // cannot index before the table.
  return code >= 0 && code < static_cast<int32_t>(std::size(g_upnp_transport_states)) ? g_upnp_transport_states[code]
                                                                                        : nullptr;
}

int32_t upnp_client_convert_transport_state2(const char *name) noexcept {
  return find_name(g_upnp_transport_states, std::size(g_upnp_transport_states), name, -1);
}

const char *upnp_client_convert_playmode(int32_t code) noexcept {
  return code >= 0 && code < static_cast<int32_t>(std::size(g_upnp_play_modes)) ? g_upnp_play_modes[code]
                                                                                  : k_not_implemented;
}

int32_t upnp_client_convert_playmode2(const char *name) noexcept {
  return find_name(g_upnp_play_modes, std::size(g_upnp_play_modes), name, UPNP_CLIENT_NO_CODE);
}

const char *upnp_client_convert_seekmode(int32_t code) noexcept {
  return code >= 0 && code < static_cast<int32_t>(std::size(g_upnp_seek_modes)) ? g_upnp_seek_modes[code]
                                                                                  : k_not_implemented;
}

int32_t upnp_client_convert_seekmode2(const char *name) noexcept {
  return find_name(g_upnp_seek_modes, std::size(g_upnp_seek_modes), name, UPNP_CLIENT_NO_CODE);
}

// ---- URLs and protocolInfo ----

int32_t upnp_client_get_protocol(const char *url) noexcept {
  if (!url || !*url) return -1;
  static const char *const k_protocols[] = {"http://", "https://", "rtp://", "file:"};
  for (size_t i = 0; i < std::size(k_protocols); ++i)
    if (strncasecmp(url, k_protocols[i], strlen(k_protocols[i])) == 0) return static_cast<int32_t>(i + 1);
  return -1;
}

// Moves over one value without changing the text; the result points into text. For ` = "a b" next`
// it stops at "next". Without an "=", only the leading white space is passed.
const char *upnp_client_skip_param(const char *text) noexcept {
  if (!text) return nullptr;
  const char *p = skip_space(text);
  if (*p != '=') return p;
  p = skip_space(p + 1);
  if (*p == '"' || *p == '\'') {
    // The closing quote must be the same character as the opening one, so 'a"b' is one value. With
    // no closing quote the rest of the text counts as the value.
    const char *close = strchr(p + 1, *p);
    if (!close) return p + strlen(p);
    p = close + 1;
  } else if (strncmp(p, "&quot;", 6) == 0) {
    const char *close = strstr(p + 6, "&quot;");
    if (!close) return p + strlen(p);
    p = close + 6;
  } else {
    while (*p && !is_space(*p)) ++p;
  }
  return skip_space(p);
}

// Copies the stretches between occurrences of name and lets upnp_client_skip_param jump over each
// value. With name "x", `a x="1" b` becomes "a b". The old text is not freed here, so the caller
// must compare the pointers to know whether it now holds two texts.
char *upnp_client_remove_param(char *text, const char *name) noexcept {
  if (!text || !name || !*name || !strstr(text, name)) return text;
  std::string out;
  const char *p = text;
  size_t name_length = strlen(name);
  for (const char *at = strstr(p, name); at; at = strstr(p, name)) {
    out.append(p, static_cast<size_t>(at - p));
    // The search resumes behind the name at the least, so each round moves forward; the check for
    // an empty name above is what guarantees this.
    p = upnp_client_skip_param(at + name_length);
  }
  out.append(p);
  char *copy = upnp_strdup_impl(out.c_str());
  return copy ? copy : text;
}

char *upnp_client_get_url_filename(const char *url, int safe_name) noexcept {
  if (!url) return nullptr;
  // Decoding comes first, so separators written as escapes also divide the path.
  char *decoded = upnp_string_from_encoded_url(url);
  if (!decoded) return nullptr;
  const char *name = strrchr(decoded, '/');
  name = name ? name + 1 : decoded;
  const char *backslash = strrchr(name, '\\');
  if (backslash) name = backslash + 1;
  // The name still points into the decoded text, so it is copied before that text is freed.
  std::string part = name;
  upnp_free_impl(decoded);
  size_t question = part.rfind('?');
  if (question != std::string::npos) {
    size_t dot = part.rfind('.');
    bool dot_before = dot != std::string::npos && dot < question;
    // A "?" is taken as the start of a query only on evidence: "song.mp3?x" becomes "song.mp3" and
    // "get?id=5" becomes "get", but "what?" stays whole because a title may end that way.
    if (dot_before || part.find('=', question) != std::string::npos) part.resize(question);
  }
  // A URL ending in "/" has no name part and gives null.
  if (part.empty()) return nullptr;
  char *copy = upnp_strdup_impl(part.c_str());
  if (copy && safe_name) upnp_util_convert_string_to_filename(copy, strlen(copy));
  return copy;
}

char *upnp_client_extract_mimetype(const char *protocol_info) noexcept {
  if (!protocol_info) return nullptr;
  const char *first = strchr(protocol_info, ':');
  const char *second = first ? strchr(first + 1, ':') : nullptr;
  if (!second) return nullptr;
  const char *start = second + 1;
  // "http-get:*:audio/mpeg:*" gives "audio/mpeg". A missing third colon is accepted; the field
  // then runs to the end of the text.
  size_t length = strcspn(start, ":");
  return length ? upnp_strndup_impl(start, length) : nullptr;
}

// Finds this host's address in url and swaps it for one the peer can use. With free_old set, the
// caller must go on with the returned pointer only, as url may be gone.
char *upnp_client_adapt_local_ip(char *url, const char *peer, const char *preferred, int free_old) noexcept {
  if (!url) return nullptr;
  // A peer on this host needs no other address, so the URL is handed back untouched.
  if (!*url || !peer || !*peer || is_local_ip(peer)) return url;
  char *used = upnp_get_used_local_ip(url);
  if (!used) return url;
  char *replacement = preferred && *preferred ? upnp_strdup_impl(preferred) : upnp_get_matching_local_ip(peer);
  char *result = url;
  // Without a replacement, or when it equals the address already used, result stays url and
  // nothing is allocated for it.
  if (replacement && strcmp(used, replacement) != 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:upnp_client_adapt_local_ip: Translating IP %s to %s", used,
             replacement);
    char *changed = upnp_string_replace(url, used, replacement);
    if (!changed) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:upnp_client_adapt_local_ip: Out of memory");
    } else {
      result = changed;
      // The old URL is freed only once the new one exists, so running out of memory still leaves
      // the caller a valid URL.
      if (free_old) upnp_free_impl(url);
    }
  }
  upnp_free_impl(used);
  upnp_free_impl(replacement);
  return result;
}

upnp_string *upnp_renderer_expand_protocol_info(const char *text) noexcept {
  upnp_string *out = upnp_string_create("", 256);
  if (!out || !text || !*text) return out;
  // One colon anywhere makes the whole text count as a finished list, so plain MIME types and
  // protocolInfo entries cannot be mixed.
  if (strchr(text, ':')) {
    upnp_string *copy = upnp_string_sprintf(out, "%s", text);
    if (!copy) upnp_string_free(out);
    return copy;
  }
  const char *item = text;
  // One pass over the text: every comma ends an item, so the number of
  // steps is bounded by its length.
  while (*item) {
    size_t length = strcspn(item, ",");
    if (length) {
      // The comma depends on what is already in out, not on the item's position, so empty items
      // leave no stray commas: "audio/mpeg,,audio/wav" gives
      // "http-get:*:audio/mpeg:*,http-get:*:audio/wav:*".
      upnp_string *grown = upnp_string_sprintf(out, "%shttp-get:*:%.*s:*", out->length ? "," : "",
                                               static_cast<int>(length), item);
      if (!grown) {
        upnp_string_free(out);
        return nullptr;
      }
      out = grown;
    }
    item += length;
    if (*item == ',') ++item;
  }
  return out;
}

// ---- Stream features ----

namespace {

bool stream_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Bits are only added, never cleared, so a caller can collect features from a response head and a
// protocolInfo into the same word, which it must initialise itself.
void upnp_renderer_add_stream_features(uint64_t *features, const char *text) noexcept {
  if (!features || !text) return;
  // The line breaks on both sides make this match a complete header line, so it cannot fire on a
  // protocolInfo or on a longer value.
  if (upnp_istrstr(text, "\r\nAccept-Ranges: bytes\r\n")) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_add_stream_features Detected HTTP range bytes support");
    *features |= UPNP_STREAM_FEATURE_BYTE_SEEK;
  }
  static const char k_op[] = "DLNA.ORG_OP=";
  if (const char *op = upnp_istrstr(text, k_op)) {
    // Moves behind the "=", as sizeof counts the terminator too. "10" then gives time seeking,
    // "01" byte seeking and "11" both.
    op += sizeof k_op - 1;
    if (stream_digit(op[0]) && op[0] != '0') {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_add_stream_features Detected DLNA range time support");
      *features |= UPNP_STREAM_FEATURE_TIME_SEEK;
    }
    // op[1] is read only after op[0] was found to be a digit, so the text's
    // end is never passed.
    if (stream_digit(op[0]) && stream_digit(op[1]) && op[1] != '0') {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_add_stream_features Detected DLNA range bytes support");
      *features |= UPNP_STREAM_FEATURE_BYTE_SEEK;
    }
  }
  if (upnp_istrstr(text, "DLNA.ORG_CI=1")) *features |= UPNP_STREAM_FEATURE_TRANSCODED;
}

// ---- Plain-text XML readers ----

const char *zr_lcx_skipTagEnd(const char *p) noexcept {
  // The character before p is read, so p must stand behind at least one character of the same
  // text, as it does after a matched non-empty start text.
  if (!p) return nullptr;
  // p may stand right behind a start text that already ended with '>'.
  if (p[-1] == '>') return *p == '>' ? p + 1 : p;
  const char *end = std::strchr(p, '>');
  // Without any ">" the result is the end of the text, which the caller recognises by the
  // terminator.
  return end ? end + 1 : p + std::strlen(p);
}

// Start may be a whole tag or just its beginning: with "<a" or "<a>" as start and "</a>" as end,
// "<a>1</a>" gives "1". Matching is plain text search and knows nothing of nesting, so the first
// end text behind the start tag closes the value.
char *zr_lcx_extractXmlValue(const char *text, const char *start, const char *end, int32_t with_tags,
                             int32_t unescape) noexcept {
  if (!text || !start || !end || !*text || !*start || !*end) return nullptr;
  const char *tag = std::strstr(text, start);
  if (!tag) return nullptr;
  const char *behind = zr_lcx_skipTagEnd(tag + std::strlen(start));
  // This test comes before the one for the end of the text, so a self-closed tag that ends the
  // text, such as "<a/>", still gives an empty value and not null.
  if (behind - tag > 2 && behind[-1] == '>' && behind[-2] == '/')
    return with_tags ? upnp_strndup_impl(tag, static_cast<size_t>(behind - tag)) : upnp_strdup_impl("");
  const char *from = with_tags ? tag : behind;
  if (*behind == '\0') return nullptr;
  const char *stop = std::strstr(behind, end);
  if (!stop) return nullptr;
  if (with_tags) {
    // End may be given without its ">", so the copy is extended to the next one to include the
    // complete closing tag.
    const char *close = std::strchr(stop, '>');
    stop = close ? close + 1 : stop + std::strlen(stop);
  }
  char *value = upnp_strndup_impl(from, static_cast<size_t>(stop - from));
  // Unescaping works on the new copy, so the source text stays as it was.
  if (value && unescape) upnp_xml_unescape(value);
  return value;
}

// ---- HTTP probe ----

size_t upnp_client_get_header(const char *url, char *buffer, size_t size) noexcept {
  if (!url || !buffer || size == 0) return 0;
  // Emptied before connecting, so the buffer holds a valid empty text even if no connection can be
  // opened.
  buffer[0] = '\0';
  for (int attempt = 0; attempt < 2; ++attempt) {
    int socket = HTTP_open(url);
    if (socket < 0) continue;
    size_t length = 0;
    // Only the header is read: the body of a media resource may be large.
    if (HTTP_get_request(socket, url, nullptr) == 0) length = HTTP_get_header(socket, buffer, size);
    // The body is left unread, which rules out another request on this connection; it is closed
    // after each attempt, and a second attempt opens a new one.
    shutdown(socket, SHUT_RDWR);
    close(socket);
    if (length > 0) return length;
  }
  return 0;
}

int32_t upnp_client_get_http_info(const char *url, char **mime, int64_t *size) noexcept {
  // Both results are cleared before anything can fail, so callers may read or free them whatever
  // code comes back.
  if (mime) *mime = nullptr;
  if (size) *size = 0;
  if (!url) return UPNP_CLIENT_INVALID_PARAMETER;
  char *header = static_cast<char *>(upnp_malloc_impl(UPNP_CLIENT_PROBE_HEADER_SIZE));
  if (!header) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (upnp_client_get_header(url, header, UPNP_CLIENT_PROBE_HEADER_SIZE) == 0) {
    upnp_free_impl(header);
    return UPNP_CLIENT_NO_RESPONSE;
  }
  int status = HTTP_parse_header_response(header);
  // Other statuses pass through unchanged: 404 returns 404. Callers must therefore test for
  // UPNP_CLIENT_OK and not assume that the result is one of the library's small codes.
  int32_t result = status == 200 ? UPNP_CLIENT_OK : (status < 0 ? UPNP_CLIENT_BAD_RESPONSE : status);
  // The type is copied out of the header, which is freed below, and is filled in for error
  // statuses as well.
  if (mime) *mime = header_value(header, "Content-Type");
  if (size) {
    int64_t length = HTTP_parse_header_size(header);
    *size = length > 0 ? length : 0;
  }
  upnp_free_impl(header);
  return result;
}

char *upnp_client_get_mimetype(const char *url) noexcept {
  char *mime = nullptr;
  if (upnp_client_get_http_info(url, &mime, nullptr) != UPNP_CLIENT_OK) {
    // A probe that ended with an error status may still have delivered a type, so it has to be
    // freed here.
    upnp_free_impl(mime);
    return nullptr;
  }
  return mime;
}

// ---- XML cleaning ----

void upnp_client_strip_xml_tag_pair(char *text, const char *opening, const char *closing) noexcept {
  // An empty opening is refused because it would match everywhere and the loop would never
  // advance.
  if (!text || !opening || !*opening || !closing) return;
  for (char *start = strstr(text, opening); start; start = strstr(start, opening)) {
    char *close = strstr(start + strlen(opening), closing);
    char *end = close ? close + strlen(closing) : start + strlen(start);
    // Spaces replace the stretch so that the length and the positions of the remaining text stay
    // the same: "a<!--x-->b" becomes "a", eight spaces and "b". The text must be writable.
    memset(start, ' ', static_cast<size_t>(end - start));
    start = end;
  }
}

void upnp_client_strip_xml_comments(char *text) noexcept { upnp_client_strip_xml_tag_pair(text, "<!--", "-->"); }

void upnp_client_strip_xml_cdata_sections(char *text) noexcept {
  upnp_client_strip_xml_tag_pair(text, "<![CDATA[", "]]>");
}

// The caller's text is changed even when null is returned, and it stays the caller's to free. Any
// failed copy clears ok, which skips the serialising but still releases the tree.
char *upnp_client_scrub_didl(char *text) noexcept {
  if (!text) return nullptr;
  // Comments go first, so a CDATA marker inside a comment is already blank when the next pass
  // searches for sections.
  upnp_client_strip_xml_comments(text);
  upnp_client_strip_xml_cdata_sections(text);
  upnp_xml_node *tree = upnp_xml_parse(text);
  if (!tree) return nullptr;
  char *result = nullptr;
  bool ok = true;
  upnp_xml_node *date = upnp_xml_find_tag(tree, "dc:date");
  if (date && !upnp_date_is_valid(date->value)) {
    char *fixed = upnp_strdup_impl("2000-01-01");
    if (fixed) {
      // The old value is freed after its replacement has been allocated, so the node keeps a value
      // it owns and the tree can be released normally.
      upnp_free_impl(date->value);
      date->value = fixed;
    } else {
      ok = false;
    }
  }
  upnp_xml_node *res = upnp_xml_find_tag(tree, "res");
  upnp_xml_attribute *duration = res ? upnp_xml_find_attribute(res->attributes, "duration") : nullptr;
  // Only a duration that is present is scrubbed; a missing attribute is not added.
  if (ok && duration && duration->value) {
    char scrubbed[UPNP_SCRUBBED_DURATION_SIZE];
    upnp_util_scrub_res_duration(duration->value, scrubbed);
    char *copy = upnp_strdup_impl(scrubbed);
    if (copy) {
      upnp_free_impl(duration->value);
      duration->value = copy;
    } else {
      ok = false;
    }
  }
  if (ok) {
    upnp_string *serialised = upnp_xml_node_to_string(tree, false);
    // The result is copied out because the serialised string is freed right after, and the text
    // returned must be one that upnp_free_impl can free.
    if (serialised && serialised->data) result = upnp_strdup_impl(serialised->data);
    upnp_string_free(serialised);
  }
  upnp_xml_release(tree);
  return result;
}

// ---- Renderer and controller settings ----

void upnp_ini_file_dmr_init() noexcept { create_sides(UPNP_CLIENT_SIDE_RENDERER); }

void upnp_ini_file_dmc_init() noexcept { create_sides(UPNP_CLIENT_SIDE_CONTROLLER); }

void upnp_ini_file_client_init_all() noexcept {
  create_sides(UPNP_CLIENT_SIDE_RENDERER | UPNP_CLIENT_SIDE_CONTROLLER);
}

// With the mask at 0, the next init counts as the first side again and sets the ini file name
// anew.
void upnp_ini_file_client_release() noexcept { g_created_sides = 0; }

// Does not return on a non-zero parse result, so call it before acquiring anything that needs an
// orderly shutdown.
void upnp_client_parse_cmdline(int argc, char **argv) noexcept {
  if (upnp_ini_file_parse_cmdline(argc, argv) != 0) exit(1);
}

int32_t upnp_client_default_httpport() noexcept {
  // A port that was changed, for example by the user, takes precedence over the default.
  if (!upnp_ini_file_isModified(UPNP_INI_KEY_HTTPPORT))
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_HTTPPORT, UPNP_CLIENT_DEFAULT_HTTPPORT);
  return upnp_ini_file_getInt(UPNP_INI_KEY_HTTPPORT);
}
