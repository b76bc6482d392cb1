/*
 * Swaps the stream URL of an online item for another one before the proxy fetches it. The
 * advertisement step asks the installed hooks whether this play is due, fetches an XML answer from
 * the advertisement server and takes the stream URL named there. The video step cuts the id out of
 * a page URL, asks the token API for a token and joins both into a stream URL. Both hand back a
 * text the caller owns, so the result can be freed without asking whether it changed. The service
 * addresses are the only state kept here; they sit behind a lock that is not held during network
 * calls.
 */
#include "upnp_http_proxy_resolve.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "http_client.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_http_proxyhandler.h"
#include "upnp_encoding.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

const upnp_video_service g_default_video_service = {"youtube.com", "http://www.youtube.com",
                                                     "http://www.youtube.com"};

namespace {

// Most bytes read of an advertisement or token answer.
constexpr int64_t k_answer_limit = 64 * 1024;
// Room of a token answer header, terminating NUL included.
constexpr size_t k_token_header_size = 1024;

// Guards the three strings below. process_youtube_url copies them and lets go before it connects,
// so a slow service does not block upnp_proxy_set_video_service.
std::mutex g_video_lock;
std::string g_page_domain = g_default_video_service.page_domain;
std::string g_api_base = g_default_video_service.api_base;
std::string g_stream_base = g_default_video_service.stream_base;

char *copy_of(const char *url) { return url ? upnp_strdup_impl(url) : nullptr; }

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and count as
// a control character, cutting UTF-8 text short.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20; }

// Control characters end the text as well as the stops, so a value taken from a header line ends
// before its CR LF. The NUL test has to come first, because strchr also finds the terminator of
// stops.
std::string take_until(const char *text, const char *stops) {
  size_t n = 0;
  while (text[n] && !is_control(text[n]) && !strchr(stops, text[n]) && n < PROXY_TEXT_MAX) ++n;
  return std::string(text, n);
}

void add_parameter(std::string *url, const std::string &parameter) {
  *url += url->find('?') == std::string::npos ? '?' : '&';
  *url += parameter;
}

// Fetches url over a connection to the host of connect_url without writing
// the request to the log (the advertisement request carries the API
// password). The answer body, or null when no answer came; *header gets
// the answer header.
upnp_string *fetch_quietly(const char *connect_url, const char *url, std::string *header) {
  int socket = HTTP_open(connect_url);
  if (socket < 0) return nullptr;
  char request[HTTP_CLIENT_REQUEST_SIZE];
  upnp_string *body = nullptr;
  if (ConstructHTTP_head_or_get_request(request, "GET", url, nullptr) == 0 &&
      upnp_send(socket, request, static_cast<int64_t>(strlen(request))) >= 0) {
    char head[PROXY_HEADER_SIZE];
    if (HTTP_get_header(socket, head, sizeof head) > 0) {
      *header = head;
      body = HTTP_receive_body_part(socket, head, k_answer_limit);
      // A header without a readable body still counts as an answer. The empty text lets the caller
      // log a bad response, while null stands for no response.
      if (!body) body = upnp_string_create("", 16);
    }
  }
  close(socket);
  return body;
}

// The object id of the item: its own id, else the one of the request URL.
std::string item_id(const db_object *item, const HTTP_request *request) {
  const char *id = db_object_get_prop(item, DB_PROP_ID);
  if (id && *id) return id;
  char from_url[128];
  if (request && upnp_proxy_object_id(request->URL, from_url, sizeof from_url)) return from_url;
  return "";
}

// The token of a token answer header ("&t=" or "?t="), or "".
std::string token_in_header(const char *header) {
  const char *at = strstr(header, "&t=");
  if (!at) at = strstr(header, "?t=");
  return at ? take_until(at + 3, "\"<&") : "";
}

}  // namespace

void upnp_proxy_set_video_service(const upnp_video_service *service) noexcept {
  // A null field of a given service becomes an empty string, since a std::string cannot be
  // assigned null. With an empty page domain upnp_proxy_video_id refuses every URL, which turns
  // the video step off.
  const upnp_video_service &chosen = service ? *service : g_default_video_service;
  std::lock_guard<std::mutex> guard(g_video_lock);
  g_page_domain = chosen.page_domain ? chosen.page_domain : "";
  g_api_base = chosen.api_base ? chosen.api_base : "";
  g_stream_base = chosen.stream_base ? chosen.stream_base : "";
}

