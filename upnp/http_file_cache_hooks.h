#pragma once

// What the HTTP server calls in the file delivery, which sits above it: the
// delivery keeps an open-file cache per connection (http_file_cache, its own
// type), which the connection hands into each request and takes back; the
// server frees it when the connection ends and reads its modification time
// for Last-Modified. The media server program installs the delivery's table
// at start (server/upnp_mediaserver_hooks.cpp), before any server thread
// runs; the device stack never includes the delivery's headers. The table
// is copied at install; connection threads read the copy without a lock.
//
// A null entry (or no table at all) keeps the stand-in of http_standins.cpp:
// no cache is ever made, so there is nothing to free and no time to give.

#include <cstdint>

struct http_file_cache;

struct HTTP_file_cache_hooks {
  // Closes and frees a connection's open-file cache; null does nothing.
  void (*filecache_free)(http_file_cache *cache);
  // The modification time of the cached file (seconds since the epoch), 0
  // when unknown or for null.
  int64_t (*modification_time)(const http_file_cache *cache);
};

// Installs a copy of the delivery's table; null goes back to the stand-ins.
// Call before the servers start.
void HTTP_set_file_cache_hooks(const HTTP_file_cache_hooks *hooks) noexcept;

// Frees a connection's file cache through the table in force; null does
// nothing.
void HTTP_file_cache_free(http_file_cache *cache) noexcept;

// The cached file's modification time through the table in force; 0 when
// unknown or for null.
int64_t HTTP_file_cache_modification_time(const http_file_cache *cache) noexcept;
