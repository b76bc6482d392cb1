// The control-point library run with its engine in a network namespace of
// its own: start and stop through the ioctl strings, the command frame on
// the API session, the polled event queues, the registry of play queues,
// the log file, the settings defaults and the end signals.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp_test_support.h"
#include "lcx_test_support.h"
#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_ini_file.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmscp.h"
#include "zr_dmscp_nav.h"
#include "zr_lcx_int.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"

namespace {

using cp_test::count_of;
using cp_test::ioctl_text;
using cp_test::take;

const std::string k_manager_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/lcx_manager";

std::string run_state() { return ioctl_text("GetLCXRunState"); }

// The words of a StartLCX whose settings stay in the scratch folder.
std::string start_command(const std::string &program, const std::string &extra) {
  return "StartLCX " + program + " -appdata " + k_manager_scratch + " -inipath " + k_manager_scratch + " " + extra;
}

std::string event(int32_t index, const char *what) {
  return "<ServerAdded><Server index=\"" + std::to_string(index) + "\" selected=\"false\"><Name>" + what +
         "</Name></Server></ServerAdded>";
}

std::string renderer_event(int sequence, const std::string &variables) {
  std::string last_change = "<Event><InstanceID val=\"0\">" + variables + "</InstanceID></Event>";
  char *escaped = upnp_xml_escape_cond(last_change.c_str(), false);
  std::string text = "<RendererUpdated><Index>1</Index><Sequence>" + std::to_string(sequence) +
                     "</Sequence><LastChange>" + escaped + "</LastChange></RendererUpdated>";
  zr_lcx__free(escaped);
  return text;
}

TEST(LcxManager, LifecycleIoctlsFrameAndEventQueues) {
  zm_test::run_command({"mkdir", "-p", k_manager_scratch}, 10);
  ZM_RUN_IN_NETNS([]() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    // Before any API call the library is stopped, and asking does not start it.
    checks.expect(run_state() == "Stopped", __LINE__, "first run state");
    checks.expect(upnp_control_threads_running() == 0, __LINE__, "not started by the run state");
    int32_t rc = -1;
    checks.expect(ioctl_text("StopLCXx", &rc).empty() && rc == 9, __LINE__, "StopLCXx unknown");
    const std::string version = ioctl_text("GetLCXVersion", &rc);
    checks.expect(rc == 0 && version == "ZR LCX 1.1.0RC2", __LINE__, "version " + version);
    checks.expect(run_state() == "Running", __LINE__, "running after the first call");
    ioctl_text("SetLCXMode Mobile ", &rc);
    checks.expect(rc == 2, __LINE__, "SetLCXMode with a trailing blank");
    checks.expect(ioctl_text("GetLCXState") == "Standalone", __LINE__, "standalone");
    ioctl_text("GetLCXStationaryURL", &rc);
    checks.expect(rc == 701, __LINE__, "no stationary URL");

    // The frame on the API session.
    std::string answer = take(zr_lcx_api_query("<GetSessionInfo cmdseq=\"a&quot;b\"/>", 0));
    checks.expect(answer.rfind("<GetSessionInfo cmdseq=\"a&quot;b\">", 0) == 0, __LINE__, "echo: " + answer);
    checks.expect(answer.find("<Result code=\"0\">OK</Result></GetSessionInfo>") != std::string::npos, __LINE__,
                  "result: " + answer);
    checks.expect(answer.find("<RendererIndex>none</RendererIndex><ServerIndex>none</ServerIndex><SessionInfo/>") !=
                      std::string::npos,
                  __LINE__, "payload: " + answer);
    upnp_xml_node *parsed = upnp_xml_parse(answer.c_str());
    const char *cmdseq = upnp_xml_find_attribute_value(parsed, "cmdseq");
    checks.expect(cmdseq && std::string(cmdseq) == "a\"b", __LINE__, "cmdseq comes back exactly");
    upnp_xml_release(parsed);

    zr_lcx_session *api = zr_lcx_get_api_session();
    checks.expect(api != nullptr, __LINE__, "API session");
    upnp_xml_node *chain = upnp_xml_parse("<r><GetSessionInfo/><ChangePolling><Enable>false</Enable></ChangePolling><C/></r>");
    answer = take(zr_lcx_process_cmds_simple(chain ? chain->child : nullptr, api));
    upnp_xml_release(chain);
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
      size_t nul = answer.find('\0', from);
      parts.push_back(answer.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
      if (nul == std::string::npos) break;
      from = nul + 1;
    }
    checks.expect(parts.size() == 3, __LINE__, "three answers");
    checks.expect(parts.size() == 3 && parts[2] == "<C><Result code=\"2\">Unknown command</Result></C>", __LINE__,
                  "unknown C");
    checks.expect(take(zr_lcx_process_cmds_simple(nullptr, api)) == "<Result code=\"402\">Failed to parse XML</Result>",
                  __LINE__, "no element");
    checks.expect(take(zr_lcx_api_query("no element here", 0)) == "<null>", __LINE__, "unparsable");

    // Session information lives for one query.
    answer = take(zr_lcx_api_query("<SetSessionInfo><SessionInfo><A>x&amp;y</A></SessionInfo></SetSessionInfo>", 0));
    checks.expect(answer.find("<SessionInfo/><Result code=\"0\">") != std::string::npos, __LINE__, answer);
    chain = upnp_xml_parse("<r><SetSessionInfo><SessionInfo><A>x&amp;y</A></SessionInfo></SetSessionInfo>"
                           "<GetSessionInfo/></r>");
    answer = take(zr_lcx_process_cmds_simple(chain ? chain->child : nullptr, api));
    upnp_xml_release(chain);
    checks.expect(answer.find("<SessionInfo><A>x&amp;y</A></SessionInfo><Result") != std::string::npos, __LINE__,
                  "stored information: " + answer);

    // Polled events: enabling starts with DropPrevious, and only then does
    // the session count as polling.
    checks.expect(zr_lcx_session_is_polling(api, 0) == 0 && zr_lcx_session_is_polling(nullptr, 0) == 0, __LINE__,
                  "not polling while polling is off");
    answer = take(zr_lcx_api_query("<ChangePolling><Enable>true</Enable></ChangePolling>", 0));
    checks.expect(answer.find("<Result code=\"0\">OK</Result>") != std::string::npos, __LINE__, answer);
    checks.expect(zr_lcx_session_is_polling(api, 0) == 1, __LINE__, "polling after ChangePolling true");
    checks.expect(zr_lcx_lock_session(api) == 1 && zr_lcx_session_is_polling(api, 1) == 1, __LINE__,
                  "polling asked with the lock held");
    zr_lcx_unlock_session(api);
    answer = take(zr_lcx_api_query("<GetNetworkEvents><NumRequested>5</NumRequested></GetNetworkEvents>", 0));
    checks.expect(answer.rfind("<GetNetworkEvents><DropPrevious/>", 0) == 0, __LINE__, "drop previous: " + answer);
    zr_lcx_session_remove_network_events(api, 0);
    zr_lcx_session_remove_network_events(api, 1);

    // Added then removed leaves nothing; added twice keeps the newer text.
    zr_lcx_session_store_network_event(api, event(3, "a").c_str(), 0, 3, 1, 0);
    zr_lcx_session_store_network_event(api, event(3, "gone").c_str(), 0, 3, 0, 0);
    checks.expect(zr_lcx_session_get_network_event_count(api) == 0, __LINE__, "added and removed cancel");
    zr_lcx_session_store_network_event(api, event(4, "old").c_str(), 0, 4, 1, 0);
    zr_lcx_session_store_network_event(api, event(4, "new").c_str(), 0, 4, 1, 0);
    checks.expect(zr_lcx_session_get_network_event_count(api) == 1, __LINE__, "added twice keeps one");
    for (int32_t i = 10; i < 14; ++i) zr_lcx_session_store_network_event(api, event(i, "n").c_str(), 0, i, 1, 0);
    upnp_string *fetched = nullptr;
    uint32_t returned = 0;
    uint32_t total = 0;
    checks.expect(zr_lcx_session_get_network_events(api, 2, &fetched, &returned, &total) == 0, __LINE__, "fetch 2");
    answer = take(fetched);
    checks.expect(returned == 2 && total == 5, __LINE__,
                  "2 of 5: " + std::to_string(returned) + "/" + std::to_string(total));
    checks.expect(answer.find(">new<") != std::string::npos && answer.find(">old<") == std::string::npos &&
                      answer.find("index=\"10\"") != std::string::npos && answer.find("DropPrevious") == std::string::npos,
                  __LINE__, "oldest two with the newer text: " + answer);
    fetched = nullptr;
    checks.expect(zr_lcx_session_get_network_events(api, 0, &fetched, &returned, &total) == 0 && returned == 3 &&
                      total == 3,
                  __LINE__, "the other three");
    upnp_string_free(fetched);

    // LastChange of Sequence 7, then 5: one event, 7's values plus what
    // only 5 had.
    zr_lcx_session_store_renderer_event(api, 1, renderer_event(7, "<Volume val=\"30\"/>").c_str());
    zr_lcx_session_store_renderer_event(api, 1, renderer_event(5, "<Volume val=\"10\"/><Mute val=\"1\"/>").c_str());
    checks.expect(zr_lcx_session_get_renderer_event_count(api) == 1, __LINE__, "one renderer event");
    fetched = nullptr;
    zr_lcx_session_get_renderer_events(api, 0, &fetched, &returned, &total);
    answer = take(fetched);
    upnp_xml_node *merged = upnp_xml_parse(answer.c_str());
    const char *last_change = upnp_xml_find_tag_value(merged, "LastChange");
    upnp_xml_node *variables = last_change ? upnp_xml_parse(last_change) : nullptr;
    upnp_xml_node *volume = upnp_xml_find_tag(variables, "Volume");
    upnp_xml_node *mute = upnp_xml_find_tag(variables, "Mute");
    const char *volume_value = upnp_xml_find_attribute_value(volume, "val");
    checks.expect(volume_value && std::string(volume_value) == "30" && mute, __LINE__, "merged: " + answer);
    checks.expect(upnp_xml_find_tag_value(merged, "Sequence") && std::string(upnp_xml_find_tag_value(merged, "Sequence")) == "7",
                  __LINE__, "sequence 7 kept");
    upnp_xml_release(variables);
    upnp_xml_release(merged);

    // A queue event per renderer: a later one replaces the text, another
    // renderer gets its own, and an empty text is no event.
    zr_lcx_session_store_queue_event(api, 2, "<QueueEvent><RendererIndex>2</RendererIndex><Old/></QueueEvent>");
    zr_lcx_session_store_queue_event(api, 2, "<QueueEvent><RendererIndex>2</RendererIndex><New/></QueueEvent>");
    zr_lcx_session_store_queue_event(api, 3, "");
    zr_lcx_session_store_queue_event(api, 3, nullptr);
    zr_lcx_session_store_queue_event(nullptr, 3, "<QueueEvent/>");
    checks.expect(zr_lcx_session_get_renderer_event_count(api) == 1, __LINE__,
                  "one queue event: " + std::to_string(zr_lcx_session_get_renderer_event_count(api)));
    zr_lcx_session_store_queue_event(api, 3, "<QueueEvent><RendererIndex>3</RendererIndex></QueueEvent>");
    checks.expect(zr_lcx_session_get_renderer_event_count(api) == 2, __LINE__, "a second renderer's queue event");
    fetched = nullptr;
    checks.expect(zr_lcx_session_get_renderer_events(api, 0, &fetched, &returned, &total) == 0 && returned == 2,
                  __LINE__, [&] { return "both fetched: " + std::to_string(returned); });
    answer = take(fetched);
    checks.expect(answer.find("<New/>") != std::string::npos && answer.find("<Old/>") == std::string::npos &&
                      answer.find("<RendererIndex>3</RendererIndex>") != std::string::npos,
                  __LINE__, "the newer text of renderer 2 and renderer 3's: " + answer);

    // Queue identifiers differ even within one millisecond.
    char *first = zr_lcx_gen_queue_id();
    char *second = zr_lcx_gen_queue_id();
    checks.expect(first && second && std::string(first) != second && std::strchr(first, '-'), __LINE__,
                  "queue ids " + std::string(first ? first : "") + " " + (second ? second : ""));
    zr_lcx__free(first);
    zr_lcx__free(second);
    checks.expect(ioctl_text("GetLCXClients").find("---.---.---.---\t--:--:--:--:--:--") != std::string::npos,
                  __LINE__, "client list");

    // Stop, refuse, restart.
    ioctl_text("StopLCX", &rc);
    checks.expect(rc == 0, __LINE__, "stop");
    checks.expect(run_state() == "Terminating", __LINE__, "terminating");
    checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 10), __LINE__, "stopped");
    ioctl_text("GetLCXVersion", &rc);
    checks.expect(rc == 11, __LINE__, "API refused after the stop");
    checks.expect(zr_lcx_conn_init() == 0, __LINE__, "no restart by an API call");
    ioctl_text(start_command("lcxtest", "-logfile stdout").c_str(), &rc);
    checks.expect(rc == 0 && run_state() == "Running", __LINE__, "StartLCX restarts");
    ioctl_text("StopLCX", &rc);
    checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 10), __LINE__, "stopped again");
    // A stopped library ends a sleep at once, whatever its length.
    checks.expect(zr_lcx_is_terminated() == 1 && zr_lcx_sleep(600000, 10) == 1 && zr_lcx_sleep(0, 0) == 1, __LINE__,
                  "sleep after the stop");

    // Restarting is what a stopped library allows, where a plain start
    // does not; a running library stays as it is.
    // The words of a StartLCX without the command itself.
    std::istringstream line(start_command("lcxrestart", "-logfile stdout"));
    std::vector<std::string> words;
    for (std::string word; line >> word;) words.push_back(word);
    words.erase(words.begin());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    checks.expect(zr_lcx_conn_restart(static_cast<int>(argv.size()), argv.data(), 0) == 1 &&
                      run_state() == "Running" && zr_lcx_is_terminating() == 0,
                  __LINE__, "restarted: " + run_state());
    checks.expect(zr_lcx_conn_restart(0, nullptr, 0) == 1 && run_state() == "Running", __LINE__, "running stays");
    checks.expect(zr_lcx_sleep(20, 10) == 0, __LINE__, "a running library sleeps to the end");
    ioctl_text("StopLCX", &rc);
    checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 10), __LINE__, "stopped a third time");

    // Clearing the termination state leaves the library as never started:
    // nothing counts as terminating, so a sleep runs to its end.
    zr_lcx_reset_termination_flag();
    checks.expect(zr_lcx_is_terminated() == 0 && zr_lcx_is_terminating() == 0 && zr_lcx_sleep(20, 10) == 0, __LINE__,
                  "termination state cleared");
    return checks.result();
  });
}

