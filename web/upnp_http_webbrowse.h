#pragma once

// The web browser of the catalogue under "/webbrowse": small HTML pages
// built in memory (a listing of a container, a slideshow, one picture, the
// upload form and what an upload came to) for ordinary browsers and for a
// handheld console. Style sheets, scripts and flash files of a skin come
// from the resources folder; the button images come from "/images". With
// the webpicturenum setting above 0 a listing shows that many of its
// pictures at a time, "?page=n" naming which, with links to the pages
// before and after.
//
// Every text a page writes (skin, page id, titles, links) is escaped for
// HTML, attributes included, so nothing of the URL or the catalogue becomes
// markup. The handler runs on the connection thread of its request and keeps
// no state between requests; the catalogue is read through the view trees.

#include <cstddef>
#include <cstdint>

struct HTTP_request;
struct db_object;
struct feed_text;

// Longest skin and longest page id taken from a URL.
constexpr size_t WEBBROWSE_SKIN_MAX = 255;
constexpr size_t WEBBROWSE_PAGE_ID_MAX = 1023;
// The box of the thumbnails of a listing.
constexpr int32_t WEBBROWSE_THUMB_WIDTH = 160;
constexpr int32_t WEBBROWSE_THUMB_HEIGHT = 120;
// Highest page of a listing's pictures a URL may ask for ("?page=n").
constexpr int32_t WEBBROWSE_PICTURE_PAGE_MAX = 1000000;

// The content type of the pages.
extern const char *const WEBBROWSE_CONTENT_TYPE;

// The URL handler of "/webbrowse" (GET, HEAD and POST; it reads a POST body
// itself). A POST is an upload; one that a browser sent for a page of
// another site (rpc_request_sent_for_other_site) is refused with the RPC's
// 403 from its head, its body unread. Returns the send result (nonzero
// closes the connection), 1 for a null request or when no page text can be
// had.
int process_http_webbrowse(HTTP_request *request);

// Appends to page the title line and listing of the container object_id as
// the request's client sees it (the pictures of the request's "?page=" when
// webpicturenum is set); nothing when the container is missing, not shown
// or no container. Returns false when memory ran out.
bool webbrowse_build_page(HTTP_request *request, feed_text *page, const char *object_id, const char *skin) noexcept;

// The relative URL of a picture's thumbnail (embedded art, else a JPEG
// scaled by the converter that takes the picture's type), or null when no
// converter takes it; the caller frees it with upnp_free_impl.
[[nodiscard]] char *webbrowse_thumbnail_url(const db_object *object) noexcept;

// The relative URL of a picture scaled into the box as a JPEG (a side of 0
// keeps the aspect ratio), or null when no converter takes the picture's
// type; the caller frees it with upnp_free_impl.
[[nodiscard]] char *webbrowse_scaled_picture_url(const db_object *object, int32_t width, int32_t height) noexcept;

// The box of "img.picture" in the skin's style sheet; 0 x 0 without one.
void webbrowse_css_picture_size(const char *skin, int32_t *width, int32_t *height) noexcept;

// Sends the resource file name, named by the request's URL, with the MIME
// type of extension for the request's client; the 404 page, with nothing
// logged, when the resources folder holds no regular file of that name (a
// folder, a link to nothing) or the name lies outside it; status 500 when
// the file cannot be read or a page (htm, html) is no whole page, told in
// the log whatever its settings once per name and fault. Every page of the
// configuration handler and the media browser's style sheets and scripts
// are sent through it. Returns the send result.
int webbrowse_send_resource(HTTP_request *request, const char *name, const char *extension) noexcept;

// The same for a page the server itself names (the configuration page and
// the start page), which must be there: an entry of that name that is no
// regular file is a broken installation and answers 500, told as above.
int webbrowse_send_page_template(HTTP_request *request, const char *name) noexcept;
