#pragma once

// Converter programs and the cache of converted media. For now the start-up
// and stop hooks and the cache keeper thread: the converters join as
// streaming and transcoding are built.

// Creates the converter and scaler locks.
void http_cgi_init() noexcept;

// Deletes the converter and scaler locks.
void http_cgi_release() noexcept;

// Thread entry of the cache keeper; its argument is ignored. It ends when
// it finds the module run flag not 1.
void *cache_size_keeper(void *argument);

struct db_object;

// Deletes the cached conversions and scaled album-art pictures of an item.
// For now nothing is cached, so nothing is deleted.
void upnp_delete_from_cache(const db_object *object) noexcept;
