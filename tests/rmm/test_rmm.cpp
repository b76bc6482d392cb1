// The removable-media monitor's steps: the mount table, the report paths,
// the classification against a fixture of block-device attributes, and the
// search for the server's port among the listening sockets of a process,
// and the program against a stand-in of the server in this process.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "rmm_monitor.h"
#include "zm_test_util.h"

namespace {

TEST(RmmMountTable, FieldsAndEscapes) {
  const std::string table =
      "/dev/sdb1 /media/usb vfat rw,relatime 0 0\n"
      "/dev/sdc1 /media/My\\040Disk ext4 rw 0 0\n"
      "\n"
      "   \n"
      "onlyone\n"
      "tmpfs\t/run tmpfs rw 0 0\n"
      "/dev/sdd1 /media/a\\134b\\011c ext4\n"
      "/dev/sde1 /media/cut\\000rest vfat\n"
      "/dev/sdf1 /media/short\\04 vfat";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/dev/sdb1", "/media/usb"},       {"/dev/sdc1", "/media/My Disk"}, {"tmpfs", "/run"},
      {"/dev/sdd1", "/media/a\\b\tc"}, {"/dev/sde1", "/media/cut"},     {"/dev/sdf1", "/media/short\\04"}};
  std::vector<rmm_mount> mounts = rmm_parse_mount_table(table.data(), table.size());
  ASSERT_EQ(mounts.size(), expected.size());
  for (size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(mounts[i].source, expected[i].first) << i;
    EXPECT_EQ(mounts[i].target, expected[i].second) << i;
  }
  EXPECT_TRUE(rmm_parse_mount_table(nullptr, 10).empty());
}

TEST(RmmReports, PathsAndStatuses) {
  struct Case {
    int line;
    const char *root, *type, *path;
  };
  const Case cases[] = {
      {__LINE__, "/media/usb", "flash", "/rpc/drive_added?path=/media/usb&mediatype=flash"},
      {__LINE__, "/media/My Disk", "harddrive", "/rpc/drive_added?path=/media/My%20Disk&mediatype=harddrive"},
      {__LINE__, "/media/a?b%c", "", "/rpc/drive_removed?path=/media/a%3Fb%25c"},
      {__LINE__, "/media/a&b", "flash", ""},
      {__LINE__, "/media/a\nb", "flash", ""},
      {__LINE__, "media", "flash", ""},
      {__LINE__, "", "", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(rmm_report_path(c.root, c.type), c.path) << "line " << c.line;

  EXPECT_EQ(rmm_answer_status("HTTP/1.1 500 Internal Server Error\r\n\r\n"), 500);
  EXPECT_EQ(rmm_answer_status("HTTP/1.0 200 OK\r\n\r\nok"), 200);
  EXPECT_EQ(rmm_answer_status("HTTP/1.1 2x0"), 0);
  EXPECT_EQ(rmm_answer_status("HTTP/1.1"), 0);
  EXPECT_EQ(rmm_answer_status("RTSP/1.0 200 OK"), 0);
  EXPECT_EQ(rmm_answer_status(""), 0);
}

// A system folder with a USB stick (sdb), a USB disk (sdc), an internal
// disk (sda) and a card reader disk without partitions (sdd).
class RmmSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    disk("devices/pci0/usb1/1-1/host0/block/sdb", "1", "sdb1");
    disk("devices/pci0/usb2/2-1/host1/block/sdc", "0", "sdc1");
    disk("devices/pci0/ata1/host2/block/sda", "0", "sda1");
    disk("devices/pci0/mmc0/block/sdd", "1", "");
    for (const char *name : {"media", "media/stick", "media/disk", "media/card", "boot"})
      mkdir(dir_.file(name).c_str(), 0755);
  }

  void disk(const std::string &path, const char *removable, const std::string &partition) {
    zm_test::run_command({"mkdir", "-p", dir_.file("sys/" + path), dir_.file("sys/class/block")});
    zm_test::write_file(dir_.file("sys/" + path + "/removable"), std::string(removable) + "\n");
    std::string name = path.substr(path.rfind('/') + 1);
    std::string node = path;
    if (!partition.empty()) {
      node = path + "/" + partition;
      mkdir(dir_.file("sys/" + node).c_str(), 0755);
      zm_test::write_file(dir_.file("sys/" + node + "/partition"), "1\n");
      name = partition;
    }
    symlink(("../../" + node).c_str(), dir_.file("sys/class/block/" + name).c_str());
  }

  zm_test::ScratchDir dir_{ZM_BINARY_DIR};
};

