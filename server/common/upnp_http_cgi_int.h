#pragma once

// Shared by the files of the converter module: the stand-in senders used
// until the file delivery installs its own.

#include <cstdint>

struct HTTP_request;

// Sends a whole file, or follows a growing one through the file-lock table
// while request->growing_content is set; the type follows the extension.
int upnp_http_cgi__send_this_file(HTTP_request *request, const char *path, char kind);

// Sends the samples of a WAV file behind its header, each byte pair
// swapped, as "audio/L16".
int upnp_http_cgi__send_lpcm(HTTP_request *request, const char *path, int32_t wav_header_length);
