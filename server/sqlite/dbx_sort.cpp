/*
 * Translates a search text and a sort text into one SELECT on Item and runs it. dbx_criteria_parse
 * makes a tree of the search text, build walks the tree and appends the WHERE condition,
 * build_order makes the ORDER BY, and make_sql joins them with the limit. Property names reach the
 * statement only as the SQL texts of pair_search and pair_sort, and values only through
 * append_quoted. An unknown property or sort term fails the whole search before any statement
 * runs.
 */
#include "dbx_sort.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dbx_adapter.h"
#include "dbx_criteria.h"
#include "dbx_int.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"

namespace {

constexpr char k_source[] = "server/sqlite/sort";

// The date column holds ISO 8601 texts; day, month and year are parts of
// it. Items carry no column of their own for the time they were added:
// the file's modification time stands for it in the 60-day test, and the
// record number, which grows with every new item, orders by it.
#define DBX_DAY "CAST(substr(date,9,2) AS INTEGER)"
// For the date 2021-07-15 the two characters from position 6 are 07, and the cast makes them 7.
// The cast also gives the expression integer affinity, so SQLite compares it as a number with the
// quoted values that build_compare writes; without it, a number would sort below any text.
#define DBX_MONTH "CAST(substr(date,6,2) AS INTEGER)"
#define DBX_YEAR "CAST(substr(date,1,4) AS INTEGER)"
// 5184000 is 60 times 86400 seconds. A missing moddate counts as 0 and so as old, and the outer
// cast lets the result, 1 or 0, compare with a quoted '1'.
#define DBX_ADDED_LAST60 \
  "CAST((CAST(ifnull(moddate,0) AS INTEGER) >= CAST(strftime('%s','now') AS INTEGER) - 5184000) AS INTEGER)"

}  // namespace

// Several names may lead to one column, as res, qh:relpath and filename do. DBX_SEARCH_PAIRS must
// equal the number of rows: a spare row would have a null name, which search_column must not
// compare.
const dbx_search_pair pair_search[DBX_SEARCH_PAIRS] = {
    {"filename", "res"},
    {"class", "upnp:class"},
    {"title", "dc:title"},
    {"artist", "upnp:artist"},
    {"creator", "dc:creator"},
    {"actor", "upnp:actor"},
    {"author", "upnp:author@role"},
    {"author", "upnp:author"},
    {"genre", "upnp:genre"},
    {"album", "upnp:album"},
    {"albumartist", "upnp:albumArtist"},
    {"trackno", "upnp:originalTrackNumber"},
    {"date", "dc:date"},
    {"rating", "qh:rating"},
    {DBX_DAY, "qh:day"},
    {DBX_MONTH, "qh:month"},
    {DBX_YEAR, "qh:year"},
    {"filename", "qh:relpath"},
    {DBX_ADDED_LAST60, "qh:addedLast60"},
    {"playcount", "qh:playcount"},
    {"lastplayedtime", "qh:lastPlayedTime"},
    {"onlineservicename", "qh:onlineServiceName"},
    {"onlineservicetitle", "qh:onlineServiceTitle"},
    {"keywords", "qh:avKeywords"},
    {"location", "qh:location"},
    {"filename", "filename"},
    {"class", "class"},
    {"title", "title"},
    {"artist", "artist"},
    {"creator", "creator"},
    {"genre", "genre"},
    {"album", "album"},
    {"trackno", "trackno"},
    {"date", "date"},
    {"rating", "rating"},
    {"transcodingstatus", "transcodingstatus"},
    {"protocol", "protocol"},
    {"moddate", "moddate"},
    {"location", "location"},
    {"item_id", "item_id"},
};

