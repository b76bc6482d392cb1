/*
 * Builds growable heap texts and offers search, replace, classify and number helpers for plain
 * NUL-terminated texts. Appends to both record types, upnp_string and uString2, go through
 * reserve, which keeps length, capacity and terminator consistent and may move the buffer, so a
 * pointer into a record's text is good only until the next append. A failed append leaves the old
 * text in place without reporting it; code that must know compares lengths afterwards. The replace
 * functions assemble their result in a temporary upnp_string and hand out a separate copy.
 * Case-insensitive search folds bytes through one constant table.
 */
#include "upnp_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Largest buffer a string may ask for: its fields are 32-bit and the
// accounting allocator keeps a signed 32-bit size word.
constexpr uint64_t k_max_capacity = 0x7FFFFFF0u;

// The shared growth rule. Makes room for n more bytes behind the text and its
// NUL; returns false (string unchanged) when the size is out of range or the
// allocation fails. The sums are taken in 64 bits so nothing wraps.
bool reserve(char *&data, uint32_t length, uint32_t &capacity, size_t n) {
  uint64_t need = static_cast<uint64_t>(length) + n + 1;
  if (data && need <= capacity) return true;
  // Doubling keeps repeated small appends cheap. With length 10 and capacity 16, adding 10 bytes
  // needs 21 and gets 32; adding 40 needs 51, more than the doubled size, and gets exactly 51.
  uint64_t grown = static_cast<uint64_t>(capacity) * 2;
  if (grown < need) grown = need;
  // Near the limit doubling may overshoot although the text itself still fits, so the exact need
  // is tried before giving up.
  if (grown > k_max_capacity) {
    if (need > k_max_capacity) return false;
    grown = need;
  }
  // The new block is obtained before the old one is released; a failed allocation therefore leaves
  // data and capacity as they were.
  char *fresh = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(grown)));
  if (!fresh) return false;
  if (data) {
    memcpy(fresh, data, static_cast<size_t>(length) + 1);
    upnp_free_impl(data);
  } else {
    // A record without a buffer has length 0, so the terminator alone makes the new block a valid
    // empty text.
    fresh[0] = '\0';
  }
  data = fresh;
  capacity = static_cast<uint32_t>(grown);
  return true;
}

// Capacity 0 gives a record without a buffer; the first append allocates one. Otherwise the zeroed
// buffer already reads as an empty text. Null means that nothing stays allocated.
upnp_string *new_record(uint32_t capacity) {
  auto *s = static_cast<upnp_string *>(upnp_calloc_impl(1, sizeof(upnp_string)));
  if (!s || capacity == 0) return s;
  s->data = static_cast<char *>(upnp_calloc_impl(capacity, 1));
  if (!s->data) {
    upnp_free_impl(s);
    return nullptr;
  }
  s->capacity = capacity;
  return s;
}

// The clamp only bounds the first allocation. A text that does not fit below the limit is refused
// later by reserve.
uint32_t create_capacity(size_t n) {
  uint64_t want = static_cast<uint64_t>(n) + UPNP_STRING_CREATE_SLACK;
  return want > k_max_capacity ? static_cast<uint32_t>(k_max_capacity)
                               : static_cast<uint32_t>(want);
}

// Appends n bytes (n > 0) to an existing string by the growth rule.
void append_bytes(upnp_string *s, const void *bytes, size_t n) {
  // The bytes must lie outside this string's own buffer, because growing frees that buffer before
  // the copy below. On failure length stays unchanged, which is the only sign the caller gets.
  if (!reserve(s->data, s->length, s->capacity, n)) return;
  memcpy(s->data + s->length, bytes, n);
  s->length += static_cast<uint32_t>(n);
  s->data[s->length] = '\0';
}

// Case-folding tables: only the ASCII letters change.
struct case_tables {
  int8_t lower[256];
  int8_t upper[256];
  constexpr case_tables() : lower(), upper() {
    for (int i = 0; i < 256; ++i) {
      int l = (i >= 'A' && i <= 'Z') ? i + 32 : i;
      int u = (i >= 'a' && i <= 'z') ? i - 32 : i;
      // Bytes above 127 are stored as their negative int8_t equivalents, so 200 becomes -56; fold
      // casts back to unsigned char and gets 200 again.
      lower[i] = static_cast<int8_t>(l > 127 ? l - 256 : l);
      upper[i] = static_cast<int8_t>(u > 127 ? u - 256 : u);
    }
  }
};
constexpr case_tables k_case{};

