#pragma once

// Metadata keys: how the renderer, server and queue APIs read a property of
// the object they stand on (a DIDL-Lite item or container, a renderer's
// current track, a queue item) and of the device itself. A key such as
// "Title", "Resource@Size" or "Artist.Count" is a name, optionally "@" and
// an attribute, optionally "." and a command; the key table maps its name
// to DIDL-Lite elements and converters, and the value is handed out as
// text, as a signed 32-bit number or as an unsigned 64-bit number,
// whichever output the caller gives. The same tables drive the enumeration
// of every property of an object and the device-information queries.
//
// Each API family supplies an accessor that finds its object's tree and
// calls zr_lcx_get_property or zr_lcx_get_property_count; this module knows
// no context of its own. Nothing here keeps state: the tables are constant
// and every function may run on any thread. New texts come from the
// accounting allocator and are freed with upnp_free_impl; trees with
// upnp_xml_release.

#include <cstddef>
#include <cstdint>

#include "upnp_string.h"
#include "upnp_xml.h"

// The handle of a server (0 to 0xffff) or renderer context (above).
typedef uint32_t zr_context;

// Result codes beyond the shared ones: a converter that cannot write a
// value back, and a value that must be a number or boolean but is not.
constexpr int32_t ZR_LCX_METADATA_READ_ONLY = 705;
constexpr int32_t ZR_LCX_METADATA_NOT_A_NUMBER = 706;

// Room a local renderer's device information may take.
constexpr int32_t ZR_LCX_DEVICE_INFO_SIZE = 8192;

// Device kinds of the device-information queries.
enum zr_lcx_info_kind : int32_t {
  ZR_LCX_INFO_SERVER = 0,
  ZR_LCX_INFO_RENDERER = 1,
  ZR_LCX_INFO_REMOTE_UI = 2,
};

// A converter: turns the raw value of an element (its text or the named
// attribute) into the API value (reverse 0), or an API value into what
// the DIDL-Lite element must hold (reverse 1). *value is a text of the
// accounting allocator (null for none) that the converter replaces. 0, or
// 9 when it finds no value, 8 without memory, 705 when it cannot write.
typedef int32_t (*zr_lcx_metadata_converter)(const char *element_name, const char *attribute,
                                             const upnp_xml_node *element, char **value, int32_t reverse);

// One resource attribute: API name, XML attribute (null: the element's
// text) and converter (null: none).
struct zr_lcx_metadata_attribute {
  const char *api_name;
  const char *xml_name;
  zr_lcx_metadata_converter converter;
};

// One row of the key table; attributes is null or ended by a row whose
// API name is null.
struct zr_lcx_metadata_key {
  const char *api_name;
  const char *element;
  zr_lcx_metadata_converter converter;
  const zr_lcx_metadata_attribute *attributes;
};

// A name and the class prefix (or protocolInfo text) that selects it.
struct zr_lcx_metadata_class {
  const char *name;
  const char *match;
};

// One element of a device description that the device-information queries
// read, and the name a caller's key may use for it (null: the element's).
struct zr_lcx_device_info_row {
  const char *element;
  const char *name;
};

extern const zr_lcx_metadata_key g_zr_lcx_metadata_keys[17];
extern const zr_lcx_metadata_attribute g_zr_lcx_resource_attributes[10];
extern const zr_lcx_metadata_class g_zr_lcx_object_types[6];
extern const zr_lcx_metadata_class g_zr_lcx_media_types_by_class[4];
extern const zr_lcx_metadata_class g_zr_lcx_media_types_by_protocol[5];
extern const zr_lcx_device_info_row g_zr_lcx_device_info_rows[10];

// The accessor of an API family: reads the key name (and attribute) of the
// object that context stands on, or its count (count set), into the first
// output given; device_element names the device-information element the
// key asks for (null for an object property).
typedef int32_t (*zr_lcx_metadata_accessor)(zr_context context, const char *device_element, int32_t count,
                                            const char *name, const char *attribute, uint32_t index,
                                            uint32_t size, char *buffer, int32_t *out32, uint64_t *out64,
                                            char **name_out, int32_t *plain_out);

// The enumeration callback: once with null key and value and the total to
// open the delivery (0 declines the pairs), once per pair with the
// element's occurrence (0 ends the walk), and once with null texts and 0 to
// close. The texts are valid during the call only.
typedef int32_t (*zr_lcx_metadata_callback)(zr_context context, const char *key, const char *value,
                                            uint32_t occurrence, void *user);

// ---- Keys ----

// Splits key into new texts for its name, attribute and command (null for
// a part the key lacks; any output may be null). 0, or 8 without memory
// (then every output is null); a null key gives 0 with null outputs.
int32_t zr_lcx_split_metadatakey(const char *key, char **name, char **attribute, char **command) noexcept;

// Reads key through accessor into the first usable output: a text buffer
// of size bytes, else out32, else out64. name_out (a new text) and
// plain_out are cleared first. 2 without output, key or accessor, or for a
// command other than "Count"; 11 when the library is not up; else the
// accessor's result.
int32_t zr_lcx_extract_metadata(zr_context context, zr_lcx_metadata_accessor accessor, const char *key,
                                uint32_t index, uint32_t size, char *buffer, int32_t *out32, uint64_t *out64,
                                char **name_out, int32_t *plain_out) noexcept;

