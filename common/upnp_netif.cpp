#include "upnp_netif.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "upnp_log.h"
#include "upnp_socket.h"
#include "upnp_thread.h"

namespace {

constexpr char k_arp_table[] = "/proc/net/arp";
constexpr char k_ping_program[] = "/bin/ping";
// Seconds ping itself may take, and the time after which it is killed.
constexpr char k_ping_deadline[] = "1";
constexpr uint32_t k_ping_limit_ms = 2000;
constexpr uint32_t k_ping_poll_ms = 20;
constexpr char k_zero_mac[] = "00:00:00:00:00:00";
constexpr uint8_t k_no_mac_byte = 0x42;
constexpr char k_default_instance = 't';
// Interfaces compared with an outside address; a box has a handful.
constexpr size_t k_outside_check_interfaces = 256;
constexpr size_t k_mac_text_length = UPNP_MAC_TEXT_SIZE - 1;

// The nine fixed bytes of the UDN; the other programs differ in the third.
constexpr uint8_t k_udn_fixed[9] = {0x71, 0x68, 0x4f, 0x72, 0x6c, 0x61, 0x10, 0x6e, 0x80};
constexpr uint8_t k_udn_service_byte2 = 0x6f;

pthread_mutex_t g_hooks_mutex = PTHREAD_MUTEX_INITIALIZER;
upnp_net_hooks g_hooks = {};

std::once_flag g_udn_once;
char g_udn[UPNP_UDN_MAX + 1];

// Logs a critical text, prints it on the console and runs the critical
// halt, which returns in the programs that carry on after it.
void critical(const char *format, ...) __attribute__((format(printf, 1, 2)));
void critical(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "%s", text);
  upnp_print_message_to_console(LOG_LEVEL_CRITICAL, LOG_SYSTEM, "%s", text);
  upnp_log_shutdown_on_critical_error();
}

bool read_setting(const char *key, char *out, size_t size) {
  upnp_net_hooks hooks = upnp_net_get_hooks();
  out[0] = '\0';
  if (!hooks.get_setting || !hooks.get_setting(key, out, size)) {
    out[0] = '\0';
    return false;
  }
  out[size - 1] = '\0';
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts "aa:bb:cc:dd:ee:ff" into six bytes; false when it is not one.
bool parse_mac(const char *text, uint8_t mac[6]) {
  if (strlen(text) < k_mac_text_length) return false;
  for (int i = 0; i < 6; ++i) {
    int high = hex_digit(text[3 * i]);
    int low = hex_digit(text[3 * i + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[3 * i + 2] != ':')) return false;
    mac[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_value_char(unsigned char c) { return is_name_char(c) || c == '+' || c == ',' || c == '/'; }

// Runs the ping program once with an argument vector; no shell ever sees
// the address. Its standard output is discarded. The lookup runs on
// connection and client-check threads, so it is bounded twice: ping's own
// deadline, and a kill when it has still not ended after k_ping_limit_ms
// (a ping that ignores its deadline, or a system whose ping hangs).
void run_ping(const char *program, const char *ip) {
  char *argv[] = {const_cast<char *>(program), const_cast<char *>("-c"), const_cast<char *>("1"),
                  const_cast<char *>("-w"), const_cast<char *>(k_ping_deadline), const_cast<char *>(ip), nullptr};
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    upnp_child_prepare();
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execv(program, argv);
    _exit(127);
  }
  int status;
  for (uint32_t waited = 0;; waited += k_ping_poll_ms) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (waited >= k_ping_limit_ms) break;
    Sleep(k_ping_poll_ms);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One pass over the table file: 1 found, 0 found incomplete, -1 no entry.
int scan_table(const char *table_path, const char *ip, char *mac_out) {
  FILE *table = fopen(table_path, "re");
  if (!table) return -1;
  char *line = nullptr;
  size_t capacity = 0;
  int result = -1;
  while (result < 0 && getline(&line, &capacity, table) >= 0) result = upnp_arp_scan_line(line, ip, mac_out);
  free(line);
  fclose(table);
  return result;
}

}  // namespace

void upnp_net_set_hooks(const upnp_net_hooks *hooks) noexcept {
  pthread_mutex_lock(&g_hooks_mutex);
  if (hooks) {
    g_hooks = *hooks;
  } else {
    g_hooks = upnp_net_hooks{};
  }
  pthread_mutex_unlock(&g_hooks_mutex);
}

upnp_net_hooks upnp_net_get_hooks() noexcept {
  pthread_mutex_lock(&g_hooks_mutex);
  upnp_net_hooks copy = g_hooks;
  pthread_mutex_unlock(&g_hooks_mutex);
  return copy;
}

int get_interface_addresses(upnp_if_record *records, int size) noexcept {
  if (!records || size < 0) return -1;
  int capacity = size / static_cast<int>(sizeof(upnp_if_record));
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    perror("socket");
    return -1;
  }
  // The kernel's own record layout of this target; its size differs
  // between 32-bit and 64-bit builds.
  std::vector<struct ifreq> requests(static_cast<size_t>(capacity > 0 ? capacity : 1));
  struct ifconf config;
  memset(&config, 0, sizeof config);
  config.ifc_len = capacity * static_cast<int>(sizeof(struct ifreq));
  config.ifc_req = requests.data();
  if (ioctl(s, SIOCGIFCONF, &config) < 0) {
    int error = errno;
    close(s);
    // This runs on request paths too (the checks of outside addresses):
    // a failed query is that request's failure, never the server's halt.
    // The start, which cannot go on without addresses, halts by itself.
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "[Error] - LOG_SYSTEM:get_interface_addresses Could not get interface configuration (%s)",
             strerror(error));
    return -1;
  }
  int n = config.ifc_len / static_cast<int>(sizeof(struct ifreq));
  if (n > capacity) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_SYSTEM:get_interface_addresses System returned %d interfaces,but we "
             "requested only %d",
             n, capacity);
    n = capacity;
  }
  for (int i = 0; i < n; ++i) {
    const struct ifreq &found = requests[static_cast<size_t>(i)];
    upnp_if_record &record = records[i];
    memset(&record, 0, sizeof record);
    memcpy(record.name, found.ifr_name, IFNAMSIZ);
    record.name[IFNAMSIZ - 1] = '\0';
    struct sockaddr_in address;
    memcpy(&address, &found.ifr_addr, sizeof address);
    memcpy(record.address, &address.sin_addr, sizeof record.address);
    // The flags query writes into the same union as the address; it runs
    // on a copy so that both survive.
    struct ifreq query;
    memset(&query, 0, sizeof query);
    memcpy(query.ifr_name, record.name, IFNAMSIZ);
    if (ioctl(s, SIOCGIFFLAGS, &query) == 0) record.flags = static_cast<uint16_t>(query.ifr_flags);
  }
  close(s);
  return n;
}