// Only these names can be sorted by, and DBX_SORT_PAIRS must match the rows here as well. SQLite
// takes NULL as the smallest value, so items without the property come first ascending and last
// descending.
const dbx_search_pair pair_sort[DBX_SORT_PAIRS] = {
    {"title COLLATE NOCASE", "dc:title"},
    {"artist COLLATE NOCASE", "upnp:artist"},
    {"creator COLLATE NOCASE", "dc:creator"},
    {"actor COLLATE NOCASE", "upnp:actor"},
    {"author COLLATE NOCASE", "upnp:author"},
    {"genre COLLATE NOCASE", "upnp:genre"},
    {"albumartist COLLATE NOCASE", "upnp:albumArtist"},
    {"album COLLATE NOCASE", "upnp:album"},
    {"trackno", "upnp:originalTrackNumber"},
    {"date", "dc:date"},
    {DBX_DAY, "qh:day"},
    {DBX_MONTH, "qh:month"},
    {DBX_YEAR, "qh:year"},
    {"playcount", "qh:playcount"},
    {"item_id", "qh:addedTime"},
    {"lastplayedtime", "qh:lastPlayedTime"},
    {"rating", "qh:rating"},
    {"onlineservicename COLLATE NOCASE", "qh:onlineServiceName"},
    {"onlineservicetitle COLLATE NOCASE", "qh:onlineServiceTitle"},
    {"class", "upnp:class"},
    {"item_id", "@id"},
};

namespace {

// The match is exact, letter case included. Null makes build_compare fail the search.
const char *search_column(const std::string &name) {
  for (const dbx_search_pair &p : pair_search)
    if (name == p.upnp) return p.sql;
  return nullptr;
}

// The value between apostrophes, apostrophes doubled. With like, the
// pattern characters of LIKE are escaped by a backslash (the statement
// names it as the escape), so the value matches only itself; the
// wildcards the operator needs go around it.
void append_quoted(std::string &sql, const std::string &value, bool like, const char *before, const char *after) {
  sql += '\'';
  sql += before;
  // With like set and % on both sides, the value 50%_a'b becomes '%50\%\_a''b%'.
  for (char c : value) {
    if (c == '\'') sql += '\'';
    if (like && (c == '%' || c == '_' || c == '\\')) sql += '\\';
    sql += c;
  }
  sql += after;
  sql += '\'';
}

// The condition as far as it is built, and the first error. Once rc is set the text is unfinished
// and make_sql drops it.
struct builder {
  std::string sql;
  int rc = UPNP_OK;
};

// Declared ahead because build and build_list call each other.
void build(builder &b, const dbx_criteria_node &node);

// Joins children lo..hi-1 by the word, halving the list each time so that
// the statement's expression depth grows with the logarithm of the terms.
void build_list(builder &b, const dbx_criteria_node &node, size_t lo, size_t hi, const char *word) {
  // Five children a to e joined by AND give ((a AND b) AND (c AND (d AND e))). The range must hold
  // at least one child: an empty one would never reach this end of the recursion.
  if (hi - lo == 1) {
    build(b, node.children[lo]);
    return;
  }
  size_t mid = lo + (hi - lo) / 2;
  b.sql += '(';
  build_list(b, node, lo, mid, word);
  b.sql += word;
  build_list(b, node, mid, hi, word);
  b.sql += ')';
}

void build_compare(builder &b, const dbx_criteria_node &node) {
  // Keywords are matched as whole entries of the Keyword table, so this operator needs a subquery
  // instead of a column and leaves before the column lookup.
  if (node.op == DBX_OP_HAS) {
    if (node.property != "qh:avKeywords") {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_search_items_impl - unsupported has field %s",
               node.property.c_str());
      b.rc = UPNP_E_FAILED;
      return;
    }
    b.sql += "item_id IN (SELECT item_id FROM Keyword WHERE value = ";
    append_quoted(b.sql, node.value, false, "", "");
    b.sql += ')';
    return;
  }
  const char *column = search_column(node.property);
  if (!column) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_search_items_impl - unknown property %s", node.property.c_str());
    b.rc = UPNP_E_FAILED;
    return;
  }
  std::string c = column;
  switch (node.op) {
    case DBX_OP_EQ:
    case DBX_OP_NE:
    case DBX_OP_LE:
    case DBX_OP_LT:
    case DBX_OP_GE:
    case DBX_OP_GT:
      // The operator's text is picked by its enum value, so the name array must keep the order of
      // the enum. Numbers are quoted too: in trackno >= '10' the INTEGER column makes SQLite
      // convert the text. An item whose column is NULL matches none of these operators, not even
      // !=.
      b.sql += "(" + c + " " + g_dbx_criteria_op_names[node.op] + " ";
      append_quoted(b.sql, node.value, false, "", "");
      b.sql += ')';
      break;
    case DBX_OP_CONTAINS:
      b.sql += "(" + c + " LIKE ";
      append_quoted(b.sql, node.value, true, "%", "%");
      b.sql += " ESCAPE '\\')";
      break;
    case DBX_OP_DOES_NOT_CONTAIN:
      // NULL NOT LIKE gives NULL, which would drop the items that lack the property; the first
      // half keeps them.
      b.sql += "(" + c + " IS NULL OR " + c + " NOT LIKE ";
      append_quoted(b.sql, node.value, true, "%", "%");
      b.sql += " ESCAPE '\\')";
      break;
    case DBX_OP_STARTS_WITH:
      b.sql += "(" + c + " LIKE ";
      append_quoted(b.sql, node.value, true, "", "%");
      b.sql += " ESCAPE '\\')";
      break;
    case DBX_OP_DERIVED_FROM:
      // The class itself or any class below it.
      b.sql += "(" + c + " = ";
      append_quoted(b.sql, node.value, false, "", "");
      b.sql += " OR " + c + " LIKE ";
      // The dot before the wildcard stops object.item.audioItem from matching a class such as
      // object.item.audioItemX.
      append_quoted(b.sql, node.value, true, "", ".%");
      b.sql += " ESCAPE '\\')";
      break;
    case DBX_OP_EXISTS:
      // An empty text counts as missing. Any value other than exactly true asks for the items
      // without the property.
      if (node.value == "true")
        b.sql += "(" + c + " IS NOT NULL AND " + c + " != '')";
      else
        b.sql += "(" + c + " IS NULL OR " + c + " = '')";
      break;
    case DBX_OP_HAS:
      break;
  }
}

