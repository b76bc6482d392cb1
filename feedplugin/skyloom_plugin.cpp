#include "skyloom_plugin.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "db_object.h"
#include "http_client.h"
#include "http_digest.h"
#include "skyloom_import.h"
#include "skyloom_parsers.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_online_keystore.h"
#include "upnp_string.h"
#include "upnp_xml.h"

const char *const SKYLOOM_FEED_LIST_PATH = "/rest/feed/userFeeds";

namespace {

using text_ptr = std::unique_ptr<char, upnp_mem_deleter>;

const char k_usage[] =
    "usage: %s <OUTPUT DIRECTORY>  [<-url URL>|<-keystore KEYSTORE_FILE>] [-lang <LANGUAGE STRING>] [-reload] "
    "[-debug] [-logfile LOGFILE]...\n";
const char k_separator = '/';

// The run's state; one run per process, on one thread.
std::string g_strOutputDirectory;
std::string g_strXmlStore;
std::string g_KeyStore;
std::string g_strLangAcceptHeader;
uint32_t g_starttime = 0;
// "http://host:port" of the feed list: the online service itself, which
// the owner named (keystore or command line) and which may answer anywhere,
// even on this box.
std::string g_service_origin;

const char *feed_id_of(const feed_params *feed) { return feed && feed->feed_id ? feed->feed_id : "main"; }

struct string_holder {
  upnp_string *s = nullptr;
  ~string_holder() { upnp_string_free(s); }
};

// Sets one query parameter of *url; the old string is consumed.
void set_parameter(upnp_string **url, const char *name, const char *value) {
  upnp_string *changed = HTTP_set_url_parameter(*url, name, value);
  if (changed) *url = changed;
}

void set_number_parameter(upnp_string **url, const char *name, int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%d", static_cast<int>(value));
  set_parameter(url, name, text);
}

// The folder of the program: its key file lies there.
std::string program_dir(const char *argv0) {
  const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
  if (slash) return std::string(argv0, static_cast<size_t>(slash - argv0));
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char *last = strrchr(path, '/');
  if (last) *last = '\0';
  return path;
}

// Removes the feed's folder of the XML store. The feed id comes from the
// service: it names one folder directly inside the store, or nothing.
void remove_feed_store(const feed_params *feed) {
  text_ptr name(skyloom_safe_file_name(feed->feed_id));
  if (!name) return;
  std::string tree = g_strXmlStore + k_separator + name.get();
  char store_real[PATH_MAX], tree_real[PATH_MAX];
  if (!realpath(g_strXmlStore.c_str(), store_real) || !realpath(tree.c_str(), tree_real)) return;
  size_t n = strlen(store_real);
  if (strncmp(tree_real, store_real, n) != 0 || tree_real[n] != k_separator || tree_real[n + 1] == '\0') return;
  upnp_file_remove_dir_tree(tree_real, nullptr);
}

// In debug mode: writes the header again and an error item for a feed
// that has no usable data.
void log_general_feed_error(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) {
  if (g_DebugMode < 1) return;
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: Error, no valid feed data, generating artificial error feed.",
           g_strServiceName, skyloom_log_text(feed_id_of(feed)).c_str());
  if (write_feed_header(feed, file) != 0) return;
  create_error_object(feed->error_text, tree, feed, file);
}

void set_error(feed_params *feed, const char *format, const char *value) {
  char text[2048];
  snprintf(text, sizeof text, format, value ? value : "");
  skyloom_set_text(&feed->error_text, text);
  feed->error = 1;
}

// How the page loop of a feed ended.
enum class pages_result {
  whole,         // every page asked for was read (or the feed type is unknown)
  first_failed,  // the first page could not be had: nothing of the feed was read
  later_failed,  // a later page failed: the items read are only part of the feed
};

