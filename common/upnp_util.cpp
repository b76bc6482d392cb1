#include "upnp_util.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>

#include "upnp_charset.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_xml.h"

// One heap block: the count, then count block addresses and a spare null.
struct alignas(void *) upnp_group {
  int32_t count;
};

namespace {

const char k_no_title[] = "No Title";
const char k_default_extension[] = "bin";
const char k_default_temp_base[] = "/tmp";
const char k_unsafe_name_chars[] = "/\\*?<>:|\"";
const char k_embedded_marker[] = "httpproxy/embedded";

void **group_blocks(upnp_group *group) { return reinterpret_cast<void **>(group + 1); }

// Process-wide settings of this module: the temporary-name base and the
// resources directory, written at start-up and whenever the settings change,
// read from any thread.
struct util_settings {
  CriticalSection section;
  char *temp_base;           // null: "/tmp"
  char *resource_dir;        // null: "resources" beside the program
  upnp_resource_provider provider;
};

util_settings &settings() {
  static util_settings *s = [] {
    static util_settings storage = {};
    InitializeCriticalSection(&storage.section);
    return &storage;
  }();
  return *s;
}

void replace_setting(char *&slot, const char *value) {
  char *copy = value && *value ? upnp_strdup_impl(value) : nullptr;
  upnp_lock_guard lock(&settings().section);
  if (slot) upnp_free_impl(slot);
  slot = copy;
}

std::atomic<int> g_temp_counter{0};

// The folder of the running program, found once.
std::string program_dir() {
  static const std::string dir = [] {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string(".");
    path[n] = '\0';
    std::string whole(path);
    size_t slash = whole.rfind('/');
    return slash == std::string::npos ? std::string(".") : whole.substr(0, slash ? slash : 1);
  }();
  return dir;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a whole regular file into a new buffer; 1 on success.
int read_whole(const char *path, uint32_t *size, char **buffer) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return -1;
  int result = 0;
  if (file->size >= 0 && file->size <= INT32_MAX - 16) {
    *size = static_cast<uint32_t>(file->size);
    // One byte more than the file is never asked for, but a zero-length
    // file still gets a valid (empty) block.
    char *data = static_cast<char *>(upnp_malloc_impl(*size ? *size : 1));
    if (data) {
      if (upnp_file_read_fully(file, data, static_cast<int32_t>(*size)) == static_cast<int32_t>(*size)) {
        *buffer = data;
        result = 1;
      } else {
        upnp_free_impl(data);
      }
    }
  }
  upnp_file_close(file);
  return result;
}

}  // namespace

// ---- names and texts ----

char *upnp_build_title_from_filename(const char *path) noexcept {
  if (!path) return nullptr;
  const char *name = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  const char *dot = strrchr(name, '.');
  size_t n = dot ? static_cast<size_t>(dot - name) : strlen(name);
  if (n == 0) return upnp_strdup_impl(k_no_title);
  // The title is shown to every client as UTF-8, while the path keeps the
  // name's bytes as the disk has them (the file is opened by it).
  return upnp_strndup_name_to_utf8(name, n);
}

char *upnp_get_extension(const char *name) noexcept {
  const char *dot = name ? strrchr(name, '.') : nullptr;
  return upnp_strdup_impl(dot ? dot + 1 : k_default_extension);
}

void upnp_util_convert_string_to_filename(char *text, size_t n) noexcept {
  if (!text) return;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (strchr(k_unsafe_name_chars, text[i])) text[i] = '#';
}

void get_proportional_scale(int source_width, int source_height, int box_width, int box_height,
                            int *width, int *height) noexcept {
  if (!width || !height) return;
  *width = box_width;
  if (source_width == 0 || source_height == 0 || box_width == 0) {
    *height = box_height;
    return;
  }
  if (box_height == 0) {
    *height = 0;
    return;
  }
  float rw = static_cast<float>(source_width) / static_cast<float>(box_width);
  float rh = static_cast<float>(source_height) / static_cast<float>(box_height);
  if (rw > rh) {
    *height = static_cast<int>(static_cast<float>(source_height) / rw + 0.5f);
  } else if (rw < rh) {
    *width = static_cast<int>(static_cast<float>(source_width) / rh + 0.5f);
    *height = box_height;
  } else {
    *height = box_height;
  }
}

