#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>

// The network helpers the UPnP stack needs from the system: the addresses
// to serve on, the MAC of an interface and of the host, the device UDN made
// from it, the MAC of a peer from the kernel's ARP table, and the scanners
// of protocolInfo texts.

// An IPv4 address as dotted-quad text; lists of them carry a separate count.
typedef char upnp_ip_text[17];

// Size of a MAC text: six pairs of lower-case hex digits joined by ':', NUL.
constexpr size_t UPNP_MAC_TEXT_SIZE = 18;
// Interfaces that the host MAC search looks at.
constexpr int UPNP_MAC_SEARCH_INTERFACES = 5;
// Longest UDN text, NUL excluded.
constexpr size_t UPNP_UDN_MAX = 255;

// Which program's identity a UDN carries: the media server's, or that of
// the background transcoding service and the feed plugin (third fixed byte
// 0x6f, instance character always 't').
enum upnp_udn_kind : int32_t {
  UPNP_UDN_MEDIA_SERVER = 0,
  UPNP_UDN_SERVICE = 1,
};

// One interface as the configuration query lists it: name, IPv4 address
// (network byte order) and the flags of the flags query (IFF_UP and so on).
struct upnp_if_record {
  char name[IFNAMSIZ];
  uint8_t address[4];
  int32_t flags;
};

// What this layer needs from the settings store, the server instances and
// the program's start-up, which all sit above the platform runtime. The
// program installs them once before its threads start; a missing hook
// reads as "not set" (and a missing lock as a lock that does not exist).
// How GetMACaddress finds a peer's MAC: in the kernel's ARP table file (a
// ping makes the kernel resolve a missing peer), or by the ARP ioctl on
// each interface with up to five attempts (a small datagram makes the
// kernel resolve it).
enum upnp_mac_lookup_method : int32_t {
  UPNP_MAC_LOOKUP_ARP_FILE = 0,
  UPNP_MAC_LOOKUP_ARP_IOCTL = 1,
};

struct upnp_net_hooks {
  // Copies the setting of that name ("ip", "friendlyname") into out,
  // terminated; returns false when it is unset.
  bool (*get_setting)(const char *key, char *out, size_t size);
  // Takes the process-wide lock; false when it does not exist or was
  // deleted while waiting (then nothing is held).
  bool (*global_lock)();
  void (*global_unlock)();
  // Returns the run flag of the per-interface servers (1 running).
  int (*server_running)();
  // The instance number given by -instance or -serviceversion, 0 without.
  int32_t instance;
  upnp_udn_kind udn_kind;
  upnp_mac_lookup_method mac_lookup;
};

// ---- Set-up ----

// Installs a copy of hooks; null removes them all.
void upnp_net_set_hooks(const upnp_net_hooks *hooks) noexcept;

// Returns a copy of the installed hooks (all null when none).
upnp_net_hooks upnp_net_get_hooks() noexcept;

// ---- Interfaces and MAC addresses ----

// Fills at most size / sizeof(upnp_if_record) records with the IPv4
// interfaces and their flags; returns their number, or -1 when no socket
// could be made or the query failed (logged; the server goes on).
int get_interface_addresses(upnp_if_record *records, int size) noexcept;

// True when an IPv4 address (four bytes, network order) is one the server
// may fetch from on a peer's word: not this box (0.0.0.0/8, loopback, or
// the address of any of its interfaces), not link-local (169.254.0.0/16),
// multicast or reserved (224.0.0.0 and up, broadcast included). False too
// when the interfaces cannot be listed.
bool upnp_is_outside_address(const uint8_t address[4]) noexcept;

// Writes the MAC of the named interface as text (cut to size) into buffer
// and returns buffer; null after the critical halt when the name is illegal
// or the query fails.
char *get_mac_address(const char *interface_name, char *buffer, size_t size) noexcept;

// Fills array with the addresses to serve on (the "ip" setting alone when
// it is set, else every interface that is up, loopback included) and sets
// count; at most max entries.
void upnp_get_interfaces(int *count, upnp_ip_text *array, int max) noexcept;

