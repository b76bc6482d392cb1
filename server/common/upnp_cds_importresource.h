#pragma once

#include <cstdint>

// ImportResource fills an object made by CreateObject from a URL: a worker
// thread fetches the source over HTTP into the object's file while the
// action answers at once with a transfer id; GetTransferProgress reports
// whether a transfer still runs and how it ended.

struct HTTP_request;

// At most this many transfers run at a time.
constexpr int UPNP_CDS_TRANSFER_SLOTS = 10;
// Bounds of one transfer: connecting, each read, the whole transfer.
constexpr int UPNP_CDS_IMPORT_CONNECT_S = 10;
constexpr int UPNP_CDS_IMPORT_READ_S = 30;
constexpr int UPNP_CDS_IMPORT_TOTAL_S = 30 * 60;
constexpr int64_t UPNP_CDS_IMPORT_MAX_BYTES = int64_t(4) * 1024 * 1024 * 1024;

int upnp_cds_import_resource(HTTP_request *request, const char *source_uri, const char *destination_uri) noexcept;
int upnp_cds_get_transfer_progress(HTTP_request *request, const char *transfer_id) noexcept;

// 0 when url is an "http://" URL whose host resolves only to addresses
// that are neither loopback, unspecified, multicast nor one of this host's
// own; then *address (network order) is the address to connect to and
// *port the port. -1 otherwise.
int upnp_cds_import_check_source(const char *url, uint32_t *address, uint16_t *port) noexcept;
