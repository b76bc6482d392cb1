#pragma once

// The proxy state of the control-point API: the mode (standalone, or a
// mobile client of a stationary peer), the stationary's URL, the
// forwarding of command documents to it and the thread that polls its
// event queues, and the ioctl handlers that read and set them.
//
// Standalone, the library discovers devices itself and runs every command
// locally. A request for Mobile (SetLCXMode or "-client" on the command
// line) enters "Mobile Offline"; setting a stationary URL then checks the
// stationary with "<GetSessionInfo/>" and, when it answers with code 0,
// switches to "Mobile": every command document of the API is POSTed to the
// stationary and its answer taken as the library's own, and the "LCX Proxy
// Event Polling" thread keeps the local server and renderer lists in step
// with the stationary's event queues. Nothing here serves the stationary
// side, so the mode Stationary is refused.
//
// The stationary URL comes only from the program (the "-client" option or
// zr_lcx_set_proxy_ip / zr_lcx_set_proxy_url), never from the network. The
// stationary is trusted as the peer protocol has it: plain HTTP without
// authentication. Its answers are bounded in size, and one pass of the
// poll asks again at most ZR_LCX_PROXY_POLL_REPEATS times.
//
// Locks: the URL, the connected flag and the option word live under the
// proxy mutex, which is taken alone and never across network input or
// output; the mode is one word read without it.

#include <cstddef>
#include <cstdint>

#include "upnp_string.h"
#include "upnp_xml.h"

enum zr_lcx_proxy_mode : uint32_t {
  ZR_LCX_PROXY_MOBILE_OFFLINE = 0,
  ZR_LCX_PROXY_MOBILE = 1,
  ZR_LCX_PROXY_STATIONARY = 2,
  ZR_LCX_PROXY_MOBILE_DISCOVERY = 0x40,
  ZR_LCX_PROXY_STANDALONE = 0x80,
};

// The stationary's command path and the port used without a setting.
#define ZR_LCX_PROXY_COMMAND_PATH "/lcx/command"
constexpr uint32_t ZR_LCX_PROXY_DEFAULT_PORT = 9085;

// The content type of a forwarded document.
#define ZR_LCX_PROXY_CONTENT_TYPE "text/xml; charset=\"utf-8\""

// The documents of the connection check, the two polls and the switch of
// the stationary's event queueing (%s: "true" or "false").
#define ZR_LCX_PROXY_CHECK_COMMAND "<GetSessionInfo/>"
#define ZR_LCX_PROXY_NETWORK_POLL "<GetNetworkEvents><NumRequested>10</NumRequested></GetNetworkEvents>"
#define ZR_LCX_PROXY_RENDERER_POLL "<GetRendererEvents><NumRequested>10</NumRequested></GetRendererEvents>"
#define ZR_LCX_PROXY_CHANGE_POLLING "<ChangePolling><Enable>%s</Enable></ChangePolling>"

// Room of the answer header, and the largest answer body taken from the
// stationary (a whole Browse answer fits; more is refused with 7).
constexpr size_t ZR_LCX_PROXY_HEADER_SIZE = 4096;
constexpr int64_t ZR_LCX_PROXY_MAX_ANSWER = 4 * 1024 * 1024;

// The polling thread's pace: a pass every 10 s, the wait checked every
// 250 ms; a pass asks again at once while the stationary holds more
// events, at most this many times.
constexpr uint32_t ZR_LCX_PROXY_POLL_INTERVAL_MS = 10000;
constexpr uint32_t ZR_LCX_PROXY_POLL_STEP_MS = 250;
constexpr uint32_t ZR_LCX_PROXY_POLL_REPEATS = 10;

// The values the option word takes; it starts at 16.
constexpr uint32_t ZR_LCX_PROXY_OPTION_DEFAULT = 16;

// Takes one event element of a poll answer.
typedef int32_t (*zr_lcx_proxy_router)(const upnp_xml_node *element);

// What one poll answer held.
struct zr_lcx_proxy_poll_result {
  uint32_t returned;       // NumberReturned (0 when missing)
  uint32_t total;          // TotalMatches (0 when missing)
  int32_t drop_previous;   // 1 when a DropPrevious element came
  uint32_t routed;         // event elements handed to the router
};

// ---- Lifecycle ----

// Creates the proxy lock once: 8 without memory, else 0.
int32_t zr_lcx_proxy_init() noexcept;
// Nothing to do for either side; 0.
int32_t zr_lcx_proxy_server_init() noexcept;
int32_t zr_lcx_proxy_client_init() noexcept;
// Back to Standalone without URL or connection; deletes the lock. 0.
int32_t zr_lcx_proxy_exit() noexcept;

