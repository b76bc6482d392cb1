/*
 * Links the server to a remote feed service called skyloom: it keeps an account for it in a local
 * keystore and answers RPC commands that fetch or send the feed configuration. In form mode a GET
 * downloads the configuration XML, caches it and turns it into an HTML form; the browser's
 * submission is matched against that cache to rebuild XML, which is posted back. Both directions
 * share one walk over the sections and one rule for field names, so those must change together.
 * upnp_online_service_init loads the keys and belongs before the account check, which reads them.
 */
#include "upnp_online_service.h"

#include <errno.h>
#include <stdio.h>
#include <strings.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

#include "http_client.h"
#include "http_digest.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_online_keystore.h"
#include "upnp_plugins.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_xml.h"

// Each path begins with "/" and is appended directly to the base URL from a keystore, with no
// separator added in between.
const char *const UPNP_ONLINE_ACTIVE_USER_PATH = "/rest/user/activeUser";
const char *const UPNP_ONLINE_ADD_USER_PATH = "/rest/euser/addUser";
const char *const UPNP_ONLINE_GET_CONFIG_PATH = "/rest/feed/getFeedConfigXML";
const char *const UPNP_ONLINE_POST_CONFIG_PATH = "/rest/feed/postFeedConfigXML";

namespace {

// ---- small owners ----

// A text of the accounting allocator, freed when the owner goes.
struct owned_text {
  // Null means that no text was delivered. Many calls fill this member through its address, which
  // is right only while it is still null, because a text already held would be lost without being
  // freed.
  char *text = nullptr;
  owned_text() = default;
  explicit owned_text(char *t) : text(t) {}
  ~owned_text() {
    if (text) upnp_free_impl(text);
  }
  // Copying is ruled out because two owners of one text would free it twice.
  owned_text(const owned_text &) = delete;
  owned_text &operator=(const owned_text &) = delete;
  // Null and an empty text look the same here, so code that must tell them apart tests the text
  // member instead.
  const char *c_str() const { return text ? text : ""; }
};

// Holds the string that an HTTP request or the XML writer hands over through the member's address.
// The destructor also runs when nothing was delivered, and c_str() gives "" then.
struct owned_string {
  upnp_string *string = nullptr;
  ~owned_string() { upnp_string_free(string); }
  const char *c_str() const { return string && string->data ? string->data : ""; }
};

// Keeps a parsed or newly built tree alive. Texts and nodes found in the tree point into it, so
// they may be used only while this owner exists.
struct owned_tree {
  upnp_xml_node *root;
  ~owned_tree() { upnp_xml_release(root); }
};

// ---- the cached configuration ----

// The last configuration the service sent for a form, read by form
// submissions on other connection threads: a GET that replaces it never
// frees text that a submission still reads, as readers take a copy.
std::mutex g_config_mutex;
// Null until a form has been built, and null again after upnp_online_service_exit. Read and
// written only under g_config_mutex.
char *g_cached_config = nullptr;

// The copy is made before the lock is taken and the old text freed after it is released, so the
// lock covers nothing but the pointer swap. A null text empties the cache; so does a failed copy,
// after which a submission finds no configuration.
void replace_cached_config(const char *text) {
  char *copy = text ? upnp_strdup_impl(text) : nullptr;
  char *old;
  {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    old = g_cached_config;
    g_cached_config = copy;
  }
  if (old) upnp_free_impl(old);
}

bool copy_cached_config(std::string *text) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  // False tells the caller that no form has been built yet, or that the cache was cleared; *text
  // is then left as it was.
  if (!g_cached_config) return false;
  *text = g_cached_config;
  return true;
}

// ---- the configuration walk ----

// What the form and the XML are made of: per "displaySection" its title and
// enable elements, per "itemType" of its "menuItem"s the fields named below.
struct config_item {
  // The element itself is kept beside its text in name: the XML side copies the whole node into
  // its output, while the form side needs only the text. All members point into the configuration
  // tree, and each is null when the element is absent.
  const upnp_xml_node *name_node;
  const char *input;
  const char *label;
  const char *name;
  const char *url;
  const char *value;
  const char *is_checked;
};

struct config_section {
  // These two nodes are copied unchanged into the "feed" element of the rebuilt XML; the form uses
  // only the title text.
  const upnp_xml_node *title_node;
  const upnp_xml_node *enable_node;
  const char *title;
};

// Finds an element among the children of parent (and their subtrees), never
// outside parent: a section without a title must not take the next one's.
const upnp_xml_node *find_inside(const upnp_xml_node *parent, const char *name) {
  return parent && parent->child ? upnp_xml_find_tag(parent->child, name) : nullptr;
}

// Null stands both for a missing element and for one without a text, so visitors have to accept
// null for each field.
const char *value_inside(const upnp_xml_node *parent, const char *name) {
  const upnp_xml_node *node = find_inside(parent, name);
  return node ? node->value : nullptr;
}

