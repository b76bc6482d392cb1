// Entity encoding and the tree writers of the XML module.

#include <cstdio>
#include <cstring>
#include <iterator>

#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_xml.h"
#include "upnp_xml_int.h"

namespace {

bool put(const upnp_xml__sink &sink, const char *bytes, size_t count) {
  return count == 0 || sink.append(sink.context, bytes, count);
}

bool put(const upnp_xml__sink &sink, const char *text) { return put(sink, text, std::strlen(text)); }

bool put_blanks(const upnp_xml__sink &sink, int32_t count) {
  static const char kBlanks[] = "                                ";
  while (count > 0) {
    int32_t chunk = count < 32 ? count : 32;
    if (!put(sink, kBlanks, static_cast<size_t>(chunk))) return false;
    count -= chunk;
  }
  return true;
}

// Value limits of the compliant writer. Some renderers refuse a whole
// response when one value is longer than they expect, or when a boolean,
// duration or date is not in the one form they parse.
enum limit_kind {
  LEAVE_OUT_WHEN_LONGER = 0,
  CUT = 1,
  CUT_WITH_ELLIPSIS = 2,
  BOOLEAN = 3,
  CLOCK_TIME = 4,
  DATE = 5,
  PROTOCOL_INFO = 6,
};

struct value_limit {
  const char *name;  // NULL: every name not listed
  size_t limit;
  limit_kind kind;
};

const value_limit kValueLimits[] = {
    {"dc:title", 256, CUT_WITH_ELLIPSIS},
    {"protocolInfo", 0, PROTOCOL_INFO},
    {"upnp:album", 256, CUT_WITH_ELLIPSIS},
    {"upnp:genre", 256, CUT_WITH_ELLIPSIS},
    {"upnp:channelNr", 11, LEAVE_OUT_WHEN_LONGER},
    {"unknown", 256, LEAVE_OUT_WHEN_LONGER},
    {"dc:date", 0, DATE},
    {"upnp:class", 256, CUT},
    {"dc:creator", 256, CUT_WITH_ELLIPSIS},
    {"restricted", 0, BOOLEAN},
    {"duration", 0, CLOCK_TIME},
    {nullptr, 1024, CUT_WITH_ELLIPSIS},
};

const value_limit &limit_for(const char *name) {
  for (const value_limit &row : kValueLimits)
    if (!row.name || std::strcmp(row.name, name) == 0) return row;
  return kValueLimits[std::size(kValueLimits) - 1];
}

// Moves a cut at byte `cut` of an escaped value back so that it splits
// neither a UTF-8 sequence nor an entity: a half entity or half character
// would make the whole document unreadable for strict clients, which is
// worse than a slightly shorter value.
size_t safe_cut(const char *value, size_t cut) {
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  for (size_t k = cut; k > 0 && cut - k < 10; --k) {
    char c = value[k - 1];
    if (c == ';') break;
    if (c == '&') return k - 1;
  }
  return cut;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of text, saturated well above any clock field.
int64_t leading_number(const char *text) {
  int64_t value = 0;
  for (; is_digit(*text); ++text)
    if (value < 1000000000) value = value * 10 + (*text - '0');
  return value;
}

// Milliseconds of a clock text "H:MM:SS.fff": hours at the start, minutes
// after the first ':', seconds after the next, the fraction's digits after
// the first '.' behind the second ':' read as whole milliseconds. Clamped
// to the signed 32-bit range that durations have in memory.
int32_t clock_text_ms(const char *text) {
  int64_t hours = leading_number(text);
  int64_t minutes = 0, seconds = 0, fraction = 0;
  const char *colon = std::strchr(text, ':');
  if (colon) {
    minutes = leading_number(colon + 1);
    const char *second_colon = std::strchr(colon + 1, ':');
    if (second_colon) {
      seconds = leading_number(second_colon + 1);
      const char *point = std::strchr(second_colon + 1, '.');
      if (point) fraction = leading_number(point + 1);
    }
  }
  int64_t total = hours * 3600000 + minutes * 60000 + seconds * 1000 + fraction;
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

// One ';'-separated parameter of the fourth protocolInfo field: *length is
// the index of the next ';' (or of the end); true when it has the form
// name=value with name and value characters only.
bool well_formed_parameter(const char *text, size_t *length) {
  int param_length = 0;
  int ok = upnp_get_otherParamLength(text, nullptr, nullptr, &param_length);
  *length = static_cast<size_t>(param_length);
  return ok == 1;
}

// Keeps the first three fields and drops every malformed parameter of the
// fourth; renderers reject a protocolInfo whose parameter list they cannot
// split.
bool write_protocol_info(const upnp_xml__sink &sink, const char *value) {
  const char *fourth = value;
  for (int colons = 0; colons < 3; ++colons) {
    fourth = std::strchr(fourth, ':');
    if (!fourth) return put(sink, value);
    ++fourth;
  }
  if (std::strcmp(fourth, "*") == 0) return put(sink, value);
  if (!put(sink, value, static_cast<size_t>(fourth - value))) return false;
  bool first = true;
  for (const char *parameter = fourth;;) {
    size_t length = 0;
    if (*parameter != '\0' && well_formed_parameter(parameter, &length)) {
      if (!first && !put(sink, ";", 1)) return false;
      if (!put(sink, parameter, length)) return false;
      first = false;
    }
    if (parameter[length] == '\0') break;
    parameter += length + 1;
  }
  return true;
}

bool write_value(const upnp_xml__sink &sink, upnp_xml__mode mode, const char *name, const char *value) {
  if (!value || *value == '\0') return true;
  switch (mode) {
    case UPNP_XML__AS_STORED:
      return put(sink, value);
    case UPNP_XML__VALID:
      return upnp_xml__escape_to(sink, value, false, false);
    case UPNP_XML__COMPLIANT:
      break;
  }
  upnp_xml__buffer escaped;
  if (!upnp_xml__buffer_init(&escaped, static_cast<uint32_t>(std::strlen(value) + 16))) return false;
  bool ok = upnp_xml__escape_to(upnp_xml__buffer_sink(&escaped), value, false, false) &&
            upnp_xml__write_compliant_value(sink, name, escaped.data);
  upnp_xml__buffer_release(&escaped);
  return ok;
}

bool write_nodes(const upnp_xml__sink &sink, const upnp_xml_node *node, upnp_xml__mode mode, bool pretty,
                 bool only_this_node, int32_t indent) {
  for (const upnp_xml_node *current = node; current; current = current->next) {
    const char *name = current->name ? current->name : "";
    if (current != node && pretty && !put(sink, "\n", 1)) return false;
    if (pretty && !put_blanks(sink, indent)) return false;
    if (!put(sink, "<", 1) || !put(sink, name)) return false;
    for (const upnp_xml_attribute *attribute = current->attributes; attribute; attribute = attribute->next) {
      const char *attribute_name = attribute->name ? attribute->name : "";
      if (!put(sink, " ", 1) || !put(sink, attribute_name) || !put(sink, "=\"", 2) ||
          !write_value(sink, mode, attribute_name, attribute->value) || !put(sink, "\"", 1))
        return false;
    }
    if (!put(sink, ">", 1) || !write_value(sink, mode, name, current->value)) return false;
    if (current->child) {
      if (pretty && !put(sink, "\n", 1)) return false;
      if (!write_nodes(sink, current->child, mode, pretty, false, indent + 4)) return false;
      if (pretty && (!put(sink, "\n", 1) || !put_blanks(sink, indent))) return false;
    }
    if (!put(sink, "</", 2) || !put(sink, name) || !put(sink, ">", 1)) return false;
    if (only_this_node) break;
  }
  return true;
}

}  // namespace

bool upnp_xml__buffer_init(upnp_xml__buffer *buffer, uint32_t capacity) noexcept {
  if (capacity == 0) capacity = 1;
  buffer->length = 0;
  buffer->data = static_cast<char *>(upnp_malloc_impl(capacity));
  buffer->capacity = buffer->data ? capacity : 0;
  if (!buffer->data) return false;
  buffer->data[0] = '\0';
  return true;
}

void upnp_xml__buffer_release(upnp_xml__buffer *buffer) noexcept {
  if (buffer->data) upnp_free_impl(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
  buffer->capacity = 0;
}

bool upnp_xml__buffer_append(void *context, const char *bytes, size_t count) noexcept {
  auto *buffer = static_cast<upnp_xml__buffer *>(context);
  if (count == 0) return true;
  if (count >= UINT32_MAX - 1 - buffer->length) return false;
  uint32_t needed = buffer->length + static_cast<uint32_t>(count) + 1;
  if (needed > buffer->capacity) {
    uint32_t capacity = buffer->capacity <= UINT32_MAX / 2 ? buffer->capacity * 2 : UINT32_MAX;
    if (capacity < needed) capacity = needed;
    auto *grown = static_cast<char *>(upnp_realloc_impl(buffer->data, capacity));
    if (!grown) return false;
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  std::memcpy(buffer->data + buffer->length, bytes, count);
  buffer->length = needed - 1;
  buffer->data[buffer->length] = '\0';
  return true;
}

upnp_xml__sink upnp_xml__buffer_sink(upnp_xml__buffer *buffer) noexcept {
  return upnp_xml__sink{upnp_xml__buffer_append, buffer};
}

bool upnp_xml__escape_to(const upnp_xml__sink &sink, const char *text, bool double_escape,
                         bool numeric_apostrophe) noexcept {
  if (!text) return true;
  // The double form escapes the '&' of every entity once more, for XML that
  // travels as text inside other XML (DIDL-Lite inside a SOAP response).
  const char *amp = double_escape ? "&amp;" : "&";
  const char *run = text;
  for (const char *p = text; *p != '\0'; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    const char *entity = nullptr;
    char number[8];
    // Bytes that XML 1.0 cannot carry in any form (control characters, a
    // byte that begins no well-formed UTF-8 character, U+FFFE and U+FFFF)
    // are left out: one of them makes strict parsers refuse the document.
    int32_t skip = 0;
    if (byte >= 0x80) {
      int32_t length = upnp_utf8_char_length(p);
      if (length == 0) {
        skip = 1;
      } else if (!upnp_utf8_xml_char(p, length)) {
        skip = length;
      } else {
        p += length - 1;
        continue;
      }
    }
    switch (byte) {
      case '"': entity = "quot;"; break;
      case '&': entity = "amp;"; break;
      case '\'': entity = numeric_apostrophe ? "#39;" : "apos;"; break;
      case '<': entity = "lt;"; break;
      case '>': entity = "gt;"; break;
      case '\t':
      case '\n':
      case '\r':
        std::snprintf(number, sizeof number, "#%d;", static_cast<int>(byte));
        entity = number;
        break;
      default:
        if (byte < 32) skip = 1;
        break;
    }
    if (skip > 0) {
      if (!put(sink, run, static_cast<size_t>(p - run))) return false;
      p += skip - 1;
      run = p + 1;
      continue;
    }
    if (!entity) continue;
    if (!put(sink, run, static_cast<size_t>(p - run)) || !put(sink, amp) || !put(sink, entity)) return false;
    run = p + 1;
  }
  return put(sink, run);
}

bool upnp_xml__write_compliant_value(const upnp_xml__sink &sink, const char *name, const char *value) noexcept {
  if (!value) return true;
  if (!name || *name == '\0') return put(sink, value);
  const value_limit &row = limit_for(name);
  size_t length = std::strlen(value);
  switch (row.kind) {
    case LEAVE_OUT_WHEN_LONGER:
      return length > row.limit || put(sink, value, length);
    case CUT:
      return put(sink, value, length > row.limit ? safe_cut(value, row.limit) : length);
    case CUT_WITH_ELLIPSIS:
      if (length <= row.limit) return put(sink, value, length);
      return put(sink, value, safe_cut(value, row.limit - 3)) && put(sink, "...", 3);
    case BOOLEAN:
      return put(sink, value[0] == '0' || std::strcmp(value, "false") == 0 ? "0" : "1", 1);
    case CLOCK_TIME: {
      long ms = clock_text_ms(value);
      char clock[32];
      int n = std::snprintf(clock, sizeof clock, "%02ld:%02ld:%02ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
      return n > 0 && put(sink, clock, static_cast<size_t>(n));
    }
    case DATE:
      return !upnp_date_is_valid(value) || put(sink, value, length);
    case PROTOCOL_INFO:
      return write_protocol_info(sink, value);
  }
  return true;
}

bool upnp_xml__write_tree(const upnp_xml__sink &sink, const upnp_xml_node *node, upnp_xml__mode mode, bool pretty,
                          bool only_this_node) noexcept {
  if (!node) return false;
  return write_nodes(sink, node, mode, pretty, only_this_node, 0);
}

char *upnp_xml_escape_cond(const char *text, bool double_escape) noexcept {
  if (!text) return nullptr;
  upnp_xml__buffer buffer;
  if (!upnp_xml__buffer_init(&buffer, UPNP_XML_OUTPUT_CAPACITY)) return nullptr;
  char *result = nullptr;
  if (upnp_xml__escape_to(upnp_xml__buffer_sink(&buffer), text, double_escape, false)) {
    // Escaped texts are kept for a long time by some callers; hand back
    // exactly the bytes needed rather than the working buffer.
    result = static_cast<char *>(upnp_malloc_impl(buffer.length + 1));
    if (result) std::memcpy(result, buffer.data, buffer.length + 1);
  }
  upnp_xml__buffer_release(&buffer);
  return result;
}

char *upnp_xml_escape(const char *text) noexcept { return upnp_xml_escape_cond(text, true); }