// The cast of the index matters where char is signed: a byte such as 0xC4 would otherwise index
// before the table.
inline unsigned char fold(char c) {
  return static_cast<unsigned char>(k_case.lower[static_cast<unsigned char>(c)]);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the leading decimal digits; the value wraps modulo 2^64.
uint64_t read_digits(const char *text, int *digits) {
  // Neither blanks nor a sign are skipped. "12ab" gives 12 with a count of 2, while null, "" and
  // "-5" give 0 with a count of 0, so the count tells a real zero from a missing number.
  uint64_t value = 0;
  int count = 0;
  if (text) {
    while (is_digit(text[count])) {
      value = value * 10 + static_cast<uint64_t>(text[count] - '0');
      ++count;
    }
  }
  if (digits) *digits = count;
  return value;
}

}  // namespace

// ---- upnp_string ----

upnp_string *upnp_string_create(const char *text, uint32_t capacity) noexcept {
  // Capacity is a starting size, not a limit on the text: with capacity 0, "abc" gets a 4-byte
  // buffer from the growth rule.
  if (capacity > k_max_capacity) return nullptr;
  upnp_string *s = new_record(capacity);
  if (!s) return nullptr;
  size_t n = text ? strlen(text) : 0;
  if (n > 0) {
    append_bytes(s, text, n);
    // append_bytes returns nothing, so an unchanged length is how a failed allocation is noticed;
    // the half-built record is freed rather than returned empty.
    if (s->length != n) {
      upnp_string_free(s);
      return nullptr;
    }
  }
  return s;
}

void upnp_string_free(upnp_string *s) noexcept {
  if (!s) return;
  if (s->data) upnp_free_impl(s->data);
  upnp_free_impl(s);
}

void upnp_string_safe_free(upnp_string **variable) noexcept {
  if (!variable) return;
  upnp_string_free(*variable);
  *variable = nullptr;
}

// A null s starts a new string, even for a null or empty text, so callers can begin with a null
// variable and must store the result. An existing s is returned as the same pointer whether or not
// the text could be added.
upnp_string *upnp_string_concat(upnp_string *s, const char *text) noexcept {
  size_t n = text ? strlen(text) : 0;
  if (!s) s = new_record(create_capacity(n));
  if (!s || n == 0) return s;
  append_bytes(s, text, n);
  return s;
}

// Takes a byte count, so embedded NULs are kept and counted; length may then exceed what strlen
// reports for the data.
upnp_string *upnp_string_add(upnp_string *s, const void *bytes, size_t n) noexcept {
  if (!bytes) n = 0;
  if (!s) s = new_record(create_capacity(n));
  if (!s || n == 0) return s;
  append_bytes(s, bytes, n);
  return s;
}

// With nothing to add, a null s stays null here, whereas upnp_string_concat would create a record.
upnp_string *upnp_string_concat_string(upnp_string *s, const upnp_string *second) noexcept {
  if (!second || !second->data || second->length == 0) return s;
  return upnp_string_add(s, second->data, second->length);
}

// Text beyond the stack buffer is cut off, leaving at most UPNP_STRING_SHORT_SIZE - 1 characters.
// The args are used up by the call, and the caller still ends them with va_end.
char *upnp_string_vformat_short(const char *format, va_list args) noexcept {
  char buffer[UPNP_STRING_SHORT_SIZE];
  vsnprintf(buffer, sizeof buffer, format ? format : "", args);
  return upnp_strdup_impl(buffer);
}

char *upnp_string_format_short(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  char *text = upnp_string_vformat_short(format, args);
  va_end(args);
  return text;
}

char *upnp_string_format(const char *format, ...) noexcept {
  if (!format) return nullptr;
  va_list args;
  va_start(args, format);
  // The first pass only measures. It consumes the argument list, which is why va_start runs again
  // before the pass that writes.
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) return nullptr;
  char *text = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(n) + 1));
  if (!text) return nullptr;
  va_start(args, format);
  vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  return text;
}