// Walks the sections of the configuration in document order. Each visitor
// returns false to end the walk.
bool walk_config(const upnp_xml_node *root, const std::function<bool(const config_section &)> &section_begin,
                 const std::function<bool(const config_section &, const config_item &)> &item,
                 const std::function<bool(const config_section &)> &section_end) {
  // For each section the order is section_begin, its items, then section_end. Visitors rely on
  // this: they set the current title, and on the XML side the current "settings" node, in
  // section_begin and use them for the items that follow. False is returned when a visitor stopped
  // the walk, true when it reached the end, also with no section at all.
  for (const upnp_xml_node *section = upnp_xml_find_tag(root, "displaySection"); section;
       section = upnp_xml_find_next_tag(section, "displaySection")) {
    config_section s{find_inside(section, "title"), find_inside(section, "enable"), nullptr};
    s.title = s.title_node ? s.title_node->value : nullptr;
    if (!section_begin(s)) return false;
    for (const upnp_xml_node *menu = find_inside(section, "menuItem"); menu;
         menu = upnp_xml_find_next_tag(menu, "menuItem")) {
      for (const upnp_xml_node *type = find_inside(menu, "itemType"); type;
           type = upnp_xml_find_next_tag(type, "itemType")) {
        config_item i{find_inside(type, "name"),       value_inside(type, "input"), value_inside(type, "label"),
                      value_inside(type, "name"),      value_inside(type, "url"),   value_inside(type, "value"),
                      value_inside(type, "isChecked")};
        if (!item(s, i)) return false;
      }
    }
    if (!section_end(s)) return false;
  }
  return true;
}

// Replaces every character below '!' and each of $ % & / \ , . ? ! : by
// '_', so that the text can stand in a field name.
std::string sanitize(const char *text) {
  // For example, "My Feed" becomes "My_Feed", since a space lies below '!', and "max.items"
  // becomes "max_items". The cast to unsigned char keeps UTF-8 bytes from 0x80 up, which would
  // count as negative where char is signed. Null gives an empty text.
  std::string out = text ? text : "";
  for (char &c : out)
    if (static_cast<unsigned char>(c) < '!' || strchr("$%&/\\,.?!:", c)) c = '_';
  return out;
}

// Title "My_Feed" and name "max.items" give "My_Feed_max_items". The title must already be
// sanitized; only the name is treated here. The mapping cannot be reversed, so the XML side
// computes the name again from the cached configuration instead of decoding what the browser sent.
std::string field_name(const std::string &title, const char *name) { return title + "_" + sanitize(name); }

// The text escaped for HTML text and attribute values.
std::string escaped(const char *text) {
  owned_text e(upnp_xml_escape_cond(text ? text : "", false));
  return e.c_str();
}

bool is_web_url(const std::string &url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

std::string replace_all(std::string text, const std::string &pattern, const std::string &by) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again and the loop ends. The pattern must not be empty, because find would then match
  // at every position without end.
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + by.size()))
    text.replace(at, pattern.size(), by);
  return text;
}

// ---- the form's pieces ----

const char k_form_head[] = "<html><body><form name=\"skyloom\" action=\"/rpc/skyloom\" method=\"post\" target=\"_top\" >\n";
const char k_button_head[] = "<INPUT class=\"button\" type=\"submit\" value=\"";
// The name "submit" matters: talk_post recognises a submitted form by a body that starts with
// "submit=".
const char k_button_tail[] = "\" name=\"submit\" />\n<hr />\n";
const char k_table_head[] = "<table class=\"optionItem\">";
const char k_group_head[] = "<tr><td class=\"menuGroup\"><b>";
const char k_group_tail[] = "</b></td></tr>\n";
const char k_row_head[] = "<tr><td class=\"optionName\">";
const char k_row_middle[] = "</td>\n<td class=\"optionValue\">";
const char k_text_field[] = " <input type=\"text\" name=\"";
const char k_value_attribute[] = "\" value=\"";
// The checkbox carries no value attribute, so a browser sends "on" for a ticked box and leaves the
// field out for an unticked one. upnp_online_service_convert_to_xml depends on both.
const char k_check_field[] = " <input type=\"checkbox\" name=\"";
// Starts by closing the quote of the name attribute and leaves its own open for k_field_tail to
// close. Name X thus gives name="X" checked="checked" />, and without this piece name="X" />.
const char k_checked_attribute[] = "\" checked=\"";
const char k_field_tail[] = "\" /></td></tr>\n";
const char k_link_head[] = " <a href=\"";
const char k_link_middle[] = "\">";
const char k_link_text[] = "[click here]";
const char k_link_tail[] = "</a></td></tr>\n";
const char k_row_tail[] = "</td></tr>\n";
const char k_table_tail[] = "</table><hr />\n";
const char k_form_tail[] = "</form></body></html>\n";

