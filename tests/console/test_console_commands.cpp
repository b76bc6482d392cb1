// Requests of the line protocol run without a running library: which
// frames answer them, and the names a playlist request may use.

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>

#include "console_commands.h"
#include "console_state.h"
#include "np_message.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

std::mutex g_written_lock;
std::string g_written;

int connected() noexcept { return 1; }
int record(const char *text, size_t length) noexcept {
  std::lock_guard<std::mutex> guard(g_written_lock);
  g_written.append(text, length);
  return 0;
}

class ConsoleRequests : public testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    ASSERT_EQ(console_state_init(), 0);
    np_writer_hooks hooks = {connected, record};
    np_writer_install(&hooks);
  }
  void TearDown() override {
    np_writer_install(nullptr);
    console_state_release();
  }
  static std::string run(const std::string &frame) {
    {
      std::lock_guard<std::mutex> guard(g_written_lock);
      g_written.clear();
    }
    parse_socket_buffer(frame.c_str());
    std::lock_guard<std::mutex> guard(g_written_lock);
    return g_written;
  }
};

// The library these rows start knows no device, so every call that needs
// one fails and these rows show the answer rules of the request table and
// the checks made before any device is asked; the lists, empty, are
// answered as lists.
TEST_F(ConsoleRequests, AnswersByTheRequestTable) {
  const struct {
    const char *request;
    const char *answer;
    int line;
  } cases[] = {
      // The list of servers is its own answer.
      {"^^^ui list server 0$$$", "^^^main list server 0$$$", __LINE__},
      {"^^^ui select server 0$$$", "^^^ui result none 3 select|server|false$$$", __LINE__},
      {"^^^ui select renderer 1 -1$$$", "^^^ui result none 3 select|renderer|ok$$$", __LINE__},
      {"^^^ui foo bar 0$$$", "^^^ui result none 3 foo|bar|false$$$", __LINE__},
      // An option a known command does not have is passed over silently.
      {"^^^ui play fast 0$$$", "", __LINE__},
      {"^^^ui volume loud 0$$$", "", __LINE__},
      {"^^^ui list foo 0$$$", "", __LINE__},
      {"^^^ui select foo 1 0$$$", "", __LINE__},
      {"^^^ui browse foo 0$$$", "", __LINE__},
      {"^^^ui icon foo 0$$$", "", __LINE__},
      {"^^^ui playlist foo 0$$$", "", __LINE__},
      {"^^^ui search foo 0$$$", "", __LINE__},
      // Requests that do nothing and succeed: three playlist options, an
      // append of no entry, a volume that is no number, a renderer -1.
      {"^^^ui playlist delete 0$$$", "^^^ui result none 3 playlist|delete|ok$$$", __LINE__},
      {"^^^ui playlist nextitem 0$$$", "^^^ui result none 3 playlist|nextitem|ok$$$", __LINE__},
      {"^^^ui playlist current 0$$$", "^^^ui result none 3 playlist|current|ok$$$", __LINE__},
      {"^^^ui playlist append 0$$$", "^^^ui result none 3 playlist|append|ok$$$", __LINE__},
      {"^^^ui playlist append 1 x$$$", "^^^ui result none 3 playlist|append|ok$$$", __LINE__},
      {"^^^ui volume set 1 abc$$$", "^^^ui result none 3 volume|set|ok$$$", __LINE__},
      {"^^^ui volume set 0$$$", "^^^ui result none 3 volume|set|ok$$$", __LINE__},
      // No device is known: the lists are empty.
      {"^^^ui list renderer 0$$$", "^^^ui list renderer 0$$$", __LINE__},
      {"^^^ui icon server 0$$$", "^^^ui icon server 0$$$", __LINE__},
      {"^^^ui icon renderer 0$$$", "^^^ui icon renderer 0$$$", __LINE__},
      // Every request that needs a renderer or a server fails without one;
      // none reports a success it did not have.
      {"^^^ui select renderer 1 -abc$$$", "^^^ui result none 3 select|renderer|false$$$", __LINE__},
      {"^^^ui select renderer 1 0$$$", "^^^ui result none 3 select|renderer|false$$$", __LINE__},
      {"^^^ui select server 1 0$$$", "^^^ui result none 3 select|server|false$$$", __LINE__},
      {"^^^ui list object 0$$$", "^^^ui list object 0$$$", __LINE__},
      // A browse into an entry that is not there lists the level it stands
      // on: the servers, none.
      {"^^^ui browse none 1 0$$$", "^^^ui list object 0$$$", __LINE__},
      {"^^^ui browse up 0$$$", "^^^ui result none 3 browse|up|false$$$", __LINE__},
      {"^^^ui browse home 0$$$", "^^^ui result none 3 browse|home|false$$$", __LINE__},
      {"^^^ui search none 1 x$$$", "^^^ui result none 3 search|none|false$$$", __LINE__},
      {"^^^ui playlist list 0$$$", "^^^ui result none 3 playlist|list|false$$$", __LINE__},
      {"^^^ui playlist clear 0$$$", "^^^ui result none 3 playlist|clear|false$$$", __LINE__},
      {"^^^ui playlist append 1 0$$$", "^^^ui result none 3 playlist|append|false$$$", __LINE__},
      {"^^^ui play normal 0$$$", "^^^ui result none 3 play|normal|false$$$", __LINE__},
      {"^^^ui play shuffle 0$$$", "^^^ui result none 3 play|shuffle|false$$$", __LINE__},
      {"^^^ui play delete 0$$$", "^^^ui result none 3 play|delete|false$$$", __LINE__},
      {"^^^ui play repeat-list 0$$$", "^^^ui result none 3 play|repeat-list|false$$$", __LINE__},
      {"^^^ui play repeat-one 0$$$", "^^^ui result none 3 play|repeat-one|false$$$", __LINE__},
      {"^^^ui play next 0$$$", "^^^ui result none 3 play|next|false$$$", __LINE__},
      {"^^^ui play previous 0$$$", "^^^ui result none 3 play|previous|false$$$", __LINE__},
      {"^^^ui stop x 0$$$", "^^^ui result none 3 stop|x|false$$$", __LINE__},
      {"^^^ui pause x 0$$$", "^^^ui result none 3 pause|x|false$$$", __LINE__},
      {"^^^ui resume x 0$$$", "^^^ui result none 3 resume|x|false$$$", __LINE__},
      {"^^^ui volume get 0$$$", "^^^ui result none 3 volume|get|false$$$", __LINE__},
      {"^^^ui volume set 1 30$$$", "^^^ui result none 3 volume|set|false$$$", __LINE__},
      {"^^^ui volume mute 0$$$", "^^^ui result none 3 volume|mute|false$$$", __LINE__},
      {"^^^ui volume unmute 0$$$", "^^^ui result none 3 volume|unmute|false$$$", __LINE__},
      // Playlist files only inside the working directory.
      {"^^^ui playlist save 1 ../x.wpl$$$", "^^^ui result none 3 playlist|save|false$$$", __LINE__},
      {"^^^ui playlist save 1 /abs.wpl$$$", "^^^ui result none 3 playlist|save|false$$$", __LINE__},
      {"^^^ui playlist save 0$$$", "^^^ui result none 3 playlist|save|false$$$", __LINE__},
      {"^^^ui playlist load 1 none.wpl$$$", "^^^ui result none 3 playlist|load|false$$$", __LINE__},
      {"^^^ui playlist load 1 /etc/passwd$$$", "^^^ui result none 3 playlist|load|false$$$", __LINE__},
      // A frame that does not parse: its readable words name the answer.
      {"^^^ui list$$$", "^^^ui result none 3 list|none|false$$$", __LINE__},
      {"^^^ui list server 2 a$$$", "^^^ui result none 3 list|server|false$$$", __LINE__},
      {"^^^$$$", "^^^none result none 3 none|none|false$$$", __LINE__},
      // Words end at every blank the parser knows, form feed included.
      {"^^^u\fx sel ct 0$$$", "^^^u result none 3 x|sel|false$$$", __LINE__},
  };
  for (const auto &c : cases) EXPECT_EQ(run(c.request), c.answer) << c.line << ": " << c.request;
}

