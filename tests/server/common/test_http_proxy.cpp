// The online-content proxy behind "/httpproxy", through the running HTTP
// server, against stand-in internet servers (tests/server/common/
// proxy_upstream.py) that run in a network namespace of their own, reached
// over a veth pair: URLs the proxy follows must not be loopback or this
// machine's own. The test process itself moves into a fresh namespace first,
// so nothing here touches the machine's network. Online items are stored in
// a real catalogue.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "db_object.h"
#include "dbx_item.h"
#include "http_handlers.h"
#include "http_test_support.h"
#include "upnp_client_db.h"
#include "upnp_encoding.h"
#include "upnp_http_proxy_resolve.h"
#include "upnp_http_proxyhandler.h"
#include "zm_test_netns.h"

namespace {

using zm_test::read_file;
using zm_test::write_file;

// Addresses of the veth pair: this process's end and the stand-in's.
constexpr char k_own_ip[] = "10.77.0.1";
// SetUp gives both ends a /24 address, so each side reaches the other through the connected route
// and no further routes are added.
constexpr char k_upstream_ip[] = "10.77.0.2";

// The same length and seed give the same bytes again, so a test rebuilds the expected body instead
// of keeping a copy. A shorter result is a prefix of a longer one with the same seed, so different
// files need different seeds.
std::string pattern_bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after a few steps.
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

// The namespaces, the veth pair and the stand-in servers, made once per
// test process before any test runs (no thread runs yet then).
class UpstreamEnvironment : public ::testing::Environment {
 public:
  static UpstreamEnvironment *instance;
  // Empty means the setup succeeded. SetUp records a reason here instead of failing, and
  // ProxyTest::SetUp turns it into a skip of the test.
  std::string skip_reason;
  std::string docs;
  std::string log_file;
  // Stays 0 until the port file holds a number, which is also how SetUp detects servers that did
  // not start.
  int port = 0;
  // TearDown signals only a value above 0. With -1, kill would go to every process this one may
  // signal.
  pid_t child = -1;

  std::string base() const { return std::string("http://") + k_upstream_ip + ":" + std::to_string(port); }

  // The order matters: this process enters its own namespace first, then forks a child that enters
  // another, and only then can the veth pair be laid between the two. Every early return leaves
  // skip_reason set.
  void SetUp() override {
    if (!zm_test::have_program("ip")) {
      skip_reason = "the ip program (iproute2) is missing";
      return;
    }
    if (!zm_test::have_program("python3")) {
      skip_reason = "python3 is missing";
      return;
    }
    // unshare moves only the calling thread, while threads started later inherit its namespace. It
    // must therefore come before any thread of the test or the server.
    if (unshare(CLONE_NEWNET) != 0) {
      skip_reason = std::string("a network namespace cannot be made here (unshare: ") + strerror(errno) +
                    "); run as root or with CAP_SYS_ADMIN";
      return;
    }
    // A new network namespace starts with its loopback interface down, and the tests talk to the
    // server through 127.0.0.1.
    if (!zm_test::loopback_up()) {
      skip_reason = "the loopback interface of the new namespace cannot be set up";
      return;
    }
    std::string base_dir = zm_test::media_base();
    std::string pattern = base_dir + "/proxy.XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in place, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
      skip_reason = "no scratch folder";
      return;
    }
    root_ = buffer.data();
    docs = root_ + "/docs";
    mkdir(docs.c_str(), 0755);
    log_file = root_ + "/upstream.log";
    std::string port_file = root_ + "/port";
    // The two pipes make a handshake. On ready the child reports that its namespace exists; on go
    // the parent reports that the link setup is over.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
      skip_reason = "pipe failed";
      return;
    }
    child = fork();
    if (child == 0) {
      // The stand-ins end with this test process, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Each side closes the ends it does not use. If the child kept go[1], its read further down
      // would never see the end of the pipe when the parent is gone.
      close(ready[0]);
      close(go[1]);
      // The letter r is sent only when the child has both its own namespace and a working loopback
      // there. Otherwise x goes out and the child exits.
      char c = unshare(CLONE_NEWNET) == 0 && zm_test::loopback_up() ? 'r' : 'x';
      if (write(ready[1], &c, 1) != 1 || c != 'r') _exit(1);
      // Waits until the parent has tried to create zmvb0 inside this namespace; the ip commands
      // below would find no such device earlier. A closed pipe ends the child as well.
      if (read(go[0], &c, 1) != 1) _exit(1);
      std::string address = std::string(k_upstream_ip) + "/24";
      // The child configures this end itself, because after the move the device is visible only in
      // the child's namespace. If the parent could not make the link, these commands fail and the
      // child exits.
      if (!zm_test::run_program({"ip", "addr", "add", address.c_str(), "dev", "zmvb0"}) ||
          !zm_test::run_program({"ip", "link", "set", "zmvb0", "up"}))
        _exit(1);
      std::string script = ZM_PROXY_UPSTREAM_SCRIPT;
      // exec keeps the process id, so child in the parent names the Python process and TearDown
      // can stop it. The parent-death signal set above also stays in force.
      execlp("python3", "python3", script.c_str(), k_upstream_ip, docs.c_str(), port_file.c_str(),
             log_file.c_str(), static_cast<char *>(nullptr));
      // Reached only when python3 cannot be executed. _exit leaves out the exit handlers and stdio
      // buffers copied from the test process.
      _exit(127);
    }
    // Without closing this copy of the write end, the read below would block for good if the child
    // died before it wrote its letter.
    close(ready[1]);
    close(go[0]);
    char c = 0;
    bool child_ready = read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
    std::string pid = std::to_string(child);
    std::string own = std::string(k_own_ip) + "/24";
    // The && chain stops at the first failure. Naming the child's pid as netns creates the zmvb0
    // end directly in the child's namespace, which is why the child must have reported r before.
    bool linked = child_ready &&
                  zm_test::run_program({"ip", "link", "add", "zmva0", "type", "veth", "peer", "name", "zmvb0",
                                        "netns", pid.c_str()}) &&
                  zm_test::run_program({"ip", "addr", "add", own.c_str(), "dev", "zmva0"}) &&
                  zm_test::run_program({"ip", "link", "set", "zmva0", "up"});
    c = 'g';
    if (write(go[1], &c, 1) != 1) linked = false;
    close(go[1]);
    if (!linked) {
      skip_reason = "no veth pair between two namespaces could be made";
      return;
    }
    // Python's start may take long on a loaded machine; the bound
    // stretches with the load slack.
    zm_test::wait_until(
        [&] {
          const std::string text = read_file(port_file);
          // A file that is missing, empty or not yet a number gives 0, which makes the wait go on.
          port = text.empty() ? 0 : atoi(text.c_str());
          return port != 0;
        },
        10);
    if (port == 0) skip_reason = "the stand-in servers did not start";
  }

  // Has to cope with a SetUp that returned early: child may still be -1 and root_ empty. The
  // server is stopped and reaped before its documents and log are removed.
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
    if (!root_.empty()) upnp_file_remove_dir_tree(root_.c_str(), nullptr);
  }

 private:
  std::string root_;
};
// Runs during static initialization, before main. GoogleTest takes ownership and deletes the
// object, so instance is only a borrowed pointer for the fixture.
UpstreamEnvironment *UpstreamEnvironment::instance = static_cast<UpstreamEnvironment *>(
    ::testing::AddGlobalTestEnvironment(new UpstreamEnvironment));

