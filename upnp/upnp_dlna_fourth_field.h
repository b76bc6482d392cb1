#pragma once

// The fourth field of a resource's protocolInfo (its DLNA.ORG parameters)
// and the cache name that carries the same parameters in the resource's URL.
// One rule makes both what Browse offers a client and what the delivery
// answers that client's getcontentFeatures.dlna.org request with: the
// delivery reads the parameters back from the URL and builds the field
// again for the client that asks, so that the two agree byte for byte for
// every client profile and every kind of resource. Both live here, below
// the ContentDirectory and the HTTP delivery that use them.

#include <cstddef>

struct HTTP_request;

// Writes the fourth field of a protocolInfo and the cache name of the same
// flags (both NUL-terminated, cut at their sizes). request may be null when
// a profile is given. When either size is 0 only the leading "*" is written.
void upnp_build_dlna_fourth_field(const HTTP_request *request, const char *profile, int byte_seek, int time_seek,
                                  int converted, int streaming, int interactive, int background, char *fourth_field,
                                  size_t fourth_field_size, char *cache_name, size_t cache_name_size) noexcept;

// The fourth field a client is offered for a resource with this profile
// (null for none) and these parameters, and the cache name its URL carries:
// a client without DLNA gets no profile, a DivX profile is named AVI except
// for a Viera, and an AVI is offered as "*" to a client that takes no AVI
// parameters (its URL then names no profile, but keeps the seek digits and
// flags that the range and transfer-mode rules read). request may be null,
// which means no client quirks.
void upnp_dlna_offered_fourth_field(const HTTP_request *request, const char *profile, int byte_seek, int time_seek,
                                    int converted, int streaming, int interactive, int background,
                                    char *fourth_field, size_t fourth_field_size, char *cache_name,
                                    size_t cache_name_size) noexcept;

// The value of the contentFeatures.dlna.org header for a request of a
// resource: the fourth field upnp_dlna_offered_fourth_field gives the
// requesting client for the parameters in the URL's cache name, so that a
// URL handed out earlier (which may name a profile Browse no longer offers)
// answers what Browse offers now. A URL without a cache name, or with the
// bare "NON-DLNA" one, answers "*". CR and LF never reach the value.
void upnp_dlna_content_features(const HTTP_request *request, char *out, size_t size) noexcept;
