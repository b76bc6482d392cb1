#pragma once

#include "http_file_cache_hooks.h"

// The defaults of the file-cache registration, in use until the file
// delivery installs its own: no cache is ever made, so freeing does nothing
// and no modification time is known. Read only by http_file_cache_hooks.cpp.
extern const HTTP_file_cache_hooks g_http_file_cache_standins;
