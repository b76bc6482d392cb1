#include "upnp_client_table.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "upnp_client_db.h"
#include "upnp_fileio.h"
#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

// Polls of 10 ms that the exit waits for running client checks.
constexpr int k_exit_polls = 500;
constexpr size_t k_host_max = 19;

// One remembered UDN of the discovered-UDN list.
struct udn_node {
  char *UDN;
  udn_node *next;
};

// What a client-check thread is given: the message and who sent it.
struct check_argument {
  char sender[UPNP_IP_TEXT_SIZE];
  char message[UPNP_CLIENT_MESSAGE_MAX + 1];
};

CriticalSection g_client_lock;
std::once_flag g_client_lock_once;

// Both lists are guarded by the client lock.
client_entry *g_clients = nullptr;
udn_node *g_udns = nullptr;
int g_udn_count = 0;

std::atomic<int> g_running_checks{0};

// Copied at install, before the servers run; read without a lock.
upnp_client_table_hooks g_hooks = {};

// The lock exists from its first use on and is never deleted: a client
// check may still be on its way out when the server stops.
CriticalSection *client_lock() noexcept {
  std::call_once(g_client_lock_once, [] { InitializeCriticalSection(&g_client_lock); });
  return &g_client_lock;
}

const upnp_client_table_hooks &hooks() noexcept { return g_hooks; }

// ---- Texts ----

char *copy_text(const char *text) noexcept { return text ? upnp_strdup_impl(text) : nullptr; }

void free_text(char *&text) noexcept {
  if (text) upnp_free_impl(text);
  text = nullptr;
}

// Replaces field with a copy of value (null for null).
void set_text(char *&field, const char *value) noexcept {
  char *copy = copy_text(value);
  free_text(field);
  field = copy;
}

// Moves a heap text into field, freeing the old one.
void take_text(char *&field, char *value) noexcept {
  free_text(field);
  field = value;
}

bool equal_text(const char *a, const char *b) noexcept { return a && b && strcmp(a, b) == 0; }

// MACs are compared without regard to case: the ARP table gives lower-case
// digits, an address typed into the RPC interface may be upper case.
bool equal_mac(const char *a, const char *b) noexcept { return a && b && strcasecmp(a, b) == 0; }

bool has_text(const char *text) noexcept { return text && *text; }

// ---- Hooks with their defaults ----

int view_exists(const upnp_client_table_hooks &h, const char *name) noexcept {
  return has_text(name) && h.view_exists ? h.view_exists(name) : 0;
}

const char *tree_view_name(const upnp_client_table_hooks &h) noexcept {
  return h.tree_view_name ? h.tree_view_name() : nullptr;
}

int mac_lookup(const upnp_client_table_hooks &h, const char *IP, char mac[UPNP_MAC_TEXT_SIZE]) noexcept {
  mac[0] = '\0';
  return h.mac_lookup ? h.mac_lookup(IP, mac) : GetMACaddress(IP, mac);
}

// The result of a header match; owns its texts.
struct header_match {
  int matched = 0;
  int type = 0;
  int fix = 0;
  char *pattern1 = nullptr;
  char *pattern2 = nullptr;
  char *model_name = nullptr;

  header_match() = default;
  header_match(const header_match &) = delete;
  header_match &operator=(const header_match &) = delete;
  ~header_match() { clear(); }

  void clear() noexcept {
    free_text(pattern1);
    free_text(pattern2);
    free_text(model_name);
    matched = 0;
    fix = 0;
  }

  void run(const char *header) noexcept {
    clear();
    type = 0;
    matched = upnp_client_db_check_header(header, &type, &fix, &pattern1, &pattern2, &model_name);
    if (!matched) clear();
  }
};

// A tag value of a client type's profile entry; a type outside the table
// reads as an entry without tags.
char *profile_value(int32_t type, const char *tag) noexcept {
  if (type < 0) return nullptr;
  char *value = upnp_client_db_get_tag_value(static_cast<unsigned int>(type), tag);
  if (value && strlen(value) > UPNP_CLIENT_PATTERN_MAX) value[UPNP_CLIENT_PATTERN_MAX] = '\0';
  return value;
}

// A profile value, or the empty text when the entry lacks it.
char *profile_value_or_empty(int32_t type, const char *tag) noexcept {
  char *value = profile_value(type, tag);
  return value ? value : upnp_strdup_impl("");
}