bool upnp_proxy_ad_request_url(const char *ad_url, const char *mime, const char *user, const char *password,
                               char *out, size_t size) noexcept {
  if (!out || size == 0) return false;
  // Emptied before any test, so a caller that ignores the result finds an empty string and no
  // leftover bytes.
  out[0] = '\0';
  if (!ad_url || !mime || !*mime) return false;
  struct profile_row {
    const char *mime;
    const char *profile;
  };
  static const profile_row k_profiles[] = {
      {"image/jpeg", "dlnaProfile=JPG_MED"},
      {"audio/mpeg", "dlnaProfile=MP3"},
      {"audio/x-ms-wma", "dlnaProfile=WMA"},
  };
  std::string url = ad_url;
  bool known = false;
  for (const profile_row &row : k_profiles) {
    if (strcasecmp(row.mime, mime) != 0) continue;
    add_parameter(&url, row.profile);
    known = true;
  }
  // An unlisted type is only logged; the request is still built, without a dlnaProfile.
  if (!known)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "LOG_HTTP:PROXY: ad service: ad support not available for content of type %s\n", mime);
  std::string user_parameter = std::string("api_u=") + (user ? user : "");
  std::string password_parameter = std::string("api_p=") + (password ? password : "");
  if (url.find(user_parameter) == std::string::npos) add_parameter(&url, user_parameter);
  if (url.find(password_parameter) == std::string::npos) add_parameter(&url, password_parameter);
  // size counts the terminating NUL, so a URL of exactly size characters is refused too. It is not
  // cut, because a shortened query would ask for something else.
  if (url.size() >= size) return false;
  memcpy(out, url.c_str(), url.size() + 1);
  return true;
}

char *upnp_replace_with_advertisement(const db_object *item, const char *url, HTTP_request *request) noexcept {
  if (!url) return nullptr;
  if (!item || !request) return copy_of(url);
  upnp_proxy_hooks hooks = upnp_proxy_get_hooks();
  char *ad_url = nullptr;
  int32_t frequency = 0;
  int32_t counter = 0;
  if (!hooks.get_ad_data(item, request->client_id, &ad_url, &frequency, &counter) || !ad_url) {
    // A hook may hand out a URL and still report failure; the text is freed here because the guard
    // below does not own it yet.
    if (ad_url) upnp_free_impl(ad_url);
    return copy_of(url);
  }
  // Frees ad_url on each return from here on. The next test picks the plays: with a frequency of
  // 3, counters 3 and 6 go on to the server while 4 and 5 keep the item. The test for 0 stands
  // first, as it also keeps the modulo from dividing by zero.
  upnp_text_ptr ad_guard(ad_url);
  // A frequency of 0 means the feed carries no advertisements.
  if (frequency <= 0 || counter % frequency > 0) return copy_of(url);
  const char *mime = db_object_get_prop(item, DB_PROP_MIME_TYPE);
  if (!mime || !*mime) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
             "LOG_HTTP:PROXY: ad service: no content type found. ad support is only available if the content "
             "type is known\n");
    return copy_of(url);
  }
  char request_url[PROXY_TEXT_MAX + 1];
  // The settings keep the password scrambled once it was set through the
  // RPC interface; one typed into the settings file is taken as it is.
  const char *stored = upnp_ini_file_getString(UPNP_INI_ADSERVICEPASSWORD);
  char password[256] = "";
  // Two leading colons mark the scrambled form. For an empty setting the first comparison fails,
  // so the second character is not read.
  if (stored && stored[0] == ':' && stored[1] == ':')
    upnp_string_decrypt(stored, password, sizeof password);
  else if (stored)
    snprintf(password, sizeof password, "%s", stored);
  bool formed = upnp_proxy_ad_request_url(ad_url, mime, upnp_ini_file_getString(UPNP_INI_ADSERVICEUSER), password,
                                          request_url, sizeof request_url);
  memset(password, 0, sizeof password);
  if (!formed) return copy_of(url);
  std::string header;
  upnp_string *answer = fetch_quietly(ad_url, request_url, &header);
  if (!answer) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: No response from ad server.\n");
    return copy_of(url);
  }
  upnp_string_ptr answer_guard(answer);
  // An empty body is not handed to the parser; it ends in the same "Bad response" branch as text
  // that does not parse.
  upnp_xml_node *tree = answer->length ? upnp_xml_parse(answer->data) : nullptr;
  if (!tree) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Bad response from ad server:\n%s\n", answer->data);
    return copy_of(url);
  }
  upnp_xml_ptr tree_guard(tree);
  const char *stream = upnp_xml_find_tag_value(tree, "streamURL");
  if (!stream || !*stream) {
    const char *error = upnp_xml_find_tag_value(tree, "error_msg");
    if (error)
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Error returned by ad server: %s\n", error);
    else
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Bad xml returned by ad server: %s\n", answer->data);
    return copy_of(url);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY:Item replaced by ad. Updating database.\n");
  std::string id = item_id(item, request);
  const char *current = db_object_get_prop(item, DB_PROP_QH_REPLACED_BY_AD);
  // The outcome is only logged. If the store refuses the update, as the default hook does with
  // 501, the advertisement still plays.
  int rc = hooks.update_object(id.c_str(), "qh:replaced_by_ad", current, "1", request->client_id);
  if (rc == 0)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Item updated.\n");
  else
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:PROXY: Item %s not updated: %d\n", id.c_str(), rc);
  // The copy is made before tree_guard frees the parsed answer.
  return copy_of(stream);
}

