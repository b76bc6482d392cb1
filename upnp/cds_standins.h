#pragma once

// Stand-ins for the ContentDirectory actions the SOAP dispatcher calls,
// until the ContentDirectory service is part of this tree. Each prototype is
// the real action's; each stand-in answers the fault 501 "Action Failed",
// which every one of these actions also gives when it cannot act. When the
// service arrives, its header replaces this one, cds_standins.cpp is
// deleted and the dispatcher stays as it is.
//
// Every action sends its complete SOAP response or fault on the request and
// returns 0 when it went out, non-zero when the connection is to be closed.
// Texts are the argument values of the request body (null when the element
// was missing); they belong to the parsed body.

#include <cstdint>

struct HTTP_request;
struct upnp_xml_node;

int upnp_cds_get_search_capabilities(HTTP_request *request) noexcept;
int upnp_cds_get_sort_capabilities(HTTP_request *request) noexcept;
int upnp_cds_get_system_update_id(HTTP_request *request) noexcept;

int upnp_cds_browse_children(HTTP_request *request, const char *object_id, const char *filter,
                             int32_t starting_index, int32_t requested_count,
                             const char *sort_criteria) noexcept;
int upnp_cds_browse_metadata(HTTP_request *request, const char *object_id, const char *filter,
                             int32_t starting_index, int32_t requested_count,
                             const char *sort_criteria) noexcept;
int upnp_cds_x_browsebyletter_children(HTTP_request *request, const char *object_id, const char *filter,
                                       const char *starting_letter, int32_t requested_count,
                                       const char *sort_criteria) noexcept;
int upnp_cds_x_browsebyletter_metadata(HTTP_request *request, const char *object_id, const char *filter,
                                       const char *starting_letter, int32_t requested_count,
                                       const char *sort_criteria) noexcept;

// The search changes the criteria text in place.
int upnp_cds_search(HTTP_request *request, const char *container_id, char *search_criteria,
                    const char *filter, int32_t starting_index, int32_t requested_count,
                    const char *sort_criteria) noexcept;

int upnp_cds_createobject(HTTP_request *request, const char *container_id, const char *elements) noexcept;
int upnp_cds_destroyobject(HTTP_request *request, const char *object_id) noexcept;

// Reads CurrentTagValue and NewTagValue from the parsed body itself.
int upnp_cds_update_object(HTTP_request *request, upnp_xml_node *body) noexcept;

int upnp_cds_import_resource(HTTP_request *request, const char *source_uri,
                             const char *destination_uri) noexcept;
int upnp_cds_get_transfer_progress(HTTP_request *request, const char *transfer_id) noexcept;
int upnp_cds_createreference(HTTP_request *request, const char *container_id, const char *object_id) noexcept;
