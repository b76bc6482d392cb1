#include "upnp_xml.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

bool is_control(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 1 && byte <= 31;
}

bool is_in(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Index of the first character of set outside single or double quotes, or
// the length of text. Quotes are tracked everywhere, also in text outside
// tags, which is what lets '>' and '/' stand inside attribute values.
size_t find_unquoted(const char *text, const char *set) {
  char quote = '\0';
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    char c = text[i];
    if (quote != '\0') {
      if (c == quote) quote = '\0';
    } else if (is_in(c, set)) {
      return i;
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
  }
  return i;
}

size_t skip_blanks(const char *text, size_t i) {
  while (text[i] == ' ') ++i;
  return i;
}

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

upnp_xml_node *allocate_node() {
  return static_cast<upnp_xml_node *>(upnp_calloc_impl(1, sizeof(upnp_xml_node)));
}

void free_if(void *block) {
  if (block) upnp_free_impl(block);
}

// Copies text unless it is NULL; *failed is set when a copy was needed and
// memory ran out.
char *copy_text(const char *text, bool *failed) {
  if (!text) return nullptr;
  char *copy = upnp_strdup_impl(text);
  if (!copy) *failed = true;
  return copy;
}

// Reads one numeric character reference at text ("&#..."); returns its
// length with the value in *byte, or 0 when it is not one we accept. Only
// 1 to 255 are accepted: larger values would have to be cut to a byte,
// which turns "&#300;" into a comma, and 0 would end the text.
size_t numeric_reference(const char *text, unsigned char *byte) {
  size_t semicolon = 0;
  for (size_t i = 2; i <= 6 && text[i] != '\0'; ++i) {
    if (text[i] == ';') {
      semicolon = i;
      break;
    }
  }
  if (semicolon == 0) return 0;
  size_t first = 2;
  int base = 10;
  if (text[2] == 'x') {
    first = 3;
    base = 16;
  }
  if (first >= semicolon) return 0;
  unsigned value = 0;
  for (size_t i = first; i < semicolon; ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return 0;
    value = value * static_cast<unsigned>(base) + digit;
  }
  if (value < 1 || value > 255) return 0;
  *byte = static_cast<unsigned char>(value);
  return semicolon + 1;
}

struct named_entity {
  const char *text;
  size_t length;
  char byte;
};

const named_entity kNamedEntities[] = {
    {"&amp;", 5, '&'},  {"&lt;", 4, '<'},   {"&gt;", 4, '>'},
    {"&apos;", 6, '\''}, {"&quot;", 6, '"'}, {"&nbsp;", 6, ' '},
};

// Puts a new attribute at the front of the node's list, which is why parsed
// lists come out in reverse document order. False when memory ran out.
bool add_attribute(upnp_xml_node *node, const char *name, size_t name_length, const char *span,
                   size_t span_length) {
  auto *attribute = static_cast<upnp_xml_attribute *>(upnp_calloc_impl(1, sizeof(upnp_xml_attribute)));
  if (!attribute) return false;
  attribute->name = upnp_xml_strdup(name, static_cast<int32_t>(name_length));
  attribute->value = upnp_xml_get_quoted_value(span, static_cast<int32_t>(span_length));
  if (!attribute->name || !attribute->value) {
    upnp_xml_release_attributes(attribute);
    return false;
  }
  upnp_xml_unescape(attribute->value);
  attribute->next = node->attributes;
  node->attributes = attribute;
  return true;
}

// What one parse may still build, and why it gave up.
struct parse_budget {
  int32_t items_left;  // elements and attributes
  bool too_deep;
  bool too_many;
  bool refused() const { return too_deep || too_many; }
};

// Counts one element or attribute against the budget; false when it is
// spent (the document is then refused).
bool spend(parse_budget *budget) {
  if (budget->items_left == 0) {
    budget->too_many = true;
    return false;
  }
  --budget->items_left;
  return true;
}

// Parses the first element of text and its subtree. Recursion follows the
// element nesting, so it is cut off at UPNP_XML_MAX_DEPTH; the elements and
// attributes of one document are held to UPNP_XML_MAX_ITEMS. Past either
// bound the budget records why and NULL is returned, and every level above
// gives up as well.
upnp_xml_node *parse_element(const char *text, int32_t depth, parse_budget *budget) {
  int32_t start = upnp_xml_find_tag_start(text);
  if (start < 0) return nullptr;
  size_t name_length = find_unquoted(text + start, " />");
  size_t i = static_cast<size_t>(start) + name_length;
  if (text[i] == '\0') return nullptr;
  if (depth > UPNP_XML_MAX_DEPTH) {
    budget->too_deep = true;
    return nullptr;
  }
  if (!spend(budget)) return nullptr;
  upnp_xml_node *node = allocate_node();
  if (!node) return nullptr;
  node->name = upnp_xml_strdup(text + start, static_cast<int32_t>(name_length));
  if (!node->name) {
    upnp_free_impl(node);
    return nullptr;
  }

  // The start tag. Each way out below that is not '>' leaves the element
  // without content: self-closed at a '/', or cut short where the text ends.
  for (;;) {
    i = skip_blanks(text, i);
    if (text[i] == '/') {
      node->consumed = static_cast<int32_t>(i + 1);
      return node;
    }
    if (text[i] == '\0') {
      node->consumed = static_cast<int32_t>(i);
      return node;
    }
    // Blanks before '>' are legal XML; taking '>' for the start of another
    // attribute name would run the name scan into the content.
    if (text[i] == '>') break;

    size_t name_span = find_unquoted(text + i, "=/");
    if (text[i + name_span] != '=') {
      // No '=': the attribute is given up. At a '/' the element counts as
      // self-closed; at the end of the text it is cut short there.
      size_t stop = i + name_span;
      node->consumed = static_cast<int32_t>(text[stop] == '/' ? stop + 1 : stop);
      return node;
    }
    size_t name_end = name_span;
    while (name_end > 0 && text[i + name_end - 1] == ' ') --name_end;
    const char *attribute_name = text + i;
    if (!spend(budget)) {
      upnp_xml_release(node);
      return nullptr;
    }
    i = skip_blanks(text, i + name_span + 1);
    size_t value_span = find_unquoted(text + i, " />");
    if (!add_attribute(node, attribute_name, name_end, text + i, value_span)) {
      // Out of memory: the attribute list ends here, the element goes on.
      i += find_unquoted(text + i, "/>");
      continue;
    }
    i += value_span;
    if (text[i] == '>') break;
    if (text[i] == '/' || text[i] == '\0') continue;
    ++i;  // the one separator after the value
  }

  // Content. A plain search: quotes in text content mean nothing.
  size_t close = i;
  const char *less = std::strchr(text + close + 1, '<');
  if (!less) {
    node->consumed = static_cast<int32_t>(close + 1);
    return node;
  }
  size_t pos = static_cast<size_t>(less - text);
  if (text[pos + 1] == '/') {
    node->value = upnp_xml_strdup(text + close + 1, static_cast<int32_t>(pos - close - 1));
    upnp_xml_unescape(node->value);
  } else {
    upnp_xml_node **tail = &node->child;
    while (text[pos] != '\0' && text[pos + 1] != '/') {
      if (text[pos + 1] == '!') {
        // A comment, a CDATA section or other markup: go on at the next
        // element or end tag. CDATA content is dropped this way.
        int32_t next = upnp_xml_find_tag_start(text + pos);
        pos = next < 0 ? pos + std::strlen(text + pos) : pos + static_cast<size_t>(next) - 1;
        continue;
      }
      upnp_xml_node *child = parse_element(text + pos, depth + 1, budget);
      if (budget->refused()) {
        upnp_xml_release(node);
        return nullptr;
      }
      if (!child) {
        node->consumed = static_cast<int32_t>(pos);
        return node;
      }
      pos += static_cast<size_t>(child->consumed);
      *tail = child;
      tail = &child->next;
      pos += find_unquoted(text + pos, "<");
    }
  }

  // End tag. Only the length of our own name is compared, so "</ab>" closes
  // "a" silently; any other mismatch is logged and parsing goes on.
  if (text[pos] == '\0') {
    node->consumed = static_cast<int32_t>(pos);
    return node;
  }
  if (std::strncmp(node->name, text + pos + 2, std::strlen(node->name)) != 0)
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:upnp_xml_parse XML: bad end tag!\n%s", node->name);
  const char *end = std::strchr(text + pos, '>');
  node->consumed = static_cast<int32_t>(end ? static_cast<size_t>(end - text) : pos + std::strlen(text + pos));
  return node;
}

// Pre-order search over node, its descendants and its following siblings.
// Recursion follows the depth only; siblings are walked in a loop.
const upnp_xml_node *find_in(const upnp_xml_node *node, const char *name) {
  for (; node; node = node->next) {
    if (node->name && std::strcmp(node->name, name) == 0) return node;
    if (node->child) {
      const upnp_xml_node *found = find_in(node->child, name);
      if (found) return found;
    }
  }
  return nullptr;
}

// Counts the matches of find_in, or stores them from *next on when next is
// given.
size_t collect(const upnp_xml_node *node, const char *name, upnp_xml_node ***next) {
  size_t found = 0;
  for (; node; node = node->next) {
    if (node->name && std::strcmp(node->name, name) == 0) {
      ++found;
      if (next) *(*next)++ = const_cast<upnp_xml_node *>(node);
    }
    if (node->child) found += collect(node->child, name, next);
  }
  return found;
}

upnp_xml_node *copy_list(const upnp_xml_node *node, bool siblings);

// Copies one node with its attributes and subtree, not its siblings.
upnp_xml_node *copy_one(const upnp_xml_node *node) {
  upnp_xml_node *copy = allocate_node();
  if (!copy) return nullptr;
  bool failed = false;
  copy->name = copy_text(node->name, &failed);
  copy->value = copy_text(node->value, &failed);
  copy->consumed = node->consumed;
  if (!failed && node->attributes) {
    copy->attributes = upnp_xml_copy_attributes(node->attributes);
    failed = !copy->attributes;
  }
  if (!failed && node->child) {
    copy->child = copy_list(node->child, true);
    failed = !copy->child;
  }
  if (failed) {
    upnp_xml_release(copy);
    return nullptr;
  }
  return copy;
}

upnp_xml_node *copy_list(const upnp_xml_node *node, bool siblings) {
  upnp_xml_node *head = nullptr;
  upnp_xml_node **tail = &head;
  for (; node; node = siblings ? node->next : nullptr) {
    upnp_xml_node *copy = copy_one(node);
    if (!copy) {
      upnp_xml_release(head);
      return nullptr;
    }
    *tail = copy;
    tail = &copy->next;
  }
  return head;
}

}  // namespace