const char *upnp_extract_ipaddress(const char *text, int *offset, int *length) noexcept {
  if (!text || !*text || !offset || !length) return nullptr;
  *offset = 0;
  *length = 0;
  const char *start = text;
  while (*start && !is_digit(*start)) ++start;
  if (!*start) return nullptr;
  const char *end = start;
  while (is_digit(*end) || *end == '.') ++end;
  while (end > start && end[-1] == '.') --end;
  *offset = static_cast<int>(start - text);
  *length = static_cast<int>(end - start);
  return start;
}

char *upnp_copy_ipaddress(const char *text) noexcept {
  int offset = 0;
  int length = 0;
  const char *run = upnp_extract_ipaddress(text, &offset, &length);
  // The run holds only digits and dots, so it has no trailing control
  // characters to strip.
  return run ? upnp_strndup_impl(run, static_cast<size_t>(length)) : nullptr;
}

// ---- grouped allocation ----

upnp_group *upnp_group_malloc_slots(int count, const upnp_group_slot *slots) noexcept {
  if (count <= 0 || !slots) return nullptr;
  size_t bytes = sizeof(upnp_group) + (static_cast<size_t>(count) + 1) * sizeof(void *);
  auto *group = static_cast<upnp_group *>(upnp_calloc_impl(1, bytes));
  if (!group) return nullptr;
  group->count = count;
  void **blocks = group_blocks(group);
  for (int i = 0; i < count; ++i) {
    const upnp_group_slot &slot = slots[i];
    void *block = slot.variable && slot.store && slot.size ? upnp_calloc_impl(1, slot.size) : nullptr;
    if (!block) {
      for (int k = 0; k < i; ++k) {
        upnp_free_impl(blocks[k]);
        slots[k].store(slots[k].variable, nullptr);
      }
      upnp_free_impl(group);
      return nullptr;
    }
    slot.store(slot.variable, block);
    blocks[i] = block;
  }
  return group;
}

void upnp_group_free(upnp_group *group) noexcept {
  if (!group) return;
  void **blocks = group_blocks(group);
  for (int32_t i = 0; i < group->count; ++i)
    if (blocks[i]) upnp_free_impl(blocks[i]);
  upnp_free_impl(group);
}

int upnp_group_count_slots(int count, const upnp_group_slot *slots) noexcept {
  int n = 0;
  while (slots && n < count && slots[n].variable && slots[n].size) ++n;
  return n;
}

// ---- temporary names ----

void upnp_util_set_temp_base(const char *folder) noexcept {
  replace_setting(settings().temp_base, folder);
}

char *upnp_make_temp_filename() noexcept {
  upnp_string *folder = nullptr;
  {
    upnp_lock_guard lock(&settings().section);
    const char *base = settings().temp_base ? settings().temp_base : k_default_temp_base;
    folder = upnp_string_sprintf(nullptr, "%s/temp", base);
  }
  if (!folder) return nullptr;
  // A folder that cannot be made shows up when the caller opens the file.
  upnp_file_create_path(folder->data);
  int n = g_temp_counter.fetch_add(1);
  folder = upnp_string_sprintf(folder, "/tempfile%d", n);
  char *name = folder ? upnp_strdup_impl(folder->data) : nullptr;
  upnp_string_free(folder);
  return name;
}

// ---- hex dump ----

int upnp_hex_dump(const void *bytes, size_t count, FILE *stream, int indent) noexcept {
  if (!bytes || count == 0 || !stream) return -1;
  if (indent < 0) indent = 0;
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  fprintf(stream, "%*s", indent, "");
  for (size_t i = 0; i < count; ++i) {
    fprintf(stream, "%02X", p[i]);
    if ((i + 1) % 16 == 0 && i + 1 < count)
      fprintf(stream, "\n%*s", indent, "");
    else
      fputc(' ', stream);
  }
  fputc('\n', stream);
  return 0;
}

// ---- resources ----

void upnp_resource_set_dir(const char *directory) noexcept {
  replace_setting(settings().resource_dir, directory);
}

void upnp_resource_set_provider(upnp_resource_provider provider) noexcept {
  upnp_lock_guard lock(&settings().section);
  settings().provider = provider;
}

