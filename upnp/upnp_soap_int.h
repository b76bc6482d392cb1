#pragma once

// Pieces of the SOAP dispatcher that its tests and fuzz target reach
// directly: the action lookup and the argument extraction of the two browse
// actions, which decide everything before the ContentDirectory is called.

#include <time.h>

#include <cstdint>

struct HTTP_request;
struct upnp_xml_node;

typedef int (*upnp_soap__action)(HTTP_request *request, upnp_xml_node *body);

// One row of the dispatch table: the action runs when the SOAPACTION value
// contains one of its names (case-sensitive); rows are tried in order.
struct upnp_soap__row {
  const char *names[2];  // the second may be null
  upnp_soap__action action;
  const char *label;     // for logs and tests
};

// Returns the first row whose name the SOAPACTION header of the request
// header text names, the closing "anything else" row (label "unknown") when
// none does, or null when the header has no SOAPACTION at all. Only the
// value on the SOAPACTION line itself is compared.
const upnp_soap__row *upnp_soap__find_action(const char *header) noexcept;

// What Browse and X_BrowseByLetter extract. Texts point into the body.
struct upnp_soap__browse_arguments {
  const char *browse_flag;
  const char *object_id;
  const char *filter;
  const char *sort_criteria;
  const char *starting_letter;  // X_BrowseByLetter only
  int32_t starting_index;
  int32_t requested_count;
  int32_t metadata;             // 1: BrowseMetadata, 0: BrowseDirectChildren
};

// Fills args from a Browse body (may be null); returns 0 when the browse is
// to run, else the UPnP fault code to answer (710 or 402).
int upnp_soap__browse_args(const upnp_xml_node *body, upnp_soap__browse_arguments *args) noexcept;

// The same for X_BrowseByLetter; returns 0 or 402.
int upnp_soap__browsebyletter_args(const upnp_xml_node *body, upnp_soap__browse_arguments *args) noexcept;

// Test hook: sets the time of the last browse (0: none yet).
void upnp_soap__set_idle_time(time_t when) noexcept;
