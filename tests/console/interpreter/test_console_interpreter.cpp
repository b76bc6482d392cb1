// The console's single-letter interpreter and its printers: argument
// reading and selection steps as tables, the manager lines' ioctl texts,
// and the commands run against the control-point library in a network
// namespace of its own, with the local AV renderer of recording hooks and a
// ContentDirectory stub on loopback. What a command prints, appends and
// reports is captured from standard output and standard error.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "console_interp_cmds.h"
#include "console_interpreter.h"
#include "console_main.h"
#include "console_printers.h"
#include "console_state.h"
#include "cp_program_hooks.h"
#include "cp_stream_peer.h"
#include "dmscp_test_support.h"
#include "renderer_test_hooks.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_ldmr.h"

namespace {

// Parent of the scratch folders; start_console makes one below it for each scenario name, and the
// log-target checks build the path they expect from it.
const std::string k_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/interp";

// letters is how many command letters come before the argument. Only leading space, tab, carriage
// return and line feed are skipped, so "b\t \r\n12 x" yields "12 x" with its inner blank kept.
// With nothing behind the letters the result is an empty string, also when letters is larger than
// the line is long.
TEST(ConsoleArguments, SkipLeadingWhiteSpaceBehindTheLetters) {
  const struct {
    const char *line;
    size_t letters;
    const char *argument;
    int line_no;
  } cases[] = {
      {"b 12", 1, "12", __LINE__},
      {"b\t \r\n12 x", 1, "12 x", __LINE__},
      {"Qg", 2, "", __LINE__},
      {"Qg   ", 2, "", __LINE__},
      {"Qa http://h/x", 2, "http://h/x", __LINE__},
      {"esi", 3, "", __LINE__},
      {"p", 5, "", __LINE__},  // never past the end of the line
      {"Ts\n3", 2, "3", __LINE__},
  };
  for (const auto &c : cases) EXPECT_STREQ(console_argument(c.line, c.letters), c.argument) << "line " << c.line_no;
  // A null line must give an empty string, not a null pointer: EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(console_argument(nullptr, 1), "");
}

// The number must start at the first character, so " 3" and "-3" count as no number. Digits end at
// the first other character ("42abc" is 42), and a value above maximum is still found but held at
// maximum: "2147483648" with INT32_MAX gives 2147483647.
TEST(ConsoleArguments, NumbersAreTheirLeadingDigits) {
  const struct {
    const char *text;
    uint64_t maximum;
    bool found;
    uint64_t value;
    int line;
  } cases[] = {
      {"0", 100, true, 0, __LINE__},
      {"42", INT32_MAX, true, 42, __LINE__},
      {"42abc", INT32_MAX, true, 42, __LINE__},
      {"7 9", INT32_MAX, true, 7, __LINE__},
      {"-3", INT32_MAX, false, 0, __LINE__},
      {" 3", INT32_MAX, false, 0, __LINE__},
      {"x", INT32_MAX, false, 0, __LINE__},
      {"", INT32_MAX, false, 0, __LINE__},
      {"99999999999", INT32_MAX, true, INT32_MAX, __LINE__},
      {"2147483647", INT32_MAX, true, INT32_MAX, __LINE__},
      {"2147483648", INT32_MAX, true, INT32_MAX, __LINE__},
      {"99999999999999999999999", INT64_MAX, true, INT64_MAX, __LINE__},
      {"4294967296", UINT32_MAX, true, UINT32_MAX, __LINE__},
  };
  for (const auto &c : cases) {
    // 77 is no expected result, so the second check also proves that a text without digits sets
    // the value to 0 and does not leave it alone.
    uint64_t value = 77;
    EXPECT_EQ(console_leading_number(c.text, c.maximum, &value), c.found) << "line " << c.line;
    EXPECT_EQ(value, c.value) << "line " << c.line;
  }
}

// step 0 moves by one item, 1 by a page, 2 to the end of the list in that direction. Forwards to
// the end means the start of the last page: 30 items with a page of 10 give 30 - 10 = 20, while a
// page of 1000 covers the whole list and gives 0. A page step from 20 would reach 30, past the
// last index, so it gives 29. An empty list gives 0.
TEST(ConsoleArguments, SelectionStepsStayInsideTheList) {
  const struct {
    bool forwards;
    int32_t step;
    uint32_t current, count, page, moved;
    int line;
  } cases[] = {
      {true, 0, 0, 5, 1000, 1, __LINE__},
      {true, 0, 4, 5, 1000, 4, __LINE__},  // the last stays
      {false, 0, 0, 5, 1000, 0, __LINE__},
      {false, 0, 3, 5, 1000, 2, __LINE__},
      {true, 1, 0, 30, 1000, 29, __LINE__},  // a page past the end: the last
      {true, 1, 0, 30, 10, 10, __LINE__},
      {true, 1, 20, 30, 10, 29, __LINE__},
      {false, 1, 25, 30, 10, 15, __LINE__},
      {false, 1, 10, 30, 10, 0, __LINE__},  // not below the page size: the first
      {false, 1, 5, 30, 10, 0, __LINE__},
      {true, 2, 0, 30, 10, 20, __LINE__},  // the last page
      {true, 2, 3, 30, 1000, 0, __LINE__},
      {false, 2, 25, 30, 10, 0, __LINE__},
      {true, 1, 0, 0, 10, 0, __LINE__},
      {true, 1, 4000000000u, 4294967295u, 1000, 4000001000u, __LINE__},  // no wrap
  };
  for (const auto &c : cases)
    EXPECT_EQ(console_step_index(c.forwards, c.step, c.current, c.count, c.page), c.moved) << "line " << c.line;
}

// Planning only turns a line into an ioctl text and a context, so this runs without the library.
// The DMR texts carry context 0x10000, the others 0. "Mcs" without a number is still planned, with
// an empty word between two blanks; refusing it is left to the ioctl, as server_commands checks.
// "Mp" and "Mr" have no plan because the interpreter carries them out by other means.
TEST(ConsoleManagerLines, NameTheirIoctl) {
  const struct {
    const char *line;
    const char *text;  // null: the usage text
    zr_context context;
    int line_no;
  } cases[] = {
      {"Ms", "SetLCXMode Stationary", 0, __LINE__},
      {"Mm", "SetLCXMode Mobile", 0, __LINE__},
      {"Mo", "SetLCXMode Standalone", 0, __LINE__},
      {"Mq", "GetLCXState", 0, __LINE__},
      {"Mqx", "GetLCXState", 0, __LINE__},
      {"Mqu", "GetLCXStationaryURL", 0, __LINE__},
      {"Me", "GetLCXStationaryExists", 0, __LINE__},
      {"Mv", "GetLCXVersion", 0, __LINE__},
      {"Mvx", "GetLCXVersion", 0, __LINE__},
      {"Mn", "LCXRescan", 0, __LINE__},
      {"Mcg", "GetDMSItemCache global", 0, __LINE__},
      {"Mcs 20", "SetDMSItemCache 20 global", 0, __LINE__},
      {"Mcs", "SetDMSItemCache  global", 0, __LINE__},
      {"Mcs \t 7  rest", "SetDMSItemCache 7 global", 0, __LINE__},
      {"Mdg", "DMRGetSlideshowDelay global", 0x10000, __LINE__},
      {"Mds 4", "DMRSetSlideshowDelay 4 global", 0x10000, __LINE__},
      {"MPS", "EnableDMSProxy", 0, __LINE__},
      {"MPD", "DisableDMSProxy", 0, __LINE__},
      {"MN", "DMRGetNetworkNotification", 0x10000, __LINE__},
      {"MN x", "DMRGetNetworkNotification", 0x10000, __LINE__},
      {"MNb", "DMRSetNetworkNotification DMRBookmarkNotification", 0x10000, __LINE__},
      {"MNx", "DMRSetNetworkNotification DMRXmlNotification", 0x10000, __LINE__},
      {"MU", "DMRGetUpdateNotification", 0x10000, __LINE__},
      {"MUk", "DMRSetUpdateNotification DMRKeywordNotification", 0x10000, __LINE__},
      {"MUx", "DMRSetUpdateNotification DMRXmlNotification", 0x10000, __LINE__},
      {"Mx", nullptr, 0, __LINE__},
      {"M", nullptr, 0, __LINE__},
      {"Mc", nullptr, 0, __LINE__},
      {"Mcx", nullptr, 0, __LINE__},
      {"Md", nullptr, 0, __LINE__},
      {"MP", nullptr, 0, __LINE__},
      {"MPX", nullptr, 0, __LINE__},
      {"MNq", nullptr, 0, __LINE__},
      {"MUb", nullptr, 0, __LINE__},
      {"Mp", nullptr, 0, __LINE__},
      {"Mr", nullptr, 0, __LINE__},
  };
  for (const auto &c : cases) {
    console_manager_call call;
    const bool planned = console_manager_plan(c.line, &call);
    EXPECT_EQ(planned, c.text != nullptr) << "line " << c.line_no;
    // Both conditions are needed: after a mismatch above, either call holds no plan or c.text is
    // null, and neither can be compared.
    if (!planned || !c.text) continue;
    EXPECT_EQ(call.text, c.text) << "line " << c.line_no;
    EXPECT_EQ(call.context, c.context) << "line " << c.line_no;
  }
}

// ---- Commands against the running library ----

// What one command did: its result and what it printed, appended (flushed
// behind the prints) and reported.
struct Ran {
  // Starts at a value that differs from the two results checked below, 0 to go on and 1 to quit.
  int32_t rc = -1;
  std::string out;
  std::string err;
  // Searches standard output only; failures the console reports go to standard error and are
  // looked up with reported.
  bool has(const std::string &text) const { return out.find(text) != std::string::npos; }
  bool reported(const std::string &text) const { return err.find(text) != std::string::npos; }
};

// Interprets one line with both streams captured. The captures are process-wide and GoogleTest
// allows one per stream at a time, so calls must not be nested.
Ran run(const std::string &line) {
  Ran ran;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ran.rc = console_interpret(line.c_str());
  // Appended text is held back by the console until flushed. This has to happen while the capture
  // is still on, or the text, status lines included, would be absent from out.
  console_pending_flush();
  fflush(stdout);
  ran.out = testing::internal::GetCapturedStdout();
  ran.err = testing::internal::GetCapturedStderr();
  return ran;
}

std::string renderer_bookmark() {
  char text[256] = "";
  zr_dmrcp_get_bookmark(ZR_DMRCP_DEFAULT_CONTEXT, sizeof text, text);
  return text;
}

// Reads in binary and appends by length, so zero bytes in icons and downloads survive. A file that
// cannot be opened gives "<missing>", which differs from an empty one. Callers poll this with
// wait_until, and a half-written file simply fails the comparison until a later read.
std::string file_text(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

// Text for a failed check: both streams in brackets, so blanks and line ends at their edges can be
// seen.
std::string shown(const Ran &ran) { return "out [" + ran.out + "] err [" + ran.err + "]"; }

// The library with the console program's hooks and the console state, in
// a scratch directory that is also the working directory (the child's
// own); false when it did not come up.
bool start_console(const std::string &name) {
  // The folder is emptied first because later checks wait for files such as q.wpl, icon1.png and
  // data.bin to appear; leftovers of an earlier run would satisfy them at once.
  const std::string dir = k_scratch + "/" + name;
  zm_test::run_command({"rm", "-rf", dir}, 10);
  zm_test::run_command({"mkdir", "-p", dir}, 10);
  // Playlists, icons and downloads are written under relative names, so the working directory
  // decides where they land.
  if (chdir(dir.c_str()) != 0) return false;
  upnp_mem_init();
  // The hooks are in place before StartLCX runs, and the console state is set up only once the
  // library has started.
  cp_test::install_program_hooks();
  // All paths point into the scratch folder. The log file named here is the one that "Pl" without
  // an argument must print in dispatch_and_status.
  const std::string command =
      "StartLCX interptest -appdata " + dir + " -inipath " + dir + " -logfile " + dir + "/log.txt";
  if (zr_lcx_ioctl(nullptr, command.c_str(), 0, nullptr) != 0) return false;
  return console_state_init() == 0;
}

// Stops the library first, so the console state still exists while the library shuts down. Owed by
// a caller for which start_console returned true.
void stop_console() {
  cp_test::stop_program_library();
  console_state_release();
}

// The scenarios gather failures in a Checks object and return its text, which the TEST below hands
// to ZM_RUN_IN_NETNS. Their commands share one library and one console state, so the order of the
// steps matters.
std::string dispatch_and_status() {
  zm_test::Checks checks;
  if (!start_console("dispatch")) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  // The two lines a command ends with, each as selected index/number of entries. Here both lists
  // are empty; after entering a server with three folders the first would read 0/3.
  const std::string status = "[selected server index: 0/0]\n[selected renderer index: 0/0]\n";
  // Result 1 asks the caller to end the program. It is the one case here without status lines; the
  // leading newline is printed even so.
  Ran ran = run("q");
  checks.expect(ran.rc == 1 && ran.out == "\n", __LINE__, "quit: no status lines " + shown(ran));
  // A parameter turns quitting off: the result is 0 and the console carries on with its status
  // lines.
  ran = run("q now");
  checks.expect(ran.rc == 0 && ran.out == "\nQuit command has no parameter\n" + status, __LINE__,
                "quit with a parameter " + shown(ran));

  // Lines that only answer with text of their own.
  const struct {
    const char *line;
    const char *text;
    int line_no;
  } answers[] = {
      {"Tx", "Use Ts to traverse servers\nUse Tr to run renderer tests\nNote: Ts may take very long!\n", __LINE__},
      {"ex key", "Unknown parameter to command e\n", __LINE__},
      {"e", "Unknown parameter to command e\n", __LINE__},
      {"Pv", "Available log levels (add to combine):\n   0: No logging\n   1: System\n   2: SSDP\n   8: HTTP\n"
             "  32: Eventing\n 128: LCX\n", __LINE__},
      {"Qg", "Usage: Qg <target index>|<target bookmark>\n", __LINE__},
      {"Qm", "Usage: Qm <target index>\n", __LINE__},
      {"Qm x", "Usage: Qm <target index>\n", __LINE__},
      {"Ts x", "Usage: Ts [<n>]\n\nServer traversal complete\n\n", __LINE__},
      {"Pz", "", __LINE__},
      {"Qz", "", __LINE__},
  };
  for (const auto &a : answers) {
    // The whole output is compared, not searched: newline, answer, status lines. For "Pz" and "Qz"
    // the answer is empty, so an unknown second letter after P or Q is passed over silently, while
    // "ex" and "Tx" do get a text.
    ran = run(a.line);
    checks.expect(ran.rc == 0 && ran.out == std::string("\n") + a.text + status, a.line_no,
                  std::string(a.line) + " " + shown(ran));
  }

  // The help text for "?" and for any letter without a command.
  for (const char *line : {"?", "", "z", "#"}) {
    ran = run(line);
    // rfind with position 0 looks at the start of the output only, so this is a test for a prefix.
    // The last has call joins the final help line to the status lines and thereby proves that
    // nothing stands between them.
    checks.expect(ran.out.rfind("\nPress command key plus ENTER\nl               List devices\n", 0) == 0 &&
                      ran.has("p [scro] [<n>]  Play current or specified play queue item\n"
                              "                 s: Shuffle\n"
                              "                 c: consume (delete) objects while playing\n"
                              "                 r: repeat list\n"
                              "                 o: repeat one\n"
                              "p>              Play next\n") &&
                      ran.has("Uwm|p|v|o <wpl> Upload music/picture/video/mixed wpl file to server") &&
                      ran.has("q               Quit program\n" + status),
                  __LINE__, std::string("help for '") + line + "' " + shown(ran));
  }

  // The listing verbosity toggles between 5 and 10.
  ran = run("Pp");
  checks.expect(g_console_state.listing_verbosity == 10 && ran.has("New verbose level for item listing: 10\n"),
                __LINE__, "Pp once " + shown(ran));
  // The second toggle depends on the first and puts the verbosity back to 5 for the steps that
  // follow.
  ran = run("Pp");
  checks.expect(g_console_state.listing_verbosity == 5 && ran.has("New verbose level for item listing: 5\n"),
                __LINE__, "Pp twice " + shown(ran));

  // The log level and target.
  const int32_t mode = upnp_log_get_mode();
  ran = run("Pv 3");
  // Levels are added up: 3 is 1 (System) plus 2 (SSDP) from the list that "Pv" prints.
  checks.expect(ran.has("Setting log level to 3\n") && upnp_log_get_mode() == 3, __LINE__, "Pv 3 " + shown(ran));
  // Puts back the mode saved before "Pv 3", so the rest of the scenario logs as it did before.
  upnp_log_set_mode(mode);
  ran = run("Pl");
  checks.expect(ran.has("Currently logging to " + k_scratch + "/dispatch/log.txt\n"
                        "Use Pl filename or Pl stdout to change logging target\n"),
                __LINE__, "Pl " + shown(ran));
  ran = run("Pl " + k_scratch + "/dispatch/other.txt");
  // The getter gives null when the log goes to standard output, and a std::string cannot be made
  // from null, hence the conditional.
  checks.expect(ran.has("Logging to " + k_scratch + "/dispatch/other.txt\n") &&
                    std::string(upnp_log_get_filename() ? upnp_log_get_filename() : "") ==
                        k_scratch + "/dispatch/other.txt",
                __LINE__, "Pl file " + shown(ran));
  ran = run("Pl -");
  // From here on the log shares standard output with the console's prints. A log line written
  // during a capture would end up in out and upset the exact comparisons further down.
  checks.expect(ran.has("Logging to stdout\n") && upnp_log_get_filename() == nullptr, __LINE__,
                "Pl - " + shown(ran));
  // A file that cannot be opened leaves the log on standard output.
  ran = run("Pl " + k_scratch + "/dispatch/log.txt/cannot");
  // The path uses the plain file log.txt as if it were a folder, so opening it must fail whatever
  // the permissions are.
  checks.expect(upnp_log_get_filename() == nullptr, __LINE__, "unopenable log file " + shown(ran));

  // Manager lines: the usage text on standard output and no ioctl; an
  // ioctl's answer appended; a failing one reported.
  ran = run("Mx");
  // Printed at once, before the appended text.
  checks.expect(ran.out.find("Usage: Ms/Mm/Mo/Me/Mq for Set mode") == 0 &&
                    ran.has("       MUk|x to set render update event notifications to keyword (default) or xml "
                            "mode\n\n" + status) &&
                    ran.err.empty(),
                __LINE__, "Mx " + shown(ran));
  // Only the form of the answer is checked, since the delay itself is whatever the library holds.
  ran = run("Mdg");
  checks.expect(ran.has("ioctl result: '") && ran.err.empty(), __LINE__, "Mdg " + shown(ran));
  run("MNx");
  // Each mode is set and then read back through the library. Going to XML and then to bookmark
  // means at least one of the two steps changes the setting, whichever mode was in force at the
  // start.
  ran = run("MN");
  checks.expect(ran.has("ioctl result: 'DMRXmlNotification'\n"), __LINE__, "MN after MNx " + shown(ran));
  run("MNb");
  ran = run("MN");
  checks.expect(ran.has("ioctl result: 'DMRBookmarkNotification'\n"), __LINE__, "MN after MNb " + shown(ran));
  // "x" has no leading digits, so there is no delay to set; the ioctl refuses with 2 and the
  // console reports that on standard error.
  ran = run("Mds x");
  checks.expect(ran.reported("*** ioctl failed: 2 - "), __LINE__, "Mds x " + shown(ran));

  // Without a renderer the renderer commands report their failures and go
  // on to the status lines.
  const struct {
    // Commands that need a renderer, run while none is there. The report is matched as a prefix,
    // so the message text behind the code is free to change.
    const char *line;
    const char *report;
    int line_no;
  } failures[] = {
      {"-", "*** Cannot stop renderer: 3 - ", __LINE__},
      {".", "*** Cannot get state of renderer: 3 - ", __LINE__},
      {"/ 100", "*** Cannot byte seek: 3 - ", __LINE__},
      {"t 100", "*** Cannot time seek: 3 - ", __LINE__},
      {"/% 10", "*** Cannot seek by percent: 3 - ", __LINE__},
      {"u", "*** Could not go to parent/home: ", __LINE__},
      {"Qc", "*** Could not clear queue: 3 - ", __LINE__},
  };
  for (const auto &f : failures) {
    ran = run(f.line);
    // The size check has to come first: if the output were shorter than the status lines, the
    // unsigned subtraction would wrap and compare would throw. The comparison then covers exactly
    // the tail of the output.
    checks.expect(ran.reported(f.report) && ran.out.size() >= status.size() &&
                      ran.out.compare(ran.out.size() - status.size(), status.size(), status) == 0,
                  f.line_no, std::string(f.line) + " " + shown(ran));
  }
  // A seek without a count does nothing.
  for (const char *line : {"/", "t", "/%", "/ x"}) {
    ran = run(line);
    // No report here, unlike "/ 100" above, shows that the renderer was not even asked. "/ x"
    // falls into the same case because x has no leading digits.
    checks.expect(ran.err.empty() && ran.out == "\n" + status, __LINE__, std::string(line) + " " + shown(ran));
  }

  // A restart stops the library, starts it again and makes new list
  // contexts; the library's files stay in the scratch folder.
  setenv("HOME", (k_scratch + "/dispatch").c_str(), 1);
  ran = run("Mr");
  char state[32] = "";
  // The run state is asked from the library itself, so the check does not rest on the console's
  // own messages.
  zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
  // After the restart the console must hold list contexts of its own: neither server context 0 nor
  // the default renderer context.
  checks.expect(ran.has("Shutdown for restart\n") && ran.has("Waiting for shutdown to complete ...\n") &&
                    ran.has("Restarting LCX\n") && std::string(state) == "Running" &&
                    g_console_state.server_list_context != 0 &&
                    g_console_state.renderer_list_context != ZR_DMRCP_DEFAULT_CONTEXT,
                __LINE__, std::string("Mr: ") + state + " " + shown(ran));
  stop_console();
  return checks.result();
}

TEST(ConsoleInterpreter, DispatchesAndReportsTheSelection) { ZM_RUN_IN_NETNS(dispatch_and_status); }

// The console's own signal handling ends the library through its watch
// thread, and leaves a crash to the system.
std::string signals_end_the_library() {
  // Uses a library run of its own, because the signal raised below ends it.
  zm_test::Checks checks;
  if (!start_console("signals")) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  zr_app_signals();
  struct sigaction now;
  // With a null new action sigaction only reads the current one, so these two calls change
  // nothing.
  sigaction(SIGPIPE, nullptr, &now);
  // Were SIGPIPE not ignored, writing to a connection the peer has closed would by default end the
  // whole process.
  checks.expect(now.sa_handler == SIG_IGN, __LINE__, "SIGPIPE ignored");
  sigaction(SIGSEGV, nullptr, &now);
  checks.expect(now.sa_handler != zr_lcx_record_signal, __LINE__, "SIGSEGV not taken");
  // raise returns once the handler has run, but the library is ended afterwards on another thread;
  // that is why the run state is polled, for up to 30 seconds.
  raise(SIGUSR1);
  checks.expect(zm_test::wait_until([] { return lcx_run_state_ended() != 0; }, 30), __LINE__,
                "the library ends after SIGUSR1");
  // Still needed although the library has ended by itself, since the console state has to be
  // released.
  stop_console();
  return checks.result();
}

TEST(ConsoleInterpreter, OwnSignalHandlingEndsTheLibrary) { ZM_RUN_IN_NETNS(signals_end_the_library); }

// The media the queue's URLs name: a head with the MIME type, no body.
bool answer_media(int sock, const std::string &, int) {
  // The length of 0 makes the answer complete without a body, so a client that reads it does not
  // wait for more data.
  cp_test::StreamPeer::send_all(
      sock, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return false;
}

std::string joined(const std::vector<std::string> &calls) {
  std::string s;
  for (const std::string &c : calls) s += c + "; ";
  return s;
}

// Drives the renderer and queue commands against recording hooks: a command is run, then the hook
// calls it caused are compared with the expected list. Later steps build on the queue and indexes
// left by earlier ones.
std::string renderer_commands() {
  zm_test::Checks checks;
  if (!start_console("renderer")) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  renderer_test::FakeRenderer &fake = renderer_test::fake();
  // Clears what the shared fake holds before its hooks are installed, so no call or state from
  // before counts here.
  fake.reset();
  renderer_test::install();
  // The renderer is listed some time after the install, and the commands below need it as entry 0.
  checks.expect(zm_test::wait_until([] { return zr_dmrcp_renderer_count() == 1; }, 10), __LINE__,
                "local renderer listed");
  const std::string status = "[selected server index: 0/0]\n[selected renderer index: 0/1]\n";

  // A minus sign is not a digit, so "-1" is no index, and it is not looked up as a bookmark
  // either: nothing is reported, in contrast to the unknown name tried below.
  Ran ran = run("r -1");
  checks.expect(ran.out == "\n" + status && ran.err.empty(), __LINE__, "a negative index does nothing " + shown(ran));
  ran = run("r 0");
  checks.expect(ran.has("Renderer bookmark: ") && ran.err.empty() && ran.has(status), __LINE__, "r 0 " + shown(ran));
  // Selecting must also store the bookmark in the console state; it has to equal the one the
  // library gives for the default context.
  checks.expect(std::string(g_console_state.renderer_bookmark) == renderer_bookmark(), __LINE__,
                "renderer bookmark saved: " + std::string(g_console_state.renderer_bookmark));
  ran = run("r nosuchrenderer");
  checks.expect(ran.reported("*** Cannot select renderer at specified index: "), __LINE__,
                "unknown bookmark " + shown(ran));

  // Volume and mute: the hooks get the values; the states are printed.
  const struct {
    // "v d" differs from "vd": after the blank, d is an argument, and it is neither a number nor a
    // mute setting, so it fails with 2. "v M2" fails as well, as only 0 and 1 are taken. For "v
    // 150" the hook sees 100.
    const char *line;
    std::vector<std::string> calls;
    const char *report;  // null: none
    int line_no;
  } volumes[] = {
      {"v", {}, nullptr, __LINE__},
      {"v M1", {"set_mute 1"}, nullptr, __LINE__},
      {"v M0", {"set_mute 0"}, nullptr, __LINE__},
      {"v 150", {"set_volume 100"}, nullptr, __LINE__},  // handed on; the library caps it
      {"v \t40", {"set_volume 40"}, nullptr, __LINE__},
      {"vd -2560", {"set_volume_db -2560"}, nullptr, __LINE__},
      {"vd 512", {"set_volume_db 512"}, nullptr, __LINE__},
      {"v loud", {}, "*** Cannot change mute/volume: 2 - ", __LINE__},
      {"v M2", {}, "*** Cannot change mute/volume: 2 - ", __LINE__},
      {"v d", {}, "*** Cannot change mute/volume: 2 - ", __LINE__},
  };
  for (const auto &v : volumes) {
    // Throws away calls recorded before this command, so the list taken after it holds this row's
    // calls.
    fake.take_calls();
    ran = run(v.line);
    const std::vector<std::string> calls = fake.take_calls();
    checks.expect(calls == v.calls, v.line_no, std::string(v.line) + " hooks: " + joined(calls));
    checks.expect(v.report ? ran.reported(v.report) : ran.err.empty(), v.line_no,
                  std::string(v.line) + " " + shown(ran));
    // The states are printed after a refused change too, so this applies to all rows.
    checks.expect(ran.has("mute     : ") && ran.has("volume % : ") && ran.has("volume db: "), v.line_no,
                  std::string(v.line) + " prints the states " + shown(ran));
  }
  // Sets the fake's values directly, so the printed numbers must have been read back through the
  // hooks and cannot come from an earlier command.
  fake.mute = 1;
  fake.volume = 30;
  fake.volume_db = -512;
  ran = run("v");
  // Decibels are held in units of 1/256: -512 / 256 = -2.0 and -60 / 256 = -0.234375. The raw
  // number and the converted one are both printed.
  checks.expect(ran.has("mute     : 1\nvolume % : 30\nvolume db: -512 (-2.000000), range -60 (-0.234375) to 0 "
                        "(0.000000)\n"),
                __LINE__, "states " + shown(ran));

  // Transport: stop, pause by state, seeks.
  const struct {
    // "." is one key with two effects: the console looks at the renderer's state and calls pause
    // with 0 in state 1 and with 1 in state 3. The 20-digit time is held at the largest signed
    // 64-bit value, 9223372036854775807.
    const char *line;
    uint32_t state;
    std::vector<std::string> calls;
    int line_no;
  } transport[] = {
      {"-", 1, {"stop"}, __LINE__},
      {".", 1, {"pause 0"}, __LINE__},
      {".", 3, {"pause 1"}, __LINE__},
      {"/ 4096", 1, {"seek_bytes 4096"}, __LINE__},
      {"t 61000", 1, {"seek_time 61000"}, __LINE__},
      {"t 99999999999999999999", 1, {"seek_time 9223372036854775807"}, __LINE__},
  };
  for (const auto &t : transport) {
    // The state is set before the command because "." reads it to choose its argument.
    fake.state = t.state;
    fake.take_calls();
    ran = run(t.line);
    const std::vector<std::string> calls = fake.take_calls();
    checks.expect(calls == t.calls && ran.err.empty(), t.line_no,
                  std::string(t.line) + " hooks: " + joined(calls) + " " + shown(ran));
  }

  // The queue: URLs appended at the end keep the queue index.
  cp_test::StreamPeer media(answer_media);
  // The number printed is the length of the queue after adding, so the three rounds must show 1, 2
  // and 3.
  for (int i = 0; i < 3; ++i) {
    ran = run("Qa " + media.url(std::to_string(i) + ".mp3"));
    checks.expect(ran.has("Added url to queue (in queue: " + std::to_string(i + 1) + ")\n") && ran.err.empty(),
                  __LINE__, "Qa url " + shown(ran));
  }
  // 9 lies outside the queue, so a call that succeeds without writing the index is noticed.
  uint32_t index = 9;
  // The message is a lambda so that it reads index inside expect, after the call has written it. A
  // plain string argument could be built before the condition is evaluated and show the old 9.
  checks.expect(zr_queue_get_index(ZR_DMRCP_DEFAULT_CONTEXT, &index) == 0 && index == 0, __LINE__,
                [&] { return "queue index kept: " + std::to_string(index); });
  ran = run("Qi");
  checks.expect(ran.has("Queue index: 0 of 3 items, play index: "), __LINE__, "Qi " + shown(ran));
  // The index checks from here to "Q<<<" form a chain, each starting where the one before ended:
  // 2, 1, 0, 2, 0.
  ran = run("Qg 2");
  checks.expect(ran.has("Queue index: 2 of 3 items"), __LINE__, "Qg 2 " + shown(ran));
  ran = run("Q<");
  checks.expect(ran.has("Queue index: 1 of 3 items"), __LINE__, "Q< " + shown(ran));
  // The last page of 3 items with a page of 1000 starts at index 0, so jumping to the end shows 0,
  // not 2.
  ran = run("Q>>>");
  checks.expect(ran.has("Queue index: 0 of 3 items"), __LINE__, "Q>>> with a page of 1000 " + shown(ran));
  // One page on from 0 would be 1000, which is past the end, so the index stops at the last item,
  // 2.
  ran = run("Q>>");
  checks.expect(ran.has("Queue index: 2 of 3 items"), __LINE__, "Q>> past the end " + shown(ran));
  ran = run("Q<<<");
  checks.expect(ran.has("Queue index: 0 of 3 items"), __LINE__, "Q<<< " + shown(ran));
  // The first item moved to the end.
  ran = run("Qm -1");
  char title[256] = "";
  // The order is now 1, 2, 0, so the item at index 2 must be 0.mp3; for a queued URL the bookmark
  // is the URL itself. This call also leaves the queue index at 2, which the "Ql" check relies on.
  zr_queue_go_index(ZR_DMRCP_DEFAULT_CONTEXT, 2);
  zr_queue_get_bookmark(ZR_DMRCP_DEFAULT_CONTEXT, sizeof title, title);
  checks.expect(ran.err.empty() && std::string(title) == media.url("0.mp3"), __LINE__,
                "Qm -1 moves to the end: " + std::string(title) + " " + shown(ran));
  ran = run("Ql");
  checks.expect(ran.has("\nQueue item 0: '") && ran.has("\nQueue item 2: '") && ran.has("Queue index: 2 of 3 items"),
                __LINE__, "Ql " + shown(ran));
  // Play flags and index.
  fake.take_calls();
  // Letters behind p are flags and the digits are the index: "ps2" is shuffle, starting at item 2.
  ran = run("ps2");
  std::vector<std::string> calls = fake.take_calls();
  // Starting playback may cause other hook calls as well, so "play" is looked for anywhere in the
  // list and not compared with the whole of it.
  checks.expect(ran.err.empty() && zr_queue_get_index(ZR_DMRCP_DEFAULT_CONTEXT, &index) == 0 && index == 2 &&
                    std::find(calls.begin(), calls.end(), "play") != calls.end(),
                __LINE__, "ps2 plays at 2 " + joined(calls) + shown(ran));
  // Skips through the queue played in order from its start.
  run("p 0");
  const struct {
    // The rows depend on their order. From index 0, "p<" restarts at 0, two "p>" go to 1 and 2, a
    // third finds nothing more and leaves the index at 2, and so the last "p<" goes from 2 to 1.
    const char *line;
    const char *text;
    int line_no;
  } skips[] = {
      {"p<", "Restarting first song\nSkipping from index 0 to 0\n", __LINE__},
      {"p>", "Skipping from index 0 to 1\n", __LINE__},
      {"p>", "Skipping from index 1 to 2\n", __LINE__},
      {"p>", "No more items to play\n", __LINE__},
      {"p<", "Skipping from index 2 to 1\n", __LINE__},
  };
  for (const auto &k : skips) {
    ran = run(k.line);
    checks.expect(ran.has(k.text), k.line_no, std::string(k.line) + " " + shown(ran));
  }
  // The queue as a playlist file inside the working directory, and back.
  ran = run("Qw q.wpl");
  checks.expect(ran.has("Writing queue to ") && ran.err.empty(), __LINE__, "Qw " + shown(ran));
  // The file may be finished after the command has returned. The closing smil tag is the end of
  // the document, so seeing it means the playlist was written to its end.
  checks.expect(zm_test::wait_until([] { return file_text("q.wpl").find("</smil>") != std::string::npos; }, 10),
                __LINE__, "q.wpl written: " + file_text("q.wpl"));
  ran = run("Qw ../q.wpl");
  // A name that leads out of the working directory is refused with 500, and the second condition
  // makes sure no file was created in the parent folder.
  checks.expect(ran.reported("*** Cannot open file for writing: 500 - ") && file_text("../q.wpl") == "<missing>",
                __LINE__, "Qw outside " + shown(ran));
  ran = run("Qr");
  checks.expect(ran.has("Usage: Qr <filename.wpl>\n"), __LINE__, "Qr alone " + shown(ran));
  ran = run("Qr q.wpl");
  // Reading a playlist adds to the queue and does not replace it: 3 items plus the same 3 make 6.
  // The count is polled because the items may arrive after the command has returned.
  checks.expect(ran.err.empty() && zm_test::wait_until(
                                       [] {
                                         uint32_t n = 0;
                                         return zr_queue_get_count(ZR_DMRCP_DEFAULT_CONTEXT, &n) == 0 && n == 6;
                                       },
                                       10),
                __LINE__, "Qr doubles the queue " + shown(ran));
  ran = run("Qd 0");
  uint32_t count = 0;
  // The six items less the one deleted.
  checks.expect(ran.err.empty() && zr_queue_get_count(ZR_DMRCP_DEFAULT_CONTEXT, &count) == 0 && count == 5, __LINE__,
                "Qd 0 " + shown(ran));
  ran = run("Qc");
  checks.expect(ran.err.empty() && zr_queue_get_count(ZR_DMRCP_DEFAULT_CONTEXT, &count) == 0 && count == 0, __LINE__,
                "Qc " + shown(ran));

  // Can-play checks go to the renderer with no result buffer.
  ran = run("Mp " + media.url("x.mp3"));
  // The console passes the question to the renderer, so "supported" here is the answer for the
  // audio/mpeg type that the stub serves.
  checks.expect(ran.has("Bookmark/URL is supported\n") && ran.err.empty(), __LINE__, "Mp URL " + shown(ran));
  // The argument may be a bare MIME type too, and the tab before it is skipped. A refusal goes to
  // standard error with code 714 and leaves no positive text on standard output.
  ran = run("Mp \tvideo/x-nothing");
  checks.expect(ran.reported("*** Bookmark/URL not supported: 714 - ") && !ran.has("is supported"), __LINE__,
                "Mp type " + shown(ran));

  // Reports and icons.
  ran = run("Tr");
  // Only fixed parts of the report are matched. The seek line names both time and bytes, the two
  // kinds of seeking tried above.
  checks.expect(ran.has("Detected 1 renderers\nRenderer 0:\n") && ran.has("Renderer properties:\n") &&
                    ran.has("Track info set on renderer:\n") && ran.has("State:\t") &&
                    ran.has("Seek capabilities:\ttime bytes\n") && ran.has("\nRenderer tests complete\n\n"),
                __LINE__, "Tr " + shown(ran));
  ran = run("ir");
  // Icon 1 has no URL, so its third line is just the tab. That is why its data has to come from
  // the hook in the next step.
  checks.expect(ran.has("Icon 0:\n\t48x48\n\timage/jpeg\n\thttp://icons.example/r.jpg\n") &&
                    ran.has("Icon 1:\n\t48x48\n\timage/png\n\t\n"),
                __LINE__, "ir " + shown(ran));
  // Icon 1 comes from the hook; it lands whole under its index and subtype.
  g_is_download_callback_finished = 0;
  ran = run("iR 1");
  // The file name is the word icon, the index and the MIME subtype: index 1 with image/png gives
  // icon1.png.
  checks.expect(ran.has("Writing icon to icon1.png\n") && ran.err.empty(), __LINE__,
                "iR 1 " + shown(ran));
  // The data may be written after the command returns, so the whole content is polled until it
  // equals the fake's icon.
  checks.expect(zm_test::wait_until([&] { return file_text("icon1.png") == fake.icon; }, 10), __LINE__,
                "icon1.png holds the icon: " + file_text("icon1.png"));
  stop_console();
  return checks.result();
}

TEST(ConsoleInterpreter, DrivesTheRendererAndItsQueue) { ZM_RUN_IN_NETNS(renderer_commands); }

// A downloadable file on loopback.
const std::string k_body = cp_test::pattern(10000);

bool answer_file(int sock, const std::string &, int) {
  // The length is taken from k_body, so the header stays right if the body's size is changed.
  cp_test::StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                          std::to_string(k_body.size()) + "\r\nConnection: close\r\n\r\n" + k_body);
  return false;
}

// Runs line with text as the operator's answers on standard input.
Ran run_with_input(const std::string &line, const std::string &text) {
  // The answers go through a file in the scenario's working directory, because the commands read
  // the process's standard input.
  const std::string path = "stdin.txt";
  FILE *f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // Standard input stays redirected after the call; the next call points it at a fresh file. An
  // empty text means end of file at once, which the questions treat as taking the default.
  FILE *in = freopen(path.c_str(), "rb", stdin);
  Ran ran = run(line);
  // A command that read to the end leaves the end-of-file mark set on stdin, and later reads would
  // fail on it. After a failed freopen there is no stream to clear.
  if (in) clearerr(stdin);
  return ran;
}

// Walks a stub ContentDirectory with the console's own navigation. The position and the selected
// index carry over from command to command, so a step put in between can change what later ones
// find.
std::string server_commands() {
  zm_test::Checks checks;
  if (!start_console("server")) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  // The tree is built from an id, its parent's id, a title and a flag for folders. Folder 1 gets
  // three items with the ids m0 to m2 and the titles t0 to t2.
  dmscp_test::CdsServer srv("uuid:srv-1", "Shelf");
  srv.add("1", "0", "Music", true);
  srv.add_items("1", 3, "m");
  srv.add("2", "0", "Empty", true);
  // A folder that holds itself.
  srv.add("L", "0", "Loop", true);
  // With L as its own parent the depth has no end, so a full traversal finishes only through its
  // depth limit.
  srv.add("L", "L", "Loop", true);
  srv.put(0);
  // The server is handed to context 0 directly, so the test does not depend on discovery in the
  // network. The list is still polled until the entry has arrived.
  zr_dmscp_add_server(0, srv.UDN().c_str(), srv.name().c_str());
  checks.expect(zm_test::wait_until(
                    [] {
                      uint32_t count = 0;
                      return zr_dmscp_get_count(0, &count) == 0 && count == 1;
                    },
                    10),
                __LINE__, "server listed");

  // At level 0 the entries are the servers themselves, printed like folders.
  Ran ran = run("L");
  checks.expect(ran.has("\nLevel 0 - ") && ran.has(" with 1 items\n\nDirectory 0:\nShelf\n") && ran.err.empty(),
                __LINE__, "L at the server list " + shown(ran));
  checks.expect(std::string(g_console_state.server_bookmark) != "", __LINE__, "server bookmark saved at level 0");
  ran = run("l");
  checks.expect(ran.has("> List of Media Servers:\n[0] Shelf\n\n> List of Media Renderers:\n"), __LINE__,
                "l " + shown(ran));
  // The server's root holds Music, Empty and Loop, and the status line's count follows the level
  // entered: 0/3.
  ran = run("m 0");
  checks.expect(ran.has("\nLevel 1 - ") && ran.has("with 3 items\n\nDirectory 0:\nMusic\n\nDirectory 1:\nEmpty\n\nDirectory 2:\nLoop\n") &&
                    ran.has("[selected server index: 0/3]\n"),
                __LINE__, "m 0 enters the server " + shown(ran));
  // Without a number b takes the selected entry, index 0, which is Music.
  ran = run("b");
  checks.expect(ran.has("with 3 items\n\nItem 0:\nt0\n\nItem 1:\nt1\n\nItem 2:\nt2\n"), __LINE__,
                "b enters the selection " + shown(ran));
  // A listing after a move starts at the new index, so item 0 must be absent.
  ran = run(">");
  checks.expect(ran.has("\nItem 1:\nt1\n") && !ran.has("Item 0:") && g_console_state.selected_server_index == 1,
                __LINE__, "> lists the next one " + shown(ran));
  // A page on from 1 is past the last of the three items, so the index becomes 2.
  ran = run(">>");
  checks.expect(g_console_state.selected_server_index == 2 && ran.has("\nItem 2:\nt2\n"), __LINE__,
                ">> past the end moves to the last " + shown(ran));
  ran = run("<<<");
  checks.expect(g_console_state.selected_server_index == 0 && ran.has("\nItem 0:\nt0\n"), __LINE__,
                "<<< " + shown(ran));

  // Extraction forms and sources.
  const struct {
    // The second letter picks the source (s server, r renderer, q queue) and the third the form (i
    // long, u uint64_t). Without a number the selected index 0 is used. In several rows only the
    // announcement is matched: index 3 does not exist and there is no renderer, yet the line is
    // printed before the lookup.
    const char *line;
    const char *text;
    int line_no;
  } extracts[] = {
      {"es Title", "Extracting metadata at index 0 from server\n---> t0\n", __LINE__},
      {"es \t Title 0", "Extracting metadata at index 0 from server\n---> t0\n", __LINE__},
      {"esi Title", "Extracting long metadata at index 0 from server\n", __LINE__},
      {"esu Title 3", "Extracting uint64_t metadata at index 3 from server\n", __LINE__},
      {"es", "No metadata key provided to extract\n", __LINE__},
      {"er friendlyName", "Extracting metadata at index 0 from renderer\n", __LINE__},
      {"eq Title", "Extracting metadata at index 0 from queue\n", __LINE__},
  };
  for (const auto &e : extracts) {
    ran = run(e.line);
    checks.expect(ran.has(e.text), e.line_no, std::string(e.line) + " " + shown(ran));
  }
  ran = run("ib");
  // The bookmark begins with the server's UDN; what follows it is left open.
  checks.expect(ran.has("Current  bookmark: uuid:srv-1"), __LINE__, "ib " + shown(ran));
  ran = run("it");
  checks.expect(ran.has("Current temp bookmark: "), __LINE__, "it " + shown(ran));

  // Verbose listings walk the metadata.
  run("Pp");
  ran = run("L");
  checks.expect(ran.has("\nItem 0:\n") && ran.has(" entries available:\n") && ran.has(":\t't0'\n"), __LINE__,
                "verbose L " + shown(ran));
  // Back to the short listing, which the traversal check below expects as index line and title
  // only.
  run("Pp");

  // Up, home, the top-level end, and a whole server.
  ran = run("u");
  checks.expect(ran.has("\nLevel 1 - ") && ran.err.empty(), __LINE__, "u " + shown(ran));
  // The two forms differ in reach: "u" goes up one level, from Music to the server's root, and
  // "uh" goes home to the server list.
  ran = run("uh");
  checks.expect(ran.has("\nLevel 0 - ") && ran.err.empty(), __LINE__, "uh " + shown(ran));
  ran = run("u");
  checks.expect(ran.reported("*** Could not go to parent/home: ") &&
                    ran.has("[selected server index: 0/1]\n[selected renderer index: 0/0]\n"),
                __LINE__, "u at the top " + shown(ran));
  ran = run("Ts 0");
  // The traversal enters Music, comes back, and goes on to Empty and Loop. Loop contains itself,
  // so the descent is cut off at 32 levels with a message. The elapsed time varies, so only the
  // text behind the number is matched.
  checks.expect(ran.has("\nDirectory 0:\nMusic\n") && ran.has("\nItem 2:\nt2\n") &&
                    ran.has("Back to previous level:\n") && ran.has("\nDirectory 1:\nEmpty\n") &&
                    ran.has("Not entering directory 0: 32 levels deep\n") &&
                    ran.has("s to traverse server\n\nServer traversal complete\n\n"),
                __LINE__, "Ts 0 " + shown(ran));
  // Only server 0 exists, so the index has no entry and the failure is reported.
  ran = run("Ts 5");
  checks.expect(ran.reported("*** Could not go to server: "), __LINE__, "Ts 5 " + shown(ran));

  // Search and sort list from the start of their results.
  srv.search_results("upnp:class = \"x\"", {"m2", "m0"});
  run("b 0");
  ran = run("s upnp:class = \"x\"");
  // The results keep the order the server gave, m2 before m0, so item 0 is t2. The selected index
  // must be 0, as an index from the former list would point to an unrelated result.
  checks.expect(ran.has(" with 2 items\n\nItem 0:\nt2\n\nItem 1:\nt0\n") && ran.err.empty() &&
                    g_console_state.selected_server_index == 0,
                __LINE__, "s " + shown(ran));
  ran = run("S +dc:title");
  checks.expect(ran.has("\nItem 0:\n") && ran.err.empty(), __LINE__, "S " + shown(ran));

  // Changes and deletes go to the server as ContentDirectory actions.
  run("uh");
  // Going home first and entering the server and Music again leaves the search results behind; the
  // selection is then m0 with title t0.
  run("m 0");
  run("b 0");
  // The stub only acknowledges these two actions. The checks therefore look at the requests
  // received, not at a changed list.
  srv.stub().answer("UpdateObject", cp_test::soap_answer("UpdateObject", UPNP_CP_SERVICE_TYPE_CDS, ""));
  srv.stub().answer("DestroyObject", cp_test::soap_answer("DestroyObject", UPNP_CP_SERVICE_TYPE_CDS, ""));
  // Forgets the browse requests recorded so far, so the count of 1 below belongs to the next
  // command alone.
  srv.clear();
  ran = run("R New & title");
  auto updates = srv.requests("UpdateObject");
  // The new value is sent as an XML fragment, so the ampersand in the title must be escaped inside
  // it. The size is tested before updates[0] is read, and the message has its own test because it
  // is built even when the check passes.
  checks.expect(ran.has("Current value: t0\n") && ran.has("New value: ") && updates.size() == 1 &&
                    dmscp_test::argument(updates[0].body, "NewTagValue") == "<dc:title>New &amp; title</dc:title>",
                __LINE__, "R " + shown(ran) + (updates.empty() ? "" : updates[0].body));
  ran = run("R");
  // An unchanged count of 1 shows that the refusal came before a request was sent.
  checks.expect(ran.reported("*** Cannot remove title: 2 - ") && srv.requests("UpdateObject").size() == 1, __LINE__,
                "R without a title " + shown(ran));
  // m0 has no value for this field, which the console prints as (none).
  ran = run("% 3");
  checks.expect(ran.has("Current value: (none)\n"), __LINE__, "% " + shown(ran));
  srv.clear();
  ran = run("X 1");
  auto destroys = srv.requests("DestroyObject");
  // The number is an index into the current list, so 1 must be sent as the object id m1.
  checks.expect(ran.err.empty() && destroys.size() == 1 && dmscp_test::argument(destroys[0].body, "ObjectID") == "m1",
                __LINE__, "X 1 " + shown(ran));
  ran = run("X one");
  // A word must not be taken for index 0 or for the current selection, since that would delete the
  // wrong object. The count of 1 shows that no second request went out.
  checks.expect(ran.reported("*** Cannot delete object: 2 - ") && srv.requests("DestroyObject").size() == 1,
                __LINE__, "X one " + shown(ran));

  // The info report and the memory line.
  ran = run("i");
  checks.expect(ran.has("Server info:\n") && ran.has("Sort capabilities: dc:title\n") &&
                    ran.has("Search capabilities: upnp:class\n"),
                __LINE__, "i " + shown(ran));
  // The amounts change from run to run, so only the wording around them is matched.
  ran = run("im");
  checks.expect(ran.has("mem used ") && ran.has(" Kb (max "), __LINE__, "im " + shown(ran));

  // Manager lines through server context 0.
  ran = run("Mcs");
  // The plan for "Mcs" has an empty word where the number belongs, and the ioctl answers that with
  // 2.
  checks.expect(ran.reported("*** ioctl failed: 2 - "), __LINE__, "Mcs alone " + shown(ran));
  run("Mcs 20");
  // Reads the value back from the library, which proves that "Mcs 20" reached it.
  ran = run("Mcg");
  checks.expect(ran.has("ioctl result: '20'\n"), __LINE__, "Mcg after Mcs 20 " + shown(ran));
  ran = run("Mv");
  checks.expect(ran.has("ioctl result: '"), __LINE__, "Mv " + shown(ran));

  // A download by URL lands whole in the working directory.
  cp_test::StreamPeer files(answer_file);
  // Given a URL and not a metadata key, the download takes its file name from the end of the URL.
  ran = run("Ds " + files.url("data.bin"));
  checks.expect(ran.err.empty(), __LINE__, "Ds " + shown(ran));
  // Completion is judged by content: all 10000 bytes have to match, so a file still growing does
  // not pass.
  checks.expect(zm_test::wait_until([] { return file_text("data.bin") == k_body; }, 10), __LINE__,
                "data.bin downloaded");
  ran = run("Dx key");
  checks.expect(ran.has("Use Ds, Dr, Dq to download from server, renderer, queue\n"), __LINE__, "Dx " + shown(ran));
  ran = run("Dq");
  checks.expect(ran.has("No metadata key or URL provided to download\n"), __LINE__, "Dq " + shown(ran));

  // Uploads: usage, a missing file, the questions with their defaults,
  // and a whole upload: the object is made with the operator's title, the
  // file's bytes reach its importUri and its bookmark is printed.
  for (const char *line : {"U", "Uw x.wpl", "Uwz x.wpl", "Uwm"}) {
    ran = run(line);
    // Four ways to get the usage text: no file at all, w without a kind, an unknown kind z, and a
    // valid kind without a file.
    checks.expect(ran.has("Usage:\tU <filename>\n\tUwm <music wpl>\n\tUwp <picture wpl>\n\tUwv <video wpl>\n"
                          "\tUwo <mixed wpl>\n"),
                  __LINE__, std::string(line) + " " + shown(ran));
  }
  ran = run("U no-such-file.mp3");
  checks.expect(ran.reported("*** Cannot open file for reading: 2 - "), __LINE__, "missing file " + shown(ran));
  // 20000 bytes are written to the file below and compared later with what the receiver got.
  const std::string bytes = cp_test::pattern(20000, 7);
  {
    // The name has two dots on purpose: the default title loses only the last extension and
    // becomes song.tar, while .mp3 decides the default type audio/mpeg.
    FILE *f = fopen("song.tar.mp3", "wb");
    if (f) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
  }
  dmscp_test::Receiver receiver("127.0.0.1");
  receiver.script(100, 200);
  // The answer to CreateObject names the address the bytes are to be sent to, which ties the new
  // object to the receiver.
  srv.stub().answer("CreateObject", dmscp_test::created(receiver.peer.base() + "/up/song"));
  srv.clear();
  // The first line answers the title question. The empty second line accepts the default protocol
  // info.
  ran = run_with_input("U ./song.tar.mp3", "My Song\n\n");
  const auto creates = srv.requests("CreateObject");
  checks.expect(ran.has("Title for file to upload (default: song.tar):\n") &&
                    ran.has("Protocol info of file to upload (default: *:*:audio/mpeg:*):\n") &&
                    ran.has("Upload initiated, bookmark: uuid:srv-1") && creates.size() == 1 &&
                    creates[0].body.find("My Song") != std::string::npos,
                __LINE__, "U " + shown(ran));
  // The command returns once the upload has been initiated, so the bytes are awaited here.
  checks.expect(zm_test::wait_until([&] { return receiver.received() == bytes; }, 20), __LINE__,
                "uploaded bytes: " + std::to_string(receiver.received().size()));
  srv.clear();
  receiver.script(100, 200);
  // Standard input is at its end straight away, so the default name is used. A playlist upload
  // asks for the name only, which is why the question about protocol info must be missing.
  ran = run_with_input("Uwp ./song.tar.mp3", "");
  checks.expect(ran.has("Name of playlist to upload (default: song.tar):\n") && !ran.has("Protocol info") &&
                    srv.requests("CreateObject").size() == 1,
                __LINE__, "playlist upload with the default name " + shown(ran));
  // The file goes out byte for byte under the playlist command too.
  checks.expect(zm_test::wait_until([&] { return receiver.received() == bytes; }, 20), __LINE__,
                "uploaded playlist bytes: " + std::to_string(receiver.received().size()));
  // The stub server, file peer and receiver are local objects, destroyed only when the function
  // returns, so the library is stopped while they still exist.
  stop_console();
  return checks.result();
}

TEST(ConsoleInterpreter, BrowsesAndReadsTheServer) { ZM_RUN_IN_NETNS(server_commands); }

}  // namespace
