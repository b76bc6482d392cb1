// Transcoding profiles and converter descriptors: the profile text parser,
// the descriptor reader with its program search, and the start-up loader
// over a program folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_varnel_profiles.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

// Building a std::string from a null pointer is undefined, so every text that may be null passes
// through here before it is compared or printed.
std::string text_or_none(const char *text) { return text ? text : "<none>"; }

// One target as "name|ext|mime|profile|width|height".
std::string describe(const transcode_target *t) {
  return std::string(t->name) + "|" + t->extension + "|" + t->mime + "|" + text_or_none(t->dlna_profile) + "|" +
         std::to_string(t->width) + "|" + std::to_string(t->height);
}

// Walks the global list from its head. The parser puts each new target in front, so the result
// runs from the last record back to the first.
std::vector<std::string> targets() {
  std::vector<std::string> all;
  for (const transcode_target *t = g_transcode_targets; t; t = t->next) all.push_back(describe(t));
  return all;
}

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // The group table is a global buffer, so it is emptied before and after each test; otherwise
    // groups from one test would show up in the next.
    g_bg_transcoding_group[0] = '\0';
  }
  void TearDown() override {
    upnp_varnel_release();
    g_bg_transcoding_group[0] = '\0';
  }
  void parse(const std::string &text) { upnp_varnel_parse_profiles(text.data(), text.size()); }
};

TEST_F(Profiles, RecordsFieldsAndComments) {
  struct parse_case {
    // Holds __LINE__ of the row, so a failure message points at the table entry and not at the
    // shared loop below.
    int line;
    std::string text;
    std::vector<std::string> expected;  // list order: last line first
    std::string group;
  };
  // Each row is parsed into an empty list. The "E" row has no line end and still yields a target,
  // so the end of the text closes a record; a group line, in contrast, counts only when its line
  // end is there.
  const parse_case cases[] = {
      {__LINE__, "JPEG_SM,jpg,image/jpeg,JPEG_SM,640,480\n", {"JPEG_SM|jpg|image/jpeg|JPEG_SM|640|480"}, ""},
      // Three fields: no profile, size 0; two fields: no target.
      {__LINE__, "MP3,mp3,audio/mpeg\nX,y\n", {"MP3|mp3|audio/mpeg|<none>|0|0"}, ""},
      // The height stops at the blank; blank and text belong to the field.
      {__LINE__, "T,jpg,image/jpeg,P,320,240 tail\n", {"T|jpg|image/jpeg|P|320|240"}, ""},
      // Empty fields are texts; leading blanks of a number are allowed.
      {__LINE__, "E,,audio/x,, 12,7", {"E||audio/x||12|7"}, ""},
      // A tab ends the record; what follows starts a new one.
      {__LINE__, "A,a,audio/a\tB,b,audio/b\r\n", {"B|b|audio/b|<none>|0|0", "A|a|audio/a|<none>|0|0"}, ""},
      // A seventh field after the sixth comma starts a new record.
      {__LINE__, "A,a,m,p,1,2,B,b,n\n", {"B|b|n|<none>|0|0", "A|a|m|p|1|2"}, ""},
      // Group lines, joined by "+"; a comment runs to its line end.
      {__LINE__,
       "# background-transcoding-group:photo=JPEG_TN\r\n# any comment, with commas\n"
       "# background-transcoding-group:music=MP3\nM,mp3,audio/mpeg\n",
       {"M|mp3|audio/mpeg|<none>|0|0"},
       "photo=JPEG_TN+music=MP3"},
      // A group line without a line end is ignored.
      {__LINE__, "# background-transcoding-group:video=FLV", {}, ""},
      // Text after a tab inside a comment is a record of its own.
      {__LINE__, "# note\tC,c,video/c\n", {"C|c|video/c|<none>|0|0"}, ""},
  };
  for (const parse_case &c : cases) {
    parse(c.text);
    EXPECT_EQ(targets(), c.expected) << "line " << c.line;
    EXPECT_EQ(std::string(g_bg_transcoding_group), c.group) << "line " << c.line;
    // Targets pile up in the global list and group lines are joined to what the table already
    // holds, so both are reset before the next row.
    upnp_varnel_release();
    g_bg_transcoding_group[0] = '\0';
  }
}

