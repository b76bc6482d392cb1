#pragma once

// The catalogue as the ConnectionManager reads it for the clients that ask
// for an exact protocol list: the containers "music/all", "picture/all" and
// "video/all" with every stored item of their media class, each rendered as
// a DIDL-Lite item with its resources.

struct HTTP_request;
struct db_object;
struct upnp_cms_catalogue;
struct upnp_string;

// Renders one item for a client: a new string (freed by the caller) with
// the DIDL-Lite item element and its res elements, escaped as the text of a
// Result element; null when the item cannot be rendered.
typedef upnp_string *(*upnp_database_catalogue_renderer)(const db_object *item, HTTP_request *request);

// The catalogue table to hand to upnp_cms_set_catalogue; a constant.
const upnp_cms_catalogue *upnp_database_catalogue() noexcept;

// Installs the renderer of the ContentDirectory's DIDL-Lite writer; null
// restores the default, which gives an item's main resource the protocol
// the scanner stored (its MIME type and DLNA profile, byte seek for files
// on disk) and items without a DLNA profile no resource. The media server
// program installs none (its exact protocol list keeps the default); the
// tests install their own. Install before the servers start.
void upnp_database_catalogue_set_renderer(upnp_database_catalogue_renderer renderer) noexcept;
