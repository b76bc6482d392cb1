#pragma once

#include <cstddef>
#include <cstdint>

#include "upnp_eventing.h"

// The readers of the GENA request headers and of callback URLs, shared by
// the eventing module and its fuzz target. Every text they are given comes
// from a control point; every result lands in a buffer of fixed size.

// Copies the SID a request names (without "uuid:") into sid; false when
// there is none.
bool upnp_eventing__extract_sid(const char *header, char sid[UPNP_EVENT_SID_SIZE]) noexcept;

// Copies the CALLBACK URL text (from the first "http:" of its line to the
// end of the line, the CR dropped) into out; false when there is none or it
// is too long.
bool upnp_eventing__extract_callback(const char *header, char out[UPNP_EVENT_CALLBACK_SIZE]) noexcept;

// Writes a new random SID (a version-4 uuid without "uuid:", 36
// characters) into sid.
void upnp_eventing__new_sid(char sid[UPNP_EVENT_SID_SIZE]) noexcept;

// True when every URL of the callback that a NOTIFY could be sent to names
// peer_IP, the subscriber's own address, as a dotted IPv4 address.
bool upnp_eventing__callback_points_to_peer(const char *callback, const char *peer_IP) noexcept;