// The page loop of a feed. A page that is not fetched (an HTTP error or no
// XML) fails the feed; so does a page after the first that is no page of
// the feed (an error answer or a page of another kind). Either way the
// feed is unavailable for now, and the media server keeps what it has.
pages_result fetch_pages(feed_params *feed, upnp_file *file) {
  for (;;) {
    upnp_xml_node *tree = fetch_XML(feed->url, feed);
    ++feed->pages_requested;
    const bool later = feed->pages_requested > 1;
    if (!tree || (later && !skyloom_is_feed_page(feed->item_type_name, tree))) {
      set_error(feed,
                tree ? "No page of the feed in the answer of the feed service: url=%s"
                     : "Error fetching feed data from feed service: url=%s",
                feed->url);
      upnp_xml_release(tree);
      // No error item either way: the feed is listed as unavailable, and
      // its import file is not kept in any mode.
      return later ? pages_result::later_failed : pages_result::first_failed;
    }
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:\n Got meata data for feed type %s", g_strServiceName,
             skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(feed->item_type_name).c_str());
    skyloom_page_parser parser = skyloom_parser_for_type(feed->item_type_name);
    if (!parser) {
      set_error(feed, "Unknown feed type: %s", feed->item_type_name);
      feed->page_received = 0;
      feed->page_imported = 0;
      log_general_feed_error(feed, tree, file);
      upnp_xml_release(tree);
      return pages_result::whole;
    }
    parser(feed, tree, file);
    upnp_xml_release(tree);
    if (feed->paging_active) {
      // The start index never wraps: a service that keeps sending items
      // ends the feed at the 32-bit limit at the latest.
      if (feed->page_received > INT32_MAX - feed->start_index) feed->done = 1;
      else feed->start_index += feed->page_received;
      if (feed->page_received == 0 || (feed->item_limit > 0 && feed->start_index >= feed->item_limit)) feed->done = 1;
    }
    if (!feed->paging_active || feed->done) return pages_result::whole;
  }
}

// "http://host:port" of an http URL in lower case (port 80 when it names
// none), or an empty text; also for a URL with user information, which is
// never taken for the service's own origin.
std::string origin_of(const char *url) {
  if (!url || strncasecmp(url, "http://", 7) != 0) return "";
  std::string authority(url + 7, strcspn(url + 7, "/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  for (char &c : authority) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (authority.find(':') == std::string::npos) authority += ":80";
  return "http://" + authority;
}

// The connect filter of the run: the feed list names the feeds' and pages'
// addresses, and a request from the box to its own services (the media
// server's RPC trusts loopback) or to a link-local one must not follow
// such a word. Only the service's own origin may be anywhere.
int outside_or_service(const char *url, const char *ip, int port) {
  if (!g_service_origin.empty() && origin_of(url) == g_service_origin) return 1;
  uint8_t address[4];
  if (ip && inet_pton(AF_INET, ip, address) == 1 && upnp_is_outside_address(address)) return 1;
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR,
           "[Error] - LOG_PLUGIN:%s: refused to fetch from %s:%d: an address of this box, link-local or reserved",
           g_strServiceName, ip ? ip : "", port);
  return 0;
}

void print_usage(const char *program) {
  printf(k_usage, program ? program : "skyloom-plugin");
  fflush(stdout);
}

}  // namespace

// ---- feeds ----

