#pragma once

#include <cstddef>
#include <cstdint>

#include "upnp_netif.h"

// The clients the media server has met on the network (the seen-client
// list): their address, MAC, UDN, name and icon, their client type from the
// client profiles, whether they may browse, and their view. Every request
// and M-SEARCH asks here for its sender's client type; an SSDP alive
// message of a renderer starts a check that identifies it from its device
// description. Clients fixed to a type or given a view of their own are
// kept in "clients.data" in the data directory.
//
// Locking: one recursive lock guards the seen-client list and the
// discovered-UDN list. MAC lookups and description fetches run without it,
// so no thread ever waits for a network peer under it.

struct upnp_string;

constexpr const char *UPNP_CLIENT_FILE_NAME = "clients.data";
// Records loaded from the file at most; further records are ignored.
constexpr int UPNP_CLIENT_FILE_MAX_RECORDS = 100;
// Clients kept in memory at most, as in the file: every new address of the
// network would otherwise add one for good. At the bound a new client takes
// the place of the oldest that is not fixed to a type.
constexpr int UPNP_CLIENT_MAX_CLIENTS = UPNP_CLIENT_FILE_MAX_RECORDS;
constexpr int UPNP_CLIENT_RECORD_FIELDS = 12;
// Longest value of a record field: its length has three decimal digits.
constexpr size_t UPNP_CLIENT_FIELD_MAX = 999;
// Longest profile value (header pattern, model name) taken into a client.
constexpr size_t UPNP_CLIENT_PATTERN_MAX = 127;
// Parts of an SSDP alive message the client check looks at.
constexpr size_t UPNP_CLIENT_MESSAGE_MAX = 1023;
constexpr size_t UPNP_CLIENT_DESCRIPTION_URL_MAX = 255;
constexpr size_t UPNP_CLIENT_UDN_MAX = 255;
// Client checks that may run at once. An alive message that arrives while
// all are busy is not checked; the device announces itself again.
constexpr int UPNP_CLIENT_MAX_CHECKS = 4;
// UDNs remembered as checked at most; the oldest is forgotten first (and
// checked again at its next announcement).
constexpr int UPNP_CLIENT_MAX_UDNS = 256;
// Time a client check gives the device to accept its connection.
constexpr uint32_t UPNP_CLIENT_CHECK_CONNECT_TIMEOUT_MS = 2000;
// The client model that is streamed to over RTP.
constexpr int32_t UPNP_CLIENT_TYPE_NETGEAR_RTP = 19;
// The view that needs no storing: the default rule gives it anyway.
constexpr const char *UPNP_CLIENT_SIMPLE_VIEW = "simpledefault";

// How a client's type is decided (the fix flag).
enum client_fix_flag : int32_t {
  CLIENT_FIX_NONE = 0,  // found again from the header on every request
  CLIENT_FIX_TYPE = 1,  // fixed (profile tag DB:FIX, or set by RPC)
  CLIENT_FIX_PC = 2,    // fixed (profile tag DB:FIXPC), decided by a pattern hit
};

// One seen client. All texts are heap copies (accounting allocator) owned
// by the entry; a missing text is null. Entries belong to the list.
struct client_entry {
  int32_t client_type;
  char *IP;
  char *header_pattern1;
  char *header_pattern2;
  char *friendly_name;
  char *MAC;
  char *icon_url;
  char *icon_mime_type;
  char *UDN;
  int32_t access;  // 1: may browse
  int32_t active;  // seen since this program started; not stored
  int32_t fix;     // client_fix_flag
  char *view_name;
  client_entry *next;
};

// What the list needs from modules above or beside it. A null entry takes
// the default named there. The program installs them before its threads
// start; tests install their own.
struct upnp_client_table_hooks {
  // 1 when a view of that name exists. Null: no view exists. The media
  // server installs the view engine's test; the control-point program its
  // list of registered view names.
  int (*view_exists)(const char *name);
  // The configured tree view name (owned by its module), or null. Null
  // hook: none configured (the media server installs its settings store's).
  const char *(*tree_view_name)();
  // Finds the MAC of a peer address; 1 with the text in mac, else 0. Null:
  // GetMACaddress.
  int (*mac_lookup)(const char *IP, char mac[UPNP_MAC_TEXT_SIZE]);
  // Fetches and matches a device description, with the contract of
  // upnp_client_db_check_device_description. Null: that function.
  int (*check_description)(const char *url, char **friendly_name, char **H2_value, char **HH_value,
                           char **icon_url, char **icon_mime_type, int *type, int *fix);
};