void build(builder &b, const dbx_criteria_node &node) {
  // After the first error the remaining nodes add nothing and cannot replace its code.
  if (b.rc != UPNP_OK) return;
  switch (node.kind) {
    case DBX_CRITERIA_ALL:
      // A condition that is true for each row keeps the WHERE complete when there is nothing to
      // compare.
      b.sql += "1";
      break;
    case DBX_CRITERIA_COMPARE:
      build_compare(b, node);
      break;
    case DBX_CRITERIA_AND:
      build_list(b, node, 0, node.children.size(), " AND ");
      break;
    case DBX_CRITERIA_OR:
      build_list(b, node, 0, node.children.size(), " OR ");
      break;
  }
}

// "+name" or "-name" terms joined by commas; blanks around them are
// allowed. Returns false for a term without sign or without table row.
bool build_order(const char *sort, std::string &order) {
  static const char k_blanks[] = " \t\r\n";
  std::string text = sort ? sort : "";
  // No sort, or only blanks, is valid and leaves order empty, so the statement gets no ORDER BY.
  if (text.find_first_not_of(k_blanks) == std::string::npos) return true;
  for (size_t at = 0;;) {
    size_t comma = text.find(',', at);
    std::string term = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t first = term.find_first_not_of(k_blanks);
    // An empty term is an error, so a trailing comma as in "+dc:title," fails the sort.
    if (first == std::string::npos) return false;
    term = term.substr(first, term.find_last_not_of(k_blanks) - first + 1);
    if (term[0] != '+' && term[0] != '-') return false;
    const char *sql = nullptr;
    // The name is compared from just behind the sign, so a blank between sign and name finds no
    // row. " +dc:title , -dc:date" becomes ORDER BY title COLLATE NOCASE asc,date desc.
    for (const dbx_search_pair &p : pair_sort)
      if (term.compare(1, std::string::npos, p.upnp) == 0) sql = p.sql;
    if (!sql) return false;
    order += order.empty() ? "ORDER BY " : ",";
    order += sql;
    order += term[0] == '+' ? " asc" : " desc";
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

// A search for everything sorted by +dc:title with limit 10 gives SELECT item_id FROM Item WHERE 1
// ORDER BY title COLLATE NOCASE asc LIMIT 10; and out is written only on success.
int make_sql(const char *search, const char *sort, int limit, bool count_only, std::string &out) {
  dbx_criteria_node tree;
  int rc = dbx_criteria_parse(search, &tree);
  if (rc == UPNP_E_NO_MEMORY) {
    DBX_NO_MEMORY("dbx_criteria_parse(strSearchCriteria)");
    return rc;
  }
  if (rc != UPNP_OK) {
    DBX_FAILED("dbx_criteria_parse(strSearchCriteria)");
    return UPNP_E_FAILED;
  }
  builder b;
  build(b, tree);
  if (b.rc != UPNP_OK) return b.rc;
  std::string order;
  if (!build_order(sort, order)) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_search_items_impl - unsupported sort %s", sort);
    return UPNP_E_FAILED;
  }
  char limit_text[32] = "";
  // 0 means no limit, and SQLite reads a negative one as no limit too. In a count the limit
  // applies to the single result row, so the number still covers all matches.
  if (limit != 0) snprintf(limit_text, sizeof limit_text, "LIMIT %d", limit);
  out = count_only ? "SELECT COUNT(item_id) FROM Item WHERE " : "SELECT item_id FROM Item WHERE ";
  out += b.sql + " " + order + " " + limit_text + ";";
  return UPNP_OK;
}

}  // namespace