// The DV: view of a client type when a view of that name exists, else null.
char *profile_view(const upnp_client_table_hooks &h, int32_t type) noexcept {
  char *view = type < 0 ? nullptr : upnp_client_db_get_tag_value(static_cast<unsigned int>(type), "DV:");
  if (view && !view_exists(h, view)) free_text(view);
  return view;
}

int auto_enable() noexcept { return upnp_setting_int(UPNP_SETTING_CLIENTAUTOENABLE); }

// ---- The lists (callers hold the client lock) ----

void free_clients_locked() noexcept {
  while (g_clients) {
    client_entry *next = g_clients->next;
    client_table_free(g_clients);
    g_clients = next;
  }
}

void free_udns_locked() noexcept {
  while (g_udns) {
    udn_node *next = g_udns->next;
    free_text(g_udns->UDN);
    upnp_free_impl(g_udns);
    g_udns = next;
  }
  g_udn_count = 0;
}

bool udn_known_locked(const char *UDN) noexcept {
  for (udn_node *node = g_udns; node; node = node->next)
    if (equal_text(node->UDN, UDN)) return true;
  return false;
}

// Puts UDN at the head; at the bound the oldest goes.
void remember_udn_locked(const char *UDN) noexcept {
  auto *node = static_cast<udn_node *>(upnp_calloc_impl(1, sizeof(udn_node)));
  if (!node) return;
  node->UDN = copy_text(UDN);
  if (!node->UDN) {
    upnp_free_impl(node);
    return;
  }
  node->next = g_udns;
  g_udns = node;
  if (++g_udn_count > UPNP_CLIENT_MAX_UDNS) {
    udn_node *before = g_udns;
    while (before->next && before->next->next) before = before->next;
    free_text(before->next->UDN);
    upnp_free_impl(before->next);
    before->next = nullptr;
    --g_udn_count;
  }
}

client_entry *new_client() noexcept { return static_cast<client_entry *>(upnp_calloc_impl(1, sizeof(client_entry))); }


// True when one of the client's patterns occurs in the header (with regard
// to case).
bool patterns_hit(const client_entry *client, const char *header) noexcept {
  return (has_text(client->header_pattern1) && strstr(header, client->header_pattern1)) ||
         (has_text(client->header_pattern2) && strstr(header, client->header_pattern2));
}

// Only clients that need something remembered are stored.
bool worth_storing(const client_entry *client) noexcept {
  return client->fix > CLIENT_FIX_NONE ||
         (has_text(client->view_name) && strcmp(client->view_name, UPNP_CLIENT_SIMPLE_VIEW) != 0);
}

// The link that points at the oldest client that may make room for a new
// one: one that is not fixed and not stored, else one that is not fixed;
// null when every client is fixed.
client_entry **evictable_locked() noexcept {
  client_entry **unfixed = nullptr;
  client_entry **unstored = nullptr;
  for (client_entry **link = &g_clients; *link; link = &(*link)->next) {
    if ((*link)->fix != CLIENT_FIX_NONE) continue;
    unfixed = link;
    if (!worth_storing(*link)) unstored = link;
  }
  return unstored ? unstored : unfixed;
}

int count_locked() noexcept {
  int count = 0;
  for (const client_entry *c = g_clients; c; c = c->next) ++count;
  return count;
}

// Puts client at the head of the list. The list is bounded as its file is:
// at the bound the oldest client that is not fixed goes first. False (the
// client is then the caller's still) when every client is fixed. file_due
// (may be null) tells whether the file's contents changed: whether the new
// client or the one it replaced is worth storing.
bool push_client_locked(client_entry *client, bool *file_due = nullptr) noexcept {
  if (file_due) *file_due = worth_storing(client);
  if (count_locked() >= UPNP_CLIENT_MAX_CLIENTS) {
    client_entry **victim = evictable_locked();
    if (!victim) {
      UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_PROBLEM,
               "[Problem] - LOG_CLIENT_DB:%d fixed clients known, %s is not remembered", UPNP_CLIENT_MAX_CLIENTS,
               client->IP ? client->IP : (client->MAC ? client->MAC : ""));
      return false;
    }
    client_entry *gone = *victim;
    *victim = gone->next;
    if (file_due && worth_storing(gone)) *file_due = true;
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_DEBUG, "LOG_CLIENT_DB:client list full, %s forgotten",
             gone->IP ? gone->IP : "");
    client_table_free(gone);
  }
  client->next = g_clients;
  g_clients = client;
  return true;
}