upnp_xml_node *fetch_XML(const char *url, feed_params *feed) noexcept {
  if (!url) return nullptr;
  const char *id = feed_id_of(feed);
  string_holder address;
  address.s = upnp_string_create(url, 0);
  if (!address.s) return nullptr;
  if (feed) {
    bool paging = feed->paging_active && !strstr(url, "max_items") && !strstr(url, "start_item");
    if (feed->items_per_type != 0) set_number_parameter(&address.s, "max_items_per_type", feed->items_per_type);
    if (paging) {
      set_number_parameter(&address.s, "max_items", feed->page_size);
      set_number_parameter(&address.s, "start_item", feed->start_index);
    } else if (!strstr(address.s->data, "max_items")) {
      set_number_parameter(&address.s, "max_items", -1);
    }
  }
  if (g_DebugMode > 1) set_parameter(&address.s, "debug", "true");
  const char *target = address.s->data;
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: fetching meta data from: %s", g_strServiceName,
           skyloom_log_text(id).c_str(), skyloom_log_text(target).c_str());

  char *user = nullptr, *password = nullptr;
  if (!g_KeyStore.empty())
    upnp_online_service_get_from_keystore(g_KeyStore.c_str(), nullptr, nullptr, &user, &password, nullptr, nullptr,
                                          nullptr);
  text_ptr user_holder(user), password_holder(password);
  string_holder answer;
  // The digest GET takes only "200 OK"; the answer of a plain GET is
  // taken only with that status too, since an error page of the service
  // may well be XML.
  int32_t status = 200;
  if (user && password) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
             "LOG_PLUGIN:%s:%s: Using digest authentication: Opening connection to skyloom: %s", g_strServiceName,
             skyloom_log_text(id).c_str(), skyloom_log_text(user).c_str());
    string_holder header;
    if (upnp_http_get_digest(target, g_strLangAcceptHeader.c_str(), user, password, &answer.s, &header.s) != 0) {
      upnp_string_safe_free(&answer.s);
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: unable to connect to %s, retrying without authentication",
               g_strServiceName, skyloom_log_text(id).c_str(), skyloom_log_text(target).c_str());
      answer.s = HTTP_get_with_status(target, SKYLOOM_PLAIN_TIMEOUT_MS, &status);
    }
  } else {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
             "LOG_PLUGIN:%s:%s: no auth credentials found, connecting to %s without authentication", g_strServiceName,
             skyloom_log_text(id).c_str(), skyloom_log_text(target).c_str());
    answer.s = HTTP_get_with_status(target, SKYLOOM_PLAIN_TIMEOUT_MS, &status);
  }
  if (status != 200 && status != 0) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: the service answered %d to %s", g_strServiceName,
             skyloom_log_text(id).c_str(), static_cast<int>(status), skyloom_log_text(target).c_str());
    return nullptr;
  }
  if (!answer.s || !answer.s->data) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: unable to connect to %s", g_strServiceName,
             skyloom_log_text(id).c_str(), skyloom_log_text(target).c_str());
    return nullptr;
  }
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: got response, fetched %d bytes", g_strServiceName,
           skyloom_log_text(id).c_str(), static_cast<int>(answer.s->length));
  upnp_xml_node *tree = upnp_xml_parse(answer.s->data);
  if (g_DebugMode > 1 && upnp_log_to_appender(LOG_PLUGIN, LOG_LEVEL_DEBUG)) {
    // The dumps are the service's text as well: escaped, each is one line
    // of the log, whatever the answer holds.
    const std::string logged_id = skyloom_log_text(id);
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_PLUGIN, "LOG_PLUGIN:%s:%s: dumping response\n", g_strServiceName,
                     logged_id.c_str());
    upnp_log_puts((skyloom_log_text(answer.s->data) + "\n").c_str());
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_PLUGIN, "LOG_PLUGIN:%s:%s: dumping parsed XML\n", g_strServiceName,
                     logged_id.c_str());
    upnp_string *printed = upnp_xml_tree_to_string(tree, true, false);
    if (printed && printed->data) upnp_log_puts((skyloom_log_text(printed->data) + "\n").c_str());
    upnp_string_free(printed);
  }
  if (!tree) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: error parsing xml: %s", g_strServiceName,
             skyloom_log_text(id).c_str(), skyloom_log_text(answer.s->data).c_str());
    return nullptr;
  }
  const upnp_xml_node *error = upnp_xml_find_tag(tree, "error_msg");
  if (error && error->value) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: the returned xml contains an error node: %s",
             g_strServiceName, skyloom_log_text(id).c_str(), skyloom_log_text(error->value).c_str());
  } else if (error) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: the returned xml contains an error: %s",
             g_strServiceName, skyloom_log_text(id).c_str(), skyloom_log_text(answer.s->data).c_str());
  }
  return tree;
}

void parseQHXNode(const upnp_xml_node *qhx, feed_params *feed) noexcept {
  if (!feed) return;
  feed->paging_active = 0;
  if (!qhx) return;
  bool supports_max = false, supports_per_type = false;
  for (const upnp_xml_node *c = qhx->child; c; c = c->next) {
    if (!c->name) continue;
    const char *value = c->value ? c->value : "";
    if (strcmp(c->name, "maxItemsLimit") == 0) feed->item_limit = atoi(value);
    else if (strcmp(c->name, "maxItems") == 0) feed->page_size = atoi(value);
    else if (strcmp(c->name, "maxItemsPerType") == 0) feed->items_per_type = atoi(value);
    else if (strcmp(c->name, "supportsMaxItems") == 0) supports_max = strcasecmp(value, "true") == 0;
    else if (strcmp(c->name, "supportsMaxItemsPerType") == 0) supports_per_type = strcasecmp(value, "true") == 0;
  }
  if (supports_max) {
    // A negative size or limit counts as none given: a limit below 1 would
    // leave the page loop without its bound.
    feed->paging_active = 1;
    if (feed->page_size <= 0) feed->page_size = SKYLOOM_DEFAULT_PAGE_SIZE;
    if (feed->item_limit <= 0) feed->item_limit = SKYLOOM_DEFAULT_PAGE_SIZE;
  }
  if (supports_per_type && feed->items_per_type <= 0) feed->items_per_type = SKYLOOM_DEFAULT_PAGE_SIZE;
}

