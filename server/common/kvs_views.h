#pragma once

#include "upnp_thread.h"

// The view trees and the object cache. For now stand-ins that keep their
// place in the start-up and stop order and take the item write path's
// calls without placing anything; the view engine replaces them.

struct db_object;

// Guards the view trees, the object cache and the string pool for every
// reader and writer. Code that holds it may take the database lock, never
// the reverse.
extern CriticalSection g_views_section;

void views_init() noexcept;
void views_release() noexcept;

// Places a new or changed item (old is the stored version before the change,
// or null). Returns 0, or 14 when a given object has no dc:title.
int views_add_or_update_object(db_object *object, db_object *old) noexcept;

// Takes an item out of the views. Returns 0, or 14 without dc:title.
int views_remove_object(db_object *object) noexcept;