// ---- The file ----

bool file_path(char *out, size_t size, const char *suffix) noexcept {
  const char *dir = upnp_ini_file_get_DATA_Dir();
  // Before the settings start-up there is no data directory; the file
  // would otherwise land in the root of the file system.
  if (!has_text(dir)) return false;
  int n = snprintf(out, size, "%s%c%s%s", dir, '/', UPNP_CLIENT_FILE_NAME, suffix);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Appends one field: three digits of length, the value, a line feed. A
// value longer than the length field can count is cut at a character
// boundary (only a friendly name from a device description gets so long).
void append_field(std::string &record, const char *value) noexcept {
  size_t n = value ? strlen(value) : 0;
  if (n > UPNP_CLIENT_FIELD_MAX) {
    n = UPNP_CLIENT_FIELD_MAX;
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
  }
  char length[8];
  snprintf(length, sizeof length, "%03u", static_cast<unsigned>(n));
  record += length;
  if (n) record.append(value, n);
  record += '\n';
}

void append_number(std::string &record, const char *format, int32_t value) noexcept {
  char text[16];
  snprintf(text, sizeof text, format, static_cast<int>(value));
  append_field(record, text);
}

std::string record_of(const client_entry *c) noexcept {
  std::string record;
  append_field(record, c->friendly_name);
  append_field(record, c->MAC);
  append_field(record, c->IP);
  append_field(record, c->UDN);
  append_field(record, c->header_pattern1);
  append_field(record, c->header_pattern2);
  append_field(record, c->icon_url);
  append_field(record, c->icon_mime_type);
  append_number(record, "%03d", c->client_type);
  append_number(record, "%01d", c->access);
  append_number(record, "%03d", c->fix);
  append_field(record, c->view_name);
  return record;
}

// Reads exactly n bytes; false on a short read.
bool read_exact(upnp_file *file, char *buffer, int32_t n) noexcept {
  return upnp_file_read_fully(file, buffer, n) == n;
}

// Reads one field into a new heap text (null for an empty value); false
// when the file ends or is damaged here.
bool read_field(upnp_file *file, char **out) noexcept {
  *out = nullptr;
  char length[3];
  if (!read_exact(file, length, 3)) return false;
  int32_t n = 0;
  for (char digit : length) {
    if (digit < '0' || digit > '9') return false;
    n = n * 10 + (digit - '0');
  }
  char value[UPNP_CLIENT_FIELD_MAX + 2];
  if (!read_exact(file, value, n + 1) || value[n] != '\n') return false;
  value[n] = '\0';
  if (n == 0) return true;
  *out = upnp_strdup_impl(value);
  return true;
}

int32_t number_of(const char *text) noexcept { return text ? static_cast<int32_t>(strtol(text, nullptr, 10)) : 0; }

// Reads one whole record into a new client; null at the end or damage.
client_entry *read_record(upnp_file *file) noexcept {
  char *fields[UPNP_CLIENT_RECORD_FIELDS] = {};
  bool complete = true;
  for (char *&field : fields) {
    if (!read_field(file, &field)) {
      complete = false;
      break;
    }
  }
  client_entry *client = complete ? new_client() : nullptr;
  if (client) {
    client->friendly_name = fields[0];
    client->MAC = fields[1];
    client->IP = fields[2];
    client->UDN = fields[3];
    client->header_pattern1 = fields[4];
    client->header_pattern2 = fields[5];
    client->icon_url = fields[6];
    client->icon_mime_type = fields[7];
    client->client_type = number_of(fields[8]);
    client->access = number_of(fields[9]);
    client->fix = number_of(fields[10]);
    client->view_name = fields[11];
    free_text(fields[8]);
    free_text(fields[9]);
    free_text(fields[10]);
    return client;
  }
  for (char *&field : fields) free_text(field);
  return nullptr;
}

// ---- Printouts ----

upnp_string *append_text(upnp_string *text, const char *value) noexcept {
  if (has_text(value)) text = upnp_string_concat(text, value);
  return upnp_string_concat(text, "\n");
}

upnp_string *make_text(const char *value) noexcept { return upnp_string_create(value, 0); }

// ---- Walks used by several operations ----

// Sets the access flag of every client whose field (selected by member)
// equals value; returns their printout.
upnp_string *enable_where(char *client_entry::*member, bool mac, const char *value, int32_t access) noexcept {
  if (!value) return nullptr;
  upnp_string *changed = nullptr;
  {
    upnp_lock_guard guard(client_lock());
    for (client_entry *c = g_clients; c; c = c->next) {
      const char *field = c->*member;
      if (!(mac ? equal_mac(field, value) : equal_text(field, value))) continue;
      if (c->access == access) continue;
      c->access = access;
      upnp_string *printed = upnp_print_client(changed, c);
      if (printed) changed = printed;
    }
    if (changed) client_table_write();
  }
  return changed;
}

void forget_all() noexcept {
  upnp_lock_guard guard(client_lock());
  free_clients_locked();
  free_udns_locked();
  char path[1024];
  if (file_path(path, sizeof path, "")) upnp_file_delete(path);
}

// ---- The client check ----

// The parts of an alive message the check needs.
struct alive_parts {
  char url[UPNP_CLIENT_DESCRIPTION_URL_MAX + 1];
  char host[k_host_max + 1];
  char UDN[UPNP_CLIENT_UDN_MAX + 1];
};

// Finds the description URL, its host and the UDN; false when one is
// missing or the device is a remote-UI client's embedded device.
bool parse_alive(const char *message, alive_parts *parts) noexcept {
  memset(parts, 0, sizeof *parts);
  const char *http = upnp_istrstr(message, "http://");
  if (!http) return false;
  size_t n = 0;
  while (n < UPNP_CLIENT_DESCRIPTION_URL_MAX && static_cast<unsigned char>(http[n]) >= '!') ++n;
  memcpy(parts->url, http, n);
  const char *host = parts->url + 7;
  size_t h = 0;
  while (h < k_host_max && host[h] && host[h] != ':' && host[h] != '/') ++h;
  memcpy(parts->host, host, h);

  const char *usn = upnp_istrstr(message, "USN:");
  if (!usn) return false;
  const char *uuid = upnp_istrstr(usn, "uuid:");
  if (!uuid) return false;
  size_t u = 0;
  while (u < 10 && static_cast<unsigned char>(uuid[u]) >= '!') ++u;
  while (u < UPNP_CLIENT_UDN_MAX && static_cast<unsigned char>(uuid[u]) >= '!' && uuid[u] != ':') ++u;
  memcpy(parts->UDN, uuid, u);
  if (u <= 5) return false;
  return strstr(parts->UDN, "RemoteUI-Client-Embedded-Device") == nullptr;
}

// A connect bounded by a short time-out, so that a device that does not
// answer ends its check quickly instead of holding a check slot for the
// HTTP client's long time-out.
bool device_reachable(const char *host, int port) noexcept {
  int s = upnp_socket_create_tcp();
  if (s < 0) return false;
  bool reachable = upnp_socket_connect_timeout(s, host, port, UPNP_CLIENT_CHECK_CONNECT_TIMEOUT_MS) == 0;
  close(s);
  return reachable;
}

// The description check of one alive message.
void check_client(const char *message, const char *sender) noexcept {
  alive_parts parts;
  if (!parse_alive(message, &parts)) return;
  if (strcmp(parts.host, sender) != 0) {
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_CLIENT_DB:alive message from %s names description at %s, ignored", sender, parts.url);
    return;
  }
  char url[UPNP_CLIENT_DESCRIPTION_URL_MAX + 32];
  const int port = upnp_client_own_description_url(parts.url, sender, url, sizeof url);
  if (!port) {
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_CLIENT_DB:alive message from %s with unusable description URL %s, ignored", sender,
             parts.url);
    return;
  }
  const upnp_client_table_hooks h = hooks();
  char mac[UPNP_MAC_TEXT_SIZE];
  if (!mac_lookup(h, sender, mac) || !mac[0]) return;
  {
    upnp_lock_guard guard(client_lock());
    if (udn_known_locked(parts.UDN)) return;
    remember_udn_locked(parts.UDN);
  }
  if (!device_reachable(sender, port)) {
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_PROBLEM, "[Problem] - LOG_CLIENT_DB:device %s at %s:%d not reachable",
             parts.UDN, sender, port);
    return;
  }

  char *friendly_name = nullptr, *H2 = nullptr, *HH = nullptr, *icon_url = nullptr, *icon_mime = nullptr;
  int type = -1;
  int fix = 0;
  const int fetched =
      h.check_description
          ? h.check_description(url, &friendly_name, &H2, &HH, &icon_url, &icon_mime, &type, &fix)
          : upnp_client_db_check_device_description(url, &friendly_name, &H2, &HH, &icon_url, &icon_mime, &type,
                                                    &fix);
  if (fetched && type >= 0) {
    char *view = profile_view(h, type);
    upnp_lock_guard guard(client_lock());
    client_entry *c = g_clients;
    while (c && !equal_text(c->IP, sender)) c = c->next;
    const bool created = c == nullptr;
    if (created) {
      c = new_client();
      if (c) {
        c->access = auto_enable();
        c->IP = copy_text(sender);
        c->active = 1;
        if (!push_client_locked(c)) {
          client_table_free(c);
          c = nullptr;
        }
      }
    }
    if (c) {
      take_text(c->friendly_name, friendly_name);
      take_text(c->header_pattern1, H2);
      take_text(c->header_pattern2, HH);
      take_text(c->icon_url, icon_url);
      take_text(c->icon_mime_type, icon_mime);
      friendly_name = H2 = HH = icon_url = icon_mime = nullptr;
      set_text(c->MAC, mac);
      set_text(c->UDN, parts.UDN);
      c->client_type = type;
      c->fix = fix;
      take_text(c->view_name, view);
      view = nullptr;
      UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_INFO, "LOG_CLIENT_DB:%s client %s (%s) type %d from its description",
               created ? "new" : "updated", sender, parts.UDN, type);
      client_table_write();
    }
    free_text(view);
  }
  free_text(friendly_name);
  free_text(H2);
  free_text(HH);
  free_text(icon_url);
  free_text(icon_mime);
}

}  // namespace