TEST_F(Profiles, LaterLineWinsAndNameListsFollowListOrder) {
  // The four records give the list FLV, JPEG_TN (120x90), MP3, JPEG_TN (160x160). A search from
  // the head meets the 120x90 entry first, which is how the later line wins without the earlier
  // one being removed.
  parse("JPEG_TN,jpg,image/jpeg,JPEG_TN,160,160\nMP3,mp3,audio/mpeg,MP3\nJPEG_TN,jpeg,image/jpeg,JPEG_TN,120,90\n"
        "FLV,flv,video/flv,FLV\n");
  const transcode_target *t = upnp_varnel_get_target_by_name("JPEG_TN");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(describe(t), "JPEG_TN|jpeg|image/jpeg|JPEG_TN|120|90");
  // Names are compared with case, and a null name is answered with null.
  EXPECT_EQ(upnp_varnel_get_target_by_name("jpeg_tn"), nullptr);
  EXPECT_EQ(upnp_varnel_get_target_by_name(nullptr), nullptr);
  // The name lists are made by a separate call once parsing is done. They keep duplicates, so
  // JPEG_TN stands twice in both the common and the image list.
  upnp_varnel_build_name_lists();
  EXPECT_EQ(text_or_none(g_common_tr_string), "FLV,JPEG_TN,MP3,JPEG_TN");
  EXPECT_EQ(text_or_none(g_common_tr_image_string), "JPEG_TN,JPEG_TN");
  EXPECT_EQ(text_or_none(g_common_tr_audio_string), "MP3");
  EXPECT_EQ(text_or_none(g_common_tr_video_string), "FLV");
  // The release also resets the list head and the common name string to null, so a later load
  // starts from nothing.
  upnp_varnel_release();
  EXPECT_EQ(g_transcode_targets, nullptr);
  EXPECT_EQ(g_common_tr_string, nullptr);
}

TEST_F(Profiles, LongGroupStringIsCut) {
  std::string names(700, 'A');
  // Each group takes 2 + 700 = 702 characters, and with the joining "+" the whole would be 1405.
  // The test works only while BG_TRANSCODING_GROUP_MAX lies between 703 and 1405; a larger limit
  // needs longer names here.
  parse("# background-transcoding-group:a=" + names + "\n# background-transcoding-group:b=" + names + "\n");
  std::string group = g_bg_transcoding_group;
  // size() counts up to the terminating zero, so the limit is the number of characters without it,
  // and the cut string must still be terminated.
  EXPECT_EQ(group.size(), BG_TRANSCODING_GROUP_MAX);
  EXPECT_EQ(group.substr(0, 703), "a=" + names + "+");
}

