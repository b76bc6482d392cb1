/*
 * Scans a document once from front to back and returns the first error found, or an empty string,
 * so a test can compare the result with "" and print the reason. One byte position is shared by
 * the small lambdas, which move it past a name, white space or a reference. A stack of open
 * element names pairs end tags with start tags. The stack and a flag for the root element together
 * tell content inside the root from content before or after it.
 */
#pragma once

// A strict well-formedness check for the XML the server sends. The
// project's own reader is lenient on purpose (it must read what control
// points send), so it cannot tell a broken description from a good one;
// control points on the other side of the wire may be strict.

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace zm_test {

// Returns "" for a well-formed document, else what is wrong and where.
inline std::string xml_wellformed(const std::string &text) {
  size_t at = 0;
  const size_t n = text.size();
  std::vector<std::string> open;
  bool root_seen = false;
  // Reads the shared position at the moment of the call, so an unterminated construct is reported
  // at its start, not at the end of the text.
  auto fail = [&](const std::string &what) { return what + " at byte " + std::to_string(at); };
  // Bytes from 0x80 up count as name characters, so UTF-8 names pass without being decoded.
  auto name_start = [](unsigned char c) { return isalpha(c) || c == '_' || c == ':' || c >= 0x80; };
  auto name_char = [&](unsigned char c) { return name_start(c) || isdigit(c) || c == '-' || c == '.'; };
  auto read_name = [&](std::string *name) {
    if (at >= n || !name_start(static_cast<unsigned char>(text[at]))) return false;
    size_t start = at;
    while (at < n && name_char(static_cast<unsigned char>(text[at]))) ++at;
    *name = text.substr(start, at - start);
    return true;
  };
  auto skip_space = [&]() {
    while (at < n && isspace(static_cast<unsigned char>(text[at]))) ++at;
  };
  // An entity or character reference starting at '&'.
  auto reference = [&]() {
    size_t semicolon = text.find(';', at);
    // At most nine characters may stand between '&' and ';'. A bare ampersand with a semicolon far
    // behind it is thus refused.
    if (semicolon == std::string::npos || semicolon - at > 10) return false;
    std::string ref = text.substr(at + 1, semicolon - at - 1);
    bool ok = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
    if (!ok && ref.size() > 1 && ref[0] == '#') {
      // Digits start after "#x" or after "#". For "#x41" i is 2, for "#65" it is 1; "#x" alone
      // leaves no digit and fails on the next line.
      size_t i = ref[1] == 'x' ? 2 : 1;
      ok = i < ref.size();
      for (; i < ref.size(); ++i)
        ok = ok && (ref[1] == 'x' ? isxdigit(static_cast<unsigned char>(ref[i])) : isdigit(static_cast<unsigned char>(ref[i])));
    }
    at = semicolon + 1;
    return ok;
  };

  if (text.compare(0, 5, "<?xml") == 0) {
    size_t end = text.find("?>");
    if (end == std::string::npos) return fail("unterminated XML declaration");
    at = end + 2;
  }
  while (at < n) {
    char c = text[at];
    if (c == '<') {
      if (text.compare(at, 4, "<!--") == 0) {
        size_t end = text.find("-->", at + 4);
        if (end == std::string::npos) return fail("unterminated comment");
        at = end + 3;
        continue;
      }
      if (text.compare(at, 2, "<?") == 0) {
        size_t end = text.find("?>", at + 2);
        if (end == std::string::npos) return fail("unterminated processing instruction");
        at = end + 2;
        continue;
      }
      if (text.compare(at, 9, "<![CDATA[") == 0) {
        // CDATA counts as text, which may stand only inside the root, unlike comments and
        // processing instructions.
        if (open.empty()) return fail("character data outside the root");
        size_t end = text.find("]]>", at + 9);
        if (end == std::string::npos) return fail("unterminated CDATA section");
        at = end + 3;
        continue;
      }
      ++at;
      if (at < n && text[at] == '/') {
        ++at;
        std::string name;
        if (!read_name(&name)) return fail("bad end tag name");
        skip_space();
        if (at >= n || text[at] != '>') return fail("bad end tag");
        ++at;
        // Only the innermost element may be closed: in <a><b></a> the top of the stack is b, so
        // the end tag for a fails.
        if (open.empty() || open.back() != name) return fail("end tag </" + name + "> does not close the open element");
        open.pop_back();
        continue;
      }
      std::string name;
      if (!read_name(&name)) return fail("bad element name");
      // An empty stack with the flag set means that the root has been closed already.
      if (open.empty() && root_seen) return fail("second root element <" + name + ">");
      std::vector<std::string> attributes;
      for (;;) {
        // Noted before the space is skipped, because attributes need white space between them:
        // a="1"b="2" fails, while <a> and <a/> leave the loop before this is looked at.
        bool spaced = at < n && isspace(static_cast<unsigned char>(text[at]));
        skip_space();
        if (at >= n) return fail("unterminated start tag");
        if (text[at] == '>' || text.compare(at, 2, "/>") == 0) break;
        std::string attribute;
        if (!spaced || !read_name(&attribute)) return fail("bad attribute in <" + name + ">");
        for (const std::string &a : attributes)
          if (a == attribute) return fail("repeated attribute " + attribute);
        attributes.push_back(attribute);
        skip_space();
        if (at >= n || text[at] != '=') return fail("attribute without value");
        ++at;
        skip_space();
        if (at >= n || (text[at] != '"' && text[at] != '\'')) return fail("unquoted attribute value");
        // Only the same quote character ends the value, so the other kind may appear inside it.
        char quote = text[at++];
        while (at < n && text[at] != quote) {
          if (text[at] == '<') return fail("'<' in attribute value");
          if (text[at] == '&') {
            if (!reference()) return fail("bad reference in attribute value");
          } else {
            ++at;
          }
        }
        if (at >= n) return fail("unterminated attribute value");
        ++at;
      }
      root_seen = true;
      // The loop above stops on '>' or "/>". An element closed in its own tag is not pushed, since
      // no end tag will follow.
      if (text[at] == '/') {
        at += 2;
      } else {
        ++at;
        open.push_back(name);
      }
      continue;
    }
    if (open.empty()) {
      if (!isspace(static_cast<unsigned char>(c))) return fail("text outside the root element");
      ++at;
      continue;
    }
    if (c == '&') {
      if (!reference()) return fail("bad reference");
      continue;
    }
    if (c == '>' && at >= 2 && text.compare(at - 2, 2, "]]") == 0) return fail("\"]]>\" in text");
    ++at;
  }
  if (!open.empty()) return fail("element <" + open.back() + "> is not closed");
  // Reached for an empty text or one with only comments and white space, where nothing was left
  // open either.
  if (!root_seen) return "no root element";
  return "";
}

}  // namespace zm_test