// Formats into a scratch buffer first and then appends that to s. When formatting fails the result
// is null but s is neither changed nor freed, so the caller must not overwrite its only pointer
// with the result.
upnp_string *upnp_string_sprintf(upnp_string *s, const char *format, ...) noexcept {
  if (!format) return s;
  size_t size = UPNP_STRING_SPRINTF_FIRST;
  char *buffer = nullptr;
  for (;;) {
    buffer = static_cast<char *>(upnp_malloc_impl(size));
    if (!buffer) break;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    // The returned count excludes the NUL, so a count equal to size already means that the last
    // character was cut.
    if (n >= 0 && static_cast<size_t>(n) < size) break;
    upnp_free_impl(buffer);
    buffer = nullptr;
    // A negative result from glibc means an encoding error or a text past
    // INT_MAX; no larger buffer cures either, so doubling would only eat
    // memory until the allocator refuses.
    if (n < 0 || size > k_max_capacity / 2) break;
    size *= 2;
  }
  if (!buffer) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] upnp_string_sprintf - out of memory %s", format);
    return nullptr;
  }
  s = upnp_string_concat(s, buffer);
  upnp_free_impl(buffer);
  return s;
}

// The buffer and its capacity are kept for later appends.
void upnp_string_empty(upnp_string *s) noexcept {
  if (!s || !s->data) return;
  s->length = 0;
  s->data[0] = '\0';
}

bool upnp_string_is_empty(const upnp_string *s) noexcept {
  return !s || !s->data || s->length == 0;
}

// Removes n characters from the end: "hello" cut by 2 becomes "hel", and cutting by 5 or more
// leaves an empty text.
upnp_string *upnp_string_cut(upnp_string *s, uint32_t n) noexcept {
  if (!s || !s->data) return s;
  s->length = n >= s->length ? 0 : s->length - n;
  s->data[s->length] = '\0';
  return s;
}

void upnp_string_shift_left(upnp_string *s, uint32_t n) noexcept {
  if (!s || !s->data || n == 0 || s->length == 0) return;
  if (n >= s->length) {
    upnp_string_empty(s);
    return;
  }
  // The ranges overlap, hence memmove. The extra byte carries the terminator: shifting "hello" by
  // 2 moves the four bytes of "llo" and its NUL.
  memmove(s->data, s->data + n, s->length - n + 1);
  s->length -= n;
}

// Takes ownership of s: it is freed on every path, including failures, and the result is a
// different record. A null replacement counts as a failure here, although upnp_string_replace
// treats it as deletion.
upnp_string *upnp_string_replace_in_string(upnp_string *s, const char *pattern,
                                           const char *replacement) noexcept {
  if (!s) return nullptr;
  if (!s->data || !pattern || !replacement) {
    upnp_string_free(s);
    return nullptr;
  }
  char *text = upnp_string_replace(s->data, pattern, replacement);
  upnp_string_free(s);
  if (!text) return nullptr;
  upnp_string *result = upnp_string_create(text, create_capacity(strlen(text)));
  upnp_free_impl(text);
  return result;
}

// ---- helpers on NUL-terminated texts ----

const char *upnp_string_replace_or_copy(const char *text, const char *pattern,
                                        const char *replacement, int copy) noexcept {
  if (!text) return nullptr;
  // An empty pattern counts as no match; strstr would find it at every position and the loop below
  // would never advance.
  const char *hit = (*text && pattern && *pattern) ? strstr(text, pattern) : nullptr;
  // With copy 0 and no match the caller gets its own text back, not a new block. Comparing the
  // result with text shows whether there is something to free.
  if (!hit) return copy ? upnp_strdup_impl(text) : text;

  size_t text_len = strlen(text);
  size_t pattern_len = strlen(pattern);
  size_t replacement_len = replacement ? strlen(replacement) : 0;
  uint64_t capacity = text_len;
  // Leaves room for about five longer replacements before growing: a 10-character text with a
  // 1-character pattern and a 3-character replacement starts at 20.
  if (replacement_len > pattern_len) capacity += 5 * static_cast<uint64_t>(replacement_len - pattern_len);
  if (capacity > k_max_capacity) capacity = k_max_capacity;
  upnp_string *work = upnp_string_create(nullptr, static_cast<uint32_t>(capacity));
  if (!work) return nullptr;

  const char *from = text;
  uint64_t expected = 0;
  while (hit) {
    work = upnp_string_add(work, from, static_cast<size_t>(hit - from));
    work = upnp_string_add(work, replacement, replacement_len);
    expected += static_cast<uint64_t>(hit - from) + replacement_len;
    // The search resumes in the source behind the match, so inserted text is never searched:
    // replacing "a" by "aa" in "aba" gives "aabaa" and ends.
    from = hit + pattern_len;
    hit = strstr(from, pattern);
  }
  work = upnp_string_concat(work, from);
  expected += strlen(from);
  // The appenders drop text silently when memory runs out; a short result
  // would be a corrupted text, so it is reported as a failure instead.
  char *result = nullptr;
  if (work->length == expected) {
    result = work->data ? upnp_strdup_impl(work->data) : upnp_strdup_impl("");
  }
  upnp_string_free(work);
  return result;
}