// The one reader of the group table, as the server's target list and the
// service's jobs walk it.
TEST_F(Profiles, GroupTableIsReadGroupByGroupAndNameByName) {
  struct Case {
    const char *table;
    // In "a=+b=B," the comma after B opens one more name, which is empty, hence the last "b:;".
    // "+a=A" starts with an empty group that has no "=", so the walk ends before a is reached.
    const char *pairs;  // "key:name;" per visit
  } cases[] = {
      {"", ""},
      {"photo=JPEG_TN,JPEG_SM+music=MP3", "photo:JPEG_TN;photo:JPEG_SM;music:MP3;"},
      {"video=MPEG_PS_PAL", "video:MPEG_PS_PAL;"},
      // A group without "=" ends the table; an empty name list is one empty name.
      {"a=A+junk+b=B", "a:A;"},
      {"a=+b=B,", "a:;b:B;b:;"},
      {"+a=A", ""},
  };
  for (const Case &c : cases) {
    snprintf(g_bg_transcoding_group, sizeof g_bg_transcoding_group, "%s", c.table);
    std::string seen;
    // Answering true asks for the next name; the visits are joined into one string so that their
    // order is checked too.
    upnp_varnel_for_each_group_target([&](const std::string &key, const std::string &name) {
      seen += key + ":" + name + ";";
      return true;
    });
    EXPECT_EQ(seen, c.pairs) << c.table;
  }
  // The visit ends the walk by answering false.
  snprintf(g_bg_transcoding_group, sizeof g_bg_transcoding_group, "%s", "a=A,B+b=C");
  int visits = 0;
  // The first visit makes 1 < 2, true, and goes on; the second makes 2 < 2, false. C in group b is
  // then not visited, so false ends the whole walk and not just the current group.
  upnp_varnel_for_each_group_target([&](const std::string &, const std::string &) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// A cgi-bin folder with programs, location files and descriptors.
class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // The count is global; starting from 0 lets the tests expect their first converter at
    // cgi_progs[0].
    g_installedCGIPROGS = 0;
    // The log must be open and LOG_CGI switched on before a descriptor is read, because some tests
    // look for the reader's messages in this file.
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
    upnp_log_set_mode(LOG_CGI);
    cgi_ = dir_.file("cgi-bin");
    mkdir(cgi_.c_str(), 0755);
    mkdir(dir_.file("bin").c_str(), 0755);
    program("cgi-bin/conv");
    // This one lies outside cgi-bin, so it can be found only through a location file.
    program("bin/remote");
  }
  void TearDown() override {
    // The table is released first and the log closed last; dir_ is destroyed only after TearDown,
    // so the log file is no longer open by then.
    upnp_varnel_release();
    upnp_log_set_mode(0);
    upnp_log_exit();
  }
  void program(const std::string &name) {
    zm_test::write_file(dir_.file(name), "#!/bin/sh\n");
    chmod(dir_.file(name).c_str(), 0755);
  }
  // Feeds the text straight to the reader without a file on disk; name is just what ends up in
  // desc_name.
  void read(const std::string &text, const char *name = "t.desc") {
    upnp_varnel_read_desc_text(cgi_.c_str(), text.data(), text.size(), name);
  }
  std::string log() { return zm_test::read_file(dir_.file("log.txt")); }

  zm_test::ScratchDir dir_;
  std::string cgi_;
};

TEST_F(Descriptors, LinesSetTheFieldsOfOneConverter) {
  // The first word after "exec: " is the program and the rest becomes its parameters. Blanks and
  // the carriage return at the end of a line are dropped, as the exec and dlnaprofile lines show.
  read("# comment scale asynchronous\nexec: conv -i \"$infile\" \"$outfile\"  \r\nfrom=audio/x-flac\nto=audio/mpeg\n"
       "dlnaprofile=MP3 \nasynchronous\nscale\npriority=7\nbitrate>192000\ndefaultbitrate=128\nfrom=audio/x-wav\n",
       "flac.desc");
  ASSERT_EQ(g_installedCGIPROGS, 1);
  const cgi_prog &p = cgi_progs[0];
  EXPECT_EQ(std::string(p.exec), cgi_ + "/conv");
  // Quotes and the $infile and $outfile placeholders are stored unchanged; the reader does not
  // fill them in.
  EXPECT_EQ(std::string(p.params), "-i \"$infile\" \"$outfile\"");
  EXPECT_EQ(std::string(p.desc_name), "flac.desc");
  EXPECT_EQ(std::string(p.from), "audio/x-wav");  // the later line wins
  EXPECT_EQ(std::string(p.to), "audio/mpeg");
  EXPECT_EQ(std::string(p.dlna_profile), "MP3");
  EXPECT_EQ(std::string(p.priority), "7");
  EXPECT_EQ(p.asynchronous, 1);
  // The scale line sets these four fields; with 1 in each the sum is 4.
  EXPECT_EQ(p.width + p.height + p.source_start + p.source_length, 4);
  EXPECT_EQ(p.max_bitrate, 192000);
  EXPECT_EQ(p.default_bitrate, 128);
  EXPECT_EQ(p.cache_dir, 0);
  EXPECT_NE(log().find("LOG_CGI cgi added: " + cgi_ + "/conv"), std::string::npos);
}

