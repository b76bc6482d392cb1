#include "upnp_friendly_name.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_xml.h"

namespace {

// The friendly name with its first "%HOSTNAME%" replaced by the host name,
// escaped for XML or not.
std::string friendly_name(bool escaped) {
  char host[256];
  memset(host, 0, sizeof host);
  upnp_gethostname(host, sizeof host - 1);
  std::string text = std::string("[") + host + "] ZavrelMedia";
  const char *setting = upnp_setting_string(UPNP_SETTING_FRIENDLYNAME);
  if (setting && *setting) {
    if (escaped) {
      char *copy = upnp_xml_escape_cond(setting, false);
      text = copy ? copy : "NO MEM";
      if (copy) upnp_free_impl(copy);
    } else {
      text = setting;
    }
  }
  static const char k_marker[] = "%HOSTNAME%";
  if (text.size() > 1023) text.resize(1023);
  size_t at = text.find(k_marker);
  if (at != std::string::npos) text.replace(at, sizeof k_marker - 1, host);
  return text;
}

// Copies text into buffer, cut to size bytes without splitting a UTF-8
// character.
void copy_whole_characters(const std::string &text, char *buffer, size_t size) {
  size_t n = text.size() < size ? text.size() : size - 1;
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

void mediaserver_get_friendly_name(char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  snprintf(buffer, size, "%s", friendly_name(true).c_str());
}

void mediaserver_get_friendly_name_text(char *buffer, size_t size, size_t characters) noexcept {
  if (!buffer || size == 0) return;
  std::string text = friendly_name(false);
  // Characters are counted by their lead bytes.
  size_t end = 0;
  for (size_t count = 0; end < text.size(); ++end) {
    bool lead = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (lead && count++ == characters) break;
  }
  text.resize(end);
  copy_whole_characters(text, buffer, size);
}
