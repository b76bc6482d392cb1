#pragma once

// Front end of the background transcoding service in the media server: the
// status change the service stores on an item, the "/varnel" handler that
// serves the service's output tree, and the bodies of the RPC commands
// "set_transcoding" and "set_varnel_priority" with which the web pages
// inspect and steer background transcoding. What sits below the catalogue
// (output-tree names, target table, commands to the service) is in
// upnp_varnel_common.h; the profiles in upnp_varnel_profiles.h.
//
// The handler and the RPC bodies run on connection threads and take no lock
// of their own; the database adapter serialises the writes.

#include <cstdint>

#include "upnp_varnel_common.h"

struct HTTP_request;
struct db_object;

// Content type of the RPC answers.
extern const char *const VARNEL_RPC_CONTENT_TYPE;

// Sets qh:transcoding_status on *object (its head may change) and stores
// the status as the user's own property of the item (the user's other own
// properties are kept). Returns the write's result, 14 when the object or
// its id is missing; a failure is logged.
int upnp_varnel_change_trancoding_status(db_object **object, int32_t status) noexcept;

// The "/varnel" handler (GET, HEAD): the file below varneldir that the URL
// names after "varnel/", sent with kind 'x'. A name that leads outside
// varneldir (dot segments, symbolic links) or names no regular file answers
// 404. Without a request or without varneldir it returns 1 and sends
// nothing.
int http_varnel_handler(HTTP_request *request);

// "set_transcoding": the target table text for the current varnel setting
// as the whole answer. 404 without a request.
int rpc_set_transcoding(HTTP_request *request) noexcept;

// "set_varnel_priority?<path>=<n>" or "?all=<n>": sets the transcoding
// priority of every item of a location (and, for "all", status 0), or of
// the one item of a file path. 200 on success; 400 for a malformed request,
// a number that is not decimal digits, or a database error; 404 without a
// request.
int rpc_set_varnel_priority(HTTP_request *request) noexcept;