namespace {

// True when name has a ".." path component; such a name never reaches the
// provider either.
bool has_parent_step(const char *name) {
  for (const char *at = name; (at = strstr(at, "..")) != nullptr; at += 2) {
    bool starts = at == name || at[-1] == '/' || at[-1] == '\\';
    bool ends = at[2] == '\0' || at[2] == '/' || at[2] == '\\';
    if (starts && ends) return true;
  }
  return false;
}

// The path of a resource's name inside the resources directory, with the
// provider registered then; null for a name that would leave the folder or
// without memory (the caller frees the path).
upnp_string *resource_path(const char *name, upnp_resource_provider *provider) {
  if (provider) *provider = nullptr;
  if (name[0] == '/' || name[0] == '\\' || has_parent_step(name)) return nullptr;
  std::string directory;
  {
    upnp_lock_guard lock(&settings().section);
    if (provider) *provider = settings().provider;
    directory = settings().resource_dir ? settings().resource_dir : program_dir() + "/resources";
  }
  // Names come from URLs: without a leading separator and a ".." step, the
  // name stays inside the folder. Links found there were put there by the
  // installer (packages often link the folder's files to where they keep
  // them) and are followed.
  return upnp_string_sprintf(nullptr, "%s%c%s", directory.c_str(), '/', name);
}

}  // namespace

int upnp_resource_get(const char *name, uint32_t *size, char **buffer) noexcept {
  if (size) *size = 0;
  if (buffer) *buffer = nullptr;
  if (!name || !size || !buffer) return 0;
  upnp_resource_provider provider = nullptr;
  upnp_string *path = resource_path(name, &provider);
  if (!path) return 0;
  int result = read_whole(path->data, size, buffer);
  upnp_string_free(path);
  if (result >= 0) return result;
  // Not in the directory: the application may still supply it.
  return provider ? provider(name, size, buffer) : 0;
}

const char *const g_upnp_resource_outcome_texts[UPNP_RESOURCE_OUTCOME_COUNT] = {
    "read", "missing", "no regular file", "unreadable", "no whole document"};

namespace {

// The faults told so far, by name and outcome. A stranger can ask for a
// broken resource as often as he likes; the owner reads of it once.
struct resource_fault {
  char name[128];
  int32_t outcome;
};
constexpr size_t k_fault_slots = 64;
std::mutex g_fault_lock;
resource_fault g_faults[k_fault_slots];
size_t g_fault_count = 0;

void forget_faults(const char *name) {
  std::lock_guard<std::mutex> lock(g_fault_lock);
  for (size_t i = 0; i < g_fault_count;) {
    if (strncmp(g_faults[i].name, name, sizeof g_faults[i].name - 1) == 0) {
      g_faults[i] = g_faults[--g_fault_count];
    } else {
      ++i;
    }
  }
}

// A page template: markup from its first character to its closing html
// tag, blanks around it aside. A page cut short loses that tag.
bool is_whole_page(const char *text, size_t size) {
  size_t first = 0, last = size;
  while (first < last && isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  static const char k_end[] = "</html>";
  const size_t n = sizeof k_end - 1;
  if (last - first < n || text[first] != '<') return false;
  return strncasecmp(text + last - n, k_end, n) == 0;
}

bool is_document(const char *bytes, uint32_t size, const char *kind) {
  if (size == 0 || memchr(bytes, '\0', size)) return false;
  if (strcmp(kind, "html") == 0) return is_whole_page(bytes, size);
  std::string text(bytes, size);
  // Device templates may end in a marker behind which the installer keeps
  // notes; only what stands before it is served.
  size_t marker = text.find("[EOF");
  if (marker != std::string::npos) text.resize(marker);
  return upnp_xml_is_document(text.c_str(), kind);
}

}  // namespace

int32_t upnp_resource_get_document(const char *name, const char *kind, uint32_t *size, char **buffer) noexcept {
  if (size) *size = 0;
  if (buffer) *buffer = nullptr;
  if (!name || !size || !buffer) return UPNP_RESOURCE_MISSING;
  upnp_resource_provider provider = nullptr;
  upnp_string *path = resource_path(name, &provider);
  if (!path) return UPNP_RESOURCE_MISSING;
  int32_t outcome = UPNP_RESOURCE_READ;
  struct stat info;
  if (stat(path->data, &info) == 0) {
    if (!S_ISREG(info.st_mode))
      outcome = UPNP_RESOURCE_NO_FILE;
    else if (read_whole(path->data, size, buffer) != 1)
      outcome = UPNP_RESOURCE_UNREADABLE;
  } else {
    // lstat: a link whose target is gone is an entry all the same.
    outcome = lstat(path->data, &info) == 0 ? UPNP_RESOURCE_NO_FILE : UPNP_RESOURCE_MISSING;
  }
  upnp_string_free(path);
  // Not in the directory as a file: the application may still supply it.
  if ((outcome == UPNP_RESOURCE_MISSING || outcome == UPNP_RESOURCE_NO_FILE) && provider &&
      provider(name, size, buffer) == 1)
    outcome = UPNP_RESOURCE_READ;
  if (outcome == UPNP_RESOURCE_READ && kind && !is_document(*buffer, *size, kind)) outcome = UPNP_RESOURCE_NO_DOCUMENT;
  if (outcome != UPNP_RESOURCE_READ) {
    if (*buffer) upnp_free_impl(*buffer);
    *buffer = nullptr;
    *size = 0;
    return outcome;
  }
  forget_faults(name);
  return outcome;
}

bool upnp_resource_fault_is_new(const char *name, int32_t outcome) noexcept {
  if (!name || outcome == UPNP_RESOURCE_READ) return false;
  std::lock_guard<std::mutex> lock(g_fault_lock);
  for (size_t i = 0; i < g_fault_count; ++i)
    if (g_faults[i].outcome == outcome && strncmp(g_faults[i].name, name, sizeof g_faults[i].name - 1) == 0)
      return false;
  if (g_fault_count == k_fault_slots) return false;
  resource_fault &slot = g_faults[g_fault_count++];
  snprintf(slot.name, sizeof slot.name, "%s", name);
  slot.outcome = outcome;
  return true;
}

int upnp_resource_exists(const char *name) noexcept {
  if (!name) return 0;
  upnp_string *path = resource_path(name, nullptr);
  if (!path) return 0;
  // lstat: a link whose target is gone is an entry all the same, one that
  // cannot be read.
  struct stat info;
  int result = lstat(path->data, &info) == 0 ? 1 : 0;
  upnp_string_free(path);
  return result;
}

namespace {

// The number formed by the leading digits of text, at most limit.
int32_t leading_number(const char *text, int32_t limit) {
  int32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > limit) return limit;
  }
  return value;
}

}  // namespace

