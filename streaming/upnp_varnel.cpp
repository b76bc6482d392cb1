#include "upnp_varnel.h"

#include <cstring>
#include <string>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_result.h"
#include "upnp_string.h"

const char *const VARNEL_RPC_CONTENT_TYPE = "text/html; charset=utf-8";

namespace {

constexpr char k_priority_command[] = "set_varnel_priority?";
// More digits than a priority ever needs, few enough for int32_t.
constexpr size_t k_priority_digits_max = 9;

// The priority text as a number; false unless it is 1 to 9 decimal digits.
bool parse_priority(const char *text, int32_t *priority) {
  size_t length = strlen(text);
  if (length == 0 || length > k_priority_digits_max || strspn(text, "0123456789") != length) return false;
  *priority = 0;
  for (const char *p = text; *p; ++p) *priority = *priority * 10 + (*p - '0');
  return true;
}

int set_all(int32_t priority) {
  int rc = UPNP_OK;
  for (int32_t location = upnp_database_get_next_location(0); location != -1;
       location = upnp_database_get_next_location(location)) {
    dbx_set_transcoding_priority_by_location(location, priority);
    rc = dbx_set_transcoding_status_by_location(location, TRANSCODE_OUTSTANDING);
  }
  return rc;
}

// The item of exactly that file path when there is one; otherwise every
// item of the location whose folder holds the path. A file's own path thus
// never re-prioritises the whole location it lies in.
int set_path(const char *path, int32_t priority) {
  int32_t changed = 0;
  int rc = dbx_set_transcoding_priority_by_path(path, priority, &changed);
  if (rc != UPNP_OK || changed > 0) return rc;
  int32_t location = upnp_database_get_location_by_path(path);
  return location == -1 ? rc : dbx_set_transcoding_priority_by_location(location, priority);
}

}  // namespace

int upnp_varnel_change_trancoding_status(db_object **object, int32_t status) noexcept {
  if (!object || !*object) return UPNP_E_FAILED;
  int32_t id = db_object_get_numprop(*object, DB_PROP_ID, -1);
  *object = db_object_set_numprop(*object, DB_PROP_QH_TRANSCODING_STATUS, status);
  int rc = UPNP_E_FAILED;
  if (id >= 0) {
    // The status joins the user's own properties, which the write keeps
    // as a whole: read them, add the status, write them back, with the
    // database lock held across.
    upnp_lock_guard lock(&g_dbx_section);
    db_object *own = upnp_database_item_get_own_by_record(id);
    own = db_object_set_numprop(own, DB_PROP_QH_TRANSCODING_STATUS, status);
    rc = own ? upnp_database_item_add_or_update_user_generated(id, own) : static_cast<int>(UPNP_E_NO_MEMORY);
    db_object_release(own);
  }
  if (rc != UPNP_OK)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_varnel_change_trancoding_status returns error %d.", rc);
  return rc;
}

int rpc_set_transcoding(HTTP_request *request) noexcept {
  if (!request) return HTTP_send_file_not_found(request);
  uString2 *text = uString2_create();
  if (!text) return HTTP_send_error_code(request, 500);
  const char *setting = upnp_ini_file_getString(UPNP_INI_VARNEL);
  get_transcoding_targets(setting, text);
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "get_transcoding_targets %s --> %s\n", setting ? setting : "", text->str);
  request->content_type = VARNEL_RPC_CONTENT_TYPE;
  request->length = text->length;
  int rc = HTTP_send(request, text->str);
  uString2_destroy(&text);
  return rc;
}

int rpc_set_varnel_priority(HTTP_request *request) noexcept {
  if (!request) return HTTP_send_file_not_found(request);
  request->content_type = VARNEL_RPC_CONTENT_TYPE;
  const char *at = strstr(request->URL, k_priority_command);
  if (!at) return HTTP_send_error_code(request, 400);
  std::string query(at + strlen(k_priority_command));
  size_t equals = query.find('=');
  std::string path = query.substr(0, equals);
  int32_t priority = 0;
  if (path.empty()) return HTTP_send_error_code(request, 400);
  if (equals != std::string::npos && !parse_priority(query.c_str() + equals + 1, &priority))
    return HTTP_send_error_code(request, 400);
  int rc = path == "all" ? set_all(priority) : set_path(path.c_str(), priority);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "set_varnel_priority %s=%d returns %d", path.c_str(),
           static_cast<int>(priority), rc);
  return HTTP_send_error_code(request, rc == UPNP_OK ? 200 : 400);
}
