// The account thread of the media server program, in a network namespace
// of its own whose interface carries the MAC 00:11:22:33:44:aa, against the
// stand-in of the online service on the namespace's loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db_object.h"
#include "mediaserver_test_support.h"
#include "skyloom_standin.h"
#include "upnp_mem.h"
#include "upnp_online_keystore.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

// The name is "kvs-oem-" followed by the twelve digits of the interface's MAC in upper case
// without colons. The first test gives zmk0 the address 00:11:22:33:44:aa and then expects this
// name in addUser and in the keystore comment, so the two have to change together.
const char k_name[] = "kvs-oem-0011223344AA";

// The program folder of the server (-homedir): its resources, the initial
// keystore of the service user and a key file with its own account key.
struct ProgramFolder {
  // The order matters: the key file is written before upnp_online_keys_load reads the folder, and
  // the passphrase for the initial keystore comes from the keys just loaded. The load also changes
  // the keys of the test process itself, which is why both tests finish with
  // upnp_online_keys_load(nullptr).
  explicit ProgramFolder(const std::string &base_url) {
    symlink(ZM_RESOURCE_DIR, dir.file("resources").c_str());
    symlink(ZM_RESOURCE_DIR "/cgi-bin", dir.file("cgi-bin").c_str());
    zm_test::write_file(dir.file(UPNP_ONLINE_KEYS_FILE_NAME), "# this device's keys\naccountkey=11223344\n");
    upnp_online_keys_load(dir.path().c_str());
    upnp_online_keys keys;
    upnp_online_keys_get(&keys);
    ok = upnp_online_service_update_keystore(dir.file(UPNP_ONLINE_INITIAL_KEYSTORE_NAME).c_str(),
                                             keys.account_passphrase, nullptr, "service", "service-secret", nullptr,
                                             base_url.c_str(), "Initial") == 1;
  }
  zm_test::ScratchDir dir;
  bool ok;
};

std::string server_log(const std::string &path) { return zm_test::read_file(path); }

