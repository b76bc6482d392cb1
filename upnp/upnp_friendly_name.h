#pragma once

#include <cstddef>

// Writes the server's friendly name into buffer (size bytes, always
// terminated, cut to fit): "[host] ZavrelMedia" by default, else the
// friendlyname setting XML-escaped with its first "%HOSTNAME%" replaced by
// the host name.
void mediaserver_get_friendly_name(char *buffer, size_t size) noexcept;

// Writes the friendly name as plain text (not escaped, for callers that
// escape it for their own destination) into buffer: at most characters
// characters, cut to size bytes, never inside a UTF-8 character.
void mediaserver_get_friendly_name_text(char *buffer, size_t size, size_t characters) noexcept;
