#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http_response.h"
#include "http_server.h"
#include "upnp_cds_didl.h"
#include "upnp_http_file.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_varnel.h"

namespace {

constexpr char k_marker[] = "varnel/";

using c_text = std::unique_ptr<char, upnp_c_free_deleter>;

// True when path lies inside root (both canonical), whole components
// compared: "/data/tr" does not hold "/data/tr2/x".
bool lies_inside(const char *path, const char *root) {
  size_t n = strlen(root);
  if (n == 1 && root[0] == '/') return true;
  return strncmp(path, root, n) == 0 && path[n] == '/';
}

}  // namespace

int http_varnel_handler(HTTP_request *request) {
  const char *root = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
  if (!request || !root || !*root) return 1;
  const char *at = strstr(request->URL, k_marker);
  if (!at) return HTTP_send_file_not_found(request);
  // The name comes from the network: it is served only when its canonical
  // form, symbolic links resolved, is a regular file inside varneldir.
  std::string joined = std::string(root) + '/' + (at + strlen(k_marker));
  c_text real_root(realpath(root, nullptr));
  c_text real_path(realpath(joined.c_str(), nullptr));
  struct stat info;
  if (!real_root || !real_path || !lies_inside(real_path.get(), real_root.get()) ||
      stat(real_path.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "http_varnel_handler: no file for %s", request->URL);
    return HTTP_send_file_not_found(request);
  }
  // Browse offered the file with DLNA parameters its URL does not carry:
  // the header that answers for them is made here, by the same rule.
  if (strcasestr(request->header, "\ngetContentFeatures.dlna.org:")) {
    char fourth[UPNP_CDS_FOURTH_FIELD_SIZE];
    upnp_cds_background_fourth_field(request, real_path.get(),
                                     HTTP_get_mime_type(nullptr, HTTP_get_extension(real_path.get())), fourth,
                                     sizeof fourth);
    std::string line = std::string("contentFeatures.dlna.org: ") + fourth + "\r\n";
    HTTP_add_header(request, line.c_str());
  }
  return HTTP_send_this_file(request, real_path.get(), 'x');
}