int parse_feed_node(const upnp_xml_node *node) noexcept {
  feed_params *feed = skyloom_new_feed_params();
  if (!feed) return -1;
  static const struct {
    const char *name;
    char *feed_params::*field;
  } k_texts[] = {
      {"title", &feed_params::title},
      {"mediaServiceName", &feed_params::media_service_name},
      {"itemTypeName", &feed_params::item_type_name},
      {"url", &feed_params::url},
      {"feedId", &feed_params::feed_id},
      {"supportsUpload", &feed_params::supports_upload},
      {"targetAlbumList", &feed_params::target_album_list},
      {"searchUsers", &feed_params::search_users},
      {"searchUsersUpdateUrl", &feed_params::search_users_update_url},
      {"searchTags", &feed_params::search_tags},
      {"searchTagsUpdateUrl", &feed_params::search_tags_update_url},
      {"advertisementUrl", &feed_params::advertisement_url},
      {"uploadSupportedAccessRights", &feed_params::upload_supported_access_rights},
  };
  const upnp_xml_node *qhx = nullptr;
  for (const upnp_xml_node *c = node ? node->child : nullptr; c; c = c->next) {
    if (!c->name) continue;
    bool has_value = c->value && *c->value;
    for (const auto &t : k_texts)
      if (strcmp(c->name, t.name) == 0) skyloom_set_text(&(feed->*t.field), c->value);
    if (strcmp(c->name, "supportsTargetAlbum") == 0) feed->supports_target_album = c->value && !strcmp(c->value, "1");
    else if (strcmp(c->name, "advertisementFrequency") == 0) feed->advertisement_frequency = atoi(c->value ? c->value : "");
    else if (strcmp(c->name, "uploadSupportedAccessRights") == 0) feed->upload_access_rights = has_value;
    else if (strcmp(c->name, "uploadSupportsTags") == 0) feed->upload_supports_tags = has_value;
    else if (strcmp(c->name, "qhx") == 0) qhx = c;
  }
  parseQHXNode(qhx, feed);
  feed->user_subscription = feed->search_users && feed->search_users_update_url;
  feed->tag_subscription = feed->search_tags && feed->search_tags_update_url;

  if (!feed->title) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: feed title missing", g_strServiceName);
    skyloom_set_text(&feed->title, "title unknown");
  }
  if (!feed->item_type_name) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: feed type missing", g_strServiceName);
    skyloom_set_text(&feed->item_type_name, "type unknown");
  }
  if (!feed->url) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: feed url missing", g_strServiceName);
    skyloom_set_text(&feed->url, "url unknown");
  }
  if (!feed->feed_id) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: The feed ID is missing, using the feed title instead.",
             g_strServiceName);
    skyloom_set_text(&feed->feed_id, feed->title);
  }
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:\n Got feed data, processing feed:\ntitle: %s\nurl: %s\n",
           g_strServiceName, skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(feed->title).c_str(),
           skyloom_log_text(feed->url).c_str());
  int result = process_feed(feed);
  upnp_free_feed_params(feed);
  return result;
}

