#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "upnp_friendly_name.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "zm_test_util.h"

namespace {

struct name_case {
  int line;
  const char *setting;  // null: not given
  std::string expected;  // "{host}" stands for the host name
};

std::string with_host(std::string text, const std::string &host) {
  size_t at;
  while ((at = text.find("{host}")) != std::string::npos) text.replace(at, 6, host);
  return text;
}

// The friendly name defaults to the host name in brackets, takes the
// setting XML-escaped, and fills in the first %HOSTNAME% only.
TEST(FriendlyName, DefaultEscapingAndHostMarker) {
  upnp_mem_init();
  char host[256] = {};
  upnp_gethostname(host, sizeof host - 1);
  const name_case cases[] = {
      {__LINE__, nullptr, "[{host}] ZavrelMedia"},
      {__LINE__, "", "[{host}] ZavrelMedia"},
      {__LINE__, "Media on %HOSTNAME%", "Media on {host}"},
      {__LINE__, "A&B <x>", "A&amp;B &lt;x&gt;"},
      {__LINE__, "%HOSTNAME%/%HOSTNAME%", "{host}/%HOSTNAME%"},
  };
  for (const name_case &c : cases) {
    zm_test::ScratchDir dir;
    std::vector<std::string> args = {dir.file("zavrelmediaserver"), "-appdata", dir.file("data")};
    if (c.setting) {
      args.push_back("-friendlyname");
      args.push_back(c.setting);
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ASSERT_EQ(upnp_log_init(dir.file("log.txt").c_str()), 1);
    upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
    char name[256];
    mediaserver_get_friendly_name(name, sizeof name);
    EXPECT_EQ(std::string(name), with_host(c.expected, host)) << "line " << c.line;
    char tiny[6];
    mediaserver_get_friendly_name(tiny, sizeof tiny);
    EXPECT_LE(strlen(tiny), 5u) << "line " << c.line;  // cut to fit, always terminated
    upnp_ini_file_release();
    upnp_log_exit();
  }
}

}  // namespace