char *upnp_string_replace(const char *text, const char *pattern, const char *replacement) noexcept {
  // Copy mode never returns the caller's text itself, so dropping const exposes only a new block.
  return const_cast<char *>(upnp_string_replace_or_copy(text, pattern, replacement, 1));
}

char *upnp_string_delete(const char *text, const char *pattern) noexcept {
  return upnp_string_replace(text, pattern, nullptr);
}

char *upnp_string_append(const char *a, const char *b) noexcept {
  bool a_empty = !a || !*a;
  bool b_empty = !b || !*b;
  if (a_empty) return upnp_strdup_impl(b);
  if (b_empty) return upnp_strdup_impl(a);
  size_t na = strlen(a);
  size_t nb = strlen(b);
  char *result = static_cast<char *>(upnp_malloc_impl(na + nb + 1));
  if (!result) return nullptr;
  memcpy(result, a, na);
  memcpy(result + na, b, nb + 1);
  return result;
}

char *upnp_string_remove_chars(const char *text, const char *set) noexcept {
  if (!text) return nullptr;
  if (!set || !*text) return upnp_strdup_impl(text);
  // The result can only be as long as the input or shorter, so one allocation suffices.
  char *result = static_cast<char *>(upnp_malloc_impl(strlen(text) + 1));
  if (!result) return nullptr;
  char *out = result;
  for (const char *p = text; *p; ++p) {
    if (!strchr(set, *p)) *out++ = *p;
  }
  *out = '\0';
  return result;
}

// The mask accepts signed char values as well as 0 to 255. Bytes from 128 up come back negative,
// so compare the result with another folded value, not with a raw unsigned byte.
int8_t upnp_tolower(int c) noexcept { return k_case.lower[c & 0xFF]; }

int8_t upnp_toupper(int c) noexcept { return k_case.upper[c & 0xFF]; }

// Returns a pointer into haystack. Unlike strstr, an empty needle finds nothing, and neither does
// one longer than UPNP_ISTRSTR_MAX_NEEDLE, which bounds the table on the stack.
char *upnp_istrstr(const char *haystack, const char *needle) noexcept {
  if (!haystack || !needle || !*haystack || !*needle) return nullptr;
  size_t m = strlen(needle);
  if (m > UPNP_ISTRSTR_MAX_NEEDLE) return nullptr;

  // Knuth-Morris-Pratt failure table over the folded needle, with the usual
  // optimisation: when the next characters are equal, a mismatch there would
  // fail again, so the entry skips straight to the earlier failure value.
  int next[UPNP_ISTRSTR_MAX_NEEDLE + 1];
  // The -1 marks that no shorter prefix is left, so the scan moves on to the next haystack byte.
  // For "abab" the entries for positions 0 to 3 become -1, 0, -1, 0.
  next[0] = -1;
  int i = 0;
  int k = -1;
  while (static_cast<size_t>(i) < m) {
    while (k >= 0 && fold(needle[i]) != fold(needle[k])) k = next[k];
    ++i;
    ++k;
    if (static_cast<size_t>(i) < m && fold(needle[i]) == fold(needle[k]))
      next[i] = next[k];
    else
      next[i] = k;
  }

  // Outside a partial match, the scan jumps to the next byte that can
  // begin one (strcspn is much faster than a byte loop); the matching
  // itself stays linear.
  const char starts[3] = {static_cast<char>(k_case.lower[static_cast<unsigned char>(needle[0])]),
                          static_cast<char>(k_case.upper[static_cast<unsigned char>(needle[0])]), '\0'};
  // j counts the needle characters matched so far; p never moves back. Searching "abc" in "xABc"
  // skips to index 1 and completes at index 3, giving 3 - 3 + 1 = 1 as the start.
  int j = 0;
  for (const char *p = haystack; *p; ++p) {
    if (j == 0) {
      p += strcspn(p, starts);
      // Leaving here keeps the loop's ++p from stepping over the terminator.
      if (!*p) break;
    }
    while (j >= 0 && fold(*p) != fold(needle[j])) j = next[j];
    ++j;
    if (static_cast<size_t>(j) == m) return const_cast<char *>(p - m + 1);
  }
  return nullptr;
}