upnp_xml_node *upnp_xml_parse(const char *text) noexcept {
  // Indices and consumed counts are 32-bit on every platform.
  if (!text || std::strlen(text) > static_cast<size_t>(INT32_MAX)) return nullptr;
  parse_budget budget = {UPNP_XML_MAX_ITEMS, false, false};
  upnp_xml_node *root = parse_element(text, 1, &budget);
  if (budget.too_deep) {
    UPNP_LOG(LOG_XML, LOG_LEVEL_INFO, "LOG_XML:upnp_xml_parse elements nested deeper than %d levels, document refused",
             static_cast<int>(UPNP_XML_MAX_DEPTH));
    return nullptr;
  }
  if (budget.too_many) {
    UPNP_LOG(LOG_XML, LOG_LEVEL_INFO,
             "LOG_XML:upnp_xml_parse more than %d elements and attributes, document refused",
             static_cast<int>(UPNP_XML_MAX_ITEMS));
    return nullptr;
  }
  return root;
}

upnp_xml_node *upnp_xml_new_node(const char *name, const char *value) noexcept {
  if (!name) return nullptr;
  upnp_xml_node *node = allocate_node();
  if (!node) return nullptr;
  bool failed = false;
  node->name = copy_text(name, &failed);
  node->value = copy_text(value, &failed);
  if (failed) {
    upnp_xml_release(node);
    return nullptr;
  }
  return node;
}

