#pragma once

// The XML command frame of the control-point API. Every public API call is
// carried out as a small XML command document (an element such as
// GetVolume with its parameters as children) that zr_lcx_api_query runs in
// the API session; the answer is an element of the same name holding the
// payload, a Result element with the result code and, for some commands,
// the device index. This module runs the documents through the command
// table, builds the answers and the device and update events the manager
// delivers, and reads answers back as plain text (the extractors), so that
// API functions need not parse what they just built.
//
// Several answers of one document are joined with one NUL byte between
// them; the upnp_string length counts every byte, so a reader that stops at
// the first NUL sees the first answer only.
//
// Answers and events are new strings on the accounting allocator that the
// caller frees with upnp_string_free; extractor texts are freed with
// upnp_free_impl. Every function accepts missing arguments.

#include <cstdint>

#include "upnp_client_util.h"
#include "upnp_string.h"
#include "upnp_xml.h"

struct zr_lcx_session;

// A command handler: the command element and the caller's session; returns
// a new answer or null (no answer part).
typedef upnp_string *(*zr_lcx_xml_handler)(const upnp_xml_node *command, zr_lcx_session *session);

// One row of the command table.
struct zr_lcx_xml_cmd {
  zr_lcx_xml_handler handler;  // null while the command is not built: "Unknown command"
  const char *name;            // element name, compared exactly; null ends the table
};

// The command table in its fixed order, ended by a row whose name is null.
constexpr int32_t ZR_LCX_XML_CMD_COUNT = 76;
extern const zr_lcx_xml_cmd g_zr_lcx_xml_cmds[ZR_LCX_XML_CMD_COUNT + 1];

// Device kinds and their element names ("Server", "Renderer").
enum zr_lcx_device_kind : int32_t {
  ZR_LCX_KIND_SERVER = 0,
  ZR_LCX_KIND_RENDERER = 1,
};

// The exact answer to a document without any element.
#define ZR_LCX_XML_PARSE_FAILURE "<Result code=\"402\">Failed to parse XML</Result>"

// Buffers of the device-entry lookups. A friendly name of 64 characters
// takes up to 256 bytes in UTF-8; a longer one is cut between two
// characters.
constexpr int32_t ZR_LCX_XML_INFO_SIZE = 128;
constexpr int32_t ZR_LCX_XML_NAME_SIZE = 64 * 4 + 1;
constexpr int32_t ZR_LCX_XML_URLBASE_SIZE = 2048;

// ---- Lifecycle (called by the manager; nothing to set up) ----

void zr_lcx_xml_init() noexcept;
void zr_lcx_xml_exit() noexcept;

// ---- Running documents ----

// Runs a command document in the API session (or hands it to the
// stationary peer in the Mobile proxy mode unless force_local is set).
// Null for a null text, a text that does not parse, or without an API
// session. The session information and default queue id stored by the
// document do not survive into the next query.
[[nodiscard]] upnp_string *zr_lcx_api_query(const char *text, int32_t force_local) noexcept;
[[nodiscard]] upnp_string *zr_lcx_api_query_string(const char *text) noexcept;

// Runs the element and its following siblings as commands of session and
// joins their answers; without an element the parse-failure answer (for a
// valid session) or null.
[[nodiscard]] upnp_string *zr_lcx_process_cmds_simple(const upnp_xml_node *element,
                                                      zr_lcx_session *session) noexcept;

// The element name of a kind, null for other kinds.
const char *zr_lcx_kind_name(int32_t kind) noexcept;

// Finds the row of an element name; null when no row carries it.
const zr_lcx_xml_cmd *zr_lcx_xml_find_cmd(const char *name) noexcept;

// ---- Answer builders (each returns the answer to go on with) ----

// A new answer "<name" with the command's cmdseq attribute echoed
// (escaped), and ">" when close is set.
[[nodiscard]] upnp_string *zr_lcx_xml_answer_open(const upnp_xml_node *command, const char *name,
                                                  uint32_t capacity, int32_t close) noexcept;

