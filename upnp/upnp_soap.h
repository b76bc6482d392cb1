#pragma once

#include <time.h>

struct HTTP_request;
struct upnp_xml_node;

// Registrar service type, the same that SSDP announces for the media
// receiver registrar.
#define UPNP_MSREG_SERVICE_TYPE "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"

// The constant answers of the media receiver registrar. Every device and
// every client is authorized and validated; RegisterDevice always answers
// this fault text with a success status, which the registrar's peers expect.
extern const char g_strMSRegIsAuthorized[];  // printf format, %d is the result
extern const char g_strMSRegIsValidated[];   // printf format, %d is the result
extern const char g_strMSRegRegisterDevice[];

// URL handler of the three control URLs. Picks the action from the
// SOAPACTION header, parses the body, extracts the action's arguments and
// calls the action, which sends the whole response or fault. Returns what
// the action returns (0 when the answer went out), 1 for a null request.
// Runs on several connection threads at once; it keeps no state but the
// time of the last browse.
int upnp_soap_dispatcher(HTTP_request *request) noexcept;

// Browse: reads BrowseFlag, ObjectID (ContainerID when absent), Filter,
// StartingIndex, RequestedCount and SortCriteria from the parsed body (may
// be null) and calls the ContentDirectory's children or metadata browse;
// faults 710 without an object id, 402 for any other missing or bad
// argument. Returns the send result.
int upnp_soap_browse(HTTP_request *request, upnp_xml_node *body) noexcept;

// X_BrowseByLetter: BrowseFlag must be BrowseDirectChildren or
// BrowseMetadata (else fault 402); ObjectID, Filter, StartingLetter,
// RequestedCount (0 when absent) and SortCriteria go to the ContentDirectory
// as they are, missing ones as null. Returns the send result.
int upnp_soap_browsebyletter(HTTP_request *request, upnp_xml_node *body) noexcept;

// Queries.

// Returns the time (seconds since the epoch) of the last Browse,
// X_BrowseByLetter or Search request, 0 before the first.
time_t upnp_soap_idle_time() noexcept;

// Returns the seconds since the last Browse, X_BrowseByLetter or Search
// request, 0 before the first.
int upnp_get_idle_time() noexcept;
