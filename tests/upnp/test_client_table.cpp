// The seen-client list: client types of requests, "clients.data", the RPC
// operations and the check of an SSDP alive message against a description
// server on 127.0.0.1. The client profiles and the MAC lookup are small
// fakes installed through the list's hooks, so that each path can be
// reached on purpose.

#include "upnp_client_table.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.h"
#include "loopback_listener.h"
#include "upnp_client_db.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_util.h"

namespace {

using zm_test::ListenerOptions;
using zm_test::LoopbackListener;

// ---- Client profiles: a small table loaded into the real profiles ----

struct Profile {
  int type;
  const char *tags;
};

const Profile k_profiles[] = {
    {2, "HH:SEC_HHP_\nNA:Samsung TV\n"},
    {3, "H2:PLAYSTATION 3\nNA:PS3\nDB:FIX\n"},
    {5, "HH:Xbox\nNA:Xbox 360\nDV:ipodlike\nDB:FIX\n"},
    {8, "HH:Windows-Media-Player\nNA:WMP\nDB:FIXPC\n"},
    {9, "HH:DLNADOC/1.50\nNA:DLNA Generic\nDV:nosuchview\n"},
    {12, "NA:Renderer Model\nDD:<modelName>Renderer Model</modelName>\nH2:H2-of-12\nDV:myview\nDB:FIX\n"},
    {19, "HH:RTPClient\nNA:RTP Box\nDB:FIX\n"},
};

// Loads the table; without the generic DLNA entry (type 9) a sender can
// match nothing at all.
void load_profiles(bool with_dlna_entry = true) {
  std::string text;
  for (int slot = 0; slot < 20; ++slot) {
    text += ">>model " + std::to_string(slot) + "\n";
    for (const Profile &p : k_profiles)
      if (p.type == slot && (slot != 9 || with_dlna_entry)) text += p.tags;
  }
  text += ">>\n";
  ASSERT_EQ(upnp_client_db_load_profiles(text.data(), text.size()), 20);
}

int fake_view_exists(const char *name) {
  return strcmp(name, "ipodlike") == 0 || strcmp(name, "myview") == 0 || strcmp(name, "simpledefault") == 0;
}

const char *fake_tree_view() { return "treeview"; }

// ---- Fake ARP table ----

std::mutex g_mac_mutex;
std::map<std::string, std::string> g_macs;

int fake_mac_lookup(const char *IP, char mac[UPNP_MAC_TEXT_SIZE]) {
  std::lock_guard<std::mutex> lock(g_mac_mutex);
  auto it = g_macs.find(IP);
  if (it == g_macs.end()) return 0;
  snprintf(mac, UPNP_MAC_TEXT_SIZE, "%s", it->second.c_str());
  return 1;
}

void set_mac(const std::string &IP, const std::string &mac) {
  std::lock_guard<std::mutex> lock(g_mac_mutex);
  if (mac.empty())
    g_macs.erase(IP);
  else
    g_macs[IP] = mac;
}

// ---- The description check, counted and held at a gate so that a test
// can keep checks running ----

std::atomic<int> g_description_calls{0};
std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;
bool g_gate_closed = false;

int gated_check_description(const char *url, char **friendly_name, char **H2, char **HH, char **icon_url,
                            char **icon_mime, int *type, int *fix) {
  ++g_description_calls;
  {
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_gate_changed.wait_for(lock, std::chrono::seconds(10), [] { return !g_gate_closed; });
  }
  return upnp_client_db_check_device_description(url, friendly_name, H2, HH, icon_url, icon_mime, type, fix);
}

void close_gate(bool closed) {
  std::lock_guard<std::mutex> lock(g_gate_mutex);
  g_gate_closed = closed;
  g_gate_changed.notify_all();
}

// ---- Fixture files ----

std::string field(const std::string &value) {
  char length[8];
  snprintf(length, sizeof length, "%03zu", value.size());
  return length + value + "\n";
}

// One record in the order of the file: name, MAC, IP, UDN, two patterns,
// icon URL and type, client type, access, fix flag, view.
std::string record(const std::string &name, const std::string &mac, const std::string &ip, int type, int access,
                   int fix, const std::string &view = "", const std::string &udn = "") {
  char number[16];
  std::string out = field(name) + field(mac) + field(ip) + field(udn) + field("HH-" + name) + field("") +
                    field("") + field("");
  snprintf(number, sizeof number, "%03d", type);
  out += field(number);
  snprintf(number, sizeof number, "%01d", access);
  out += field(number);
  snprintf(number, sizeof number, "%03d", fix);
  out += field(number);
  return out + field(view);
}

std::string mac_of(int i) {
  char mac[32];
  snprintf(mac, sizeof mac, "00:11:22:33:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return mac;
}

std::string records(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += record("client" + std::to_string(i), mac_of(i), "10.0.1." + std::to_string(i % 250), 3, 1, 1);
  return out;
}

std::string text_of(upnp_string *s) {
  std::string out = s && s->data ? s->data : "";
  upnp_string_free(s);
  return out;
}

class ClientTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    char program[] = "test";
    char option[] = "-appdata";
    std::string dir = scratch_.path();
    char *argv[] = {program, option, &dir[0], nullptr};
    upnp_ini_file_init_DATA_Dir(3, argv);
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, "1");
    upnp_client_table_hooks hooks = {};
    hooks.view_exists = fake_view_exists;
    hooks.tree_view_name = fake_tree_view;
    hooks.mac_lookup = fake_mac_lookup;
    hooks.check_description = gated_check_description;
    upnp_client_table_set_hooks(&hooks);
    load_profiles();
    {
      std::lock_guard<std::mutex> lock(g_mac_mutex);
      g_macs.clear();
    }
    g_description_calls = 0;
    close_gate(false);
    reset_clients();
  }

  void TearDown() override {
    close_gate(false);
    wait_for_checks();
    upnp_client_db_release_seen_clients();
    upnp_client_table_set_hooks(nullptr);
    upnp_client_db_release_profiles();
  }

  static void wait_for_checks() {
    for (int i = 0; i < 1000 && upnp_client_table_running_checks() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(upnp_client_table_running_checks(), 0);
  }

  std::string data_file() const { return scratch_.file("clients.data"); }

  // What the client profiles' start-up does with the lists.
  static void restart() {
    upnp_client_db_release_seen_clients();
    client_table_read();
  }

  // Writes the fixture file and loads it as at start-up.
  void start_with(const std::string &content) {
    zm_test::write_file(data_file(), content);
    restart();
  }

  static std::string list() { return text_of(upnp_get_connected_client_list()); }

  zm_test::ScratchDir scratch_;
};

