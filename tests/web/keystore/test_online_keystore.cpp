/*
 * Exercises the keystore functions, the ciphers behind them and the key file against real files in
 * scratch folders. Most tests store values through the update or set functions and read them back
 * through the getters, and some also look at the raw text, the file mode or the stored record. The
 * keys in use are state of the whole process, so the fixture puts the built-in ones back before
 * and after each test. Two tests fork: one to kill a writer in mid-update, one to write under
 * other keys than the reader starts with.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db_object.h"
#include "skyloom_standin.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_online_keystore.h"
#include "upnp_string.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

using zm_test::take;

// The values of a keystore as read back, "<none>" for an absent one.
struct Values {
  // The order matters: the initialiser lists in the tests and in read_values fill these fields by
  // position.
  std::string user_id, user_name, password, session_key, base_url, comment;
  bool operator==(const Values &o) const {
    return user_id == o.user_id && user_name == o.user_name && password == o.password &&
           session_key == o.session_key && base_url == o.base_url && comment == o.comment;
  }
};

// The null check comes first so that an absent value becomes a text that compares like the others.
// The tests can then tell "not stored" from "stored as something else".
std::string taken_or_none(char *text) { return text ? take(text) : "<none>"; }

Values read_values(const std::string &path, const char *passphrase) {
  char *v[6] = {};
  upnp_online_service_get_from_keystore(path.c_str(), passphrase, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  return {taken_or_none(v[0]), taken_or_none(v[1]), taken_or_none(v[2]),
          taken_or_none(v[3]), taken_or_none(v[4]), taken_or_none(v[5])};
}

// Gives 0 when the file cannot be examined, so a comparison with 0600 fails for a missing file as
// well. The mask keeps the permission bits with set-id and sticky bits and drops the file type.
unsigned file_mode(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The properties of a keystore file's record, as stored (not deciphered).
std::vector<std::pair<int, std::string>> stored_properties(const std::string &path) {
  std::string text = zm_test::read_file(path);
  std::vector<std::pair<int, std::string>> found;
  db_object *object = upnp_database_object_create_from_data(text.data(), text.size());
  // Inserting at the front reverses the order of the list: nodes a, b, c come out as c, b, a. The
  // texts are copied here, which is why the object can be released before the result is returned.
  for (db_object *node = object; node; node = node->next) found.insert(found.begin(), {node->id, node->value});
  db_object_release(object);
  return found;
}

// Base of all the tests here. It brackets each one with the base class's own set-up and tear-down
// and gives it a scratch folder.
class KeystoreTest : public zm_test::MemCheckedTest {
 protected:
  // Loading from a null folder selects the built-in keys, so no test depends on a key file that an
  // earlier one loaded.
  void SetUp() override {
    MemCheckedTest::SetUp();
    upnp_online_keys_load(nullptr);
  }
  // Undoes the set-up in reverse order: the keys are reset while the base class's checking is
  // still active.
  void TearDown() override {
    upnp_online_keys_load(nullptr);
    MemCheckedTest::TearDown();
  }
  zm_test::ScratchDir dir_;
};

// The enciphered size is 8 * (n / 8 + 1) bytes for n bytes of text, written as two hex digits per
// byte. Eight characters therefore take 16 bytes and 32 digits, while seven fit one block and take
// 16 digits.
TEST_F(KeystoreTest, EncipheredValuesTakeOneBlockMoreThanTheTextFills) {
  struct Case {
    int line;
    std::string plain;
    size_t hex_digits;  // 0: not stored
    std::string read_back;
  };
  // At the limit the value fills 4080 digits, which is 2040 bytes or 255 blocks. The two longer
  // texts below must not grow beyond that.
  const std::string longest(UPNP_ONLINE_MAX_PLAIN_VALUE, 'x');
  // A longer text is cut at a character boundary: the two-byte character
  // that would straddle the limit goes whole.
  const std::string straddling = std::string(UPNP_ONLINE_MAX_PLAIN_VALUE - 1, 'y') + "\xC3\xA9z";
  const Case cases[] = {
      {__LINE__, "12345678", 32, "12345678"},
      {__LINE__, "1234567", 16, "1234567"},
      {__LINE__, "", 0, ""},
      {__LINE__, longest, 4080, longest},
      {__LINE__, longest + "tail", 4080, longest},
      {__LINE__, straddling, 4080, straddling.substr(0, UPNP_ONLINE_MAX_PLAIN_VALUE - 1)},
  };
  for (const Case &c : cases) {
    // Adding to a null object starts a new one, and the returned pointer is the one to keep. The
    // comment property goes along as a control that enciphering must leave as it is.
    db_object *plain = db_object_add_prop(nullptr, DB_PROP_QH_ONLINE_SERVICE_PASSWORD, c.plain.c_str(), 1);
    plain = db_object_add_prop(plain, DB_PROP_QH_ONLINE_SERVICE_COMMENT, "note", 1);
    // Enciphered with a null passphrase and deciphered below with an empty one, so the round trip
    // also relies on both giving the same key.
    db_object *enciphered = upnp_online_service_encrypt_object(plain, nullptr);
    const char *cipher = db_object_get_prop(enciphered, DB_PROP_QH_ONLINE_SERVICE_PASSWORD);
    if (c.hex_digits == 0) {
      EXPECT_EQ(cipher, nullptr) << "line " << c.line;
    } else {
      ASSERT_NE(cipher, nullptr) << "line " << c.line;
      EXPECT_EQ(strlen(cipher), c.hex_digits) << "line " << c.line;
      // A span as long as the whole text means that it holds lower-case hex digits and nothing
      // else.
      EXPECT_EQ(strspn(cipher, "0123456789abcdef"), c.hex_digits) << "line " << c.line;
    }
    // Only the encryptable properties change.
    EXPECT_STREQ(db_object_get_prop(enciphered, DB_PROP_QH_ONLINE_SERVICE_COMMENT), "note") << "line " << c.line;
    db_object *back = upnp_online_decrypt_object(enciphered, "");
    // The empty text was never stored, so this is null in that case and is compared as an empty
    // string.
    const char *read = db_object_get_prop(back, DB_PROP_QH_ONLINE_SERVICE_PASSWORD);
    EXPECT_EQ(read ? std::string(read) : std::string(), c.read_back) << "line " << c.line;
    // Enciphering and deciphering each return an object that is released separately from its
    // input.
    db_object_release(back);
    db_object_release(enciphered);
    db_object_release(plain);
  }
}

// Pads like the object cipher but writes Base64, four characters for each started group of three
// bytes. Eight characters become 16 bytes, six groups and 24 characters; twenty become 24 bytes
// and 32 characters. An empty text is still one full block here, hence 12 characters, whereas an
// empty property is not stored at all.
TEST_F(KeystoreTest, StringCipherOfEightBytesIsTwentyFourBase64Characters) {
  struct Case {
    int line;
    const char *text;
    const char *key;  // null: the built-in string key
    size_t length;
  };
  const Case cases[] = {
      {__LINE__, "12345678", nullptr, 24},
      {__LINE__, "1234567", nullptr, 12},
      {__LINE__, "", "60392817", 12},
      {__LINE__, "kvs-oem-0011223344AA", "60392817", 32},
  };
  for (const Case &c : cases) {
    std::string cipher = take(upnp_online_service_encrypt_string(c.text, c.key));
    EXPECT_EQ(cipher.size(), c.length) << "line " << c.line;
    EXPECT_EQ(zm_test::string_decipher(cipher, c.key ? c.key : "r47tcwe5"), c.text) << "line " << c.line;
  }
  // A null text and an empty key are both refused with null, unlike a null key, which selects the
  // built-in one.
  EXPECT_EQ(upnp_online_service_encrypt_string(nullptr, nullptr), nullptr);
  EXPECT_EQ(upnp_online_service_encrypt_string("x", ""), nullptr);
}

// The name is a fixed prefix followed by the six bytes as twelve upper-case hex digits, with
// leading zeros kept. Both refused rows hold one byte six times over.
TEST_F(KeystoreTest, AccountNameFromTheMacAndItsDerivedPassword) {
  struct Case {
    int line;
    uint8_t mac[6];
    const char *name;  // null: refused
  };
  const Case cases[] = {
      {__LINE__, {0x00, 0x11, 0x22, 0x33, 0x44, 0xaa}, "kvs-oem-0011223344AA"},
      {__LINE__, {0xfe, 0x01, 0x00, 0x00, 0x00, 0x00}, "kvs-oem-FE0100000000"},
      {__LINE__, {0x42, 0x42, 0x42, 0x42, 0x42, 0x42}, nullptr},
      {__LINE__, {0, 0, 0, 0, 0, 0}, nullptr},
  };
  for (const Case &c : cases) {
    char *name = upnp_online_service_account_name(c.mac);
    if (!c.name) {
      EXPECT_EQ(name, nullptr) << "line " << c.line;
      // A refused address has no text to take, so the remaining checks are skipped.
      continue;
    }
    std::string text = take(name);
    EXPECT_EQ(text, c.name) << "line " << c.line;
    EXPECT_EQ(text.size(), UPNP_ONLINE_ACCOUNT_NAME_LENGTH) << "line " << c.line;
  }
  // The password depends on the name alone: the same name gives it again, and a change in the last
  // character gives another. It is lower-case hex of a fixed length.
  std::string password = take(auth_create_seed_based_password("kvs-oem-0011223344AA"));
  EXPECT_EQ(password.size(), UPNP_ONLINE_PASSWORD_LENGTH);
  EXPECT_EQ(strspn(password.c_str(), "0123456789abcdef"), UPNP_ONLINE_PASSWORD_LENGTH);
  EXPECT_EQ(take(auth_create_seed_based_password("kvs-oem-0011223344AA")), password);
  EXPECT_NE(take(auth_create_seed_based_password("kvs-oem-0011223344AB")), password);
  EXPECT_EQ(auth_create_seed_based_password(nullptr), nullptr);
}

TEST_F(KeystoreTest, UpdatesWriteOnlyWhatTheyHaveAndKeepTheRest) {
  const std::string path = dir_.file("skyloom_keystore.dat");
  // Nothing to write and nothing there: no file.
  EXPECT_EQ(upnp_online_service_update_keystore(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr),
            0);
  // A result of 0 with no file shows that an update without values does not leave an empty
  // keystore behind. A null path also gives 0, even with values to write.
  EXPECT_FALSE(zm_test::exists(path));
  EXPECT_EQ(upnp_online_service_update_keystore(nullptr, nullptr, "1", "n", "p", nullptr, nullptr, nullptr), 0);

  // A user name alone makes a keystore of property 134 alone.
  ASSERT_EQ(upnp_online_service_update_keystore(path.c_str(), nullptr, nullptr, "kvs-oem-0011223344AA", nullptr,
                                                nullptr, nullptr, nullptr),
            1);
  auto stored = stored_properties(path);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, DB_PROP_QH_ONLINE_SERVICE_USER_NAME);
  EXPECT_EQ(stored[0].second.size(), 48u);  // 20 characters, 24 bytes enciphered
  // The record opens with a marker line, then two hex digits of property id and three of value
  // length: 86 is 134 and 030 is 48, the digit count checked above.
  EXPECT_EQ(zm_test::read_file(path).compare(0, 10, ">>>>\n86030"), 0);
  EXPECT_EQ(file_mode(path), 0600u);

  // The other five join it; the user name stays.
  ASSERT_EQ(upnp_online_service_update_keystore(path.c_str(), nullptr, "U1001", nullptr, "0a1b2c3d4e5f6a7",
                                                "session-1", "http://127.0.0.1:1/api", "Credentials for license x"),
            1);
  // The user name was passed as null in the second update, so finding it here shows that null
  // means "leave as it is" and not "remove".
  Values expected{"U1001", "kvs-oem-0011223344AA", "0a1b2c3d4e5f6a7", "session-1", "http://127.0.0.1:1/api",
                  "Credentials for license x"};
  EXPECT_TRUE(read_values(path, nullptr) == expected);
  // The comment is the one property in the clear.
  std::string text = zm_test::read_file(path);
  EXPECT_NE(text.find("Credentials for license x"), std::string::npos);
  // Each piece is searched for in the raw file, so a value stored even partly in the clear would
  // be noticed.
  for (const char *secret : {"U1001", "kvs-oem", "0a1b2c3d4e5f6a7", "session-1", "127.0.0.1"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // No passphrase and an empty one are the same key.
  EXPECT_TRUE(read_values(path, "") == expected);
  // A value enciphered under another key comes out as other bytes, as
  // nothing in the file tells a right key from a wrong one.
  EXPECT_NE(read_values(path, "feed-7").user_name, expected.user_name);
  // The comment is not enciphered, so it reads the same under any passphrase.
  EXPECT_EQ(read_values(path, "feed-7").comment, expected.comment);
  // A keystore that cannot be written keeps the result 0.
  EXPECT_EQ(upnp_online_service_update_keystore(dir_.file("missing/folder/k.dat").c_str(), nullptr, "1", nullptr,
                                                nullptr, nullptr, nullptr, nullptr),
            0);
}

TEST_F(KeystoreTest, ReadersOfAMissingKeystoreLeaveTheirPlacesUntouched) {
  // Each place gets a pointer of its own, so a reader that stored null or swapped two places would
  // be caught. The check below compares addresses, not texts.
  char sentinel[6][2] = {"a", "b", "c", "d", "e", "f"};
  char *places[6];
  for (int i = 0; i < 6; ++i) places[i] = sentinel[i];
  EXPECT_EQ(upnp_online_service_get_from_keystore(dir_.file("none.dat").c_str(), nullptr, &places[0], &places[1],
                                                  &places[2], &places[3], &places[4], &places[5]),
            0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(places[i], sentinel[i]);
  // An empty file is no keystore either.
  zm_test::write_file(dir_.file("empty.dat"), "");
  // An existing file of no length gives a null object, with no record to release.
  EXPECT_EQ(upnp_online_service_load_keystore(dir_.file("empty.dat").c_str(), nullptr), nullptr);
  // A damaged record keeps the sound lines before the damage.
  zm_test::write_file(dir_.file("cut.dat"), ">>>>\n8B004note\n8AFFFtoo short");
  EXPECT_EQ(read_values(dir_.file("cut.dat"), nullptr).comment, "note");
}

TEST_F(KeystoreTest, OnePropertyIsSetRemovedAndReadById) {
  const std::string path = dir_.file("k.dat");
  // Every call gets a fresh copy of the path, which the test never frees itself.
  auto owned = [](const std::string &text) { return upnp_strdup_impl(text.c_str()); };
  // These functions return 0 for success, the reverse of the update function, where 1 means
  // written. The first call also creates the file.
  EXPECT_EQ(upnp_online_service_set_keystore_property(owned(path), DB_PROP_QH_ONLINE_SERVICE_BASE_URL, "http://a"),
            0);
  EXPECT_EQ(upnp_online_service_set_keystore_property(owned(path), DB_PROP_QH_ONLINE_SERVICE_USER_ID, "7"), 0);
  char *value = nullptr;
  EXPECT_EQ(upnp_online_service_get_keystore_property(owned(path), DB_PROP_QH_ONLINE_SERVICE_BASE_URL, &value), 0);
  EXPECT_EQ(take(value), "http://a");
  // A null value removes the property. The read that follows gives 14 for an absent property, and
  // the user id set earlier must survive the removal.
  EXPECT_EQ(upnp_online_service_set_keystore_property(owned(path), DB_PROP_QH_ONLINE_SERVICE_BASE_URL, nullptr), 0);
  EXPECT_EQ(upnp_online_service_get_keystore_property(owned(path), DB_PROP_QH_ONLINE_SERVICE_BASE_URL, &value), 14);
  // The variable still held the old pointer after the text was taken, so null here shows that the
  // getter clears it on failure.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(read_values(path, nullptr).user_id, "7");
  // Both a property that does not belong in a keystore and a null path give 2.
  EXPECT_EQ(upnp_online_service_set_keystore_property(owned(path), DB_PROP_DC_TITLE, "x"), 2);
  EXPECT_EQ(upnp_online_service_set_keystore_property(nullptr, DB_PROP_QH_ONLINE_SERVICE_USER_ID, "x"), 2);
  EXPECT_EQ(file_mode(path), 0600u);
}

// An update killed at any moment leaves the credentials of one update or
// the other, whole: the file is replaced by a rename, never rewritten in
// place.
TEST_F(KeystoreTest, AKilledUpdateLeavesTheOldKeystoreReadable) {
  const std::string path = dir_.file("skyloom_keystore.dat");
  const Values first{"U1", "name-one", "password-one", "<none>", "http://127.0.0.1:1/one", "first"};
  const Values second{"U2", "name-two", "password-two", "<none>", "http://127.0.0.1:2/two", "second"};
  // This name hides the system call, which is why the child has to spell that one ::write.
  auto write = [&](const Values &v) {
    return upnp_online_service_update_keystore(path.c_str(), nullptr, v.user_id.c_str(), v.user_name.c_str(),
                                               v.password.c_str(), nullptr, v.base_url.c_str(), v.comment.c_str());
  };
  ASSERT_EQ(write(first), 1);
  for (int round = 0; round < 8; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      // The file starts with the first set, so the child begins with the second and each update
      // changes the content. The bound ends the child even if nobody kills it.
      for (int i = 0; i < 5000; ++i) {
        write(i % 2 ? first : second);
        // One byte is sent after each finished update, so the bytes the parent counts never exceed
        // the updates done. The child may already be further on.
        if (::write(progress[1], "x", 1) != 1) _exit(1);
      }
      // Leaves without running the test framework's or the parent's clean-up in the child.
      _exit(0);
    }
    // With its own writing end open, the parent would never see end of file and would wait forever
    // if the child ended early.
    close(progress[1]);
    // Kill the writer after a different number of updates each round.
    int wanted = 3 + round * 7;
    char byte;
    for (int seen = 0; seen < wanted && read(progress[0], &byte, 1) == 1; ++seen) {
    }
    kill(child, SIGKILL);
    // Waiting makes sure that the child is gone before the file is read, and leaves no zombie
    // process.
    waitpid(child, nullptr, 0);
    close(progress[0]);
    Values found = read_values(path, nullptr);
    EXPECT_TRUE(found == first || found == second) << "round " << round << ": " << found.user_name;
    // The mode must hold after an interrupted update too, not only after a complete one.
    EXPECT_EQ(file_mode(path), 0600u);
  }
}

TEST_F(KeystoreTest, TheFirstUseCopiesTheShippedKeystoreOnlyWhenItCanBeRead) {
  zm_test::ScratchDir program;
  const std::string data = dir_.file("data");
  std::vector<std::string> args = {program.file("zavrelmediaserver"), "-appdata", data};
  std::vector<char *> argv;
  // These point into the strings of args, so args must not change while argv is in use. The
  // closing null is not counted in the size passed on.
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
  const std::string shipped = program.file(UPNP_ONLINE_KEYSTORE_NAME);
  const std::string copied = data + "/" + UPNP_ONLINE_KEYSTORE_NAME;

  // A shipped keystore that cannot be read (here a folder) makes no copy.
  ASSERT_EQ(mkdir(shipped.c_str(), 0755), 0);
  // The name in the data directory is returned even when nothing could be copied, so getting a
  // name does not mean that the file exists.
  EXPECT_EQ(take(upnp_online_service_get_keystore_file_name()), copied);
  EXPECT_FALSE(zm_test::exists(copied));
  EXPECT_EQ(upnp_online_service_copy_keystore(shipped.c_str(), copied.c_str()), 0);
  EXPECT_FALSE(zm_test::exists(copied));
  // The folder has to go before a keystore file can take its name.
  rmdir(shipped.c_str());

  ASSERT_EQ(upnp_online_service_update_keystore(shipped.c_str(), nullptr, "U5", "shipped", "pw", nullptr, "http://x",
                                                nullptr),
            1);
  // Widens the source's mode so that the 0600 checked on the copy cannot simply have been carried
  // over.
  chmod(shipped.c_str(), 0644);
  EXPECT_EQ(take(upnp_online_service_get_keystore_file_name()), copied);
  EXPECT_EQ(zm_test::read_file(copied), zm_test::read_file(shipped));
  EXPECT_EQ(file_mode(copied), 0600u);
  // Once there, the data directory's keystore is never replaced by the copy.
  ASSERT_EQ(upnp_online_service_update_keystore(copied.c_str(), nullptr, "U6", nullptr, nullptr, nullptr, nullptr,
                                                nullptr),
            1);
  EXPECT_EQ(take(upnp_online_service_get_keystore_file_name()), copied);
  // The shipped file still says U5, so U6 shows that asking for the name again did not copy over
  // the update.
  EXPECT_EQ(read_values(copied, nullptr).user_id, "U6");
  EXPECT_EQ(take(upnp_online_service_get_initial_keystore_file_name()),
            program.file(UPNP_ONLINE_INITIAL_KEYSTORE_NAME));
  // The command line settings and the log outlive a single call, so they are released here, in
  // reverse order of their start.
  upnp_ini_file_release();
  upnp_log_exit();
}

TEST_F(KeystoreTest, TheKeyFileReplacesTheBuiltInKeysOneByOne) {
  struct Case {
    int line;
    std::string file;
    int taken;
    std::string string_key, account_key, suffix, fragment2, passphrase;
  };
  // The second case mixes comments, both kinds of line end, an empty line, spaces inside a value
  // and a last line without an end, and all seven keys are taken. In the third only
  // objectkeyfragment1 counts, which shows that blanks around a name are ignored. The passphrase
  // has nine characters, the other keys eight.
  const Case cases[] = {
      {__LINE__, "", 0, "r47tcwe5", "60392817", "Tq8vN3xZ", "Hs7Dm4Yc", "zV3nR8tKa"},
      {__LINE__,
       "# device keys\r\nstringkey=aaaaaaaa\r\n\r\naccountkey=12345678\nobjectkeysuffix=S u f f!\n"
       "objectkeyfragment1=11111111\nobjectkeyfragment2=22222222\nobjectkeyfragment3=33333333\n"
       "accountpassphrase=ppppppppp",
       7, "aaaaaaaa", "12345678", "S u f f!", "22222222", "ppppppppp"},
      // Values of another length, with other than printable ASCII, unknown
      // names and lines without "=" are refused; the rest is taken.
      {__LINE__,
       "stringkey=short\naccountkey=123456789\nobjectkeysuffix=\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n"
       "objectkeyfragment2=tabs\there\nunknown=12345678\naccountpassphrase\n  objectkeyfragment1 =abcdefgh\n",
       1, "r47tcwe5", "60392817", "Tq8vN3xZ", "Hs7Dm4Yc", "zV3nR8tKa"},
  };
  for (const Case &c : cases) {
    zm_test::ScratchDir keys_dir;
    // The first case writes no file at all, so it covers a folder without a key file.
    if (!c.file.empty()) zm_test::write_file(keys_dir.file(UPNP_ONLINE_KEYS_FILE_NAME), c.file);
    // Nothing resets the keys between cases, yet the third expects built-in values after the
    // second replaced them all. Each load must therefore start again from the built-in keys.
    EXPECT_EQ(upnp_online_keys_load(keys_dir.path().c_str()), c.taken) << "line " << c.line;
    upnp_online_keys keys;
    upnp_online_keys_get(&keys);
    EXPECT_EQ(keys.string_key, c.string_key) << "line " << c.line;
    EXPECT_EQ(keys.account_key, c.account_key) << "line " << c.line;
    EXPECT_EQ(keys.object_key_suffix, c.suffix) << "line " << c.line;
    // The file counts fragments from 1 and the array from 0, so index 1 is objectkeyfragment2.
    EXPECT_EQ(keys.object_key_fragment[1], c.fragment2) << "line " << c.line;
    EXPECT_EQ(keys.account_passphrase, c.passphrase) << "line " << c.line;
  }
}

// The feed plugin reads the keystore the media server writes: both load
// the key file beside their program. A keystore written in one process
// under a changed key file reads back in another that loads the same file,
// and not under the built-in keys.
TEST_F(KeystoreTest, AKeystoreWrittenUnderAChangedKeyFileReadsBackInTheOtherProgram) {
  zm_test::ScratchDir program;
  zm_test::write_file(program.file(UPNP_ONLINE_KEYS_FILE_NAME),
                      "objectkeysuffix=QQQQQQQQ\nobjectkeyfragment1=aaaaaaaa\nobjectkeyfragment2=bbbbbbbb\n"
                      "objectkeyfragment3=cccccccc\n");
  const std::string path = dir_.file("skyloom_keystore.dat");
  const Values written{"U77", "kvs-oem-0011223344AA", "5f5f5f5f5f5f5f5", "<none>", "http://127.0.0.1:9/api",
                       "license"};
  // The child stands for the other program. Keys it loads stay in its own memory, so the parent
  // still has the built-in ones afterwards.
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    upnp_online_keys_load(program.path().c_str());
    int ok = upnp_online_service_update_keystore(path.c_str(), nullptr, written.user_id.c_str(),
                                                 written.user_name.c_str(), written.password.c_str(), nullptr,
                                                 written.base_url.c_str(), written.comment.c_str());
    // A failed check in the child would not reach the parent's test result, so the outcome travels
    // as the exit status.
    _exit(ok == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(server, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The key file has four entries, and all of them must be taken before the values can match.
  EXPECT_EQ(upnp_online_keys_load(program.path().c_str()), 4);
  EXPECT_TRUE(read_values(path, nullptr) == written);
  // Back to the built-in keys, under which the same file must no longer give the user name.
  upnp_online_keys_load(nullptr);
  EXPECT_NE(read_values(path, nullptr).user_name, written.user_name);
}

TEST_F(KeystoreTest, RandomTextsDrawFromTheirAlphabetAndDifferWithinOneSecond) {
  std::set<std::string> seen;
  // Twenty texts are drawn in quick succession, so a generator that depended on the second alone
  // would repeat itself.
  for (int i = 0; i < 20; ++i) {
    std::string text = take(upnp_online_service_random_text());
    ASSERT_EQ(text.size(), UPNP_ONLINE_RANDOM_TEXT_LENGTH);
    EXPECT_EQ(strspn(text.c_str(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.;:?"),
              text.size());
    seen.insert(text);
  }
  // The set drops duplicates, so a size of 20 means that no two texts were equal.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
