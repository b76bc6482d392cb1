// The media server program and its catalogue: the exit statuses of a start
// on a file that is no catalogue and of a -backupusermetadata run. Both end
// before any server is started, so they need no network namespace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "upnp_ini_file.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

const std::string k_server = std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver";

// Runs the server with args until it ends (at most 30 s); its exit status,
// or -1 when it had to be killed or died by a signal.
int run_server(const std::vector<std::string> &args, const std::string &out_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(k_server.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(k_server.c_str(), argv.data());
    _exit(127);
  }
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class MediaServerCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zm_test::under_emulation())
      GTEST_SKIP() << "the server program is started by exec, which user-mode emulation cannot follow";
    upnp_mem_init();
  }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> all = {"-appdata", dir_.file("data"), "-dbdir", dir_.path(), "stdout", "-v", "4"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  zm_test::ScratchDir dir_;
};

// A file that opens but is no catalogue ends the start with status 1 and
// is left exactly as it was.
TEST_F(MediaServerCatalogueTest, AFileThatIsNoCatalogueEndsTheStartWithStatus1) {
  std::string garbage = "not a catalogue, but maybe the user's only copy of one\n";
  while (garbage.size() < 8192) garbage += garbage;
  zm_test::write_file(dir_.file("zavrel.db"), garbage);
  EXPECT_EQ(run_server(args({}), dir_.file("out")), 1) << zm_test::read_file(dir_.file("out"));
  EXPECT_EQ(zm_test::read_file(dir_.file("zavrel.db")), garbage);
  EXPECT_FALSE(zm_test::exists(dir_.file("zavrel.db.bad1")));
  EXPECT_NE(zm_test::read_file(dir_.file("out")).find("[Error] dbx_init failed. This is fatal."), std::string::npos);
}

struct backup_case {
  int line;
  const char *target;  // below the scratch folder
  int status;
};

// -backupusermetadata writes the backup and ends with 0, or with 1 when the
// backup cannot be written.
TEST_F(MediaServerCatalogueTest, BackupRunEndsWithItsStatus) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, dir_.path().c_str());
  ASSERT_EQ(dbx_init(), 0);
  int32_t record = 0;
  ASSERT_EQ(upnp_database_item_add_empty("/media/music/a.mp3", &record), 0);
  db_object *item = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, "Kept", 1);
  item = db_object_add_prop(item, DB_PROP_QH_LOCATION, "1", 1);
  ASSERT_EQ(upnp_database_item_update_by_record2(record, item, nullptr), 0);
  db_object_release(item);
  dbx_close();

  const backup_case cases[] = {
      {__LINE__, "backup.import.items", 0},
      {__LINE__, "no/such/folder/backup.import.items", 1},
  };
  for (const backup_case &c : cases) {
    std::string target = dir_.file(c.target);
    std::string out = dir_.file("out");
    EXPECT_EQ(run_server(args({"-backupusermetadata", target}), out), c.status)
        << "line " << c.line << "\n" << zm_test::read_file(out);
    if (c.status == 0) {
      EXPECT_EQ(zm_test::read_file(target), ">>>>\nC00011\n14004Kept\n3C012/media/music/a.mp3\n");
    }
  }
}

}  // namespace