// ---- clients.data ----

TEST_F(ClientTableTest, FileWithAHundredRecordsIsLoaded) {
  start_with(records(100));
  EXPECT_EQ(upnp_client_table_count(), 100);
  // The list is newest first: the file's last record heads it.
  EXPECT_EQ(list().compare(0, 2 + 18, "3\n" + mac_of(99) + "\n"), 0);
  EXPECT_TRUE(zm_test::exists(data_file()));
}

TEST_F(ClientTableTest, FileWithMoreThanAHundredRecordsKeepsTheFirstHundred) {
  const std::string content = records(101);
  start_with(content);
  EXPECT_EQ(upnp_client_table_count(), 100);
  const std::string printed = list();
  EXPECT_NE(printed.find("client99\n"), std::string::npos);
  EXPECT_EQ(printed.find("client100\n"), std::string::npos);
  // Nothing is deleted on the way: the clients the file holds stay stored.
  EXPECT_EQ(zm_test::read_file(data_file()), content);
}

TEST_F(ClientTableTest, DamagedFileKeepsTheCompleteRecordsBeforeTheDamage) {
  const std::string good = records(2);
  struct Case {
    int line;
    std::string content;
    int expected;
  } cases[] = {
      {__LINE__, "", 0},
      {__LINE__, good + record("cut", mac_of(7), "", 1, 1, 1).substr(0, 40), 2},
      {__LINE__, good + "0x5abcde\n", 2},
      {__LINE__, good + "005abcdeX", 2},
      {__LINE__, good + "999short", 2},
      {__LINE__, std::string("\0\0\0", 3) + good, 0},
  };
  for (const Case &c : cases) {
    start_with(c.content);
    EXPECT_EQ(upnp_client_table_count(), c.expected) << "line " << c.line;
  }
  unlink(data_file().c_str());
  restart();
  EXPECT_EQ(upnp_client_table_count(), 0);
}

