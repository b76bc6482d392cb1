#include "upnp_plugins.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "upnp_soap.h"
#include "upnp_fileio.h"
#include "upnp_ini_file.h"
#include "upnp_ini_file_server.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_plugins_int.h"
#include "upnp_thread.h"

namespace {

const char k_exec_key[] = "exec: ";
const char k_frequency_key[] = "launch frequently:";
const char k_change_key[] = "launch on change:";
const char k_plugin_marker[] = ".plugin";
const char k_masked[] = "*****";

// The run table marks a free entry with a number that is neither a setting
// key nor a descriptor's.
constexpr int32_t k_free_key = INT32_MIN;

// Longest plugin folder a caller can set.
constexpr size_t k_directory_max = 1023;

// Variables with fixed values that plugins ask for to tell the server apart.
struct special_variable {
  const char *name;
  const char *value;
};
const special_variable k_specials[] = {
    {"name", "ZavrelMediaServer"},
    {"version", "5.1.4"},
    {"builddate", "Apr  1 2010"},
    {"platform", "mipsel_gcc344_glibc239_eabi_softfloat_oem"},
    {"flavor", ""},
};

struct run_entry {
  int32_t key;  // a setting id, -(descriptor index + 1), or k_free_key
  time_t time;
};

// Read and written by the scanner thread only: descriptors, their count and
// the remembered times.
struct launcher_state {
  char slots[UPNP_PLUGIN_SLOTS][UPNP_PLUGIN_DESCRIPTOR_SIZE];
  int32_t count;
  bool read;
  run_entry table[UPNP_PLUGIN_RUN_TABLE_SIZE];
};
launcher_state g_state = {};
bool g_table_ready = false;

// Copied at install, before the scanner thread starts; read without a lock.
upnp_plugins_hooks g_hooks = {};

// The keystore path, or null while no online service is installed.
char *keystore_file_name() { return g_hooks.keystore_file_name ? g_hooks.keystore_file_name() : nullptr; }

// The force call comes from RPC and online-account threads; these words
// are shared with them under the mutex.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
time_t g_last_pass = 0;
bool g_forced = false;
char g_directory_override[k_directory_max + 1] = "";

bool ends_name(unsigned char c) { return c <= ' '; }
bool is_control(unsigned char c) { return c < ' '; }
bool is_marker(char c) { return c == '$' || c == '!' || c == '#'; }

int32_t to_integer(const std::string &text) {
  // Leading digits with an optional sign, as the settings store reads
  // numbers; no digits give 0.
  const char *p = text.c_str();
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9' && value < INT32_MAX; ++p) value = value * 10 + (*p - '0');
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(negative ? -value : value);
}

void reset_table() {
  for (run_entry &entry : g_state.table) {
    entry.key = k_free_key;
    entry.time = 0;
  }
  g_table_ready = true;
}

// The entry of key, or the first free one claimed for it; null when the
// table is full (nothing is remembered then).
run_entry *table_entry(int32_t key) {
  if (!g_table_ready) reset_table();
  if (key == k_free_key) return nullptr;
  for (run_entry &entry : g_state.table)
    if (entry.key == key) return &entry;
  for (run_entry &entry : g_state.table) {
    if (entry.key == k_free_key) {
      entry.key = key;
      entry.time = 0;
      return &entry;
    }
  }
  return nullptr;
}

// Returns the remembered time of key and clears it.
time_t table_take(int32_t key) {
  run_entry *entry = table_entry(key);
  if (!entry) return 0;
  time_t value = entry->time;
  entry->time = 0;
  return value;
}

void table_set(int32_t key, time_t value) {
  run_entry *entry = table_entry(key);
  if (entry) entry->time = value;
}

std::string plugins_directory() {
  {
    pthread_mutex_lock(&g_mutex);
    std::string override_dir = g_directory_override;
    pthread_mutex_unlock(&g_mutex);
    if (!override_dir.empty()) return override_dir;
  }
  const char *exe_dir = upnp_ini_file_get_EXE_Dir();
  std::string dir = exe_dir ? exe_dir : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  return dir + "/plugins";
}

upnp_plugins__value settings_lookup(const std::string &name, void *) {
  upnp_plugins__value value{false, false, std::string(), 0};
  int32_t key = upnp_setting_key_of_name(name.c_str());
  if (key >= 0) {
    const char *text = upnp_ini_file_getString(key);
    value.found = text != nullptr;
    value.text = text ? text : "";
    value.integer = upnp_ini_file_getInt(key);
    value.secret = key == upnp_setting_key(UPNP_SETTING_ACCESSPWD) ||
                   key == upnp_setting_key(UPNP_SETTING_ADSERVICEPASSWORD);
    return value;
  }
  if (name == "keystore") {
    char *path = keystore_file_name();
    if (path) {
      value.found = true;
      value.text = path;
      upnp_free_impl(path);
    }
  } else if (name == "inifile") {
    const char *path = getIniPath();
    value.found = path != nullptr;
    value.text = path ? path : "";
  } else {
    for (const special_variable &special : k_specials) {
      if (name == special.name) {
        value.found = true;
        value.text = special.value;
        break;
      }
    }
  }
  value.integer = to_integer(value.text);
  return value;
}

// Reads the descriptors of dir into the slots; false when dir cannot be read.
bool read_descriptors(const std::string &dir) {
  upnp_file_info info;
  if (upnp_file_stat(dir.c_str(), &info) != 0) return false;
  // Sorted, so that which nine of more descriptors are used does not
  // depend on the order in which the file system lists them.
  std::vector<std::string> paths;
  for (upnp_find_handle *find = upnp_file_find_first_file(dir.c_str()); find;
       find = upnp_file_find_next_file(find)) {
    if (!find->is_dir && find->name && strstr(find->name, k_plugin_marker))
      paths.push_back(find->full_path);
  }
  std::sort(paths.begin(), paths.end());
  g_state.count = 0;
  memset(g_state.slots, 0, sizeof g_state.slots);
  for (const std::string &path : paths) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:checking (once) for plugin %s", path.c_str());
    upnp_file *file = upnp_file_open_read(path.c_str());
    if (!file) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:%s not found", path.c_str());
      continue;
    }
    char *slot = g_state.slots[g_state.count];
    int32_t have = upnp_file_read_fully(file, slot, static_cast<int32_t>(UPNP_PLUGIN_DESCRIPTOR_SIZE) - 1);
    slot[have] = '\0';
    upnp_file_close(file);
    if (strstr(slot, k_exec_key)) {
      if (g_state.count + 1 < UPNP_PLUGIN_SLOTS) ++g_state.count;
    } else {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:no exec name given for %s", path.c_str());
      upnp_file_delete(path.c_str());
    }
  }
  // The slot past the kept ones may hold an unused descriptor; clear it so
  // that nothing reads it as a descriptor.
  if (g_state.count < UPNP_PLUGIN_SLOTS) g_state.slots[g_state.count][0] = '\0';
  return true;
}

