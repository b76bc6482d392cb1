#include "upnp_online_keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "db_object.h"
#include "upnp_blowfish.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_md5.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_string.h"

const char *const UPNP_ONLINE_KEYSTORE_NAME = "skyloom_keystore.dat";
const char *const UPNP_ONLINE_INITIAL_KEYSTORE_NAME = "initial_keystore.dat";
const char *const UPNP_ONLINE_KEYS_FILE_NAME = "skyloom_keys.ini";

namespace {

// The defaults of the key file. They are the same on every device, so a
// device maker who wants its keystores unreadable to other devices sets
// its own in the key file.
const upnp_online_keys k_default_keys = {
    "r47tcwe5", "60392817", "Tq8vN3xZ", {"k2Wp9eLr", "Hs7Dm4Yc", "u6Jb1FgQ"}, "zV3nR8tKa",
};

// Written at start by upnp_online_keys_load, read by the account thread,
// the RPC connection threads and the feed plugin's code.
std::mutex g_keys_mutex;
upnp_online_keys g_keys = k_default_keys;

// One name of the key file and where its value goes.
struct key_row {
  const char *name;
  size_t offset;  // of the field in upnp_online_keys
  size_t length;
};

const key_row k_key_rows[] = {
    {"stringkey", offsetof(upnp_online_keys, string_key), UPNP_ONLINE_KEY_LENGTH},
    {"accountkey", offsetof(upnp_online_keys, account_key), UPNP_ONLINE_KEY_LENGTH},
    {"objectkeysuffix", offsetof(upnp_online_keys, object_key_suffix), UPNP_ONLINE_KEY_LENGTH},
    {"objectkeyfragment1", offsetof(upnp_online_keys, object_key_fragment[0]), UPNP_ONLINE_KEY_LENGTH},
    {"objectkeyfragment2", offsetof(upnp_online_keys, object_key_fragment[1]), UPNP_ONLINE_KEY_LENGTH},
    {"objectkeyfragment3", offsetof(upnp_online_keys, object_key_fragment[2]), UPNP_ONLINE_KEY_LENGTH},
    {"accountpassphrase", offsetof(upnp_online_keys, account_passphrase), UPNP_ONLINE_PASSPHRASE_LENGTH},
};

// Key material leaves memory through this: a plain memset before a free
// may be dropped by the compiler.
void wipe(void *data, size_t n) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
  while (n--) *p++ = 0;
}

// The largest file the module reads whole: keystores and the key file are a
// few hundred bytes, and the reader must stay within 32-bit sizes.
constexpr int64_t k_read_limit = 1 << 20;
// Pieces in which files are read.
constexpr int32_t k_read_piece = 1024;

// Reads the whole file at path into *text; false when it cannot be opened
// or read, or is larger than the limit.
bool read_small_file(const char *path, std::string *text) {
  upnp_file *file = path ? upnp_file_open_read(path) : nullptr;
  if (!file) return false;
  text->clear();
  bool ok = file->size <= k_read_limit;
  char piece[k_read_piece];
  while (ok) {
    int32_t got = upnp_file_read(file, piece, k_read_piece);
    if (got == 0) break;
    ok = got > 0 && static_cast<int64_t>(text->size()) + got <= k_read_limit;
    if (ok) text->append(piece, static_cast<size_t>(got));
  }
  upnp_file_close(file);
  if (!ok) wipe(&(*text)[0], text->size());
  return ok;
}