TEST_F(RmmSysfs, DisksAreClassifiedByTheirAttributes) {
  const std::string sys = dir_.file("sys");
  struct Case {
    int line;
    const char *source;
    rmm_kind kind;
  };
  const Case cases[] = {
      {__LINE__, "/dev/sdb1", RMM_FLASH},
      {__LINE__, "/dev/sdc1", RMM_HARDDRIVE},
      {__LINE__, "/dev/sda1", RMM_NOT_REMOVABLE},
      {__LINE__, "/dev/sdd", RMM_FLASH},
      {__LINE__, "/dev/sdz1", RMM_NOT_REMOVABLE},
      {__LINE__, "tmpfs", RMM_NOT_REMOVABLE},
      {__LINE__, "/dev/", RMM_NOT_REMOVABLE},
      {__LINE__, "/dev/..", RMM_NOT_REMOVABLE},
      {__LINE__, "server:/export", RMM_NOT_REMOVABLE},
  };
  for (const Case &c : cases) EXPECT_EQ(rmm_classify(sys, c.source), c.kind) << "line " << c.line;

  const std::string table = "/dev/sdb1 " + dir_.file("media/stick") + " vfat rw 0 0\n" +
                            "/dev/sda1 " + dir_.file("boot") + " ext4 rw 0 0\n" +
                            "/dev/sdc1 " + dir_.file("media/disk") + " ext4 rw 0 0\n" +
                            "/dev/sdc1 " + dir_.file("media/disk") + " ext4 rw 0 0\n" +
                            "/dev/sdd " + dir_.file("media/gone") + " vfat rw 0 0\n" +
                            "tmpfs " + dir_.file("media/card") + " tmpfs rw 0 0\n";
  std::vector<rmm_drive> drives = rmm_drives(rmm_parse_mount_table(table.data(), table.size()), sys);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].root, dir_.file("media/stick"));
  EXPECT_EQ(drives[0].type, "flash");
  EXPECT_EQ(drives[1].root, dir_.file("media/disk"));
  EXPECT_EQ(drives[1].type, "harddrive");
}

TEST(RmmServerPort, TheListeningSocketThatAnswersLikeTheServerIsChosen) {
  // This process listens twice on loopback: a stand-in that answers
  // something else first in port order or not, and one that answers the
  // drive table.
  zm_test::LoopbackListener other(zm_test::ListenerOptions{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
  zm_test::LoopbackListener server(
      zm_test::ListenerOptions{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n|\n"});
  std::vector<int> ports = rmm_listening_ports(getpid());
  EXPECT_NE(std::find(ports.begin(), ports.end(), other.port()), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), server.port()), ports.end());
  EXPECT_EQ(rmm_find_server_port(getpid()), server.port());
  EXPECT_EQ(rmm_http_get(zm_test::closed_loopback_port(), "/", 2000), "");
}

const char k_table_answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n|\n";

// The monitor program with a mount table that holds the USB stick; the
// stand-in server is the test's.
class RmmProgram : public RmmSysfs {
 protected:
  void SetUp() override {
    RmmSysfs::SetUp();
    zm_test::write_file(dir_.file("mounts"), "/dev/sdb1 " + dir_.file("media/stick") + " vfat rw 0 0\n");
    setenv("ZM_RMM_MOUNTS", dir_.file("mounts").c_str(), 1);
    setenv("ZM_RMM_SYSFS", dir_.file("sys").c_str(), 1);
  }

  void TearDown() override {
    if (monitor_ > 0) {
      kill(monitor_, SIGKILL);
      waitpid(monitor_, nullptr, 0);
    }
    unsetenv("ZM_RMM_MOUNTS");
    unsetenv("ZM_RMM_SYSFS");
  }

  void start() {
    monitor_ = zm_test::start_program(std::string(ZM_BINARY_DIR) + "/server/rmm", {}, dir_.file("out.txt"));
  }

  // The requests for command (drive_added, drive_removed) so far.
  static size_t asked(zm_test::LoopbackListener &server, const std::string &command) {
    size_t n = 0;
    for (const zm_test::RecordedRequest &request : server.requests())
      n += request.head.compare(0, 9 + command.size(), "GET /rpc/" + command) == 0;
    return n;
  }

  std::string output() { return "monitor output:\n" + zm_test::read_file(dir_.file("out.txt")); }

  pid_t monitor_ = 0;
};

TEST_F(RmmProgram, OutlivesTheServerThreadThatStartedIt) {
  zm_test::LoopbackListener server(zm_test::ListenerOptions{k_table_answer});
  // The server starts the monitor on the thread of a request, which ends
  // with its connection; here it ends once the monitor asked its first
  // question, which it does only after it asked for the signal of its
  // parent's end.
  std::thread request_thread([&] {
    start();
    server.wait_for(1, 10000 * zm_test::k_load_slack);
  });
  request_thread.join();
  ASSERT_GT(server.count(), 0u) << output();
  ASSERT_TRUE(zm_test::wait_until([&] { return asked(server, "drive_added") > 0; }, 10)) << output();
  // The stick goes: the monitor, still running, reports that.
  zm_test::write_file(dir_.file("mounts"), "");
  EXPECT_TRUE(zm_test::wait_until([&] { return asked(server, "drive_removed") > 0; }, 10)) << output();
}

TEST_F(RmmProgram, AReportWithoutAnAnswerIsSentAgainOneRefusedIsNot) {
  // The port's probe is answered; the first report is taken and left
  // unanswered, the second refused (as a drive the server knows already).
  zm_test::ListenerOptions options{k_table_answer};
  options.replies = {k_table_answer, "", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
  zm_test::LoopbackListener server(options);
  start();
  ASSERT_TRUE(zm_test::wait_until([&] { return asked(server, "drive_added") >= 2; }, 10)) << output();
  // A refused report that counted as undelivered would be sent again while
  // the stick is there, or, once it is gone, leave nothing to remove.
  zm_test::write_file(dir_.file("mounts"), "");
  ASSERT_TRUE(zm_test::wait_until([&] { return asked(server, "drive_removed") > 0; }, 10)) << output();
  EXPECT_EQ(asked(server, "drive_added"), 2u) << output();
}

}  // namespace