// Checks that the description URL names the sender itself ("http://",
// the sender's address, an optional port, a path) and rebuilds it from the
// sender's address, so that the fetch cannot be aimed at a third host
// through a LOCATION that names one. Returns the port, or 0 when the URL
// names another host or is malformed.
int upnp_client_own_description_url(const char *url, const char *sender, char *rebuilt, size_t size) noexcept {
  struct in_addr address;
  if (!has_text(sender) || inet_pton(AF_INET, sender, &address) != 1) return 0;
  if (upnp_istrstr(url, "http://") != url) return 0;
  const char *authority = url + 7;
  const char *slash = strchr(authority, '/');
  if (!slash) return 0;
  const size_t sender_length = strlen(sender);
  if (strncmp(authority, sender, sender_length) != 0) return 0;
  const char *after = authority + sender_length;
  int port = 80;
  if (*after == ':') {
    port = 0;
    const char *p = after + 1;
    if (p == slash) return 0;
    for (; p < slash; ++p) {
      if (*p < '0' || *p > '9') return 0;
      port = port * 10 + (*p - '0');
      if (port > 65535) return 0;
    }
    if (port == 0) return 0;
  } else if (after != slash) {
    return 0;
  }
  int n = snprintf(rebuilt, size, "http://%s:%d%s", sender, port, slash);
  return n > 0 && static_cast<size_t>(n) < size ? port : 0;
}

