#pragma once

// What the device stack calls in the ContentDirectory service, which sits
// above it: the actions the SOAP dispatcher hands on, and the IFO lookup of
// the response header writer (the catalogue's one lookup table). The media
// server program installs the service's table at start
// (server/upnp_mediaserver_hooks.cpp), before any server thread runs; the
// device stack never includes the service's headers. The table is copied
// at install; connection threads read the copy without a lock.
//
// Every action sends its complete SOAP response or fault on the request and
// returns 0 when it went out, non-zero when the connection is to be closed.
// Texts are the argument values of the request body (null when the element
// was missing); they belong to the parsed body. The functions run on several
// connection threads at once.
//
// A null entry (or no table at all) keeps the registration's default:
// each action answers the UPnP fault 501 "Action Failed", which every one of
// them also gives when it cannot act, and no object has an IFO file. So the
// service can replace the defaults one action at a time.

#include <cstdint>

struct HTTP_request;
struct upnp_xml_node;

struct upnp_cds_hooks {
  int (*get_search_capabilities)(HTTP_request *request);
  int (*get_sort_capabilities)(HTTP_request *request);
  int (*get_system_update_id)(HTTP_request *request);

  int (*browse_children)(HTTP_request *request, const char *object_id, const char *filter, int32_t starting_index,
                         int32_t requested_count, const char *sort_criteria);
  int (*browse_metadata)(HTTP_request *request, const char *object_id, const char *filter, int32_t starting_index,
                         int32_t requested_count, const char *sort_criteria);
  int (*x_browsebyletter_children)(HTTP_request *request, const char *object_id, const char *filter,
                                   const char *starting_letter, int32_t requested_count, const char *sort_criteria);
  int (*x_browsebyletter_metadata)(HTTP_request *request, const char *object_id, const char *filter,
                                   const char *starting_letter, int32_t requested_count, const char *sort_criteria);

  // The search may change the criteria text in place.
  int (*search)(HTTP_request *request, const char *container_id, char *search_criteria, const char *filter,
                int32_t starting_index, int32_t requested_count, const char *sort_criteria);

  int (*createobject)(HTTP_request *request, const char *container_id, const char *elements);
  int (*destroyobject)(HTTP_request *request, const char *object_id);
  // Reads CurrentTagValue and NewTagValue from the parsed body itself.
  int (*update_object)(HTTP_request *request, upnp_xml_node *body);
  int (*import_resource)(HTTP_request *request, const char *source_uri, const char *destination_uri);
  int (*get_transfer_progress)(HTTP_request *request, const char *transfer_id);
  int (*createreference)(HTTP_request *request, const char *container_id, const char *object_id);

  // Sets *uri to a new text (accounting allocator, the caller frees it)
  // with the IFO address of the object, or leaves it null when the object
  // has none.
  void (*ifo_uri_for_object)(const char *object_id, HTTP_request *request, char **uri);
};

// ---- Lifecycle ----

// Installs a copy of the service's table; null goes back to the defaults.
// Call before the servers start.
void upnp_cds_set_hooks(const upnp_cds_hooks *hooks) noexcept;

// ---- Queries ----

// Returns the table in force, every null entry replaced by its default, so
// that callers may call each entry without a test.
upnp_cds_hooks upnp_cds_current_hooks() noexcept;

// The IFO lookup through the table in force; *uri is null when the object
// has no IFO file.
void upnp_cds_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) noexcept;