// Runs the checks and the start of descriptor index.
void run_descriptor(int32_t index, time_t now, bool forced, const std::string &dir) {
  const char *text = g_state.slots[index];
  bool scheduled = false;
  int32_t period_key = k_free_key;

  upnp_plugins__period_kind kind;
  std::string name;
  int32_t minutes = 0;
  if (upnp_plugins__parse_key(text, k_frequency_key, true, &kind, &name, &minutes)) {
    int32_t period = 0;
    int32_t key = 0;
    if (kind == UPNP_PLUGINS_PERIOD_SETTING) {
      key = upnp_setting_key_of_name(name.c_str());
      if (key < 0) key = k_free_key;
      period = key == k_free_key ? 0 : upnp_ini_file_getInt(key);
    } else if (kind == UPNP_PLUGINS_PERIOD_NUMBER) {
      period = minutes;
      key = -(index + 1);
    }
    if (!forced && period < 1) return;
    time_t remembered = table_take(key);
    if (!forced) {
      time_t last_browse = upnp_soap_idle_time();
      if (last_browse != 0) {
        long idle = static_cast<long>((now - last_browse) / 60);
        if (idle > period) {
          // The remembered time stays cleared: the first pass after the
          // server is used again starts the plugin.
          UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "KVS idle for %d min, do not run plugin, %d min\n",
                   static_cast<int>(idle), static_cast<int>(period));
          return;
        }
      }
      if ((now - remembered) / 60 < period) {
        table_set(key, remembered);
        return;
      }
    }
    table_set(key, now);
    scheduled = true;
    period_key = key;
  }

  if (upnp_plugins__parse_key(text, k_change_key, false, &kind, &name, nullptr)) {
    if (kind != UPNP_PLUGINS_PERIOD_SETTING) return;
    int32_t key = upnp_setting_key_of_name(name.c_str());
    const char *value = key < 0 ? nullptr : upnp_ini_file_getString(key);
    if (!value || !*value) return;
    std::string path = value;
    const char *base = upnp_setting_string(UPNP_SETTING_CONTENTBASE);
    if (base && *base) path = std::string(base) + '/' + value;
    upnp_file_info info;
    if (upnp_file_stat(path.c_str(), &info) != 0) return;
    time_t modified = static_cast<time_t>(info.modification_time);
    time_t remembered = table_take(key);
    table_set(key, modified);
    if (!forced && !(remembered < modified)) return;
  }

  upnp_plugins__command command;
  upnp_plugins__build_result built =
      upnp_plugins__build_command(text, dir.c_str(), settings_lookup, nullptr, &command);
  if (built == UPNP_PLUGINS_TOO_LONG) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:parameters of plugin %s too long",
             command.program.c_str());
    return;
  }
  if (built != UPNP_PLUGINS_BUILT) return;

  const char *log_path = upnp_log_get_filename();
  if (log_path && upnp_log_enabled(LOG_PLUGIN)) {
    std::string addition = std::string(" -logfile \"") + log_path + "\"";
    if (command.log_text.size() + addition.size() < UPNP_PLUGIN_PARAMETER_SIZE) {
      command.argv.push_back("-logfile");
      command.argv.push_back(log_path);
      command.log_text += addition;
    }
  }

  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:call plugin: [%s] [%s]", command.program.c_str(),
           command.log_text.c_str());
  std::vector<char *> argv;
  argv.reserve(command.argv.size() + 1);
  for (std::string &argument : command.argv) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  int started = system_call_no_wait_argv(command.program.c_str(), argv.data());
  // The previous run still goes on: try again at the next pass.
  if (started == 1 && scheduled) table_set(period_key, 0);
}

}  // namespace

