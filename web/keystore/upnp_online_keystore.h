#pragma once

// The device's credentials for the online media service and the ciphers
// around them: the keystore file (one record in the object text form, the
// credentials enciphered), the object cipher that also hides the feed data
// stored in the catalogue, the string cipher of the values sent when an
// account is made, and the account name and password derived from the
// device. The media server and the feed plugin link this library alike
// (it needs the object model and the platform runtime only), so that both
// read the files the other writes.
//
// The ciphers only keep the values out of casual sight: their keys are on
// the box. The keys come from the key file "skyloom_keys.ini" beside the
// program, with built-in defaults, so that a device maker can set its own;
// every program that reads the same files must load the same key file.
// Keystore files are written with mode 0600, through a new file that is
// renamed into place.
//
// Result texts and objects are on the accounting allocator and belong to
// the caller (upnp_free_impl, db_object_release). Nothing here keeps the
// keystore in memory: every call reads the file afresh.

#include <cstddef>
#include <cstdint>

struct db_object;

// File names: the device's keystore (data directory, with a shipped copy
// beside the program), the initial keystore of the service user that makes
// accounts (beside the program, read-only) and the key file.
extern const char *const UPNP_ONLINE_KEYSTORE_NAME;
extern const char *const UPNP_ONLINE_INITIAL_KEYSTORE_NAME;
extern const char *const UPNP_ONLINE_KEYS_FILE_NAME;

// Characters of each key of the key file but the account passphrase.
constexpr size_t UPNP_ONLINE_KEY_LENGTH = 8;
// Characters of the account thread's passphrase of the initial keystore.
constexpr size_t UPNP_ONLINE_PASSPHRASE_LENGTH = 9;
// Characters of the object cipher's key: the first four characters of the
// passphrase and suffix interleaved with the three fragments.
constexpr size_t UPNP_ONLINE_OBJECT_KEY_LENGTH = 28;
// Characters of an account name ("kvs-oem-" and 12 hex digits) and of the
// derived password.
constexpr size_t UPNP_ONLINE_ACCOUNT_NAME_LENGTH = 20;
constexpr size_t UPNP_ONLINE_PASSWORD_LENGTH = 15;
// Plain bytes an enciphered value carries at most: its 16 hex digits per
// 8 bytes (one more block than the text fills) must fit the three hex
// digits of the record's length field.
constexpr size_t UPNP_ONLINE_MAX_PLAIN_VALUE = 2039;
// Most characters of the enciphered MAC text sent when an account is made.
constexpr size_t UPNP_ONLINE_MAC_CIPHER_MAX = 63;
// Characters of upnp_online_service_random_text.
constexpr size_t UPNP_ONLINE_RANDOM_TEXT_LENGTH = 15;

// The keys in force. Each text is NUL-terminated printable ASCII of its
// fixed length.
struct upnp_online_keys {
  char string_key[UPNP_ONLINE_KEY_LENGTH + 1];         // "stringkey"
  char account_key[UPNP_ONLINE_KEY_LENGTH + 1];        // "accountkey"
  char object_key_suffix[UPNP_ONLINE_KEY_LENGTH + 1];  // "objectkeysuffix"
  char object_key_fragment[3][UPNP_ONLINE_KEY_LENGTH + 1];  // "objectkeyfragment1".."3"
  char account_passphrase[UPNP_ONLINE_PASSPHRASE_LENGTH + 1];  // "accountpassphrase"
};

// ---- Keys ----

// Sets the keys to the built-in defaults, then reads UPNP_ONLINE_KEYS_FILE_NAME
// in dir: UTF-8 lines "name=value", "#" starting a comment line. A missing
// file or name keeps the default; a value of another length or with other
// than printable ASCII characters, and an unknown name, are refused with a
// log line (which never shows the value). Returns the number of values
// taken from the file. Call at start, before the threads that use the keys.
int upnp_online_keys_load(const char *dir) noexcept;

// Copies the keys in force into *keys.
void upnp_online_keys_get(upnp_online_keys *keys) noexcept;

// ---- Ciphers ----

// Returns a new object with every property of object, those whose property
// table row is encryptable deciphered with the object key of passphrase
// (null counts as empty); a value that deciphers to nothing is dropped.
// Null for a null object. The given object is not changed.
[[nodiscard]] db_object *upnp_online_decrypt_object(const db_object *object, const char *passphrase) noexcept;