// The addresses of the box's interfaces that are up, as upnp_get_interfaces
// gives them without the ip setting; *count is -1 when the interfaces
// cannot be read (nothing is logged or halted then).
void upnp_get_box_addresses(int *count, upnp_ip_text *array, int max) noexcept;

// Stores the MAC of the first of five interfaces whose MAC is not zero, or
// six bytes 0x42 when there is none.
void upnp_get_mac(uint8_t mac[6]) noexcept;

// ---- Device UDN ----

// Returns the instance character of the UDN for a friendly name (null when
// unset) and an instance number.
char upnp_udn_instance_char(const char *friendly_name, int32_t instance) noexcept;

// Formats "uuid:" and the sixteen identity bytes (nine fixed, the instance
// character, the MAC) grouped 8-4-4-4-12 into out; returns the length, or
// -1 when it does not fit.
int upnp_udn_format(char *out, size_t size, const uint8_t mac[6], char instance_char,
                    upnp_udn_kind kind) noexcept;

// Returns the process's UDN, built exactly once on the first call (from
// any thread) and never changed afterwards. The text belongs to this module.
const char *upnp_get_udn() noexcept;

// ---- Peer MAC from the ARP table ----

// Scans one line of an ARP table for the entry of ip. Returns 1 and the MAC
// text when the line is ip's entry with a MAC that is not zero, 0 (with the
// zero MAC) for an incomplete entry, -1 when the line is not ip's entry or
// is malformed (mac_out untouched).
int upnp_arp_scan_line(const char *line, const char *ip, char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept;

// Looks ip up in the ARP table file; when it is missing, runs ping_program
// (null: none) once with the argument vector "-c", "1", "-w", "1", ip and
// looks again; a ping still running after 2 s is killed, so the lookup never
// waits longer for a peer that does not answer. Returns 1 with the MAC text
// in mac_out, else 0. Only a dotted IPv4 address is ever handed to the ping
// program.
int upnp_arp_lookup(const char *table_path, const char *ping_program, const char *ip,
                    char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept;

// Attempts of the ARP ioctl lookup, the interface indexes it asks on, the
// pause after an attempt without result and the port of its datagram. A
// datagram to port 0 is refused by the kernel before it resolves anything,
// so the probe goes to the discard port.
constexpr int32_t UPNP_ARP_IOCTL_ATTEMPTS = 5;
constexpr int32_t UPNP_ARP_IOCTL_INTERFACES = 16;
constexpr uint32_t UPNP_ARP_IOCTL_PAUSE_MS = 100;
constexpr int UPNP_ARP_PROBE_PORT = 9;

// Asks the kernel's ARP table for ip on every named interface of index 0 to
// 15, up to UPNP_ARP_IOCTL_ATTEMPTS times; after each attempt without
// result an 8-byte datagram of zeros goes to ip and the lookup pauses
// UPNP_ARP_IOCTL_PAUSE_MS. Only a dotted IPv4 address is asked for.
// Returns 1 and the MAC in upper-case "%02X:..." form (the zero MAC does
// not count), else 0 with mac_out empty; null, empty and "127.0.0.1" only
// empty mac_out.
int upnp_arp_ioctl_lookup(const char *ip, char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept;

// The lookup the installed hooks name: upnp_arp_lookup on "/proc/net/arp"
// with "/bin/ping" (skipped when absent), or upnp_arp_ioctl_lookup.
// 127.0.0.1, null and empty give an empty text and 0.
int GetMACaddress(const char *ip, char mac_out[UPNP_MAC_TEXT_SIZE]) noexcept;

// ---- protocolInfo scanners (the text is never modified) ----

// Returns the start of the n-th (1-based) ':'-separated field and stores
// its length; null when length is null, text is null, n < 1, or the text
// ends before or at the start of that field.
const char *upnp_get_protocolInfoField(const char *text, int n, int *length) noexcept;

// Measures the name=value parameter at the start of text (each out may be
// null): name length, value length, and the distance to the next ';' or
// the end. Returns 1 when the parameter is well formed, else 0.
int upnp_get_otherParamLength(const char *text, int *name_length, int *value_length,
                              int *param_length) noexcept;
