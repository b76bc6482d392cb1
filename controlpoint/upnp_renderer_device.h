#pragma once

// The published renderer's ConnectionManager answers: the sink protocol
// info made from the backend's supported protocols text, and the
// GetProtocolInfo action.

struct HTTP_request;
struct upnp_string;

// Returns the protocol info for text: an empty text for null or empty; text
// unchanged when it holds a colon (it already is a protocolInfo list);
// otherwise each non-empty item of the comma-separated MIME list as
// "http-get:*:<type>:*", joined with commas. A new string the caller frees
// with upnp_string_free, or null when memory runs out.
[[nodiscard]] upnp_string *upnp_renderer_expand_protocol_info(const char *text) noexcept;

// The renderer's sink protocol info from the backend (see above); a new
// string, or null when memory runs out.
[[nodiscard]] upnp_string *getRendererProtocolInfo() noexcept;

// Answers GetProtocolInfo with an empty Source and the renderer's Sink;
// 500 fault when memory runs out. Returns the send's result, 1 for a null
// request.
int upnp_cms_get_protocol_info_renderer(HTTP_request *request) noexcept;