void upnp_xml_add_as_subnode(upnp_xml_node *parent, upnp_xml_node *node) noexcept {
  if (!parent) return;
  upnp_xml_node **tail = &parent->child;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
}

void upnp_xml_add_copy_as_subnode(upnp_xml_node *parent, const upnp_xml_node *node) noexcept {
  if (!parent || !node) return;
  upnp_xml_node *copy = upnp_xml_copy_tree(node);
  if (copy) upnp_xml_add_as_subnode(parent, copy);
}

void upnp_xml_release(upnp_xml_node *node) noexcept {
  // Each node's children are spliced in front of its following siblings
  // before it is freed, so the whole tree is walked as one list and no
  // stack is needed whatever the depth. Each child list is walked twice.
  while (node) {
    if (node->child) {
      upnp_xml_node *last = node->child;
      while (last->next) last = last->next;
      last->next = node->next;
      node->next = node->child;
      node->child = nullptr;
    }
    upnp_xml_node *next = node->next;
    free_if(node->name);
    free_if(node->value);
    upnp_xml_release_attributes(node->attributes);
    upnp_free_impl(node);
    node = next;
  }
}

void upnp_xml_release_attributes(upnp_xml_attribute *attribute) noexcept {
  while (attribute) {
    upnp_xml_attribute *next = attribute->next;
    free_if(attribute->name);
    free_if(attribute->value);
    upnp_free_impl(attribute);
    attribute = next;
  }
}