// ---- Lifecycle ----

void upnp_client_table_set_hooks(const upnp_client_table_hooks *new_hooks) noexcept {
  g_hooks = new_hooks ? *new_hooks : upnp_client_table_hooks{};
}

void upnp_client_db_release_seen_clients() noexcept {
  for (int i = 0; i < k_exit_polls && g_running_checks.load() > 0; ++i) Sleep(10);
  upnp_lock_guard guard(client_lock());
  free_clients_locked();
  free_udns_locked();
}

void client_table_free(client_entry *client) noexcept {
  if (!client) return;
  free_text(client->IP);
  free_text(client->header_pattern1);
  free_text(client->header_pattern2);
  free_text(client->friendly_name);
  free_text(client->MAC);
  free_text(client->icon_url);
  free_text(client->icon_mime_type);
  free_text(client->UDN);
  free_text(client->view_name);
  upnp_free_impl(client);
}

int client_table_read() noexcept {
  upnp_lock_guard guard(client_lock());
  free_clients_locked();
  char path[1024];
  if (!file_path(path, sizeof path, "")) return 0;
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return 0;
  int count = 0;
  bool more = true;
  while (count < UPNP_CLIENT_FILE_MAX_RECORDS) {
    client_entry *client = read_record(file);
    if (!client) {
      more = false;
      break;
    }
    // Never refused: the list is empty here and holds as many as the file.
    static_assert(UPNP_CLIENT_MAX_CLIENTS >= UPNP_CLIENT_FILE_MAX_RECORDS, "the list must hold the file");
    push_client_locked(client);
    ++count;
  }
  // The file is kept as it is: the clients read so far are good, and the
  // next change rewrites it with what the list holds.
  char probe;
  if (more && upnp_file_read(file, &probe, 1) == 1)
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_CLIENT_DB:%s holds more than %d clients, the rest is ignored", path,
             UPNP_CLIENT_FILE_MAX_RECORDS);
  upnp_file_close(file);
  UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_INFO, "LOG_CLIENT_DB:%d clients read from %s", count, path);
  return count;
}

