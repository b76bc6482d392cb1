#pragma once

// Calls of the settings store into other platform modules (character sets,
// resources, file paths, network interfaces). Each lives in one small
// function of upnp_ini_file_deps.cpp, so the store's own code depends only
// on these prototypes. The texts are plain local strings: nothing here is
// kept beyond the call.

#include <cstddef>
#include <cstdint>
#include <string>

// The path with every '\' turned into '/'.
std::string upnp_ini_file__fullpath(const std::string &path);

// UTF-16 bytes as UTF-8, in the byte order of a leading byte-order mark
// (little-endian without one); an odd last byte is ignored; an empty text
// when memory runs out.
std::string upnp_ini_file__utf16_to_utf8(const char *bytes, size_t size);

// UTF-8 text as UTF-16LE bytes without byte-order mark or terminator.
std::string upnp_ini_file__utf8_to_utf16le(const std::string &text);

// Whether text may be stored as a value: well-formed UTF-8 of one line
// (the check every settings store shares).
bool upnp_ini_file__value_allowed(const char *text);

// Latin-1 text as UTF-8.
std::string upnp_ini_file__latin1_to_utf8(const char *text);

// The stored (scrambled) form of a plain password, and the plain password
// of a stored form (empty when it is not one).
std::string upnp_ini_file__password_scramble(const std::string &plain);
std::string upnp_ini_file__password_plain(const char *stored);

// Reads the named file of the resources folder beside the program whole;
// false when it is missing or unreadable.
bool upnp_ini_file__resource_get(const char *name, std::string &bytes);

// Points the resource reader at the folder "resources" in program_dir
// (null: back to its own default).
void upnp_ini_file__set_resource_dir(const char *program_dir);

// Makes temporary files go below the database directory (null: "/tmp").
void upnp_ini_file__set_temp_base(const char *dbdir);

// The host's MAC address (its fallback when there is none).
void upnp_ini_file__get_mac(uint8_t mac[6]);