TEST_F(ClientTableTest, WrittenRecordsHaveTheFileFormat) {
  upnp_string_free(upnp_client_add("00:11:22:33:44:55", 5, 1, nullptr));
  const std::string content = zm_test::read_file(data_file());
  EXPECT_EQ(content, field("Xbox 360") + field("00:11:22:33:44:55") + field("") + field("") + field("Xbox") +
                         field("") + field("") + field("") + "003005\n0011\n003001\n000\n");
  // What was written reads back as the same client.
  const std::string before = list();
  restart();
  EXPECT_EQ(list(), before);
}

TEST_F(ClientTableTest, OnlyClientsWithSomethingToRememberAreStored) {
  set_mac("10.0.0.2", "aa:00:00:00:00:02");
  set_mac("10.0.0.3", "aa:00:00:00:00:03");
  set_mac("10.0.0.4", "aa:00:00:00:00:04");
  // Type found anew on every request: nothing to store.
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.2", "User-Agent: SEC_HHP_TV\r\n"), 2);
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.3", "User-Agent: unknown\r\n"), 9);
  // Fixed by its profile, with a view of its own: stored.
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.4", "User-Agent: Xbox/2.0\r\n"), 5);
  EXPECT_EQ(upnp_client_table_count(), 3);
  restart();
  EXPECT_EQ(upnp_client_table_count(), 1);
  EXPECT_NE(list().find("aa:00:00:00:00:04\n10.0.0.4\n\n1\nXbox 360\n\n\nipodlike\n"), std::string::npos) << list();

  // A view other than the simple default is reason enough to store a client.
  upnp_string_free(upnp_client_add("aa:00:00:00:00:04", 5, 1, "simpledefault"));
  restart();
  EXPECT_NE(list().find("\nsimpledefault\n"), std::string::npos);
}

TEST_F(ClientTableTest, WriteReplacesTheFileOnlyWhenComplete) {
  start_with(records(3));
  const std::string before = zm_test::read_file(data_file());
  // A directory where the new file would be made: writing fails, the old
  // file stays as it was.
  ASSERT_EQ(mkdir(scratch_.file("clients.data.new").c_str(), 0700), 0);
  EXPECT_EQ(client_table_write(), 0);
  EXPECT_EQ(zm_test::read_file(data_file()), before);
  rmdir(scratch_.file("clients.data.new").c_str());
  EXPECT_EQ(client_table_write(), 1);
}

// ---- Client type of a request ----

TEST_F(ClientTableTest, LoopbackSenderGetsTheHeaderTypeAndIsNotRemembered) {
  EXPECT_EQ(upnp_client_db_add_by_ip("127.0.0.1", "User-Agent: SEC_HHP_TV\r\n"), 2);
  EXPECT_EQ(upnp_client_db_add_by_ip("127.0.0.1", "User-Agent: nothing known\r\n"), 1);
  EXPECT_EQ(upnp_client_db_add_by_ip("127.0.0.1", ""), 0);
  EXPECT_EQ(upnp_client_db_add_by_ip(nullptr, "x"), 0);
  EXPECT_EQ(upnp_client_table_count(), 0);
}