// ---- Mode ----

uint32_t zr_lcx_get_proxy_mode() noexcept;
// strict: the mode is Mobile; else: it is one of the mobile family.
int32_t zr_lcx_is_proxy_client(int32_t strict) noexcept;
int32_t zr_lcx_proxy_in_detection() noexcept;
int32_t zr_lcx_is_standalone() noexcept;
int32_t zr_lcx_is_stationary() noexcept;
int32_t zr_lcx_is_mobile_offline() noexcept;

// 0 when the mode is in force already or was set. Standalone clears the
// URL. Mobile from Standalone enters Mobile Offline and, when a URL is
// stored, checks it as zr_lcx_set_proxy_url does (its result). Every other
// request gives 2.
int32_t zr_lcx_set_proxy_mode(uint32_t mode) noexcept;

// ---- Stationary URL ----

// "http://ip:port/lcx/command"; port 0 reads the httpport setting (9085
// when 0); then as zr_lcx_set_proxy_url. 2 without IP, 8 without memory.
int32_t zr_lcx_set_proxy_ip(const char *ip, uint32_t port) noexcept;

// Stores a copy of url (null clears it and leaves Mobile for Mobile
// Offline). In the mobile family a URL is checked at once: 0 and Mobile
// when the stationary answers the check with code 0 (the polling thread
// starts unless a connection was up), else 3 with the URL cleared and
// Mobile Offline. Outside it the URL is only stored. 8 without memory, 11
// without the lock.
int32_t zr_lcx_set_proxy_url(const char *url) noexcept;

// A new copy of the URL (upnp_free_impl) or null.
[[nodiscard]] char *zr_lcx_get_proxy_url() noexcept;

// The option word: the setter takes 1, 16 or 256 (others: 2; 11 without
// the lock).
int32_t zr_lcx_set_proxy_option(uint32_t value) noexcept;
uint32_t zr_lcx_get_proxy_option() noexcept;

// ---- Forwarding ----

// POSTs one command document to the stationary. 0 with *answer (may be
// null) the answer body, a new string the caller frees; 2 for an empty
// text; 701 without URL; 3 when the request could not be sent twice (the
// URL is then cleared); 7 without answer header or body, or a body over
// ZR_LCX_PROXY_MAX_ANSWER; any other HTTP status than 200 as the result;
// 8, 11 as usual.
int32_t zr_lcx_proxy_request_string(const char *text, upnp_string **answer) noexcept;

// The same handing out the answer's text (upnp_free_impl); 2 without
// answer.
int32_t zr_lcx_proxy_request(const char *text, char **answer) noexcept;

// Reads the stationary's answer from socket: the header (at most
// ZR_LCX_PROXY_HEADER_SIZE bytes), its status and the body. 0 with *answer
// a new string, the status when it is not 200, 7 without header or body or
// for a body over the bound, 8 without memory.
int32_t zr_lcx_proxy_read_answer(int socket, upnp_string **answer) noexcept;

// ---- Event polling ----

// Body of the "LCX Proxy Event Polling" thread (argument: its generation).
void *zr_lcx_proxy_polling_thread(void *argument);

// Returns once no polling thread stops or starts the engine; called by the
// library's stop after it turned terminating, so that none starts again.
void zr_lcx_proxy_await_engine_switch() noexcept;

// One poll: sends command, hands the answer's events to router and asks
// again while the stationary holds more (bounded). 0, or the failing
// request's code (logged).
int32_t zr_lcx_proxy_poll(const char *command, zr_lcx_proxy_router router) noexcept;

// Reads one poll answer: its counts; drop_previous (may be null) when it
// holds DropPrevious; then, when NumberReturned is above 0, every child
// element of the answer element that has children of its own, in order, to
// router (may be null). 0, 2 for a null result, 7 when the text holds no
// element.
int32_t zr_lcx_proxy_read_poll_answer(const char *text, zr_lcx_proxy_router router, void (*drop_previous)(),
                                      zr_lcx_proxy_poll_result *result) noexcept;

// The routers: device added and removed events to the manager; renderer
// updates and queue events to the renderer API. 0.
int32_t zr_lcx_proxy_route_network_event(const upnp_xml_node *element) noexcept;
int32_t zr_lcx_proxy_route_renderer_event(const upnp_xml_node *element) noexcept;

// ---- Ioctl handlers (see zr_lcx_ioctl.h) ----

int32_t zr_lcx_proxy_ioctl_setmode(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_proxy_ioctl_getstate(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_proxy_ioctl_getstationary(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_proxy_ioctl_getstationaryurl(void *context, const char *argument, size_t size,
                                            char *output) noexcept;
