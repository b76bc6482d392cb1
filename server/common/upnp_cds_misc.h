#pragma once

#include <cstddef>

// The ContentDirectory's answers and small actions (GetSystemUpdateID,
// UpdateObject, CreateReference) and the check that a client may change the
// catalogue. The action sessions, the database-directory imports and the
// database files have headers of their own (upnp_cds_sessions.h,
// upnp_cds_db_import.h, upnp_cds_db_files.h).

struct HTTP_request;
struct upnp_xml_node;

// ---- Changing actions ----

// 1 when the request's client may change the catalogue: the setting
// uploadenabled is on and the client's access flag (the seen-client list,
// clientautoenable for new ones) allows it; else 0.
int upnp_cds_changes_allowed(const HTTP_request *request) noexcept;

// ---- Small actions ----

int upnp_cds_get_system_update_id(HTTP_request *request) noexcept;
int upnp_cds_update_object(HTTP_request *request, upnp_xml_node *body) noexcept;
int upnp_cds_createreference(HTTP_request *request, const char *container_id, const char *object_id) noexcept;

// Sends a ready SOAP answer whole with the ContentDirectory MIME type;
// shared by the actions of the service. An answer that is missing is
// reported and sent empty.
int upnp_cds_send_answer(HTTP_request *request, const char *text, size_t length) noexcept;

// Sends the SOAP envelope with u:<action>Response (ContentDirectory
// namespace) holding inner (may be empty) as the answer.
int upnp_cds_send_response(HTTP_request *request, const char *action, const char *inner) noexcept;