bool upnp_is_outside_address(const uint8_t address[4]) noexcept {
  if (!address) return false;
  const uint8_t a = address[0], b = address[1];
  // This host (0.0.0.0/8 and loopback), link-local (where cloud metadata
  // services answer), multicast, and the reserved block with broadcast.
  if (a == 0 || a == 127 || (a == 169 && b == 254) || a >= 224) return false;
  std::vector<upnp_if_record> records(k_outside_check_interfaces);
  int n = get_interface_addresses(records.data(), static_cast<int>(records.size() * sizeof(upnp_if_record)));
  if (n < 0) return false;
  for (int i = 0; i < n; ++i)
    if (memcmp(records[static_cast<size_t>(i)].address, address, 4) == 0) return false;
  return true;
}

char *get_mac_address(const char *interface_name, char *buffer, size_t size) noexcept {
  if (!interface_name || strlen(interface_name) >= IFNAMSIZ) {
    critical("[Critical] - LOG_PLUGIN:init_ifreq illegal interface name: %s",
             interface_name ? interface_name : "<null>");
    return nullptr;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    perror("socket");
    critical("[Critical] - LOG_PLUGIN: init_ifreq: could not create socket");
    return nullptr;
  }
  struct ifreq request;
  memset(&request, 0, sizeof request);
  memcpy(request.ifr_name, interface_name, strlen(interface_name));
  if (ioctl(s, SIOCGIFHWADDR, &request) < 0) {
    perror("ioctl(GetHwAddr)");
    close(s);
    critical("[Critical] - LOG_PLUGIN:get_mac_address Could not get MAC address of interface %s",
             interface_name);
    return nullptr;
  }
  close(s);
  if (!buffer || size == 0) return buffer;
  const auto *bytes = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
  snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
           bytes[5]);
  return buffer;
}

void upnp_get_interfaces(int *count, upnp_ip_text *array, int max) noexcept {
  char ip[UPNP_IP_TEXT_SIZE];
  bool have_ip = read_setting("ip", ip, sizeof ip);
  if (!count || !array) return;
  *count = 0;
  if (max <= 0) return;
  if (have_ip && ip[0] != '\0') {
    snprintf(array[0], sizeof(upnp_ip_text), "%s", ip);
    *count = 1;
    return;
  }
  upnp_get_box_addresses(count, array, max);
  if (*count < 0) {
    *count = 0;
    critical(
        "[Critical] - LOG_SYSTEM:upnp_get_interfaces Error in get_interface_addresses() function.\nPlease "
        "use -ip param!");
  }
}