// An empty prefix matches every text, while upnp_ends_with rejects an empty suffix.
bool upnp_starts_with(const char *text, const char *prefix) noexcept {
  if (!text || !prefix) return false;
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Counts the leading characters that are not in set: "ab;c" with ";" gives 2. Without a hit the
// result is the text's whole length.
int32_t upnp_string_span(const char *text, const char *set) noexcept {
  if (!text || !set) return -1;
  return static_cast<int32_t>(strcspn(text, set));
}

bool upnp_ends_with(const char *text, const char *suffix) noexcept {
  if (!text || !suffix || !*text || !*suffix) return false;
  size_t n = strlen(text);
  size_t m = strlen(suffix);
  // The length test must come first, or the pointer would start before the text.
  return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

bool upnp_is_white_space(int c) noexcept {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

char *upnp_skip_white_space(const char *text) noexcept {
  if (!text) return nullptr;
  while (upnp_is_white_space(static_cast<unsigned char>(*text))) ++text;
  return const_cast<char *>(text);
}

// Edits the caller's buffer, which must be writable; a text of blanks only becomes empty.
char *upnp_string_strip_trailing_whitespaces(char *text) noexcept {
  if (!text) return nullptr;
  size_t n = strlen(text);
  while (n > 0 && upnp_is_white_space(static_cast<unsigned char>(text[n - 1]))) --n;
  text[n] = '\0';
  return text;
}

bool upnp_is_name_char(int c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

bool upnp_is_value_char(int c) noexcept {
  return upnp_is_name_char(c) || c == '+' || c == ',' || c == '/';
}

// Returns the index of the first character that cannot belong to a name, or the length if there is
// none: "id=5" gives 2.
size_t upnp_find_name_end(const char *text) noexcept {
  size_t i = 0;
  if (text)
    while (text[i] && upnp_is_name_char(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

size_t upnp_find_value_end(const char *text) noexcept {
  size_t i = 0;
  if (text)
    while (text[i] && upnp_is_value_char(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// ---- number conversion ----

int64_t upnp_ascii_to_long_long(const char *text) noexcept {
  if (!text) return 0;
  if (*text == '+') ++text;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  // Accumulated unsigned: overflow wraps instead of being undefined.
  uint64_t value = read_digits(text, nullptr);
  // Unsigned negation also covers the smallest value: the digits of 2^63 after a minus become
  // INT64_MIN.
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

// No sign is accepted, and only the low 32 bits survive: "4294967297" gives 1.
int upnp_string_to_int(const char *text, int *digits) noexcept {
  return static_cast<int>(static_cast<unsigned int>(read_digits(text, digits)));
}

unsigned int upnp_atoui(const char *text) noexcept {
  return static_cast<unsigned int>(read_digits(text, nullptr));
}

uint64_t upnp_string_to_longlong(const char *text, int *digits) noexcept {
  return read_digits(text, digits);
}

int upnp_longlong_to_string(int64_t value, char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return 0;
  // The result is the length the full number needs, even if it was cut: -1234 in a 4-byte buffer
  // stores "-12" and returns 5.
  return snprintf(buffer, size, "%lld", static_cast<long long>(value));
}

// ---- uString2 ----

uString2 *uString2_create() noexcept {
  auto *s = static_cast<uString2 *>(upnp_calloc_impl(1, sizeof(uString2)));
  if (!s) return nullptr;
  s->str = static_cast<char *>(upnp_calloc_impl(USTRING2_FIRST_CAPACITY, 1));
  if (!s->str) {
    upnp_free_impl(s);
    return nullptr;
  }
  s->capacity = USTRING2_FIRST_CAPACITY;
  return s;
}

// Needs a record from uString2_create; a null one is ignored, not created as upnp_string_concat
// does.
void uString2_append_cstr(uString2 *s, const char *text) noexcept {
  if (!s || !s->str || !text) return;
  size_t n = strlen(text);
  if (n == 0 || !reserve(s->str, s->length, s->capacity, n)) return;
  memcpy(s->str + s->length, text, n + 1);
  s->length += static_cast<uint32_t>(n);
}

void uString2_clear(uString2 *s) noexcept {
  if (!s) return;
  // Wipes the whole buffer, not just the first byte, and keeps it for reuse.
  if (s->str) memset(s->str, 0, s->capacity);
  s->length = 0;
}

// Takes the variable's address so it can be set to null, which makes a second call do nothing.
void uString2_destroy(uString2 **variable) noexcept {
  if (!variable || !*variable) return;
  if ((*variable)->str) upnp_free_impl((*variable)->str);
  upnp_free_impl(*variable);
  *variable = nullptr;
}
