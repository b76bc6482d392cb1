#pragma once

// The rules every XML command handler shares: how parameter elements are
// found, how device indexes fall back to the session's defaults, how flags
// and numbers are read, and the failure texts of the answers. Handlers read
// their parameters only through these functions, so all commands treat the
// same text the same way.
//
// Texts returned point into the command's tree unless said otherwise.

#include <cstdint>

#include "upnp_xml.h"

// Failure texts of the handlers (every other failure carries the engine's
// text for its code).
#define ZR_LCX_TEXT_NO_INDEX_NO_DEFAULT "No index specified and no default set"
#define ZR_LCX_TEXT_NO_INDEX "No index specified"
#define ZR_LCX_TEXT_RENDERER_SERVER_MISSING "Renderer/ServerIndex missing and no default set"
#define ZR_LCX_TEXT_SERVER_MISSING "ServerIndex missing and no default set"
#define ZR_LCX_TEXT_RENDERER_MISSING "RendererIndex missing and no default set"
#define ZR_LCX_TEXT_RENDERER_INVALID "RendererIndex missing or invalid"
#define ZR_LCX_TEXT_START_INVALID "Start index invalid"
#define ZR_LCX_TEXT_SEEK_INVALID "Seek position missing or invalid"
#define ZR_LCX_TEXT_NO_VOLUME "No volume specified"
#define ZR_LCX_TEXT_MUTE_MISSING "Mute tag missing"
#define ZR_LCX_TEXT_MUTE_INVALID "Invalid mute value"
#define ZR_LCX_TEXT_SUPPORTS_TYPE_MISSING "SupportsType missing"
#define ZR_LCX_TEXT_SUPPORTS_URL_MISSING "SupportsURL missing"
#define ZR_LCX_TEXT_TITLE_MISSING "Title not provided or empty"
#define ZR_LCX_TEXT_QUEUE_ID_MISSING "Missing QueueID"
#define ZR_LCX_TEXT_QUEUE_ID_INVALID "Invalid QueueID"
#define ZR_LCX_TEXT_NO_SUCH_QUEUE "No such queue"
#define ZR_LCX_TEXT_NO_SUCH_DEVICE "No such device"
#define ZR_LCX_TEXT_NO_VOLUME_RECEIVED "Cannot receive volume"
#define ZR_LCX_TEXT_NO_MUTE_RECEIVED "Cannot receive mute state"
#define ZR_LCX_TEXT_INVALID_RESPONSE "Invalid response"
#define ZR_LCX_TEXT_OUT_OF_MEMORY "Out of memory"
#define ZR_LCX_TEXT_NO_ICONS "Device has no icons"
#define ZR_LCX_TEXT_UNKNOWN_COMMAND "Unknown command"
#define ZR_LCX_TEXT_OK "OK"

// Tri-state answers.
enum zr_lcx_tri_state : int32_t {
  ZR_LCX_TRI_KEEP = -1,
  ZR_LCX_TRI_FALSE = 0,
  ZR_LCX_TRI_TRUE = 1,
};

// ---- Finding elements ----

// Wide lookup: the command's own text when it carries the name, else the
// first element of that name among its descendants and then among the
// elements that follow it in the document. Null when none.
const upnp_xml_node *zr_lcx_find_wide(const upnp_xml_node *command, const char *name) noexcept;

// Child lookup: the first element of that name among the command's
// descendants, never outside it. Null when none.
const upnp_xml_node *zr_lcx_find_child(const upnp_xml_node *command, const char *name) noexcept;

// The next element of that name after found, in document order, within the
// command (child) or also behind it (wide); for repeated parameters.
const upnp_xml_node *zr_lcx_find_next(const upnp_xml_node *command, const upnp_xml_node *found,
                                      const char *name, int32_t wide) noexcept;

// The value of the element the wide (or child) lookup finds; null when it
// is missing or has no text.
const char *zr_lcx_wide_value(const upnp_xml_node *command, const char *name) noexcept;
const char *zr_lcx_child_value(const upnp_xml_node *command, const char *name) noexcept;

// The serialised value of an element: its text, or, without text but with
// children, a new text of its children written as escaped XML. *owned tells
// whether the result was made (free it with upnp_free_impl). Null when
// there is neither.
const char *zr_lcx_serialised_value(const upnp_xml_node *element, int32_t *owned) noexcept;

// ---- Reading values ----

// The C library's string-to-long reading: leading white space, an optional
// sign, then digits; 0 without digits or for null. Clamped to 32 bits.
int32_t zr_lcx_as_integer(const char *text) noexcept;

// A device index element (Index, RendererIndex, ServerIndex): a missing or
// empty value keeps fallback, "none" reads none_value (-1, or -2 for the
// queue listing), anything else as an integer.
int32_t zr_lcx_device_index(const upnp_xml_node *command, const char *name, int32_t fallback, int32_t wide,
                            int32_t none_value) noexcept;

// 1 only for the exact text "true".
int32_t zr_lcx_true_flag(const char *text) noexcept;

// "true" 1, "false" 0, anything else (absence included) the present value.
int32_t zr_lcx_tri_state(const char *text, int32_t present) noexcept;

// 1 when the text begins with a decimal digit.
int32_t zr_lcx_digit_led(const char *text) noexcept;

// An attribute of the command element itself (never searched for).
const char *zr_lcx_attribute(const upnp_xml_node *command, const char *name) noexcept;
