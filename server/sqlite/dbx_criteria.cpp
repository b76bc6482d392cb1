/*
 * Reads a search criteria by recursive descent into a tree of comparison, "and" and "or" nodes.
 * dbx_criteria_parse sets one cursor on the text and calls read_or; the "or" level takes its
 * operands from the "and" level, which takes its own from read_primary, either a comparison or a
 * parenthesised read_or. All levels share the reader, whose cursor only moves forward, and a false
 * from any of them ends the whole parse. Success also requires that nothing but blanks is left.
 */
#include "dbx_criteria.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "upnp_result.h"

// read_operator takes the word operators' spellings from here by enum value, so a changed order
// would alter what is parsed.
const char *const g_dbx_criteria_op_names[12] = {
    "=",      "!=",          "<=",         "<",          ">=",    ">", "contains", "doesNotContain",
    "derivedfrom", "exists", "startswith", "has",
};

namespace {

struct reader {
  const char *p;
  size_t terms = 0;
};

// Without the cast, UTF-8 bytes would be negative where char is signed and count as blanks.
// Excluding the terminator stops skip_blanks at the end of the text.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= 32 && c != '\0'; }

void skip_blanks(reader &r) {
  while (is_blank(*r.p)) ++r.p;
}

// True when the text at r.p is the word (any case) followed by a blank,
// "(" or, when at_end_ok, the end.
bool at_word(const reader &r, const char *word, bool at_end_ok) {
  size_t n = strlen(word);
  if (strncasecmp(r.p, word, n) != 0) return false;
  char next = r.p[n];
  return is_blank(next) || next == '(' || (at_end_ok && next == '\0');
}

bool ends_name(char c) { return c == '\0' || is_blank(c) || strchr("()=!<>\"'", c) != nullptr; }

bool read_operator(reader &r, dbx_criteria_op *op) {
  // Two-character signs come first: otherwise "<=5" would be read as "<" with the value "=5".
  static const struct {
    const char *sign;
    dbx_criteria_op op;
  } k_signs[] = {{"!=", DBX_OP_NE}, {"<=", DBX_OP_LE}, {">=", DBX_OP_GE},
                 {"=", DBX_OP_EQ},  {"<", DBX_OP_LT},  {">", DBX_OP_GT}};
  for (const auto &s : k_signs) {
    size_t n = strlen(s.sign);
    if (strncmp(r.p, s.sign, n) == 0) {
      r.p += n;
      *op = s.op;
      return true;
    }
  }
  static const dbx_criteria_op k_words[] = {DBX_OP_CONTAINS, DBX_OP_DOES_NOT_CONTAIN, DBX_OP_DERIVED_FROM,
                                            DBX_OP_EXISTS,   DBX_OP_STARTS_WITH,      DBX_OP_HAS};
  for (dbx_criteria_op w : k_words) {
    const char *name = g_dbx_criteria_op_names[w];
    size_t n = strlen(name);
    // A quote may follow directly, as in contains"abc", but "containsabc" is no operator.
    if (strncasecmp(r.p, name, n) == 0 && (is_blank(r.p[n]) || r.p[n] == '"' || r.p[n] == '\'')) {
      r.p += n;
      *op = w;
      return true;
    }
  }
  return false;
}

// Appends quoted text to value, which must arrive empty. An empty quoted value is accepted, an
// empty bare one refused.
bool read_value(reader &r, std::string &value) {
  char quote = *r.p;
  if (quote == '"') {
    for (++r.p;; ++r.p) {
      if (*r.p == '\0') return false;
      if (*r.p == '"') break;
      if (*r.p == '\\' && r.p[1] != '\0') ++r.p;
      value += *r.p;
    }
    ++r.p;
    return true;
  }
  if (quote == '\'') {
    for (++r.p;; ++r.p) {
      if (*r.p == '\0') return false;
      if (*r.p == '\'') {
        if (r.p[1] != '\'') break;
        ++r.p;
      }
      value += *r.p;
    }
    ++r.p;
    return true;
  }
  const char *start = r.p;
  while (*r.p && !is_blank(*r.p) && *r.p != ')' && *r.p != '(') ++r.p;
  value.assign(start, static_cast<size_t>(r.p - start));
  return !value.empty();
}

bool read_or(reader &r, dbx_criteria_node &out, int depth);

bool read_compare(reader &r, dbx_criteria_node &out) {
  // Counts across the whole text, not per group.
  if (++r.terms > DBX_CRITERIA_MAX_TERMS) return false;
  const char *start = r.p;
  while (!ends_name(*r.p)) ++r.p;
  if (r.p == start) return false;
  out.kind = DBX_CRITERIA_COMPARE;
  out.property.assign(start, static_cast<size_t>(r.p - start));
  skip_blanks(r);
  if (!read_operator(r, &out.op)) return false;
  skip_blanks(r);
  if (!read_value(r, out.value)) return false;
  if (out.op == DBX_OP_EXISTS) {
    if (strcasecmp(out.value.c_str(), "true") == 0)
      out.value = "true";
    else if (strcasecmp(out.value.c_str(), "false") == 0)
      out.value = "false";
    else
      return false;
  }
  return true;
}

bool read_primary(reader &r, dbx_criteria_node &out, int depth) {
  skip_blanks(r);
  if (*r.p != '(') return read_compare(r, out);
  // Depth starts at 0, so 32 nested parentheses pass and the 33rd is refused.
  if (depth >= DBX_CRITERIA_MAX_DEPTH) return false;
  ++r.p;
  if (!read_or(r, out, depth + 1)) return false;
  skip_blanks(r);
  if (*r.p != ')') return false;
  ++r.p;
  return true;
}

// A list of operands joined by one logical word; a single operand stands
// for itself.
bool read_list(reader &r, dbx_criteria_node &out, int depth, dbx_criteria_kind kind) {
  // For "a=1 and b=2 or c=3" the "or" list gets two children: an "and" node holding a and b, and
  // the comparison c.
  const char *word = kind == DBX_CRITERIA_OR ? "or" : "and";
  dbx_criteria_node first;
  if (!(kind == DBX_CRITERIA_OR ? read_list(r, first, depth, DBX_CRITERIA_AND) : read_primary(r, first, depth)))
    return false;
  skip_blanks(r);
  // A trailing "or" with nothing after it does not match; it stays unread and fails the caller's
  // end check.
  if (!at_word(r, word, false)) {
    out = std::move(first);
    return true;
  }
  out.kind = kind;
  out.children.push_back(std::move(first));
  while (at_word(r, word, false)) {
    r.p += strlen(word);
    dbx_criteria_node next;
    if (!(kind == DBX_CRITERIA_OR ? read_list(r, next, depth, DBX_CRITERIA_AND) : read_primary(r, next, depth)))
      return false;
    out.children.push_back(std::move(next));
    skip_blanks(r);
  }
  return true;
}

bool read_or(reader &r, dbx_criteria_node &out, int depth) { return read_list(r, out, depth, DBX_CRITERIA_OR); }

}  // namespace

int dbx_criteria_parse(const char *text, dbx_criteria_node *tree) noexcept {
  if (!text || !tree) return UPNP_E_BAD_PARAM;
  try {
    *tree = dbx_criteria_node();
    reader r{text};
    skip_blanks(r);
    if (*r.p == '*') {
      ++r.p;
      skip_blanks(r);
      return *r.p == '\0' ? UPNP_OK : UPNP_E_FAILED;
    }
    if (!read_or(r, *tree, 0)) return UPNP_E_FAILED;
    skip_blanks(r);
    // Leftover text such as the second comparison in "a=1 b=2" fails here, with *tree already
    // filled.
    return *r.p == '\0' ? UPNP_OK : UPNP_E_FAILED;
  } catch (const std::bad_alloc &) {
    // An exception leaving this noexcept function would terminate the process.
    return UPNP_E_NO_MEMORY;
  }
}