TEST_F(Descriptors, ProgramSearchAndDroppedDescriptors) {
  // Only the first line of a location file names the folder; the line end is stripped and the text
  // after it has no effect.
  zm_test::write_file(cgi_ + "/remote.location", dir_.file("bin") + "\r\nignored");
  zm_test::write_file(cgi_ + "/gone.location", dir_.file("nowhere"));
  struct desc_case {
    int line;
    std::string text;
    std::string exec;  // "" when dropped
  };
  // A converter is kept only if its program is found and both from and to are given. "gone" has a
  // location file, but the folder it names does not exist; "missing" has neither a program nor a
  // location file.
  const desc_case cases[] = {
      {__LINE__, "exec: conv\nfrom=a/b\nto=c/d\n", cgi_ + "/conv"},
      {__LINE__, "exec: remote x\nfrom=a/b\nto=c/d\n", dir_.file("bin") + "/remote"},
      {__LINE__, "exec: gone\nfrom=a/b\nto=c/d\n", ""},
      {__LINE__, "exec: missing\nfrom=a/b\nto=c/d\n", ""},
      // Without the blank the first character of the path is lost.
      {__LINE__, "exec:/usr/bin/nice\nfrom=a/b\nto=c/d\n", ""},
      {__LINE__, "exec: conv\nto=c/d\n", ""},
      {__LINE__, "exec: conv\nfrom=a/b\n", ""},
      {__LINE__, "exec:\nfrom=a/b\nto=c/d\n", ""},
  };
  for (const desc_case &c : cases) {
    read(c.text);
    if (c.exec.empty()) {
      EXPECT_EQ(g_installedCGIPROGS, 0) << "line " << c.line;
    } else {
      // Stops the test on a wrong count, since the next line reads entry 0, which may not be
      // filled.
      ASSERT_EQ(g_installedCGIPROGS, 1) << "line " << c.line;
      EXPECT_EQ(std::string(cgi_progs[0].exec), c.exec) << "line " << c.line;
    }
    upnp_varnel_release();
  }
}

TEST_F(Descriptors, WildcardDuplicatesAndTheTableLimit) {
  read("exec: conv\nfrom=image/*\nto=image/jpeg\n", "first.desc");
  read("exec: conv\nfrom=image/all\nto=image/jpeg\n", "second.desc");
  read("exec: conv\nfrom=image/*\nto=image/png\n", "third.desc");
  ASSERT_EQ(g_installedCGIPROGS, 2);
  EXPECT_STREQ(cgi_progs[0].desc_name, "first.desc");
  EXPECT_STREQ(cgi_progs[1].desc_name, "third.desc");
  // The message is matched word for word, so a change to its text in the reader has to be made
  // here as well.
  EXPECT_NE(log().find("LOG_CGI skiping second default target: " + cgi_ + "/conv (some other already defined)"),
            std::string::npos);
  EXPECT_EQ(http_cgi_find_default_dest("image/gif", "image/jpeg"), 0);
  EXPECT_EQ(http_cgi_find_default_dest("image/gif", "image/png"), 1);
  EXPECT_EQ(http_cgi_find_default_dest("audio/mpeg", "image/jpeg"), -1);
  EXPECT_EQ(http_cgi_find_default_dest(nullptr, "image/jpeg"), -1);
  // Descriptors with concrete types are not checked for duplicates, so the same one is added again
  // and again. With the 2 already there, 27 are offered, and those beyond CGI_PROGS_MAX are
  // dropped.
  for (int i = 0; i < 25; ++i) read("exec: conv\nfrom=a/b\nto=c/d\n", "n.desc");
  EXPECT_EQ(g_installedCGIPROGS, CGI_PROGS_MAX);
  upnp_varnel_release();
  // "*/*" never agrees with a concrete type in its first six characters.
  read("exec: conv\nfrom=*/*\nto=image/jpeg\n");
  EXPECT_EQ(http_cgi_find_default_dest("image/gif", "image/jpeg"), -1);
}

// Every allocation of the loaders may fail: what was made is kept whole or
// not at all, and the release gives everything back.
class ProfilesMemory : public zm_test::MemCheckedTest {};

