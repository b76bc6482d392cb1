#pragma once

// The JSON feed under "/json/feed/": a container of the catalogue as one
// JSON object with relative links, read from the enhanced view tree, for
// script-driven user interfaces. Runs on the connection thread of its
// request and keeps no state between requests.

struct HTTP_request;
struct feed_text;

// The URL handler of "/json/feed/"; the send result, 1 for a null request.
int process_http_json(HTTP_request *request);

// Appends value for a JSON string (the caller writes the quotes): '"' and
// '\' behind a backslash, every byte below 32 as \u and four lower-case hex
// digits, the bytes of whole UTF-8 characters unchanged. Bytes that are no
// part of a whole UTF-8 character are left out, as a JSON text must be
// UTF-8. A null output or value appends nothing.
void json_escape_string(feed_text *out, const char *value) noexcept;