TEST(LcxManager, LogFileSettingsDefaultsAndEndSignals) {
  zm_test::run_command({"mkdir", "-p", k_manager_scratch}, 10);
  ZM_RUN_IN_NETNS([]() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    upnp_ini_file_init();
    upnp_ini_file_dmc_init();
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_ININAME, "zavrelmedia-dmc.ini");
    int32_t rc = -1;
    ioctl_text(start_command("lcxtest", "-logfile stdout").c_str(), &rc);
    checks.expect(rc == 0, __LINE__, "first start");
    const char *ininame = upnp_ini_file_getString(UPNP_INI_KEY_ININAME);
    checks.expect(ininame && std::string(ininame) == "zavrelmedia-lcx.ini", __LINE__, "old ini name replaced");
    ioctl_text("StopLCX", &rc);
    checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 10), __LINE__, "stopped");

    // The program-path log starts afresh; a -ininame on the command line wins.
    const std::string program = k_manager_scratch + "/lcxprog";
    const std::string log = program + "-log.txt";
    zm_test::write_file(log, "left over from an earlier run\n");
    ioctl_text(start_command(program, "-ininame mine.ini -v 1").c_str(), &rc);
    checks.expect(rc == 0, __LINE__, "second start");
    ininame = upnp_ini_file_getString(UPNP_INI_KEY_ININAME);
    checks.expect(ininame && std::string(ininame) == "mine.ini", __LINE__, "command line wins");
    checks.expect(zm_test::read_file(log).find("left over") == std::string::npos, __LINE__, "log recreated");

    // Two SIGTERMs stop the library once, within 3 s.
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGTERM);
    checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 3), __LINE__, "stopped by SIGTERM");
    checks.expect(count_of(zm_test::read_file(log), "LCX: Terminating upon signal or explicit request") == 1, __LINE__,
                  "terminated once");
    upnp_ini_file_release();
    return checks.result();
  });
}