upnp_xml_node *upnp_xml_copy_tree(const upnp_xml_node *node) noexcept { return copy_list(node, true); }

upnp_xml_node *upnp_xml_copy_node(const upnp_xml_node *node) noexcept { return copy_list(node, false); }

upnp_xml_attribute *upnp_xml_copy_attributes(const upnp_xml_attribute *attribute) noexcept {
  upnp_xml_attribute *head = nullptr;
  upnp_xml_attribute **tail = &head;
  for (; attribute; attribute = attribute->next) {
    auto *copy = static_cast<upnp_xml_attribute *>(upnp_calloc_impl(1, sizeof(upnp_xml_attribute)));
    bool failed = !copy;
    if (copy) {
      *tail = copy;
      tail = &copy->next;
      copy->name = copy_text(attribute->name, &failed);
      copy->value = copy_text(attribute->value, &failed);
    }
    if (failed) {
      upnp_xml_release_attributes(head);
      return nullptr;
    }
  }
  return head;
}

upnp_xml_attribute *upnp_xml_new_attribute(const char *name, const char *value) noexcept {
  if (!name) return nullptr;
  // The copy of a one-attribute list is the new attribute; the texts are
  // only read.
  const upnp_xml_attribute single = {const_cast<char *>(name), const_cast<char *>(value), nullptr};
  return upnp_xml_copy_attributes(&single);
}

upnp_xml_node *upnp_xml_find_tag(const upnp_xml_node *node, const char *name) noexcept {
  if (!node || !name) return nullptr;
  return const_cast<upnp_xml_node *>(find_in(node, name));
}

upnp_xml_node *upnp_xml_find_next_tag(const upnp_xml_node *node, const char *name) noexcept {
  if (!node || !name) return nullptr;
  return upnp_xml_find_tag(node->next, name);
}

upnp_xml_node **upnp_xml_find_all_nodes(const upnp_xml_node *node, const char *name, upnp_xml_node **array,
                                        int32_t *count) noexcept {
  if (!node || !name || !count || *count < 0) return array;
  // Counted first and grown once: growing by one entry per match copies
  // the array once per match, which is quadratic on long lists.
  size_t found = collect(node, name, nullptr);
  if (found == 0 || found > static_cast<size_t>(INT32_MAX - *count)) return array;
  size_t total = static_cast<size_t>(*count) + found;
  auto *grown = static_cast<upnp_xml_node **>(upnp_realloc_impl(array, total * sizeof(upnp_xml_node *)));
  if (!grown) return array;
  upnp_xml_node **next = grown + *count;
  collect(node, name, &next);
  *count = static_cast<int32_t>(total);
  return grown;
}

