// Feeds outside text to the ARP-table line scanner and the protocolInfo
// scanners. The first line of the input is the address looked for; every
// further line is scanned as a line of the table, and the whole input as a
// protocolInfo text whose fourth field is walked parameter by parameter the
// way the XML writer walks it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_netif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string whole(text.c_str());  // up to the first NUL, as C callers see it

  size_t first_end = whole.find('\n');
  std::string ip = whole.substr(0, first_end);
  if (first_end != std::string::npos) {
    size_t at = first_end + 1;
    while (at <= whole.size()) {
      size_t end = whole.find('\n', at);
      std::string line = whole.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
      char mac[UPNP_MAC_TEXT_SIZE];
      int found = upnp_arp_scan_line(line.c_str(), ip.c_str(), mac);
      if (found >= 0 && strlen(mac) != UPNP_MAC_TEXT_SIZE - 1) __builtin_trap();
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }

  for (int n = 0; n <= 5; ++n) {
    int length = 0;
    const char *field = upnp_get_protocolInfoField(whole.c_str(), n, &length);
    if (!field) continue;
    if (field < whole.c_str() || field + length > whole.c_str() + whole.size()) __builtin_trap();
    if (n != 4) continue;
    const char *param = field;
    const char *end = whole.c_str() + whole.size();
    for (int steps = 0; param < end && steps < 4096; ++steps) {
      int name = 0, value = 0, param_length = 0;
      upnp_get_otherParamLength(param, &name, &value, &param_length);
      if (param_length < 0 || param + param_length > end || name + value > param_length) __builtin_trap();
      param += param_length + 1;
    }
  }
  return 0;
}
