#include "upnp_rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <strings.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "db_owned.h"
#include "dbx_adapter.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_db_files.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_locations.h"
#include "upnp_file_scanner.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_online_service.h"
#include "upnp_plugins.h"
#include "upnp_rpc_int.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_soap.h"
#include "upnp_socket.h"
#include "upnp_ssdp.h"
#include "upnp_string.h"
#include "upnp_varnel.h"
#include "upnp_varnel_common.h"
#include "upnp_xml.h"

const char *const RPC_UNKNOWN_COMMAND_ANSWER = "<h1>unknown RPC call</h1>";
const char *const RPC_NO_PROPERTY_ANSWER = "PROPERTY NOT FOUND!";
const char *const RPC_PLAIN_TYPE = "text/plain; charset=utf-8";

namespace {

constexpr char k_prefix[] = "/rpc/";
constexpr char k_product[] = "ZavrelMedia";
constexpr char k_version[] = "5.1.4";
constexpr char k_build_date[] = "Apr  1 2010";
constexpr char k_build_number[] = "013";
constexpr char k_build_project[] = "zavrelmedia-server";
constexpr char k_source_stream[] = "main";
constexpr char k_base_snapshot[] = "zavrelmedia-5.1.4-013";
constexpr char k_copyright[] =
    "Copyright&nbsp;&copy;&nbsp;2010&nbsp;ZavrelMedia.&nbsp;All&nbsp;rights&nbsp;reserved.";
constexpr char k_platform[] = "mipsel_gcc344_glibc239_eabi_softfloat_oem";
constexpr size_t k_long_version_max = 1023;

// ---- access ----

constexpr char k_folder_refusal[] =
    "refused: without a password the folders the server writes into are set on the device only";
constexpr char k_remote_refusal[] = "refused: without a password remote access is set up on the device only";

constexpr char k_listen_refusal[] =
    "refused: without a password where the server listens and what it calls are set on the device only";
constexpr char k_access_refusal[] = "refused: without a password the credentials are set on the device only";

// The reason a caller from the network is given for a setting that, while
// no credentials are set, only the device itself changes (its owner in the
// settings table). The folders decide where the server creates folders and
// files; the statistics switch has it write a log for every request; the
// remote address and port open the server to callers from outside under a
// name that anyone who sets it chooses; the address and the ports decide
// where it answers and what it calls; the credentials who may reach it.
const char *device_only_reason(const upnp_ini_property &row) {
  switch (row.id) {
    case UPNP_INI_MEDIASTATISTICSENABLED:
      return "refused: without a password the statistics log is switched on the device only";
    case UPNP_INI_DYNDNS:
    case UPNP_INI_HTTPREMOTEPORT:
      return k_remote_refusal;
    case UPNP_INI_ACCESSUSER:
    case UPNP_INI_ACCESSPWD:
      return k_access_refusal;
    case UPNP_INI_RMDRIVES:
      return k_folder_refusal;
    default:
      return row.kind == UPNP_INI_KIND_PATH ? k_folder_refusal : k_listen_refusal;
  }
}

// The port the request came in on; 0 when it cannot be told.
int32_t local_port_of(const HTTP_request *request) {
  struct sockaddr_storage address;
  socklen_t size = sizeof address;
  if (getsockname(request->socket, reinterpret_cast<struct sockaddr *>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in *>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(&address)->sin6_port);
  return 0;
}

// How many callers an enableweb value serves: 0 the device only, 1 also a
// browser on the box's own address, 2 every host. Any other text is -1,
// below all of them: the web check serves nobody from the network for it.
int web_access_breadth(const char *value) {
  if (value && value[0] >= '0' && value[0] <= '2' && value[1] == '\0') return value[0] - '0';
  return -1;
}

// The host and port of an origin or URL ("scheme://host:port/..."), lower
// case, without user information or the default port 80; empty when the
// text names none (an opaque "null" origin, say).
std::string authority_of(const char *text) {
  const char *scheme_end = strstr(text, "://");
  if (!scheme_end) return std::string();
  const char *start = scheme_end + 3;
  std::string authority(start, strcspn(start, "/?#"));
  size_t user = authority.rfind('@');
  if (user != std::string::npos) authority.erase(0, user + 1);
  for (char &c : authority) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t n = authority.size();
  if (n > 3 && authority.compare(n - 3, 3, ":80") == 0) authority.resize(n - 3);
  return authority;
}

}  // namespace

bool rpc__credentials_set() noexcept { return !HTTP_has_authorization(nullptr); }

bool rpc__device_or_credentials(const HTTP_request *request) noexcept {
  return rpc__credentials_set() || HTTP_reached_on_loopback(request);
}

int rpc__refuse_off_device(HTTP_request *request, const char *word, const char *why) noexcept {
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc %s from %s refused: no password is set", word, request->peer_IP);
  return rpc_refuse(request, why);
}

bool rpc__setting_change_allowed(const HTTP_request *request, int32_t key, const char *value,
                                 const char **why) noexcept {
  const upnp_ini_property *row = upnp_ini_file_row(key);
  if (!row) return true;
  // A port of the box's own services is never the port this server
  // answers on (unless it is the setting of that very port), from any
  // caller: the second service to start would find it taken, and the
  // transcoding service's port would have the server call itself. The
  // store compares the ports that are set; this one may be the server's
  // default.
  const int32_t own = request->authorization_required ? UPNP_INI_HTTPREMOTEPORT : UPNP_INI_HTTPPORT;
  if (row->kind == UPNP_INI_KIND_PORT && key != own && value && *value && value[0] != '0' &&
      strtol(value, nullptr, 10) == local_port_of(request)) {
    *why = "refused: that is the port this server answers on";
    return false;
  }
  if (rpc__device_or_credentials(request)) return true;
  if (row->owner == UPNP_INI_OWNER_DEVICE) {
    *why = device_only_reason(*row);
    return false;
  }
  // Narrowing enableweb shuts browsers out, and with it the page that would
  // set it back. The value in force is read as the web check reads it: one
  // outside 0-2 serves nobody from the network.
  if (row->owner == UPNP_INI_OWNER_DEVICE_TO_NARROW) {
    const int breadth = web_access_breadth(value);
    int current = upnp_ini_file_getInt(key);
    if (current < 0 || current > 2) current = 0;
    if (breadth < 0) {
      *why = "refused: enableweb takes 0, 1 or 2, and without a password web access is narrowed on the device only";
      return false;
    }
    if (breadth < current) {
      *why = "refused: without a password web access is narrowed on the device only";
      return false;
    }
  }
  return true;
}

namespace {

// ---- thin rows ----

int answer_unknown(HTTP_request *request) {
  return rpc__send_text(request, RPC_UNKNOWN_COMMAND_ANSWER, HTTP_CONTENT_TYPE_HTML);
}

int answer_log_clear(HTTP_request *request) {
  // A command forwarded to this port came from a media server whose
  // transcoding-service port leads here: forwarded again it could go round.
  if (!upnp_varnel_forwarded(request->header)) upnp_varnel_log_clear();
  upnp_log_clear();
  return rpc__send_text(request, "logfile cleared!\n");
}

int answer_language_file(HTTP_request *request) {
  const char *current = upnp_ini_file_get_complete_translation();
  const char *english = upnp_ini_file_get_complete_default_translation();
  std::string text = std::string(current ? current : "") + (english ? english : "");
  return rpc__send_text(request, text.c_str());
}

int answer_restart(HTTP_request *request) {
  int result = rpc_send_restart_answer(request);
  upnp_restart_server();
  return result;
}

int answer_resetclients(HTTP_request *request) {
  clear_clients();
  return answer_restart(request);
}

int answer_client_table(HTTP_request *request) {
  upnp_text_ptr table(upnp_client_db_get_table());
  if (!table) return HTTP_send_file_not_found(request);
  return rpc__send_text(request, table.get());
}

int answer_byebye(HTTP_request *request) {
  SSDP_trigger_byebye();
  return rpc__send_text(request, "bye bye\n");
}

int answer_nicchange(HTTP_request *request) {
  Server_trigger_NICchange();
  return rpc__send_text(request, "nic change\n");
}

int answer_wakeup(HTTP_request *request) {
  SSDP_trigger_wakeup();
  return rpc__send_text(request, "alive\n");
}

int answer_long_version(HTTP_request *request) {
  char text[k_long_version_max + 1];
  snprintf(text, sizeof text,
           "%s \nversion: %s \nbuild date: %s \nbuild number: %s \nbuild project: %s \nsource stream: %s \n"
           "base snapshot: %s\n",
           k_product, k_version, k_build_date, k_build_number, k_build_project, k_source_stream, k_base_snapshot);
  return rpc__send_text(request, text, RPC_PLAIN_TYPE);
}

int answer_version(HTTP_request *request) { return rpc__send_text(request, k_version); }

int answer_copyright(HTTP_request *request) { return rpc__send_text(request, k_copyright, HTTP_CONTENT_TYPE_HTML); }

int answer_rebuild(HTTP_request *request) {
  upnp_cds_db_rebuild();
  return answer_restart(request);
}

int answer_rescan(HTTP_request *request) {
  upnp_cds_db_trigger_rescan();
  upnp_force_plugins();
  return rpc__send_text(request, "database rescan initiated!\n");
}

int answer_reload(HTTP_request *request) {
  readProperties();
  char text[64];
  snprintf(text, sizeof text, "%d - ini file reloaded!\n", upnp_ini_file_restartPending() ? 1 : 0);
  return rpc__send_text(request, text);
}

int answer_stop(HTTP_request *request) {
  // A stop ends the server for good: the launcher does not start it again.
  // While no credentials are set every host of the network passes the
  // access check, so only the device itself may stop the server then.
  if (!rpc__device_or_credentials(request))
    return rpc__refuse_off_device(request, "stop",
                                  "stop refused: without a password the server is stopped on the device only");
  upnp_text_ptr down(upnp_ini_file_translate("down"));
  int result = rpc__send_text(request, down ? down.get() : "");
  upnp_stop_server();
  return result;
}

int answer_announce(HTTP_request *request) {
  upnp_ssdp_send_alive();
  return rpc__send_text(request, "server announced!\n");
}

int answer_client_enable(HTTP_request *request) { return rpc_client_enable(request, 1); }

int answer_client_disable(HTTP_request *request) { return rpc_client_enable(request, 0); }

// The four rows of the online service share one entry point, which knows
// them by their word.
int answer_online(HTTP_request *request) {
  char word[64];
  rpc__command_word(request->URL, word, sizeof word);
  int result = upnp_online_service_answer_rpc(request, word);
  return result == -1 ? answer_unknown(request) : result;
}

int answer_view_names(HTTP_request *request) {
  upnp_text_ptr names(views_get_available_view_names());
  if (!names) return HTTP_send_error_code(request, 404);
  return rpc__send_text(request, names.get());
}

int answer_stat(HTTP_request *request) {
  upnp_string *text = nullptr;
  upnp_filescanner_get_statistics(&text);
  upnp_string_ptr owned(text);
  if (!text || !text->data) return HTTP_send_error_code(request, 500);
  return rpc__send_text(request, text->data, RPC_PLAIN_TYPE);
}

int answer_idle_time(HTTP_request *request) {
  char text[32];
  snprintf(text, sizeof text, "%d", upnp_get_idle_time());
  return rpc__send_text(request, text, RPC_PLAIN_TYPE);
}

int answer_set_transcoding(HTTP_request *request) { return rpc_set_transcoding(request); }

int answer_set_varnel_priority(HTTP_request *request) { return rpc_set_varnel_priority(request); }

}  // namespace

// The order is the documented one; as words are compared whole, it decides
// nothing, but it keeps the table readable beside the documentation. The
// last column lets a page of another site call the row.
const rpc_command_row g_rpc_commands[] = {
    {"log_getfile", rpc_log_getfile, 1, 0},
    {"log_clear", answer_log_clear, 1, 0},
    {"get_option", rpc_get_option, 0, 0},
    {"translate_option", rpc_translate_option, 0, 1},
    {"translate_help", rpc_translate_help, 0, 1},
    {"get_language_file", answer_language_file, 0, 1},
    {"get_all", rpc_get_all, 0, 0},
    {"set_all", rpc_set_all, 0, 0},
    {"set_option", rpc_set_option, 0, 0},
    {"restart", answer_restart, 0, 0},
    {"resetclients", answer_resetclients, 0, 0},
    {"get_clients", answer_client_table, 0, 0},
    {"translate", rpc_translate, 0, 0},
    {"byebye", answer_byebye, 0, 0},
    {"nicchange", answer_nicchange, 0, 0},
    {"wakeup", answer_wakeup, 0, 0},
    {"dir", rpc_dir, 0, 0},
    {"long_version", answer_long_version, 0, 1},
    {"version", answer_version, 0, 1},
    {"copyright_message", answer_copyright, 0, 1},
    {"info_status", rpc_status, 0, 0},
    {"info_nics", rpc_NICs, 0, 0},
    {"info_clients", answer_client_table, 0, 0},
    {"rebuild", answer_rebuild, 0, 0},
    {"rescan", answer_rescan, 0, 0},
    {"reset", rpc_reset, 0, 0},
    {"reload", answer_reload, 0, 0},
    {"log_disable", rpc_log_disable, 0, 0},
    {"stop", answer_stop, 0, 0},
    {"announce", answer_announce, 0, 0},
    {"info_connected_clients", rpc_info_connected_clients, 0, 0},
    {"client_enable", answer_client_enable, 0, 0},
    {"client_disable", answer_client_disable, 0, 0},
    {"client_add", rpc_client_add, 0, 0},
    {"client_delete", rpc_client_delete, 0, 0},
    {"skyloom_update", answer_online, 0, 0},
    {"skyloomform", answer_online, 0, 0},
    {"skyloom_settings", answer_online, 0, 0},
    {"skyloom", answer_online, 0, 0},
    {"set_transcoding", answer_set_transcoding, 0, 0},
    {"set_varnel_priority", answer_set_varnel_priority, 0, 0},
    {"help", answer_unknown, 0, 1},
    {"view_names", answer_view_names, 0, 0},
    {"drive_added", rpc_drive_added, 0, 0},
    {"drive_removed", rpc_drive_removed, 0, 0},
    {"drive_dump", rpc_drive_dump, 0, 0},
    {"stat", answer_stat, 0, 0},
    {"backup_metadata", rpc_backup_metadata, 0, 0},
    {"get_idle_time", answer_idle_time, 0, 0},
};
const size_t g_rpc_command_count = std::size(g_rpc_commands);

size_t rpc__command_word(const char *url, char *word, size_t size) noexcept {
  if (size == 0) return 0;
  word[0] = '\0';
  if (!url || strncmp(url, k_prefix, sizeof k_prefix - 1) != 0) return 0;
  const char *start = url + sizeof k_prefix - 1;
  size_t n = strcspn(start, "?");
  // A word longer than any command is no command; it is not cut to fit.
  if (n >= size) return 0;
  memcpy(word, start, n);
  word[n] = '\0';
  return n;
}

const rpc_command_row *rpc_find_command(const char *url) noexcept {
  char word[32];
  if (rpc__command_word(url, word, sizeof word) == 0) return nullptr;
  for (const rpc_command_row &row : g_rpc_commands)
    if (strcmp(row.word, word) == 0) return &row;
  return nullptr;
}

const char *rpc_query(const char *url) noexcept {
  if (!url || strncmp(url, k_prefix, sizeof k_prefix - 1) != 0) return nullptr;
  const char *mark = strchr(url + sizeof k_prefix - 1, '?');
  return mark ? mark + 1 : nullptr;
}

bool rpc_request_from_other_site(const char *header, bool on_loopback) noexcept {
  char value[1024];
  // Proof that the request comes from the server's own pages (or from the
  // address bar, where browsers say "none").
  bool own_site = false;
  if (HTTP_get_header_value(header, "Sec-Fetch-Site", value, sizeof value)) {
    if (strcasecmp(value, "same-origin") != 0 && strcasecmp(value, "none") != 0) return true;
    own_site = true;
  }
  char host[256];
  const bool has_host = HTTP_get_header_value(header, "Host", host, sizeof host);
  std::string own = has_host ? authority_of((std::string("http://") + host).c_str()) : std::string();
  for (const char *name : {"Origin", "Referer"}) {
    if (!HTTP_get_header_value(header, name, value, sizeof value)) continue;
    std::string other = authority_of(value);
    if (other.empty() || own.empty() || other != own) return true;
    own_site = true;
  }
  // Over plain http browsers send no Sec-Fetch-Site, and an image or link
  // with referrerpolicy "no-referrer" carries no Referer and no Origin: a
  // browser that shows no origin at all may be sending for any page.
  return !own_site && !on_loopback && HTTP_get_header_value(header, "User-Agent", value, sizeof value) &&
         strncmp(value, "Mozilla/", 8) == 0;
}

bool rpc_request_sent_for_other_site(const HTTP_request *request) noexcept {
  return request && rpc_request_from_other_site(request->header, HTTP_reached_on_loopback(request));
}

int rpc_refuse(HTTP_request *request, const char *why) noexcept {
  // A caller may refuse from the head alone: what is left of the body must
  // not be read as the next request.
  request->close = 1;
  return HTTP_send_error_text(request, 403, why);
}

int rpc__send_text(HTTP_request *request, const char *text, const char *type) noexcept {
  request->content_type = type ? type : RPC_PLAIN_TYPE;
  request->length = static_cast<int64_t>(strlen(text));
  return HTTP_send(request, text);
}

int rpc_send_restart_answer(HTTP_request *request) {
  upnp_text_ptr alert(upnp_ini_file_translate("restartalert"));
  // The base URL may come from the dyndns setting and the text from a
  // translation file: both are escaped for the attribute and the body.
  upnp_text_ptr base(upnp_xml_escape_cond(request->base_URL, false));
  upnp_text_ptr text(upnp_xml_escape_cond(alert ? alert.get() : "restarting server (wait for 5 seconds)...", false));
  char page[RPC_RESTART_ANSWER_SIZE];
  // Longer text is cut: the page is formed into its fixed room.
  int formed = snprintf(page, sizeof page,
                        "<html><head><meta http-equiv=\"refresh\" content=\"5; URL=%sconfig\">\n</head>"
                        "<body>%s</body></html>",
                        base ? base.get() : "", text ? text.get() : "");
  if (formed < 0) page[0] = '\0';
  request->close = 1;
  rpc__send_text(request, page, HTTP_CONTENT_TYPE_HTML);
  return 1;
}

int rpc_status(HTTP_request *request) {
  int32_t music = 0, pictures = 0, videos = 0;
  db_get_item_counts(&music, &pictures, &videos);

  char dbupdate[RPC_DBUPDATE_SIZE];
  if (upnp_file_scanner_active()) {
    char position[RPC_SCAN_POSITION_SIZE];
    rpc_format_scan_position(g_currentLocationUpdate, g_currentDirectoryUpdate, position, sizeof position);
    upnp_text_ptr word(upnp_ini_file_translate("inprogress"));
    int formed = snprintf(dbupdate, sizeof dbupdate, "%s<br>%s", word ? word.get() : "in progress", position);
    if (formed < 0) dbupdate[0] = '\0';
  } else {
    time_t last = static_cast<time_t>(upnp_cds_db_get_last_updatetime());
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&last, &local);
    snprintf(dbupdate, sizeof dbupdate, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  }

  long up = static_cast<long>(time(nullptr) - upnp_database_get_server_start_time());
  if (up < 0) up = 0;
  int64_t used = (static_cast<int64_t>(upnp_mem_used()) + dbx_get_mem_in_use()) / 1024;
  const char *ini = getIniPath();
  upnp_string_ptr text(upnp_string_sprintf(
      nullptr,
      "serverkind|ME\nserverplatform|%s\nusedmem|%lld\nallowedmaxmem|0\nmaxmemexceeded|0\nconfiglocation|%s\n"
      "dbupdate|%s\nmusictracks|%d\npictures|%d\nvideos|%d\nuptime|%d|%d:%02d:%02ld\nversion|%s\n"
      "builddate|%s\nrestartpending|%d\n",
      k_platform, static_cast<long long>(used), ini ? ini : "", dbupdate, static_cast<int>(music),
      static_cast<int>(pictures), static_cast<int>(videos), static_cast<int>(up / 86400),
      static_cast<int>(up % 86400 / 3600), static_cast<int>(up % 3600 / 60), up % 60, k_version, k_build_date,
      upnp_ini_file_restartPending() ? 1 : 0));
  if (!text || !text->data) return 1;
  return rpc__send_text(request, text->data);
}

int rpc_NICs(HTTP_request *request) {
  upnp_ip_text addresses[RPC_MAX_NICS];
  int count = 0;
  upnp_get_interfaces(&count, addresses, RPC_MAX_NICS);
  std::string text = count <= 0 ? "127.0.0.1" : "";
  for (int i = 0; i < count && i < RPC_MAX_NICS; ++i) text += std::string(addresses[i]) + "<br>";
  // Addresses as the interfaces give them, between line breaks of markup.
  return rpc__send_text(request, text.c_str(), HTTP_CONTENT_TYPE_HTML);
}

int HTTP_answer_rpc(HTTP_request *request) {
  if (!request) return 1;
  const rpc_command_row *row = rpc_find_command(request->URL);
  HTTP_add_header(request, "X-Content-Type-Options: nosniff\r\n");
  // The remote-access server answers under the dyndns name, and a page of
  // any site can have its own name resolve to the box (DNS rebinding): its
  // requests then pass the Host and the other-site checks. Without
  // credentials nothing tells the owner from such a page, so that server
  // answers no command at all then, the log rows included.
  if (request->authorization_required && !rpc__credentials_set()) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc from %s on the remote-access port refused: no password is set",
             request->peer_IP);
    return rpc_refuse(request, "refused: without a password the remote-access port answers no RPC");
  }
  if (row && !row->any_site && rpc_request_sent_for_other_site(request)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc %s from %s refused: sent for a page of another site", row->word,
             request->peer_IP);
    return rpc_refuse(request, "refused: this command is not taken from pages of other sites");
  }
  if (!HTTP_has_authorization(request) && !HTTP_reached_on_loopback(request)) return HTTP_send_access_restriced(request);
  if (!row || !row->open) {
    if (!upnp_check_client(request)) {
      request->content_type = HTTP_CONTENT_TYPE_HTML;
      return HTTP_send_error_code(request, 406);
    }
    request->close = 1;
    HTTP_set_no_cache(request);
  }
  int result = row ? row->answer(request) : answer_unknown(request);
  return result || request->close;
}