int client_table_write() noexcept {
  upnp_lock_guard guard(client_lock());
  char path[1024];
  if (!file_path(path, sizeof path, "")) return 0;
  std::string records;
  for (const client_entry *c = g_clients; c; c = c->next)
    if (worth_storing(c)) records += record_of(c);
  // The old file is replaced only by a complete new one, so a full disk or
  // a power cut while writing never loses the stored clients.
  if (upnp_file_replace(path, records.data(), records.size()) != 0) {
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_ERROR, "[Error] - LOG_CLIENT_DB:cannot write %s", path);
    return 0;
  }
  return 1;
}

void reset_clients() noexcept { forget_all(); }

void clear_clients() noexcept { forget_all(); }

// ---- Requests and announcements ----

int upnp_client_db_add_by_ip(const char *IP, const char *header) noexcept {
  if (!has_text(IP) || !has_text(header)) return 0;
  const upnp_client_table_hooks h = hooks();
  bool remembered = false;
  int32_t result = 0;
  {
    upnp_lock_guard guard(client_lock());
    for (client_entry *c = g_clients; c; c = c->next) {
      if (!c->active || !equal_text(c->IP, IP)) continue;
      if (c->fix == CLIENT_FIX_TYPE) return c->client_type;
      if (c->fix == CLIENT_FIX_PC) {
        remembered = true;
        result = c->client_type;
        if (patterns_hit(c, header)) return result;
      } else if (c->fix == CLIENT_FIX_NONE) {
        header_match match;
        match.run(header);
        if (match.matched && match.type != c->client_type) {
          take_text(c->friendly_name, match.model_name);
          take_text(c->header_pattern1, match.pattern1);
          take_text(c->header_pattern2, match.pattern2);
          match.model_name = match.pattern1 = match.pattern2 = nullptr;
          c->client_type = match.type;
          c->fix = match.fix;
          client_table_write();
          return c->client_type;
        }
        if (!remembered) {
          remembered = true;
          result = c->client_type;
        }
      }
    }
  }
  if (remembered && result > 0) return result;

  char mac[UPNP_MAC_TEXT_SIZE];
  if (!mac_lookup(h, IP, mac) || !mac[0]) {
    header_match match;
    match.run(header);
    return match.matched ? match.type : 1;
  }

  {
    upnp_lock_guard guard(client_lock());
    bool due = false;
    bool answered = false;
    for (client_entry *c = g_clients; c && !answered; c = c->next) {
      if (!equal_mac(c->MAC, mac)) continue;
      if (!equal_text(c->IP, IP)) {
        set_text(c->IP, IP);
        due = true;
      }
      c->active = 1;
      if (c->fix == CLIENT_FIX_TYPE) {
        result = c->client_type;
        answered = true;
      } else if (c->fix == CLIENT_FIX_PC) {
        remembered = true;
        result = c->client_type;
        answered = patterns_hit(c, header);
      }
    }
    if (answered || (remembered && result > 0)) {
      if (due) client_table_write();
      return result;
    }
    if (due) client_table_write();
  }

  header_match match;
  match.run(header);
  if (!match.matched) match.run("DLNADOC/1.50");
  UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_DEBUG,
           "LOG_CLIENT_DB:no entry found in known clients list for ip=%s, mac=%s creating new entry", IP, mac);
  const int32_t type = match.matched ? match.type : 1;
  char *view = profile_view(h, type);
  client_entry *c = new_client();
  if (!c) {
    free_text(view);
    return type;
  }
  c->access = auto_enable();
  c->MAC = copy_text(mac);
  c->IP = copy_text(IP);
  c->friendly_name = match.model_name;
  c->header_pattern1 = match.pattern1;
  c->header_pattern2 = match.pattern2;
  match.model_name = match.pattern1 = match.pattern2 = nullptr;
  c->active = 1;
  c->client_type = type;
  c->fix = match.matched ? match.fix : CLIENT_FIX_NONE;
  c->view_name = view;
  upnp_lock_guard guard(client_lock());
  bool file_due = false;
  if (!push_client_locked(c, &file_due)) {
    client_table_free(c);
    return type;
  }
  // A client that needs nothing remembered leaves the file as it is; a
  // stream of new senders would otherwise rewrite it for each.
  if (file_due) client_table_write();
  return type;
}