// The place of the user id in a button's URL.
const char k_user_id_marker[] = "%sl_user_id%";

// Ends in CR LF like the lines content_type_line returns, as either of them is passed as the
// header line of the POST.
const char k_form_content_type_line[] = "Content-Type: application/x-www-form-urlencoded\r\n";

// ---- answers ----

int send_text(HTTP_request *request, int status, const char *content_type, const std::string &text) {
  request->content_type = content_type;
  // The length is the byte count of the text, not its character count, and is set before HTTP_send
  // is called with the request.
  request->length = static_cast<int64_t>(text.size());
  if (status == 200) return HTTP_send(request, text.c_str());
  return HTTP_send_error_message(request, status, text.c_str());
}

// The keystore's account, read for one request.
struct account {
  owned_text user_id, user_name, password, base_url;
  // All four values are needed: user id and base URL form the request address, name and password
  // answer the digest login.
  bool complete() const { return user_id.text && user_name.text && password.text && base_url.text; }
};

// Without a keystore path, or with values missing from the keystore, members stay null; the caller
// has to check complete() before using them.
void read_account(account *a) {
  owned_text path(upnp_online_service_get_keystore_file_name());
  if (!path.text) return;
  upnp_online_service_get_from_keystore(path.text, nullptr, &a->user_id.text, &a->user_name.text, &a->password.text,
                                        nullptr, &a->base_url.text, nullptr);
}

// The base URL with a REST path and the user id as its parameter.
std::string config_url(const account &a, const char *path) {
  // Gives an empty text when the URL cannot be built.
  std::string url = std::string(a.base_url.c_str()) + path;
  upnp_string *text = upnp_string_create(url.c_str(), 0);
  text = text ? HTTP_set_url_parameter(text, "user_id", a.user_id.c_str()) : nullptr;
  std::string result = text && text->data ? text->data : "";
  upnp_string_free(text);
  return result;
}

// True when the service accepts name and password: the active-user request
// answers "200 OK" with a body, which goes to *answer.
bool check_user(const char *base_url, const char *name, const char *password, upnp_string **answer) {
  std::string url = std::string(base_url) + UPNP_ONLINE_ACTIVE_USER_PATH;
  // The digest GET reports success as 0, unlike the POST in talk_post, where 0 is the failure.
  return upnp_http_get_digest(url.c_str(), nullptr, name, password, answer, nullptr) == 0;
}

// The account-creation request, sent as the service user.
void add_user(const char *base_url, const char *service_user, const char *service_password, const char *name,
              const char *password, upnp_string **answer) {
  upnp_online_keys keys;
  upnp_online_keys_get(&keys);
  owned_text user(upnp_online_service_encrypt_string(name, keys.account_key));
  owned_text secret(upnp_online_service_encrypt_string(password, keys.account_key));
  memset(&keys, 0, sizeof keys);
  uint8_t mac[6];
  upnp_get_mac(mac);
  owned_text device(upnp_online_service_encrypt_mac(mac));
  // All three encrypted values must exist before a request is built; otherwise nothing is sent and
  // the caller finds no confirmation in the answer.
  if (!user.text || !secret.text || !device.text) return;
  std::string base = std::string(base_url) + UPNP_ONLINE_ADD_USER_PATH;
  upnp_string *url = upnp_string_create(base.c_str(), 0);
  const char *const parameters[][2] = {{"user_name", user.text},
                                        {"password", secret.text},
                                        {"pref_keys", "mac"},
                                        {"pref_values", device.text},
                                        {"pref_enc", "true"}};
  for (const auto &parameter : parameters) {
    upnp_string *next = url ? HTTP_set_url_parameter(url, parameter[0], parameter[1]) : nullptr;
    if (!next) upnp_string_free(url);
    url = next;
  }
  if (!url) return;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:creating the account %s: %s", name, base.c_str());
  // The return code is not used. Whether the account exists is decided by the caller, which looks
  // for a confirmed user id in *answer.
  upnp_http_get_digest(url->data, nullptr, service_user, service_password, answer, nullptr);
  upnp_string_free(url);
}

// The user id of a service answer that confirms an account: an element
// "stat" whose text holds "ok" (any case) and an element "userId" with a
// text. Empty otherwise.
std::string confirmed_user_id(const char *answer) {
  if (!answer) return "";
  owned_tree tree{upnp_xml_parse(answer)};
  if (!tree.root) return "";
  const char *stat = upnp_xml_find_tag_value(tree.root, "stat");
  const char *user_id = upnp_xml_find_tag_value(tree.root, "userId");
  if (!stat || !upnp_istrstr(stat, "ok") || !user_id || !*user_id) return "";
  // The returned string copies the text before the tree that holds it is released.
  return user_id;
}