// ---- Reading an object ----

// The property name[@attribute] of the occurrence-th element in object
// (see the source for the order of the lookups), stored into the first
// usable output; with a device index of 0 or more the device's
// information is asked when the object lacks the name. name_out receives
// a new copy of the element name used, plain_out whether the value is an
// element's plain text. 0, 9 when nothing is found, or the code of the
// converter, the device query or the storing.
int32_t zr_lcx_get_property(const upnp_xml_node *object, const char *name, const char *attribute,
                            int32_t use_table, uint32_t occurrence, int32_t device_index, int32_t device_kind,
                            uint32_t size, char *buffer, int32_t *out32, uint64_t *out64, char **name_out,
                            int32_t *plain_out) noexcept;

// Stores how many elements the name stands for in object (possibly 0).
int32_t zr_lcx_get_property_count(const upnp_xml_node *object, const char *name, int32_t use_table,
                                  int32_t device_index, int32_t device_kind, uint32_t size, char *buffer,
                                  int32_t *out32, uint64_t *out64) noexcept;

// Reports every key and value of element and its descendants to callback
// (see zr_lcx_metadata_callback). 0; 2 without element or callback; 9 when
// there is nothing to report; 11 when the library terminates; 8 without
// memory.
int32_t zr_lcx_load_metadata(zr_context context, const upnp_xml_node *element, zr_lcx_metadata_callback callback,
                             void *user) noexcept;

// The two walks of the enumeration, each reporting its pairs to callback
// (none: they are only counted into *pairs). 0; 20 when the callback ended
// the walk; 11 when the library terminates; 8 without memory.
int32_t zr_lcx_load_metadata_walk(zr_context context, const upnp_xml_node *element,
                                  zr_lcx_metadata_callback callback, void *user, uint32_t *pairs) noexcept;
// The attributes of one element under prefix, named through table (may be
// null) and with the element's occurrence.
int32_t zr_lcx_load_metadata_attributes(zr_context context, const upnp_xml_node *element, const char *prefix,
                                        const zr_lcx_metadata_attribute *table, uint32_t occurrence,
                                        zr_lcx_metadata_callback callback, void *user, uint32_t *pairs) noexcept;

// ---- Storing values ----

// Stores value into the first usable output. The text is copied (10 when
// it is cut; an empty value leaves the buffer empty); the numbers take a
// decimal (signed for out32; a digit first for out64) or "true"/"false" in
// any case, else 706. 2 for a null value or without output.
int32_t zr_lcx_storeMetadataString(const char *value, uint32_t size, char *buffer, int32_t *out32,
                                   uint64_t *out64) noexcept;

// Stores a count ("%u" as text, 10 when cut); 2 without output.
int32_t zr_lcx_storeMetadataCount(uint32_t count, uint32_t size, char *buffer, int32_t *out32,
                                  uint64_t *out64) noexcept;

// Reads a count back from whichever output was used (0 without any).
uint32_t zr_lcx_getMetadataCount(uint32_t size, const char *buffer, const int32_t *out32,
                                 const uint64_t *out64) noexcept;

// ---- Device information ----

// Appends "<name>text</name>" for every device-information element the
// device (kind 0 server, 1 renderer, 2 remote-UI server) has to *text (a
// new string when null), the texts as the device's answer carries them. 0;
// 2 for a bad kind or index or without text; the answer's code; 8 when
// nothing could be appended.
int32_t zr_lcx_get_device_info(int32_t index, int32_t kind, upnp_string **text) noexcept;

// The device's answer for one element, parsed into *tree (released by the
// caller); for a local renderer its own information. The answer's code, 2
// for a bad kind or index or a missing argument, 8 for information that
// does not parse, 9 for none.
int32_t zr_lcx_get_device_property(int32_t index, int32_t kind, const char *element, upnp_xml_node **tree) noexcept;

// ---- Converters ----

int32_t zr_lcx_convert_object_type(const char *element_name, const char *attribute, const upnp_xml_node *element,
                                   char **value, int32_t reverse) noexcept;
int32_t zr_lcx_convert_media_type(const char *element_name, const char *attribute, const upnp_xml_node *element,
                                  char **value, int32_t reverse) noexcept;
int32_t zr_lcx_convert_server_type(const char *element_name, const char *attribute, const upnp_xml_node *element,
                                   char **value, int32_t reverse) noexcept;
int32_t zr_lcx_convert_renderer_type(const char *element_name, const char *attribute,
                                     const upnp_xml_node *element, char **value, int32_t reverse) noexcept;
int32_t zr_lcx_convert_res_media_type(const char *element_name, const char *attribute,
                                      const upnp_xml_node *element, char **value, int32_t reverse) noexcept;
int32_t zr_lcx_convert_stream_feature(const char *element_name, const char *attribute,
                                      const upnp_xml_node *element, char **value, int32_t reverse) noexcept;
