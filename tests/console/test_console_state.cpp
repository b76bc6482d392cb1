// The console's state, device lists and the files its transfers write.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "console_commands.h"
#include "console_icons.h"
#include "console_state.h"
#include "console_transfer.h"
#include "np_message.h"
#include "w_socket.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

std::string take(char *text) {
  std::string copy = text ? text : "<none>";
  upnp_free_impl(text);
  return copy;
}

bool is_link(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Entries of a folder other than "." and "..".
int entries(const std::string &dir) {
  int n = 0;
  std::string out = zm_test::command_output({"ls", "-A", dir}, 4096, 30);
  for (char c : out) n += c == '\n';
  return n;
}

// Runs body with the working directory at dir.
template <typename Body>
void in_directory(const std::string &dir, Body body) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(chdir(old), 0);
}

TEST(ConsoleTransfer, NetworkTextsBecomeOneFileName) {
  const struct {
    const char *text;
    const char *name;
    int line;
  } cases[] = {
      {"song.mp3", "song.mp3", __LINE__},
      {"a/b", "a_b", __LINE__},
      {"../../etc/passwd", ".._.._etc_passwd", __LINE__},
      {"/abs", "_abs", __LINE__},
      {"x\ny\rz\tq\x7f", "x_y_z_q_", __LINE__},
      {"", "_", __LINE__},
      {".", "_", __LINE__},
      {"..", "_", __LINE__},
      {"...", "...", __LINE__},
      {"uuid:1234-ab", "uuid:1234-ab", __LINE__},
  };
  for (const auto &c : cases) EXPECT_EQ(take(console_safe_file_name(c.text)), c.name) << c.line;
  EXPECT_EQ(console_safe_file_name(nullptr), nullptr);
}