// Makes the keystore hold the account that belongs to this installation's computed name and
// password. It backs up an existing keystore, stops if the stored credentials already match, and
// otherwise lets auth_create_user write a temporary keystore that is renamed over the real one.
// Every early return leaves the current keystore as it is.
void run_account_check() {
  char *name_text = nullptr, *password_text = nullptr;
  if (upnp_create_skyloom_account_name_and_password(&name_text, &password_text) != 1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:Error creating skyloom user name\n");
    return;
  }
  owned_text name(name_text), password(password_text);
  std::string suffix = std::string("Credentials for license ") + name.text;
  owned_text keystore(upnp_online_service_get_keystore_file_name());
  owned_text initial(upnp_online_service_get_initial_keystore_file_name());
  if (!keystore.text) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:no keystore path (no data directory)");
    return;
  }
  // Both names are the keystore path with a suffix, so the files lie in the same directory. That
  // keeps the later rename within one file system, which it needs to replace the target in a
  // single step.
  std::string tmp = std::string(keystore.text) + "_tmp";
  std::string backup = std::string(keystore.text) + "_default";

  upnp_file_info info;
  // The backup is written only if none exists, so later runs keep the first one. The keystore must
  // be larger than 5 bytes, which stops an empty or nearly empty file from becoming the backup.
  if (!upnp_file_exists(backup.c_str()) && upnp_file_stat(keystore.text, &info) == 0 && info.size > 5)
    upnp_online_service_copy_keystore(keystore.text, backup.c_str());

  if (!password.text) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:Error creating password\n");
    return;
  }
  owned_text stored_name, stored_password;
  upnp_online_service_get_from_keystore(keystore.text, nullptr, nullptr, &stored_name.text, &stored_password.text,
                                        nullptr, nullptr, nullptr);
  // Both name and password must match; a difference in either leads to a new request and a new
  // keystore. With a match the service is not contacted at all.
  if (stored_name.text && stored_password.text && strcmp(stored_name.text, name.text) == 0 &&
      strcmp(stored_password.text, password.text) == 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:the keystore %s holds the account %s", keystore.text,
             name.text);
    return;
  }

  upnp_online_keys keys;
  upnp_online_keys_get(&keys);
  char *answer_text = nullptr;
  // The new credentials go to the temporary file, so a failure here leaves the keystore in use
  // untouched. The answer text may be set on failure too and is then logged.
  int created = auth_create_user(initial.text, keys.account_passphrase, tmp.c_str(), name.text, password.text,
                                 suffix.c_str(), &answer_text);
  memset(&keys, 0, sizeof keys);
  owned_text answer(answer_text);
  if (!created) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:Error creating account: %s", answer.c_str());
    return;
  }
  // The rename replaces the keystore in one step: a crash leaves either the
  // old credentials or the new ones, never none.
  if (rename(tmp.c_str(), keystore.text) != 0) {
    // errno is saved first, because the calls that follow may change it.
    int error = errno;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:cannot move %s to %s: %s", tmp.c_str(),
             keystore.text, strerror(error));
    return;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:Account created, credentials added to: %s\n", keystore.text);
  upnp_force_plugins();
}

// ---- the handler's two methods ----

// What one answer of the handler is: the error pages of the form mode, or
// the bare statuses of the raw mode.
int answer_failure(HTTP_request *request, bool form_mode, const char *key, int raw_status) {
  // In form mode the status does not reach the client: the error page goes out with 200 and the
  // translated text for key. Only raw mode sends raw_status, so a lost connection on GET shows as
  // 503 there.
  if (form_mode) return upnp_online_service_return_error(request, raw_status, nullptr, nullptr, key);
  return HTTP_send_error_code(request, raw_status);
}

int talk_get(HTTP_request *request, bool form_mode, const account &a, const char *language_header) {
  std::string url = config_url(a, UPNP_ONLINE_GET_CONFIG_PATH);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:Trying to GET the config data from skyloom");
  owned_string body;
  // Success needs both a return code of 0 and a body; a reply without a body is treated like a
  // lost connection.
  if (upnp_http_get_digest(url.c_str(), language_header, a.user_name.text, a.password.text, &body.string, nullptr) !=
          0 ||
      !body.string || !body.string->data) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:Unable to contact Skyloom.");
    return answer_failure(request, form_mode, "skyloom_no_connection", 503);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:Received config data from skyloom: %s", body.c_str());
  std::string answer = body.c_str();
  // Only this branch refreshes the cached configuration, through
  // upnp_online_service_convert_to_form. A raw GET forwards the service's answer and leaves the
  // cache alone.
  if (form_mode) {
    owned_text form(upnp_online_service_convert_to_form(body.c_str(), a.user_id.c_str()));
    answer = form.c_str();
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:Forwarding config data to local client: %s", answer.c_str());
  return send_text(request, 200, HTTP_CONTENT_TYPE_XML, answer);
}

// The request's Content-Type line, CR and LF included; empty when it has
// none or when the line holds control characters of its own, which would
// write further header lines into the request to the service.
std::string content_type_line(const char *header) {
  std::string text(header, strnlen(header, UPNP_ONLINE_POST_HEADER_MAX));
  static const char k_name[] = "Content-Type:";
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a line feed, for example one cut off by the length limit above, is not
    // used.
    if (end == std::string::npos) break;
    // The name is compared at the start of a line only and without regard to case, so
    // "content-type:" matches while "X-Content-Type:" does not.
    if (strncasecmp(text.c_str() + start, k_name, sizeof k_name - 1) == 0) {
      std::string line = text.substr(start, end - start + 1);
      // The last two characters, CR and LF on a regular line, are exempt from the check, and tabs
      // are allowed. With any other control character the result is empty, and talk_post refuses
      // the request.
      for (size_t i = 0; i + 2 < line.size(); ++i)
        if (static_cast<unsigned char>(line[i]) < ' ' && line[i] != '\t') return "";
      return line;
    }
    start = end + 1;
  }
  return "";
}

