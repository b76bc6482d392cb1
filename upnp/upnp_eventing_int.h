#pragma once

#include <cstddef>
#include <cstdint>

#include "upnp_eventing.h"

// The readers of the GENA request headers and of callback URLs, shared by
// the eventing module and its fuzz target. Every text they are given comes
// from a control point; every result lands in a buffer of fixed size.

constexpr size_t UPNP_EVENT_HOST_MAX = 63;
constexpr size_t UPNP_EVENT_HOST_TEXT_MAX = 255;
constexpr size_t UPNP_EVENT_PATH_MAX = 255;

// Where a NOTIFY goes: the parts of one callback URL.
struct upnp_event_target {
  char host_text[UPNP_EVENT_HOST_TEXT_MAX + 1];  // host and port as the URL gives them
  char host[UPNP_EVENT_HOST_MAX + 1];            // the host alone
  int port;
  char path[UPNP_EVENT_PATH_MAX + 1];
};

// Returns the TIMEOUT of a request in seconds: the number after the first
// '-' of the TIMEOUT line. Missing, without a number, "infinite" or below
// the minimum: the minimum; above the maximum: the maximum.
int32_t upnp_eventing__parse_timeout(const char *header) noexcept;

// Copies the SID a request names (without "uuid:") into sid; false when
// there is none.
bool upnp_eventing__extract_sid(const char *header, char sid[UPNP_EVENT_SID_SIZE]) noexcept;

// Copies the CALLBACK URL text (from the first "http:" of its line to the
// end of the line, the CR dropped) into out; false when there is none or it
// is too long.
bool upnp_eventing__extract_callback(const char *header, char out[UPNP_EVENT_CALLBACK_SIZE]) noexcept;

// Parses the URL that starts at text ("http://..."), up to the first '>',
// control character or end. Returns 1 when it has a path and a usable
// port, 0 when it is unusable. The host is taken as it stands.
int upnp_eventing__parse_callback_url(const char *text, upnp_event_target *target) noexcept;

// Writes a new random SID (a version-4 uuid without "uuid:", 36
// characters) into sid.
void upnp_eventing__new_sid(char sid[UPNP_EVENT_SID_SIZE]) noexcept;

// True when every URL of the callback that a NOTIFY could be sent to names
// peer_IP, the subscriber's own address, as a dotted IPv4 address.
bool upnp_eventing__callback_points_to_peer(const char *callback, const char *peer_IP) noexcept;
