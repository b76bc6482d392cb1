/*
 * Answers requests for the configuration and start pages and for the files they load, choosing by
 * substring search in the URL. Control enters at process_http_config_page: image and resource
 * requests branch off first, then the credentials and the client are checked, and what passes goes
 * to the web browser or to send_http_config_page. The senders cut a resource name out of the URL
 * and pass it on to be looked up and sent. send_http_config_resources edits request->URL in place,
 * so code that runs after it sees the shortened text.
 */
#include "upnp_http_config.h"

#include <cstring>
#include <string>

#include "http_response.h"
#include "http_server.h"
#include "upnp_client_db.h"
#include "upnp_http_rss.h"
#include "upnp_http_webbrowse.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_util.h"

const char *const CONFIG_RESTRICTED_PAGE =
    "<html><head><title>MediaServer Restricted Access</title></head><body bgcolor=\"#FF0000\"><p "
    "align=\"center\"><b><font size=\"5\">Access is restricted to MediaServer configuration!</font></b></p></body>"
    "</html>";

namespace {

// Sends the first of the named resources that exists, as HTML. A first
// page that is there but cannot be read is not passed over for the second:
// its 500 tells the owner what to mend, the other page would hide it.
int send_first_page(HTTP_request *request, const char *name, const char *fallback) {
  return webbrowse_send_page_template(request, upnp_resource_exists(name) ? name : fallback);
}

// Sends the named resource, or logs its absence and sends the 404 page.
int send_named(HTTP_request *request, const char *name, const char *extension) {
  uint32_t size = 0;
  char *buffer = nullptr;
  if (!upnp_resource_get(name, &size, &buffer)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:send_http_config_image : Resource not Found ");
    return HTTP_send_file_not_found(request);
  }
  // Type and length are set on the request before the send, since HTTP_send gets the bytes alone;
  // the buffer is released once it returns.
  request->content_type = HTTP_get_mime_type(request, extension);
  request->length = size;
  int rc = HTTP_send(request, buffer);
  upnp_free_impl(buffer);
  return rc;
}

}  // namespace

int send_http_config_page(HTTP_request *request) noexcept {
  if (!request) return 1;
  if (upnp_client_db_is_psp(static_cast<unsigned>(request->client_id)))
    return upnp_http_redirect(request, "/webbrowse-psp");
  std::string extension = HTTP_get_extension(request->URL);
  extension = extension.substr(0, extension.find('?'));
  const char *url = request->URL;
  // The longer word is tried first because "config" also matches inside it: /configpage/a.htm?x=1
  // with a skip of 10 gives a.htm?x=1 and then a.htm, while a skip of 6 would give age/a.htm.
  const char *word = strstr(url, "configpage");
  size_t skip = strlen("configpage");
  if (!word) {
    word = strstr(url, "config");
    skip = strlen("config");
  }
  if (word) {
    const char *after = word + skip;
    std::string name = *after ? after + 1 : "";
    // A name containing "index." falls through to the start page, as does a URL with neither word;
    // an empty name, as from /config/, gets the configuration page.
    if (name.find("index.") == std::string::npos) {
      name = name.substr(0, name.find('?'));
      if (!name.empty()) return webbrowse_send_resource(request, name.c_str(), extension.c_str());
      return send_first_page(request, "config.htm", "config.html");
    }
  }
  return send_first_page(request, "index.htm", "index.html");
}

int send_http_config_images(HTTP_request *request) noexcept {
  if (!request) return 1;
  const char *images = strstr(request->URL, "images");
  if (!images) return HTTP_send_file_not_found(request);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: send_http_config_image : %s ", images);
  // Skips the 6 letters and the separator after them; a URL ending right after the word gives an
  // empty name instead of a pointer beyond the NUL.
  const char *name = images[6] ? images + 7 : images + 6;
  return send_named(request, name, HTTP_get_extension(request->URL));
}

int send_http_config_resources(HTTP_request *request) noexcept {
  if (!request) return 1;
  // Must come before the search for "resources", which matches these URLs too. The move shifts the
  // tail and its NUL over the 10 characters of "/resources", so /resources/rss/x becomes /rss/x.
  if (char *rss = strstr(request->URL, "/resources/rss")) {
    memmove(rss, rss + 10, strlen(rss + 10) + 1);
    return process_http_rss(request);
  }
  char *resources = strstr(request->URL, "resources");
  if (!resources) return HTTP_send_file_not_found(request);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: send_http_config_resources : %s ", resources);
  char *name = resources[9] ? resources + 10 : resources + 9;
  // Cutting the query in the URL itself also frees the extension, read from the same URL below, of
  // it.
  if (char *query = strchr(name, '?')) *query = '\0';
  return send_named(request, name, HTTP_get_extension(request->URL));
}

int process_http_config_page(HTTP_request *request) {
  if (!request) return 1;
  if (strstr(request->URL, "images")) return send_http_config_images(request);
  if (strstr(request->URL, "resources")) return send_http_config_resources(request);
  if (!HTTP_has_authorization(request)) return HTTP_send_access_restriced(request);
  if (!upnp_check_client(request)) {
    request->content_type = "text/html; charset=utf-8";
    request->length = static_cast<int64_t>(strlen(CONFIG_RESTRICTED_PAGE));
    return HTTP_send(request, CONFIG_RESTRICTED_PAGE);
  }
  if (!strstr(request->URL, "config") && !strstr(request->URL, "setup") &&
      upnp_ini_file_getInt(UPNP_INI_STARTUPMB) != 0)
    return process_http_webbrowse(request);
  return send_http_config_page(request);
}