bool printable(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Builds the Blowfish schedule of the object key of passphrase: the first
// four characters of passphrase and suffix, each followed (but the last)
// by one fragment.
void object_schedule(const char *passphrase, blowfish_context *context) {
  upnp_online_keys keys;
  upnp_online_keys_get(&keys);
  char head[4];
  size_t taken = 0;
  for (const char *p = passphrase ? passphrase : ""; *p && taken < 4; ++p) head[taken++] = *p;
  for (size_t i = 0; taken < 4; ++i) head[taken++] = keys.object_key_suffix[i];
  char key[UPNP_ONLINE_OBJECT_KEY_LENGTH];
  size_t n = 0;
  for (size_t i = 0; i < 4; ++i) {
    key[n++] = head[i];
    if (i < 3) {
      memcpy(key + n, keys.object_key_fragment[i], UPNP_ONLINE_KEY_LENGTH);
      n += UPNP_ONLINE_KEY_LENGTH;
    }
  }
  Blowfish_Init(context, reinterpret_cast<const unsigned char *>(key), static_cast<int32_t>(n));
  wipe(key, sizeof key);
  wipe(head, sizeof head);
  wipe(&keys, sizeof keys);
}

// A schedule on the caller's stack that is wiped when it goes.
struct schedule {
  blowfish_context context;
  ~schedule() { wipe(&context, sizeof context); }
};

// The length of at most limit bytes of text that ends on a character
// boundary of UTF-8.
size_t cut_at_character(const char *text, size_t limit) {
  size_t length = strlen(text);
  if (length <= limit) return length;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

char *encipher_value(const blowfish_context *context, const char *value) {
  size_t length = cut_at_character(value, UPNP_ONLINE_MAX_PLAIN_VALUE);
  if (value[length] == '\0') return Blowfish_Encrypt_String(context, value);
  std::string cut(value, length);
  char *cipher = Blowfish_Encrypt_String(context, cut.c_str());
  wipe(&cut[0], cut.size());
  return cipher;
}

// A new object with every property of object, the encryptable ones
// enciphered or deciphered under the object key of passphrase, in the
// reverse order.
db_object *transform_object(const db_object *object, const char *passphrase, bool encipher) {
  if (!object) return nullptr;
  schedule key;
  object_schedule(passphrase, &key.context);
  db_object *result = nullptr;
  for (const db_object *node = object; node; node = node->next) {
    if (!node->value) continue;
    char *value = !db_object_property_supports_encryption(node->id) ? upnp_strdup_impl(node->value)
                  : encipher ? encipher_value(&key.context, node->value)
                             : Blowfish_Decrypt_String(&key.context, node->value);
    result = db_object_add_prop(result, node->id, value, 0);
  }
  return result;
}

std::string hex_digest(const void *data, size_t n) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, static_cast<const unsigned char *>(data), static_cast<uint32_t>(n));
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);
  char hex[MD5_HEX_LENGTH];
  MD5DigestToHex(digest, hex);
  return hex;
}

// The one record of a keystore file, enciphered, written in place of the
// file. 0, 2 without path or object, 14 when it cannot be written.
int write_enciphered(const char *path, const db_object *object, const char *passphrase) {
  if (!path || !object) return 2;
  db_object *enciphered = upnp_online_service_encrypt_object(object, passphrase);
  upnp_string *text = db_object_serialize(enciphered);
  db_object_release(enciphered);
  if (!text) return 14;
  int written = upnp_file_replace_private(path, text->data, text->length);
  int error = errno;
  upnp_string_free(text);
  if (written != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:cannot write the keystore %s: %s", path,
             strerror(error));
    return 14;
  }
  return 0;
}

// The properties of a keystore record.
bool keystore_property(int id) {
  return id >= DB_PROP_QH_ONLINE_SERVICE_USER_NAME && id <= DB_PROP_QH_ONLINE_SERVICE_COMMENT;
}

void copy_if_present(const db_object *object, int id, char **place) {
  if (!place || !db_object_prop_exists(object, id)) return;
  char *copy = upnp_strdup_impl(db_object_get_prop(object, id));
  if (copy) *place = copy;
}

// The file in the program directory or the data directory; null without
// that directory.
char *path_in(const char *dir, const char *name) { return dir && *dir ? upnp_file_build_path(dir, name) : nullptr; }