void upnp_util_scrub_res_duration(const char *duration, char *buffer) noexcept {
  if (!duration || !buffer) return;
  std::string rest = duration;
  int32_t fraction = 0;
  size_t dot = rest.rfind('.');
  if (dot != std::string::npos) {
    fraction = leading_number(rest.c_str() + dot + 1, 999);
    rest.erase(dot);
  }
  // From the end: seconds, then minutes, then whatever is left as hours.
  int32_t parts[3] = {0, 0, 0};
  const int32_t limits[3] = {59, 59, 99999};
  for (int32_t i = 0; i < 3; ++i) {
    size_t colon = i < 2 ? rest.rfind(':') : std::string::npos;
    const char *part = rest.c_str() + (colon == std::string::npos ? 0 : colon + 1);
    parts[i] = leading_number(part, limits[i]);
    if (colon == std::string::npos) break;
    rest.erase(colon);
  }
  snprintf(buffer, UPNP_SCRUBBED_DURATION_SIZE, "%05d:%02d:%02d.%03d", static_cast<int>(parts[2]),
           static_cast<int>(parts[1]), static_cast<int>(parts[0]), static_cast<int>(fraction));
}

char *upnp_util_create_embedded_url(const char *base, const char *url, const char *extension) noexcept {
  if (!url) return nullptr;
  char *encoded = upnp_string_to_encoded_url(url, 0);
  if (!encoded) return nullptr;
  std::string text = base ? base : "";
  if (!text.empty() && text.back() != '/') text += '/';
  text += k_embedded_marker;
  text += encoded;
  upnp_free_impl(encoded);
  if (extension && *extension && strlen(extension) < 5) {
    std::string suffix = std::string(".") + extension;
    if (!upnp_ends_with(text.c_str(), suffix.c_str())) text += suffix;
  }
  return upnp_strdup_impl(text.c_str());
}

char *upnp_util_parse_embedded_url(const char *text) noexcept {
  const char *marker = text ? strstr(text, k_embedded_marker) : nullptr;
  if (!marker) return nullptr;
  return upnp_string_from_encoded_url(marker + strlen(k_embedded_marker));
}
