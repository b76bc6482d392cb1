#pragma once

#include <cstddef>

// Writes the server's friendly name into buffer (size bytes, always
// terminated, cut to fit): "[host] ZavrelMedia" by default, else the
// friendlyname setting XML-escaped with its first "%HOSTNAME%" replaced by
// the host name.
void mediaserver_get_friendly_name(char *buffer, size_t size) noexcept;
