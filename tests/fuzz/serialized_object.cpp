// Feeds arbitrary bytes to the reader of the object text form, as an import
// file or a keystore would hold them, then writes what was read and reads it
// back: the second reading must give every property with its value, in the
// reverse order. A value that reads as the deleted marker marks its property
// deleted, and the text form leaves deleted properties out.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db_object.h"
#include "upnp_mem.h"
#include "upnp_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    // The class fallbacks would fetch a translation; the round trip compares
    // stored nodes only.
    db_object_use_class_fallbacks(0);
    return true;
  }();
  (void)ready;

  db_object *object = upnp_database_object_create_from_data(reinterpret_cast<const char *>(data), size);
  upnp_string *text = db_object_serialize(object);
  if (object && !text) __builtin_trap();
  db_object *again = text ? upnp_database_object_create_from_data(text->data, text->length) : nullptr;

  // Both lists hold the same nodes, one reversed: compare through arrays.
  auto kept = [](const db_object *node) { return strcmp(node->value, g_strDeletedMarker) != 0; };
  size_t count = 0;
  for (const db_object *node = object; node; node = node->next) count += kept(node);
  const db_object **nodes = new const db_object *[count ? count : 1];
  size_t at = count;
  for (const db_object *node = object; node; node = node->next)
    if (kept(node)) nodes[--at] = node;
  const db_object *twin = again;
  for (size_t i = 0; i < count; ++i, twin = twin->next) {
    if (!twin || twin->id != nodes[i]->id || strcmp(twin->value, nodes[i]->value) != 0) __builtin_trap();
  }
  if (twin) __builtin_trap();
  delete[] nodes;

  db_object_release(again);
  upnp_string_free(text);
  db_object_release(object);
  return 0;
}