// What the queues' callback saw released: objects with private data and
// renderer bindings.
std::atomic<int> g_objects_released{0};
std::atomic<int> g_bindings_released{0};

void count_release(void *, int32_t event) {
  if (event == UPNP_CP_QUEUE_EVENT_RELEASED) ++g_objects_released;
  if (event == UPNP_CP_QUEUE_EVENT_BINDING) ++g_bindings_released;
}

// A queue with an identifier, one object with private data and bindings:
// a default binding (renderer, active flag) and further bindings.
upnp_cp_queue *make_queue(int32_t default_renderer, int32_t active, std::vector<int32_t> further) {
  upnp_cp_queue *queue = upnp_cp_create_queue(count_release);
  if (!queue) return nullptr;
  queue->queue_id = zr_lcx_gen_queue_id();
  static int payload = 0;
  upnp_cp_queue_add_object(queue, nullptr, nullptr, nullptr, "http://127.0.0.1:1/a.mp3", -1, -1, 1, &payload,
                           UPNP_CP_QUEUE_LOCK, nullptr, nullptr);
  upnp_cp_queue_renderer *binding = nullptr;
  if (default_renderer >= 0 && upnp_cp_queue_create_renderer(default_renderer, &binding) == 0) {
    binding->active = active;
    upnp_cp_queue_set_default_renderer(queue, binding, 1, UPNP_CP_QUEUE_LOCK, nullptr);
  }
  for (int32_t renderer : further)
    if (upnp_cp_queue_create_renderer(renderer, &binding) == 0)
      upnp_cp_queue_add_renderer(queue, binding, UPNP_CP_QUEUE_LOCK);
  return queue;
}