TEST_F(ClientTableTest, NewSenderIsIdentifiedOnceAndRemembered) {
  set_mac("10.0.0.7", "aa:00:00:00:00:07");
  // No profile matches the header, but the DLNA fallback does.
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.7", "User-Agent: Whatever DLNADOC/1.50\r\n"), 9);
  ASSERT_EQ(upnp_client_table_count(), 1);
  // The DV: view of the profile is not taken when no such view exists.
  EXPECT_NE(list().find("DLNA Generic\n\n\ntreeview\n"), std::string::npos) << list();
  // A fix-0 client follows its header: another entry changes its type.
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.7", "User-Agent: SEC_HHP_ DLNADOC/1.50\r\n"), 9);
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.7", "User-Agent: SEC_HHP_X\r\n"), 2);
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.7", "User-Agent: none\r\n"), 2);
  EXPECT_EQ(upnp_client_table_count(), 1);

  // Nothing matches at all, not even the DLNA fallback: type 1.
  load_profiles(false);
  set_mac("10.0.0.8", "aa:00:00:00:00:08");
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.8", "User-Agent: none\r\n"), 1);
}

// Every new address of the network adds a client; the list is bounded as
// its file is, the oldest clients that are not fixed making room, so that a
// flood of senders neither grows it without end nor pushes out the clients
// the owner fixed.
TEST_F(ClientTableTest, ManyClientsLeaveTheListAtItsBound) {
  upnp_string_free(upnp_client_add("aa:00:00:00:00:01", 3, 1, nullptr));
  upnp_string_free(upnp_client_add("aa:00:00:00:00:02", 5, 0, nullptr));
  for (int i = 0; i < 10000; ++i) {
    std::string ip = "10." + std::to_string(i / 65536 + 1) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    set_mac(ip, mac_of(i));
    EXPECT_EQ(upnp_client_db_add_by_ip(ip.c_str(), "User-Agent: SEC_HHP_TV\r\n"), 2) << i;
    set_mac(ip, "");
  }
  EXPECT_EQ(upnp_client_table_count(), UPNP_CLIENT_MAX_CLIENTS);
  const std::string all = list();
  EXPECT_NE(all.find("aa:00:00:00:00:01"), std::string::npos);
  EXPECT_NE(all.find("aa:00:00:00:00:02"), std::string::npos);
  EXPECT_NE(all.find(mac_of(9999)), std::string::npos) << "the newest is kept";
  EXPECT_EQ(all.find(mac_of(0) + "\n"), std::string::npos) << "the oldest is gone";
}

TEST_F(ClientTableTest, ListOfFixedClientsOnlyRemembersNoNewSender) {
  for (int i = 0; i < UPNP_CLIENT_MAX_CLIENTS; ++i)
    upnp_string_free(upnp_client_add(mac_of(i).c_str(), 3, 1, nullptr));
  ASSERT_EQ(upnp_client_table_count(), UPNP_CLIENT_MAX_CLIENTS);
  set_mac("10.0.0.9", "aa:00:00:00:00:09");
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.9", "User-Agent: SEC_HHP_TV\r\n"), 2);
  EXPECT_EQ(text_of(upnp_client_add("aa:00:00:00:00:0a", 3, 1, nullptr)), "client list full");
  EXPECT_EQ(upnp_client_table_count(), UPNP_CLIENT_MAX_CLIENTS);
  EXPECT_EQ(list().find("aa:00:00:00:00:09"), std::string::npos);
}

TEST_F(ClientTableTest, FixedClientsKeepTheirType) {
  // Fixed through the RPC interface, then seen with a header of another
  // fixed profile: the stored type wins.
  set_mac("10.0.0.3", "aa:00:00:00:00:03");
  upnp_string_free(upnp_client_add("AA:00:00:00:00:03", 3, 1, nullptr));
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.3", "User-Agent: Xbox\r\n"), 3);
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.3", "User-Agent: Xbox\r\n"), 3);

  // Fix flag 2: a single client keeps its type when its patterns are gone.
  set_mac("10.0.0.4", "aa:00:00:00:00:04");
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.4", "User-Agent: Windows-Media-Player/12\r\n"), 8);
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.4", "User-Agent: something else\r\n"), 8);
  EXPECT_EQ(upnp_client_table_count(), 2);
}

