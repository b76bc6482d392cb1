/*
 * Names the output files of background transcoding, renders the target table as text and sends
 * one-word commands to the service over HTTP on the local host. An output path has the form
 * root/profile,target/two digits/id-name; one function builds it and makes its folders, another
 * reads the profile back out, so the two must change together. Each command gets its own thread,
 * and tickets guarded by one mutex make these threads send one at a time in the order of the
 * calls. An atomic counter bounds how many may wait. Callers do not wait for the answer and get no
 * result.
 */
#include "upnp_varnel_common.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <string>

#include "db_object.h"
#include "http_client.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

std::atomic<int32_t> g_commands_in_flight{0};

// Commands reach the service in the order they were given (a "pause" that
// overtook its "unpause" would leave the service paused): each takes a
// ticket and its thread sends only when the ticket comes up.
std::mutex g_order_lock;
std::condition_variable g_order_turn;
// The number the next started thread gets, and below it the number whose turn it is. Both change
// only under g_order_lock; when they are equal, no command is queued.
uint32_t g_next_ticket = 0;
uint32_t g_ticket_served = 0;

struct varnel_command {
  uint32_t ticket;
  char url[64];
};

char *heap_copy(const std::string &text) { return upnp_strdup_impl(text.c_str()); }

// The part of res after its last '/', or after its last '\' when it has no
// '/'; null when it has neither.
const char *file_name_of(const char *res) {
  const char *slash = strrchr(res, '/');
  if (!slash) slash = strrchr(res, '\\');
  return slash ? slash + 1 : nullptr;
}

bool make_folder(const std::string &path) {
  return upnp_file_exists(path.c_str()) || upnp_file_create_path(path.c_str()) == 0;
}

void send_command(const char *word) {
  int32_t port = upnp_ini_file_getInt(UPNP_INI_VARNELRPCPORT);
  if (port <= 0 || port > 65535) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "varnel command %s not sent: no RPC port (%d)", word,
             static_cast<int>(port));
    return;
  }
  // Taken before the thread exists, so that a burst of commands cannot get
  // past the bound between the check and the threads' start.
  if (g_commands_in_flight.fetch_add(1) >= VARNEL_COMMANDS_MAX) {
    g_commands_in_flight.fetch_sub(1);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "varnel command %s dropped: %d commands still waiting for the service",
             word, static_cast<int>(VARNEL_COMMANDS_MAX));
    return;
  }
  auto *command = static_cast<varnel_command *>(upnp_malloc_impl(sizeof(varnel_command)));
  if (!command) {
    g_commands_in_flight.fetch_sub(1);
    return;
  }
  snprintf(command->url, sizeof command->url, "http://127.0.0.1:%d/rpc/%s", static_cast<int>(port), word);
  // Held across the thread's start: two callers cannot draw the same ticket, and the new thread
  // cannot pass its wait until the numbering below is settled.
  std::lock_guard<std::mutex> guard(g_order_lock);
  command->ticket = g_next_ticket;
  if (upnp_start_thread(http_get_async_thread, command, 0) == 0) {
    upnp_free_impl(command);
    g_commands_in_flight.fetch_sub(1);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "varnel command %s not sent: no thread", word);
    return;
  }
  // Counted only once the thread runs. A ticket used up by a failed start would never be served,
  // and every later command would wait behind it.
  ++g_next_ticket;
}

}  // namespace

// With id 1234507, res "/music/a.wav", profile "P", target "t" and extension "mp3" the result is
// root/P,t/07/001234507-a.mp3. A name such as "a.flac" keeps its ending, and a name without a dot
// gets none. The caller owns the returned text; the folders exist afterwards, the file itself is
// not created.
char *upnp_varnel_build_res(const db_object *object, const char *target, const char *profile,
                            const char *extension) noexcept {
  if (!object || !target) return nullptr;
  const char *root = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
  if (!root || !*root) return nullptr;
  const char *res = db_object_get_prop(object, DB_PROP_RES);
  if (!res) return nullptr;
  const char *name = file_name_of(res);
  if (!name) return nullptr;
  const uint32_t id = static_cast<uint32_t>(db_object_get_numprop(object, DB_PROP_ID, 0));

  std::string folder = std::string(root) + '/' + (profile ? profile : "") + ',' + target;
  char numbers[32];
  snprintf(numbers, sizeof numbers, "/%02u", static_cast<unsigned>(id % 100));
  std::string subfolder = folder + numbers;
  snprintf(numbers, sizeof numbers, "/%09u-", static_cast<unsigned>(id));
  std::string path = subfolder + numbers + name;
  // A short extension (at most three characters after the last dot of the
  // whole text) is the source's and gives way to the target's.
  size_t dot = path.rfind('.');
  if (extension && dot != std::string::npos && path.size() - dot < 5) path = path.substr(0, dot) + '.' + extension;
  // Checked before the folders are made, so a refused path leaves nothing on disk.
  if (path.size() > static_cast<size_t>(VARNEL_PATH_MAX)) return nullptr;
  if (!make_folder(folder) || !make_folder(subfolder)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_varnel_build_res cannot create %s", subfolder.c_str());
    return nullptr;
  }
  return heap_copy(path);
}