int process_feed(feed_params *feed) noexcept {
  if (!feed) return -1;
  // The feed id as this function's log lines show it: escaped once, as it
  // is the same in every line.
  const std::string logged_id = skyloom_log_text(feed_id_of(feed));
  const char *id = logged_id.c_str();
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:\n Starting %s import from %s", g_strServiceName, id,
           skyloom_log_text(feed->item_type_name).c_str(), skyloom_log_text(feed->url).c_str());
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:\n Creating import file. ", g_strServiceName, id);
  char *temp_path = nullptr;
  upnp_file *file = create_temp_outfile(g_strOutputDirectory.c_str(), feed, &temp_path);
  text_ptr temp(temp_path);
  if (!file) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s:\n Error could not create import file. ",
             g_strServiceName, id);
    append_to_import_log(feed, 0);
    return -1;
  }
  // A header or an item that did not reach the file leaves only part of
  // the feed there, as a failed later page does. A feed whose first page
  // could not be had is unavailable for now just the same: the media server
  // keeps its items, and the file would hold nothing of it (under -debug
  // only its header again and an error item).
  const bool header = write_feed_header(feed, file) == 0;
  const pages_result pages = header ? fetch_pages(feed, file) : pages_result::whole;
  bool whole = header && pages == pages_result::whole && !skyloom_import_file_failed();
  upnp_file_close(file);
  if (feed->error) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR,
             "[Error] - LOG_PLUGIN:%s:%s: Stopped processing feed due to an unrecoverable error:\n%s", g_strServiceName,
             id, skyloom_log_text(feed->error_text).c_str());
  }
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: Import finished: Received %d Items, imported %d items.",
           g_strServiceName, id, static_cast<int>(feed->received), static_cast<int>(feed->imported));
  if (!whole) {
    // The media server would drop the items the file lacks: the feed keeps
    // what it has until a whole import succeeds.
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR,
             "[Error] - LOG_PLUGIN:%s:%s: Import incomplete: a page failed or the import file could not be "
             "written, removing temp file",
             g_strServiceName, id);
    upnp_file_delete(temp.get());
    append_to_import_summary(feed);
    append_to_import_log(feed, 0);
    return -1;
  }
  if (feed->imported == 0) {
    if (g_DebugMode >= 1) {
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
               "LOG_PLUGIN:%s:%s: Import finished: No items were imported. debug mode active: using import file to "
               "push error to Zavrel",
               g_strServiceName, id);
      rename_temp_outfile(g_strOutputDirectory.c_str(), feed, temp.get());
    } else {
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
               "LOG_PLUGIN:%s:%s: Import finished: Errors during import, removing temp file", g_strServiceName, id);
      upnp_file_delete(temp.get());
    }
  } else {
    if (g_strOutputDirectory.size() > 10) remove_feed_store(feed);
    rename_temp_outfile(g_strOutputDirectory.c_str(), feed, temp.get());
  }
  append_to_import_summary(feed);
  append_to_import_log(feed, 1);
  return feed->imported;
}

int parse_feed_list(const char *url, int reload) noexcept {
  if (!url) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s: no url given exiting", g_strServiceName);
    return -1;
  }
  int result = 0;
  if (!reload) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: No update needed. (Use -reload to force an update.)",
             g_strServiceName);
  } else {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: fetching feed list data from: %s", g_strServiceName,
             skyloom_log_text(url).c_str());
    upnp_xml_node *tree = fetch_XML(url, nullptr);
    // Only a feed list counts: an error answer or a page of another kind
    // is a failed fetch, not an account without feeds.
    bool listed = false;
    for (const upnp_xml_node *c = tree ? tree->child : nullptr; c; c = c->next)
      listed = listed || (c->name && strcmp(c->name, "feedList") == 0);
    if (!tree || !listed || upnp_xml_find_tag(tree, "error_msg")) {
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s: error fetching feed list.", g_strServiceName);
      result = 1;
    } else {
      for (const upnp_xml_node *c = tree->child; c; c = c->next) {
        if (!c->name || strcmp(c->name, "feedList") != 0) continue;
        for (const upnp_xml_node *feed = c->child; feed; feed = feed->next) parse_feed_node(feed);
      }
    }
    upnp_xml_release(tree);
    const char *summary = skyloom_import_summary_text();
    if (*summary && upnp_log_to_appender(LOG_PLUGIN, LOG_LEVEL_INFO)) {
      upnp_log_message(LOG_LEVEL_INFO, LOG_PLUGIN, "LOG_PLUGIN:%s: Done fetching data \n", g_strServiceName);
      upnp_log_puts(summary);
      upnp_log_puts("\n");
    }
    skyloom_import_summary_clear();
  }
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: all feeds processed", g_strServiceName);
  return result;
}

