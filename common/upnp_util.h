#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// Small helpers that several subsystems share: titles and extensions from
// file names, safe file names, picture scaling, IPv4 addresses in texts,
// grouped allocation, temporary names, a hex dump, and reading files of the
// read-only resources directory. New texts belong to the caller (free with
// upnp_free_impl).

// Pieces of one grouped allocation: the caller's pointer variable, a way to
// store a block address into it with its own type, and the size wanted.
struct upnp_group_slot {
  void *variable;
  void (*store)(void *variable, void *block);
  size_t size;
};

// A set of blocks allocated together and freed together (opaque).
struct upnp_group;

// Supplies a resource file that is not in the resources directory, with the
// arguments and result of upnp_resource_get.
typedef int (*upnp_resource_provider)(const char *name, uint32_t *size, char **buffer);

// What reading a resource as a document found.
enum upnp_resource_outcome : int32_t {
  UPNP_RESOURCE_READ = 0,         // read whole and, when a kind was asked, a document of that kind
  UPNP_RESOURCE_MISSING = 1,      // no entry of that name (or a name that would leave the folder)
  UPNP_RESOURCE_NO_FILE = 2,      // an entry that is no regular file: a folder, a link to nothing
  UPNP_RESOURCE_UNREADABLE = 3,   // a regular file that could not be read
  UPNP_RESOURCE_NO_DOCUMENT = 4,  // read, but empty, only blanks, cut short or of another kind
  UPNP_RESOURCE_OUTCOME_COUNT = 5
};

// A few words for each outcome, for log lines, indexed by the outcome.
extern const char *const g_upnp_resource_outcome_texts[UPNP_RESOURCE_OUTCOME_COUNT];

// ---- names and texts ----

// Returns the file name of path (after the last '/' or '\') cut at its last
// '.', in UTF-8 (a name that is no UTF-8 is taken as Latin-1); "No Title"
// when nothing is left; null for null.
[[nodiscard]] char *upnp_build_title_from_filename(const char *path) noexcept;

// Returns a copy of everything after the last '.' of name; "bin" when there
// is no '.' or name is null.
[[nodiscard]] char *upnp_get_extension(const char *name) noexcept;

// Replaces each of / \ * ? < > : | " among the first n bytes of text by '#',
// in place (it stops early at the terminating NUL).
void upnp_util_convert_string_to_filename(char *text, size_t n) noexcept;

// Fits source_width x source_height into the box keeping the aspect ratio,
// rounded to the nearest pixel. A zero source side or box width gives the
// box; a box height of 0 gives height 0.
void get_proportional_scale(int source_width, int source_height, int box_width, int box_height,
                            int *width, int *height) noexcept;

// Finds the first run of digits and dots that starts with a digit; returns
// it with its offset and its length without trailing dots. Null with offset
// and length 0 when text has no digit; null without writing anything for a
// null or empty text or null outs.
const char *upnp_extract_ipaddress(const char *text, int *offset, int *length) noexcept;

// Returns a copy of the run upnp_extract_ipaddress finds, or null.
[[nodiscard]] char *upnp_copy_ipaddress(const char *text) noexcept;

// ---- grouped allocation ----

// Allocates count zeroed blocks, one per slot, stores each in its variable
// and returns the group. On a slot without variable, a size 0 or a failed
// allocation, every block already made is freed, the variables already set
// are reset to null (later ones are not touched) and null is returned.
[[nodiscard]] upnp_group *upnp_group_malloc_slots(int count, const upnp_group_slot *slots) noexcept;

// Frees every block of the group, then the group; null is ignored. The
// variables that held the blocks are not changed.
void upnp_group_free(upnp_group *group) noexcept;

// Number of slots before the first one without variable or with size 0.
int upnp_group_count_slots(int count, const upnp_group_slot *slots) noexcept;

template <typename T>
void upnp_group__store(void *variable, void *block) {
  *static_cast<T **>(variable) = static_cast<T *>(block);
}

inline void upnp_group__fill(upnp_group_slot *) {}

template <typename S>
size_t upnp_group__size(S size) {
  static_assert(std::is_integral<S>::value, "block sizes are integers");
  if constexpr (std::is_signed<S>::value) {
    if (size < 0) return 0;
  }
  return static_cast<size_t>(size);
}

template <typename T, typename S, typename... Rest>
void upnp_group__fill(upnp_group_slot *slot, T **variable, S size, Rest... rest) {
  slot->variable = variable;
  slot->store = &upnp_group__store<T>;
  slot->size = upnp_group__size(size);
  upnp_group__fill(slot + 1, rest...);
}

template <typename S, typename... Rest>
void upnp_group__fill(upnp_group_slot *slot, std::nullptr_t, S size, Rest... rest) {
  slot->variable = nullptr;
  slot->store = nullptr;
  slot->size = upnp_group__size(size);
  upnp_group__fill(slot + 1, rest...);
}

