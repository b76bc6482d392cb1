/*
 * Checks how a plugin's descriptor text becomes a command line, and when the launcher starts that
 * command. The descriptor tests call the parsing functions directly on literal text, with a map
 * standing in for the settings. The launcher tests write real shell scripts and descriptors into a
 * scratch folder, call the launcher with invented times, wait for the children to end and judge
 * the outcome by the files the scripts leave. Launcher state and settings live outside the fixture
 * object, so SetUp and TearDown reset them, and tests that loop over launcher cases release that
 * state before each case.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "upnp_soap_int.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_plugins.h"
#include "upnp_plugins_int.h"
#include "upnp_thread.h"
#include "zm_test_util.h"

namespace {

// ---- the descriptor readers ----

upnp_plugins__value fake_lookup(const std::string &name, void *context) {
  // The context must point to a std::map of strings. The callers' const_cast only makes the
  // pointer fit the void parameter; the map is never changed here.
  const auto *values = static_cast<const std::map<std::string, std::string> *>(context);
  // The second member marks a secret, and it is set from the name alone, whether or not a value is
  // found. It is what turns Geheim42 into ***** in the expected log text while argv keeps the real
  // value.
  upnp_plugins__value value{false, name == "accesspwd", std::string(), 0};
  auto found = values->find(name);
  if (found != values->end()) {
    value.found = true;
    value.text = found->second;
    // Text that is no number gives 0, just as "0" does, so a parameter written with # is refused
    // for the setting "off".
    value.integer = atoi(found->second.c_str());
  }
  return value;
}

TEST(PluginDescriptor, CommandFromDescriptor) {
  // "empty" is found but has no text, while "nosuch" is missing from the map altogether. Both must
  // make a parameter written with ! refuse the start.
  const std::map<std::string, std::string> values = {
      {"dbdir", "/data/db"},       {"title", "a \"b\" c; rm -rf /"}, {"empty", ""},
      {"uploadenabled", "1"},      {"off", "0"},                     {"keystore", "/data/ks.dat"},
      {"accesspwd", "Geheim42"},
  };
  struct Case {
    int line;
    const char *descriptor;
    upnp_plugins__build_result result;
    std::vector<std::string> arguments;  // after the program
    // Holds the parameters without the program. Values that come from variables are put in quotes,
    // but quotes inside them are not escaped, so this text is for reading and cannot be split back
    // into arguments.
    const char *log_text;
  };
  const Case cases[] = {
      {__LINE__, "exec: feed.sh $dbdir\n", UPNP_PLUGINS_BUILT, {"/data/db"}, "\"/data/db\""},
      {__LINE__, "exec: feed.sh", UPNP_PLUGINS_BUILT, {}, ""},
      // A value stays one argument whatever quotes, blanks or separators it holds.
      {__LINE__, "exec: feed.sh -t $title -x", UPNP_PLUGINS_BUILT, {"-t", "a \"b\" c; rm -rf /", "-x"},
       "-t \"a \"b\" c; rm -rf /\" -x"},
      // Text right before a variable is the start of its argument.
      {__LINE__, "exec: feed.sh --db=$dbdir", UPNP_PLUGINS_BUILT, {"--db=/data/db"}, "--db=\"/data/db\""},
      // The descriptor's own quotes keep blanks together.
      {__LINE__, "exec: feed.sh \"two words\" b", UPNP_PLUGINS_BUILT, {"two words", "b"}, "\"two words\" b"},
      // A name that is neither setting nor special gives an empty argument.
      {__LINE__, "exec: feed.sh $nosuch x", UPNP_PLUGINS_BUILT, {"", "x"}, "\"\" x"},
      {__LINE__, "exec: feed.sh !keystore #uploadenabled", UPNP_PLUGINS_BUILT, {"/data/ks.dat", "1"},
       "\"/data/ks.dat\" \"1\""},
      {__LINE__, "exec: feed.sh !empty", UPNP_PLUGINS_CONDITION, {}, ""},
      {__LINE__, "exec: feed.sh !nosuch", UPNP_PLUGINS_CONDITION, {}, ""},
      {__LINE__, "exec: feed.sh #off", UPNP_PLUGINS_CONDITION, {}, ""},
      // The end of the line ends the parameters; other keys are no arguments.
      {__LINE__, "exec: feed.sh a $dbdir\nlaunch frequently: !60\n", UPNP_PLUGINS_BUILT, {"a", "/data/db"},
       "a \"/data/db\""},
      {__LINE__, "launch frequently: !5\r\nexec: feed.sh  b\r\n", UPNP_PLUGINS_BUILT, {"b"}, "b"},
      // Secrets are masked in the log text only.
      {__LINE__, "exec: feed.sh $accesspwd", UPNP_PLUGINS_BUILT, {"Geheim42"}, "\"*****\""},
      {__LINE__, "execute: feed.sh", UPNP_PLUGINS_NO_EXEC, {}, ""},
      {__LINE__, "exec: \n", UPNP_PLUGINS_NO_EXEC, {}, ""},
  };
  for (const Case &c : cases) {
    upnp_plugins__command command;
    ASSERT_EQ(upnp_plugins__build_command(c.descriptor, "/opt/plugins", fake_lookup,
                                          const_cast<std::map<std::string, std::string> *>(&values), &command),
              c.result)
        << "line " << c.line;
    // The arguments and log text of rows with another result are only fillers and are not
    // compared.
    if (c.result != UPNP_PLUGINS_BUILT) continue;
    EXPECT_EQ(command.program, "/opt/plugins/feed.sh") << "line " << c.line;
    // The program's full path is also argv[0], so the expected list begins with it.
    std::vector<std::string> expected = {"/opt/plugins/feed.sh"};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(command.argv, expected) << "line " << c.line;
    EXPECT_EQ(command.log_text, c.log_text) << "line " << c.line;
  }
  // Parameters that would not fit their room are refused.
  std::string long_descriptor = "exec: feed.sh " + std::string(UPNP_PLUGIN_PARAMETER_SIZE, 'x');
  upnp_plugins__command command;
  // The single parameter has exactly UPNP_PLUGIN_PARAMETER_SIZE characters, so a length equal to
  // the limit already counts as too long.
  EXPECT_EQ(upnp_plugins__build_command(long_descriptor.c_str(), "/p", fake_lookup,
                                        const_cast<std::map<std::string, std::string> *>(&values), &command),
            UPNP_PLUGINS_TOO_LONG);
}

TEST(PluginDescriptor, FrequencyAndChangeKeys) {
  struct Case {
    int line;
    const char *descriptor;
    const char *key;
    // Tells the parser whether a literal such as !60 is accepted. With false, "!5" still counts as
    // a present key but yields no period.
    bool numbers;
    // Presence is about the key, not its value: "launch frequently:" with nothing after it is
    // present with kind NONE, whereas a descriptor without the key gives false.
    bool present;
    upnp_plugins__period_kind kind;
    const char *name;
    int32_t minutes;
  };
  const char *freq = "launch frequently:";
  const char *change = "launch on change:";
  const Case cases[] = {
      {__LINE__, "exec: a\nlaunch frequently: !60\n", freq, true, true, UPNP_PLUGINS_PERIOD_NUMBER, "", 60},
      {__LINE__, "launch frequently: $scantime\nexec: a", freq, true, true, UPNP_PLUGINS_PERIOD_SETTING, "scantime", 0},
      {__LINE__, "launch frequently:\nexec: a", freq, true, true, UPNP_PLUGINS_PERIOD_NONE, "", 0},
      {__LINE__, "exec: a", freq, true, false, UPNP_PLUGINS_PERIOD_NONE, "", 0},
      {__LINE__, "launch on change: $ituneslib\n", change, false, true, UPNP_PLUGINS_PERIOD_SETTING, "ituneslib", 0},
      // The watched file is named by a setting only.
      {__LINE__, "launch on change: !5\n", change, false, true, UPNP_PLUGINS_PERIOD_NONE, "", 0},
  };
  for (const Case &c : cases) {
    upnp_plugins__period_kind kind;
    std::string name;
    // Starting from -1 shows that the parser writes its outputs even when it returns false: the
    // row without the key still expects 0 minutes and kind NONE.
    int32_t minutes = -1;
    EXPECT_EQ(upnp_plugins__parse_key(c.descriptor, c.key, c.numbers, &kind, &name, &minutes), c.present)
        << "line " << c.line;
    EXPECT_EQ(kind, c.kind) << "line " << c.line;
    EXPECT_EQ(name, c.name) << "line " << c.line;
    EXPECT_EQ(minutes, c.minutes) << "line " << c.line;
  }
}

// ---- launcher passes with real plugins ----

// A plugins folder with recording scripts: every run of a script leaves a
// file "<script>.<pid>.run" in the runs folder with one "[argument]" line
// per argument.
class PluginLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    plugins_ = dir_.file("plugins");
    runs_ = dir_.file("runs");
    db_ = dir_.file("db");
    ASSERT_EQ(mkdir(plugins_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(runs_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(db_.c_str(), 0755), 0);
    // Descriptors and last start times kept from an earlier test would change what the first pass
    // does, so they are dropped before the new folder is set.
    upnp_plugins_release();
    upnp_plugins_set_directory(plugins_.c_str());
    // With 0 the server does not count as idle, so periodic plugins may start. The idle test sets
    // a past time instead.
    upnp_soap__set_idle_time(0);
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db_.c_str());
    // Read once, then used as the base for the offsets given to pass(), so an hour of schedule is
    // tested without waiting an hour.
    now_ = time(nullptr);
  }

  // Children are ended first, because a test that stops at a failed assertion can leave a script
  // waiting for its flag file.
  void TearDown() override {
    terminate_active_processes();
    upnp_plugins_release();
    upnp_plugins_set_directory(nullptr);
    upnp_soap__set_idle_time(0);
    upnp_ini_file_release();
  }

  // A recording script; when wait_for is given it waits (bounded) for that
  // file after recording.
  void add_script(const std::string &name, const std::string &wait_for = "") {
    std::string path = plugins_ + "/" + name;
    // The shell's own process id keeps the runs of one script apart. Output goes to a .tmp file
    // that is renamed to .run when complete, so runs() never sees a half-written record. The
    // redirection creates the file even without arguments, so such a run is counted too.
    std::string text = "#!/bin/sh\nout=\"" + runs_ + "/" + name + ".$$\"\n" +
                       "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out.tmp\"\n" +
                       "mv \"$out.tmp\" \"$out.run\"\n";
    // At most 400 rounds of 0.05 s, about 20 s, so a script whose flag never appears still ends by
    // itself.
    if (!wait_for.empty())
      text += "i=0\nwhile [ ! -e \"" + wait_for + "\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
    zm_test::write_file(path, text);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  void add_descriptor(const std::string &name, const std::string &text) {
    zm_test::write_file(plugins_ + "/" + name, text);
  }

  // Runs one pass at now + seconds and waits until every started plugin
  // has ended.
  void pass(long seconds) {
    // The launcher sees the invented time, but the wait that follows is in real time. Use
    // upnp_launch_plugins directly when a plugin has to be still running afterwards.
    upnp_launch_plugins(now_ + seconds);
    wait_for_children();
  }

  void wait_for_children() {
    // check_active_processes takes ended children out of the count. The wait is limited to 400
    // rounds of 25 ms, about 10 s, and running out of time is not reported here; the caller's
    // expectations have to notice it.
    for (int i = 0; i < 400 && upnp_active_process_count() > 0; ++i) {
      check_active_processes(nullptr);
      if (upnp_active_process_count() > 0) Sleep(25);
    }
  }

  // The recorded runs, sorted by file name.
  std::vector<std::string> runs() const {
    std::vector<std::string> names;
    if (DIR *dir = opendir(runs_.c_str())) {
      while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The length test keeps the subtraction from wrapping below zero and leaves out a file
        // called just ".run". Files still named .tmp are skipped.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".run") == 0) names.push_back(name);
      }
      closedir(dir);
    }
    // readdir promises no order. Sorting puts different scripts in name order, but runs of the
    // same script are ordered by process id text, not by start time.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> run_texts() const {
    std::vector<std::string> texts;
    for (const std::string &name : runs()) texts.push_back(zm_test::read_file(runs_ + "/" + name));
    return texts;
  }

  zm_test::ScratchDir dir_;
  std::string plugins_, runs_, db_;
  time_t now_ = 0;
};

TEST_F(PluginLauncherTest, RunsOnScheduleWithTheDatabaseFolder) {
  add_script("record.sh");
  add_descriptor("feed.plugin", "exec: record.sh $dbdir\nlaunch frequently: !60\n");
  pass(0);
  EXPECT_EQ(run_texts(), (std::vector<std::string>{"[" + db_ + "]\n"}));
  pass(29);    // within 30 s of the last pass: nothing happens
  pass(30);    // a pass, but not yet an hour since the start
  pass(3599);
  EXPECT_EQ(runs().size(), 1u);
  // 3630 rather than 3600, because a time within 30 s of the pass at 3599 would be ignored. It is
  // 31 s after that pass and more than 3600 s after the start at 0.
  pass(3630);  // an hour after the last start
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(PluginLauncherTest, PluginWithoutPeriodRunsAtEveryPass) {
  add_script("record.sh");
  add_descriptor("plain.plugin", "exec: record.sh\n");
  // The passes are exactly 30 s apart, which is just enough for each to count, so three passes
  // give three runs.
  pass(0);
  pass(30);
  pass(60);
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(PluginLauncherTest, IdleServerRunsNoPeriodicPlugin) {
  add_script("record.sh");
  add_descriptor("feed.plugin", "exec: record.sh\nlaunch frequently: !60\n");
  // The idle time lies two hours back, longer than the plugin's period of 60 minutes, so neither
  // of the next two passes may start it, not even the very first.
  upnp_soap__set_idle_time(now_ - 2 * 3600);
  pass(0);
  pass(3600);
  EXPECT_TRUE(runs().empty());
  // The first browse after the pause lets the next pass start it.
  upnp_soap__set_idle_time(now_ + 3610);
  pass(3630);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(PluginLauncherTest, DescriptorWithoutExecIsRemoved) {
  add_script("record.sh");
  add_descriptor("bad.plugin", "launch frequently: !5\nrun: record.sh\n");
  add_descriptor("good.plugin", "exec: record.sh ok\n");
  // This file has no exec key either, but its name does not end in .plugin, so it must survive the
  // pass that removes bad.plugin.
  add_descriptor("notes.txt", "no exec here either\n");
  pass(0);
  EXPECT_FALSE(zm_test::exists(plugins_ + "/bad.plugin"));
  EXPECT_TRUE(zm_test::exists(plugins_ + "/good.plugin"));
  EXPECT_TRUE(zm_test::exists(plugins_ + "/notes.txt"));
  EXPECT_EQ(run_texts(), (std::vector<std::string>{"[ok]\n"}));
}

TEST_F(PluginLauncherTest, SettingWithQuotesStaysOneArgument) {
  add_script("record.sh");
  // The value holds quotes, a semicolon and a command substitution. If a shell ever interpreted
  // the command line, touch would create the file "owned", which the last check looks for.
  const std::string name = "My \"Box\"; touch " + dir_.file("owned") + " $(id) 'x'";
  ASSERT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_FRIENDLYNAME, name.c_str()), 1);
  add_descriptor("feed.plugin", "exec: record.sh -n $friendlyname --db=$dbdir \"two words\" $version\n");
  pass(0);
  EXPECT_EQ(run_texts(), (std::vector<std::string>{"[-n]\n[" + name + "]\n[--db=" + db_ + "]\n[two words]\n[5.1.4]\n"}));
  EXPECT_FALSE(zm_test::exists(dir_.file("owned")));
}

TEST_F(PluginLauncherTest, RequiredVariablesDecideTheStart) {
  add_script("record.sh");
  struct Case {
    int line;
    const char *descriptor;
    const char *uploadenabled;
    bool runs;
  };
  const Case cases[] = {
      {__LINE__, "exec: record.sh !contentbase\n", "1", false},
      {__LINE__, "exec: record.sh #uploadenabled\n", "0", false},
      {__LINE__, "exec: record.sh #uploadenabled !dbdir\n", "1", true},
  };
  for (const Case &c : cases) {
    // Each case launches at the same now_, so without the release the second launch would fall
    // within 30 s of the first and do nothing.
    upnp_plugins_release();
    add_descriptor("case.plugin", c.descriptor);
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, c.uploadenabled);
    // Records of earlier cases stay in the folder, so each case is judged by the increase. The
    // descriptor is overwritten under the same name, so only one is active at a time.
    size_t before = runs().size();
    upnp_launch_plugins(now_);
    wait_for_children();
    EXPECT_EQ(runs().size(), before + (c.runs ? 1 : 0)) << "line " << c.line;
  }
}

// The keystore variable comes from the online service's registration;
// without one a plugin that names it is not started.
char *service_keystore() { return upnp_strdup_impl("/srv/online/keystore.dat"); }
const upnp_plugins_hooks k_service_keystore = {service_keystore};

TEST_F(PluginLauncherTest, KeystoreComesFromTheInstalledService) {
  add_script("record.sh");
  add_descriptor("feed.plugin", "exec: record.sh !keystore\n");
  struct Case {
    int line;
    const upnp_plugins_hooks *hooks;
    // Empty means that no start is expected; otherwise the recorded text has to end with this.
    std::string argument_end;
  } cases[] = {
      {__LINE__, nullptr, ""},
      {__LINE__, &k_service_keystore, "[/srv/online/keystore.dat]\n"},
  };
  for (const Case &c : cases) {
    upnp_plugins_release();
    upnp_plugins_set_hooks(c.hooks);
    // Removing the earlier records makes texts[0] the run of this case.
    for (const std::string &name : runs()) unlink((runs_ + "/" + name).c_str());
    upnp_launch_plugins(now_);
    wait_for_children();
    std::vector<std::string> texts = run_texts();
    ASSERT_EQ(texts.size(), c.argument_end.empty() ? 0u : 1u) << "line " << c.line;
    if (texts.empty()) continue;
    const std::string &last = texts[0];
    // The size is compared first because the subtraction is unsigned and would wrap if the
    // recorded text were shorter.
    EXPECT_TRUE(last.size() >= c.argument_end.size() &&
                last.compare(last.size() - c.argument_end.size(), std::string::npos, c.argument_end) == 0)
        << "line " << c.line << ": " << last;
  }
  upnp_plugins_set_hooks(nullptr);
}

TEST_F(PluginLauncherTest, WatchedFileStartsThePluginWhenItChanges) {
  add_script("record.sh");
  std::string watched = dir_.file("library.xml");
  zm_test::write_file(watched, "<lib/>");
  // Setting the times explicitly avoids depending on the clock's resolution. Later only the time
  // moves, from 100 s to 50 s before now_, and the content stays the same, so the modification
  // time alone has to trigger the start.
  struct utimbuf times = {now_ - 100, now_ - 100};
  ASSERT_EQ(utime(watched.c_str(), &times), 0);
  ASSERT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_ITUNESLIB, watched.c_str()), 1);
  add_descriptor("lib.plugin", "exec: record.sh\nlaunch on change: $ituneslib\n");
  pass(0);
  pass(30);
  EXPECT_EQ(runs().size(), 1u);
  times = {now_ - 50, now_ - 50};
  ASSERT_EQ(utime(watched.c_str(), &times), 0);
  pass(60);
  EXPECT_EQ(runs().size(), 2u);

  // An empty setting never starts it.
  upnp_plugins_release();
  upnp_ini_file_setPropertyByKey(UPNP_INI_ITUNESLIB, nullptr);
  pass(0);
  pass(30);
  // Still the two runs from the first half: the release cleared the launcher's state, not the
  // recorded files.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(PluginLauncherTest, StillRunningPluginIsRetriedAtTheNextPass) {
  std::string flag = dir_.file("flag");
  add_script("slow.sh", flag);
  add_descriptor("slow.plugin", "exec: slow.sh\nlaunch frequently: !60\n");
  // Not pass(), which would wait for a script that cannot end before the flag file exists.
  upnp_launch_plugins(now_);
  // The record is written before the script starts waiting, so its appearance proves that the
  // plugin is running.
  for (int i = 0; i < 400 * zm_test::k_load_slack && runs().empty(); ++i) Sleep(25);
  ASSERT_EQ(runs().size(), 1u);
  // Due, but the first run goes on: not started twice.
  upnp_launch_plugins(now_ + 3600);
  // Creating the flag lets the first run end, so the next pass finds no running copy.
  zm_test::write_file(flag, "");
  wait_for_children();
  EXPECT_EQ(runs().size(), 1u);
  // The refused start is tried again at the next pass, not an hour later.
  pass(3630);
  // Only 30 s passed since the refused try at 3600. Had that try counted as a start, the next one
  // would be due at 7200 and the count would stay 1.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(PluginLauncherTest, ForceStartsWhateverThePeriod) {
  add_script("record.sh");
  add_descriptor("feed.plugin", "exec: record.sh\nlaunch frequently: !60\n");
  now_ = time(nullptr);
  pass(0);
  ASSERT_EQ(runs().size(), 1u);
  upnp_force_plugins();
  // Forcing goes by the real clock, so now_ is read again and the offsets below count from the
  // call.
  now_ = time(nullptr);
  pass(0);  // the forced pass comes about 5 s after the call
  EXPECT_EQ(runs().size(), 1u);
  // This starts the plugin although only about 5 s passed since the last pass and its hour is not
  // over, so the force overrides both limits.
  pass(5);
  EXPECT_EQ(runs().size(), 2u);
  // 35 s after the forced start this is an ordinary pass again, and the 60 minutes are not over.
  pass(40);  // the force was used up
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(PluginLauncherTest, OnlyNineDescriptorsAreUsed) {
  for (int i = 1; i <= 12; ++i) {
    char name[16];
    snprintf(name, sizeof name, "p%02d", i);
    add_script(std::string(name) + ".sh");
    add_descriptor(std::string(name) + ".plugin", "exec: " + std::string(name) + ".sh\n");
  }
  pass(0);
  std::vector<std::string> started;
  // The first three characters identify the script: "p01.sh.<pid>.run" becomes "p01". p10 to p12
  // must not appear.
  for (const std::string &run : runs()) started.push_back(run.substr(0, 3));
  EXPECT_EQ(started, (std::vector<std::string>{"p01", "p02", "p03", "p04", "p05", "p06", "p07", "p08", "p09"}));
}

TEST_F(PluginLauncherTest, LogFileIsHandedOnAndSecretsMasked) {
  add_script("record.sh");
  std::string log_path = dir_.file("server.log");
  ASSERT_EQ(upnp_log_init(log_path.c_str()), 1);
  upnp_log_set_mode(LOG_PLUGIN | LOG_SYSTEM);
  ASSERT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, "Geheim42"), 1);
  // Read back so that the checks below use the value as the settings hold it, whatever form that
  // has.
  std::string stored = upnp_ini_file_getString(UPNP_INI_ACCESSPWD);
  add_descriptor("feed.plugin", "exec: record.sh $accesspwd\n");
  pass(0);
  // Logging is switched off and the log closed before the file is read.
  upnp_log_set_mode(0);
  upnp_log_exit();
  // While a log file is open, the launcher adds -logfile and its path after the descriptor's own
  // arguments. The script gets the real password; only the log line has it masked.
  EXPECT_EQ(run_texts(), (std::vector<std::string>{"[" + stored + "]\n[-logfile]\n[" + log_path + "]\n"}));
  std::string log = zm_test::read_file(log_path);
  EXPECT_NE(log.find("call plugin: [" + plugins_ + "/record.sh] [\"*****\" -logfile \"" + log_path + "\"]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(stored), std::string::npos) << log;
}

TEST_F(PluginLauncherTest, MissingFolderRunsNothing) {
  upnp_plugins_set_directory(dir_.file("absent").c_str());
  pass(0);
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(upnp_active_process_count(), 0);
}

}  // namespace