// Appends <name>value</name> with the value raw (left out when null).
[[nodiscard]] upnp_string *zr_lcx_xml_add_element(upnp_string *answer, const char *name,
                                                  const char *value) noexcept;

// Appends the Result element, <Index> when index is 0 or more, and the
// command's closing tag; a null answer is first opened with the command's
// name. Without a command only the Result element is written.
[[nodiscard]] upnp_string *zr_lcx_xml_result(upnp_string *answer, const upnp_xml_node *command,
                                             const char *message, uint32_t code, int32_t index) noexcept;

// Copies the content of the element name out of a device's response into
// a successful answer; "Invalid response" (7) when it is missing or
// shorter than two characters.
[[nodiscard]] upnp_string *zr_lcx_xml_result_from_response(upnp_string *answer, const upnp_xml_node *command,
                                                           const char *response, const char *name,
                                                           int32_t index) noexcept;

// Appends one device list entry; 1 when written, 0 for another kind or an
// unknown device (nothing written).
int32_t zr_lcx_xml_device_entry(upnp_string **answer, int32_t index, int32_t selected, int32_t kind) noexcept;

// ---- Events ----

// <ServerAdded>/<RendererAdded> around the device entry, appended to answer
// (a new string when null). Another kind gives answer unchanged; so does a
// device whose entry cannot be written.
[[nodiscard]] upnp_string *zr_lcx_event_device_added_simple(upnp_string *answer, int32_t index, int32_t selected,
                                                            int32_t kind) noexcept;
[[nodiscard]] upnp_string *zr_lcx_event_device_removed_simple(upnp_string *answer, int32_t index,
                                                              int32_t selected, int32_t kind,
                                                              const char *name) noexcept;

// RendererUpdated with the LastChange element of a GENA body copied byte for
// byte; null for a negative index, no body or no complete LastChange.
[[nodiscard]] upnp_string *zr_lcx_subscription_renderer_event(int32_t index, uint32_t sequence,
                                                              const char *body) noexcept;

// ServerUpdated with the SystemUpdateID and ContainerUpdateIDs of a GENA
// body; null when the body does not parse or holds neither.
[[nodiscard]] upnp_string *zr_lcx_subscription_server_event(int32_t index, uint32_t sequence,
                                                            const char *body) noexcept;

// ---- Extractors (plain text; nothing is parsed unless said) ----

// zr_lcx_skipTagEnd and zr_lcx_extractXmlValue, which the local renderer
// uses as well, are in upnp_client_util.h.

// The number after the first "<Result code=\""; 2 for null or no marker.
int32_t zr_lcx_getXmlResultCode(const char *text) noexcept;

// The leading decimal digits behind the start tag found by tag; 0 when
// missing.
uint32_t zr_lcx_extractXmlUintValue(const char *text, const char *tag) noexcept;
int32_t zr_lcx_extractXmlIntValue(const char *text, const char *tag) noexcept;

// A new copy of the text behind key (which ends with the opening quote) up
// to the next double quote; null when missing.
[[nodiscard]] char *zr_lcx_extractXmlAttributeValue(const char *text, const char *key) noexcept;

// Parses the text from outer up to the tag end behind inner; the whole tree
// with keep_outer, else the first child of its root. Null when a marker is
// missing or the text does not parse. The caller releases the tree.
[[nodiscard]] upnp_xml_node *zr_lcx_parseXmlValue(const char *text, const char *outer, const char *inner,
                                                  int32_t keep_outer) noexcept;

// Runs a browse or search command (taking over the command text, freed
// here) and hands out the result nodes (released by the caller with
// upnp_xml_release) and TotalMatches. 0, or 8 (no command), 6 (no answer),
// the answer's code, 9 (nothing returned, or start at or past the total),
// 7 (no result nodes).
int32_t zr_lcx_read_browse_result(char *command, upnp_xml_node **result, uint32_t start,
                                  uint32_t *total) noexcept;