upnp_xml_attribute *upnp_xml_find_attribute(const upnp_xml_attribute *attribute, const char *name) noexcept {
  if (!name) return const_cast<upnp_xml_attribute *>(attribute);
  for (; attribute; attribute = attribute->next)
    if (attribute->name && std::strcmp(attribute->name, name) == 0)
      return const_cast<upnp_xml_attribute *>(attribute);
  return nullptr;
}

const char *upnp_xml_find_attribute_value(const upnp_xml_node *node, const char *name) noexcept {
  if (!node || !node->attributes) return nullptr;
  const upnp_xml_attribute *attribute = upnp_xml_find_attribute(node->attributes, name);
  return attribute ? attribute->value : nullptr;
}

const char *upnp_xml_find_tag_value(const upnp_xml_node *node, const char *name) noexcept {
  const upnp_xml_node *found = upnp_xml_find_tag(node, name);
  return found ? found->value : nullptr;
}

int32_t upnp_xml_find_tag_value_int(const upnp_xml_node *node, const char *name) noexcept {
  const char *value = upnp_xml_find_tag_value(node, name);
  if (!value) return 0;
  long number = std::strtol(value, nullptr, 10);
  // long is 64-bit on the build host and 32-bit on the target; clamp so
  // both give the same answer.
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number);
}

void upnp_xml_unescape(char *text) noexcept {
  if (!text) return;
  char *read = std::strchr(text, '&');
  if (!read) return;
  char *write = read;
  while (*read != '\0') {
    if (*read != '&') {
      *write++ = *read++;
      continue;
    }
    size_t length = 0;
    char byte = '\0';
    for (const named_entity &entity : kNamedEntities) {
      if (std::strncmp(read, entity.text, entity.length) == 0) {
        length = entity.length;
        byte = entity.byte;
        break;
      }
    }
    if (length == 0 && read[1] == '#') {
      unsigned char value = 0;
      length = numeric_reference(read, &value);
      byte = static_cast<char>(value);
    }
    if (length == 0) {
      *write++ = *read++;
    } else {
      *write++ = byte;
      read += length;
    }
  }
  *write = '\0';
}