TEST_F(ClientTableTest, StoredClientIsFoundByItsMacAtANewAddress) {
  start_with(record("Stored", "aa:00:00:00:00:05", "10.0.0.5", 7, 1, 1));
  set_mac("10.0.0.9", "aa:00:00:00:00:05");
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.9", "User-Agent: SEC_HHP_\r\n"), 7);
  EXPECT_EQ(upnp_client_table_count(), 1);
  // The new address is stored at once.
  EXPECT_NE(zm_test::read_file(data_file()).find(field("10.0.0.9")), std::string::npos);
  restart();
  EXPECT_NE(list().find("aa:00:00:00:00:05\n10.0.0.9\n"), std::string::npos);
}

TEST_F(ClientTableTest, ChangedMacAtAStoredAddressIsANewClient) {
  start_with(record("Stored", "aa:00:00:00:00:05", "10.0.0.5", 7, 0, 1));
  // Another device now holds the address: it does not inherit the stored
  // client's type or its access.
  set_mac("10.0.0.5", "bb:00:00:00:00:05");
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.5", "User-Agent: SEC_HHP_\r\n"), 2);
  EXPECT_EQ(upnp_client_table_count(), 2);
  EXPECT_EQ(upnp_client_db_access_allowed("10.0.0.5"), 1);
  EXPECT_EQ(upnp_client_db_add_by_ip("10.0.0.5", "User-Agent: SEC_HHP_\r\n"), 2);
  EXPECT_EQ(upnp_client_table_count(), 2);
}

TEST_F(ClientTableTest, DisabledClientIsRefusedUntilEnabled) {
  start_with(record("Off", "aa:00:00:00:00:06", "10.0.0.6", 3, 0, 1, "", "uuid:off-1"));
  EXPECT_EQ(upnp_client_db_access_allowed("10.0.0.6"), 0);
  EXPECT_EQ(upnp_client_db_access_allowed("10.0.0.99"), 1);
  EXPECT_EQ(upnp_client_db_access_allowed(nullptr), 1);
  upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, "0");
  EXPECT_EQ(upnp_client_db_access_allowed("10.0.0.99"), 0);

  struct Case {
    int line;
    upnp_string *(*enable)(const char *, int32_t);
    const char *key;
    int32_t access;
    bool changes;
  } cases[] = {
      {__LINE__, upnp_client_enable_by_ip, "10.0.0.6", 1, true},
      {__LINE__, upnp_client_enable_by_ip, "10.0.0.6", 1, false},
      {__LINE__, upnp_client_enable_by_mac, "AA:00:00:00:00:06", 0, true},
      {__LINE__, upnp_client_enable_by_udn, "uuid:off-1", 1, true},
      {__LINE__, upnp_client_enable_by_friendlyname, "Off", 0, true},
      {__LINE__, upnp_client_enable_by_friendlyname, "off", 1, false},
      {__LINE__, upnp_client_enable_by_ip, nullptr, 1, false},
  };
  for (const Case &c : cases) {
    std::string printed = text_of(c.enable(c.key, c.access));
    EXPECT_EQ(!printed.empty(), c.changes) << "line " << c.line;
    if (c.changes) {
      EXPECT_EQ(upnp_client_db_access_allowed("10.0.0.6"), c.access) << "line " << c.line;
      // The change survives a restart.
      restart();
      EXPECT_EQ(upnp_client_db_access_allowed("10.0.0.6"), c.access) << "line " << c.line;
    }
  }
}