int talk_post(HTTP_request *request, bool form_mode, const account &a, const char *language_header) {
  std::string url = config_url(a, UPNP_ONLINE_POST_CONFIG_PATH);
  // The redacted copy of the header is made only when an appender takes debug messages, which
  // saves the work and the large stack buffer's filling otherwise.
  if (upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_DEBUG)) {
    char shown[HTTP_HEADER_SIZE + 1024];
    HTTP_redact_header(request->header, shown, sizeof shown);
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_HTTP, "LOG_HTTP:Extracting content type and boundary from header:\n%s", shown);
  }
  std::string type_line = content_type_line(request->header);
  if (type_line.empty() || !request->body) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:Unable to extract content tpye from request.");
    return answer_failure(request, form_mode, "skyloom_invalid_POST", 500);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:Got content type and boundary from header: %s", type_line.c_str());
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:POSTing body:\n%s", request->body);

  std::string body = request->body;
  // The form places its submit button before every other field, so a browser's body begins with
  // "submit=". Any other body, such as one from a client that sends the configuration itself, is
  // forwarded unchanged with its own content type.
  if (strncmp(request->body, "submit=", 7) == 0) {
    // A submitted form: its fields become the configuration XML again.
    owned_text xml(upnp_online_service_convert_to_xml(request->body));
    owned_text encoded(upnp_string_to_encoded_url(xml.c_str(), 1));
    body = std::string("xml=") + encoded.c_str();
    // The body is now a single URL-encoded field, so the browser's content type line must give way
    // to one that describes it.
    type_line = k_form_content_type_line;
    // The form posts to the command of the raw mode, so form_mode is usually false on entry.
    // Setting it here gives the user a readable error page if the POST fails.
    form_mode = true;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:POSTing to skyloom:\n%s", body.c_str());
  owned_string answer;
  int posted = upnp_http_post_digest(url.c_str(), language_header, body.c_str(), type_line.c_str(),
                                     a.user_name.text, a.password.text, &answer.string);
  if (answer.string && answer.string->data)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:POST to skyloom returned:\n%s", answer.c_str());
  // The POST reports success as nonzero. A reply text alone does not count; it is only logged.
  if (!posted) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:POST to skyloom failed");
    return answer_failure(request, form_mode, "skyloom_no_connection", 500);
  }
  char page[UPNP_ONLINE_SUCCESS_PAGE_SIZE];
  snprintf(page, sizeof page,
           "<html><head><meta http-equiv=\"refresh\" content=\"0; URL=%sconfig \" /></head><body>Data successfully "
           "uploaded to skyloom server.</body></html>",
           request->base_URL);
  int result = send_text(request, 200, HTTP_CONTENT_TYPE_HTML, page);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:POST to skyloom was successful");
  // Called after the page has been sent, so the browser's answer does not wait for it.
  upnp_force_plugins();
  return result;
}

// ---- the RPC rows ----

int rpc_update(HTTP_request *request) {
  upnp_online_service_refresh_skyloom();
  return send_text(request, 200, HTTP_CONTENT_TYPE_HTML, "update started");
}

int rpc_form(HTTP_request *request) { return upnp_online_service_talk_to_skyloom(request, 1); }

int rpc_settings(HTTP_request *request) {
  char text[UPNP_ONLINE_ACCOUNT_INFO_SIZE];
  // Any nonzero code from the account query, whatever its cause, becomes a plain 500.
  if (upnp_online_service_get_account_info(text, sizeof text) != 0) return HTTP_send_error_code(request, 500);
  return send_text(request, 200, "text/plain; charset=utf-8", text);
}

int rpc_raw(HTTP_request *request) { return upnp_online_service_talk_to_skyloom(request, 0); }

}  // namespace