char *upnp_xml_strdup(const char *text, int32_t n) noexcept {
  if (!text || n < 0) return nullptr;
  size_t length = strnlen(text, static_cast<size_t>(n));
  while (length > 0 && is_control(text[length - 1])) --length;
  auto *copy = static_cast<char *>(upnp_malloc_impl(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

int32_t upnp_xml_find_tag_start(const char *text) noexcept {
  if (!text) return -1;
  enum { PLAIN, DOUBLE_QUOTED, SINGLE_QUOTED, COMMENT, CDATA } state = PLAIN;
  size_t i = 0;
  while (text[i] != '\0') {
    char c = text[i];
    switch (state) {
      case DOUBLE_QUOTED:
      case SINGLE_QUOTED:
        if (c == (state == DOUBLE_QUOTED ? '"' : '\'')) state = PLAIN;
        ++i;
        break;
      case COMMENT:
        if (starts_with(text + i, "-->")) {
          state = PLAIN;
          i += 3;
        } else {
          ++i;
        }
        break;
      case CDATA:
        if (starts_with(text + i, "]]>")) {
          state = PLAIN;
          i += 3;
        } else {
          ++i;
        }
        break;
      case PLAIN:
        if (c == '"') {
          state = DOUBLE_QUOTED;
        } else if (c == '\'') {
          state = SINGLE_QUOTED;
        } else if (c == '<') {
          if (starts_with(text + i, "<!--")) {
            state = COMMENT;
            i += 4;
            continue;
          }
          if (starts_with(text + i, "<![CDATA[")) {
            state = CDATA;
            i += 9;
            continue;
          }
          char next = text[i + 1];
          // Declarations, processing instructions and DOCTYPE are passed
          // over as text; anything else after '<' opens a tag.
          if (next != '\0' && next != '?' && next != '!') return static_cast<int32_t>(i + 1);
        }
        ++i;
        break;
    }
  }
  return -1;
}

int32_t upnp_xml_find_unquoted(const char *text, const char *set) noexcept {
  if (!text || !set) return 0;
  return static_cast<int32_t>(find_unquoted(text, set));
}

char *upnp_xml_get_quoted_value(const char *text, int32_t n) noexcept {
  if (!text || n < 0) return nullptr;
  size_t span = strnlen(text, static_cast<size_t>(n));
  size_t first = 0;
  while (first < span && text[first] != '"' && text[first] != '\'') ++first;
  if (first < span) {
    const void *closing = std::memchr(text + first + 1, text[first], span - first - 1);
    if (closing) {
      size_t end = static_cast<size_t>(static_cast<const char *>(closing) - text);
      return upnp_xml_strdup(text + first + 1, static_cast<int32_t>(end - first - 1));
    }
  }
  return upnp_xml_strdup(text, static_cast<int32_t>(span));
}

namespace {

bool is_name_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == ':' || c == '_' || c == '-' || c == '.';
}

bool is_document_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Moves *at behind the first occurrence of end; false when text ends first.
bool pass(const char *text, size_t *at, const char *end) {
  const char *found = std::strstr(text + *at, end);
  if (!found) return false;
  *at = static_cast<size_t>(found - text) + std::strlen(end);
  return true;
}

// Passes over a comment, processing instruction or declaration at *at
// (which stands on its '<'); false when there is none there or it is not
// closed. A declaration may hold a bracketed internal subset.
bool pass_markup(const char *text, size_t *at) {
  const char *p = text + *at;
  if (std::strncmp(p, "<!--", 4) == 0) return pass(text, at, "-->");
  if (std::strncmp(p, "<?", 2) == 0) return pass(text, at, "?>");
  if (std::strncmp(p, "<!", 2) != 0 || std::strncmp(p, "<![CDATA[", 9) == 0) return false;
  int depth = 0;
  for (size_t i = *at + 2; text[i]; ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']') --depth;
    if (text[i] == '>' && depth <= 0) {
      *at = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

bool upnp_xml_is_document(const char *text, const char *root) noexcept {
  if (!text) return false;
  size_t at = 0;
  if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) at = 3;
  // Open elements by where their names start and how long they are.
  struct open_element {
    size_t start, length;
  };
  open_element stack[UPNP_XML_MAX_DEPTH];
  int32_t depth = 0;
  bool root_seen = false, root_closed = false, root_matches = false;
  while (text[at]) {
    if (text[at] != '<') {
      // Outside the root element only blanks may stand.
      if (depth == 0 && !is_document_blank(text[at])) return false;
      ++at;
      continue;
    }
    if (std::strncmp(text + at, "<![CDATA[", 9) == 0) {
      if (depth == 0 || !pass(text, &at, "]]>")) return false;
      continue;
    }
    if (text[at + 1] == '!' || text[at + 1] == '?') {
      if (!pass_markup(text, &at)) return false;
      continue;
    }
    bool closing = text[at + 1] == '/';
    size_t name = at + (closing ? 2 : 1);
    size_t name_end = name;
    while (is_name_char(text[name_end])) ++name_end;
    if (name_end == name) return false;
    // The tag runs to the first '>' outside quotes.
    size_t close = name_end + find_unquoted(text + name_end, ">");
    if (text[close] != '>') return false;
    size_t length = name_end - name;
    if (closing) {
      if (depth == 0) return false;
      const open_element &top = stack[depth - 1];
      if (top.length != length || std::strncmp(text + top.start, text + name, length) != 0) return false;
      for (size_t i = name_end; i < close; ++i)
        if (!is_document_blank(text[i])) return false;
      --depth;
      if (depth == 0) root_closed = true;
    } else {
      if (root_closed || (depth == 0 && root_seen)) return false;
      if (depth == 0) {
        root_seen = true;
        root_matches = !root || (std::strlen(root) == length && std::strncmp(root, text + name, length) == 0);
      }
      bool empty = close > name_end && text[close - 1] == '/';
      if (!empty) {
        if (depth >= UPNP_XML_MAX_DEPTH) return false;
        stack[depth++] = {name, length};
      } else if (depth == 0) {
        root_closed = true;
      }
    }
    at = close + 1;
  }
  return root_closed && depth == 0 && root_matches;
}