bool upnp_proxy_video_id(const char *url, const char *domain, char *out, size_t size) noexcept {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!url || !domain || !*domain) return false;
  const char *at = upnp_istrstr(url, domain);
  if (!at) return false;
  at += strlen(domain);
  const char *id = strstr(at, "v=");
  if (id) {
    id += 2;
  } else if ((id = strstr(at, "/v/")) != nullptr) {
    id += 3;
  } else {
    return false;
  }
  std::string text = take_until(id, "&.");
  // An id that does not fit is refused, because a shortened one would name another video.
  if (text.empty() || text.size() >= size) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

char *process_youtube_url(HTTP_request *request, const char *url, const char *cookie) noexcept {
  if (!url) return nullptr;
  std::string domain, api, stream;
  {
    std::lock_guard<std::mutex> guard(g_video_lock);
    domain = g_page_domain;
    api = g_api_base;
    stream = g_stream_base;
  }
  char id[256];
  // URLs that are not pages of the service leave here, before any connection is made and before
  // the client connection is marked to close.
  if (!upnp_proxy_video_id(url, domain.c_str(), id, sizeof id)) return copy_of(url);
  if (request) request->close = 1;
  std::string token_url = api + "/api2_rest?method=youtube.videos.get_video_token&video_id=" + id;
  std::string headers = "User-Agent: WinampMPEG/5.0\r\n";
  if (cookie && *cookie) headers = "Cookie: " + std::string(cookie) + "\r\n" + headers;
  int socket = HTTP_open(token_url.c_str());
  if (socket < 0) return copy_of(url);
  // Closes the socket on each return below. The guard points at the local variable, which is
  // declared before it and so outlives it.
  std::unique_ptr<int, void (*)(int *)> socket_guard(&socket, [](int *s) { close(*s); });
  if (HTTP_get_request(socket, token_url.c_str(), headers.c_str()) != 0) return copy_of(url);
  char header[k_token_header_size];
  if (HTTP_get_header(socket, header, sizeof header) == 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: received 0 bytes from %s\n", token_url.c_str());
    return copy_of(url);
  }
  std::string token = token_in_header(header);
  if (token.empty() && strstr(header, "303 See Other")) {
    // The service names the token page; it is asked on the same connection,
    // so no other host is reached.
    char *location = get_location_redirect_url(token_url.c_str(), header);
    bool sent = location && HTTP_get_request(socket, location, headers.c_str()) == 0;
    // Freed before the test of sent, since both outcomes need it.
    if (location) upnp_free_impl(location);
    if (!sent) return copy_of(url);
    // Overwrites the first header. The token search and the body framing below then belong to the
    // second answer.
    if (HTTP_get_header(socket, header, sizeof header) == 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: received 0 bytes from %s\n", token_url.c_str());
      return copy_of(url);
    }
    token = token_in_header(header);
  }
  if (token.empty()) {
    // Last place to look: a body with "<t>XYZ</t>" gives "XYZ". The header tells the reader how
    // the body is framed.
    upnp_string *body = HTTP_receive_body_part(socket, header, k_answer_limit);
    if (body && body->length) {
      const char *at = upnp_istrstr(body->data, "<t>");
      if (at) token = take_until(at + 3, "\"<");
    }
    upnp_string_free(body);
  }
  if (token.empty()) return copy_of(url);
  std::string result = stream + "/get_video?video_id=" + id + "&t=" + token + "&fmt=18";
  return upnp_strdup_impl(result.c_str());
}
