// The settings store's calls into other platform modules, one small
// function each (see upnp_ini_file_int.h).

#include <cstring>
#include <memory>

#include "upnp_charset.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_int.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_util.h"

namespace {

// The web front end keeps passwords in buffers of this size.
constexpr size_t k_password_buffer = 256;

using owned_text = std::unique_ptr<char, upnp_mem_deleter>;

// Takes over text and frees it through upnp_mem_deleter once the returned copy is built. Null
// becomes an empty string, so callers cannot tell a failed conversion from an empty result.
std::string take(char *text) {
  owned_text owner(text);
  return text ? std::string(text) : std::string();
}

}  // namespace

std::string upnp_ini_file__fullpath(const std::string &path) {
  return take(upnp_file_fullpath(path.c_str()));
}

std::string upnp_ini_file__utf16_to_utf8(const char *bytes, size_t size) {
  return take(upnp_string_utf16_bytes_to_utf8(bytes, size, 0));
}

// Returns two bytes per unit, low byte first, without the terminating zero unit: U+20AC becomes AC
// 20. A null conversion result gives an empty string.
std::string upnp_ini_file__utf8_to_utf16le(const std::string &text) {
  std::unique_ptr<uint16_t, upnp_mem_deleter> units(upnp_string_utf8_to_utf16(text.c_str()));
  if (!units) return std::string();
  size_t count = upnp_wcslen(units.get());
  std::string bytes(count * 2, '\0');
  // Written byte by byte: the file is little-endian whatever the host is.
  for (size_t i = 0; i < count; ++i) {
    bytes[2 * i] = static_cast<char>(units.get()[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(units.get()[i] >> 8);
  }
  return bytes;
}

// Null is refused before strlen could read it.
bool upnp_ini_file__value_allowed(const char *text) {
  return text && upnp_utf8_is_setting_value(text, strlen(text));
}

std::string upnp_ini_file__latin1_to_utf8(const char *text) {
  return take(upnp_util_convert_enhanced_ascii_to_utf8(text));
}

std::string upnp_ini_file__password_scramble(const std::string &plain) {
  // Starts as an empty text, so the result is empty if the call writes nothing.
  char stored[k_password_buffer] = "";
  upnp_string_encrypt(plain.c_str(), stored, sizeof stored);
  return stored;
}

std::string upnp_ini_file__password_plain(const char *stored) {
  char plain[k_password_buffer] = "";
  upnp_string_decrypt(stored, plain, sizeof plain);
  return plain;
}

// On failure bytes keeps its former content. On success it is replaced by exactly size bytes, so
// zero bytes inside a resource survive.
bool upnp_ini_file__resource_get(const char *name, std::string &bytes) {
  uint32_t size = 0;
  char *buffer = nullptr;
  if (!upnp_resource_get(name, &size, &buffer)) return false;
  owned_text owner(buffer);
  bytes.assign(buffer, size);
  return true;
}

void upnp_ini_file__set_resource_dir(const char *program_dir) {
  // Null is passed on as null and must be caught here, because building a std::string from it is
  // undefined. Otherwise "/opt/app" gives "/opt/app/resources".
  if (!program_dir) {
    upnp_resource_set_dir(nullptr);
    return;
  }
  std::string dir = std::string(program_dir) + "/resources";
  upnp_resource_set_dir(dir.c_str());
}

void upnp_ini_file__set_temp_base(const char *dbdir) { upnp_util_set_temp_base(dbdir); }

// The array parameter is really a pointer, so the caller must provide room for six bytes.
void upnp_ini_file__get_mac(uint8_t mac[6]) { upnp_get_mac(mac); }