// The characters of the random text, 67 of them.
const char k_random_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890,.;:?";
constexpr size_t k_random_alphabet_size = sizeof k_random_alphabet - 1;

}  // namespace

// ---- keys ----

int upnp_online_keys_load(const char *dir) noexcept {
  upnp_online_keys keys = k_default_keys;
  int taken = 0;
  char *path = path_in(dir, UPNP_ONLINE_KEYS_FILE_NAME);
  std::string text;
  if (path && read_small_file(path, &text)) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      size_t equals = line.find('=');
      std::string name = equals == std::string::npos ? line.substr(first) : line.substr(first, equals - first);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
      const key_row *row = nullptr;
      for (const key_row &candidate : k_key_rows)
        if (name == candidate.name) row = &candidate;
      if (equals == std::string::npos) {
        // Without "=" the line may be a key typed alone: it is not shown.
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:%s: a line without \"=\" ignored", path);
      } else if (!row) {
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:%s: line of %s ignored (no key of that name)",
                 path, name.c_str());
      } else if (value.size() != row->length || !printable(value)) {
        // The value is a key: its length is all the log may tell.
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
                 "[Error] - LOG_SYSTEM:%s: value of %s refused (%u characters, %u printable ASCII needed); the "
                 "default is kept",
                 path, row->name, static_cast<unsigned>(value.size()), static_cast<unsigned>(row->length));
      } else {
        memcpy(reinterpret_cast<char *>(&keys) + row->offset, value.data(), row->length + 1);
        ++taken;
      }
      wipe(&line[0], line.size());
      wipe(&value[0], value.size());
    }
    wipe(&text[0], text.size());
  }
  if (path) upnp_free_impl(path);
  std::lock_guard<std::mutex> lock(g_keys_mutex);
  g_keys = keys;
  wipe(&keys, sizeof keys);
  return taken;
}

void upnp_online_keys_get(upnp_online_keys *keys) noexcept {
  if (!keys) return;
  std::lock_guard<std::mutex> lock(g_keys_mutex);
  *keys = g_keys;
}

// ---- ciphers ----

db_object *upnp_online_decrypt_object(const db_object *object, const char *passphrase) noexcept {
  return transform_object(object, passphrase, false);
}

db_object *upnp_online_service_encrypt_object(const db_object *object, const char *passphrase) noexcept {
  return transform_object(object, passphrase, true);
}

char *upnp_online_service_encrypt_string(const char *text, const char *key) noexcept {
  if (!text) return nullptr;
  upnp_online_keys keys;
  upnp_online_keys_get(&keys);
  const char *used = key ? key : keys.string_key;
  size_t length = strlen(used);
  schedule cipher;
  int ready = length > 0 ? Blowfish_Init(&cipher.context, reinterpret_cast<const unsigned char *>(used),
                                          static_cast<int32_t>(length < 72 ? length : 72))
                         : -1;
  wipe(&keys, sizeof keys);
  if (ready != 0) return nullptr;
  unsigned char *bytes = nullptr;
  uint32_t count = 0;
  Blowfish_Encrypt_Bin(&cipher.context, text, &bytes, &count);
  if (!bytes) return nullptr;
  char *encoded = upnp_bin_to_base64(bytes, count);
  upnp_free_impl(bytes);
  return encoded;
}

char *upnp_online_service_encrypt_mac(const uint8_t mac[6]) noexcept {
  if (!mac) return nullptr;
  char text[13];
  snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  upnp_online_keys keys;
  upnp_online_keys_get(&keys);
  char *cipher = upnp_online_service_encrypt_string(text, keys.account_key);
  wipe(&keys, sizeof keys);
  if (cipher && strlen(cipher) > UPNP_ONLINE_MAC_CIPHER_MAX) cipher[UPNP_ONLINE_MAC_CIPHER_MAX] = '\0';
  return cipher;
}

// ---- account helpers ----

