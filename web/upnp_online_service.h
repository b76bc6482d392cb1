#pragma once

// The media server's side of the online media service: the account thread
// that makes sure the device has its account and the keystore its
// credentials, and the RPC commands that show and change the service's
// feed configuration (as the service's XML, or as an HTML form for the
// configuration pages) and the account data. The keystore and the ciphers
// are the library zm_keystore (upnp_online_keystore.h).
//
// The service's REST interface lies under the base URL of the keystore;
// every request to it uses digest authentication (upnp/http_digest.h).
// Whatever the service sends is put into HTML escaped, and links only for
// http(s) URLs. No password or enciphered value reaches the log.

#include <cstddef>
#include <cstdint>

struct HTTP_request;

// The REST paths below the base URL.
extern const char *const UPNP_ONLINE_ACTIVE_USER_PATH;   // "/rest/user/activeUser"
extern const char *const UPNP_ONLINE_ADD_USER_PATH;      // "/rest/euser/addUser"
extern const char *const UPNP_ONLINE_GET_CONFIG_PATH;    // "/rest/feed/getFeedConfigXML"
extern const char *const UPNP_ONLINE_POST_CONFIG_PATH;   // "/rest/feed/postFeedConfigXML"

// Room of the account text of the "skyloom_settings" command.
constexpr size_t UPNP_ONLINE_ACCOUNT_INFO_SIZE = 1024;
// Longest request header text searched for the Content-Type line of a POST.
constexpr size_t UPNP_ONLINE_POST_HEADER_MAX = 1023;
// Room of the success page of a POST.
constexpr size_t UPNP_ONLINE_SUCCESS_PAGE_SIZE = 2048;

// ---- Lifecycle ----

// Loads the keys of the key file beside the program (the -homedir folder
// when given). Called at the server's set-up, before its threads start.
void upnp_online_service_init() noexcept;

// Thread entry (argument ignored; priority class 5 at server start): makes
// the account name and password, and unless the keystore already holds
// them, checks or creates the account at the service with the initial
// keystore's service user and moves the new keystore into place; then asks
// the plugin launcher to run the feed plugin. Logs in LOG_SYSTEM, debug.
void *upnp_online_create_or_update_skyloom_account(void *argument);

// Frees the cached configuration; the server's stop path calls it.
void upnp_online_service_exit() noexcept;

// ---- Account ----

// Checks the account name/password at the service under base_url and, when
// that fails, creates it with the service user of the initial keystore
// (read with passphrase). With a user id in the answer, writes the keystore
// at tmp_path (user id, name, password, the base URL and the initial
// keystore's comment followed by ": " and comment_suffix when given).
// A copy of the service's last answer goes to *answer when given (the
// caller frees it). Returns 1 when the keystore was written, else 0.
int auth_create_user(const char *initial_path, const char *passphrase, const char *tmp_path, const char *name,
                     const char *password, const char *comment_suffix, char **answer) noexcept;

// Writes "user_id=...\nuser_name=...\nbase_url=...\n" of the device's
// keystore into buffer (cut to size) and returns 0; 2 without a buffer or
// for size 0; 14 when the keystore lacks one of the three values.
int upnp_online_service_get_account_info(char *buffer, size_t size) noexcept;

// Asks the plugin launcher to run the plugins (the feed plugin first of all)
// at its next pass.
void upnp_online_service_refresh_skyloom() noexcept;

// ---- Configuration RPC ----

// The "skyloomform" (form_mode 1) and "skyloom" (0) commands: a GET fetches
// the feed configuration and answers it as the HTML form or as the
// service's XML; a POST sends a submitted form (as XML) or a raw body to
// the service. Returns the result of sending the answer (nonzero: close).
int upnp_online_service_talk_to_skyloom(HTTP_request *request, int form_mode) noexcept;

// Sends the error page of a translation key ("<div errorDescription>",
// the text, "</div>") with status 200; status, message and detail are not
// shown when a key is given. Returns the result of sending.
int upnp_online_service_return_error(HTTP_request *request, int status, const char *message, const char *detail,
                                     const char *key) noexcept;

// Returns the HTML form of the configuration XML answer (new text, free
// with upnp_free_impl), null when it does not parse. The answer becomes
// the cached configuration that a submitted form is read against.
[[nodiscard]] char *upnp_online_service_convert_to_form(const char *answer, const char *user_id) noexcept;

// Returns the configuration XML for a submitted form body, built from the
// cached configuration (new text), null without either.
[[nodiscard]] char *upnp_online_service_convert_to_xml(const char *body) noexcept;

// Returns the URL-decoded value of the form field name in body (a new
// text), null when the body has no such field. A field is found only as a
// whole name: at the start of the body or after "&".
[[nodiscard]] char *upnp_online_service_get_form_value(const char *name, const char *body) noexcept;

// ---- The RPC rows of the online service ----

// One command of the RPC interface that this module answers.
struct upnp_online_service_rpc_row {
  const char *command;
  int (*answer)(HTTP_request *request);
};

// The four rows in the order the dispatcher must test them (longer words
// first): "skyloom_update" (refresh, the text "update started"),
// "skyloomform" (the form), "skyloom_settings" (the account text, plain,
// or status 500) and "skyloom" (the raw configuration).
extern const upnp_online_service_rpc_row g_online_service_rpc_rows[];
extern const size_t g_online_service_rpc_row_count;

// Answers the RPC command word (the path after "/rpc/") when it is one of
// the four rows; returns the row's result, or -1 when the word is none of
// them (nothing was sent). The RPC dispatcher calls it after its access
// checks.
int upnp_online_service_answer_rpc(HTTP_request *request, const char *command) noexcept;
