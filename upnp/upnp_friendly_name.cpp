#include "upnp_friendly_name.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_xml.h"

void mediaserver_get_friendly_name(char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  char host[256];
  memset(host, 0, sizeof host);
  upnp_gethostname(host, sizeof host - 1);
  snprintf(buffer, size, "[%s] %s", host, "ZavrelMedia");

  const char *setting = upnp_setting_string(UPNP_SETTING_FRIENDLYNAME);
  if (setting && *setting) {
    char *escaped = upnp_xml_escape_cond(setting, false);
    snprintf(buffer, size, "%s", escaped ? escaped : "NO MEM");
    if (escaped) upnp_free_impl(escaped);
  }
  static const char k_marker[] = "%HOSTNAME%";
  std::string text(buffer);
  if (text.size() > 1023) text.resize(1023);
  size_t at = text.find(k_marker);
  if (at == std::string::npos) return;
  text.replace(at, sizeof k_marker - 1, host);
  snprintf(buffer, size, "%s", text.c_str());
}