struct visit_log {
  std::vector<upnp_cp_queue *> seen;
  std::vector<int32_t> defaults;
  size_t stop_after = 0;  // 0: visit all
};

int32_t record_visit(upnp_cp_queue *queue, void *user, int32_t is_default) {
  visit_log *log = static_cast<visit_log *>(user);
  log->seen.push_back(queue);
  log->defaults.push_back(is_default);
  return log->stop_after && log->seen.size() >= log->stop_after ? 0 : 1;
}

// Real play queues through the registry of a running library: found by
// id, as the session's default, by renderer binding and by iteration;
// removed; and released, all of them, when the library stops.
std::string queue_registry_run() {
  zm_test::Checks checks;
  upnp_mem_init();
  int32_t rc = -1;
  ioctl_text(start_command("lcxqueues", "-logfile stdout").c_str(), &rc);
  checks.expect(rc == 0 && run_state() == "Running", __LINE__, "started");
  zr_lcx_session *api = zr_lcx_get_api_session();
  const int32_t av = 4096;
  const int32_t image = 4097;
  // a: default binding av (active), the session's default queue;
  // b: default binding image (inactive), further binding av;
  // c: no binding. The list then reads c, b, a.
  upnp_cp_queue *a = make_queue(av, 1, {});
  upnp_cp_queue *b = make_queue(image, 0, {av});
  upnp_cp_queue *c = make_queue(-1, 0, {});
  if (!a || !b || !c || !a->queue_id || !b->queue_id || !c->queue_id) return std::string("queues not made");
  const std::string id_a = a->queue_id;
  const std::string id_b = b->queue_id;
  checks.expect(zr_lcx_add_queue(api, a, 1) == 1 && zr_lcx_add_queue(api, b, 0) == 1 &&
                    zr_lcx_add_queue(api, c, 0) == 1,
                __LINE__, "added");
  char *default_id = zr_lcx_get_default_queue_id(api);
  checks.expect(default_id && id_a == default_id, __LINE__, "a is the default");
  zr_lcx__free(default_id);

  struct by_id_case {
    const char *id;
    int32_t use_default;
    upnp_cp_queue *expected;
  };
  const by_id_case by_id[] = {
      {id_a.c_str(), 0, a}, {id_b.c_str(), 0, b}, {c->queue_id, 1, c}, {"", 1, a},
      {"", 0, nullptr},     {nullptr, 0, nullptr}, {"1-1", 1, nullptr},
  };
  for (const by_id_case &row : by_id) {
    upnp_cp_queue *found = zr_lcx_get_queue_by_id(api, row.id, row.use_default);
    checks.expect(found == row.expected, __LINE__,
                  std::string("by id ") + (row.id ? row.id : "(null)") + " default " + std::to_string(row.use_default));
    if (found) upnp_cp_unlock_queue(found);
  }

  // An active default binding comes first, then any binding.
  struct by_renderer_case {
    int32_t renderer;
    upnp_cp_queue *expected;
    upnp_cp_queue_renderer *binding;
  };
  const by_renderer_case by_renderer[] = {
      {av, a, a->default_renderer}, {image, b, b->default_renderer}, {7, nullptr, nullptr}};
  for (const by_renderer_case &row : by_renderer) {
    void *binding = &checks;
    upnp_cp_queue *found = zr_lcx_get_queue_for_renderer(api, row.renderer, &binding);
    checks.expect(found == row.expected && binding == row.binding, __LINE__,
                  "by renderer " + std::to_string(row.renderer));
    if (found) upnp_cp_unlock_queue(found);
  }

  struct iterate_case {
    int32_t renderer;
    int32_t default_only;
    size_t stop_after;
    std::vector<upnp_cp_queue *> expected;
  };
  const iterate_case walks[] = {
      {-1, 0, 0, {c, b, a}}, {-1, 0, 1, {c}},    {-2, 0, 0, {c}},
      {av, 0, 0, {b, a}},    {av, 1, 0, {a}},    {image, 1, 0, {b}}, {7, 0, 0, {}},
  };
  for (const iterate_case &row : walks) {
    visit_log log;
    log.stop_after = row.stop_after;
    zr_lcx_iterate_queues(api, record_visit, row.renderer, row.default_only, &log);
    bool defaults_right = true;
    for (size_t i = 0; i < log.seen.size(); ++i) defaults_right &= (log.defaults[i] != 0) == (log.seen[i] == a);
    checks.expect(log.seen == row.expected && defaults_right, __LINE__,
                  "walk " + std::to_string(row.renderer) + "/" + std::to_string(row.default_only) + " saw " +
                      std::to_string(log.seen.size()));
  }

  // Removing the default queue releases it and clears the default; av
  // is then found through b's further binding.
  upnp_cp_queue_renderer *b_further = b->further_renderers;
  checks.expect(zr_lcx_remove_queue(api, id_a.c_str()) == 1, __LINE__, "a removed");
  checks.expect(g_objects_released == 1 && g_bindings_released == 1, __LINE__, "a released");
  checks.expect(zr_lcx_remove_queue(api, id_a.c_str()) == 0, __LINE__, "a removed once");
  default_id = zr_lcx_get_default_queue_id(api);
  checks.expect(default_id == nullptr, __LINE__, "no default after the removal");
  zr_lcx__free(default_id);
  checks.expect(zr_lcx_get_queue_by_id(api, id_a.c_str(), 0) == nullptr, __LINE__, "a gone");
  checks.expect(zr_lcx_get_queue_by_id(api, "", 1) == nullptr, __LINE__, "no default queue");
  void *binding = nullptr;
  upnp_cp_queue *found = zr_lcx_get_queue_for_renderer(api, av, &binding);
  checks.expect(found == b && binding == b_further, __LINE__, "av through b's further binding");
  if (found) upnp_cp_unlock_queue(found);

  // The stop releases what the registry still holds: b and c.
  ioctl_text("StopLCX", &rc);
  checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 10), __LINE__, "stopped");
  checks.expect(g_objects_released == 3 && g_bindings_released == 3, __LINE__,
                "released at the stop: " + std::to_string(g_objects_released.load()) + " objects, " +
                    std::to_string(g_bindings_released.load()) + " bindings");
  ioctl_text(start_command("lcxqueues", "-logfile stdout").c_str(), &rc);
  // The stop released the sessions too: ask the new API session.
  api = zr_lcx_get_api_session();
  visit_log log;
  zr_lcx_iterate_queues(api, record_visit, -1, 0, &log);
  checks.expect(rc == 0 && log.seen.empty() && zr_lcx_get_queue_by_id(api, id_b.c_str(), 0) == nullptr, __LINE__,
                "nothing left after a restart");
  ioctl_text("StopLCX", &rc);
  checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 10), __LINE__, "stopped again");
  return checks.result();
}