TEST_F(ProfilesMemory, FailedAllocationsLeakNothing) {
  zm_test::ScratchDir dir;
  std::string cgi = dir.file("cgi-bin");
  mkdir(cgi.c_str(), 0755);
  zm_test::write_file(cgi + "/conv", "#!/bin/sh\n");
  const std::string profiles = "A,a,audio/a,P,1,2\nB,b,video/b\nC,c,image/c,Q\n";
  const std::string desc = "exec: conv -i $infile\nfrom=audio/*\nto=audio/mpeg\ndlnaprofile=MP3\npriority=3\n";
  // Each round lets the failure come later, so it wanders through the parser, the descriptor
  // reader and the name lists in turn.
  for (int n = 0; n < 40; ++n) {
    upnp_mem_fail_after(n);
    upnp_varnel_parse_profiles(profiles.data(), profiles.size());
    upnp_varnel_read_desc_text(cgi.c_str(), desc.data(), desc.size(), "a.desc");
    upnp_varnel_build_name_lists();
    // Switches the forced failure off again before the checks and the release.
    upnp_mem_fail_after(-1);
    // dlna_profile is left out on purpose of this check: record B has no profile, so null is a
    // valid value there.
    for (const transcode_target *t = g_transcode_targets; t; t = t->next)
      EXPECT_TRUE(t->name && t->extension && t->mime) << n;
    // The descriptor has a priority line, so a counted converter without a priority would be one
    // kept only in part.
    for (int32_t i = 0; i < g_installedCGIPROGS; ++i)
      EXPECT_TRUE(cgi_progs[i].exec && cgi_progs[i].from && cgi_progs[i].to && cgi_progs[i].priority) << n;
    upnp_varnel_release();
    g_bg_transcoding_group[0] = '\0';
  }
}

TEST(WildcardMime, Table) {
  const struct {
    const char *text;
    bool wildcard;
  } cases[] = {{"audio/*", true},  {"video/all", true},   {"image/all", true}, {"*/*", true},
               {"x audio/* y", true}, {"audio/mpeg", false}, {"", false},        {nullptr, false}};
  for (const auto &c : cases) EXPECT_EQ(is_wildcard_mime(c.text), c.wildcard) << text_or_none(c.text);
}

// The start-up loader over a program folder with resources and cgi-bin.
TEST(VarnelInit, LoadsProfilesBuiltInScalerFirstAndNameLists) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string prog = dir.file("prog");
  mkdir(prog.c_str(), 0755);
  mkdir((prog + "/resources").c_str(), 0755);
  mkdir((prog + "/cgi-bin").c_str(), 0755);
  zm_test::write_file(prog + "/resources/transcoding.db",
                      "# background-transcoding-group:photo=JPEG_TN\nJPEG_TN,jpg,image/jpeg,JPEG_TN,160,160\n"
                      "MP3,mp3,audio/mpeg,MP3\n");
  zm_test::write_file(prog + "/cgi-bin/conv", "#!/bin/sh\n");
  zm_test::write_file(prog + "/cgi-bin/a-audio.desc", "exec: conv\nfrom=audio/*\nto=audio/mpeg\n");
  zm_test::write_file(prog + "/cgi-bin/z-jpeg-scale.desc", "exec: conv\nfrom=image/all\nto=image/jpeg\nscale\n");
  // Holds a complete descriptor but lacks the .desc ending, so it must not be loaded; the count of
  // 3 below would otherwise be 4.
  zm_test::write_file(prog + "/cgi-bin/notes.txt", "exec: conv\nfrom=a/b\nto=c/d\n");
  std::vector<std::string> args = {prog + "/zavrelmediaserver", "-appdata", dir.file("data")};
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not be changed while argv is in use. The
  // closing null follows the convention of main and is not counted in the size passed on.
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ASSERT_EQ(upnp_log_init(dir.file("log.txt").c_str()), 1);
  // upnp_varnel_init takes no arguments, so the command line has to be read first; the program
  // path in args[0] leads to the folder with resources and cgi-bin.
  upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
  upnp_varnel_init();
  // The built-in converter plus the two .desc files.
  ASSERT_EQ(g_installedCGIPROGS, 3);
  EXPECT_STREQ(cgi_progs[0].exec, "internal");
  EXPECT_STREQ(cgi_progs[0].desc_name, "internal.desc");
  EXPECT_STREQ(cgi_progs[0].from, "audio/x-wav");
  EXPECT_STREQ(cgi_progs[0].to, "audio/L16");
  EXPECT_STREQ(cgi_progs[0].dlna_profile, "LPCM");
  // The built-in converter has no priority, so code that reads this field must be ready for null.
  EXPECT_EQ(cgi_progs[0].priority, nullptr);
  // By name a-audio.desc would come first; the scaler is moved ahead of it, right behind the
  // built-in entry.
  EXPECT_STREQ(cgi_progs[1].desc_name, "z-jpeg-scale.desc");
  EXPECT_STREQ(cgi_progs[2].desc_name, "a-audio.desc");
  EXPECT_EQ(text_or_none(g_common_tr_string), "MP3,JPEG_TN");
  EXPECT_EQ(std::string(g_bg_transcoding_group), "photo=JPEG_TN");
  upnp_varnel_release();
  EXPECT_EQ(g_installedCGIPROGS, 0);
  upnp_ini_file_release();
  upnp_log_exit();
}

