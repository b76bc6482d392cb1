#pragma once

// The proxy state of the control-point API: the mode (standalone, or a
// mobile client of a stationary peer, or the stationary itself), the
// stationary's URL and the ioctl handlers that read and set them.
//
// This build runs standalone only: forwarding commands to a stationary and
// polling its events are not built, so the setter accepts "Standalone"
// (and a request for the mode in force) and refuses the others with 2, and
// a forwarded request answers 13 "Not implemented". The URL is stored and
// handed out as the complete design has it.

#include <cstddef>
#include <cstdint>

#include "upnp_string.h"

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

// ---- Lifecycle ----

// Creates the proxy lock once: 8 without memory, else 0.
int32_t zr_lcx_proxy_init() noexcept;
int32_t zr_lcx_proxy_server_init() noexcept;
int32_t zr_lcx_proxy_client_init() noexcept;
// Back to Standalone without URL; deletes the lock. 0.
int32_t zr_lcx_proxy_exit() noexcept;

// ---- Mode ----

uint32_t zr_lcx_get_proxy_mode() noexcept;
// strict: the mode is Mobile; else: it is one of the mobile family.
int32_t zr_lcx_is_proxy_client(int32_t strict) noexcept;
int32_t zr_lcx_proxy_in_detection() noexcept;
int32_t zr_lcx_is_standalone() noexcept;
int32_t zr_lcx_is_stationary() noexcept;
int32_t zr_lcx_is_mobile_offline() noexcept;
// 0 when the mode is in force or was set; 2 for a mode this build cannot
// enter.
int32_t zr_lcx_set_proxy_mode(uint32_t mode) noexcept;

// ---- Stationary URL ----

// "http://ip:port/lcx/command"; port 0 reads the httpport setting (9085
// when 0). 2 without IP, 8 without memory, 11 without the lock.
int32_t zr_lcx_set_proxy_ip(const char *ip, uint32_t port) noexcept;
int32_t zr_lcx_set_proxy_url(const char *url) noexcept;
// A new copy (upnp_free_impl) or null.
[[nodiscard]] char *zr_lcx_get_proxy_url() noexcept;

// Sends one command document to the stationary; 13 in this build.
int32_t zr_lcx_proxy_request_string(const char *text, upnp_string **answer) noexcept;

// ---- Ioctl handlers (see zr_lcx_ioctl.h) ----

int32_t zr_lcx_proxy_ioctl_setmode(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_proxy_ioctl_getstate(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_proxy_ioctl_getstationary(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_proxy_ioctl_getstationaryurl(void *context, const char *argument, size_t size,
                                            char *output) noexcept;