// Counts the connections a listener of this machine receives; a followed
// URL naming it must never arrive.
class HitCounter {
 public:
  // The port is left 0, so the kernel picks a free one and getsockname reads it back. listen runs
  // before the thread starts, so a connection that comes early waits in the backlog and is still
  // counted.
  explicit HitCounter(const char *ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        struct pollfd entry = {fd_, POLLIN, 0};
        // The timeout of 100 ms limits how long the thread takes to notice stop_, and with that
        // how long the destructor waits.
        if (poll(&entry, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          // Counted before the close, so a client that has seen its connection end finds the hit
          // already included. The request is neither read nor answered.
          hits_.fetch_add(1);
          close(c);
        }
      }
    });
  }
  ~HitCounter() {
    // The thread is joined before the descriptor is closed. The other way round it could poll a
    // closed number, or one that has been given out again.
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// Client profiles of the tests, each found by its User-Agent.
const char k_profiles[] =
    ">>000 unused\nNA:Unused\n"
    ">>001 generic\nNA:Generic\nHH:GenericPlayer\n"
    ">>002 icy\nNA:Icy\nHH:IcyPlayer\nOS:supports_icy\n"
    ">>003 psp\nNA:Psp\nHH:PspPlayer\nHP:LIVEPSPLENGTH\n"
    ">>004 live with length\nNA:Live\nHH:LivePlayer\nHP:LIVEWITHLENGTH\n"
    ">>005 old http\nNA:Old\nHH:OldPlayer\nHP:1.0PROXYRESPONSE\n"
    ">>\n";

// Advertisement data of the one feed the tests have.
struct ad_feed {
  // Empty means there is no feed: feed_ad_data then returns 0 and plays are not counted.
  std::string url;
  int32_t frequency = 0;
  // Plays counted so far, raised by feed_ad_data on each call with a feed set. A test may preset
  // it to choose which play comes next.
  int32_t count = 0;
  // How often the hook was told to set qh:replaced_by_ad to 1.
  int32_t updates = 0;
};
ad_feed g_feed;
// Guards g_feed between the test body and the hooks, which the proxy calls while it answers a
// request on another thread.
std::mutex g_feed_lock;

// The counter is raised before it is handed out, so the first play reports 1 and, with a frequency
// of 3, the plays 3, 6 and 9 are due. The URL goes out as a heap copy, because g_feed.url may
// change once the lock is released.
int feed_ad_data(const db_object *, int, char **ad_url, int32_t *frequency, int32_t *play_counter) {
  std::lock_guard<std::mutex> guard(g_feed_lock);
  if (g_feed.url.empty()) return 0;
  *ad_url = upnp_strdup_impl(g_feed.url.c_str());
  *frequency = g_feed.frequency;
  *play_counter = ++g_feed.count;
  return 1;
}

// Writes of other properties or values are accepted with 0 and not counted, so updates reflects
// replaced plays alone.
int feed_update(const char *, const char *property, const char *, const char *value, int) {
  std::lock_guard<std::mutex> guard(g_feed_lock);
  if (strcmp(property, "qh:replaced_by_ad") == 0 && strcmp(value, "1") == 0) ++g_feed.updates;
  return 0;
}

class ProxyTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    env_ = UpstreamEnvironment::instance;
    // Comes before the base class is set up, so TearDown must test the same condition: GoogleTest
    // calls it even after a skip.
    if (!env_->skip_reason.empty()) GTEST_SKIP() << env_->skip_reason;
    CatalogueTest::SetUp();
    upnp_log_set_mode(LOG_HTTP | LOG_DB);
    // The size leaves out the terminating null that sizeof counts for an array made from a
    // literal.
    upnp_client_db_load_profiles(k_profiles, sizeof k_profiles - 1);
    // Tests call this again between requests when the next one must be resolved from the start and
    // not be treated as a repeat of the last.
    upnp_proxy_init();
    upnp_proxy_hooks hooks = {};
    hooks.get_ad_data = feed_ad_data;
    hooks.update_object = feed_update;
    upnp_proxy_set_hooks(&hooks);
    {
      // Drops the feed of an earlier test, whose advertisements would otherwise replace streams in
      // this one.
      std::lock_guard<std::mutex> guard(g_feed_lock);
      g_feed = ad_feed();
    }
    truncate(env_->log_file.c_str(), 0);
    put("media.mp3", media_);
    // Size and seed are repeated where a test checks the relayed body: 40000 and 3 for the radio,
    // 30000 and 5 for the video.
    put("radio.mp3", pattern_bytes(40000, 3));
    put("video.mp4", pattern_bytes(30000, 5));
    put("adclip.mp3", std::string("ADVERTISEMENT") + pattern_bytes(2000, 9));
    // Started last, so no request can arrive before profiles, hooks and documents are in place.
    start_server();
  }

  void TearDown() override {
    if (!env_ || !env_->skip_reason.empty()) return;
    // The server goes first, since connections still running may use the hooks and the client
    // profiles released below.
    stop_server();
    upnp_proxy_set_hooks(nullptr);
    // The video test registers a service that lives on its own stack, so it must not stay
    // registered after that test.
    upnp_proxy_set_video_service(nullptr);
    upnp_proxy_init();
    upnp_client_db_release_profiles();
    CatalogueTest::TearDown();
  }

  // The ASSERT macros only leave this helper, not SetUp. After such a failure accept_thread_ was
  // not started, which is why stop_server checks joinable.
  void start_server() {
    upnp_http_register_handler(HTTP_send_url, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/httpproxy", 0);
    g_server_running.store(1);
    memset(&server_, 0, sizeof server_);
    strcpy(server_.IP, "127.0.0.1");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // Port and socket are filled in before the accept thread starts, as that thread works on the
    // same server_ and get reads the port from it.
    server_.http_port = ntohs(address.sin_port);
    server_.socket = listener;
    accept_thread_ = std::thread(HTTP_accept_Impl, &server_);
  }

  // The running flag and the socket field are cleared before the listener is shut down, so the
  // accept thread finds the stop state when it wakes.
  void stop_server() {
    g_server_running.store(0);
    // The descriptor is copied because the field is set to 0 before the socket is shut down and
    // closed.
    int socket = server_.socket;
    __atomic_store_n(&server_.socket, 0, __ATOMIC_RELEASE);
    // On Linux this wakes a thread blocked in accept on the listener; close alone would not.
    shutdown(socket, SHUT_RDWR);
    close(socket);
    if (accept_thread_.joinable()) accept_thread_.join();
    // Connections can outlive the accept thread. The wait is at most 1000 steps of 10 ms, about 10
    // seconds, and the handlers are unregistered only after it.
    for (int i = 0; i < 1000 && HTTP_get_connection_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(HTTP_get_connection_count(), 0);
    http_unregister_all_handlers();
  }

  void put(const std::string &name, const std::string &data) { write_file(env_->docs + "/" + name, data); }

  // Stores an online item whose stream is url; returns its proxy URL path.
  std::string add_item(const std::string &url, const char *mime = "audio/mpeg", const std::string &thumbnail = "") {
    int32_t record = 0;
    // The counter gives each item of a test its own path: online-1, online-2 and so on.
    std::string path = "online-" + std::to_string(++items_);
    // An item is stored in two steps: an empty entry yields the record number, then the properties
    // are written to that record.
    EXPECT_EQ(upnp_database_item_add_empty(path.c_str(), &record), 0);
    db_object *object = nullptr;
    object = db_object_add_prop(object, DB_PROP_DC_TITLE, "Online item", 1);
    object = db_object_add_prop(object, DB_PROP_RES_ONLINE, url.c_str(), 1);
    object = db_object_add_prop(object, DB_PROP_MIME_TYPE, mime, 1);
    object = db_object_add_prop(object, DB_PROP_THUMBNAIL, thumbnail.c_str(), 1);
    EXPECT_EQ(upnp_database_item_update_by_record2(record, object, nullptr), 0);
    db_object_release(object);
    // The record number ends the object id, so record 57 gives
    // /httpproxy/skyloom/O0$1$2I57/stream.mp3. The file name is fixed and stays .mp3 for video
    // items too.
    return "/httpproxy/skyloom/O0$1$2I" + std::to_string(record) + "/stream.mp3";
  }

  // Opens a new connection for each call. extra must hold complete header lines, each with its own
  // line end, because the empty line that closes the header follows directly. source sets the
  // local address, which lets a request come from a different client.
  zm_test::HttpResponse get(const std::string &path, const std::string &agent, const std::string &extra = "",
                            const char *method = "GET", const char *source = nullptr) {
    zm_test::HttpClient client(server_.http_port, 60000, source);
    return client.request(std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
                              agent + "\r\n" + extra + "\r\n",
                          strcmp(method, "HEAD") == 0);
  }

  // The upstream's request log, one JSON line each.
  std::vector<std::string> upstream_requests() const {
    std::vector<std::string> out;
    std::string text = read_file(env_->log_file);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // A last line without a line end is still returned; an empty log gives an empty list.
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Matches the fragment anywhere in the JSON line, and a line counts once. A fragment must be
  // specific enough: /redirect/5 with the closing quote does not match /redirect/50.
  int count_requests(const std::string &fragment) const {
    int n = 0;
    for (const std::string &line : upstream_requests())
      if (line.find(fragment) != std::string::npos) ++n;
    return n;
  }
  // Returns an empty string when nothing matches. A check that some text is absent from the result
  // would then pass without any request, so pair it with proof that one was made.
  std::string last_request(const std::string &fragment) const {
    std::string found;
    for (const std::string &line : upstream_requests())
      if (line.find(fragment) != std::string::npos) found = line;
    return found;
  }

  UpstreamEnvironment *env_ = nullptr;
  HTTP_server server_;
  std::thread accept_thread_;
  int items_ = 0;
  // The same 50000 bytes that SetUp stores as media.mp3, kept for comparing relayed bodies.
  const std::string media_ = pattern_bytes(50000, 1);
};

TEST_F(ProxyTest, IcyRadioKeepsItsHeaderOnlyForClientsThatSupportIt) {
  std::string path = add_item(env_->base() + "/radio");
  zm_test::HttpResponse icy = get(path, "IcyPlayer/1.0");
  EXPECT_EQ(icy.head.compare(0, 10, "ICY 200 OK"), 0) << icy.head;
  EXPECT_EQ(icy.header("icy-metaint"), "8192");
  EXPECT_EQ(icy.body, pattern_bytes(40000, 3));
  EXPECT_NE(last_request("/radio").find("\"icy-metadata\": \"1\""), std::string::npos) << last_request("/radio");

  // The client address and the URL are the same as before, so the state is reset to have the
  // second profile resolved anew.
  upnp_proxy_init();
  zm_test::HttpResponse plain = get(path, "GenericPlayer/1.0");
  EXPECT_EQ(plain.head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << plain.head;
  EXPECT_EQ(plain.header("Content-Type"), "audio/mpeg");
  EXPECT_FALSE(plain.has_header("Content-Length"));
  EXPECT_FALSE(plain.has_header("icy-metaint"));
  EXPECT_EQ(plain.body, pattern_bytes(40000, 3));
  EXPECT_EQ(last_request("/radio").find("icy-metadata"), std::string::npos);

  // A client that needs a length for live streams gets the fixed one.
  upnp_proxy_init();
  zm_test::HttpResponse psp = get(path, "PspPlayer/1.0");
  EXPECT_EQ(psp.status, 200);
  EXPECT_EQ(psp.header("Content-length"), "1280000000");
  upnp_proxy_init();
  get(path, "PspPlayer/1.0");
  // The unranged request before makes this one a repeat. The length is the fixed one less the
  // skipped bytes: 1280000000 - 1000 = 1279999000. HEAD avoids waiting for a body of that size.
  zm_test::HttpResponse psp_range = get(path, "PspPlayer/1.0", "Range: bytes=1000-\r\n", "HEAD");
  EXPECT_EQ(psp_range.status, 206);
  EXPECT_EQ(psp_range.header("Content-length"), "1279999000");
}

TEST_F(ProxyTest, LiveStreamHeaderFollowsTheClientQuirks) {
  std::string path = add_item(env_->base() + "/radio");
  struct row {
    const char *agent;
    const char *status_line;
    const char *length;  // "": none
    // Only the LivePlayer row expects the proxy to ask in HTTP/1.0; the PspPlayer row gets a
    // length too but expects HTTP/1.1.
    const char *upstream_version;
    bool chunked;        // a stream of unknown length relayed in chunks
    int line;
  };
  // Clients that want a length for live streams ask upstream in HTTP/1.0.
  // Without a length the stream goes in chunks to an HTTP/1.1 answer, and
  // its end is the upstream's.
  const row rows[] = {
      {"GenericPlayer/1.0", "HTTP/1.1 200 OK", "", "HTTP/1.1", true, __LINE__},
      {"LivePlayer/1.0", "HTTP/1.1 200 OK", "9999999999", "HTTP/1.0", false, __LINE__},
      {"PspPlayer/1.0", "HTTP/1.1 200 OK", "1280000000", "HTTP/1.1", false, __LINE__},
      {"OldPlayer/1.0", "HTTP/1.0 200 OK", "", "HTTP/1.1", false, __LINE__},
  };
  for (const row &r : rows) {
    upnp_proxy_init();
    zm_test::HttpResponse answer = get(path, r.agent);
    EXPECT_EQ(answer.head.substr(0, answer.head.find("\r\n")), r.status_line) << r.line;
    // The expected length "" relies on header returning an empty string for a header that is
    // absent.
    EXPECT_EQ(answer.header("Content-Length"), r.length) << r.line;
    EXPECT_EQ(answer.header("Transfer-Encoding") == "chunked", r.chunked) << r.line << "\n" << answer.head;
    if (r.chunked) {
      EXPECT_FALSE(answer.cut) << r.line;
      EXPECT_FALSE(answer.body.empty()) << r.line;
    }
    EXPECT_EQ(answer.header("Content-Type"), "audio/mpeg") << r.line;
    EXPECT_NE(last_request("/radio").find(std::string("\"version\": \"") + r.upstream_version), std::string::npos)
        << r.line;
  }
}

TEST_F(ProxyTest, RealClientsPlayTheRelayedStream) {
  if (!zm_test::have_program("ffmpeg") || !zm_test::have_program("ffprobe") || !zm_test::have_program("curl"))
    GTEST_SKIP() << "ffmpeg, ffprobe or curl is missing (scripts/deps.sh installs them)";
  std::string tone = env_->docs + "/tone.mp3";
  ASSERT_TRUE(zm_test::run_command({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=3", "-c:a", "libmp3lame", "-b:a", "64k", tone}));
  // The item names a playlist and not the tone itself, so both programs also go through playlist
  // resolution.
  std::string m3u = "#EXTM3U\n#EXTINF:3,Tone\n" + env_->base() + "/tone.mp3\n";
  put("tone.m3u", m3u);
  std::string url = "http://127.0.0.1:" + std::to_string(server_.http_port) + add_item(env_->base() + "/tone.m3u");
  std::string fetched = zm_test::command_output({"curl", "-s", "-A", "GenericPlayer/1.0", url}, 1 << 20, 60);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary data. At 64
  // kbit/s, 3 seconds come to about 24000 bytes.
  EXPECT_TRUE(fetched == read_file(tone)) << fetched.size();
  // ffprobe asks again for the same URL with byte ranges.
  std::string probe = zm_test::command_output({"ffprobe", "-v", "error", "-user_agent", "GenericPlayer/1.0",
                                               "-show_entries", "format=format_name:stream=codec_name",
                                               "-of", "default=nw=1", url},
                                              4096, 60);
  EXPECT_NE(probe.find("codec_name=mp3"), std::string::npos) << probe;
  EXPECT_NE(probe.find("format_name=mp3"), std::string::npos) << probe;
}

TEST_F(ProxyTest, PlaylistRelaysItsFirstReachableEntry) {
  struct row {
    const char *name;
    std::string text;
    int line;
  };
  // The M3U list names itself before the good entry. Following that would fetch the list again and
  // again, so the proxy has to recognize a URL it has already tried.
  std::string own = env_->base() + "/list.m3u";
  std::string good = env_->base() + "/media.mp3";
  const row rows[] = {
      {"list.m3u",
       "#EXTM3U\nhttp://" + std::string(k_upstream_ip) + ":1/unreachable.mp3\n" + own + "\n" + good + "\n",
       __LINE__},
      {"list.pls", "[playlist]\nFile1=" + env_->base() + "/list.pls\nFile2=" + good + "\nNumberOfEntries=2\n",
       __LINE__},
      {"list.asx",
       "<asx version=\"3.0\"><entry><ref href=\"" + env_->base() + "/list.asx\"/></entry><entry><ref href='" +
           good + "'/></entry></asx>",
       __LINE__},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    put(r.name, r.text);
    upnp_proxy_init();
    // Emptied for each row, as the rows share media.mp3 and each expects exactly one fetch of it.
    truncate(env_->log_file.c_str(), 0);
    zm_test::HttpResponse answer = get(add_item(env_->base() + "/" + r.name), "GenericPlayer/1.0");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(media_.size()));
    EXPECT_TRUE(answer.body == media_);
    // The playlist itself is fetched once: its own entry is passed over.
    EXPECT_EQ(count_requests(std::string("/") + r.name), 1);
    EXPECT_EQ(count_requests("/media.mp3"), 1);
  }

  // Only the first 256 KiB of an answer are searched, whatever its length.
  put("huge.m3u", std::string(300 * 1024, '#') + "\n" + good + "\n");
  upnp_proxy_init();
  truncate(env_->log_file.c_str(), 0);
  // The good entry stands after 300 * 1024 = 307200 filler bytes, beyond the 262144 that are
  // searched, so no entry is found and media.mp3 is not asked for.
  EXPECT_EQ(get(add_item(env_->base() + "/huge.m3u"), "GenericPlayer/1.0").status, 404);
  EXPECT_EQ(count_requests("/media.mp3"), 0);
}

TEST_F(ProxyTest, EndlessRedirectsAndWidePlaylistsEndWithNotFound) {
  zm_test::HttpResponse redirected = get(add_item(env_->base() + "/redirect/1"), "GenericPlayer/1.0");
  EXPECT_EQ(redirected.status, 404);
  // The chain starts at 1 and its fifth fetch is the last. The closing quote in the fragment ties
  // the match to the end of the path.
  EXPECT_EQ(count_requests("/redirect/5\""), 1);
  EXPECT_EQ(count_requests("/redirect/6\""), 0);

  std::string wide;
  // Twenty entries are more than one request may try, so the end comes from the limit and not from
  // the list running out.
  for (int i = 1; i <= 20; ++i) wide += env_->base() + "/missing/" + std::to_string(i) + ".mp3\n";
  put("wide.m3u", wide);
  truncate(env_->log_file.c_str(), 0);
  upnp_proxy_init();
  zm_test::HttpResponse answer = get(add_item(env_->base() + "/wide.m3u"), "GenericPlayer/1.0");
  EXPECT_EQ(answer.status, 404);
  // The playlist and 14 entries make the 15 attempts of one request.
  EXPECT_EQ(count_requests("/missing/"), 14);
  // Together with the next check this shows that the entries are tried in list order: 14 is the
  // last one reached and 15 is left out.
  EXPECT_EQ(count_requests("/missing/14.mp3"), 1);
  EXPECT_EQ(count_requests("/missing/15.mp3"), 0);
}

TEST_F(ProxyTest, CookieOfARedirectReachesTheNextFetchButNeverTheLog) {
  zm_test::HttpResponse answer = get(add_item(env_->base() + "/cookie"), "GenericPlayer/1.0");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == media_);
  EXPECT_NE(last_request("/needcookie").find("session=c00kie-v4lue-77"), std::string::npos);
  zm_test::HttpResponse again = get(add_item(env_->base() + "/cookie"), "GenericPlayer/1.0");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(log().find("c00kie-v4lue"), std::string::npos);
  // Shows that the cookie was logged in its masked form; without this, the check above would also
  // pass if nothing had been logged.
  EXPECT_NE(log().find("<redacted>"), std::string::npos);
}

TEST_F(ProxyTest, RepeatWithRangeIsSentUpstreamAndAnsweredPartially) {
  std::string body = pattern_bytes(30000, 7);
  put("clip.bin", body);
  std::string path = add_item(env_->base() + "/clip.bin", "video/mpeg");
  zm_test::HttpResponse whole = get(path, "GenericPlayer/1.0");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "30000");
  EXPECT_EQ(whole.header("Connection"), "close");

  // No reset comes before this request, so it counts as a repeat by the same client and its range
  // is passed on upstream.
  zm_test::HttpResponse part = get(path, "GenericPlayer/1.0", "Range: bytes=1000-\r\n");
  EXPECT_EQ(part.status, 206);
  // The last position is counted from 0, so a file of 30000 bytes ends at 29999 and 30000 - 1000 =
  // 29000 bytes remain.
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000-29999/30000");
  EXPECT_EQ(part.header("Content-Length"), "29000");
  EXPECT_TRUE(part.body == body.substr(1000));
  std::string seen = last_request("/clip.bin");
  EXPECT_NE(seen.find("\"Range\": \"bytes=1000-\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"X-rba\""), std::string::npos) << seen;
  // One fetch for the whole file and one for the part: the repeat goes upstream once, with no
  // extra fetch to resolve the URL.
  EXPECT_EQ(count_requests("/clip.bin"), 2);

  // Another client asking the same URL resolves anew.
  zm_test::HttpResponse other = get(path, "GenericPlayer/1.0", "Range: bytes=20000-20099\r\n", "GET", "127.0.0.2");
  EXPECT_EQ(other.status, 206);
  EXPECT_EQ(other.header("Content-Range"), "bytes 20000-20099/30000");
  EXPECT_TRUE(other.body == body.substr(20000, 100));
  // The new client adds two fetches, where the repeat above added one.
  EXPECT_EQ(count_requests("/clip.bin"), 4);

  // An upstream that ignores the Range sends the whole body: the range is
  // cut from it here.
  upnp_proxy_init();
  std::string plain = add_item(env_->base() + "/plain/clip.bin", "video/mpeg");
  EXPECT_EQ(get(plain, "GenericPlayer/1.0").status, 200);
  zm_test::HttpResponse cut = get(plain, "GenericPlayer/1.0", "Range: bytes=1000-\r\n");
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.header("Content-Range"), "bytes 1000-29999/30000");
  EXPECT_EQ(cut.header("Content-Length"), "29000");
  EXPECT_TRUE(cut.body == body.substr(1000));
  // Position 40000 lies past the 30000 bytes of the file, so no byte can satisfy the range.
  zm_test::HttpResponse beyond = get(plain, "GenericPlayer/1.0", "Range: bytes=40000-\r\n");
  EXPECT_EQ(beyond.status, 416);

  // HEAD gets the header only.
  upnp_proxy_init();
  // The client is made here instead of through get, because the connection has to stay open for
  // the read that proves no body follows.
  zm_test::HttpClient client(server_.http_port, 10000);
  zm_test::HttpResponse head =
      client.request("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: GenericPlayer\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "30000");
  EXPECT_EQ(client.read_until_close(), "");
}

TEST_F(ProxyTest, ChunkedAndCutShortStreams) {
  zm_test::HttpResponse chunked = get(add_item(env_->base() + "/chunked"), "GenericPlayer/1.0");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(chunked.body == media_);

  // Once relayed bytes went out, no 404 page follows: the connection closes.
  zm_test::HttpResponse cut = get(add_item(env_->base() + "/short"), "GenericPlayer/1.0");
  EXPECT_EQ(cut.status, 200);
  // The status 200 has already gone out when the upstream breaks off, so the client gets exactly
  // the 500 bytes that arrived and no error text behind them.
  EXPECT_EQ(cut.body, std::string(500, 'S'));
}

TEST_F(ProxyTest, DtdLoopbackAndOwnAddressesAreNeverFetched) {
  HitCounter loopback("127.0.0.1");
  HitCounter own(k_own_ip);
  std::string list = env_->base() + "/schema.dtd\n" + "http://127.0.0.1:" + std::to_string(loopback.port()) +
                     "/x.mp3\nhttp://" + k_own_ip + ":" + std::to_string(own.port()) + "/x.mp3\nhttp://localhost:" +
                     std::to_string(loopback.port()) + "/y.mp3\nhttp://0.0.0.0:" + std::to_string(loopback.port()) +
                     "/z.mp3\n" + env_->base() + "/media.mp3\n";
  put("guarded.m3u", list);
  // The file does exist upstream, so the zero count below comes from skipping the entry and not
  // from a missing document.
  put("schema.dtd", "<!ELEMENT x ANY>");
  zm_test::HttpResponse answer = get(add_item(env_->base() + "/guarded.m3u"), "GenericPlayer/1.0");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == media_);
  EXPECT_EQ(count_requests("schema.dtd"), 0);
  EXPECT_EQ(loopback.hits(), 0);
  EXPECT_EQ(own.hits(), 0);

  // The item's own URL is fetched as it stands, loopback or not.
  put("local.mp3", "LOCAL");
  HitCounter counted("127.0.0.1");
  upnp_proxy_init();
  get(add_item("http://127.0.0.1:" + std::to_string(counted.port()) + "/own.mp3"), "GenericPlayer/1.0");
  // The counter closes without an answer, so the test looks at the connection made and not at the
  // status.
  EXPECT_EQ(counted.hits(), 1);

  struct row {
    const char *ip;
    bool allowed;
    int line;
  };
  const row rows[] = {
      {"127.0.0.1", false, __LINE__}, {"127.200.1.9", false, __LINE__}, {"0.0.0.0", false, __LINE__},
      {k_own_ip, false, __LINE__},    {k_upstream_ip, true, __LINE__},  {"192.0.2.7", true, __LINE__},
      {"not-an-ip", false, __LINE__}, {nullptr, false, __LINE__},
      {"169.254.169.254", false, __LINE__}, {"169.254.0.1", false, __LINE__},
      {"224.0.0.251", false, __LINE__}, {"239.255.255.250", false, __LINE__},
      {"255.255.255.255", false, __LINE__}, {"::1", false, __LINE__},
  };
  for (const row &r : rows) EXPECT_EQ(upnp_proxy_address_allowed(r.ip), r.allowed) << r.line;
}

TEST_F(ProxyTest, EveryThirdPlayIsReplacedByTheAdvertisement) {
  put("ad.xml", "<adResponse><streamURL>" + env_->base() + "/adclip.mp3</streamURL></adResponse>");
  {
    std::lock_guard<std::mutex> guard(g_feed_lock);
    g_feed.url = env_->base() + "/ad?feed=7";
    g_feed.frequency = 3;
  }
  // The start-up gives both settings the value "tawnrig"; a password of
  // its own shows that the setting is what is sent.
  upnp_ini_file_setPropertyByKey(UPNP_INI_ADSERVICEUSER, "tawnrig");
  upnp_ini_file_setPropertyByKey(UPNP_INI_ADSERVICEPASSWORD, "s3cret-pw");
  std::string path = add_item(env_->base() + "/media.mp3");
  std::string ad = std::string("ADVERTISEMENT") + pattern_bytes(2000, 9);
  for (int play = 1; play <= 9; ++play) {
    SCOPED_TRACE(play);
    // Without the reset the later requests would be repeats of the first; each has to count as a
    // play of its own.
    upnp_proxy_init();
    zm_test::HttpResponse answer = get(path, "GenericPlayer/1.0");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == (play % 3 == 0 ? ad : media_));
  }
  // The advertisement server is asked only for plays that are due, here 3, 6 and 9, and not for
  // all nine.
  EXPECT_EQ(count_requests("/ad?"), 3);
  EXPECT_NE(last_request("/ad?").find("/ad?feed=7&dlnaProfile=MP3&api_u=tawnrig&api_p=s3cret-pw"), std::string::npos)
      << last_request("/ad?");
  EXPECT_EQ(g_feed.updates, 3);
  EXPECT_EQ(log().find("s3cret-pw"), std::string::npos);

  // Set through the RPC interface the password is kept scrambled; the
  // advertisement server still gets it as typed.
  char stored[256];
  upnp_string_encrypt("s3cret-pw", stored, sizeof stored);
  upnp_ini_file_setPropertyByKey(UPNP_INI_ADSERVICEPASSWORD, stored);
  for (int play = 10; play <= 12; ++play) {
    upnp_proxy_init();
    EXPECT_EQ(get(path, "GenericPlayer/1.0").status, 200);
  }
  // The count goes on from 9, so of the plays 10 to 12 only the twelfth is due, which adds one
  // request to the three before.
  EXPECT_EQ(count_requests("/ad?"), 4);
  EXPECT_NE(last_request("/ad?").find("&api_p=s3cret-pw"), std::string::npos) << last_request("/ad?");

  // An error answer or bad XML leaves the item's own stream.
  for (const char *answer_text : {"<adResponse><error_msg>no ads today</error_msg></adResponse>", "not xml at all"}) {
    put("ad.xml", answer_text);
    upnp_proxy_init();
    {
      std::lock_guard<std::mutex> guard(g_feed_lock);
      // The hook raises the count before it reports it, so 2 makes the next play number 3, one
      // that is due. Otherwise the faulty answer would not be asked for at all.
      g_feed.count = 2;
    }
    zm_test::HttpResponse answer = get(path, "GenericPlayer/1.0");
    EXPECT_TRUE(answer.body == media_) << answer_text;
  }
  EXPECT_NE(log().find("Error returned by ad server: no ads today"), std::string::npos);
}

TEST_F(ProxyTest, AdvertisementRequestUrl) {
  struct row {
    const char *ad_url;
    const char *mime;
    const char *expected;  // null: refused
    int line;
  };
  // The first parameter added takes ? or &, depending on whether the URL already has a query. A
  // parameter already present, such as api_u, is not added twice, video/mp4 gets no dlnaProfile,
  // and an empty or null type is refused.
  const row rows[] = {
      {"http://ads/x?feed=1", "audio/mpeg", "http://ads/x?feed=1&dlnaProfile=MP3&api_u=tawnrig&api_p=tawnrig",
       __LINE__},
      {"http://ads/x", "audio/mpeg", "http://ads/x?dlnaProfile=MP3&api_u=tawnrig&api_p=tawnrig", __LINE__},
      {"http://ads/x", "image/jpeg", "http://ads/x?dlnaProfile=JPG_MED&api_u=tawnrig&api_p=tawnrig", __LINE__},
      {"http://ads/x", "audio/x-ms-wma", "http://ads/x?dlnaProfile=WMA&api_u=tawnrig&api_p=tawnrig", __LINE__},
      {"http://ads/x", "video/mp4", "http://ads/x?api_u=tawnrig&api_p=tawnrig", __LINE__},
      {"http://ads/x?api_u=tawnrig", "audio/mpeg", "http://ads/x?api_u=tawnrig&dlnaProfile=MP3&api_p=tawnrig",
       __LINE__},
      {"http://ads/x", "", nullptr, __LINE__},
      {"http://ads/x", nullptr, nullptr, __LINE__},
  };
  for (const row &r : rows) {
    char out[512];
    bool built = upnp_proxy_ad_request_url(r.ad_url, r.mime, "tawnrig", "tawnrig", out, sizeof out);
    EXPECT_EQ(built, r.expected != nullptr) << r.line;
    if (r.expected) {
      EXPECT_STREQ(out, r.expected) << r.line;
    }
  }
}

TEST_F(ProxyTest, VideoPageIsResolvedThroughTheTokenService) {
  struct row {
    const char *url;
    const char *id;  // null: none
    int line;
  };
  // The id ends at & in a query and at the dot in the /v/ form. A page without an id and a page on
  // another host both yield none.
  const row rows[] = {
      {"http://www.youtube.com/watch?v=abc123&feature=x", "abc123", __LINE__},
      {"http://www.youtube.com/v/xyz789.swf", "xyz789", __LINE__},
      {"http://youtube.com/watch?feature=x", nullptr, __LINE__},
      {"http://example.com/watch?v=abc", nullptr, __LINE__},
  };
  for (const row &r : rows) {
    char id[64];
    bool found = upnp_proxy_video_id(r.url, "youtube.com", id, sizeof id);
    EXPECT_EQ(found, r.id != nullptr) << r.line;
    if (r.id) {
      EXPECT_STREQ(id, r.id) << r.line;
    }
  }

  upnp_video_service service = {"youtube.com", nullptr, nullptr};
  std::string base = env_->base();
  // The service holds plain pointers into base, so base has to stay alive and unchanged while the
  // service is in use.
  service.api_base = base.c_str();
  service.stream_base = base.c_str();
  upnp_proxy_set_video_service(&service);
  // The result is a heap string that the caller frees with upnp_free_impl, also when it is just
  // the page URL given back.
  char *resolved = process_youtube_url(nullptr, "http://www.youtube.com/watch?v=abc123&feature=x", nullptr);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(std::string(resolved), base + "/get_video?video_id=abc123&t=tok-abc123&fmt=18");
  upnp_free_impl(resolved);
  EXPECT_NE(last_request("/api2_rest").find("method=youtube.videos.get_video_token&video_id=abc123"),
            std::string::npos);
  // The token may stand in the answer header, or on the page a 303 names.
  for (const char *video : {"hdr", "see"}) {
    std::string page = std::string("http://www.youtube.com/watch?v=") + video;
    resolved = process_youtube_url(nullptr, page.c_str(), "c=1");
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved), base + "/get_video?video_id=" + video + "&t=tok-" + video + "&fmt=18");
    upnp_free_impl(resolved);
  }
  // Of the two videos only see is sent on to the token page; hdr gets its token from the answer
  // header.
  EXPECT_EQ(count_requests("/token_page"), 1);
  EXPECT_NE(last_request("/token_page").find("\"Cookie\": \"c=1\""), std::string::npos);

  zm_test::HttpResponse answer =
      get(add_item("http://www.youtube.com/watch?v=abc123&feature=x", "video/mp4"), "GenericPlayer/1.0");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(answer.body == pattern_bytes(30000, 5));

  // A page URL the service cannot resolve is kept as it is.
  service.api_base = "http://10.77.0.2:1";
  // Set again after the change so that the new api_base takes effect. Nothing is expected to
  // listen on port 1, so the token request fails.
  upnp_proxy_set_video_service(&service);
  resolved = process_youtube_url(nullptr, "http://www.youtube.com/watch?v=abc123", nullptr);
  ASSERT_NE(resolved, nullptr);
  EXPECT_STREQ(resolved, "http://www.youtube.com/watch?v=abc123");
  upnp_free_impl(resolved);
}

