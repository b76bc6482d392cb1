#pragma once

// The renderer wrapper: publishes the application's local AV renderer
// (zr_ldmr.h) as a UPnP MediaRenderer on the network. Start copies the
// renderer's name and icons into the device description, connects its
// events to the renderer's eventing, prepares the backend and starts the
// device; release takes all of it down again. Only the local AV renderer
// is published.
//
// Threads: init and release run on the application's thread, the event
// callback on whatever thread the application reports from.

#include <cstdint>

// Room of the MIME type and URL an icon's info hook fills.
constexpr int32_t LCX_RENDERER_ICON_TEXT_SIZE = 256;
// Colour depth every published icon is announced with.
constexpr uint32_t LCX_RENDERER_ICON_DEPTH = 24;

// Starts the published renderer: friendly name from the local renderer's
// name, icons, event listener, backend, the services' own change reports
// off (the local renderer reports its changes itself), then the device.
// Returns the device start's result.
int32_t lcx_renderer_wrapper_init() noexcept;

// Stops the device, releases the backend (the renderer is stopped once
// more), clears the device's UDN and frees its icons.
void lcx_renderer_wrapper_release() noexcept;

// Copies the local renderer's icons (at most ten) into the device: one
// with a URL is announced with it, one without is read and served from
// memory. Icon problems skip icons and are logged.
void lcx_renderer_wrapper_set_icons() noexcept;

// Reads icon index through the get-icon hook: on success *data is a new
// buffer of *size bytes (the caller frees it with upnp_free_impl);
// otherwise the outputs stay as they were.
void lcx_renderer_wrapper_get_icon(uint32_t index, void **data, uint32_t *size) noexcept;

// The event listener the wrapper installs: queues the fragment with the
// renderer's eventing (replacing the queued one of the same variable); for
// service 2 reads the sink list again and, when it changed, has the
// ConnectionManager event sent to its subscribers. Returns 0.
int32_t eventCallback(int32_t service, int32_t instance, int32_t id, const char *fragment) noexcept;
