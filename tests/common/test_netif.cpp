/*
 * Tests the network helpers from pure text functions up to threads and real sockets. The
 * identifier, protocol-info and ARP line tests are tables of inputs with expected results. The ARP
 * lookups then run against a scratch table and a fake ping, and the interface tests run in a
 * network namespace with interfaces made for them. The socket time-out tests use loopback
 * connections and a background release thread. Settings, lock and running state reach the library
 * through hooks backed by the globals below, so a test that changes these must put them back or
 * set them afresh.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_socket.h"
#include "upnp_socket_timeout.h"
#include "upnp_thread.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

// Settings the hooks hand out; tests change them.
std::string g_setting_ip;
std::string g_setting_friendlyname;

// An empty global counts as a setting that is absent, so clearing the string withdraws it, and out
// stays unwritten. A value too long for size is cut by snprintf and still reported as found.
bool test_setting(const char *key, char *out, size_t size) {
  const std::string *value = nullptr;
  if (strcmp(key, "ip") == 0) value = &g_setting_ip;
  if (strcmp(key, "friendlyname") == 0) value = &g_setting_friendlyname;
  if (!value || value->empty()) return false;
  snprintf(out, size, "%s", value->c_str());
  return true;
}

// Set up by the Watchdog fixture. The flag below guards it: while that is false, test_lock does
// not touch the critical section.
CriticalSection g_lock;
std::atomic<bool> g_lock_exists{false};
std::atomic<int> g_running{0};

// False means that the lock was not taken, so test_unlock may only follow a true result.
bool test_lock() {
  if (!g_lock_exists.load()) return false;
  EnterCriticalSection(&g_lock);
  return true;
}
void test_unlock() { LeaveCriticalSection(&g_lock); }
int test_running() { return g_running.load(); }

// The structure starts zeroed, so a hook or option not named here, such as mac_lookup, keeps its
// zero value.
void install_hooks(int32_t instance = 0, upnp_udn_kind kind = UPNP_UDN_MEDIA_SERVER) {
  upnp_net_hooks hooks = {};
  hooks.get_setting = test_setting;
  hooks.global_lock = test_lock;
  hooks.global_unlock = test_unlock;
  hooks.server_running = test_running;
  hooks.instance = instance;
  hooks.udn_kind = kind;
  upnp_net_set_hooks(&hooks);
}

std::string mac_text(const uint8_t mac[6]) {
  char text[UPNP_MAC_TEXT_SIZE];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

TEST(Udn, FormatOfAKnownMacAndInstance) {
  struct udn_case {
    int line;
    uint8_t mac[6];
    char instance;
    upnp_udn_kind kind;
    const char *expected;
  };
  // The last twelve digits are the MAC and the two before them the character code of the instance:
  // 't' is 0x74 and gives 8074, '2' is 0x32 and gives 8032. The kind changes one digit of the
  // first group, 71684f72 against 71686f72.
  const udn_case cases[] = {
      {__LINE__, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 't', UPNP_UDN_MEDIA_SERVER,
       "uuid:71684f72-6c61-106e-8074-001122334455"},
      {__LINE__, {0x42, 0x42, 0x42, 0x42, 0x42, 0x42}, 't', UPNP_UDN_MEDIA_SERVER,
       "uuid:71684f72-6c61-106e-8074-424242424242"},
      {__LINE__, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}, '2', UPNP_UDN_MEDIA_SERVER,
       "uuid:71684f72-6c61-106e-8032-deadbeef0001"},
      {__LINE__, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 't', UPNP_UDN_SERVICE,
       "uuid:71686f72-6c61-106e-8074-001122334455"},
  };
  for (const udn_case &c : cases) {
    char out[64];
    // The result is the text length without the terminator: 5 for "uuid:" and 36 for the
    // identifier.
    EXPECT_EQ(upnp_udn_format(out, sizeof out, c.mac, c.instance, c.kind), 41) << "line " << c.line;
    EXPECT_STREQ(out, c.expected) << "line " << c.line;
  }
  // Twenty bytes cannot hold 41 characters and a terminator; the result must be -1, not the length
  // of a cut text.
  char small[20];
  EXPECT_EQ(upnp_udn_format(small, sizeof small, cases[0].mac, 't', UPNP_UDN_MEDIA_SERVER), -1);
}

TEST(Udn, InstanceCharacterFromFriendlyNameAndInstance) {
  struct instance_case {
    int line;
    const char *friendly_name;
    int32_t instance;
    char expected;
  };
  // A number in brackets in the name wins over the instance, and the last bracket wins over
  // earlier ones. Without brackets a non-zero instance gives its digit and zero gives 't'. A null
  // or empty name gives 't' even when the instance is 3.
  const instance_case cases[] = {
      {__LINE__, "Server (2)", 0, '2'},    {__LINE__, "Server (2)", 5, '2'},
      {__LINE__, "Server", 3, '3'},        {__LINE__, "Server", 0, 't'},
      {__LINE__, nullptr, 3, 't'},         {__LINE__, "", 3, 't'},
      {__LINE__, "A (1) B (7)", 0, '7'},
  };
  for (const instance_case &c : cases)
    EXPECT_EQ(upnp_udn_instance_char(c.friendly_name, c.instance), c.expected) << "line " << c.line;
}

TEST(ProtocolInfo, FieldScanner) {
  struct field_case {
    int line;
    const char *text;
    int n;
    int offset;  // -1: null result
    int length;
  };
  // Fields are counted from 1 and found by offset: "http-get:" takes 9 characters and "*:" two
  // more, so field 3 starts at 11. An empty field between two colons is found with length 0, but
  // one at the very end of the text gives null.
  const field_case cases[] = {
      {__LINE__, "http-get:*:audio/mpeg:*", 3, 11, 10},
      {__LINE__, "http-get:*:audio/mpeg:*", 1, 0, 8},
      {__LINE__, "http-get:*:audio/mpeg:*", 4, 22, 1},
      {__LINE__, "http-get:*:audio/mpeg:*", 5, -1, 0},
      {__LINE__, "http-get:*:audio/mpeg:*", 0, -1, 0},
      {__LINE__, "http-get:*:audio/mpeg:*", -3, -1, 0},
      {__LINE__, "http-get::x:*", 2, 9, 0},
      {__LINE__, "http-get:*:x:", 4, -1, 0},
      {__LINE__, "", 1, -1, 0},
      {__LINE__, nullptr, 1, -1, 0},
  };
  for (const field_case &c : cases) {
    // No field can have this length, so a found field whose length was not written shows up.
    int length = -7;
    const char *field = upnp_get_protocolInfoField(c.text, c.n, &length);
    if (c.offset < 0) {
      EXPECT_EQ(field, nullptr) << "line " << c.line;
    } else {
      ASSERT_NE(field, nullptr) << "line " << c.line;
      EXPECT_EQ(field - c.text, c.offset) << "line " << c.line;
      EXPECT_EQ(length, c.length) << "line " << c.line;
    }
  }
  // Field 1 exists here; the null result comes from the missing length pointer alone.
  EXPECT_EQ(upnp_get_protocolInfoField("a:b", 1, nullptr), nullptr);
}

TEST(ProtocolInfo, ParameterScanner) {
  struct param_case {
    int line;
    const char *text;
    int result;
    int name;
    int value;
    int param;
  };
  // The three numbers are the lengths of name, value and whole parameter, without the semicolon:
  // "DLNA.ORG_OP=01" gives 11, 2 and 14. An empty value is accepted, an empty name or a missing
  // equals sign is not. In "a=b c;d=1" the value stops at the space after 1 character while the
  // parameter runs on to the semicolon, 5 in all, and the mismatch makes the result 0.
  const param_case cases[] = {
      {__LINE__, "DLNA.ORG_OP=01;DLNA.ORG_CI=0", 1, 11, 2, 14},
      {__LINE__, "DLNA.ORG_CI=0", 1, 11, 1, 13},
      {__LINE__, "=01", 0, 0, 0, 3},
      {__LINE__, "DLNA.ORG_PN", 0, 11, 0, 11},
      {__LINE__, "DLNA.ORG_FLAGS=01700000000000000000000000000000;x=1", 1, 14, 32, 47},
      {__LINE__, "a=b+c/d,e;", 1, 1, 7, 9},
      {__LINE__, "a=b c;d=1", 0, 1, 1, 5},
      {__LINE__, "a=;b=1", 1, 1, 0, 2},
      {__LINE__, "", 0, 0, 0, 0},
      {__LINE__, nullptr, 0, 0, 0, 0},
  };
  for (const param_case &c : cases) {
    // The outputs start at -1 because they must be written on failure too; a null text has to set
    // all three to 0.
    int name = -1, value = -1, param = -1;
    EXPECT_EQ(upnp_get_otherParamLength(c.text, &name, &value, &param), c.result) << "line " << c.line;
    EXPECT_EQ(name, c.name) << "line " << c.line;
    EXPECT_EQ(value, c.value) << "line " << c.line;
    EXPECT_EQ(param, c.param) << "line " << c.line;
  }
  // Each output may be null when the caller wants only the verdict.
  EXPECT_EQ(upnp_get_otherParamLength("a=1", nullptr, nullptr, nullptr), 1);
}

TEST(Arp, LinesMatchOnlyTheWholeAddress) {
  struct line_case {
    int line;
    const char *text;
    const char *ip;
    int result;
    const char *mac;  // expected output when result >= 0
  };
  const line_case cases[] = {
      {__LINE__, "192.168.1.1      0x1         0x2         aa:bb:cc:dd:ee:01     *        eth0\n", "192.168.1.1",
       1, "aa:bb:cc:dd:ee:01"},
      {__LINE__, "10.0.0.12        0x1         0x2         aa:bb:cc:dd:ee:03     *        eth0\n", "10.0.0.1", -1,
       nullptr},
      {__LINE__, "110.0.0.1        0x1         0x2         aa:bb:cc:dd:ee:02     *        eth0\n", "10.0.0.1", -1,
       nullptr},
      {__LINE__, "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n", "192.168.1.7",
       0, "00:00:00:00:00:00"},
      {__LINE__, "192.168.1.8      0x1         0x2         aa:bb:cc     *        eth0\n", "192.168.1.8", -1,
       nullptr},
      {__LINE__, "192.168.1.9      0x1\n", "192.168.1.9", -1, nullptr},
      {__LINE__, "192.168.1.9      0x1         0x2         aa:bb:cc:dd:ee:0", "192.168.1.9", -1, nullptr},
      {__LINE__, "IP address       HW type     Flags       HW address            Mask     Device\n", "IP", -1,
       nullptr},
      {__LINE__, "1.2.3.4 0x1 0x2 01:02:03:04:05:06", "1.2.3.4", 1, "01:02:03:04:05:06"},
  };
  for (const line_case &c : cases) {
    // Cases with -1 must leave the buffer alone; a flagless entry still copies its address out.
    char mac[UPNP_MAC_TEXT_SIZE] = "untouched";
    EXPECT_EQ(upnp_arp_scan_line(c.text, c.ip, mac), c.result) << "line " << c.line;
    EXPECT_STREQ(mac, c.mac ? c.mac : "untouched") << "line " << c.line;
  }
}

// Works on a scratch copy of the table, because the fake ping appends to it and the shared test
// data must stay unchanged.
class ArpLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    table_ = dir_.file("arp");
    zm_test::write_file(table_, zm_test::read_file(ZM_TEST_DATA_DIR "/arp_table.txt"));
    // An empty table would let the cases for absent peers pass without testing anything, so setup
    // stops here.
    ASSERT_FALSE(zm_test::read_file(table_).empty());
    // A stand-in ping that records its arguments, and makes the kernel
    // (here: the table file) learn 10.0.0.50.
    ping_ = dir_.file("ping");
    // The empty loop over the arguments leaves ip holding the last one, which is the peer. Each
    // run appends one line to the log, so the log shows both how often the ping ran and with which
    // arguments.
    zm_test::write_file(ping_,
                        "#!/bin/sh\n"
                        "echo \"$@\" >> '" + dir_.file("ping.log") + "'\n"
                        "for ip; do :; done\n"
                        "if [ \"$ip\" = 10.0.0.50 ]; then\n"
                        "  echo '10.0.0.50        0x1         0x2         aa:bb:cc:dd:ee:50     *        eth0' >> '" +
                            table_ + "'\n"
                            "fi\n");
    // The lookup starts the file as a program, which needs the execute permission.
    ASSERT_EQ(chmod(ping_.c_str(), 0755), 0);
  }
  // One line for each ping started; empty text stands for none.
  std::string pings() const { return zm_test::read_file(dir_.file("ping.log")); }

  zm_test::ScratchDir dir_;
  std::string table_;
  std::string ping_;
};

TEST_F(ArpLookup, FindsEntriesFromTheTableFile) {
  struct lookup_case {
    int line;
    const char *ip;
    int result;
    const char *mac;
  };
  // An answer of 0 comes in two forms: an entry without flags still hands out its all-zero
  // address, while loopback and an empty peer clear the buffer.
  const lookup_case cases[] = {
      {__LINE__, "192.168.1.1", 1, "aa:bb:cc:dd:ee:01"},
      {__LINE__, "10.0.0.1", 1, "aa:bb:cc:dd:ee:04"},  // the first of two lines
      {__LINE__, "10.0.0.12", 1, "aa:bb:cc:dd:ee:03"},
      {__LINE__, "110.0.0.1", 1, "aa:bb:cc:dd:ee:02"},
      {__LINE__, "192.168.1.7", 0, "00:00:00:00:00:00"},
      {__LINE__, "127.0.0.1", 0, ""},
      {__LINE__, "", 0, ""},
  };
  for (const lookup_case &c : cases) {
    char mac[UPNP_MAC_TEXT_SIZE] = "untouched";
    EXPECT_EQ(upnp_arp_lookup(table_.c_str(), ping_.c_str(), c.ip, mac), c.result) << "line " << c.line;
    EXPECT_STREQ(mac, c.mac) << "line " << c.line;
  }
  char mac[UPNP_MAC_TEXT_SIZE] = "untouched";
  EXPECT_EQ(upnp_arp_lookup(table_.c_str(), ping_.c_str(), nullptr, mac), 0);
  EXPECT_STREQ(mac, "");
  EXPECT_EQ(pings(), "") << "entries that are present cost no ping";
  // The public entry point is given no table or ping, yet it must answer loopback the same way: 0
  // and an emptied buffer.
  EXPECT_EQ(GetMACaddress("127.0.0.1", mac), 0);
  EXPECT_STREQ(mac, "");
}

TEST_F(ArpLookup, MissingEntryCostsOnePingWithoutAShell) {
  char mac[UPNP_MAC_TEXT_SIZE] = "untouched";
  // No line for this peer exists before or after the ping, so the buffer keeps its old text. This
  // differs from loopback, which clears it.
  EXPECT_EQ(upnp_arp_lookup(table_.c_str(), ping_.c_str(), "10.0.0.51", mac), 0);
  EXPECT_STREQ(mac, "untouched");
  EXPECT_EQ(pings(), "-c 1 -w 1 10.0.0.51\n");

  // The ping makes the peer known; its entry is used.
  EXPECT_EQ(upnp_arp_lookup(table_.c_str(), ping_.c_str(), "10.0.0.50", mac), 1);
  // The address can only come from the line the ping has just appended, which proves that the
  // table is read again afterwards.
  EXPECT_STREQ(mac, "aa:bb:cc:dd:ee:50");
  EXPECT_EQ(pings(), "-c 1 -w 1 10.0.0.51\n-c 1 -w 1 10.0.0.50\n");

  // Anything but a dotted IPv4 address never reaches the ping program,
  // let alone a shell.
  std::string marker = dir_.file("pwned");
  // If a shell saw this text, the semicolon would start a second command and the marker file would
  // appear.
  std::string hostile = "10.0.0.52; touch " + marker;
  // Besides shell syntax, the list has an address one part short, an IPv6 address and a host name.
  const char *refused[] = {hostile.c_str(), "$(reboot)", "10.0.0", "::1", "host.example"};
  for (const char *ip : refused) {
    EXPECT_EQ(upnp_arp_lookup(table_.c_str(), ping_.c_str(), ip, mac), 0) << ip;
  }
  EXPECT_FALSE(zm_test::exists(marker));
  // The log is the same as before the loop, so none of the refused texts started the ping.
  EXPECT_EQ(pings(), "-c 1 -w 1 10.0.0.51\n-c 1 -w 1 10.0.0.50\n");

  // Without a ping program, or without the table, the answer is simply 0.
  EXPECT_EQ(upnp_arp_lookup(table_.c_str(), dir_.file("no-ping").c_str(), "10.0.0.53", mac), 0);
  // A null ping path is allowed and means that only the table is consulted.
  EXPECT_EQ(upnp_arp_lookup(table_.c_str(), nullptr, "10.0.0.53", mac), 0);
  EXPECT_EQ(upnp_arp_lookup(dir_.file("no-table").c_str(), nullptr, "10.0.0.1", mac), 0);
}

// A peer that never answers, on a system whose ping ignores its deadline:
// the lookup gives up on its own and leaves no child behind.
TEST_F(ArpLookup, PingThatNeverEndsIsKilled) {
  std::string hanging = dir_.file("hanging-ping");
  // exec keeps the process number, so the number written by the shell is still that of the sleep
  // that has to be ended.
  zm_test::write_file(hanging, "#!/bin/sh\necho $$ > '" + dir_.file("ping.pid") + "'\nexec sleep 600\n");
  ASSERT_EQ(chmod(hanging.c_str(), 0755), 0);
  char mac[UPNP_MAC_TEXT_SIZE] = "untouched";
  EXPECT_EQ(upnp_arp_lookup(table_.c_str(), hanging.c_str(), "10.0.0.60", mac), 0);
  pid_t pid = static_cast<pid_t>(atoi(zm_test::read_file(dir_.file("ping.pid")).c_str()));
  // A missing or empty file reads as 0, and kill with 0 would address the test's own process
  // group.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A child that was killed but not waited for
  // would still be found, so ESRCH proves both steps.
  EXPECT_EQ(kill(pid, 0), -1) << "the ping still runs";
  EXPECT_EQ(errno, ESRCH);
}

TEST(Interfaces, IpSettingIsTheOnlyAddress) {
  upnp_mem_init();
  install_hooks();
  g_setting_ip = "192.168.0.5";
  upnp_ip_text list[5];
  int count = -1;
  upnp_get_interfaces(&count, list, 5);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(list[0], "192.168.0.5");
  // A null count must be tolerated.
  upnp_get_interfaces(nullptr, list, 5);
  // The string is a global; left set, it would replace the real interfaces in later tests that
  // install the hooks.
  g_setting_ip.clear();
  upnp_net_set_hooks(nullptr);
}

// Interfaces, the host MAC, the UDN and the kernel's own ARP table, on
// interfaces made for the test in a namespace of its own.
TEST(Interfaces, AddressesMacUdnAndArpInANamespace) {
  zm_test::ScratchDir dir;
  std::string log_path = dir.file("log.txt");
  // The body gathers its failures in checks and returns them as text. The log path is captured by
  // value, and the log itself is read only after the body has ended.
  ZM_RUN_IN_NETNS([log_path]() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    upnp_log_init(log_path.c_str());
    upnp_log_set_mode(LOG_SYSTEM);
    install_hooks();

    // Only loopback: no MAC, so the stand-in bytes.
    uint8_t mac[6];
    upnp_get_mac(mac);
    checks.expect(mac_text(mac) == "42:42:42:42:42:42", __LINE__, "loopback-only MAC " + mac_text(mac));
    upnp_ip_text list[5];
    int count = 0;
    upnp_get_interfaces(&count, list, 5);
    checks.expect(count == 1 && std::string(list[0]) == "127.0.0.1", __LINE__, "loopback only");

    // The loopback checks above need no tools, so they have already run when the rest is skipped.
    if (!zm_test::have_program("ip")) {
      checks.skip("the ip program (iproute2) is missing");
      return checks.result();
    }
    // The chain stops at the first command that fails. A veth link carries traffic only with both
    // ends up, hence zm1 is raised although it gets no address. The bridge gets an address but is
    // left down on purpose, and the permanent neighbour entry gives the ARP lookup something to
    // find without traffic.
    bool made = zm_test::run_program({"ip", "link", "add", "zm0", "type", "veth", "peer", "name", "zm1"}) &&
                zm_test::run_program({"ip", "link", "set", "zm0", "address", "00:11:22:33:44:55"}) &&
                zm_test::run_program({"ip", "addr", "add", "10.1.2.3/24", "dev", "zm0"}) &&
                zm_test::run_program({"ip", "link", "set", "zm0", "up"}) &&
                zm_test::run_program({"ip", "link", "set", "zm1", "up"}) &&
                zm_test::run_program({"ip", "link", "add", "zmbr", "type", "bridge"}) &&
                zm_test::run_program({"ip", "addr", "add", "10.1.3.3/24", "dev", "zmbr"}) &&
                zm_test::run_program({"ip", "neigh", "add", "10.1.2.99", "lladdr", "02:00:00:00:00:99", "dev",
                                      "zm0", "nud", "permanent"});
    if (!made) {
      checks.skip("veth and bridge interfaces cannot be made in the namespace");
      return checks.result();
    }

    count = 0;
    upnp_get_interfaces(&count, list, 5);
    std::string seen;
    for (int i = 0; i < count; ++i) seen += std::string(list[i]) + " ";
    // Loopback comes first, then zm0. The bridge is missing because it is down.
    checks.expect(seen == "127.0.0.1 10.1.2.3 ", __LINE__, "served addresses: " + seen);
    upnp_get_interfaces(&count, list, 1);
    checks.expect(count == 1, __LINE__, "maximum of one");

    upnp_if_record records[5];
    // The size is passed in bytes, not in records. All three addresses come back here, that of the
    // bridge included, so leaving out interfaces that are down is the work of upnp_get_interfaces.
    int n = get_interface_addresses(records, static_cast<int>(sizeof records));
    checks.expect(n == 3, __LINE__, "records " + std::to_string(n));
    char text[UPNP_MAC_TEXT_SIZE];
    // Success returns the caller's own buffer, so the pointer is compared as well as the text.
    checks.expect(get_mac_address("zm0", text, sizeof text) == text && std::string(text) == "00:11:22:33:44:55",
                  __LINE__, [&] { return std::string("zm0 MAC ") + text; });
    // Linux interface names hold at most 15 characters; a longer one must give null, not be cut to
    // a name that might exist.
    checks.expect(get_mac_address("a-name-much-too-long", text, sizeof text) == nullptr, __LINE__, "long name");

    upnp_get_mac(mac);
    checks.expect(mac_text(mac) == "00:11:22:33:44:55", __LINE__, "host MAC " + mac_text(mac));

    // The bracketed 2 becomes 32 in the identifier, ahead of the MAC of zm0. This must be the
    // first request for the UDN in this process, since the value is kept from then on.
    g_setting_friendlyname = "Server (2)";
    std::string udn = upnp_get_udn();
    checks.expect(udn == "uuid:71684f72-6c61-106e-8032-001122334455", __LINE__, "UDN " + udn);
    // The earlier result was copied into a string, so the comparison is with the old text and not
    // with a shared buffer.
    g_setting_friendlyname = "Other";
    checks.expect(std::string(upnp_get_udn()) == udn, __LINE__, "the UDN never changes");

    char peer[UPNP_MAC_TEXT_SIZE] = "untouched";
    checks.expect(GetMACaddress("10.1.2.99", peer) == 1 && std::string(peer) == "02:00:00:00:00:99", __LINE__,
                  [&] { return std::string("kernel ARP entry ") + peer; });
    // The peer asked for is a prefix of the one in the table and must not match it. With a null
    // ping, the table alone decides.
    checks.expect(upnp_arp_lookup("/proc/net/arp", nullptr, "10.1.2.9", peer) == 0, __LINE__, "absent peer");
    upnp_net_set_hooks(nullptr);
    upnp_log_exit();
    return checks.result();
  });
  std::string log = zm_test::read_file(log_path);
  // The log separates the address that is served from the one left out as down.
  EXPECT_NE(log.find("LOG_SYSTEM:upnp_get_interfaces get_interface_addresses 10.1.2.3"), std::string::npos) << log;
  EXPECT_NE(log.find("LOG_SYSTEM:upnp_get_interfaces get_interface_addresses - DOWN 10.1.3.3"), std::string::npos)
      << log;
  // The log mode was set to LOG_SYSTEM, yet this LOG_PLUGIN line must be there, being marked
  // critical.
  EXPECT_NE(log.find("[Critical] - LOG_PLUGIN:init_ifreq illegal interface name: a-name-much-too-long"),
            std::string::npos)
      << log;
}

// The ARP ioctl lookup the control point installs: an entry of the kernel
// table is found on its interface; a peer without one is probed with a
// datagram after each of the five attempts; only dotted IPv4 addresses are
// asked for or probed.
TEST(Interfaces, ArpIoctlLookupInANamespace) {
  // The emulator does not carry the request of SIOCGARP (address and device)
  // through to the kernel, so no entry is ever found there.
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not pass SIOCGARP's request to the kernel";
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns([] {
    zm_test::Checks checks;
    if (!zm_test::have_program("ip")) {
      checks.skip("the ip program (iproute2) is missing");
      return checks.result();
    }
    // As above, both ends of the link go up and the neighbour entry is permanent. No bridge or
    // fixed MAC is needed here.
    bool made = zm_test::run_program({"ip", "link", "add", "zm0", "type", "veth", "peer", "name", "zm1"}) &&
                zm_test::run_program({"ip", "addr", "add", "10.1.2.3/24", "dev", "zm0"}) &&
                zm_test::run_program({"ip", "link", "set", "zm0", "up"}) &&
                zm_test::run_program({"ip", "link", "set", "zm1", "up"}) &&
                zm_test::run_program({"ip", "neigh", "add", "10.1.2.99", "lladdr", "02:00:00:00:00:9a", "dev",
                                      "zm0", "nud", "permanent"});
    if (!made) {
      checks.skip("veth interfaces cannot be made in the namespace");
      return checks.result();
    }
    upnp_net_hooks hooks = {};
    hooks.mac_lookup = UPNP_MAC_LOOKUP_ARP_IOCTL;
    upnp_net_set_hooks(&hooks);
    char mac[UPNP_MAC_TEXT_SIZE] = "untouched";
    // The entry was added with a lower-case "9a"; this lookup must return it in upper case.
    checks.expect(GetMACaddress("10.1.2.99", mac) == 1 && std::string(mac) == "02:00:00:00:00:9A", __LINE__,
                  [&] { return std::string("kernel ARP entry ") + mac; });

    // The host's own address has no entry: every attempt probes it.
    int receiver = upnp_socket_create_udp();
    // Bound before the lookup, so that probes wait in the socket's queue and can be counted
    // afterwards on the same thread.
    bool bound = receiver >= 0 && upnp_socket_bind(receiver, "10.1.2.3", UPNP_ARP_PROBE_PORT) == 0;
    checks.expect(bound, __LINE__, "probe receiver bound");
    setSockOptReceiveTimeout(receiver, 200);
    // Empties the queue and counts only datagrams of eight zero bytes. The receive time-out ends
    // the loop once nothing more arrives, and the limit of 20 leaves room for surplus probes to
    // show.
    auto probes = [receiver] {
      int count = 0;
      char buffer[64];
      for (int i = 0; i < 20; ++i) {
        ssize_t n = recv(receiver, buffer, sizeof buffer, 0);
        if (n < 0) break;
        if (n == 8 && memcmp(buffer, "\0\0\0\0\0\0\0\0", 8) == 0) ++count;
      }
      return count;
    };
    strcpy(mac, "untouched");
    // A miss in this lookup clears the buffer, unlike a miss in upnp_arp_lookup, which leaves it
    // as it was.
    checks.expect(GetMACaddress("10.1.2.3", mac) == 0 && mac[0] == '\0', __LINE__, "no entry");
    int seen = probes();
    checks.expect(seen == UPNP_ARP_IOCTL_ATTEMPTS, __LINE__, "probes " + std::to_string(seen));
    // One entry is the receiver's own address with a dot added: a lenient parser would accept it
    // and its probes would arrive here.
    for (const char *not_dotted : {"::1", "10.1.2.3.", "localhost", "", "127.0.0.1"}) {
      strcpy(mac, "untouched");
      checks.expect(GetMACaddress(not_dotted, mac) == 0 && mac[0] == '\0', __LINE__, not_dotted);
    }
    checks.expect(GetMACaddress(nullptr, mac) == 0, __LINE__, "null peer");
    // The earlier count emptied the queue, so whatever is found now was sent by the calls since
    // then.
    seen = probes();
    checks.expect(seen == 0, __LINE__, "probes to names " + std::to_string(seen));
    if (receiver >= 0) close(receiver);
    upnp_net_set_hooks(nullptr);
    return checks.result();
  });
  // Skipping inside the namespace only returns a result; the skip has to be declared again out
  // here.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// A connected pair of TCP sockets on loopback.
struct socket_pair {
  int listener = -1, client = -1, server = -1;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for the connect.
  // The kernel completes the connection while it waits in the listen queue, so one thread can
  // connect first and accept afterwards.
  socket_pair() {
    listener = upnp_socket_create_tcp();
    upnp_socket_bind(listener, "127.0.0.1", 0);
    upnp_socket_listen(listener);
    sockaddr_in address;
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    client = upnp_socket_create_tcp();
    upnp_socket_connect(client, "127.0.0.1", ntohs(address.sin_port));
    server = upnp_socket_accept(listener);
  }
  // The client end is left to the test, which closes it itself or has the release do so. Closing
  // it here again could hit a new descriptor that took the same number.
  ~socket_pair() {
    close(listener);
    if (server >= 0) close(server);
  }
};

// F_GETFD fails on a number that is not open. The answer is meaningful only while no other
// descriptor has reused the number.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class Watchdog : public ::testing::Test {
 protected:
  // The lock is initialised before the flag that lets test_lock enter it, and the running state is
  // set before a test can arm a time-out.
  void SetUp() override {
    upnp_mem_init();
    InitializeCriticalSection(&g_lock);
    g_lock_exists = true;
    g_running = 1;
    install_hooks();
  }
  // The release thread depends on the hooks, so they are withdrawn only after it has ended.
  void TearDown() override {
    stop_servers();
    upnp_net_set_hooks(nullptr);
  }
  // The servers stop; the release thread sees that at its next tick and
  // ends, which is waited for.
  static void stop_servers() {
    // The wait is for the count of all running library threads to reach zero; a thread left over
    // from elsewhere would fail it too.
    g_running = 0;
    EXPECT_TRUE(zm_test::wait_until([] { return upnp_running_thread_count() == 0; }, 60));
  }
};

TEST_F(Watchdog, ReleasedInTimeKeepsTheSocketOpen) {
  socket_pair pair;
  // Far from its deadline however slowly this runs; the release thread
  // looks at it a few times before the release.
  SocketTimeout *guard = upnp_enforce_socket_timeout(600000, pair.client);
  ASSERT_NE(guard, nullptr);
  // Three ticks give the release thread time to run, so a socket ended too early would be noticed
  // below.
  Sleep(3 * UPNP_SOCKET_TIMEOUT_TICK_MS);
  // 0 means that the time-out had not struck and the socket was left alone.
  EXPECT_EQ(upnp_release_socket_timeout(guard, 0), 0);
  EXPECT_TRUE(is_open(pair.client));
  // Sending fails on a socket that has been shut down, which an open descriptor alone would not
  // reveal. MSG_NOSIGNAL turns that failure into an error result instead of a signal that ends the
  // test program.
  EXPECT_EQ(send(pair.client, "x", 1, MSG_NOSIGNAL), 1);

  // Several armed at once are found by identity, in any order.
  SocketTimeout *late = upnp_enforce_socket_timeout(60000, pair.client);
  SocketTimeout *early = upnp_enforce_socket_timeout(30000, pair.client);
  // Same socket and same delay as the one before, so only the returned handle can tell the two
  // apart. The releases below follow neither the order of arming nor that of the deadlines.
  SocketTimeout *same = upnp_enforce_socket_timeout(30000, pair.client);
  ASSERT_TRUE(late && early && same);
  EXPECT_EQ(upnp_release_socket_timeout(early, 0), 0);
  EXPECT_EQ(upnp_release_socket_timeout(late, 0), 0);
  EXPECT_EQ(upnp_release_socket_timeout(same, 0), 0);

  // Releasing with the close flag closes the socket here.
  guard = upnp_enforce_socket_timeout(60000, pair.client);
  EXPECT_EQ(upnp_release_socket_timeout(guard, 1), 1);
  EXPECT_FALSE(is_open(pair.client));
  // Releasing null returns 0 even with the close flag set, so a caller whose arming failed can
  // release without a check.
  EXPECT_EQ(upnp_release_socket_timeout(nullptr, 1), 0);
}

TEST_F(Watchdog, BlockedCallIsEndedByShuttingItsSocketDown) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "under qemu-user a shut-down socket does not end a receive blocked in another thread";
  // The second round shows that the release thread can be started again after it has ended.
  for (int round = 0; round < 2; ++round) {
    socket_pair pair;
    ASSERT_EQ(setSockOptReceiveTimeout(pair.client, 600000), 0);  // a backstop for the test only
    // The receive runs on a thread of its own, and the time-out is armed
    // once that thread is known to be blocked in it: a deadline that passed
    // before the receive began would close the socket under a call not yet
    // made.
    std::atomic<pid_t> receiver{0};
    std::atomic<bool> returned{false};
    // recv cannot return -2, so this value would show that no result was stored.
    ssize_t got = -2;
    std::thread blocked([&] {
      char byte;
      // Published just before the receive, so a non-zero value tells the waiting side which thread
      // to watch.
      receiver = zm_test::thread_id();
      got = recv(pair.client, &byte, 1, 0);
      returned = true;
    });
    EXPECT_TRUE(zm_test::wait_until([&] { return receiver.load() != 0; }, 60));
    // The second condition ends the wait if the receive returns early; otherwise it would wait for
    // a sleep that never comes.
    EXPECT_TRUE(zm_test::wait_thread_sleeping(receiver.load(), [&] { return returned.load(); }));
    SocketTimeout *guard = upnp_enforce_socket_timeout(10, pair.client);
    ASSERT_NE(guard, nullptr);
    // Joining also makes got readable here without a lock.
    blocked.join();
    // The shutdown gives an orderly end, 0, while the backstop time-out would give -1, so the two
    // cannot be confused.
    EXPECT_EQ(got, 0) << "the shut-down socket ends the blocked receive (round " << round << ")";
    // Shut down only: the descriptor stays the owner's until it closes it,
    // so no other thread's new socket can take its number meanwhile.
    EXPECT_EQ(upnp_release_socket_timeout(guard, 0), 1);
    EXPECT_TRUE(is_open(pair.client));
    close(pair.client);
    pair.client = -1;
    // The thread ends with the servers and starts again with the next arming.
    stop_servers();
    // Set before the next arming, or the new release thread would see stopped servers and end at
    // once.
    g_running = 1;
  }
}

TEST_F(Watchdog, NothingIsArmedWithoutLockOrWithBadArguments) {
  socket_pair pair;
  EXPECT_EQ(upnp_enforce_socket_timeout(0, pair.client), nullptr);
  EXPECT_EQ(upnp_enforce_socket_timeout(100, -1), nullptr);
  // The hook now refuses the lock; without it the list of time-outs cannot be protected, so arming
  // must fail.
  g_lock_exists = false;
  EXPECT_EQ(upnp_enforce_socket_timeout(100, pair.client), nullptr);
  g_lock_exists = true;

  // Armed, then the servers go away with their lock: the release reports
  // the time-out as gone and leaves the socket to its owner.
  SocketTimeout *guard = upnp_enforce_socket_timeout(60000, pair.client);
  ASSERT_NE(guard, nullptr);
  // The release thread ends long before the 60000 is up, so the time-out goes away without having
  // struck.
  stop_servers();
  // Here 1 does not mean that the socket was shut down, only that the time-out was no longer there
  // to release.
  EXPECT_EQ(upnp_release_socket_timeout(guard, 0), 1);
  EXPECT_TRUE(is_open(pair.client));
  close(pair.client);
}

}  // namespace