TEST_F(ProxyTest, ThumbnailFormFetchesTheItemsPicture) {
  put("thumb.jpg", std::string("\xFF\xD8\xFF") + pattern_bytes(3000, 11));
  std::string path = add_item(env_->base() + "/media.mp3", "audio/mpeg", env_->base() + "/thumb.jpg");
  // Cuts the object id out of the item's path: /httpproxy/skyloom/O0$1$2I7/stream.mp3 first
  // becomes /O0$1$2I7/stream.mp3. The search on the next line starts at 1 to pass the leading
  // slash, which leaves /O0$1$2I7.
  std::string id = path.substr(path.find("/O"));
  id = id.substr(0, id.find('/', 1));
  zm_test::HttpResponse answer = get("/httpproxy/skyloom/thumbnail" + id + ".jpg", "GenericPlayer/1.0");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(answer.body == std::string("\xFF\xD8\xFF") + pattern_bytes(3000, 11));
  // The picture is fetched from its own URL, without touching the item's stream.
  EXPECT_EQ(count_requests("/media.mp3"), 0);
}

TEST_F(ProxyTest, RequestsWithoutStreamAnswerNotFound) {
  struct row {
    std::string path;
    int status;
    int line;
  };
  // In order: no item in the path, a record that does not exist, an upstream that lacks the file,
  // and an item with an empty stream URL. The items are stored while the table is built, before
  // the first request.
  const row rows[] = {
      {"/httpproxy", 404, __LINE__},
      {"/httpproxy/skyloom/O0$1$2I99999/a.mp3", 404, __LINE__},
      {add_item(env_->base() + "/missing.mp3"), 404, __LINE__},
      {add_item(""), 404, __LINE__},
  };
  for (const row &r : rows) {
    upnp_proxy_init();
    EXPECT_EQ(get(r.path, "GenericPlayer/1.0").status, r.status) << r.line;
  }
  // A content-info request is closed without an answer; a title with that
  // word is no such request.
  std::string path = add_item(env_->base() + "/media.mp3");
  std::string id = path.substr(path.find("/O"));
  id = id.substr(0, id.find('/', 1));
  upnp_proxy_init();
  // The client reports status 0 when the connection closes without a response header.
  EXPECT_EQ(get("/httpproxy/skyloom/info" + id, "GenericPlayer/1.0").status, 0);
  upnp_proxy_init();
  // The words stand in the file name behind the object id here, so the request must be treated as
  // a normal stream.
  EXPECT_EQ(get("/httpproxy/skyloom/NON-DLNA/music" + id + "/radio%20info%20thumbnail.mp3", "GenericPlayer/1.0").status,
            200);
}

}  // namespace

