// The service's RPC side: the command words through the handler itself,
// and the program started in a network namespace of its own (so its fixed
// ports meet nothing else), spoken to over loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "dbx_reselem.h"
#include "upnp_database_items.h"
#include "http_server.h"
#include "loopback_listener.h"
#include "upnp_varnel_scheduler.h"
#include "upnp_varnel_service.h"
#include "zm_test_netns.h"

namespace {

// The build defines ZM_BINARY_DIR. The fixture below skips its tests when no executable is found
// at this path.
const std::string k_program = std::string(ZM_BINARY_DIR) + "/varnel/varnel";

// Runs the handler on one end of a socket pair; the whole answer.
std::string call_handler(const std::string &url) {
  // The pair stands for a client connection: the handler writes to ends[0] and the test reads
  // ends[1]. Reading starts only after the handler has returned, so the whole answer has to fit in
  // the socket's buffer.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "<socketpair>";
  // Zeroed memory, so the fields not set below hold 0 or null.
  auto *request = static_cast<HTTP_request *>(calloc(1, sizeof(HTTP_request)));
  request->socket = ends[0];
  request->method = HTTP_METHOD_GET;
  request->version = 11;
  request->range_start = request->range_end = HTTP_RANGE_NONE;
  request->timeseek_start = request->timeseek_end = HTTP_RANGE_NONE;
  snprintf(request->URL, sizeof request->URL, "%s", url.c_str());
  snprintf(request->base_URL, sizeof request->base_URL, "http://127.0.0.1:9031/");
  varnel_rpc_handler(request);
  free(request);
  // Ends the stream while ends[0] is still open. Without an end of stream the loop below would
  // wait on recv after the last byte.
  shutdown(ends[0], SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(ends[1], buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  close(ends[1]);
  return answer;
}

// Each row sets both flags, sends one URL and compares the flags afterwards. "/rpc/unpause" also
// contains the word "pause", yet it has to clear the paused flag.
TEST(VarnelRpcHandler, TheFirstCommandWordFoundDecides) {
  upnp_mem_init();
  // With the only group switched off, start and reload have nothing to run, so the flags can be
  // compared without a scheduler thread changing them.
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, "photo=0");
  struct command_case {
    int line;
    std::string url;
    int32_t running_before, paused_before;
    int32_t running_after, paused_after;
  };
  // Columns: line for the failure message, URL, running and paused before, running and paused
  // after.
  const command_case cases[] = {
      {__LINE__, "/rpc/pause", 0, 0, 0, 1},
      {__LINE__, "/rpc/unpause", 0, 1, 0, 0},
      {__LINE__, "/rpc/stop", 1, 0, 0, 0},
      // Disabled groups: start changes nothing.
      {__LINE__, "/rpc/start", 0, 0, 0, 0},
      {__LINE__, "/rpc/help", 1, 1, 1, 1},
      // Every group disabled: a reload stops the scheduler.
      {__LINE__, "/rpc/reload", 1, 0, 0, 0},
      {__LINE__, "/rpc/nonsense", 0, 1, 0, 1},
  };
  for (const command_case &c : cases) {
    // Set again for each row, so no row depends on what the one before it left behind.
    g_varnel_running.store(c.running_before);
    g_varnel_paused.store(c.paused_before);
    std::string answer = call_handler(c.url);
    // "HTTP/1.1 200 OK" is 15 characters long.
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << "line " << c.line;
    EXPECT_NE(answer.find("<h2>Background transcoding status</h2>"), std::string::npos) << "line " << c.line;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << "line " << c.line;
    EXPECT_EQ(g_varnel_running.load(), c.running_after) << "line " << c.line;
    EXPECT_EQ(g_varnel_paused.load(), c.paused_after) << "line " << c.line;
  }
  // The flags and the setting outlive the test, so they are put back for the tests that follow in
  // this process.
  g_varnel_running.store(0);
  g_varnel_paused.store(0);
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, nullptr);
}

TEST(VarnelRpcHandler, TheStatusPage) {
  upnp_mem_init();
  // A maximum of 0 would be the divisor of the percentage; the page has to show 0 % instead.
  g_varnel_used_bytes.store(0);
  g_varnel_max_mb.store(0);
  char *page = varnel_status_page("http://127.0.0.1:9031/");
  std::string text = page;
  // The caller owns the page. It is copied and freed before the first check, so the ASSERT below
  // can leave the test without leaking it.
  upnp_free_impl(page);
  EXPECT_NE(text.find(" 0 MB of 0 MB,   0 %"), std::string::npos) << "a budget of 0 gives 0 %";
  // Start of the next search. It moves to each link found, so a link that comes too early on the
  // page is not found.
  size_t at = 0;
  // The links follow the command table: start, stop, pause, unpause,
  // reload, log_clear, quit, help.
  const char *const order[] = {"start", "stop", "pause", "unpause", "reload", "log_clear", "quit", "help"};
  // Has to stop the test on a mismatch, because the loop below uses one index for both arrays.
  ASSERT_EQ(std::size(order), std::size(g_varnel_rpc_commands));
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_STREQ(g_varnel_rpc_commands[i].word, order[i]);
  for (const varnel_rpc_command &c : g_varnel_rpc_commands) {
    std::string link = std::string("<a href=\"http://127.0.0.1:9031/rpc/") + c.word + "\">" + c.help + "</a><br>";
    size_t found = text.find(link, at);
    EXPECT_NE(found, std::string::npos) << link;
    // A missing link leaves the position as it was, so the links after it are still looked for and
    // one gap gives one failure.
    at = found == std::string::npos ? at : found;
  }
}

pid_t start_program(const std::vector<std::string> &args, const std::string &out_path) {
  // The program's output goes to out_path, which the tests poll to learn when the server is ready.
  return zm_test::start_program(k_program, args, out_path);
}

using zm_test::wait_for_text;
using zm_test::wait_status;

// One request to address:port; the whole answer, "<refused>" when the
// connection was refused.
std::string exchange(const char *address, int port, const std::string &request) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Limits each recv to five seconds. If the server keeps the connection open, the loop ends then
  // and what has arrived so far is returned.
  struct timeval limit = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    // Saved before close, which may change errno.
    int error = errno;
    close(s);
    return error == ECONNREFUSED ? "<refused>" : "<failed>";
  }
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; otherwise SIGPIPE could
  // end the test program. A failed or short send gives an empty answer.
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  return answer;
}