bool upnp_plugins__parse_key(const char *descriptor, const char *key, bool numbers_allowed,
                             upnp_plugins__period_kind *kind, std::string *name, int32_t *minutes) {
  *kind = UPNP_PLUGINS_PERIOD_NONE;
  name->clear();
  if (minutes) *minutes = 0;
  const char *at = descriptor && key ? strstr(descriptor, key) : nullptr;
  if (!at) return false;
  at += strlen(key);
  const char *marker = numbers_allowed ? strpbrk(at, "$!") : strchr(at, '$');
  if (!marker) return true;
  const char *p = marker + 1;
  if (*marker == '$') {
    const char *start = p;
    while (*p && !ends_name(static_cast<unsigned char>(*p))) ++p;
    name->assign(start, p);
    *kind = UPNP_PLUGINS_PERIOD_SETTING;
  } else {
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
      if (value < INT32_MAX) value = value * 10 + (*p - '0');
    if (minutes) *minutes = static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
    *kind = UPNP_PLUGINS_PERIOD_NUMBER;
  }
  return true;
}

upnp_plugins__build_result upnp_plugins__build_command(const char *descriptor, const char *plugins_dir,
                                                       upnp_plugins__lookup lookup, void *context,
                                                       upnp_plugins__command *command) {
  command->program.clear();
  command->argv.clear();
  command->log_text.clear();
  const char *exec = descriptor ? strstr(descriptor, k_exec_key) : nullptr;
  if (!exec) return UPNP_PLUGINS_NO_EXEC;
  const char *p = exec + strlen(k_exec_key);
  const char *name_start = p;
  while (*p && !ends_name(static_cast<unsigned char>(*p))) ++p;
  if (p == name_start) return UPNP_PLUGINS_NO_EXEC;
  command->program = std::string(plugins_dir ? plugins_dir : "") + '/' + std::string(name_start, p);
  command->argv.push_back(command->program);
  // The parameters start after one blank behind the name; a name that ends
  // the line has none.
  if (*p != ' ') return UPNP_PLUGINS_BUILT;
  ++p;

  std::string current;
  std::string current_log;
  bool open = false;
  auto finish = [&]() {
    if (!open) return;
    command->argv.push_back(current);
    if (!command->log_text.empty()) command->log_text += ' ';
    command->log_text += current_log;
    current.clear();
    current_log.clear();
    open = false;
  };

  while (*p && !is_control(static_cast<unsigned char>(*p))) {
    char c = *p;
    if (c == ' ') {
      finish();
      ++p;
    } else if (c == '"') {
      // A quoted part of the descriptor's own text keeps its blanks.
      open = true;
      current_log += c;
      ++p;
      while (*p && *p != '"' && !is_control(static_cast<unsigned char>(*p))) {
        current += *p;
        current_log += *p;
        ++p;
      }
      if (*p == '"') {
        current_log += '"';
        ++p;
      }
    } else if (is_marker(c)) {
      const char *start = ++p;
      while (*p && !ends_name(static_cast<unsigned char>(*p))) ++p;
      std::string name(start, p);
      upnp_plugins__value value = lookup(name, context);
      if (c == '!' && value.text.empty()) return UPNP_PLUGINS_CONDITION;
      if (c == '#' && value.integer == 0) return UPNP_PLUGINS_CONDITION;
      if (!value.text.empty()) {
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:parm: [%s]",
                 value.secret ? k_masked : value.text.c_str());
      }
      // The value is one argument whatever it holds: no quote or blank in it
      // reaches a parser.
      current += value.text;
      current_log += '"';
      current_log += value.secret ? k_masked : value.text;
      current_log += '"';
      open = true;
      finish();
    } else {
      current += c;
      current_log += c;
      open = true;
      ++p;
    }
  }
  finish();
  if (command->log_text.size() >= UPNP_PLUGIN_PARAMETER_SIZE) return UPNP_PLUGINS_TOO_LONG;
  return UPNP_PLUGINS_BUILT;
}

