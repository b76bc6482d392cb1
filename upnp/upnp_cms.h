#pragma once

#include <cstdint>

struct HTTP_request;
struct upnp_string;

// Name of the resource file holding the complete GetProtocolInfo answer of
// the installation.
constexpr const char *UPNP_CMS_PROTOCOL_FILE = "protocolinfo.xml";

#define UPNP_CMS_SERVICE_TYPE "urn:schemas-upnp-org:service:ConnectionManager:1"

// One protocol of the exact list, merged by the part of its protocolInfo up
// to the end of the DLNA.ORG_PN value. Entries and keys are allocated with
// the accounting allocator; upnp_cms_free_protocol_list frees the list.
struct upnp_cms_protocol_entry {
  char *key;
  int32_t time_seek;    // 0 or 1
  int32_t byte_range;   // 0 or 1
  int32_t conversion;   // 0 or 1
  uint32_t dlna_flags;  // the four leading bytes of DLNA.ORG_FLAGS
  upnp_cms_protocol_entry *next;
};

// The catalogue the exact protocol list is built from. The media database
// registers it at its start-up (view of the client, object id of the named
// view container, the container and its children, each child rendered as
// DIDL-Lite with the filter "res"); until then the exact list is empty.
// The functions are called from several connection threads at once.
struct upnp_cms_catalogue {
  // Returns a handle on the view container called name ("music/all") as the
  // client of request sees it and its number of children, or null when it
  // cannot be read.
  void *(*open_container)(const char *name, HTTP_request *request, uint32_t *child_count);
  // Returns a new string (the caller frees it) with the DIDL-Lite element of
  // child index with its res elements, XML-escaped as for a Result element;
  // null when the child cannot be rendered.
  upnp_string *(*render_child)(void *container, uint32_t index, HTTP_request *request);
  // Releases the handle of open_container.
  void (*close_container)(void *container);
};

// The fixed source list used when no list can be made at all.
extern const char g_strProtocolsSimple[];

// Answers, all complete SOAP envelopes. g_strCMSGetProtocolInfo is a printf
// format taking the source and the sink list (%s, %s);
// g_strCMSGetCurrentConnectionInfo one taking the ProtocolInfo (%s).
extern const char g_strCMSGetProtocolInfo[];
extern const char g_strCMSGetProtocolInfoEmpty[];
extern const char g_strCMSGetCurrentConnectionIDs[];
extern const char g_strCMSGetCurrentConnectionInfo[];

// Lifecycle.

// Registers a copy of the catalogue's table; null (or a table without
// open_container) removes it. Installed by the media server program at start
// (server/upnp_mediaserver_hooks.cpp), before the servers start; connection
// threads read the copy without a lock. Without it the exact protocol list
// is empty.
void upnp_cms_set_catalogue(const upnp_cms_catalogue *catalogue) noexcept;

// Frees the cached protocol list; the next request reads the file again.
// Call after the servers stopped.
void upnp_cms_release() noexcept;

// Actions (each sends its complete answer and returns the send result, 0
// when it went out).

// GetProtocolInfo: the list built from the catalogue for clients whose
// profile asks for the exact list, else the protocol file (the empty answer
// when it is missing). 1 for a null request.
int upnp_cms_get_protocol_info(HTTP_request *request) noexcept;

// GetCurrentConnectionIDs: always "0". 1 for a null request.
int upnp_cms_get_current_connectionIDs(HTTP_request *request) noexcept;

// GetCurrentConnectionInfo for any ConnectionID: RcsID -1, AVTransportID -1,
// an empty ProtocolInfo, Direction Output, Status Unknown. 1 for a null
// request or without memory (nothing is sent then).
int upnp_cms_get_current_connection_info(HTTP_request *request) noexcept;

// Queries.

// True when the protocol list the client of request gets contains pattern.
bool upnp_cms_supported_protocol(const char *pattern, HTTP_request *request) noexcept;

// Returns a new string (the caller frees it) with the source list that
// GetProtocolInfo gives clients without the exact list (the protocol file's
// Source), the fixed short list when the file cannot be read or has none;
// null without memory. The ConnectionManager events carry it.
[[nodiscard]] upnp_string *upnp_cms_source_protocol_info() noexcept;

// Returns a new string (the caller frees it) with the complete
// GetProtocolInfo answer built from the catalogue's music, picture and video
// items for the client of request, or null without memory. The first
// argument is not read.
[[nodiscard]] upnp_string *upnp_cms_build_protocolinfo(const char *unused, HTTP_request *request) noexcept;

// Merging.

// Adds the protocolInfo of every resource below the view container called
// name to *list; stops at the first child that cannot be rendered.
void upnp_build_protocolinfo_on_container(upnp_cms_protocol_entry **list, const char *name,
                                          HTTP_request *request) noexcept;

// Merges one protocolInfo text into *list: texts without DLNA.ORG_PN are
// ignored, an entry with the same key takes the OR of the flags, any other
// goes in front as a new entry.
void upnp_cms_add_protocol_info(upnp_cms_protocol_entry **list, const char *protocol_info) noexcept;

// Returns a new string with the source list of the entries, front to back,
// separated by ','; null without memory.
[[nodiscard]] upnp_string *upnp_cms_protocol_list_to_string(const upnp_cms_protocol_entry *list) noexcept;

// Frees every entry of the list; null is ignored.
void upnp_cms_free_protocol_list(upnp_cms_protocol_entry *list) noexcept;