TEST(ConsoleTransfer, WritesBesideAndRenamesOverWithoutFollowingLinks) {
  zm_test::ScratchDir dir;
  const std::string victim = dir.file("victim.txt");
  const std::string target = dir.file("icon.png");
  zm_test::write_file(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);

  console_transfer *transfer = console_transfer_create(target.c_str());
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(console_transfer_write(transfer, "abc", 3), 0);
  EXPECT_EQ(console_transfer_write(transfer, "de", 2), 0);
  EXPECT_EQ(transfer->size, 5);
  // Until the end the old name still shows the old file.
  EXPECT_TRUE(is_link(target));
  EXPECT_EQ(console_transfer_finish(transfer), 0);
  EXPECT_FALSE(is_link(target));
  EXPECT_EQ(zm_test::read_file(target), "abcde");
  EXPECT_EQ(zm_test::read_file(victim), "keep me");
  EXPECT_EQ(entries(dir.path()), 2);

  // An aborted transfer leaves the old file whole and no temporary file.
  transfer = console_transfer_create(target.c_str());
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(console_transfer_write(transfer, "xyz", 3), 0);
  console_transfer_abort(transfer);
  EXPECT_EQ(zm_test::read_file(target), "abcde");
  EXPECT_EQ(entries(dir.path()), 2);

  // Data that cannot be forced to the disk is not renamed into place: the
  // transfer's descriptor is swapped for a pipe, which refuses fsync.
  transfer = console_transfer_create(target.c_str());
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(console_transfer_write(transfer, "lost", 4), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_GE(dup2(pipe_ends[1], transfer->file->fd), 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_EQ(console_transfer_finish(transfer), -1);
  EXPECT_EQ(zm_test::read_file(target), "abcde");
  EXPECT_EQ(entries(dir.path()), 2);

  // A folder that does not exist gives no record.
  EXPECT_EQ(console_transfer_create(dir.file("none/x").c_str()), nullptr);
  EXPECT_EQ(console_transfer_create(""), nullptr);
  EXPECT_EQ(console_transfer_finish(nullptr), -1);
  console_transfer_abort(nullptr);
}

TEST(ConsoleTransfer, DownloadSinkNamesTheFileFromTheUrlAndSignalsItsEnd) {
  zm_test::ScratchDir dir;
  in_directory(dir.path(), [&] {
    void *slot = nullptr;
    EXPECT_EQ(downloadCallback(0, &slot, "http://127.0.0.1:1/media/a%0Ab.mp3", "12", 2), 1);
    EXPECT_EQ(g_is_download_callback_finished.load(), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(downloadCallback(0, &slot, "http://127.0.0.1:1/media/a%0Ab.mp3", "345", 3), 1);
    EXPECT_EQ(downloadCallback(0, &slot, "http://127.0.0.1:1/media/a%0Ab.mp3", nullptr, 0), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(g_is_download_callback_finished.load(), 1);
  });
  EXPECT_EQ(zm_test::read_file(dir.file("a_b.mp3")), "12345");
  EXPECT_EQ(entries(dir.path()), 1);

  // An icon request puts its own file in the slot; the URL is not used.
  const std::string icon = dir.file("server-icon-0.png");
  void *slot = console_transfer_create(icon.c_str());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(downloadCallback(0, &slot, "0", "PNG", 3), 1);
  EXPECT_EQ(downloadCallback(0, &slot, "0", nullptr, 0), 0);
  EXPECT_EQ(zm_test::read_file(icon), "PNG");
  // Without a slot or a file name nothing is written.
  EXPECT_EQ(downloadCallback(0, nullptr, "http://h/x", "1", 1), 0);
  slot = nullptr;
  EXPECT_EQ(downloadCallback(0, &slot, nullptr, "1", 1), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(downloadCallback(0, &slot, nullptr, nullptr, 0), 0);
}

// Reads path through an import or upload reader to its end, then checks
// the calls without a file and the stop.
template <typename Reader>
void check_reader(Reader reader, const std::string &path) {
  void *slot = upnp_file_open_read(path.c_str());
  ASSERT_NE(slot, nullptr);
  char buffer[8];
  uint32_t length = 99;
  std::string read;
  int calls = 0;
  while (calls < 10 && reader(0, &slot, sizeof buffer, buffer, &length) == 1) {
    read.append(buffer, length);
    ++calls;
  }
  EXPECT_EQ(read, "<smil></smil>");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(slot, nullptr);
  // Without a file: no data, and a stop without a file goes on.
  EXPECT_EQ(reader(0, &slot, sizeof buffer, buffer, &length), 0);
  EXPECT_EQ(reader(0, &slot, 0, nullptr, nullptr), 1);
  // A stop closes the file.
  slot = upnp_file_open_read(path.c_str());
  EXPECT_EQ(reader(0, &slot, 0, nullptr, nullptr), 0);
  EXPECT_EQ(slot, nullptr);
}

TEST(ConsoleTransfer, ExportWritesThePlaylistAndImportReadsItBack) {
  zm_test::ScratchDir dir;
  const std::string path = dir.file("q.wpl");
  zm_test::write_file(path, "old playlist");
  void *slot = console_transfer_create(path.c_str());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(export_callback(0, &slot, "<QueueID>1</QueueID>", "<smil>", 6), 1);
  EXPECT_EQ(zm_test::read_file(path), "old playlist");
  EXPECT_EQ(export_callback(0, &slot, nullptr, "</smil>", 7), 1);
  EXPECT_EQ(export_callback(0, &slot, nullptr, nullptr, 0), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(zm_test::read_file(path), "<smil></smil>");
  // No file: the export goes on without writing.
  EXPECT_EQ(export_callback(0, &slot, nullptr, "x", 1), 1);

  check_reader(import_callback, path);
  check_reader(upload_callback, path);
}

TEST(ConsoleState, InitialValuesAndDeviceLists) {
  ASSERT_EQ(console_state_init(), 0);
  const console_state &state = g_console_state;
  EXPECT_EQ(state.output_size, 32768);
  EXPECT_NE(state.output_buffer, nullptr);
  EXPECT_NE(state.console_lock, nullptr);
  EXPECT_EQ(state.renderer_list_context, 0x10000u);
  EXPECT_EQ(state.event_renderer_context, 0x10000u);
  EXPECT_EQ(state.server_list_context, 0u);
  EXPECT_EQ(state.page_size, 1000);
  EXPECT_EQ(state.listing_verbosity, 5);
  EXPECT_EQ(g_is_download_callback_finished.load(), 1);
  EXPECT_EQ(g_is_download_icon_finished.load(), 1);

  console_pending_append("Added object %u to queue (in queue: %u)\n", 3u, 4u);
  console_pending_append("%s", "more\n");
  ASSERT_NE(state.pending_output, nullptr);
  EXPECT_STREQ(state.pending_output->data, "Added object 3 to queue (in queue: 4)\nmore\n");
  testing::internal::CaptureStdout();
  console_pending_flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Added object 3 to queue (in queue: 4)\nmore\n");
  EXPECT_EQ(state.pending_output, nullptr);

  // Nodes go to the list of their kind in the order of detection; a
  // device detected twice has two nodes and lookups take the first.
  const struct {
    int32_t kind;
    const char *name;
    const char *id;
  } devices[] = {{0, "One", "uuid:1"}, {1, "Kitchen", "uuid:r"}, {0, "Two", "uuid:2"}, {0, "One again", "uuid:1"}};
  for (const auto &d : devices) {
    dlna_device *node = dlna_device_new();
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->icon, "no-icon");
    node->kind = d.kind;
    node->name = upnp_strdup_impl(d.name);
    EXPECT_EQ(dlna_device_set_id(node, d.id), 1);
    EXPECT_EQ(dlna_device_append(node), 1);
  }
  EXPECT_EQ(dlna_device_append(nullptr), 0);
  ASSERT_NE(DLNA_SERVER_HEAD, nullptr);
  EXPECT_STREQ(DLNA_SERVER_HEAD->name, "One");
  EXPECT_STREQ(DLNA_SERVER_HEAD->next->name, "Two");
  EXPECT_STREQ(DLNA_RENDERER_HEAD->name, "Kitchen");
  dlna_device *two = DLNA_SERVER_HEAD->next;
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(dlna_device_set_icon(two, "/icons/server-icon-uuid_2.png"), 1);

  np_message *message = np_message_new();
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(np_message_set_owner(message, "main"), 1);
  ASSERT_EQ(np_message_set_command(message, "list"), 1);
  ASSERT_EQ(np_message_set_option(message, "server"), 1);
  EXPECT_EQ(dlna_device_add_to_message(0, "uuid:1", message), 1);
  EXPECT_EQ(dlna_device_add_to_message(0, "uuid:2", message), 1);
  EXPECT_EQ(dlna_device_add_to_message(0, "uuid:none", message), 0);
  EXPECT_STREQ(np_message_make_string(message),
               "^^^main list server 6 One|uuid:1|no-icon|Two|uuid:2|/icons/server-icon-uuid_2.png$$$");
  np_message_free(message);

  EXPECT_EQ(dlna_device_remove_id(0, "uuid:2"), 1);
  EXPECT_STREQ(DLNA_SERVER_HEAD->next->name, "One again");

  console_state_release();
  EXPECT_EQ(state.output_size, 0);
  EXPECT_EQ(DLNA_SERVER_HEAD, nullptr);
  EXPECT_EQ(DLNA_RENDERER_HEAD, nullptr);
  console_state_release();
}

// The lists as the event callbacks keep them: one node per UDN, renamed
// in place (the icon stays) when the device comes back, dropped when it
// goes; the other kind's list is not touched.
TEST(ConsoleState, DeviceListsHoldOneNodePerUdn) {
  ASSERT_EQ(console_state_init(), 0);
  dlna_device *shelf = dlna_device_put(0, "Shelf", "uuid:s");
  ASSERT_NE(shelf, nullptr);
  EXPECT_EQ(dlna_device_set_icon(shelf, "/icons/s.png"), 1);
  ASSERT_NE(dlna_device_put(0, "Attic", "uuid:a"), nullptr);
  ASSERT_NE(dlna_device_put(1, "Shelf", "uuid:s"), nullptr);
  EXPECT_EQ(dlna_device_put(0, "Cellar", "uuid:s"), shelf);
  EXPECT_EQ(dlna_device_put(0, "x", nullptr), nullptr);
  const auto listed = [](int32_t kind) {
    std::string out;
    for (const dlna_device *n = kind ? DLNA_RENDERER_HEAD : DLNA_SERVER_HEAD; n; n = n->next)
      out += std::string(n->name) + "/" + n->id + "/" + n->icon + " ";
    return out;
  };
  EXPECT_EQ(listed(0), "Cellar/uuid:s//icons/s.png Attic/uuid:a/no-icon ");
  EXPECT_EQ(listed(1), "Shelf/uuid:s/no-icon ");
  EXPECT_EQ(dlna_device_remove_id(0, "uuid:s"), 1);
  EXPECT_EQ(dlna_device_remove_id(0, "uuid:s"), 0);
  EXPECT_EQ(dlna_device_remove_id(0, nullptr), 0);
  EXPECT_EQ(listed(0), "Attic/uuid:a/no-icon ");
  EXPECT_EQ(listed(1), "Shelf/uuid:s/no-icon ");
  console_state_release();
}

// How many of the oldest icon files go: each row lists sizes oldest first.
TEST(ConsoleIcons, ExcessDropsTheOldestBeyondEitherBound) {
  const struct {
    std::vector<int64_t> sizes;
    uint32_t max_files;
    int64_t max_bytes;
    uint32_t excess;
    int line;
  } cases[] = {
      {{}, 3, 100, 0, __LINE__},
      {{10, 10, 10}, 3, 100, 0, __LINE__},
      {{10, 10, 10, 10}, 3, 100, 1, __LINE__},
      {{40, 30, 30}, 3, 100, 0, __LINE__},
      {{60, 30, 20}, 3, 100, 1, __LINE__},
      // A small old file does not stay once a newer one no longer fits.
      {{5, 90, 96}, 3, 100, 2, __LINE__},
      {{101}, 3, 100, 1, __LINE__},
      {{50, 101}, 3, 100, 2, __LINE__},
      {{0, 0, 0, 0}, 3, 100, 1, __LINE__},
      {{-5, 100}, 3, 100, 0, __LINE__},
      // The shipped bounds: a hundred servers of 250 KB icons keep sixteen,
      // a hundred of 1 KB keep 64.
      {std::vector<int64_t>(100, 250000), CONSOLE_ICON_FILES_MAX, CONSOLE_ICON_BYTES_MAX, 84, __LINE__},
      {std::vector<int64_t>(100, 1000), CONSOLE_ICON_FILES_MAX, CONSOLE_ICON_BYTES_MAX, 36, __LINE__},
  };
  for (const auto &c : cases)
    EXPECT_EQ(console_icons_excess(c.sizes.data(), static_cast<uint32_t>(c.sizes.size()), c.max_files, c.max_bytes),
              c.excess)
        << c.line;
  EXPECT_EQ(console_icons_excess(nullptr, 4, 3, 100), 0u);
}

// The record deletes only the files it was given, as they were written:
// the oldest beyond the bound, one on request, the rest at the end; a node
// naming a deleted file shows "no-icon" again.
TEST(ConsoleIcons, DeletesOnlyTheFilesItWroteOldestFirst) {
  ASSERT_EQ(console_state_init(), 0);
  console_icons_clear();
  zm_test::ScratchDir dir;
  const auto written = [&](const std::string &name, const std::string &text, int32_t is_icon) {
    console_transfer *transfer = console_transfer_create(dir.file(name).c_str());
    if (!transfer) return false;
    transfer->is_icon = is_icon;
    return console_transfer_write(transfer, text.data(), static_cast<uint32_t>(text.size())) == 0 &&
           console_transfer_finish(transfer) == 0;
  };
  ASSERT_TRUE(written("server-icon-0.png", "first", 1));
  ASSERT_TRUE(written("download.mp3", "not an icon", 0));
  int64_t bytes = 0;
  EXPECT_EQ(console_icons_count(&bytes), 1u);
  EXPECT_EQ(bytes, 5);
  dlna_device *node = dlna_device_put(0, "Shelf", "uuid:s");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(dlna_device_set_icon(node, dir.file("server-icon-0.png").c_str()), 1);
  std::unique_ptr<char, upnp_mem_deleter> icon(dlna_device_icon_copy(0, "uuid:s"));
  EXPECT_EQ(std::string(icon ? icon.get() : ""), dir.file("server-icon-0.png"));

  // One file past the count bound: the oldest goes, its node forgets it.
  for (uint32_t i = 1; i <= CONSOLE_ICON_FILES_MAX; ++i) {
    const std::string path = dir.file("server-icon-" + std::to_string(i) + ".png");
    zm_test::write_file(path, "i");
    struct stat made;
    ASSERT_EQ(lstat(path.c_str(), &made), 0);
    console_icons_add(path.c_str(), &made);
  }
  EXPECT_EQ(console_icons_count(nullptr), CONSOLE_ICON_FILES_MAX);
  EXPECT_NE(access(dir.file("server-icon-0.png").c_str(), F_OK), 0);
  EXPECT_EQ(std::string(node->icon), "no-icon");
  EXPECT_EQ(dlna_device_icon_copy(0, "uuid:s"), nullptr);

  // A name that holds another file than the one written, or a link, is
  // forgotten but left alone, and the link is not followed.
  const std::string replaced = dir.file("server-icon-1.png"), linked = dir.file("server-icon-2.png");
  const std::string victim = dir.file("victim.txt");
  zm_test::write_file(victim, "keep me");
  zm_test::write_file(dir.file("other"), "another program's");
  ASSERT_EQ(rename(dir.file("other").c_str(), replaced.c_str()), 0);
  ASSERT_EQ(unlink(linked.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0);
  EXPECT_EQ(console_icons_remove(replaced.c_str()), 0);
  EXPECT_EQ(console_icons_remove(linked.c_str()), 0);
  EXPECT_EQ(zm_test::read_file(replaced), "another program's");
  EXPECT_TRUE(is_link(linked));
  EXPECT_EQ(zm_test::read_file(victim), "keep me");
  EXPECT_EQ(console_icons_remove(dir.file("server-icon-3.png").c_str()), 1);
  EXPECT_EQ(console_icons_remove(dir.file("server-icon-3.png").c_str()), 0);
  EXPECT_EQ(console_icons_remove(dir.file("download.mp3").c_str()), 0);
  EXPECT_EQ(console_icons_count(nullptr), CONSOLE_ICON_FILES_MAX - 3);

  // At the end only what was never recorded or no longer the console's
  // file stays.
  console_icons_clear();
  EXPECT_EQ(console_icons_count(nullptr), 0u);
  EXPECT_EQ(entries(dir.path()), 4);
  EXPECT_EQ(zm_test::read_file(dir.file("download.mp3")), "not an icon");
  console_state_release();
}

// A server's icon transfer may end long after the console stopped waiting
// for it: its file goes to the server while it is listed (the file it
// named before is deleted), and is deleted when the server has left; the
// server that leaves later takes its file along.
TEST(ConsoleIcons, AServersIconEndingLateGoesToItOrIsDeleted) {
  enum before { k_absent, k_no_icon, k_other_file, k_same_file };
  const struct {
    before state;
    bool kept;
    int line;
  } cases[] = {
      {k_no_icon, true, __LINE__},
      {k_other_file, true, __LINE__},
      {k_same_file, true, __LINE__},
      {k_absent, false, __LINE__},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(console_state_init(), 0);
    console_icons_clear();
    zm_test::ScratchDir dir;
    const std::string path = dir.file("server-icon-uuid:s.png"), other = dir.file("server-icon-uuid:s.jpeg");
    const auto written = [&](const std::string &name, const char *owner) {
      console_transfer *transfer = console_transfer_create(name.c_str());
      if (!transfer) return false;
      transfer->is_icon = 1;
      if (owner && console_transfer_set_owner(transfer, 0, owner) != 0) {
        console_transfer_abort(transfer);
        return false;
      }
      return console_transfer_write(transfer, "PNG", 3) == 0 && console_transfer_finish(transfer) == 0;
    };
    if (c.state != k_absent) {
      ASSERT_NE(dlna_device_put(0, "Shelf", "uuid:s"), nullptr);
    }
    if (c.state == k_other_file || c.state == k_same_file) {
      const std::string &earlier = c.state == k_other_file ? other : path;
      ASSERT_TRUE(written(earlier, nullptr));
      ASSERT_EQ(dlna_device_adopt_icon(0, "uuid:s", earlier.c_str(), nullptr), 1);
    }
    ASSERT_TRUE(written(path, "uuid:s"));
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.kept);
    EXPECT_EQ(take(dlna_device_icon_copy(0, "uuid:s")), c.kept ? path : "<none>");
    EXPECT_NE(access(other.c_str(), F_OK), 0);
    EXPECT_EQ(console_icons_count(nullptr), c.kept ? 1u : 0u);
    // The server leaves with the name of its file; deleting it empties
    // the folder.
    char *gone = dlna_device_take_id(0, "uuid:s");
    EXPECT_EQ(gone != nullptr, c.kept);
    if (gone) {
      EXPECT_EQ(console_icons_remove(gone), 1);
    }
    upnp_free_impl(gone);
    EXPECT_EQ(dlna_device_take_id(0, "uuid:s"), nullptr);
    EXPECT_EQ(entries(dir.path()), 0);
    console_state_release();
  }
}

std::atomic<int32_t> g_stop{0};
int32_t stop_check() { return g_stop.load(); }

int client_to(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return s;
  if (s >= 0) close(s);
  return -1;
}

TEST(ConsoleSocket, ListensOnLoopbackOnlyAndServesOneClient) {
  g_stop = 0;
  w_socket_set_stop_check(stop_check);
  w_socket *server = w_tcp_socket_new(1);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(w_socket_set_port(server, 0), 0);
  server->reuse_address = 1;
  ASSERT_EQ(w_socket_connect(server), 0);
  ASSERT_GT(server->bound_port, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(server->listen_fd, reinterpret_cast<sockaddr *>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  int reuse = 0;
  length = sizeof reuse;
  ASSERT_EQ(getsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
  EXPECT_NE(reuse, 0);
  // Nothing to write to before a client.
  EXPECT_EQ(w_socket_write(server, "x", 1), -1);

  const int client = client_to(server->bound_port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(w_socket_accept(server), 0);
  EXPECT_EQ(w_socket_write(server, "^^^main list server 0$$$", 24), 0);
  char buffer[64] = "";
  EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 24);
  ASSERT_EQ(send(client, "abc", 3, 0), 3);
  EXPECT_EQ(w_socket_read(server, buffer, sizeof buffer), 3);
  close(client);
  EXPECT_EQ(w_socket_read(server, buffer, sizeof buffer), 0);

  // Accept and read give up once the stop check turns.
  g_stop = 1;
  EXPECT_EQ(w_socket_accept(server), -1);
  g_stop = 0;
  const int second = client_to(server->bound_port);
  ASSERT_EQ(w_socket_accept(server), 0);
  g_stop = 1;
  EXPECT_EQ(w_socket_read(server, buffer, sizeof buffer), 0);
  close(second);
  w_socket_destroy(server);
  w_socket_destroy(nullptr);
  w_socket_set_stop_check(nullptr);
  g_stop = 0;
}

}  // namespace