TEST_F(ClientTableTest, NewClientWithoutMemoryIsNotCreated) {
  set_mac("10.0.0.7", "aa:00:00:00:00:07");
  upnp_mem_fail_after(0);
  const int type = upnp_client_db_add_by_ip("10.0.0.7", "User-Agent: Xbox\r\n");
  upnp_mem_fail_after(-1);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(upnp_client_table_count(), 0);
}

// ---- RPC operations and queries ----

TEST_F(ClientTableTest, AddChangesAndDeletesByMac) {
  EXPECT_EQ(text_of(upnp_client_add("00:11:22:33:44", 5, 1, nullptr)), "invalid MAC address");
  EXPECT_EQ(text_of(upnp_client_add("00-11-22-33-44-55", 5, 1, nullptr)), "invalid MAC address");
  EXPECT_EQ(text_of(upnp_client_add(nullptr, 5, 1, nullptr)), "invalid MAC address");

  EXPECT_EQ(text_of(upnp_client_add("00:11:22:33:44:55", 5, 1, nullptr)),
            "5\n00:11:22:33:44:55\n\n\n1\nXbox 360\n\n\ntreeview\n##########\n");
  // A new type takes that type's name, patterns and view.
  EXPECT_EQ(text_of(upnp_client_add("00:11:22:33:44:55", 12, 0, nullptr)),
            "12\n00:11:22:33:44:55\n\n\n0\nRenderer Model\n\n\nmyview\n##########\n");
  // Same type: the view given is taken; the tree view clears it.
  EXPECT_NE(text_of(upnp_client_add("00:11:22:33:44:55", 12, 0, "ipodlike")).find("\nipodlike\n"),
            std::string::npos);
  EXPECT_NE(text_of(upnp_client_add("00:11:22:33:44:55", 12, 0, "treeview")).find("\ntreeview\n"),
            std::string::npos);
  EXPECT_EQ(upnp_client_table_count(), 1);
  restart();
  EXPECT_EQ(upnp_client_table_count(), 1);

  // Deleting an unknown MAC leaves the file alone.
  unlink(data_file().c_str());
  EXPECT_EQ(text_of(upnp_client_delete("00:11:22:33:44:66")), "not found!");
  EXPECT_FALSE(zm_test::exists(data_file()));
  EXPECT_EQ(upnp_client_delete(nullptr), nullptr);
  EXPECT_EQ(text_of(upnp_client_delete("00:11:22:33:44:55")), "deleted!");
  EXPECT_EQ(upnp_client_table_count(), 0);
  EXPECT_TRUE(zm_test::exists(data_file()));
}

TEST_F(ClientTableTest, QueriesOverTheList) {
  EXPECT_EQ(upnp_get_connected_client_list(), nullptr);
  EXPECT_EQ(upnp_client_db_have_netgear_rtp_client(), 0);
  upnp_string_free(upnp_client_add("00:11:22:33:44:01", 19, 1, nullptr));
  // A new client gets no view; the same type with a view given takes it.
  upnp_string_free(upnp_client_add("00:11:22:33:44:02", 5, 1, "myview"));
  EXPECT_EQ(upnp_client_db_seen_client_view(5), nullptr);
  upnp_string_free(upnp_client_add("00:11:22:33:44:02", 5, 1, "myview"));
  EXPECT_EQ(upnp_client_db_have_netgear_rtp_client(), 1);

  char *name = upnp_client_get_friendlyname(19);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "RTP Box");
  upnp_free_impl(name);
  EXPECT_EQ(upnp_client_get_friendlyname(4), nullptr);

  char *view = upnp_client_db_seen_client_view(5);
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "myview");
  upnp_free_impl(view);
  EXPECT_EQ(upnp_client_db_seen_client_view(19), nullptr);

  const std::string printed = list();
  EXPECT_EQ(printed.compare(0, 2, "5\n"), 0);  // newest first
  EXPECT_NE(printed.find("##########\n19\n"), std::string::npos);

  reset_clients();
  EXPECT_EQ(upnp_client_table_count(), 0);
  EXPECT_FALSE(zm_test::exists(data_file()));
}