// Returns a new object with every property of object, the encryptable ones
// enciphered (16 lower-case hex digits per 8 bytes of the text padded with
// at least one NUL; a longer text is cut to UPNP_ONLINE_MAX_PLAIN_VALUE
// bytes at a character boundary), in the reverse order of the given one.
[[nodiscard]] db_object *upnp_online_service_encrypt_object(const db_object *object,
                                                            const char *passphrase) noexcept;

// Returns the Base64 text of text enciphered with all bytes of key (the
// "stringkey" key when null): padded with 1 to 8 bytes of the pad count.
// Null for null text, an empty key or lack of memory.
[[nodiscard]] char *upnp_online_service_encrypt_string(const char *text, const char *key) noexcept;

// Returns the 12 upper-case hex digits of mac enciphered with the string
// cipher under the "accountkey" key, at most UPNP_ONLINE_MAC_CIPHER_MAX
// characters; null when memory runs out.
[[nodiscard]] char *upnp_online_service_encrypt_mac(const uint8_t mac[6]) noexcept;

// ---- Account helpers ----

// Returns the account name "kvs-oem-" and the MAC's 12 upper-case hex
// digits; null for six zero bytes or six bytes 0x42 (what the platform
// reports for a device without a MAC), and when memory runs out.
[[nodiscard]] char *upnp_online_service_account_name(const uint8_t mac[6]) noexcept;

// Returns the password derived from name: 15 hex digits of the MD5 digest
// of the object cipher (keyed by name) of the MD5 digest of name; the same
// name gives the same password under the same key file. An empty text when
// the derivation fails; null for a null name.
[[nodiscard]] char *auth_create_seed_based_password(const char *name) noexcept;

// Fills *name and *password with new texts for the device's own MAC and
// returns 1; -1 (places untouched) for a missing place or a refused MAC.
// *password may be null when memory ran out after the name was made.
int upnp_create_skyloom_account_name_and_password(char **name, char **password) noexcept;

// Returns 15 characters drawn uniformly from a-z, A-Z, 1-9, 0 and ",.;:?"
// out of the system's random source; null when it cannot be read.
[[nodiscard]] char *upnp_online_service_random_text() noexcept;

// ---- Keystore files ----

// Returns the path of UPNP_ONLINE_KEYSTORE_NAME in the data directory.
// When that file does not exist and the program directory holds a readable
// one, it is first copied there (mode 0600). Null without a data directory.
[[nodiscard]] char *upnp_online_service_get_keystore_file_name() noexcept;

// Returns the path of UPNP_ONLINE_INITIAL_KEYSTORE_NAME in the program
// directory; null without one.
[[nodiscard]] char *upnp_online_service_get_initial_keystore_file_name() noexcept;

// Copies the file from to the path to (mode 0600, through a new file that
// is renamed into place). Returns 1; 0 when from cannot be read, in which
// case nothing is made, or to cannot be written.
int upnp_online_service_copy_keystore(const char *from, const char *to) noexcept;

// Returns the keystore at path as a new deciphered object; null when the
// file cannot be examined, opened or parsed, or memory runs out.
[[nodiscard]] db_object *upnp_online_service_load_keystore(const char *path, const char *passphrase) noexcept;

// Loads the keystore at path (if any), sets every value given (null keeps
// the old one), enciphers and writes the whole record in place of the file.
// Returns 1 when written; 0 without a path, without an old keystore and
// any value, or when the file cannot be written (the old file then stays).
int upnp_online_service_update_keystore(const char *path, const char *passphrase, const char *user_id,
                                        const char *user_name, const char *password, const char *session_key,
                                        const char *base_url, const char *comment) noexcept;

// Stores a new copy of each property present in the keystore at path into
// the places given (null places are skipped; places of absent properties,
// and all of them when the file cannot be loaded, stay untouched). Returns
// 1 when the keystore was loaded, else 0.
int upnp_online_service_get_from_keystore(const char *path, const char *passphrase, char **user_id,
                                          char **user_name, char **password, char **session_key,
                                          char **base_url, char **comment) noexcept;

// Sets property id of the keystore at path to value, or removes it for a
// null value, and writes the file. Takes over path (a text of the
// accounting allocator) and frees it. Returns 0, 2 for a missing path or
// an id the keystore does not hold, 14 when it cannot be written.
int upnp_online_service_set_keystore_property(char *path, int id, const char *value) noexcept;

// Stores a new copy of property id of the keystore at path in *value.
// Takes over path and frees it. Returns 0; 2 for a missing argument; 14
// when the keystore cannot be loaded or lacks the property (*value null).
int upnp_online_service_get_keystore_property(char *path, int id, char **value) noexcept;