// Takes the text between the root and the first comma: root/P,t/07/001234507-a.mp3 gives "P". A
// path built without a profile has its comma right after the root and gives null, as does a
// profile longer than VARNEL_PROFILE_MAX. The caller owns the result.
char *upnp_varnel_get_dlna_profile(const char *path) noexcept {
  const char *root = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
  if (!path || !root || !*root) return nullptr;
  const char *at = strstr(path, root);
  if (!at) return nullptr;
  at += strlen(root);
  if (*at == '/') ++at;
  const char *comma = strchr(at, ',');
  if (!comma || comma == at || comma - at > VARNEL_PROFILE_MAX) return nullptr;
  return heap_copy(std::string(at, static_cast<size_t>(comma - at)));
}

// Returns the single character after "key=": for "a=1+b=0" and key "a" that is '1'. A missing
// text, key or value counts as switched off.
char upnp_varnel_group_switch(const char *switch_text, const char *key) noexcept {
  if (!switch_text || !key) return '0';
  std::string needle = std::string(key) + '=';
  const char *at = strstr(switch_text, needle.c_str());
  if (!at || !at[needle.size()]) return '0';
  return at[needle.size()];
}

// Walks groups of the form "a=x,y+b=z" and appends to *out, without clearing it, one record for
// each target whose name is listed. Names unknown to the target table are passed over.
void get_transcoding_targets(const char *switch_text, uString2 *out) noexcept {
  if (!out) return;
  std::string groups(g_bg_transcoding_group, strnlen(g_bg_transcoding_group, BG_TRANSCODING_GROUP_MAX));
  size_t begin = 0;
  while (begin <= groups.size()) {
    size_t end = groups.find('+', begin);
    if (end == std::string::npos) end = groups.size();
    std::string group = groups.substr(begin, end - begin);
    begin = end + 1;
    size_t equals = group.find('=');
    // A group without "=" ends the whole table.
    if (equals == std::string::npos) break;
    const std::string key = group.substr(0, equals);
    const std::string names = group.substr(equals + 1);
    const char on = upnp_varnel_group_switch(switch_text, key.c_str());
    size_t name_begin = 0;
    while (name_begin <= names.size()) {
      size_t name_end = names.find(',', name_begin);
      if (name_end == std::string::npos) name_end = names.size();
      const std::string name = names.substr(name_begin, name_end - name_begin);
      name_begin = name_end + 1;
      for (const transcode_target *t = g_transcode_targets; t; t = t->next) {
        if (!t->name || name != t->name) continue;
        const char *mime = t->mime ? t->mime : "";
        const cgi_prog *prog = nullptr;
        // The first installed program that produces the target's MIME type wins.
        for (int32_t i = 0; i < g_installedCGIPROGS && !prog; ++i)
          if (cgi_progs[i].to && strcmp(cgi_progs[i].to, mime) == 0) prog = &cgi_progs[i];
        // The group's switch and the program flag stand side by side: "a=10|" is group a switched
        // on with no program installed for the target.
        std::string record = key + '=' + on;
        if (prog)
          record += std::string("1|") + (prog->from ? prog->from : "") + '|' + prog->to + '|' +
                    (prog->desc_name ? prog->desc_name : "") + '|' + (prog->params ? prog->params : "");
        else
          record += std::string("0||") + mime + '|';
        char size[32];
        snprintf(size, sizeof size, "|%d|%d+", static_cast<int>(t->width), static_cast<int>(t->height));
        record += size;
        uString2_append_cstr(out, record.c_str());
      }
    }
    if (end == groups.size()) break;
  }
}

void upnp_varnel_log_clear() noexcept { send_command("log_clear"); }

// A nonzero flag pauses the service, zero lets it go on.
void upnp_varnel_notify_db_update(int32_t flag) noexcept { send_command(flag ? "pause" : "unpause"); }

void upnp_varnel_notify_param_change() noexcept { send_command("reload"); }

void *http_get_async_thread(void *argument) {
  upnp_init_thread("http_get_async_thread");
  auto *command = static_cast<varnel_command *>(argument);
  {
    std::unique_lock<std::mutex> lock(g_order_lock);
    // Tests for equality, so the order also holds when the 32-bit numbers wrap around to 0.
    g_order_turn.wait(lock, [&] { return g_ticket_served == command->ticket; });
  }
  // Sent without the lock, so new commands can queue meanwhile. The turn passes on only after the
  // answer or the timeout, whatever the outcome, so an unreachable service delays the queue but
  // does not stop it.
  upnp_string *answer = HTTP_get_with_timeout(command->url, VARNEL_COMMAND_TIMEOUT_MS);
  upnp_string_free(answer);
  upnp_free_impl(command);
  {
    std::lock_guard<std::mutex> guard(g_order_lock);
    ++g_ticket_served;
  }
  // All waiters share one condition and each waits for its own number; waking just one could wake
  // the wrong thread and leave the next in line asleep.
  g_order_turn.notify_all();
  g_commands_in_flight.fetch_sub(1);
  upnp_end_thread();
}

// Counts a command from before its thread starts until its turn has been passed on.
int32_t upnp_varnel_commands_in_flight() noexcept { return g_commands_in_flight.load(); }
