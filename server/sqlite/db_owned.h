#pragma once

// Owning pointers over what the catalogue code hands out: objects, texts of
// this allocator, parsed XML trees and growing strings. Each deleter is the
// release function of its type, which accepts null; a pointer that owns
// nothing releases nothing.

#include <memory>

#include "db_object.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

struct db_object_deleter {
  void operator()(db_object *object) const noexcept { db_object_release(object); }
};
using db_object_ptr = std::unique_ptr<db_object, db_object_deleter>;

// A text of upnp_malloc_impl and friends.
using upnp_text_ptr = std::unique_ptr<char, upnp_mem_deleter>;

struct upnp_xml_deleter {
  void operator()(upnp_xml_node *tree) const noexcept { upnp_xml_release(tree); }
};
using upnp_xml_ptr = std::unique_ptr<upnp_xml_node, upnp_xml_deleter>;

struct upnp_string_deleter {
  void operator()(upnp_string *s) const noexcept { upnp_string_free(s); }
};
using upnp_string_ptr = std::unique_ptr<upnp_string, upnp_string_deleter>;