char *upnp_online_service_account_name(const uint8_t mac[6]) noexcept {
  if (!mac) return nullptr;
  bool zero = true, placeholder = true;
  for (int i = 0; i < 6; ++i) {
    zero = zero && mac[i] == 0;
    placeholder = placeholder && mac[i] == 0x42;
  }
  if (zero || placeholder) return nullptr;
  char name[UPNP_ONLINE_ACCOUNT_NAME_LENGTH + 1];
  snprintf(name, sizeof name, "kvs-oem-%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return upnp_strdup_impl(name);
}

char *auth_create_seed_based_password(const char *name) noexcept {
  if (!name) return nullptr;
  std::string seed = hex_digest(name, strlen(name));
  schedule key;
  object_schedule(name, &key.context);
  char *cipher = Blowfish_Encrypt_String(&key.context, seed.c_str());
  if (!cipher) return upnp_strdup_impl("");
  std::string password = hex_digest(cipher, strlen(cipher)).substr(0, UPNP_ONLINE_PASSWORD_LENGTH);
  upnp_free_impl(cipher);
  return upnp_strdup_impl(password.c_str());
}

int upnp_create_skyloom_account_name_and_password(char **name, char **password) noexcept {
  if (!name || !password) return -1;
  uint8_t mac[6];
  upnp_get_mac(mac);
  char *account = upnp_online_service_account_name(mac);
  if (!account) return -1;
  *name = account;
  *password = auth_create_seed_based_password(account);
  return 1;
}

char *upnp_online_service_random_text() noexcept {
  // The system's source, not a generator seeded from the clock: two texts
  // made within the same second must differ.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char text[UPNP_ONLINE_RANDOM_TEXT_LENGTH + 1];
  size_t n = 0;
  // Bytes past the largest multiple of the alphabet's size are drawn again,
  // so that every character is equally likely.
  constexpr unsigned k_usable = 256 / k_random_alphabet_size * k_random_alphabet_size;
  for (int rounds = 0; n < UPNP_ONLINE_RANDOM_TEXT_LENGTH && rounds < 64; ++rounds) {
    unsigned char bytes[32];
    ssize_t got = read(fd, bytes, sizeof bytes);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && n < UPNP_ONLINE_RANDOM_TEXT_LENGTH; ++i)
      if (bytes[i] < k_usable) text[n++] = k_random_alphabet[bytes[i] % k_random_alphabet_size];
  }
  close(fd);
  if (n < UPNP_ONLINE_RANDOM_TEXT_LENGTH) return nullptr;
  text[n] = '\0';
  return upnp_strdup_impl(text);
}

// ---- keystore files ----

char *upnp_online_service_get_keystore_file_name() noexcept {
  char *path = path_in(upnp_ini_file_get_DATA_Dir(), UPNP_ONLINE_KEYSTORE_NAME);
  if (!path || upnp_file_exists(path)) return path;
  char *shipped = path_in(upnp_ini_file_get_EXE_Dir(), UPNP_ONLINE_KEYSTORE_NAME);
  if (shipped && upnp_is_file(shipped) && upnp_online_service_copy_keystore(shipped, path))
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:keystore %s copied to %s", shipped, path);
  if (shipped) upnp_free_impl(shipped);
  return path;
}

char *upnp_online_service_get_initial_keystore_file_name() noexcept {
  return path_in(upnp_ini_file_get_EXE_Dir(), UPNP_ONLINE_INITIAL_KEYSTORE_NAME);
}

int upnp_online_service_copy_keystore(const char *from, const char *to) noexcept {
  if (!from || !to) return 0;
  std::string bytes;
  // An unreadable source makes no copy: an empty keystore in the data
  // directory would hide a shipped one that becomes readable later.
  if (!read_small_file(from, &bytes)) return 0;
  int written = upnp_file_replace_private(to, bytes.data(), bytes.size());
  wipe(&bytes[0], bytes.size());
  return written == 0 ? 1 : 0;
}

