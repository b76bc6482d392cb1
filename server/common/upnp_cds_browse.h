#pragma once

// The ContentDirectory actions Browse and X_BrowseByLetter. The SOAP
// dispatcher hands over the request and the arguments taken out of the body
// (texts null when the element was missing); each entry point sends the
// whole answer or fault on the request's connection, in one piece or as a
// chunked body for clients that take one, and returns 0 when it went out,
// non-zero when a send failed. They run on many connection threads at once.

#include <cstdint>

struct HTTP_request;

// Fixed texts of the answer frame, shared with Search.
extern const char g_strCdsBrowseHead[];
extern const char g_strCdsBrowseIdOnlyHead[];
extern const char g_strCdsBrowseByLetterHead[];
extern const char g_strCdsBrowseTrailer[];         // NumberReturned, TotalMatches, UpdateID
extern const char g_strCdsBrowseByLetterTrailer[]; // the same and StartingIndex

// Longest answer (bytes) a client that declares a DLNA level gets, unless
// its profile allows any length.
constexpr uint32_t UPNP_CDS_BROWSE_LIMIT = 200000;

// ---- Entry points ----

int upnp_cds_browse_children(HTTP_request *request, const char *object_id, const char *filter,
                             int32_t starting_index, int32_t requested_count, const char *sort_criteria) noexcept;
int upnp_cds_browse_metadata(HTTP_request *request, const char *object_id, const char *filter,
                             int32_t starting_index, int32_t requested_count, const char *sort_criteria) noexcept;
int upnp_cds_x_browsebyletter_children(HTTP_request *request, const char *object_id, const char *filter,
                                       const char *starting_letter, int32_t requested_count,
                                       const char *sort_criteria) noexcept;
int upnp_cds_x_browsebyletter_metadata(HTTP_request *request, const char *object_id, const char *filter,
                                       const char *starting_letter, int32_t requested_count,
                                       const char *sort_criteria) noexcept;

// ---- Common bodies ----

// Lists the children of a container; a non-null starting_letter makes it
// the X_BrowseByLetter answer.
int upnp_cds_browse_common(HTTP_request *request, const char *object_id, const char *filter, int32_t starting_index,
                           int32_t requested_count, const char *sort_criteria,
                           const char *starting_letter) noexcept;

// Answers for one object.
int upnp_cds_browse_metadata_common(HTTP_request *request, const char *object_id, const char *filter) noexcept;