TEST(LcxManager, QueueRegistryHoldsThePlayQueues) {
  zm_test::run_command({"mkdir", "-p", k_manager_scratch}, 10);
  ZM_RUN_IN_NETNS(queue_registry_run);
}

// What reached the contexts' callbacks, one line per call.
std::mutex g_heard_lock;
std::vector<std::string> g_heard;

int32_t hear(const std::string &line) {
  std::lock_guard<std::mutex> g(g_heard_lock);
  g_heard.push_back(line);
  return 0;
}

bool heard_line_with(const std::string &start, const std::string &part) {
  std::lock_guard<std::mutex> g(g_heard_lock);
  for (const std::string &line : g_heard)
    if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos) return true;
  return false;
}

std::string heard_lines() {
  std::lock_guard<std::mutex> g(g_heard_lock);
  std::string all;
  for (const std::string &line : g_heard) all += "[" + line + "]";
  return all;
}

int32_t hear_renderer(zr_context, int32_t code, const char *text) {
  return hear("renderer " + std::to_string(code) + " " + (text ? text : ""));
}
int32_t hear_queue(zr_context, int32_t code, uint32_t, uint32_t) { return hear("queue " + std::to_string(code)); }

// An application that only calls the API, with no hooks installed: the
// server and renderer the engine holds reach the lists of a server context
// and a renderer context (the renderer's arrival its callback too), and a
// queue event for that renderer reaches the renderer context's queue
// callback. The server contexts' callbacks are told only after a pause of
// seconds at each start, so the server list is read instead.
std::string without_program_hooks_run() {
  zm_test::Checks checks;
  upnp_mem_init();
  int32_t rc = -1;
  ioctl_text(start_command("lcxbare", "-logfile stdout").c_str(), &rc);
  checks.expect(rc == 0 && run_state() == "Running", __LINE__, "started");
  uint32_t servers = 0;
  checks.expect(zr_dmscp_create_context(&servers) == 0, __LINE__, "server context");
  const zr_context renderers = ZR_DMRCP_DEFAULT_CONTEXT;
  checks.expect(zr_dmrcp_register_callback(renderers, hear_renderer) == 0 &&
                    zr_queue_register_callback(renderers, hear_queue) == 0,
                __LINE__, "renderer context");
  // Nothing listens at the devices' address: the API needs only what the
  // engine's tables hold, and a subscription fails at once.
  const char *nobody = "http://127.0.0.1:9";
  cp_test::put_device(UPNP_CP_SERVER, 0, "uuid:bare-server",
                      cp_test::description("MediaServer", "uuid:bare-server", "Bare Server", ""), UPNP_CP_STATE_VALID,
                      nobody);
  cp_test::put_device(UPNP_CP_RENDERER, 0, "uuid:bare-renderer",
                      cp_test::description("MediaRenderer", "uuid:bare-renderer", "Bare Renderer", ""),
                      UPNP_CP_STATE_VALID, nobody);
  zr_lcx_fire_network_callback();
  uint32_t listed = 0;
  // Each wait comes before its message, which tells what was there at its end.
  bool reached = zm_test::wait_until([&] { return zr_dmscp_get_count(servers, &listed) == 0 && listed == 1; }, 10);
  checks.expect(reached, __LINE__, "the server reached its context's list: " + std::to_string(listed));
  reached = zm_test::wait_until([] { return heard_line_with("renderer 16386 ", "bare-renderer"); }, 10);
  checks.expect(reached, __LINE__, "the renderer reached its context: " + heard_lines());
  int32_t index = -1;
  checks.expect(zr_dmrcp_get_count(renderers, &listed) == 0 && listed == 1 &&
                    zr_dmrcp_resolve(renderers, &index) == 0 && index == 0,
                __LINE__, [&] { return "the context is on the renderer: " + std::to_string(index); });
  upnp_string *event = zr_lcx_build_queue_event(nullptr, "1-1", 0, 2);
  checks.expect(event != nullptr, __LINE__, "queue event made");
  zr_lcx_send_queue_event(event, 0);
  upnp_string_free(event);
  reached = zm_test::wait_until([] { return heard_line_with("queue 1", ""); }, 10);
  checks.expect(reached, __LINE__, "the queue event reached the context: " + heard_lines());
  zr_dmscp_delete_context(servers);
  ioctl_text("StopLCX", &rc);
  checks.expect(zm_test::wait_until([] { return run_state() == "Stopped"; }, 10), __LINE__, "stopped");
  return checks.result();
}