// Waits up to seconds for the log to hold text.
bool wait_for_log(const std::string &path, const std::string &text, int seconds) {
  // Twenty polls of 50 ms make one second, so a wait of 30 seconds reads the log up to 600 times.
  // Each poll searches the whole file, so a text written before the call counts as well.
  for (int i = 0; i < seconds * 20; ++i) {
    if (zm_test::read_file(path).find(text) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

// A file that is missing gives 0, so a comparison with 0600 fails for it too. The mask keeps the
// set-id and sticky bits beside the permissions, so a stray one of these shows up as a difference.
unsigned file_mode(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(OnlineAccount, TheServerMakesItsAccountOnceAndKeepsItsCredentials) {
  auto body = []() -> std::string {
    zm_test::Checks checks;
    // Making the veth pair is also the probe for the rights and the kernel support the test needs:
    // if it fails, the test is skipped, not failed.
    if (!zm_test::have_program("ip") ||
        !zm_test::run_program({"ip", "link", "add", "zmk0", "type", "veth", "peer", "name", "zmk1"})) {
      checks.skip("iproute2 or veth interfaces are missing");
      return checks.result();
    }
    // The address has to be in place before the server starts, since the account name is made from
    // it.
    checks.expect(zm_test::run_program({"ip", "link", "set", "zmk0", "address", "00:11:22:33:44:aa"}), __LINE__,
                  "MAC");
    checks.expect(zm_test::run_program({"ip", "addr", "add", "10.57.0.1/24", "dev", "zmk0"}), __LINE__, "address");
    checks.expect(zm_test::run_program({"ip", "link", "set", "zmk0", "up"}), __LINE__, "up");
    // A veth end has a carrier only while its peer is up too, so both ends are raised.
    checks.expect(zm_test::run_program({"ip", "link", "set", "zmk1", "up"}), __LINE__, "peer up");
    upnp_mem_init();
    zm_test::SkyloomStandin standin;
    standin.set_service_user("service", "service-secret");
    standin.set_account_key("11223344");
    ProgramFolder program(standin.base());
    checks.expect(program.ok, __LINE__, "initial keystore");
    // The server's data lives apart from its program folder. Both starts use the same folder, so
    // the second one meets the keystore that the first one left.
    zm_test::ScratchDir data;
    const std::string keystore = data.file(UPNP_ONLINE_KEYSTORE_NAME);
    const std::string out = data.file("out.txt");
    const std::vector<std::string> args = {"-homedir", program.dir.path(), "-appdata", data.path(), "stdout",
                                           "-v", "9", "-nossdp"};

    pid_t server = zm_test::start_server(args, out);
    // The log line is awaited before the server is stopped, because the account is made by a
    // thread while the server runs and an earlier signal could cut it short.
    checks.expect(wait_for_log(out, "Account created, credentials added to: " + keystore, 30), __LINE__,
                  "account created: " + server_log(out).substr(0, 3000));
    kill(server, SIGTERM);
    checks.expect(zm_test::wait_status(server, 20) == SIGTERM, __LINE__, "stop");

    // activeUser (404 for the unknown account), then addUser as the
    // service user with the enciphered name, password and MAC.
    std::vector<std::string> authenticated;
    // Requests without an Authorization header are left out of the count, so what remains is two
    // activeUser requests and one addUser, three in all.
    for (const auto &r : standin.requests())
      if (r.has_header("Authorization")) authenticated.push_back(r.request_line());
    // The digest client asks a second time, with a fresh challenge, before
    // it takes the 404 as the answer.
    checks.expect(authenticated.size() == 3 && authenticated[0].rfind("GET /rest/user/activeUser ", 0) == 0 &&
                      authenticated[1].rfind("GET /rest/user/activeUser ", 0) == 0 &&
                      authenticated[2].rfind("GET /rest/euser/addUser?user_name=", 0) == 0,
                  __LINE__, "requests: " + std::to_string(authenticated.size()));
    std::vector<zm_test::SkyloomStandin::AddedUser> added = standin.added();
    // The password depends on the account name alone, so the test can compute it and compare. It
    // is freed only after the search of the log further down.
    char *expected_password = auth_create_seed_based_password(k_name);
    checks.expect(added.size() == 1 && added[0].user_name == k_name && added[0].mac == "0011223344AA" &&
                      added[0].password == expected_password,
                  __LINE__, "addUser parameters");

    // 134 and 135 enciphered, 139 in the clear; the file only for its owner.
    std::string text = zm_test::read_file(keystore);
    // The keystore is parsed as a plain object here, without deciphering, so the checks see the
    // values as they lie on disk. They are read before stored is released.
    db_object *stored = upnp_database_object_create_from_data(text.data(), text.size());
    const char *name = db_object_get_prop(stored, DB_PROP_QH_ONLINE_SERVICE_USER_NAME);
    const char *password = db_object_get_prop(stored, DB_PROP_QH_ONLINE_SERVICE_PASSWORD);
    const char *comment = db_object_get_prop(stored, DB_PROP_QH_ONLINE_SERVICE_COMMENT);
    // Two hexadecimal digits stand for one byte: the 20 characters of the name take 24 bytes
    // enciphered and so 48 digits, and the password takes 16 bytes and so 32 digits.
    checks.expect(name && strlen(name) == 48 && strspn(name, "0123456789abcdef") == 48, __LINE__, "134 enciphered");
    checks.expect(password && strlen(password) == 32 && strspn(password, "0123456789abcdef") == 32, __LINE__,
                  "135 enciphered");
    checks.expect(comment && std::string(comment) == std::string("Initial: Credentials for license ") + k_name,
                  __LINE__, std::string("comment: ") + (comment ? comment : "none"));
    db_object_release(stored);
    char *user_id = nullptr;
    // The path goes in as a heap copy that is not freed here, while the user id comes back as a
    // string that the test has to free.
    upnp_online_service_get_keystore_property(upnp_strdup_impl(keystore.c_str()), DB_PROP_QH_ONLINE_SERVICE_USER_ID,
                                              &user_id);
    checks.expect(user_id && std::string(user_id) == "U1001", __LINE__, "user id");
    if (user_id) upnp_free_impl(user_id);
    checks.expect(file_mode(keystore) == 0600, __LINE__, "keystore mode");
    checks.expect(!zm_test::exists(keystore + "_tmp"), __LINE__, "temporary keystore moved");
    std::string log = server_log(out);
    // The password is searched for in the clear, and the next check makes sure that the addUser
    // request was logged at all, with its query left out.
    checks.expect(log.find(expected_password) == std::string::npos, __LINE__, "password in the log");
    checks.expect(log.find("addUser?<query not logged>") != std::string::npos, __LINE__, "addUser logged bare");
    upnp_free_impl(expected_password);

    // The next start finds the account in the keystore and asks nothing;
    // it keeps a copy of the keystore it found.
    size_t before = standin.requests().size();
    server = zm_test::start_server(args, out);
    checks.expect(wait_for_log(out, "the keystore " + keystore + " holds the account", 30), __LINE__,
                  "second start: " + server_log(out).substr(0, 3000));
    kill(server, SIGTERM);
    zm_test::wait_status(server, 20);
    checks.expect(standin.requests().size() == before, __LINE__, "the second start sent requests");
    // text was read after the first start, so equality shows that the copy holds the keystore byte
    // for byte, and it has to be as private as the original.
    checks.expect(zm_test::read_file(keystore + "_default") == text && file_mode(keystore + "_default") == 0600,
                  __LINE__, "backup of the keystore");
    upnp_online_keys_load(nullptr);
    return checks.result();
  };
  ZM_RUN_IN_NETNS(body);
}

// No veth pair is added here, so the new namespace has only its loopback interface and there is no
// MAC to make an account name from.
TEST(OnlineAccount, ADeviceWithoutAMacMakesNoAccount) {
  auto body = []() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    zm_test::SkyloomStandin standin;
    standin.set_service_user("service", "service-secret");
    ProgramFolder program(standin.base());
    zm_test::ScratchDir data;
    const std::string out = data.file("out.txt");
    pid_t server = zm_test::start_server(
        {"-homedir", program.dir.path(), "-appdata", data.path(), "stdout", "-v", "1", "-nossdp"}, out);
    checks.expect(wait_for_log(out, "Error creating skyloom user name", 30), __LINE__,
                  "log: " + server_log(out).substr(0, 3000));
    kill(server, SIGTERM);
    zm_test::wait_status(server, 20);
    // The server has ended by now, so neither a request nor a keystore can still turn up after
    // these two checks.
    checks.expect(standin.requests().empty(), __LINE__, "requests were sent");
    checks.expect(!zm_test::exists(data.file(UPNP_ONLINE_KEYSTORE_NAME)), __LINE__, "a keystore was made");
    upnp_online_keys_load(nullptr);
    return checks.result();
  };
  ZM_RUN_IN_NETNS(body);
}

}  // namespace