TEST_F(ConsoleRequests, OverlongFrameIsAnsweredFromItsFirstWords) {
  const std::string head = "^^^ui playlist append 1 " + std::string(NP_OVERFLOW_HEAD, '7');
  {
    std::lock_guard<std::mutex> guard(g_written_lock);
    g_written.clear();
  }
  console_send_failure_for_text(head.substr(0, NP_OVERFLOW_HEAD).c_str());
  EXPECT_EQ(g_written, "^^^ui result none 3 playlist|append|false$$$");
  g_written.clear();
  console_send_failure_for_text(("^^^" + std::string(200, 'o') + " x y").c_str());
  EXPECT_EQ(g_written, "^^^none result none 3 x|y|false$$$");
}

TEST(ConsolePlaylistPath, OnlyNamesInsideTheWorkingDirectory) {
  zm_test::ScratchDir dir;
  zm_test::ScratchDir outside;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  zm_test::write_file(dir.file("q.wpl"), "x");
  zm_test::write_file(outside.file("o.wpl"), "x");
  ASSERT_EQ(symlink(outside.path().c_str(), dir.file("out").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("o.wpl").c_str(), dir.file("link.wpl").c_str()), 0);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string root = real;
  const struct {
    const char *name;
    bool must_exist;
    std::string path;  // empty: refused
    int line;
  } cases[] = {
      {"q.wpl", true, root + "/q.wpl", __LINE__},
      {"q.wpl", false, root + "/q.wpl", __LINE__},
      {"new.wpl", false, root + "/new.wpl", __LINE__},
      {"new.wpl", true, "", __LINE__},
      {"sub/new.wpl", false, root + "/sub/new.wpl", __LINE__},
      {"sub/../q.wpl", true, root + "/q.wpl", __LINE__},
      {"../x.wpl", false, "", __LINE__},
      {"sub/../../x.wpl", false, "", __LINE__},
      {"/etc/passwd", true, "", __LINE__},
      {"/tmp/x.wpl", false, "", __LINE__},
      {"out/o.wpl", true, "", __LINE__},
      {"out/new.wpl", false, "", __LINE__},
      {"link.wpl", true, "", __LINE__},
      {"missing/new.wpl", false, "", __LINE__},
      {".", false, "", __LINE__},
      {"sub/..", false, "", __LINE__},
      {"", false, "", __LINE__},
  };
  for (const auto &c : cases) EXPECT_EQ(console_playlist_path(c.name, c.must_exist), c.path) << c.line;
  EXPECT_EQ(console_playlist_path(nullptr, false), "");
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