// Commands are compared whole, so the order of the rows does not matter even though "skyloom" is
// the beginning of the others. The form's action names "skyloom", so renaming that row would cut
// off submissions.
const upnp_online_service_rpc_row g_online_service_rpc_rows[] = {
    {"skyloom_update", rpc_update},
    {"skyloomform", rpc_form},
    {"skyloom_settings", rpc_settings},
    {"skyloom", rpc_raw},
};
const size_t g_online_service_rpc_row_count = std::size(g_online_service_rpc_rows);

// ---- lifecycle ----

void upnp_online_service_init() noexcept { upnp_online_keys_load(upnp_ini_file_get_EXE_Dir()); }

void *upnp_online_create_or_update_skyloom_account(void *) {
  // run_account_check has many early returns; keeping it a separate function ensures that each of
  // them still reaches upnp_end_thread.
  upnp_init_thread("check_skyloom_account");
  run_account_check();
  upnp_end_thread();
}

// Clearing the cache frees its text; a submission arriving afterwards gets no XML from
// upnp_online_service_convert_to_xml.
void upnp_online_service_exit() noexcept { replace_cached_config(nullptr); }

// ---- account ----

int auth_create_user(const char *initial_path, const char *passphrase, const char *tmp_path, const char *name,
                     const char *password, const char *comment_suffix, char **answer) noexcept {
  if (!initial_path || !tmp_path || !name || !password) return 0;
  owned_text service_user, service_password, base_url, initial_comment;
  // The initial keystore supplies the service user's login and the base URL and is opened with the
  // passphrase. The keystore written at the end is given null in that place, just as the other
  // functions here pass null when they read it, so the two sides must stay in step.
  upnp_online_service_get_from_keystore(initial_path, passphrase, nullptr, &service_user.text,
                                        &service_password.text, nullptr, &base_url.text, &initial_comment.text);
  if (!service_user.text || !service_password.text || !base_url.text) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:no service credentials in the initial keystore %s",
             initial_path);
    return 0;
  }
  std::string comment = initial_comment.c_str();
  if (comment_suffix) comment += std::string(": ") + comment_suffix;

  owned_string reply;
  // The account is tried first and created only if the service does not accept it, so a repeated
  // run reuses an existing account. Either request leaves its answer in reply, and the user id is
  // read from there in the same way.
  if (!check_user(base_url.text, name, password, &reply.string))
    add_user(base_url.text, service_user.text, service_password.text, name, password, &reply.string);
  std::string user_id = confirmed_user_id(reply.string ? reply.string->data : nullptr);
  // Handed over before the confirmation is judged, so that the caller can log why the service
  // refused. The caller frees the text; *answer is not written when there was no reply, so it
  // should start as null.
  if (answer && reply.string && reply.string->data) *answer = upnp_strdup_impl(reply.string->data);
  if (user_id.empty()) return 0;
  return upnp_online_service_update_keystore(tmp_path, nullptr, user_id.c_str(), name, password, nullptr,
                                             base_url.text, comment.c_str());
}

int upnp_online_service_get_account_info(char *buffer, size_t size) noexcept {
  // Returns 2 for an unusable buffer, 14 when the keystore path or one of the values is missing,
  // and 0 on success. On failure the buffer is not written.
  if (!buffer || size == 0) return 2;
  owned_text path(upnp_online_service_get_keystore_file_name());
  if (!path.text) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:Skyloom config data not found");
    return 14;
  }
  owned_text user_id, user_name, base_url;
  // The password is not requested, so it cannot end up in the text sent to the client.
  upnp_online_service_get_from_keystore(path.text, nullptr, &user_id.text, &user_name.text, nullptr, nullptr,
                                        &base_url.text, nullptr);
  if (!user_id.text || !user_name.text || !base_url.text) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:Skyloom config data invalid or incomplete");
    return 14;
  }
  // A text longer than the buffer is cut off but still ended with a null character, and the result
  // is 0 all the same.
  snprintf(buffer, size, "user_id=%s\nuser_name=%s\nbase_url=%s\n", user_id.text, user_name.text, base_url.text);
  return 0;
}

void upnp_online_service_refresh_skyloom() noexcept { upnp_force_plugins(); }

// ---- configuration RPC ----

int upnp_online_service_talk_to_skyloom(HTTP_request *request, int form_mode) noexcept {
  if (!request) return HTTP_send_file_not_found(request);
  account a;
  read_account(&a);
  // Checked before the method is looked at, so neither talk_get nor talk_post has to deal with
  // missing credentials.
  if (!a.complete()) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:Can not access skyloom. Error opening the keystore.");
    if (form_mode) return upnp_online_service_return_error(request, 500, nullptr, nullptr, "skyloom_no_credentials");
    return HTTP_send_error_code(request, -1);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:Opening connection to skyloom: user name=%s, user id=%s skyloom server=%s",
           a.user_name.text, a.user_id.text, a.base_url.text);
  // The language setting is read for each request, so a change takes effect with the next one.
  owned_text language(upnp_http_build_language_header(upnp_ini_file_getString(UPNP_INI_LANGUAGE)));
  int result;
  if (request->method == HTTP_METHOD_GET) {
    result = talk_get(request, form_mode != 0, a, language.text);
  } else if (request->method == HTTP_METHOD_POST) {
    result = talk_post(request, form_mode != 0, a, language.text);
  } else {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:Unknown request type.");
    result = HTTP_send_error_code(request, -1);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:Skyloom config data access finished, return code: %d", result);
  return result;
}