// ---- the program ----

int skyloom_plugin_main(int argc, char **argv) noexcept {
  upnp_mem_init();
  // The keystore and the HTTP client read the media server's settings.
  upnp_ini_file_set_store(upnp_ini_file_server_store());
  g_starttime = static_cast<uint32_t>(time(nullptr));
  upnp_log_init(nullptr);
  upnp_log_set_mode(0);
  db_object_use_class_fallbacks(0);
  skyloom_import_log_begin(g_starttime);

  bool have_output = argc > 1 && argv[1] && *argv[1] && strlen(argv[1]) <= SKYLOOM_OUTPUT_DIR_MAX;
  if (have_output) {
    g_strOutputDirectory = argv[1];
    g_strXmlStore = g_strOutputDirectory + k_separator + "xml";
  }
  std::string url, language;
  int reload = 0;
  for (int i = 2; i < argc; ++i) {
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    const char *option = argv[i];
    if (strcmp(option, "-url") == 0 && value) url.assign(value, strnlen(value, SKYLOOM_URL_MAX));
    else if (strcmp(option, "-keystore") == 0 && value) g_KeyStore = value;
    else if (strcmp(option, "-lang") == 0 && value) language.assign(value, strnlen(value, SKYLOOM_LANGUAGE_MAX));
    else if (strcmp(option, "-reload") == 0) reload = 1;
    else if (strcmp(option, "-debug") == 0 || strcmp(option, "-d") == 0) ++g_DebugMode;
    else if (strcmp(option, "-logfile") == 0 && value) {
      upnp_log_init(value);
      upnp_log_set_mode(LOG_PLUGIN | LOG_HTTP);
    } else if (strcmp(option, "-mt") == 0) {
      printf("skyloom-plugin: multithreading support is currently disabled\n");
    }
  }
  text_ptr language_header(upnp_http_build_language_header(language.empty() ? nullptr : language.c_str()));
  g_strLangAcceptHeader = language_header ? language_header.get() : "";

  upnp_online_keys_load(program_dir(argc > 0 ? argv[0] : nullptr).c_str());
  int status = SKYLOOM_EXIT_OK;
  if (!g_KeyStore.empty()) {
    char *user_id = nullptr, *base_url = nullptr;
    upnp_online_service_get_from_keystore(g_KeyStore.c_str(), nullptr, &user_id, nullptr, nullptr, nullptr, &base_url,
                                          nullptr);
    text_ptr user_id_holder(user_id), base_url_holder(base_url);
    if (!user_id || !base_url) {
      upnp_print_message_to_console(
          LOG_LEVEL_ERROR, LOG_PLUGIN, "LOG_PLUGIN:%s: unable to open keystore. the keystore file %s is either broken or not valid.\n",
          g_strServiceName, g_KeyStore.c_str());
      status = SKYLOOM_EXIT_USAGE;
    } else {
      char address[2048];
      snprintf(address, sizeof address, "%s%s?%s=%s&%s=%d&filter=true", base_url, SKYLOOM_FEED_LIST_PATH, "user_id",
               user_id, "max_items", -1);
      url = address;
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: successfully opened keystore.\n", g_strServiceName);
    }
  }
  if (status == SKYLOOM_EXIT_OK && (!have_output || url.empty())) {
    print_usage(argc > 0 ? argv[0] : nullptr);
    status = SKYLOOM_EXIT_USAGE;
  }
  if (status == SKYLOOM_EXIT_OK) {
    g_service_origin = origin_of(url.c_str());
    HTTP_set_connect_filter(outside_or_service);
    int listed = parse_feed_list(url.c_str(), reload);
    HTTP_set_connect_filter(nullptr);
    upnp_http_digest_destroy_all_active_sessions();
    if (reload && listed == 0) {
      if (write_import_log(g_strOutputDirectory.c_str()) != 0)
        UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s: the import log could not be written",
                 g_strServiceName);
    }
    if (listed == 1) status = SKYLOOM_EXIT_NO_FEED_LIST;
  }
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s: exit", g_strServiceName);
  skyloom_import_release();
  upnp_log_exit();
  upnp_mem_exit();
  return status;
}
