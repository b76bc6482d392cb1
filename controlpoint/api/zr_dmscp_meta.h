#pragma once

// What a server context can read and change of the place it stands on: the
// metadata of the selected object or server (as a tree, as text, or key by
// key through the shared metadata keys), a change of one value by
// UpdateObject, the download of a resource, the removal of the selected
// object by DestroyObject, and the ioctl commands of server contexts.
//
// Every call logs its entry and holds the context's lock while it reads
// the context and its levels; the calls that run a ContentDirectory action
// release it first and take it again only to drop the level's cache after
// the server changed. Results are upnp_client_result codes and the codes a
// server answers (701, 702, ...).

#include <cstddef>
#include <cstdint>

#include "upnp_xml.h"
#include "zr_lcx_download.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_metadata.h"

// Codes of the server-context ioctl table.
enum zr_dmscp_ioctl_code : int32_t {
  ZR_DMSCP_IOCTL_SET_ITEM_CACHE = 0x2001,
  ZR_DMSCP_IOCTL_GET_ITEM_CACHE = 0x2002,
  ZR_DMSCP_IOCTL_GET_UPLOAD_PROTOCOL_INFO = 0x2003,
  ZR_DMSCP_IOCTL_ENABLE_PROXY = 0x2004,
  ZR_DMSCP_IOCTL_DISABLE_PROXY = 0x2005,
};

extern const zr_lcx_ioctl_cmd g_zr_dmscp_ioctl_cmds[6];

// Room of the first read of a value that is about to change, and of the
// one retry when that was too small.
constexpr uint32_t ZR_DMSCP_VALUE_SIZE = 1024;
constexpr uint32_t ZR_DMSCP_VALUE_SIZE_LARGE = 16384;
// Room of the base URL EnableDMSProxy reads.
constexpr uint32_t ZR_DMSCP_PROXY_URL_SIZE = 1024;

// ---- Metadata ----

// A copy (upnp_xml_release) of the selected entry of the last level: a
// DIDL-Lite object, or at the server list the description of the selected
// server; *device_index (when given) the context's server index, -1 first.
// 2 without node; 11; 1; 500 without level; 8 when the copy fails; or the
// fetch's code.
int32_t zr_dmscp_get_xml_metadata(uint32_t context, upnp_xml_node **node, int32_t *device_index) noexcept;

// The same entry as text (values escaped): 8 when empty, 10 when it does
// not fit.
int32_t zr_dmscp_get_metadata(uint32_t context, uint32_t size, char *buffer) noexcept;

// "<serverInfo>" + the selected server's device information +
// "</serverInfo>"; 3 when the context or its server does not exist.
int32_t zr_dmscp_get_device_info(uint32_t context, uint32_t size, char *buffer) noexcept;

// The index-th value of a metadata key ("Title", "Resource@Size",
// "Artist.Count", "friendlyName", ...) of the selected object, or of the
// selected server for device keys and for keys the object lacks.
int32_t zr_dmscp_extract_metadata(uint32_t context, const char *key, uint32_t index, uint32_t size,
                                  char *buffer) noexcept;
int32_t zr_dmscp_extract_metadata_int(uint32_t context, const char *key, uint32_t index, int32_t *out) noexcept;
int32_t zr_dmscp_extract_metadata_uint64(uint32_t context, const char *key, uint32_t index, uint64_t *out) noexcept;

// The accessor of server contexts for zr_lcx_extract_metadata and
// zr_lcx_download (see zr_lcx_metadata_accessor).
int32_t zr_dmscp_property_accessor(zr_context context, const char *device_element, int32_t count, const char *name,
                                   const char *attribute, uint32_t index, uint32_t size, char *buffer,
                                   int32_t *out32, uint64_t *out64, char **name_out, int32_t *plain_out) noexcept;

// Every key and value of the selected object (type 1) or of the selected
// server's description (type 2) to callback (see zr_lcx_load_metadata); 2
// for another type, 1 without context or level.
int32_t zr_dmscp_load_metadata(uint32_t context, zr_lcx_metadata_callback callback, uint32_t type,
                               void *user) noexcept;

// Changes the index-th value of key (a plain key: no attribute, no
// command) of the selected object to value by UpdateObject. Nothing is
// sent when the value is unchanged (0). 2 for a key with an attribute or
// command, for a value that is not an element's plain text, or without a
// tag name; the fetch's or the server's code. On success the level's
// cache is dropped, so the next read shows the server's new state.
int32_t zr_dmscp_set_metadata(uint32_t context, const char *key, uint32_t index, const char *value) noexcept;

// Downloads a URL, or the URL a key of the selected object names (see
// zr_lcx_download), to callback in chunks.
int32_t zr_dmscp_download(uint32_t context, void *user, const char *key_or_url, uint32_t index, uint32_t chunk_size,
                          zr_lcx_download_callback callback) noexcept;

// ---- Delete ----

// Removes the selected object from its server by DestroyObject; 9 when the
// entry has no id (also at the server list); the server's code. On
// success the level's cache is dropped, so the next listing goes to the
// server again.
int32_t zr_dmscp_delete_object(uint32_t context) noexcept;

// ---- Ioctl ----

// The server-context table, then the manager's.
int32_t zr_dmscp_ioctl(uint32_t context, const char *command, uint32_t size, char *buffer) noexcept;
