#include "upnp_varnel_common.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <string>

#include "db_object.h"
#include "http_client.h"
#include "http_response.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_server.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

// The waiting commands, oldest first, and whether the sender runs; all
// under g_command_lock. While g_sending, the front entry is the command
// being sent: it leaves when its answer came, and is never coalesced with.
std::mutex g_command_lock;
// Beyond the bound: the one being sent, and the one pause or unpause.
char g_waiting[VARNEL_COMMANDS_MAX + 2][64];
int32_t g_waiting_count = 0;
bool g_sending = false;
bool g_sender_runs = false;

bool is_pause_word(const char *url_word) {
  return strcmp(url_word, "pause") == 0 || strcmp(url_word, "unpause") == 0;
}

// The word of a command URL: the part after "/rpc/".
const char *word_of(const char *url) {
  const char *at = strstr(url, "/rpc/");
  return at ? at + 5 : url;
}

void remove_waiting(int32_t index) {
  for (int32_t i = index; i + 1 < g_waiting_count; ++i) memcpy(g_waiting[i], g_waiting[i + 1], sizeof g_waiting[i]);
  --g_waiting_count;
}

char *heap_copy(const std::string &text) { return upnp_strdup_impl(text.c_str()); }

// The part of res after its last '/', or after its last '\' when it has no
// '/'; null when it has neither.
const char *file_name_of(const char *res) {
  const char *slash = strrchr(res, '/');
  if (!slash) slash = strrchr(res, '\\');
  return slash ? slash + 1 : nullptr;
}

bool make_folder(const std::string &path) {
  return upnp_ini_file_make_folder(path.c_str()) == 0;
}

void send_command(const char *word) {
  int32_t port = upnp_ini_file_getInt(UPNP_INI_VARNELRPCPORT);
  if (port <= 0 || port > 65535) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "varnel command %s not sent: no RPC port (%d)", word,
             static_cast<int>(port));
    return;
  }
  if (upnp_server_serves_port(port)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "varnel command %s not sent: RPC port %d is this server's own", word,
             static_cast<int>(port));
    return;
  }
  char url[64];
  snprintf(url, sizeof url, "http://127.0.0.1:%d/rpc/%s", static_cast<int>(port), word);
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(g_command_lock);
    // The first waiting command (index 0) may be the one being sent; only
    // the others are coalesced with.
    const int32_t first = g_sending ? 1 : 0;
    if (is_pause_word(word)) {
      // Only the last of pause and unpause counts.
      for (int32_t i = g_waiting_count - 1; i >= first; --i)
        if (is_pause_word(word_of(g_waiting[i]))) remove_waiting(i);
    } else {
      // The same command already waits: once is enough.
      for (int32_t i = first; i < g_waiting_count; ++i)
        if (strcmp(g_waiting[i], url) == 0) return;
    }
    // A pause or unpause is never dropped (at most one of them waits): the
    // service must not stay paused.
    if (g_waiting_count >= VARNEL_COMMANDS_MAX + (g_sending ? 1 : 0) + (is_pause_word(word) ? 1 : 0)) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "varnel command %s dropped: %d commands still waiting for the service",
               word, static_cast<int>(VARNEL_COMMANDS_MAX));
      return;
    }
    snprintf(g_waiting[g_waiting_count++], sizeof g_waiting[0], "%s", url);
    if (!g_sender_runs) g_sender_runs = start = true;
  }
  if (start && upnp_start_thread(http_get_async_thread, nullptr, 0) == 0) {
    std::lock_guard<std::mutex> guard(g_command_lock);
    g_sender_runs = false;
    g_waiting_count = 0;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "varnel command %s not sent: no thread", word);
  }
}

}  // namespace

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
  if (path.size() > static_cast<size_t>(VARNEL_PATH_MAX)) return nullptr;
  // One level at a time from the setting's own folder, so that a chain is
  // made only where the settings store allows one (inside the data folder).
  if (!make_folder(root) || !make_folder(folder) || !make_folder(subfolder)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_varnel_build_res cannot create %s", subfolder.c_str());
    return nullptr;
  }
  return heap_copy(path);
}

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

char upnp_varnel_group_switch(const char *switch_text, const char *key) noexcept {
  if (!switch_text || !key) return '0';
  std::string needle = std::string(key) + '=';
  const char *at = strstr(switch_text, needle.c_str());
  if (!at || !at[needle.size()]) return '0';
  return at[needle.size()];
}

void get_transcoding_targets(const char *switch_text, uString2 *out) noexcept {
  if (!out) return;
  upnp_varnel_for_each_group_target([&](const std::string &key, const std::string &name) {
    const char on = upnp_varnel_group_switch(switch_text, key.c_str());
    for (const transcode_target *t = g_transcode_targets; t; t = t->next) {
      if (!t->name || name != t->name) continue;
      const char *mime = t->mime ? t->mime : "";
      const cgi_prog *prog = nullptr;
      for (int32_t i = 0; i < g_installedCGIPROGS && !prog; ++i)
        if (cgi_progs[i].to && strcmp(cgi_progs[i].to, mime) == 0) prog = &cgi_progs[i];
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
    return true;
  });
}

const char *const VARNEL_FORWARDED_NAME = "X-Zavrel-Forwarded";
const char *const VARNEL_FORWARDED_HEADER = "X-Zavrel-Forwarded: media server\r\n";

bool upnp_varnel_forwarded(const char *request_header) noexcept {
  char value[64];
  return request_header && HTTP_get_header_value(request_header, VARNEL_FORWARDED_NAME, value, sizeof value);
}

void upnp_varnel_log_clear() noexcept { send_command("log_clear"); }

void upnp_varnel_notify_db_update(int32_t flag) noexcept { send_command(flag ? "pause" : "unpause"); }

void upnp_varnel_notify_param_change() noexcept { send_command("reload"); }

void *http_get_async_thread(void *) {
  upnp_init_thread("http_get_async_thread");
  for (;;) {
    char url[64];
    {
      std::lock_guard<std::mutex> guard(g_command_lock);
      if (g_sending) remove_waiting(0);
      g_sending = g_waiting_count > 0;
      if (!g_sending) {
        g_sender_runs = false;
        break;
      }
      memcpy(url, g_waiting[0], sizeof url);
    }
    upnp_string *answer = HTTP_get_with_headers(url, VARNEL_COMMAND_TIMEOUT_MS, VARNEL_FORWARDED_HEADER);
    upnp_string_free(answer);
  }
  upnp_end_thread();
}

int32_t upnp_varnel_commands_in_flight() noexcept {
  std::lock_guard<std::mutex> guard(g_command_lock);
  return g_waiting_count;
}

bool upnp_varnel_command_sender_runs() noexcept {
  std::lock_guard<std::mutex> guard(g_command_lock);
  return g_sender_runs;
}