void upnp_get_box_addresses(int *count, upnp_ip_text *array, int max) noexcept {
  if (!count || !array) return;
  *count = 0;
  if (max <= 0) return;
  std::vector<upnp_if_record> records(static_cast<size_t>(max));
  int n = get_interface_addresses(records.data(), max * static_cast<int>(sizeof(upnp_if_record)));
  if (n < 0) {
    *count = -1;
    return;
  }
  for (int i = 0; i < n && *count < max; ++i) {
    const upnp_if_record &record = records[static_cast<size_t>(i)];
    char text[UPNP_IP_TEXT_SIZE];
    snprintf(text, sizeof text, "%d.%d.%d.%d", record.address[0], record.address[1], record.address[2],
             record.address[3]);
    if (record.flags & IFF_UP) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_get_interfaces get_interface_addresses %s", text);
      memcpy(array[*count], text, sizeof text);
      ++*count;
    } else {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_get_interfaces get_interface_addresses - DOWN %s",
               text);
    }
  }
}

void upnp_get_mac(uint8_t mac[6]) noexcept {
  if (!mac) return;
  memset(mac, k_no_mac_byte, 6);
  upnp_if_record records[UPNP_MAC_SEARCH_INTERFACES];
  int n = get_interface_addresses(records, static_cast<int>(sizeof records));
  for (int i = 0; i < n; ++i) {
    char text[UPNP_MAC_TEXT_SIZE];
    if (!get_mac_address(records[i].name, text, sizeof text)) continue;
    // Loopback has the zero MAC.
    if (strcmp(text, k_zero_mac) == 0) continue;
    uint8_t parsed[6];
    if (!parse_mac(text, parsed)) continue;
    memcpy(mac, parsed, 6);
    return;
  }
}

char upnp_udn_instance_char(const char *friendly_name, int32_t instance) noexcept {
  if (friendly_name && *friendly_name) {
    const char *open = strrchr(friendly_name, '(');
    if (open) return open[1];
    if (instance > 0) return static_cast<char>('0' + instance);
  }
  return k_default_instance;
}

