/*
 * Exercises the socket wrappers against the real kernel, over loopback and, for multicast and a
 * connect that gets no reply, inside a private network namespace. Servers and senders are mostly
 * bound to port 0, and the port the kernel picked is then read back from the socket, so the tests
 * do not depend on a fixed port being free. A single thread plays both ends: the kernel queues
 * connections and datagrams until the matching accept or receive. Log output goes to a file in a
 * scratch directory and is compared as text, which is why the log state is reset after each test.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

// Asks the kernel for the bound address, which is how a port chosen by a bind to port 0 becomes
// known. The port is stored in network byte order, hence ntohs. A failed query gives -1, which
// cannot be mistaken for a real port.
int local_port(int socket) {
  sockaddr_in address;
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
int closed_port() {
  // The socket is bound but never put into listening state, then closed, so a later TCP connect to
  // that port is refused at once instead of waiting.
  int s = upnp_socket_create_tcp();
  upnp_socket_bind(s, "127.0.0.1", 0);
  int port = local_port(s);
  close(s);
  return port;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
  // The log file and the log mode outlive a single test. Closing the one and zeroing the other
  // lets the next test start with logging off, which FailedConnectIsLoggedOnlyWithLoggingOn relies
  // on for its first half.
  void TearDown() override {
    upnp_log_exit();
    upnp_log_set_mode(0);
  }
  zm_test::ScratchDir dir_;
};

TEST_F(SocketTest, TcpRoundTripOnLoopback) {
  int server = upnp_socket_create_tcp();
  ASSERT_GE(server, 0);
  ASSERT_EQ(setSockOptReuseAddr(server), 0);
  // Port 0 lets the kernel choose. The bind has to come before local_port, since an unbound socket
  // has no port to report.
  ASSERT_EQ(upnp_socket_bind(server, "127.0.0.1", 0), 0);
  ASSERT_EQ(upnp_socket_listen(server), 0);
  int port = local_port(server);

  int client = upnp_socket_create_tcp();
  ASSERT_GE(client, 0);
  // Binding the client before it connects fixes its port early, so the port seen later from the
  // accepting side can be compared with it.
  ASSERT_EQ(upnp_socket_bind(client, "127.0.0.1", 0), 0);
  int client_port = local_port(client);
  // The kernel completes the handshake for a listening socket and queues the connection, so this
  // returns before accept is called and one thread is enough.
  ASSERT_EQ(upnp_socket_connect_timeout(client, "127.0.0.1", port, 2000), 0);
  int accepted = upnp_socket_accept(server);
  ASSERT_GE(accepted, 0);
  // A connect with a time limit needs the socket in non-blocking mode for a while. If the flag
  // stayed set, the later recv calls could return at once instead of waiting for data.
  EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0) << "blocking again after the timed connect";

  char ip[UPNP_IP_TEXT_SIZE];
  int peer_port = 0;
  ASSERT_EQ(upnp_util_get_peername(accepted, ip, &peer_port), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(peer_port, client_port);

  // Bounds the recv below: if the bytes never arrive, the test fails after five seconds rather
  // than hanging.
  ASSERT_EQ(setSockOptReceiveTimeout(accepted, 5000), 0);
  ASSERT_EQ(send(client, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  // The zero fill together with the size less one keeps a terminator behind whatever is received,
  // so the buffer can be compared as a C string. The request is 14 characters plus CR and LF, 16
  // bytes in all.
  char buffer[32] = {};
  EXPECT_EQ(recv(accepted, buffer, sizeof buffer - 1, 0), 16);
  EXPECT_STREQ(buffer, "GET / HTTP/1.1\r\n");
  ASSERT_EQ(send(accepted, "HTTP/1.1 200 OK", 15, MSG_NOSIGNAL), 15);
  ASSERT_EQ(setSockOptReceiveTimeout(client, 5000), 0);
  // The reply has 15 bytes and the request had 16, so without this the old line feed at index 15
  // would still follow the reply and break the string comparison.
  memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(recv(client, buffer, sizeof buffer - 1, 0), 15);
  EXPECT_STREQ(buffer, "HTTP/1.1 200 OK");

  // A closed peer never raises SIGPIPE on a send through the wrappers.
  close(accepted);
  // The listener is still open, so this connect succeeds from the queue alone, with no accept to
  // match it.
  int second = upnp_socket_create_tcp();
  ASSERT_EQ(upnp_socket_connect(second, "127.0.0.1", port), 0);
  close(second);
  close(client);
  close(server);
  // The descriptor is closed by now, so the lookup has to fail. Both outputs still hold the values
  // from the earlier success, which shows that a failure clears them to an empty string and 0.
  EXPECT_EQ(upnp_util_get_peername(server, ip, &peer_port), -1);
  EXPECT_STREQ(ip, "");
  EXPECT_EQ(peer_port, 0);
}

// The peer port is the one the client bound itself to before connecting
// (a port the system gave, so the test needs no port to be free).
TEST_F(SocketTest, PeerPortFromABoundPort) {
  int server = upnp_socket_create_tcp();
  ASSERT_EQ(upnp_socket_bind(server, "127.0.0.1", 0), 0);
  ASSERT_EQ(upnp_socket_listen(server), 0);
  int client = upnp_socket_create_tcp();
  ASSERT_EQ(upnp_socket_bind(client, "127.0.0.1", 0), 0);
  // Read before connecting: the accepting side must report this very number, so connect may not
  // move the client to another port.
  const int bound = local_port(client);
  ASSERT_GT(bound, 0);
  ASSERT_EQ(upnp_socket_connect(client, "127.0.0.1", local_port(server)), 0);
  int accepted = upnp_socket_accept(server);
  char ip[UPNP_IP_TEXT_SIZE];
  int port = 0;
  ASSERT_EQ(upnp_util_get_peername(accepted, ip, &port), 0);
  EXPECT_EQ(port, bound);
  close(accepted);
  close(client);
  close(server);
}

// Runs the same refused connect twice, first with the log mode off and then with LOG_HTTP set, and
// compares what reached the file.
TEST_F(SocketTest, FailedConnectIsLoggedOnlyWithLoggingOn) {
  ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  int port = closed_port();
  int s = upnp_socket_create_tcp();
  EXPECT_EQ(upnp_socket_connect(s, "127.0.0.1", port), -1);
  close(s);
  // The log is open but no mode is set, so the failure shows in the return value alone and the
  // file stays empty.
  EXPECT_EQ(zm_test::read_file(dir_.file("log.txt")), "");

  upnp_log_set_mode(LOG_HTTP);
  s = upnp_socket_create_tcp();
  EXPECT_EQ(upnp_socket_connect(s, "127.0.0.1", port), -1);
  close(s);
  // The message must carry both the target and the errno value. It is searched for as a substring,
  // so other text may stand around it in the log.
  std::string expected = "socket connect failed ip=127.0.0.1:" + std::to_string(port) +
                         " errno=" + std::to_string(ECONNREFUSED);
  EXPECT_NE(zm_test::read_file(dir_.file("log.txt")).find(expected), std::string::npos);

  s = upnp_socket_create_tcp();
  EXPECT_EQ(upnp_socket_connect_timeout(s, "127.0.0.1", port, 1000), -1);
  // qemu-user hands SO_ERROR over as the host's number, untranslated.
  if (!zm_test::under_emulation()) {
    // The timed variant must leave the same errno as a plain refused connect, although its result
    // is picked up from the socket after the wait.
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  EXPECT_EQ(upnp_socket_connect(s, "not an address", 80), -1);
  close(s);
}

// Sets both time-outs in milliseconds and reads them back from the kernel as a timeval. 1500 ms
// has to split into 1 s and 500000 us; 30000 ms leaves no microseconds over. Zero stays zero,
// which for these options means waiting without limit.
TEST_F(SocketTest, TimeOutsAreSecondsAndMicroseconds) {
  int s = upnp_socket_create_udp();
  ASSERT_GE(s, 0);
  struct option_case {
    // Holds the source line of the table entry, so a failing check names its case.
    int line;
    uint32_t milliseconds;
    long seconds;
    long microseconds;
  };
  const option_case cases[] = {
      {__LINE__, 1500, 1, 500000},
      {__LINE__, 30000, 30, 0},
      {__LINE__, 0, 0, 0},
  };
  for (const option_case &c : cases) {
    ASSERT_EQ(setSockOptReceiveTimeout(s, c.milliseconds), 0);
    ASSERT_EQ(setSockOptSendTimeout(s, c.milliseconds), 0);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      struct timeval value = {};
      socklen_t length = sizeof value;
      ASSERT_EQ(getsockopt(s, SOL_SOCKET, option, &value, &length), 0);
      EXPECT_EQ(value.tv_sec, c.seconds) << "line " << c.line;
      EXPECT_EQ(value.tv_usec, c.microseconds) << "line " << c.line;
    }
  }
  close(s);
}

TEST_F(SocketTest, DatagramsCarryTheSender) {
  int receiver = upnp_socket_create_udp();
  ASSERT_EQ(upnp_socket_bind(receiver, "127.0.0.1", 0), 0);
  ASSERT_EQ(setSockOptReceiveTimeout(receiver, 5000), 0);
  int sender = upnp_socket_create_udp();
  // Binding the sender to loopback gives it a known address and port before it sends, which the
  // receiver's view is checked against.
  ASSERT_EQ(upnp_socket_bind(sender, "127.0.0.1", 0), 0);
  int port = local_port(receiver);

  EXPECT_EQ(upnp_sendto(sender, "M-SEARCH", 8, "127.0.0.1", port), 8);
  char buffer[16] = {};
  // The junk text and the -1 below prove that the receive call writes both outputs, rather than
  // the test passing on values that were there before.
  char ip[UPNP_IP_TEXT_SIZE] = "junk";
  int from_port = -1;
  EXPECT_EQ(upnp_recvfrom(receiver, buffer, sizeof buffer, ip, &from_port), 8);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(from_port, local_port(sender));

  EXPECT_EQ(upnp_sendto(sender, "NOTIFY", 6, "127.0.0.1", port), 6);
  // A caller that does not care who sent the datagram may pass null for both address outputs.
  EXPECT_EQ(upnp_recvfrom(receiver, buffer, sizeof buffer, nullptr, nullptr), 6);

  // A failed receive leaves no stale sender behind.
  ASSERT_EQ(setSockOptReceiveTimeout(receiver, 10), 0);
  strcpy(ip, "junk");
  from_port = -1;
  // Both datagrams have been read, so nothing is queued and the 10 ms limit ends the call with -1.
  // The outputs must then be cleared, not left as junk.
  EXPECT_EQ(upnp_recvfrom(receiver, buffer, sizeof buffer, ip, &from_port), -1);
  EXPECT_STREQ(ip, "");
  EXPECT_EQ(from_port, 0);

  // 999 is too large for a part of an IPv4 address, so the send must report -1.
  EXPECT_EQ(upnp_sendto(sender, "x", 1, "999.1.1.1", port), -1);
  close(sender);
  close(receiver);

  char name[256];
  EXPECT_EQ(upnp_gethostname(name, sizeof name), 0);
  EXPECT_GT(strlen(name), 0u);
  // Sets errno by hand, since the text is expected to match the current errno. The assignment must
  // come directly before the call, as other library calls may change errno.
  errno = ECONNREFUSED;
  EXPECT_STREQ(getLastSocketError(), strerror(ECONNREFUSED));
}

// A host name goes through the system's resolver; "localhost" is one that
// needs no name server, where the system has an entry for it.
TEST_F(SocketTest, LocalhostResolvesAsTheSystemResolvesIt) {
  // getaddrinfo requires the unused hint fields to be zero. AF_INET keeps IPv6 answers such as ::1
  // out of the list.
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  // Looks at the first answer. INADDR_LOOPBACK is in host byte order and s_addr in network order,
  // so htonl is needed for the comparison.
  bool known = getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found &&
               reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (found) freeaddrinfo(found);
  if (!known) GTEST_SKIP() << "\"localhost\" does not resolve to 127.0.0.1 on this machine (no hosts entry)";
  char resolved[UPNP_IP_TEXT_SIZE] = "junk";
  int rc = upnp_gethostbyname("localhost", resolved);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(resolved, "127.0.0.1");
}

// Multicast, name resolution without a name server and a connect that
// never completes all need a network of their own.
TEST_F(SocketTest, MulticastNamesAndConnectTimeOutInANamespace) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  // The path is captured by value and the log file is read after the namespace run, so the
  // messages written inside can be checked outside. Results of the inner checks come back as the
  // lambda's string.
  std::string log_path = dir_.file("log.txt");
  ZM_RUN_IN_NETNS([log_path]() -> std::string {
    zm_test::Checks checks;
    upnp_log_init(log_path.c_str());
    // Both modes are needed: the group joins are logged under LOG_SSDP and the failed name lookup
    // under LOG_SYSTEM.
    upnp_log_set_mode(LOG_SYSTEM | LOG_SSDP);

    // SSDP's group on the loopback interface.
    int receiver = upnp_socket_create_udp();
    checks.expect(setSockOptReuseAddr(receiver) == 0, __LINE__, "reuse");
    checks.expect(upnp_socket_bind(receiver, nullptr, 1900) == 0, __LINE__, "bind 1900");
    checks.expect(upnp_socket_setSockOptAddMembership(receiver, "239.255.255.250", "127.0.0.1") == 0, __LINE__,
                  std::string("membership: ") + strerror(errno));
    setSockOptReceiveTimeout(receiver, 5000);
    int sender = upnp_socket_create_udp();
    // Sets a TTL of 4, read back below, and loopback as the outgoing interface. That has to be the
    // interface the receiver joined the group on, or the datagram would not reach it.
    checks.expect(setSockOptMulticast(sender, 4, "127.0.0.1") == 0, __LINE__, "multicast options");
    unsigned char ttl = 0;
    socklen_t length = sizeof ttl;
    getsockopt(sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length);
    checks.expect(ttl == 4, __LINE__, "ttl " + std::to_string(ttl));
    // sizeof counts the terminating NUL, so one is taken off wherever the datagram's length is
    // used: 19 bytes are sent and 19 must arrive.
    const char notify[] = "NOTIFY * HTTP/1.1\r\n";
    checks.expect(upnp_sendto(sender, notify, sizeof notify - 1, "239.255.255.250", 1900) ==
                      static_cast<int>(sizeof notify - 1),
                  __LINE__, std::string("multicast send: ") + strerror(errno));
    char buffer[64] = {};
    char ip[UPNP_IP_TEXT_SIZE];
    int port = 0;
    int got = upnp_recvfrom(receiver, buffer, sizeof buffer - 1, ip, &port);
    checks.expect(got == static_cast<int>(sizeof notify - 1), __LINE__, "multicast receive " + std::to_string(got));
    checks.expect(std::string(buffer) == notify, __LINE__, std::string("datagram ") + buffer);
    // The sender was not bound explicitly. The kernel gave it a port on its first send, so
    // local_port can be asked for it here.
    checks.expect(std::string(ip) == "127.0.0.1" && port == local_port(sender), __LINE__, "sender");
    // Besides returning -1, this call has to log the group as <null>, which is checked after the
    // run.
    checks.expect(upnp_socket_setSockOptAddMembership(receiver, nullptr, "127.0.0.1") == -1, __LINE__,
                  "null group");
    close(sender);
    close(receiver);

    // Names: a dotted address resolves; a name nobody knows fails and is
    // never this machine. Each call comes before the message that shows
    // its result.
    char resolved[UPNP_IP_TEXT_SIZE] = "junk";
    int rc = upnp_gethostbyname("192.168.1.5", resolved);
    checks.expect(rc == 0 && std::string(resolved) == "192.168.1.5", __LINE__, std::string("dotted: ") + resolved);
    strcpy(resolved, "junk");
    // The .invalid domain is reserved for names that do not resolve. The buffer must come back
    // empty, so a caller that ignores the return value cannot use an old address.
    rc = upnp_gethostbyname("no-such-host.invalid", resolved);
    checks.expect(rc == -1, __LINE__, "unknown name resolved");
    checks.expect(std::string(resolved).empty(), __LINE__, std::string("unknown name gave ") + resolved);
    checks.expect(upnp_gethostbyname(nullptr, resolved) == -1 && resolved[0] == '\0', __LINE__, "null name");
    checks.expect(upnp_gethostbyname("x", nullptr) == -1, __LINE__, "null buffer");

    // A peer behind a neighbour entry that nobody answers for: the SYN is
    // lost and only the time-out ends the connect.
    if (!zm_test::have_program("ip")) {
      checks.skip("the ip program (iproute2) is missing");
      return checks.result();
    }
    bool made = zm_test::run_program({"ip", "link", "add", "zm0", "type", "veth", "peer", "name", "zm1"}) &&
                zm_test::run_program({"ip", "addr", "add", "10.77.0.1/24", "dev", "zm0"}) &&
                zm_test::run_program({"ip", "link", "set", "zm0", "up"}) &&
                zm_test::run_program({"ip", "link", "set", "zm1", "up"}) &&
                zm_test::run_program({"ip", "neigh", "add", "10.77.0.99", "lladdr", "02:00:00:00:00:99", "dev",
                                      "zm0", "nud", "permanent"});
    if (!made) {
      checks.skip("veth interfaces cannot be made in the namespace");
      return checks.result();
    }
    int s = upnp_socket_create_tcp();
    rc = upnp_socket_connect_timeout(s, "10.77.0.99", 80, 300);
    // Copied at once, because building the message and closing the socket may overwrite errno.
    int error = errno;
    checks.expect(rc == -1 && error == ETIMEDOUT, __LINE__, "timed connect " + std::to_string(rc) + " " +
                                                                 strerror(error));
    close(s);
    upnp_log_exit();
    return checks.result();
  });
  std::string log = zm_test::read_file(log_path);
  EXPECT_NE(log.find("LOG_SSDP:### joining SSDP multicast group 239.255.255.250 on if 127.0.0.1 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("LOG_SSDP:### joining SSDP multicast group <null> on if 127.0.0.1 "), std::string::npos);
  EXPECT_NE(log.find("[Problem] - LOG_SYSTEM:upnp_gethostbyname cannot get IP of no-such-host.invalid"),
            std::string::npos)
      << log;
}

}  // namespace
