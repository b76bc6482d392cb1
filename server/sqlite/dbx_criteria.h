#pragma once

// The UPnP ContentDirectory search criteria, read once into a small tree
// that both the in-memory evaluator of the Search action and the SQL
// builder walk. Nothing in a criteria is ever used as program text: the
// property names stay names that each consumer looks up in its own table,
// the operators come from a fixed list and the values stay values.
//
// Grammar: "*", or comparisons "property op value" joined by "and" and
// "or" ("and" binds first) and grouped by parentheses. Values may be in
// double quotes (a backslash takes the next character literally), in
// apostrophes (two apostrophes stand for one) or bare up to the next blank
// or ")". The words and, or and the operator words are read without regard
// to case. Anything else is refused as a whole: no part of a criteria that
// does not read to its end is ever used.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Deepest nesting of parentheses, and most comparisons, that a criteria may
// have; real clients stay far below both, and the limits keep the reading
// and every walk over the tree bounded.
constexpr int DBX_CRITERIA_MAX_DEPTH = 32;
constexpr size_t DBX_CRITERIA_MAX_TERMS = 1024;

enum dbx_criteria_kind : int8_t {
  DBX_CRITERIA_ALL = 0,      // "*": every object
  DBX_CRITERIA_COMPARE = 1,  // property, op, value
  DBX_CRITERIA_AND = 2,      // all children
  DBX_CRITERIA_OR = 3,       // any child
};

enum dbx_criteria_op : int8_t {
  DBX_OP_EQ = 0,
  DBX_OP_NE,
  DBX_OP_LE,
  DBX_OP_LT,
  DBX_OP_GE,
  DBX_OP_GT,
  DBX_OP_CONTAINS,
  DBX_OP_DOES_NOT_CONTAIN,
  DBX_OP_DERIVED_FROM,
  DBX_OP_EXISTS,
  DBX_OP_STARTS_WITH,
  DBX_OP_HAS,  // keyword lists: one of the keywords equals the value
};

// One node of a read criteria. The tree owns its children.
struct dbx_criteria_node {
  dbx_criteria_kind kind = DBX_CRITERIA_ALL;
  dbx_criteria_op op = DBX_OP_EQ;
  std::string property;  // as written, "@id" and "id" alike
  std::string value;     // unquoted; "true"/"false" in lower case for exists
  std::vector<dbx_criteria_node> children;
  // Free for the consumer: the row its own name lookup found, so that a
  // walk over many objects looks each name up once.
  int32_t slot = -1;
};

// The operator words and signs, indexed by dbx_criteria_op.
extern const char *const g_dbx_criteria_op_names[12];

// Reads text into *tree. Returns 0; 2 for a null text or tree; 14 when the
// text is not a criteria of the grammar above or passes a limit; 8 without
// memory. *tree is only meaningful after 0.
[[nodiscard]] int dbx_criteria_parse(const char *text, dbx_criteria_node *tree) noexcept;

// Calls visit for every comparison of the tree, in text order.
template <typename Visit>
void dbx_criteria_each_compare(dbx_criteria_node &tree, Visit &&visit) {
  if (tree.kind == DBX_CRITERIA_COMPARE) {
    visit(tree);
    return;
  }
  for (dbx_criteria_node &child : tree.children) dbx_criteria_each_compare(child, visit);
}