int upnp_online_service_return_error(HTTP_request *request, int, const char *, const char *,
                                     const char *key) noexcept {
  // The page depends on key alone: the status and the two texts are ignored, and a null key is
  // looked up as "".
  owned_text text(upnp_ini_file_translate(key ? key : ""));
  if (!text.text) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:Unable to create error message, memory problem?");
    return 0;
  }
  return send_text(request, 200, HTTP_CONTENT_TYPE_HTML, std::string("<div errorDescription>") + text.text + "</div>");
}

char *upnp_online_service_convert_to_form(const char *answer, const char *user_id) noexcept {
  if (!answer) return nullptr;
  // Cached before parsing, so that a later submission is matched against the very text this form
  // was built from.
  replace_cached_config(answer);
  owned_tree tree{upnp_xml_parse(answer)};
  if (!tree.root) return nullptr;
  owned_text save(upnp_ini_file_translate("savechanges"));
  // The button has to stay ahead of all fields, as the body then starts with "submit=", by which
  // talk_post tells a form from other data.
  std::string form = std::string(k_form_head) + k_button_head + escaped(save.c_str()) + k_button_tail;
  std::string title;
  walk_config(
      tree.root,
      [&](const config_section &s) {
        form += k_table_head;
        // Cleared for each section, so that one without a title does not inherit the previous
        // prefix. Its field names then begin with the underscore alone, for example "_max_items",
        // and the XML side arrives at the same name.
        title.clear();
        if (s.title) {
          form += std::string(k_group_head) + escaped(s.title) + k_group_tail;
          UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_form - %s -", s.title);
          title = sanitize(s.title);
        }
        return true;
      },
      [&](const config_section &, const config_item &i) {
        // An item without an input type gets no row, nor does one of a type not handled below; the
        // rebuilt XML still has a setting for it.
        if (!i.input) return true;
        std::string name = escaped(field_name(title, i.name).c_str());
        std::string row = std::string(k_row_head) + escaped(i.label) + k_row_middle;
        if (strcmp(i.input, "textbox") == 0) {
          form += row + k_text_field + name + k_value_attribute + escaped(i.value) + k_field_tail;
          UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_form tb %s %s %s",
                   i.label ? i.label : "", i.name ? i.name : "", i.value ? i.value : "");
        } else if (strcmp(i.input, "checkbox") == 0) {
          // Only the exact text "true" ticks the box, which is also what the XML side writes for a
          // ticked one.
          bool checked = i.is_checked && strcmp(i.is_checked, "true") == 0;
          form += row + k_check_field + name + (checked ? std::string(k_checked_attribute) + "checked" : "") +
                  k_field_tail;
          UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_form cb %s %s %s",
                   i.label ? i.label : "", i.name ? i.name : "", checked ? "true" : "false");
        } else if (strcmp(i.input, "button") == 0) {
          // The user id is inserted before the scheme is checked and the URL escaped, so both
          // steps see the final address.
          std::string url = replace_all(i.url ? i.url : "", k_user_id_marker, user_id ? user_id : "");
          // Only a web address becomes a link: the configuration page runs
          // with the server's origin, where a "javascript:" URL would act.
          if (is_web_url(url))
            form += row + k_link_head + escaped(url.c_str()) + k_link_middle + k_link_text + k_link_tail;
          else
            form += row + k_row_tail;
          UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_form btn %s %s %s",
                   i.label ? i.label : "", i.name ? i.name : "", url.c_str());
        }
        return true;
      },
      [&](const config_section &) {
        form += k_table_tail;
        return true;
      });
  form += k_form_tail;
  UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_form ---");
  // The result is a text of the accounting allocator, which the caller frees.
  return upnp_strdup_impl(form.c_str());
}