db_object *upnp_online_service_load_keystore(const char *path, const char *passphrase) noexcept {
  upnp_file_info info;
  if (!path || upnp_file_stat(path, &info) != 0) return nullptr;
  std::string text;
  if (!read_small_file(path, &text)) return nullptr;
  db_object *parsed = upnp_database_object_create_from_data(text.data(), text.size());
  wipe(&text[0], text.size());
  db_object *object = upnp_online_decrypt_object(parsed, passphrase);
  db_object_release(parsed);
  return object;
}

int upnp_online_service_update_keystore(const char *path, const char *passphrase, const char *user_id,
                                        const char *user_name, const char *password, const char *session_key,
                                        const char *base_url, const char *comment) noexcept {
  if (!path) return 0;
  db_object *object = upnp_online_service_load_keystore(path, passphrase);
  const struct {
    db_property_id id;
    const char *value;
  } values[] = {
      {DB_PROP_QH_ONLINE_SERVICE_USER_NAME, user_name},  {DB_PROP_QH_ONLINE_SERVICE_PASSWORD, password},
      {DB_PROP_QH_ONLINE_SERVICE_SESSION_KEY, session_key}, {DB_PROP_QH_ONLINE_SERVICE_USER_ID, user_id},
      {DB_PROP_QH_ONLINE_SERVICE_BASE_URL, base_url},    {DB_PROP_QH_ONLINE_SERVICE_COMMENT, comment},
  };
  bool any = false;
  for (const auto &v : values) any = any || v.value;
  if (!object && !any) return 0;
  for (const auto &v : values)
    if (v.value) object = db_object_set_prop(object, v.id, upnp_strdup_impl(v.value), 0);
  int result = write_enciphered(path, object, passphrase) == 0 ? 1 : 0;
  db_object_release(object);
  return result;
}

int upnp_online_service_get_from_keystore(const char *path, const char *passphrase, char **user_id,
                                          char **user_name, char **password, char **session_key,
                                          char **base_url, char **comment) noexcept {
  db_object *object = upnp_online_service_load_keystore(path, passphrase);
  if (!object) return 0;
  copy_if_present(object, DB_PROP_QH_ONLINE_SERVICE_USER_ID, user_id);
  copy_if_present(object, DB_PROP_QH_ONLINE_SERVICE_USER_NAME, user_name);
  copy_if_present(object, DB_PROP_QH_ONLINE_SERVICE_PASSWORD, password);
  copy_if_present(object, DB_PROP_QH_ONLINE_SERVICE_SESSION_KEY, session_key);
  copy_if_present(object, DB_PROP_QH_ONLINE_SERVICE_BASE_URL, base_url);
  copy_if_present(object, DB_PROP_QH_ONLINE_SERVICE_COMMENT, comment);
  db_object_release(object);
  return 1;
}

int upnp_online_service_set_keystore_property(char *path, int id, const char *value) noexcept {
  if (!path || !keystore_property(id)) {
    if (path) upnp_free_impl(path);
    return 2;
  }
  db_object *object = upnp_online_service_load_keystore(path, nullptr);
  object = value ? db_object_set_prop(object, id, upnp_strdup_impl(value), 0) : db_object_remove_prop(object, id);
  // A keystore left without properties has no record to write: it is
  // emptied instead, as a reader takes an empty file for no keystore.
  int result = object ? write_enciphered(path, object, nullptr) : (upnp_file_replace_private(path, "", 0) == 0 ? 0 : 14);
  db_object_release(object);
  upnp_free_impl(path);
  return result;
}

int upnp_online_service_get_keystore_property(char *path, int id, char **value) noexcept {
  if (!path || !value) {
    if (path) upnp_free_impl(path);
    return 2;
  }
  *value = nullptr;
  db_object *object = upnp_online_service_load_keystore(path, nullptr);
  upnp_free_impl(path);
  copy_if_present(object, id, value);
  db_object_release(object);
  return *value ? 0 : 14;
}