namespace {

TEST(ProxyAnswers, CookieClassificationAndRedirectJoin) {
  upnp_mem_init();
  struct cookie_row {
    const char *header;
    const char *cookie;  // null: none
    int line;
  };
  // The header name matches in any case. The value ends at a semicolon or before path=, which
  // leaves the blank in "b=2 ". An empty value still counts as a cookie, unlike a missing header.
  const cookie_row cookies[] = {
      {"HTTP/1.1 302 Found\r\nSet-Cookie: a=1; path=/\r\n\r\n", "a=1", __LINE__},
      {"HTTP/1.1 302 Found\r\nset-cookie: sid=xyz;HttpOnly\r\n\r\n", "sid=xyz", __LINE__},
      {"HTTP/1.1 302 Found\r\nSet-Cookie: b=2 path=/x\r\n\r\n", "b=2 ", __LINE__},
      {"HTTP/1.1 302 Found\r\nSet-Cookie:\r\nLocation: /x y\r\n\r\n", "", __LINE__},
      {"HTTP/1.1 200 OK\r\n\r\n", nullptr, __LINE__},
  };
  for (const cookie_row &r : cookies) {
    char out[PROXY_TEXT_MAX + 1];
    EXPECT_EQ(upnp_proxy_cookie(r.header, out, sizeof out), r.cookie != nullptr) << r.line;
    if (r.cookie) {
      EXPECT_STREQ(out, r.cookie) << r.line;
    }
  }

  struct class_row {
    const char *url;
    const char *header;
    const char *mime;  // null: searched
    int32_t buffer;
    int line;
  };
  // A null type with buffer 0 marks an answer to be searched for further URLs, or an error status
  // whatever its type says. Some types are mapped, such as audio/x-mpeg to audio/mpeg, and a
  // text/html answer can still be media by its Server header or its host name.
  const class_row classes[] = {
      {"http://a/", "ICY 200 OK\r\n\r\n", "audio/mpeg", 2048, __LINE__},
      {"http://a/", "icy 200 ok\r\n\r\n", nullptr, 0, __LINE__},
      {"http://a/", "HTTP/1.1 404 Not Found\r\nContent-Type: audio/mpeg\r\n\r\n", nullptr, 0, __LINE__},
      {"http://a/", "HTTP/1.1 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n", nullptr, 0, __LINE__},
      {"http://a/", "HTTP/1.1 200 OK\r\nContent-Type: audio/x-mpeg\r\n\r\n", "audio/mpeg", 2048, __LINE__},
      {"http://a/", "HTTP/1.1 200 OK\r\ncontent-type: IMAGE/PNG\r\n\r\n", "image/png", 8192, __LINE__},
      {"http://a/", "HTTP/1.1 200 OK\r\nContent-Type: video/x-m4v\r\n\r\n", "video/mp4", 128000, __LINE__},
      {"http://a/", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nServer: gvs 1.0\r\n\r\n", "video/mp4", 128000,
       __LINE__},
      {"http://jukebox.example/", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "audio/x-ms-wma", 2048,
       __LINE__},
      {"http://a/", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", nullptr, 0, __LINE__},
  };
  for (const class_row &r : classes) {
    // Starts at -1, a value no row expects, so the check shows that the buffer size is written
    // even when no type is returned.
    int32_t buffer = -1;
    const char *mime = upnp_proxy_classify(r.url, r.header, &buffer);
    EXPECT_EQ(mime != nullptr, r.mime != nullptr) << r.line;
    if (mime && r.mime) {
      EXPECT_STREQ(mime, r.mime) << r.line;
    }
    EXPECT_EQ(buffer, r.buffer) << r.line;
  }

  struct join_row {
    const char *current;
    const char *header;
    const char *url;  // null: none
    int line;
  };
  const join_row joins[] = {
      {"http://h:81/a/b", "HTTP/1.1 302 Found\r\nLocation: /c?d=1\r\n\r\n", "http://h:81/c?d=1", __LINE__},
      {"http://h/a", "HTTP/1.1 302 Found\r\nLocation: c\"x\r\n\r\n", "http://h/c", __LINE__},
      {"http://h/a", "HTTP/1.1 302 Found\r\nLocation: http://other/x\r\n\r\n", "http://other/x", __LINE__},
      {"http://h/a", "HTTP/1.1 302 Found\r\nLocation: \r\n\r\n", nullptr, __LINE__},
      {"http://h/a", "HTTP/1.1 200 OK\r\n\r\n", nullptr, __LINE__},
      {"http:///a", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", nullptr, __LINE__},
  };
  for (const join_row &r : joins) {
    char *url = get_location_redirect_url(r.current, r.header);
    EXPECT_EQ(url != nullptr, r.url != nullptr) << r.line;
    if (url && r.url) {
      EXPECT_STREQ(url, r.url) << r.line;
    }
    if (url) upnp_free_impl(url);
  }
}

}  // namespace
