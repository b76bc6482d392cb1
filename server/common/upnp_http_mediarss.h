#pragma once

// The Media RSS feed under "/mediarss": the channels "All Music", "All
// Photos" and "All Videos" over every child of the persistent containers
// music/all, picture/all and video/all of the enhanced view tree, an index
// channel that links to them, and two small HTML pages where an outside
// gallery plugin once started, which now name the photo or video channel
// and load no script. Runs on the connection thread of its request and
// keeps no state between requests.

struct HTTP_request;
struct db_object;
struct feed_text;

// The URL handler of "/mediarss"; the send result, 1 for a null request or
// an answer that could not be built.
int media_rss_feed(HTTP_request *request);

// Appends the title, media:title, media:thumbnail and media:keywords lines
// of an item.
void mrss_item_head(feed_text *text, const HTTP_request *request, const db_object *item) noexcept;

// The item's own absolute link as a new text the caller frees
// (upnp_free_impl) in *url; null without memory.
void mrss_item_url(const HTTP_request *request, const db_object *item, char **url) noexcept;

// Appends the media:content line of the item's feed conversion, when a
// converter offers one.
void mrss_alternate_content(feed_text *text, const HTTP_request *request, const db_object *item) noexcept;
