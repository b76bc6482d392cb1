#pragma once

// The two steps that may change the stream URL of an online item before the
// proxy fetches it: every so many plays of a feed an advertisement clip of
// the online service's advertisement server takes the item's place, and a
// page URL of the video service is turned into the URL of its MP4 stream.
// Both run on the proxy request's connection thread and fall back to the
// URL they were given whenever anything fails.

#include <cstddef>
#include <cstdint>

struct HTTP_request;
struct db_object;

// Where the video service is reached: the domain that marks its page URLs,
// the base URL ("http://host[:port]") of its token API and of its stream
// endpoint.
struct upnp_video_service {
  const char *page_domain;
  const char *api_base;
  const char *stream_base;
};

// The built-in video service.
extern const upnp_video_service g_default_video_service;

// Installs a copy of the video service's addresses; null restores the
// built-in ones.
void upnp_proxy_set_video_service(const upnp_video_service *service) noexcept;

// Returns a new text (free with upnp_free_impl): the advertisement's stream
// URL when this play of the item's feed is replaced, else a copy of url.
// Null only for a null url.
[[nodiscard]] char *upnp_replace_with_advertisement(const db_object *item, const char *url,
                                                    HTTP_request *request) noexcept;

// Returns a new text (free with upnp_free_impl): the stream URL of a video
// page URL, or a copy of url; null only for a null url. cookie may be null.
[[nodiscard]] char *process_youtube_url(HTTP_request *request, const char *url, const char *cookie) noexcept;

// Builds the advertisement server's request URL for an item of MIME type
// mime into out: ad_url with dlnaProfile (by MIME type, none for other
// types), api_u and api_p added, "?" before the first parameter when the
// URL has no query yet. False for a missing MIME type.
bool upnp_proxy_ad_request_url(const char *ad_url, const char *mime, const char *user, const char *password,
                               char *out, size_t size) noexcept;

// Copies the video id of a page URL (after the first "v=" behind the
// domain, else "/v/", up to a control character, "&" or ".") into out;
// false when the URL has none or is not of the service.
bool upnp_proxy_video_id(const char *url, const char *domain, char *out, size_t size) noexcept;