// ---- The check of an SSDP alive message ----

std::string description_reply(const std::string &model) {
  std::string body =
      "<?xml version=\"1.0\"?><root><device><friendlyName>Living Room</friendlyName><modelName>" + model +
      "</modelName><iconList><icon><mimetype>image/png</mimetype><url>/icon.png</url></icon></iconList>"
      "</device></root>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string alive(const std::string &location, const std::string &udn) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
         "\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\nUSN: " + udn +
         "::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

class ClientCheckTest : public ClientTableTest {
 protected:
  void check(const std::string &message, const char *sender = "127.0.0.1") {
    EXPECT_EQ(upnp_client_db_add_by_ssdp_alive(message.c_str(), sender), 1);
    wait_for_checks();
  }
};

TEST_F(ClientCheckTest, RendererIsIdentifiedFromItsDescriptionOnce) {
  ListenerOptions options;
  options.reply = description_reply("Renderer Model");
  LoopbackListener server(options);
  set_mac("127.0.0.1", "cc:00:00:00:00:01");
  const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/desc.xml";
  check(alive(location, "uuid:4d696e69-444c-164e-9d41-001122334455"));
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_EQ(server.requests()[0].request_line(), "GET /desc.xml HTTP/1.1");
  EXPECT_EQ(list(),
            "12\ncc:00:00:00:00:01\n127.0.0.1\nuuid:4d696e69-444c-164e-9d41-001122334455\n1\nLiving Room\n"
            "/icon.png\nimage/png\nmyview\n##########\n");
  // The same device announcing itself again is not checked again.
  check(alive(location, "uuid:4d696e69-444c-164e-9d41-001122334455"));
  EXPECT_EQ(g_description_calls.load(), 1);
  EXPECT_EQ(server.count(), 1u);

  // Fixed by the matching entry, so it is stored.
  restart();
  EXPECT_EQ(upnp_client_table_count(), 1);
}

TEST_F(ClientCheckTest, DescriptionIsFetchedOnlyFromTheSender) {
  ListenerOptions options;
  options.reply = description_reply("Renderer Model");
  LoopbackListener server(options);
  set_mac("127.0.0.1", "cc:00:00:00:00:01");
  set_mac("127.0.0.2", "cc:00:00:00:00:02");
  const std::string port = std::to_string(server.port());
  struct Case {
    int line;
    std::string location;
    const char *sender;
  } cases[] = {
      {__LINE__, "http://127.0.0.2:" + port + "/desc.xml", "127.0.0.1"},
      {__LINE__, "http://127.0.0.1:" + port + "/desc.xml", "127.0.0.2"},
      {__LINE__, "http://127.0.0.1:" + port + "@127.0.0.2/desc.xml", "127.0.0.1"},
      {__LINE__, "http://127.0.0.1.nip.example:" + port + "/desc.xml", "127.0.0.1"},
      {__LINE__, "http://127.0.0.10:" + port + "/desc.xml", "127.0.0.1"},
      {__LINE__, "http://127.0.0.1:" + port, "127.0.0.1"},
      {__LINE__, "http://127.0.0.1:99999/desc.xml", "127.0.0.1"},
      {__LINE__, "http://127.0.0.1:" + port + "/desc.xml", "not-an-address"},
  };
  int n = 0;
  for (const Case &c : cases) {
    check(alive(c.location, "uuid:00000000-0000-0000-0000-00000000000" + std::to_string(n++)), c.sender);
    EXPECT_EQ(g_description_calls.load(), 0) << "line " << c.line;
  }
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(upnp_client_table_count(), 0);
}

TEST_F(ClientCheckTest, MessagesThatAreNotChecked) {
  set_mac("127.0.0.1", "cc:00:00:00:00:01");
  const std::string location = "http://127.0.0.1:" + std::to_string(zm_test::closed_loopback_port()) + "/d.xml";
  check("NOTIFY * HTTP/1.1\r\nUSN: uuid:aaaaaaaa-0000-0000-0000-000000000001\r\n\r\n");  // no URL
  check("NOTIFY * HTTP/1.1\r\nLOCATION: " + location + "\r\n\r\n");                       // no USN
  check(alive(location, "uuid:RemoteUI-Client-Embedded-Device-0001"));
  EXPECT_EQ(upnp_client_table_udn_count(), 0);
  EXPECT_EQ(upnp_client_db_add_by_ssdp_alive(nullptr, "127.0.0.1"), 0);
  EXPECT_EQ(upnp_client_db_add_by_ssdp_alive("x", nullptr), 0);
}

TEST_F(ClientCheckTest, UnreachableDeviceIsRememberedDeviceWithoutMacIsNot) {
  const std::string location = "http://127.0.0.1:" + std::to_string(zm_test::closed_loopback_port()) + "/d.xml";
  const std::string message = alive(location, "uuid:bbbbbbbb-0000-0000-0000-000000000001");
  // Without a MAC the device is checked again at its next announcement.
  check(message);
  EXPECT_EQ(upnp_client_table_udn_count(), 0);
  // With one, it is remembered even though nothing answers, and the
  // description is never asked for.
  set_mac("127.0.0.1", "cc:00:00:00:00:01");
  check(message);
  EXPECT_EQ(upnp_client_table_udn_count(), 1);
  EXPECT_EQ(g_description_calls.load(), 0);
}

TEST_F(ClientCheckTest, ConcurrentChecksAreBounded) {
  LoopbackListener server;  // accepts the reachability connects
  set_mac("127.0.0.1", "cc:00:00:00:00:01");
  const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/d.xml";
  close_gate(true);
  int started = 0;
  for (int i = 0; i < UPNP_CLIENT_MAX_CHECKS + 3; ++i) {
    const std::string message = alive(location, "uuid:cccccccc-0000-0000-0000-00000000000" + std::to_string(i));
    started += upnp_client_db_add_by_ssdp_alive(message.c_str(), "127.0.0.1");
  }
  EXPECT_EQ(started, UPNP_CLIENT_MAX_CHECKS);
  EXPECT_EQ(upnp_client_table_running_checks(), UPNP_CLIENT_MAX_CHECKS);
  close_gate(false);
  wait_for_checks();
  EXPECT_EQ(g_description_calls.load(), UPNP_CLIENT_MAX_CHECKS);
}

TEST_F(ClientCheckTest, KnownUdnListIsBounded) {
  ListenerOptions options;
  options.reply = description_reply("Unknown Model");
  LoopbackListener server(options);
  set_mac("127.0.0.1", "cc:00:00:00:00:01");
  const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/d.xml";
  auto udn = [](int i) {
    char text[64];
    snprintf(text, sizeof text, "uuid:dddddddd-0000-0000-0000-%012d", i);
    return std::string(text);
  };
  const int total = UPNP_CLIENT_MAX_UDNS + 20;
  for (int i = 0; i < total; ++i) check(alive(location, udn(i)));
  EXPECT_EQ(upnp_client_table_udn_count(), UPNP_CLIENT_MAX_UDNS);
  EXPECT_EQ(g_description_calls.load(), total);
  // The newest is still known; the oldest was forgotten and is checked
  // again.
  check(alive(location, udn(total - 1)));
  EXPECT_EQ(g_description_calls.load(), total);
  check(alive(location, udn(0)));
  EXPECT_EQ(g_description_calls.load(), total + 1);
  EXPECT_EQ(upnp_client_table_udn_count(), UPNP_CLIENT_MAX_UDNS);
  // An unknown model makes no client.
  EXPECT_EQ(upnp_client_table_count(), 0);
}

}  // namespace