char *upnp_online_service_convert_to_xml(const char *body) noexcept {
  std::string config;
  // The cached configuration gives the structure and the submitted body only the values. Body
  // fields that the configuration does not name are therefore ignored.
  if (!body || !copy_cached_config(&config)) return nullptr;
  owned_tree tree{upnp_xml_parse(config.c_str())};
  if (!tree.root) return nullptr;
  owned_tree feeds{upnp_xml_new_node("feeds", nullptr)};
  if (!feeds.root) return nullptr;
  // The "settings" node of the current section, set by the section visitor and filled by the item
  // visitor. It belongs to the feeds tree once attached and is not released through this pointer.
  upnp_xml_node *settings = nullptr;
  std::string title;
  bool complete = walk_config(
      tree.root,
      [&](const config_section &s) {
        upnp_xml_node *feed = upnp_xml_new_node("feed", nullptr);
        settings = upnp_xml_new_node("settings", nullptr);
        // At this point neither node is part of the feeds tree, so the owner of that tree would
        // not release them.
        if (!feed || !settings) {
          upnp_xml_release(feed);
          upnp_xml_release(settings);
          return false;
        }
        UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_xml - %s -",
                 s.title ? s.title : "");
        // Copies are needed because the originals belong to the configuration tree, which is
        // released separately from the new one.
        if (s.title_node) upnp_xml_add_as_subnode(feed, upnp_xml_copy_node(s.title_node));
        if (s.enable_node) upnp_xml_add_as_subnode(feed, upnp_xml_copy_node(s.enable_node));
        upnp_xml_add_as_subnode(feed, settings);
        upnp_xml_add_as_subnode(feeds.root, feed);
        title = s.title ? sanitize(s.title) : std::string();
        return true;
      },
      [&](const config_section &, const config_item &i) {
        upnp_xml_node *setting = upnp_xml_new_node("setting", nullptr);
        if (!setting) return false;
        if (i.name_node) upnp_xml_add_as_subnode(setting, upnp_xml_copy_node(i.name_node));
        std::string value;
        // Buttons and items without a known input type carry no submitted value; their setting
        // gets an empty "value" element.
        if (i.input && (strcmp(i.input, "textbox") == 0 || strcmp(i.input, "checkbox") == 0)) {
          std::string name = field_name(title, i.name);
          owned_text found(upnp_online_service_get_form_value(name.c_str(), body));
          if (strcmp(i.input, "textbox") == 0) {
            value = found.c_str();
            UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_xml tb %s %s",
                     name.c_str(), value.c_str());
          } else {
            // An unticked box is missing from the body, so a field that is not found means "false"
            // here rather than an error.
            value = found.text && strcmp(found.text, "on") == 0 ? "true" : "false";
            UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_xml cb %s %s",
                     name.c_str(), value.c_str());
          }
        }
        upnp_xml_add_as_subnode(setting, upnp_xml_new_node("value", value.empty() ? nullptr : value.c_str()));
        upnp_xml_add_as_subnode(settings, setting);
        return true;
      },
      [](const config_section &) { return true; });
  // The walk ends early when a node cannot be created. The partial tree is dropped then, so an
  // incomplete configuration is not returned.
  if (!complete) return nullptr;
  owned_string text;
  text.string = upnp_xml_tree_to_compliant_string(feeds.root, true, false);
  UPNP_LOG(LOG_SKYLOOM, LOG_LEVEL_DEBUG, "LOG_SKYLOOM:upnp_online_service_convert_to_xml ----");
  return text.string ? upnp_strdup_impl(text.c_str()) : nullptr;
}

// With the body "submit=Save&My_Feed_max_items=5%2C6" and the name "My_Feed_max_items", the first
// field does not match, the second does, and "5%2C6" is decoded to "5,6". The first match wins.
// The caller frees the result; null means that no field has the name.
char *upnp_online_service_get_form_value(const char *name, const char *body) noexcept {
  if (!name || !body) return nullptr;
  // Field by field: a name counts only whole, at the start of the body or
  // after "&", so that "a_b" is not found inside "xa_b". Names are compared
  // decoded, as a browser escapes every character of a name outside
  // letters, digits and "*-._".
  for (const char *field = body; field;) {
    const char *end = field + strcspn(field, "&");
    // The search stops at the end of the field, so in "a&b=1" the "=" is not taken for the field
    // "a". A field without "=" is skipped.
    const char *equals = static_cast<const char *>(memchr(field, '=', static_cast<size_t>(end - field)));
    if (equals) {
      std::string encoded_name(field, static_cast<size_t>(equals - field));
      owned_text decoded(upnp_string_from_encoded_url(encoded_name.c_str()));
      if (decoded.text && strcmp(decoded.text, name) == 0) {
        const char *value = equals + 1;
        // A line feed ends the value too, so a line break after the last field does not become
        // part of it.
        size_t length = strcspn(value, "&\n");
        std::string raw(value, length);
        return upnp_string_from_encoded_url(raw.c_str());
      }
    }
    // A body that ends in "&" yields one more, empty field, which has no "=" and is passed over.
    field = *end ? end + 1 : nullptr;
  }
  return nullptr;
}

// Returns -1 for a null or unknown command without touching the request; otherwise the result is
// that of the row's function.
int upnp_online_service_answer_rpc(HTTP_request *request, const char *command) noexcept {
  if (!command) return -1;
  for (const upnp_online_service_rpc_row &row : g_online_service_rpc_rows)
    if (strcmp(command, row.command) == 0) return row.answer(request);
  return -1;
}
