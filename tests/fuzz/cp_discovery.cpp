// SSDP datagrams reach the control point's discovery from any host of the
// network, and device descriptions from any device it hears. The first
// byte chooses: even feeds the rest as a datagram to the classification
// and the header readers, odd as a description to the UDN and base-URL
// helpers. The checks are what the slot code relies on: a kept packet
// names one of the three tables, its UDN holds no "::", its max-age is at
// least a minute, every text is terminated within its room, and a cut base
// URL is a prefix of what it was.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_cp_description.h"
#include "upnp_cp_ssdp.h"
#include "upnp_mem.h"
#include "upnp_xml.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void fuzz_packet(const std::string &packet) {
  upnp_cp_announcement a;
  const int32_t kind = upnp_cp_ssdp_classify(packet.c_str(), &a);
  check(kind >= UPNP_CP_PACKET_IGNORED && kind <= UPNP_CP_PACKET_ANSWER);
  check(memchr(a.UDN, 0, sizeof a.UDN) != nullptr && memchr(a.location, 0, sizeof a.location) != nullptr);
  if (kind == UPNP_CP_PACKET_IGNORED) return;
  check(a.type >= 0 && a.type <= 2);
  check(strstr(a.UDN, "::") == nullptr);
  if (kind != UPNP_CP_PACKET_BYEBYE) check(a.max_age >= UPNP_CP_MIN_MAX_AGE);
  char value[16];
  if (upnp_cp_ssdp_read_header(packet.c_str(), "\r\nST:", value, sizeof value)) {
    check(strlen(value) < sizeof value);
    for (const char *p = value; *p; ++p) check(static_cast<unsigned char>(*p) >= ' ');
  }
}

void fuzz_description(const std::string &text) {
  upnp_xml_node *tree = upnp_xml_parse(text.c_str());
  const char *udn = upnp_xml_find_tag_value(tree, "UDN");
  bool mismatch = false;
  const upnp_xml_node *device = upnp_cp_description_device(tree, udn ? udn : "uuid:x", &mismatch);
  if (device) check(strcmp(device->name, "device") == 0);
  upnp_control_find_device(tree, "MediaServer");
  const char *base = upnp_xml_find_tag_value(tree, "URLBase");
  if (base) {
    std::string cut = base;
    upnp_cp_cut_base_url(&cut[0]);
    const size_t length = strlen(cut.c_str());
    check(strncmp(cut.c_str(), base, length) == 0);
  }
  upnp_xml_release(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = false;
  if (!initialised) {
    upnp_mem_init();
    initialised = true;
  }
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    fuzz_packet(rest);
  else
    fuzz_description(rest);
  return 0;
}