int upnp_client_db_add_by_ssdp_alive(const char *message, const char *sender_IP) noexcept {
  if (!has_text(message) || !has_text(sender_IP)) return 0;
  // Each check may wait on a device; their number is bounded so that a
  // flood of announcements cannot start threads without end.
  if (g_running_checks.fetch_add(1) >= UPNP_CLIENT_MAX_CHECKS) {
    --g_running_checks;
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_DEBUG, "LOG_CLIENT_DB:all client checks busy, alive message from %s skipped",
             sender_IP);
    return 0;
  }
  auto *argument = static_cast<check_argument *>(upnp_calloc_impl(1, sizeof(check_argument)));
  if (!argument) {
    --g_running_checks;
    return 0;
  }
  snprintf(argument->sender, sizeof argument->sender, "%s", sender_IP);
  snprintf(argument->message, sizeof argument->message, "%s", message);
  if (upnp_start_thread(upnp_client_db_check_client, argument, 5) == 0) {
    upnp_free_impl(argument);
    --g_running_checks;
    return 0;
  }
  return 1;
}

void *upnp_client_db_check_client(void *argument) {
  upnp_init_thread("upnp_client_db_check_client");
  auto *check = static_cast<check_argument *>(argument);
  if (check) {
    check_client(check->message, check->sender);
    upnp_free_impl(check);
  }
  --g_running_checks;
  upnp_end_thread();
}

int upnp_client_table_running_checks() noexcept { return g_running_checks.load(); }

// ---- Queries ----

int upnp_client_db_access_allowed(const char *IP) noexcept {
  if (IP) {
    upnp_lock_guard guard(client_lock());
    for (const client_entry *c = g_clients; c; c = c->next)
      if (equal_text(c->IP, IP)) return c->access;
  }
  return auto_enable();
}

int upnp_client_db_have_netgear_rtp_client() noexcept {
  upnp_lock_guard guard(client_lock());
  for (const client_entry *c = g_clients; c; c = c->next)
    if (c->client_type == UPNP_CLIENT_TYPE_NETGEAR_RTP) return 1;
  return 0;
}

char *upnp_client_get_friendlyname(int32_t type) noexcept {
  upnp_lock_guard guard(client_lock());
  for (const client_entry *c = g_clients; c; c = c->next)
    if (c->client_type == type && has_text(c->friendly_name)) return copy_text(c->friendly_name);
  return nullptr;
}

char *upnp_client_db_seen_client_view(unsigned int type) noexcept {
  upnp_lock_guard guard(client_lock());
  for (const client_entry *c = g_clients; c; c = c->next)
    if (static_cast<unsigned int>(c->client_type) == type) return copy_text(c->view_name);
  return nullptr;
}

upnp_string *upnp_print_client(upnp_string *text, const client_entry *client) noexcept {
  if (!client) return text;
  upnp_string *out = upnp_string_sprintf(text, "%d\n", static_cast<int>(client->client_type));
  if (!out) return text;
  out = append_text(out, client->MAC);
  out = append_text(out, client->IP);
  out = append_text(out, client->UDN);
  upnp_string *grown = upnp_string_sprintf(out, "%d\n", static_cast<int>(client->access));
  if (grown) out = grown;
  out = append_text(out, client->friendly_name);
  out = append_text(out, client->icon_url);
  out = append_text(out, client->icon_mime_type);
  const upnp_client_table_hooks h = hooks();
  out = append_text(out, has_text(client->view_name) ? client->view_name : tree_view_name(h));
  return upnp_string_concat(out, "##########\n");
}

