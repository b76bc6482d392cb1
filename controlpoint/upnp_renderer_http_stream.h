#pragma once

// The renderer's HTTP streams: what a response head or a protocolInfo says
// about how a stream can be moved within. The stream receiver and the
// percent seek of the control point read the same bits.

#include <cstdint>

// Bits of a stream-features word.
constexpr uint64_t UPNP_STREAM_FEATURE_BYTE_SEEK = 0x1;  // byte ranges
constexpr uint64_t UPNP_STREAM_FEATURE_TIME_SEEK = 0x2;  // DLNA time seek
constexpr uint64_t UPNP_STREAM_FEATURE_TRANSCODED = 0x4;

// ORs into *features what text (an HTTP response head or a protocolInfo)
// offers, searched without regard to case: "\r\nAccept-Ranges: bytes\r\n"
// and a non-zero second digit of DLNA.ORG_OP= give byte seeking, a
// non-zero first digit time seeking, "DLNA.ORG_CI=1" transcoded content.
// Nothing for a null word or text.
void upnp_renderer_add_stream_features(uint64_t *features, const char *text) noexcept;