std::string get(int port, const std::string &path) {
  return exchange("127.0.0.1", port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

class VarnelProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!zm_test::executable(k_program)) GTEST_SKIP() << k_program << " is not built";
  }
  // The order matters: one test replaces element 7, the value after "-varnel", by its index.
  std::vector<std::string> args(const std::string &port) const {
    return {"-appdata", media_.file("data"), "-dbdir", media_.file("db"), "-varneldir", media_.file("out"),
            "-varnel", "photo=0", "-varnelrpcport", port, "stdout", "-v", "1"};
  }
  // gtest builds a new fixture for each test, so each has its own MediaDir and with it its own
  // data, database and output paths.
  zm_test::MediaDir media_;
};

TEST_F(VarnelProgramTest, RpcPortStatusPageQuitAndOneInstancePerFolder) {
  // The database folder does not exist yet: the first service makes it.
  std::string out = media_.file("out.txt"), second_out = media_.file("second.txt"), zero_out = media_.file("zero.txt");
  // The body collects its checks in a Checks object and returns them as text; an empty text means
  // that all of them held.
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        // The configured port is taken: the service moves on.
        zm_test::ListenerOptions taken;
        // Occupies the port that the service is told to use, so it has to come up on 9031.
        taken.port = 9030;
        zm_test::LoopbackListener holder(taken);
        checks.expect(holder.port() == 9030, __LINE__, "port 9030 held");
        pid_t pid = start_program(args("9030"), out);
        // The line in the output is the sign that the server can be reached; a request sent
        // earlier could be refused.
        bool up = wait_for_text(out, "varnel RPC at http://127.0.0.1:9031/rpc/help", 20);
        checks.expect(up, __LINE__, "RPC server on the next port");
        std::string page = get(9031, "/rpc/help");
        for (const std::string &line :
             {std::string("HTTP/1.1 200 OK\r\n"), std::string("Content-Type: text/html; charset=utf-8"),
              std::string("Pragma: no-cache"), std::string("Cache-Control: no-cache"), std::string("Expires: 0"),
              std::string("<h2>Background transcoding status</h2>"),
              "<br><b>INI_VARNEL_DIR  : </b>" + media_.file("out") + "<br>",
              "<br><b>INI_DBDIR        : </b>" + media_.file("db") + "<br>",
              std::string("<br><b>INI_VARNEL      : </b>photo=0<br>"),
              std::string("<br><b>disk usage       : </b> 0 MB of 10000 MB,   0 %"),
              std::string("<br><b>varnel is idle</b>"),
              std::string("<a href=\"http://127.0.0.1:9031/rpc/quit\">quit background transcoding</a><br>")})
          checks.expect(page.find(line) != std::string::npos, __LINE__, "status page holds " + line);
        // find(...) == 0 asks for the text at the very start of the answer, not just somewhere in
        // it.
        checks.expect(get(9031, "/other").find("HTTP/1.1 404") == 0, __LINE__, "other URLs answer 404");
        // Only the loopback address 127.0.0.1 is served.
        checks.expect(exchange("127.0.0.2", 9031, "GET /rpc/help HTTP/1.1\r\n\r\n") == "<refused>", __LINE__,
                      "127.0.0.2 refused");
        // The ip tool may be in either folder; the second command runs only if the first fails. If
        // neither can add the address, this check is left out.
        if (zm_test::run_command({"/usr/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "lo"}, 10) ||
            zm_test::run_command({"/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "lo"}, 10))
          checks.expect(exchange("10.77.0.1", 9031, "GET /rpc/help HTTP/1.1\r\n\r\n") == "<refused>", __LINE__,
                        "an address of the namespace refused");

        // A second service on the same database folder ends at once.
        bool locked = false;
        // Polls for up to 10 seconds (200 times 50 ms). Starting the second instance before the
        // lock file exists would leave open which of the two gets the folder.
        for (int i = 0; i < 200 && !locked; ++i) {
          locked = access((media_.file("db") + "/varnel.lock").c_str(), F_OK) == 0;
          if (!locked) usleep(50000);
        }
        checks.expect(locked, __LINE__, "the first service made the folder and its lock");
        // Port "0" leads to 9020, away from the first instance on 9031, so the two share only the
        // folders and not a port.
        int second = wait_status(start_program(args("0"), second_out), 30);
        checks.expect(second == 1, __LINE__, "second instance status " + std::to_string(second));
        checks.expect(zm_test::read_file(second_out).find("another varnel runs on the database folder") !=
                          std::string::npos,
                      __LINE__, "second instance says why");

        std::string farewell = get(9031, "/rpc/quit");
        checks.expect(farewell.find("HTTP/1.1 200 OK") == 0, __LINE__, "quit answered");
        // The text with its newline is 25 characters long. The size test comes first because a
        // shorter answer would make the start position wrap around and substr throw.
        checks.expect(farewell.size() > 25 && farewell.substr(farewell.size() - 25) == "transcoding terminating!\n",
                      __LINE__, "quit text: " + farewell);
        // The first service has to be gone before the next start, which uses the same database
        // folder.
        checks.expect(wait_status(pid, 20) == 0, __LINE__, "quit ends with status 0");

        // Port 0 stands for 9020; a signal ends it with the signal's number.
        pid = start_program(args("0"), zero_out);
        checks.expect(wait_for_text(zero_out, "varnel RPC at http://127.0.0.1:9020/rpc/help", 20), __LINE__, "port 9020");
        checks.expect(get(9020, "/rpc/help").find("HTTP/1.1 200 OK") == 0, __LINE__, "served on 9020");
        kill(pid, SIGTERM);
        checks.expect(wait_status(pid, 20) == SIGTERM, __LINE__, "SIGTERM ends it");
        return checks.result();
      },
      100);
  // A skipped outcome carries its reason in the message, so it must be handled before the message
  // is compared with "".
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
}

// The program on a catalogue made by the media server's adapter: with its
// home folder holding the profiles and a stub converter, it converts the
// queued picture, registers the result and answers with the figures.
TEST_F(VarnelProgramTest, ConvertsAQueuedItemOfTheCatalogue) {
  std::string home = media_.file("home"), db = media_.file("db"), out = media_.file("out.txt");
  // The first line puts the profile BIG into the photo group. The second defines it: name, file
  // extension, MIME type and the profile name that becomes the first part of the output folder.
  media_.put("home/resources/transcoding.db", "# background-transcoding-group:photo=BIG\nBIG,png,image/png,PNG_LRG\n");
  // Ignores its input and writes 3000 zero bytes to its second argument, enough for a target
  // without a size, where a very small output would be dropped.
  media_.put("home/cgi-bin/conv", "#!/bin/sh\nhead -c 3000 /dev/zero > \"$2\"\n");
  // The script needs the execute bit to be run by its name.
  chmod(media_.file("home/cgi-bin/conv").c_str(), 0755);
  // The second placeholder is the output file, which matches "$2" in the script.
  media_.put("home/cgi-bin/conv.desc", "exec: conv \"$infile\" \"$outfile\"\nfrom=image/jpeg\nto=image/png\n");
  std::string picture = media_.put("share/pic.jpg", "not really a picture");
  upnp_mem_init();
  upnp_file_create_path(db.c_str());
  // Points the catalogue in this process at the folder that the program later gets through -dbdir.
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db.c_str());
  ASSERT_EQ(dbx_init(), 0);
  // Status "0" marks the item as waiting for conversion.
  db_object *object = zm_test::make_object({{DB_PROP_RES, picture}, {DB_PROP_DC_TITLE, "pic"},
                                            {DB_PROP_UPNP_CLASS, g_strClassPhoto}, {DB_PROP_QH_EXTENSION, "jpg"},
                                            {DB_PROP_QH_TRANSCODING_PRIORITY, "9"},
                                            {DB_PROP_QH_TRANSCODING_STATUS, "0"}});
  upnp_database_item_add_or_update(picture.c_str(), object);
  db_object_release(object);
  // Read back by path because the record number, needed for the output name, is taken from the
  // stored item.
  db_object *stored = upnp_database_item_get_by_path(picture.c_str());
  int32_t record = db_object_get_numprop(stored, DB_PROP_ID, 0);
  db_object_release(stored);
  // Closed before the program starts and opens the same catalogue itself; it is opened again once
  // the program has ended.
  dbx_close();
  ASSERT_GT(record, 0);
  char name[64];
  // The subfolder is the record number modulo 100. Record 123 gives
  // "/PNG_LRG,BIG/23/000000123-pic.png".
  snprintf(name, sizeof name, "/PNG_LRG,BIG/%02d/%09d-pic.png", record % 100, record);
  std::string converted = media_.file("out") + name;
  std::vector<std::string> arguments = args("0");
  // Element 7 is the value of "-varnel"; this turns the photo group on.
  arguments[7] = "photo=1";
  arguments.insert(arguments.end(), {"-homedir", home});

  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        pid_t pid = start_program(arguments, out);
        bool done = false;
        // The result is stored and logged a moment before the job counts
        // as finished on the status page.
        for (int i = 0; i < 300 && !done; ++i) {
          // The status page is requested only once the log line is there, so no request is made
          // while the program is still starting.
          done = zm_test::read_file(out).find("upnp_database_item_res_add_or_update(" + std::to_string(record)) !=
                     std::string::npos &&
                 get(9020, "/rpc/help").find("<br><b>finished files   : </b>1") != std::string::npos;
          if (!done) usleep(100000);
        }
        checks.expect(done, __LINE__, "the item was converted");
        checks.expect(zm_test::read_file(converted).size() == 3000, __LINE__, "output " + converted);
        std::string page = get(9020, "/rpc/help");
        checks.expect(page.find("<br><b>varnel is running</b>") != std::string::npos, __LINE__, "running");
        checks.expect(page.find("<br><b>finished files   : </b>1") != std::string::npos, __LINE__, page);
        // The page has to be fetched before this, since quit ends the server.
        checks.expect(get(9020, "/rpc/quit").find("transcoding terminating!") != std::string::npos, __LINE__, "quit");
        checks.expect(wait_status(pid, 20) == 0, __LINE__, "status 0");
        return checks.result();
      },
      60);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
  ASSERT_EQ(dbx_init(), 0);
  db_object **rows = nullptr;
  int32_t count = 0;
  ASSERT_EQ(upnp_database_item_res_get(record, &rows, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(zm_test::prop(rows[0], DB_PROP_RES), converted);
  // The count was checked to be 1, so releasing one row is enough; the array that held it is freed
  // separately.
  db_object_release(rows[0]);
  upnp_free_impl(rows);
  dbx_close();
  // Clears the setting so that later tests in this process do not open this test's folder.
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, nullptr);
}

}  // namespace