void upnp_plugins_release() noexcept {
  memset(g_state.slots, 0, sizeof g_state.slots);
  g_state.count = 0;
  g_state.read = false;
  reset_table();
  pthread_mutex_lock(&g_mutex);
  g_last_pass = 0;
  g_forced = false;
  pthread_mutex_unlock(&g_mutex);
}

void upnp_plugins_set_hooks(const upnp_plugins_hooks *hooks) noexcept { g_hooks = hooks ? *hooks : upnp_plugins_hooks{}; }

void upnp_plugins_set_directory(const char *dir) noexcept {
  pthread_mutex_lock(&g_mutex);
  snprintf(g_directory_override, sizeof g_directory_override, "%s", dir ? dir : "");
  pthread_mutex_unlock(&g_mutex);
}

void upnp_force_plugins() noexcept {
  pthread_mutex_lock(&g_mutex);
  g_forced = true;
  // The next pass is due 30 s after the last one: this brings it to about
  // 5 s from now.
  g_last_pass = time(nullptr) - (UPNP_PLUGIN_PASS_INTERVAL - UPNP_PLUGIN_FORCE_DELAY);
  pthread_mutex_unlock(&g_mutex);
}

void upnp_launch_plugins(time_t now) noexcept {
  bool forced;
  pthread_mutex_lock(&g_mutex);
  time_t elapsed = now - g_last_pass;
  // A clock set back counts as a pass being due rather than stopping the
  // plugins until it catches up again.
  if (g_last_pass != 0 && elapsed >= 0 && elapsed < UPNP_PLUGIN_PASS_INTERVAL) {
    pthread_mutex_unlock(&g_mutex);
    return;
  }
  g_last_pass = now;
  // Taken and cleared here, so that a force call during the pass is kept
  // for the next one.
  forced = g_forced;
  g_forced = false;
  pthread_mutex_unlock(&g_mutex);

  std::string dir = plugins_directory();
  if (!g_state.read) {
    g_state.read = true;
    if (!read_descriptors(dir)) return;
  }
  for (int32_t index = 0; index < g_state.count; ++index) run_descriptor(index, now, forced, dir);
}