TEST(LcxManager, WithoutProgramHooksDeviceListsAndQueueEventsReachTheContexts) {
  zm_test::run_command({"mkdir", "-p", k_manager_scratch}, 10);
  ZM_RUN_IN_NETNS(without_program_hooks_run);
}

// A program that ends with the library still running stops it on the
// exiting thread and ends; one that stopped it first ends at once.
TEST(LcxManager, ProcessExitStopsARunningLibraryWithoutAThread) {
  zm_test::run_command({"mkdir", "-p", k_manager_scratch}, 10);
  ZM_RUN_IN_NETNS([]() -> std::string {
    zm_test::Checks checks;
    for (bool stop_first : {false, true}) {
      pid_t pid = fork();
      if (pid == 0) {
        upnp_mem_init();
        if (zr_lcx_ioctl(nullptr, start_command("lcxexit", "-logfile stdout").c_str(), 0, nullptr) != 0) _exit(3);
        if (stop_first) {
          zr_lcx_stop();
          if (!zm_test::wait_until([] { return run_state() == "Stopped"; }, 10)) _exit(4);
        }
        exit(0);
      }
      const int status = zm_test::wait_status(pid, 10);
      checks.expect(status == 0, __LINE__,
                    std::string(stop_first ? "after a stop" : "running") + ": status " + std::to_string(status));
    }
    return checks.result();
  });
}

}  // namespace