// ---- Lifecycle ----

// Installs a copy of hooks; null restores every default.
void upnp_client_table_set_hooks(const upnp_client_table_hooks *hooks) noexcept;

// Waits (a few seconds at most) for running client checks, then frees the
// seen clients and the discovered UDNs. upnp_client_db_init calls it before
// client_table_read, upnp_client_db_exit at the end. The lock of the lists
// stays for the life of the process: a check may still be on its way out.
void upnp_client_db_release_seen_clients() noexcept;

// Frees one entry and its texts; null does nothing.
void client_table_free(client_entry *client) noexcept;

// Empties the list and loads "clients.data" from the data directory; a
// missing or damaged file keeps what could be read. Returns the number of
// clients loaded.
int client_table_read() noexcept;

// Rewrites "clients.data" with every client worth storing (fix flag above
// 0, or a view other than "simpledefault"), in list order. The new file
// replaces the old one only once it is complete. Returns 1 on success.
int client_table_write() noexcept;

// Forgets all seen clients and discovered UDNs and deletes "clients.data".
void reset_clients() noexcept;
void clear_clients() noexcept;

// ---- Requests and announcements ----

// Returns the client type of the sender of a request or M-SEARCH (IP and
// raw header text); 0 for a null or empty argument. May create or update a
// seen client and rewrite the file.
int upnp_client_db_add_by_ip(const char *IP, const char *header) noexcept;

// Checks that a description URL names the sender itself ("http://", the
// sender's dotted address, an optional port, a path) and rebuilds it from
// the sender's address into rebuilt, so that a LAN host cannot aim a fetch
// at a third host through a LOCATION that names one. Returns the port, or 0
// when the URL names another host or is malformed. Shared by the seen-client
// check and the control point's discovery.
int upnp_client_own_description_url(const char *url, const char *sender, char *rebuilt, size_t size) noexcept;

// Starts a check of the device that sent an SSDP alive message from
// sender_IP and returns at once: 1 when a check was started, 0 when not
// (no memory, no thread, or all checks busy).
int upnp_client_db_add_by_ssdp_alive(const char *message, const char *sender_IP) noexcept;

// Thread entry of the check; owns and frees its argument.
void *upnp_client_db_check_client(void *argument);

// Returns the number of client checks running now.
int upnp_client_table_running_checks() noexcept;

// ---- Queries ----

// Returns the access flag of the first client with that IP, or the
// clientautoenable setting when there is none (also for null).
int upnp_client_db_access_allowed(const char *IP) noexcept;

// Returns 1 when a seen client has the RTP client type, else 0.
int upnp_client_db_have_netgear_rtp_client() noexcept;

// Returns a heap copy of the friendly name of the first client of that
// type that has one, or null. The caller frees it with upnp_free_impl.
char *upnp_client_get_friendlyname(int32_t type) noexcept;

// Returns a heap copy of the view name of the first client of that type,
// or null when that client has none or no client has the type. For the
// default-view rule of the client profiles.
char *upnp_client_db_seen_client_view(unsigned int type) noexcept;

// Appends the printout of client to text (created when null) and returns
// it; the caller frees it with upnp_string_free.
upnp_string *upnp_print_client(upnp_string *text, const client_entry *client) noexcept;

// Returns the printout of every seen client in list order, or null when
// there is none.
upnp_string *upnp_get_connected_client_list() noexcept;

// Returns the number of seen clients and of remembered UDNs.
int upnp_client_table_count() noexcept;
int upnp_client_table_udn_count() noexcept;

// ---- Changes through the RPC interface (results freed by the caller) ----

// Set the access flag of every client whose field equals text; return the
// printout of the clients that changed, or null when none did.
upnp_string *upnp_client_enable_by_ip(const char *IP, int32_t access) noexcept;
upnp_string *upnp_client_enable_by_mac(const char *MAC, int32_t access) noexcept;
upnp_string *upnp_client_enable_by_udn(const char *UDN, int32_t access) noexcept;
upnp_string *upnp_client_enable_by_friendlyname(const char *name, int32_t access) noexcept;

// Creates or updates the client of a MAC; returns its printout, the text
// "invalid MAC address", or "client list full" when every one of the
// UPNP_CLIENT_MAX_CLIENTS clients is fixed.
upnp_string *upnp_client_add(const char *MAC, int32_t type, int32_t access, const char *view_name) noexcept;

// Removes the first client with that MAC; returns "deleted!" or "not
// found!", null for a null MAC.
upnp_string *upnp_client_delete(const char *MAC) noexcept;
