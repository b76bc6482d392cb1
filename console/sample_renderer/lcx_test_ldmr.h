#pragma once

// The console's sample local renderer: the hooks of the local AV renderer
// (zr_ldmr.h) for a renderer that decodes nothing itself. It keeps the
// renderer's state (volume, mute, current URL and metadata, transport
// state), answers what the library asks on behalf of remote control points
// and tells the console's client, through line-protocol frames, what to
// play; the client does the rendering. Changes of volume, mute, track and
// state reach the library as local-renderer events.
//
// The transport state follows the AVTransport state machine: no media
// until a URL is loaded, STOPPED with one, PLAYING after play, PAUSED_PLAYBACK
// after pause; every change is reported once. As the sample decodes
// nothing, it keeps the track's clock itself and ends a track whose
// duration the metadata gives when the clock reaches it.
//
// Threads: the hooks run on the library's threads (the published
// renderer's SOAP handlers and the control-point API), the clock on a thread
// of its own that init starts and the shutdown hook joins. The module's
// state is one record under one lock, which no hook holds while it reports
// an event or writes to the client.

#include <signal.h>

#include <cstdint>

// Volume on the raw scale the renderer keeps, 0 to 32767; percent and
// decibels are read from it rounded to the nearest step.
constexpr int32_t LCX_LDMR_VOLUME_MAX = 32767;
constexpr int32_t LCX_LDMR_VOLUME_INITIAL = 16383;
// The dB range in RenderingControl's unit of 1/256 dB: -60 dB at raw 0 up
// to 0 dB at the raw maximum, linear in dB between them.
constexpr int32_t LCX_LDMR_VOLUME_DB_MIN = -60 * 256;
// Entries of the sink protocol info.
constexpr int32_t LCX_LDMR_PROTOCOL_COUNT = 38;
constexpr int32_t LCX_LDMR_ICON_COUNT = 4;
// Slots the sample fills: every one but the ioctl.
constexpr int32_t LCX_LDMR_HOOKS_INSTALLED = 27;

// One icon built into the program.
struct lcx_ldmr_icon {
  const char *mime_type;
  int32_t width;
  int32_t height;
  int32_t depth;
  const uint8_t *data;
  int32_t size;  // bytes of data
};

// The renderer's icons: JPEG 48 and 120, PNG 48 and 120 pixels square.
extern const lcx_ldmr_icon ldmrIcons[LCX_LDMR_ICON_COUNT];

// ---- Lifecycle ----

// Sets the renderer's name (null keeps the library's default), installs
// the 27 hooks, puts the state to its initial values (no media, volume
// 16383, not muted, status "OK"), starts the clock thread and enables the
// renderer. Returns the name setter's error, else zr_ldmr_enable's result.
int32_t lcx_ldmr_init(const char *name) noexcept;

// ---- Queries ----

// The sink protocol info: 38 comma-separated "http-get:*:<type>:DLNA.ORG_PN=
// <profile>" entries. Static text.
const char *lcx_ldmr_protocol_info() noexcept;

// The milliseconds of the first duration attribute ("H:MM:SS.fff", quoted
// plainly or as an entity) of a DIDL-Lite text; 0 without one or for null.
int64_t lcx_ldmr_metadata_duration(const char *metadata) noexcept;

// ---- Signals ----

// Installs handler for signal with an empty mask, SA_RESTART for every
// signal but SIGALRM (whose wait should be interrupted); returns the
// previous handler, or SIG_ERR when the installation fails.
sighandler_t install_signal_handler(int signal, sighandler_t handler) noexcept;