// Gives the text of the statement without running it; the caller frees *sql. Both public builders
// catch bad_alloc because they are noexcept, where an escaping exception would end the process.
int dbx_search_build_sql(const char *search, const char *sort, int limit, int count_only, char **sql) noexcept {
  if (!search || !sql) return UPNP_E_BAD_PARAM;
  try {
    std::string text;
    int rc = make_sql(search, sort, limit, count_only != 0, text);
    if (rc != UPNP_OK) return rc;
    *sql = upnp_strdup_impl(text.c_str());
    return *sql ? UPNP_OK : UPNP_E_NO_MEMORY;
  } catch (const std::bad_alloc &) {
    return UPNP_E_NO_MEMORY;
  }
}

// A null items asks for the number of matches only, which selects the COUNT statement and the
// single-row query below.
int dbx_search_items_impl(const char *search, const char *sort, int limit, int32_t **items,
                          uint32_t *count) noexcept {
  if (!search) {
    DBX_INVALID("strSearchCriteria != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (!count) {
    DBX_INVALID("nItems != NULL");
    return UPNP_E_BAD_PARAM;
  }
  upnp_string *sql = nullptr;
  try {
    std::string text;
    int rc = make_sql(search, sort, limit, items == nullptr, text);
    if (rc != UPNP_OK) return rc;
    sql = upnp_string_create(text.c_str(), 0);
  } catch (const std::bad_alloc &) {
    // Falls through to the check below, so both ways of running out of memory are logged and
    // returned alike.
    sql = nullptr;
  }
  if (!sql) {
    DBX_NO_MEMORY("pSql");
    return UPNP_E_NO_MEMORY;
  }
  if (items) {
    Set set{};
    if (dbx_query2(&sql, &set) != UPNP_OK) {
      DBX_FAILED("dbx_query2(&pSql,&Set)");
      dbx_set_free(&set);
      return UPNP_E_FAILED;
    }
    *items = set.items;
    *count = static_cast<uint32_t>(set.count);
    return UPNP_OK;
  }
  Row *row = nullptr;
  if (dbx_query1(&sql, &row) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    dbx_row_free(row);
    return UPNP_E_FAILED;
  }
  // COUNT returns one row even when nothing matches, so no match arrives as the text 0.
  if (row && row->count == 1 && row->value[0]) *count = static_cast<uint32_t>(strtoul(row->value[0], nullptr, 10));
  dbx_row_free(row);
  return UPNP_OK;
}

int dbx_search_items_limited(const char *search, const char *sort, int limit, int32_t **items,
                             uint32_t *count) noexcept {
  return dbx_search_items_impl(search, sort, limit, items, count);
}
