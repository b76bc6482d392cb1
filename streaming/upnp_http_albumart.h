#pragma once

// Album art: the picture of a music or video item, embedded in its file or
// beside it (a folder image), served on "/albumart" and on the "/disk" URLs
// of clients that ask for "?albumArt=true". A URL with a width and a height
// goes to the JPEG scaler among the converters; any other request gets the
// picture as stored, extracted once into the cache directory as
// "albumart-<id>.jpg".
//
// URLs: "/W" width, "/H" height (both optional, decimal) and "/O" the object
// id, which ends at the next '/' or at the end of the URL.

#include <cstdint>

struct HTTP_request;

// Most bytes the extracted pictures may take in the cache directory
// together; the oldest go first. A region larger than half of it is taken
// for no picture.
constexpr int64_t HTTP_ALBUMART_CACHE_BYTES = 32 * 1024 * 1024;
// Most extracted pictures kept.
constexpr int32_t HTTP_ALBUMART_CACHE_FILES = 2000;

// The "/albumart" handler (GET, HEAD); 0 keeps the connection, non-zero
// closes it.
int HTTP_send_albumart(HTTP_request *request);

// Rewrites the request URL into the scaler's converter URL
// "/cgi-bin/W<w>/H<h>/S<offset>/L<length>/X<scaler>/O<id>"; 1 when
// rewritten, 0 otherwise (the URL is then unchanged).
int HTTP_send_buildScaledAlbumArtUrl(HTTP_request *request) noexcept;