// The shipped profile file and descriptors load as they stand.
TEST(VarnelInit, ShippedFilesLoad) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string prog = dir.file("prog");
  mkdir(prog.c_str(), 0755);
  // The links rebuild the installed layout, with cgi-bin beside resources, although the source
  // tree keeps cgi-bin inside the resource folder.
  ASSERT_EQ(symlink(ZM_RESOURCE_DIR, (prog + "/resources").c_str()), 0);
  ASSERT_EQ(symlink(ZM_RESOURCE_DIR "/cgi-bin", (prog + "/cgi-bin").c_str()), 0);
  std::vector<std::string> args = {prog + "/zavrelmediaserver", "-appdata", dir.file("data")};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ASSERT_EQ(upnp_log_init(dir.file("log.txt").c_str()), 1);
  upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
  upnp_varnel_init();
  for (const char *name : {"JPEG_TN", "JPEG_SM", "JPEG_MED", "JPEG_LRG", "LPCM", "MP3", "MPEG_PS_PAL", "FLV", "WMA9",
                           "WMV9_HIGH"})
    EXPECT_NE(upnp_varnel_get_target_by_name(name), nullptr) << name;
  EXPECT_EQ(std::string(g_bg_transcoding_group), "photo=JPEG_TN,JPEG_SM+music=MP3+video=MPEG_PS_PAL");
  std::vector<std::string> names;
  for (int32_t i = 0; i < g_installedCGIPROGS; ++i) names.push_back(cgi_progs[i].desc_name);
  // Guards the two index reads below. The exact number is left open, because descriptors whose
  // program is not found are dropped and that depends on the machine.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "internal.desc");
  EXPECT_EQ(names[1], "jpeg-scale.desc");
  // Debian's ffmpeg and convert are found through the location files.
  if (zm_test::executable("/usr/bin/ffmpeg")) {
    // Only the presence of a converter is checked, not its index, which shifts with the programs
    // installed.
    EXPECT_NE(http_cgi_find_default_dest("audio/x-flac", "audio/mpeg"), -1);
    EXPECT_NE(http_cgi_find_default_dest("video/mp4", "video/mpeg"), -1);
    EXPECT_NE(http_cgi_find_default_dest("video/mp4", "video/flv"), -1);
    EXPECT_NE(http_cgi_find_default_dest("audio/x-wav", "audio/x-ms-wma"), -1);
  }
  // No Debian program writes WMV9, so nothing claims it.
  EXPECT_EQ(http_cgi_find_default_dest("video/mp4", "video/x-ms-wmv"), -1);
  upnp_varnel_release();
  upnp_ini_file_release();
  upnp_log_exit();
}

}  // namespace