upnp_string *upnp_get_connected_client_list() noexcept {
  upnp_lock_guard guard(client_lock());
  upnp_string *list = nullptr;
  for (const client_entry *c = g_clients; c; c = c->next) {
    upnp_string *printed = upnp_print_client(list, c);
    if (printed) list = printed;
  }
  return list;
}

int upnp_client_table_count() noexcept {
  upnp_lock_guard guard(client_lock());
  int count = 0;
  for (const client_entry *c = g_clients; c; c = c->next) ++count;
  return count;
}

int upnp_client_table_udn_count() noexcept {
  upnp_lock_guard guard(client_lock());
  return g_udn_count;
}

// ---- Changes through the RPC interface ----

upnp_string *upnp_client_enable_by_ip(const char *IP, int32_t access) noexcept {
  return enable_where(&client_entry::IP, false, IP, access);
}

upnp_string *upnp_client_enable_by_mac(const char *MAC, int32_t access) noexcept {
  return enable_where(&client_entry::MAC, true, MAC, access);
}

upnp_string *upnp_client_enable_by_udn(const char *UDN, int32_t access) noexcept {
  return enable_where(&client_entry::UDN, false, UDN, access);
}

upnp_string *upnp_client_enable_by_friendlyname(const char *name, int32_t access) noexcept {
  return enable_where(&client_entry::friendly_name, false, name, access);
}

upnp_string *upnp_client_add(const char *MAC, int32_t type, int32_t access, const char *view_name) noexcept {
  if (!MAC || strlen(MAC) != 17 || MAC[2] != ':' || MAC[5] != ':' || MAC[8] != ':' || MAC[11] != ':' ||
      MAC[14] != ':')
    return make_text("invalid MAC address");
  const upnp_client_table_hooks h = hooks();
  // The profile values are fetched before the lock: the profiles need no
  // lock, and a failed allocation leaves the list as it was.
  char *HH = profile_value_or_empty(type, "HH:");
  char *H2 = profile_value_or_empty(type, "H2:");
  char *name = profile_value_or_empty(type, "NA:");
  char *view = profile_view(h, type);
  const char *tree_view = tree_view_name(h);

  upnp_lock_guard guard(client_lock());
  client_entry *c = g_clients;
  while (c && !equal_mac(c->MAC, MAC)) c = c->next;
  bool changed = false;
  bool full = false;
  if (c) {
    if (c->access != access) {
      c->access = access;
      changed = true;
    }
    if (c->client_type != type) {
      c->client_type = type;
      c->fix = CLIENT_FIX_TYPE;
      take_text(c->header_pattern1, HH);
      take_text(c->header_pattern2, H2);
      take_text(c->friendly_name, name);
      take_text(c->view_name, view);
      HH = H2 = name = view = nullptr;
      changed = true;
    } else if (view_name && !equal_text(c->view_name, view_name)) {
      if (equal_text(view_name, tree_view)) {
        changed = changed || c->view_name != nullptr;
        free_text(c->view_name);
      } else {
        set_text(c->view_name, view_name);
        changed = true;
      }
    }
  } else {
    c = new_client();
    if (c) {
      c->MAC = copy_text(MAC);
      c->access = access;
      c->fix = CLIENT_FIX_TYPE;
      c->client_type = type;
      c->header_pattern1 = HH;
      c->header_pattern2 = H2;
      c->friendly_name = name;
      HH = H2 = name = nullptr;
      if (push_client_locked(c)) {
        changed = true;
      } else {
        client_table_free(c);
        c = nullptr;
        full = true;
      }
    }
  }
  free_text(HH);
  free_text(H2);
  free_text(name);
  free_text(view);
  if (full) return make_text("client list full");
  if (!c) return nullptr;
  upnp_string *printed = upnp_print_client(nullptr, c);
  if (changed) client_table_write();
  return printed;
}

upnp_string *upnp_client_delete(const char *MAC) noexcept {
  if (!MAC) return nullptr;
  upnp_lock_guard guard(client_lock());
  for (client_entry **link = &g_clients; *link; link = &(*link)->next) {
    if (!equal_mac((*link)->MAC, MAC)) continue;
    client_entry *gone = *link;
    *link = gone->next;
    client_table_free(gone);
    client_table_write();
    return make_text("deleted!");
  }
  return make_text("not found!");
}