int upnp_udn_format(char *out, size_t size, const uint8_t mac[6], char instance_char,
                    upnp_udn_kind kind) noexcept {
  if (!out || !mac) return -1;
  uint8_t b[16];
  memcpy(b, k_udn_fixed, sizeof k_udn_fixed);
  if (kind == UPNP_UDN_SERVICE) b[2] = k_udn_service_byte2;
  b[9] = static_cast<uint8_t>(instance_char);
  memcpy(b + 10, mac, 6);
  int n = snprintf(out, size, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                   b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

const char *upnp_get_udn() noexcept {
  // Several SSDP threads may ask first at the same moment; the text is
  // built exactly once and the instance of later calls changes nothing.
  std::call_once(g_udn_once, [] {
    upnp_net_hooks hooks = upnp_net_get_hooks();
    char instance = k_default_instance;
    if (hooks.udn_kind != UPNP_UDN_SERVICE) {
      char name[256];
      bool have_name = read_setting("friendlyname", name, sizeof name);
      instance = upnp_udn_instance_char(have_name ? name : nullptr, hooks.instance);
    }
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    upnp_get_mac(mac);
    if (upnp_udn_format(g_udn, sizeof g_udn, mac, instance, hooks.udn_kind) < 0) g_udn[0] = '\0';
  });
  return g_udn;
}

int upnp_arp_scan_line(const char *line, const char *ip, char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept {
  if (!line || !ip || !*ip) return -1;
  // The address column comes first and the address is followed by a blank,
  // so 10.0.0.1 matches neither 10.0.0.12 nor 110.0.0.1.
  size_t ip_length = strlen(ip);
  if (strncmp(line, ip, ip_length) != 0 || line[ip_length] != ' ') return -1;
  const char *type = strchr(line + ip_length, 'x');  // hardware type, 0x1
  const char *flags = type ? strchr(type + 1, 'x') : nullptr;  // flags, 0x2
  const char *blank = flags ? strchr(flags + 1, ' ') : nullptr;
  if (!blank) return -1;
  while (*blank == ' ') ++blank;
  for (size_t i = 0; i < k_mac_text_length; ++i) {
    unsigned char c = static_cast<unsigned char>(blank[i]);
    if (c == '\0' || c == ' ' || c == '\t' || c == '\n') return -1;
  }
  if (!mac_out) return -1;
  memcpy(mac_out, blank, k_mac_text_length);
  mac_out[k_mac_text_length] = '\0';
  return strcmp(mac_out, k_zero_mac) == 0 ? 0 : 1;
}

int upnp_arp_lookup(const char *table_path, const char *ping_program, const char *ip,
                    char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept {
  if (!mac_out) return 0;
  if (!ip || !*ip || strcmp(ip, "127.0.0.1") == 0) {
    mac_out[0] = '\0';
    return 0;
  }
  if (!table_path) return 0;
  int found = scan_table(table_path, ip, mac_out);
  if (found >= 0) return found;
  // Only a dotted IPv4 address reaches the ping program, and only as one
  // argument of its vector.
  struct in_addr checked;
  if (inet_pton(AF_INET, ip, &checked) != 1) return 0;
  if (!ping_program || access(ping_program, X_OK) != 0) return 0;
  run_ping(ping_program, ip);
  // The ping exists to make the kernel resolve the peer: use what it found.
  char mac[UPNP_MAC_TEXT_SIZE];
  if (scan_table(table_path, ip, mac) == 1) {
    memcpy(mac_out, mac, sizeof mac);
    return 1;
  }
  return 0;
}

int upnp_arp_ioctl_lookup(const char *ip, char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept {
  if (!mac_out) return 0;
  mac_out[0] = '\0';
  if (!ip || !*ip || strcmp(ip, "127.0.0.1") == 0) return 0;
  // Only a dotted IPv4 address is asked for or probed: a name or another
  // family would make the datagram go wherever a resolver sends it.
  struct in_addr peer;
  if (inet_pton(AF_INET, ip, &peer) != 1) return 0;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 0;
  int found = 0;
  for (int32_t attempt = 0; attempt < UPNP_ARP_IOCTL_ATTEMPTS && !found; ++attempt) {
    for (int32_t index = 0; index < UPNP_ARP_IOCTL_INTERFACES && !found; ++index) {
      char name[IF_NAMESIZE];
      if (!if_indextoname(static_cast<unsigned int>(index), name)) continue;
      struct arpreq request;
      memset(&request, 0, sizeof request);
      sockaddr_in *address = reinterpret_cast<sockaddr_in *>(&request.arp_pa);
      address->sin_family = AF_INET;
      address->sin_addr = peer;
      snprintf(request.arp_dev, sizeof request.arp_dev, "%s", name);
      if (ioctl(s, SIOCGARP, &request) != 0) continue;
      const unsigned char *m = reinterpret_cast<const unsigned char *>(request.arp_ha.sa_data);
      char text[UPNP_MAC_TEXT_SIZE];
      snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
      if (strcmp(text, "00:00:00:00:00:00") == 0) continue;
      memcpy(mac_out, text, sizeof text);
      found = 1;
    }
    if (found) break;
    static const char k_probe[8] = {0};
    upnp_sendto(s, k_probe, sizeof k_probe, ip, UPNP_ARP_PROBE_PORT);
    Sleep(UPNP_ARP_IOCTL_PAUSE_MS);
  }
  close(s);
  return found;
}

int GetMACaddress(const char *ip, char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept {
  if (upnp_net_get_hooks().mac_lookup == UPNP_MAC_LOOKUP_ARP_IOCTL) return upnp_arp_ioctl_lookup(ip, mac_out);
  return upnp_arp_lookup(k_arp_table, k_ping_program, ip, mac_out);
}

const char *upnp_get_protocolInfoField(const char *text, int n, int *length) noexcept {
  if (!length || !text || n < 1) return nullptr;
  const char *p = text;
  for (int i = 1; i < n; ++i) {
    p = strchr(p, ':');
    if (!p) return nullptr;
    ++p;
  }
  if (*p == '\0') return nullptr;
  *length = static_cast<int>(strcspn(p, ":"));
  return p;
}

int upnp_get_otherParamLength(const char *text, int *name_length, int *value_length,
                              int *param_length) noexcept {
  if (name_length) *name_length = 0;
  if (value_length) *value_length = 0;
  if (param_length) *param_length = 0;
  if (!text || !*text) return 0;
  if (param_length) *param_length = static_cast<int>(strcspn(text, ";"));
  size_t name = 0;
  while (is_name_char(static_cast<unsigned char>(text[name]))) ++name;
  if (name_length) *name_length = static_cast<int>(name);
  if (name == 0 || text[name] != '=') return 0;
  const char *value = text + name + 1;
  size_t value_end = 0;
  while (is_value_char(static_cast<unsigned char>(value[value_end]))) ++value_end;
  if (value_length) *value_length = static_cast<int>(value_end);
  return value[value_end] == ';' || value[value_end] == '\0' ? 1 : 0;
}