// upnp_group_malloc(count, &pointer1, size1, &pointer2, size2, ...): the
// pairs are typed, so each variable receives its block with its own pointer
// type and a size of any integer type is read correctly. count must equal
// the number of pairs; null for count 0 or a mismatch.
template <typename... Pairs>
[[nodiscard]] upnp_group *upnp_group_malloc(int count, Pairs... pairs) noexcept {
  static_assert(sizeof...(Pairs) % 2 == 0, "upnp_group_malloc takes (pointer, size) pairs");
  upnp_group_slot slots[sizeof...(Pairs) / 2 + 1] = {};
  upnp_group__fill(slots, pairs...);
  if (count != static_cast<int>(sizeof...(Pairs) / 2)) return nullptr;
  return upnp_group_malloc_slots(count, slots);
}

// Number of (pointer, size) pairs before the first with a null pointer or
// size 0; the first argument is ignored.
template <typename... Pairs>
int upnp_group_count_args(int, Pairs... pairs) noexcept {
  static_assert(sizeof...(Pairs) % 2 == 0, "upnp_group_count_args takes (pointer, size) pairs");
  upnp_group_slot slots[sizeof...(Pairs) / 2 + 1] = {};
  upnp_group__fill(slots, pairs...);
  return upnp_group_count_slots(static_cast<int>(sizeof...(Pairs) / 2), slots);
}

// ---- temporary names ----

// Sets the folder below which temporary names are made (the database folder
// of the settings); null or empty restores "/tmp". The transcoding service
// never sets it and so always uses "/tmp".
void upnp_util_set_temp_base(const char *folder) noexcept;

// Returns a new name "<base>/temp/tempfile<n>" after making sure the temp
// folder exists; n counts the calls of the process from 0. Null when memory
// runs out.
[[nodiscard]] char *upnp_make_temp_filename() noexcept;

// ---- resource durations and embedded resources ----

// Room upnp_util_scrub_res_duration writes into, NUL included.
constexpr size_t UPNP_SCRUBBED_DURATION_SIZE = 16;

// Writes a resource duration "[[H:]M:]S[.F]" into buffer in the fixed form
// "%05d:%02d:%02d.%03d": each part is the number of its leading digits,
// hours capped at 99999, minutes and seconds at 59, the fraction (its digits
// read as a whole number, so ".5" gives 5) at 999. Nothing when either
// argument is null; buffer holds UPNP_SCRUBBED_DURATION_SIZE bytes.
void upnp_util_scrub_res_duration(const char *duration, char *buffer) noexcept;

// Returns the new text through which the proxy serves an embedded resource:
// base (none: empty) with a "/" behind it unless empty or ending in one,
// "httpproxy/embedded", the URL-encoded url (as UTF-8), and "." extension
// when an extension of 1 to 4 characters is given that the text does not
// already end in (without regard to case). Null for a null url or when
// memory runs out; the caller frees it.
[[nodiscard]] char *upnp_util_create_embedded_url(const char *base, const char *url, const char *extension) noexcept;

// Returns the new decoded text behind "httpproxy/embedded" (an added
// extension included), or null when text does not hold it.
[[nodiscard]] char *upnp_util_parse_embedded_url(const char *text) noexcept;

// ---- hex dump ----

// Writes indent blanks, then the bytes as "%02X" separated by blanks, 16 per
// line (each further line indented), and a line feed. Returns -1 for null
// bytes, count 0 or a null stream, else 0.
int upnp_hex_dump(const void *bytes, size_t count, FILE *stream, int indent) noexcept;

// ---- resources ----

// Sets the read-only resources directory (the settings store supplies it
// at start-up); null or empty restores the default, the folder "resources"
// beside the program.
void upnp_resource_set_dir(const char *directory) noexcept;

// Registers the function asked for a resource the directory does not hold
// (meant for the control-point program's applications, which do not exist
// yet: only tests register one); null removes it.
void upnp_resource_set_provider(upnp_resource_provider provider) noexcept;

// Reads the named file of the resources directory whole into a new buffer of
// exactly its size (not NUL-terminated; the caller frees it) and returns 1.
// Returns 0 for a null name or null outs, a missing file or one that cannot
// be opened or read, and lack of memory; *buffer is then null.
int upnp_resource_get(const char *name, uint32_t *size, char **buffer) noexcept;

// Returns 1 when the resources directory holds an entry of that name of any
// kind (a file, a folder, a link even to nothing), 0 otherwise and for a
// name upnp_resource_get refuses. Tells a resource that is missing from one
// that is there but cannot be read, which upnp_resource_get does not.
int upnp_resource_exists(const char *name) noexcept;

// Reads the named resource as upnp_resource_get does and, for a non-null
// kind, checks that it is a whole document of that kind: "html" asks for a
// page that begins with markup and ends with its closing html tag, any
// other kind for an XML document (upnp_xml_is_document) whose root element
// is named kind, read up to a "[EOF" marker when there is one. Returns the
// outcome; only with UPNP_RESOURCE_READ are *buffer (the caller frees it,
// not NUL-terminated) and *size set. A whole read forgets the faults told
// of that name (upnp_resource_fault_is_new).
int32_t upnp_resource_get_document(const char *name, const char *kind, uint32_t *size, char **buffer) noexcept;

// Whether a fault (an outcome other than UPNP_RESOURCE_READ) of the named
// resource is to be told now: true the first time for that name and
// outcome, false afterwards until the resource is read whole again, so that
// a caller who asks again and again adds no line per request. At most 64
// faults are remembered; beyond them nothing more is told.
bool upnp_resource_fault_is_new(const char *name, int32_t outcome) noexcept;
