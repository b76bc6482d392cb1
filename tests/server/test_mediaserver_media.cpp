// End-to-end tests of the media parsers through the running media server:
// files made by ffmpeg at test time lie in a shared folder below the build
// tree, the real scanner catalogues them, and a plain SOAP client reads them
// back through Browse over loopback; album art and time seek are fetched
// over HTTP like a player does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "http_server.h"
#include "mediaserver_test_support.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using Fields = std::map<std::string, std::string>;

const std::string k_ff = "/usr/bin/ffmpeg -v error -y ";

// What Browse says of the items with the given titles: title -> name ->
// value (see cds_media_dump.py); titles it did not find are missing. The
// requests carry agent as their User-Agent when it is given.
std::map<std::string, Fields> browse_items(const std::vector<std::string> &titles, std::string *raw,
                                           const std::string &agent = "") {
  std::vector<std::string> args = {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_media_dump.py", "9000"};
  if (!agent.empty()) args.insert(args.end(), {"-A", agent});
  args.insert(args.end(), titles.begin(), titles.end());
  *raw = zm_test::command_output(args, 1 << 20, 60);
  std::map<std::string, Fields> items;
  std::istringstream lines(*raw);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
    if (tab == std::string::npos || tab2 == std::string::npos) continue;
    items[line.substr(0, tab)][line.substr(tab + 1, tab2 - tab - 1)] = line.substr(tab2 + 1);
  }
  return items;
}

// One figure of ffprobe for a file ("format=duration", "stream=width").
std::string probe(const std::string &path, const std::string &entry) {
  std::string out = zm_test::command_output(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", entry, "-of", "default=nw=1:nk=1", path}, 4096, 30);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A duration in seconds as DIDL-Lite writes it: H:MM:SS.mmm.
std::string didl_duration(double seconds) {
  long ms = static_cast<long>(seconds * 1000 + 0.5);
  char text[32];
  snprintf(text, sizeof text, "%ld:%02ld:%02ld.%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

// The path of a URL of the server ("http://127.0.0.1:9000/disk/..." ->
// "/disk/...").
std::string url_path(const std::string &url) {
  size_t host = url.find("://");
  size_t slash = host == std::string::npos ? std::string::npos : url.find('/', host + 3);
  return slash == std::string::npos ? "" : url.substr(slash);
}

std::string get(const std::string &path, const std::string &extra_headers = "", int seconds = 5) {
  return zm_test::http_exchange(9000, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n" + extra_headers +
                                          "Connection: close\r\n\r\n",
                                seconds);
}

// A converter starts a program before the first byte: on a busy machine
// that alone may take longer than a plain file's answer.
constexpr int k_converter_seconds = 60;

// The body of an answer, its chunks joined when it came in chunks.
std::string body_of(const std::string &answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  std::string head = answer.substr(0, end + 2);
  for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string body = answer.substr(end + 4);
  return head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos ? zm_test::dechunk(body) : body;
}

// Where the last packet ffprobe reads of a file or URL ends, in seconds
// (-1 when it reads none): how much of the stream it got, also where no
// header tells a duration.
double played_seconds(const std::string &source, const std::string &agent = "") {
  std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
  if (!agent.empty()) argv.insert(argv.end(), {"-user_agent", agent});
  argv.insert(argv.end(), {"-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", source});
  std::istringstream lines(zm_test::command_output(argv, 1 << 22, 60));
  double end = -1;
  for (std::string line; std::getline(lines, line);) {
    double start = 0, length = 0;
    if (sscanf(line.c_str(), "%lf,%lf", &start, &length) == 2 && start + length > end) end = start + length;
  }
  return end;
}

bool has(const Fields &fields, const std::string &name, const std::string &text) {
  auto it = fields.find(name);
  return it != fields.end() && it->second.find(text) != std::string::npos;
}

std::string value(const Fields &fields, const std::string &name) {
  auto it = fields.find(name);
  return it == fields.end() ? "<none>" : it->second;
}

std::string describe(const Fields &fields) {
  std::string out;
  for (const auto &f : fields) out += "\n  " + f.first + " = " + f.second;
  return out;
}

// What a picture looks like, roughly: its format and its mean colour in
// tenths, by ImageMagick ("JPEG 10,0,0" for a red JPEG). The bytes are
// written to path first.
std::string look_of(const std::string &path, const std::string &bytes) {
  zm_test::write_file(path, bytes);
  std::string out = zm_test::command_output(
      {"/usr/bin/identify", "-format", "%m %[fx:round(10*mean.r)],%[fx:round(10*mean.g)],%[fx:round(10*mean.b)]",
       path},
      4096, 30);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The User-Agent texts that select each client profile of the shipped
// client table: its HH: and H2: lines.
std::vector<std::string> profile_agents() {
  std::vector<std::string> agents;
  std::istringstream lines(zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/clients.db"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("HH:", 0) == 0 || line.rfind("H2:", 0) == 0) agents.push_back(line.substr(3));
  return agents;
}

struct Made {
  const char *name;     // below the shared folder
  std::string command;  // the output path is appended
};

class MediaThroughBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zm_test::executable("/usr/bin/ffmpeg") || !zm_test::executable("/usr/bin/ffprobe") ||
        !zm_test::run_command({"python3", "-c", "import xml.etree.ElementTree"}, 20))
      GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing (scripts/deps.sh installs them)";
    share_ = media_.file("share");
    data_ = media_.file("data");
  }

  // Makes the files below the shared folder.
  void make(const std::vector<Made> &files) {
    for (const Made &m : files) {
      std::string path = share_ + "/" + m.name;
      upnp_file_create_path(path.substr(0, path.rfind('/')).c_str());
      ASSERT_TRUE(zm_test::make_media(m.command + " " + zm_test::shell_quote(path))) << m.name << ": " << m.command;
    }
  }

  // Runs the server on the shared folder (and the further folders of
  // more_shares) until its first scan is done and every file of catalogued
  // is in the catalogue (and every file of seekable has its time-seek
  // information), then body; stops it. Names are below the shared folder
  // unless they begin with '/'. The whole run is bounded by limit_seconds.
  void serve(const std::vector<std::string> &catalogued, const std::vector<std::string> &seekable,
             const std::function<void(zm_test::Checks &)> &body, const std::vector<std::string> &more_shares = {},
             int limit_seconds = 200) {
    std::string out = media_.file("out.txt"), db = data_ + "/db/zavrel.db";
    std::string share = share_, data = data_;
    std::string locations = "+A|" + share;
    for (const std::string &more : more_shares) locations += ",+A|" + more;
    auto outcome = zm_test::run_in_netns(
        [&]() -> std::string {
          zm_test::Checks checks;
          pid_t pid = zm_test::start_server_ahead(
              {"-appdata", data, "-contentdir", locations, "-nossdp", "stdout", "-v", "261"}, out);
          auto all_in = [&](const std::string &query, const std::vector<std::string> &names) {
            std::vector<std::string> stored = zm_test::catalogue_column(db, query);
            for (const std::string &n : names)
              if (std::find(stored.begin(), stored.end(), n[0] == '/' ? n : share + "/" + n) == stored.end())
                return false;
            return true;
          };
          bool ready = zm_test::wait_until(
              [&] {
                return zm_test::read_file(out).find("LOG_SCAN: done scanning " + share) != std::string::npos &&
                       all_in("SELECT filename FROM Item;", catalogued) &&
                       all_in("SELECT filename FROM SeekItem;", seekable);
              },
              60);
          checks.expect(ready, __LINE__,
                        "scan done, " + std::to_string(zm_test::stored_files(db).size()) + " files catalogued");
          server_pid_ = pid;
          if (ready) body(checks);
          kill(pid, SIGTERM);
          checks.expect(zm_test::wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
          return checks.result();
        },
        limit_seconds);
    if (outcome.skipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
  }

  zm_test::MediaDir media_;
  std::string share_, data_;
  // The running server, for a body that stops it itself (in the child that
  // runs serve's body).
  pid_t server_pid_ = 0;
};

struct ItemCase {
  int line;
  const char *title;
  std::vector<std::pair<std::string, std::string>> contains;  // name, text the value holds
  std::vector<std::string> absent;                             // text no value of "res@protocolInfo" holds
  const char *file;  // for the duration against ffprobe, or null
};

void check_items(zm_test::Checks &checks, const std::vector<ItemCase> &cases, const std::string &share,
                 std::map<std::string, Fields> *seen) {
  std::vector<std::string> titles;
  for (const ItemCase &c : cases) titles.push_back(c.title);
  std::string raw;
  *seen = browse_items(titles, &raw);
  for (const ItemCase &c : cases) {
    auto it = seen->find(c.title);
    checks.expect(it != seen->end(), c.line, std::string("Browse lists ") + c.title + "\n" + raw.substr(0, 2000));
    if (it == seen->end()) continue;
    const Fields &f = it->second;
    for (const auto &want : c.contains)
      checks.expect(has(f, want.first, want.second), c.line,
                    std::string(c.title) + ": " + want.first + " holds \"" + want.second + "\"" + describe(f));
    for (const std::string &text : c.absent)
      checks.expect(!has(f, "res@protocolInfo", text), c.line,
                    std::string(c.title) + ": protocolInfo without " + text + describe(f));
    if (c.file) {
      std::string probed = probe(share + "/" + c.file, "format=duration");
      checks.expect(value(f, "res@duration") == didl_duration(atof(probed.c_str())), c.line,
                    std::string(c.title) + ": duration " + value(f, "res@duration") + ", ffprobe " + probed);
    }
  }
}

// MP4 family: tags, DLNA profiles, MIME types, classes and resolutions of
// files ffmpeg wrote, as Browse shows them; cover art is delivered from
// inside the file when it is a JFIF JPEG, from the folder picture otherwise.
TEST_F(MediaThroughBrowseTest, Mp4FilesShowTheirTagsProfilesAndCoverArt) {
  if (!zm_test::executable("/usr/bin/convert") || !zm_test::executable("/usr/bin/exiftool"))
    GTEST_SKIP() << "/usr/bin/convert or exiftool is missing (scripts/deps.sh installs them)";
  const std::string tone = "-f lavfi -i sine=f=440:d=3:sample_rate=48000 -ac 2 -c:a aac -b:a 128k ";
  // Cover pictures: a JFIF JPEG, a PNG, an Exif-only JPEG (no JFIF
  // segment) and the folder pictures.
  std::string jfif = media_.file("cover.jpg"), png = media_.file("cover.png"), exif = media_.file("exif.jpg");
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 64x64 xc:red " + jfif));
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 64x64 xc:green " + png));
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 64x64 xc:blue " + exif));
  ASSERT_TRUE(zm_test::make_media("/usr/bin/exiftool -q -overwrite_original -JFIF:all= -EXIF:Artist=Cam " + exif));
  std::string exif_bytes = zm_test::read_file(exif);
  ASSERT_EQ(exif_bytes.substr(0, 4), std::string("\xFF\xD8\xFF\xE1", 4)) << "an Exif segment first, no JFIF";
  const std::string attach = " -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic ";
  make({
      {"Tagged/tagged.m4a", k_ff + tone +
                                "-metadata title='Tagged Song' -metadata artist='Some Artist' -metadata album='Some "
                                "Album' -metadata genre=Jazz -metadata date=2021-05-06 -metadata track=3"},
      {"Video/hd.mp4", k_ff + "-f lavfi -i testsrc=d=1:s=1920x1080:r=25 -f lavfi -i sine=d=1 -c:v libx264 "
                              "-profile:v high -level 4.0 -pix_fmt yuv420p -c:a aac -shortest"},
      {"Video/cif.mp4", k_ff + "-f lavfi -i testsrc=d=2:s=176x144:r=15 -f lavfi -i sine=d=2 -c:v libx264 "
                               "-profile:v baseline -level 1.2 -pix_fmt yuv420p -b:v 200k -maxrate 200k "
                               "-bufsize 200k -c:a aac -b:a 96k -shortest"},
      {"Video/silent.mp4", k_ff + "-f lavfi -i testsrc=d=1:s=176x144:r=15 -c:v libx264 -pix_fmt yuv420p"},
      {"Music/withvideo.m4a", k_ff + "-f lavfi -i testsrc=d=1:s=176x144:r=15 -f lavfi -i sine=d=1 -c:v libx264 "
                                     "-pix_fmt yuv420p -c:a aac -shortest"},
      {"Compilation/comp.m4a", k_ff + tone + "-metadata title='Comp Song' -metadata artist=Solo -metadata "
                                             "compilation=1 -metadata genre=Pop"},
      {"Music/nogenre.m4a", k_ff + tone + "-metadata title='No Genre'"},
      {"Video/frag.mp4", k_ff + "-f lavfi -i testsrc=d=2:s=320x240:r=25 -f lavfi -i sine=d=2 -c:v libx264 "
                                "-pix_fmt yuv420p -c:a aac -shortest -movflags frag_keyframe+empty_moov"},
      {"Video/faststart.mp4", k_ff + "-f lavfi -i testsrc=d=2:s=320x240:r=25 -f lavfi -i sine=d=2 -c:v libx264 "
                                     "-pix_fmt yuv420p -c:a aac -shortest -movflags +faststart"},
      {"Video/thirdgen.3gp", k_ff + "-f lavfi -i testsrc=d=1:s=176x144:r=15 -f lavfi -i sine=d=1 -c:v libx264 "
                                    "-pix_fmt yuv420p -c:a aac -shortest -metadata title='Third Gen' -metadata "
                                    "artist=Performer -metadata author=Writer -metadata comment='About it' "
                                    "-metadata date=2019"},
      {"CoverJpeg/jpegcover.m4a", k_ff + tone.substr(0, tone.find(" -ac")) + " -i " + jfif + attach},
      {"CoverPng/pngcover.m4a", k_ff + tone.substr(0, tone.find(" -ac")) + " -i " + png + attach},
      {"CoverExif/exifcover.m4a", k_ff + tone.substr(0, tone.find(" -ac")) + " -i " + exif + attach},
  });
  if (HasFatalFailure()) return;
  // The same content as a 3GPP file.
  zm_test::write_file(share_ + "/Video/cif3gp.3gp", zm_test::read_file(share_ + "/Video/cif.mp4"));
  std::string folder_jpeg = media_.file("folder.jpg");
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 80x80 xc:yellow " + folder_jpeg));
  std::string folder_bytes = zm_test::read_file(folder_jpeg);
  for (const char *folder : {"CoverPng", "CoverExif"}) media_.put(std::string("share/") + folder + "/folder.jpg", folder_bytes);

  const std::string audio_mp4 = "http-get:*:audio/mp4:", video_mp4 = "http-get:*:video/mp4:";
  const std::string track = "object.item.audioItem.musicTrack", movie = "object.item.videoItem.movie";
  const std::vector<ItemCase> cases = {
      {__LINE__,
       "Tagged Song",
       {{"upnp:artist", "Some Artist"},
        {"upnp:album", "Some Album"},
        {"upnp:genre", "Jazz"},
        {"dc:date", "2021-05-06"},
        {"upnp:originalTrackNumber", "3"},
        {"upnp:class", track},
        {"res@protocolInfo", audio_mp4},
        {"res@protocolInfo", "DLNA.ORG_PN=AAC_ISO;"},
        {"res@duration", "0:00:03"}},
       {},
       nullptr},
      {__LINE__,
       "hd",
       {{"upnp:class", movie},
        {"res@protocolInfo", video_mp4},
        {"res@protocolInfo", "DLNA.ORG_PN=AVC_MP4_HP_HD_AAC;"},
        {"res@resolution", "1920x1080"}},
       {},
       nullptr},
      {__LINE__,
       "cif",
       {{"upnp:class", movie},
        {"res@protocolInfo", video_mp4},
        {"res@protocolInfo", "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;"},
        {"res@resolution", "176x144"}},
       {},
       nullptr},
      {__LINE__,
       "cif3gp",
       {{"upnp:class", movie},
        {"res@protocolInfo", "http-get:*:video/3gpp:"},
        {"res@protocolInfo", "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;"}},
       {},
       nullptr},
      // Movie fragments and a movie box ahead of the media data.
      {__LINE__,
       "frag",
       {{"upnp:class", movie}, {"res@protocolInfo", video_mp4}, {"res@resolution", "320x240"}},
       {},
       nullptr},
      {__LINE__,
       "faststart",
       {{"upnp:class", movie},
        {"res@protocolInfo", video_mp4},
        {"res@resolution", "320x240"},
        {"res@duration", "0:00:02"}},
       {},
       nullptr},
      {__LINE__, "silent", {{"upnp:class", movie}, {"res@resolution", "176x144"}}, {"DLNA.ORG_PN"}, nullptr},
      {__LINE__, "withvideo", {{"upnp:class", track}}, {}, nullptr},
      {__LINE__, "Comp Song", {{"upnp:artist", "Various"}, {"upnp:genre", "Pop"}}, {}, nullptr},
      {__LINE__, "No Genre", {{"upnp:genre", "Unknown"}, {"upnp:class", track}}, {}, nullptr},
      // ffmpeg writes a 3GPP file's texts into the 3GPP user-data boxes.
      {__LINE__,
       "Third Gen",
       {{"upnp:artist", "Performer"},
        {"upnp:author", "Writer"},
        {"dc:description", "About it"},
        {"dc:date", "2019-01-01"},
        {"res@protocolInfo", "http-get:*:video/3gpp:"}},
       {},
       nullptr},
      {__LINE__, "jpegcover", {{"upnp:albumArtURI", "http://127.0.0.1:9000/"}}, {}, nullptr},
      {__LINE__, "pngcover", {{"upnp:albumArtURI", "http://127.0.0.1:9000/"}}, {}, nullptr},
      {__LINE__, "exifcover", {{"upnp:albumArtURI", "http://127.0.0.1:9000/"}}, {}, nullptr},
  };
  // The album art each cover item is delivered with.
  const struct {
    int line;
    const char *title;
    std::string picture;
  } art[] = {
      {__LINE__, "jpegcover", zm_test::read_file(jfif)},
      {__LINE__, "pngcover", folder_bytes},
      {__LINE__, "exifcover", folder_bytes},
  };
  std::vector<std::string> files = {"Tagged/tagged.m4a",       "Video/hd.mp4",          "Video/cif.mp4",
                                    "Video/cif3gp.3gp",        "Video/silent.mp4",      "Music/withvideo.m4a",
                                    "Compilation/comp.m4a",    "Music/nogenre.m4a",     "CoverJpeg/jpegcover.m4a", "Video/thirdgen.3gp",
                                    "Video/frag.mp4",          "Video/faststart.mp4",
                                    "CoverPng/pngcover.m4a",   "CoverExif/exifcover.m4a"};
  std::string share = share_;
  serve(files, {}, [&](zm_test::Checks &checks) {
    std::map<std::string, Fields> seen;
    check_items(checks, cases, share, &seen);
    // A DLNA client is given the art scaled into the thumbnail class: a
    // JPEG of the picture's colour (so of the right picture), not its bytes.
    for (const auto &a : art) {
      std::string uri = value(seen[a.title], "upnp:albumArtURI");
      std::string answer = get(url_path(uri), "", k_converter_seconds);
      std::string delivered = look_of(media_.file("art-delivered.jpg"), body_of(answer));
      std::string expected = look_of(media_.file("art-expected.jpg"), a.picture);
      checks.expect(answer.rfind("HTTP/1.1 200", 0) == 0 && uri.find("/cgi-bin/W160/H160/") != std::string::npos &&
                        delivered == expected && delivered.rfind("JPEG ", 0) == 0,
                    a.line,
                    std::string(a.title) + ": album art " + uri + " is " + delivered + ", the picture " + expected +
                        "; answers " + answer.substr(0, 200));
    }
  });
}

// Windows Media: tags, durations, DLNA profiles and classes through Browse,
// a file the video entry does not take, and DLNA time seek on the "/disk"
// URLs: by the index ffmpeg writes into a WMV, and by packet geometry for a
// WMA without one.
TEST_F(MediaThroughBrowseTest, WindowsMediaFilesShowTheirProfilesAndSeekByTime) {
  const std::string wma = k_ff + "-f lavfi -i sine=f=440:d=20:sample_rate=44100 -ac 2 -c:a wmav2 ";
  make({
      {"Wma/tagged.wma", wma + "-b:a 128k -metadata title='Windows Song' -metadata artist='Wm Artist' -metadata "
                               "album='Wm Album' -metadata genre=Blues -metadata track=7"},
      {"Wma/full.wma", wma + "-b:a 256k -metadata title='Full Rate'"},
      {"Wmv/clip.wmv", k_ff + "-f lavfi -i testsrc=d=10:s=640x480:r=30 -f lavfi -i sine=d=10:sample_rate=44100 "
                              "-ac 2 -c:v wmv2 -b:v 1500k -g 30 -c:a wmav2 -b:a 128k -shortest"},
      {"Wmv/voice.asf", k_ff + "-f lavfi -i sine=d=3:sample_rate=44100 -ac 2 -c:a wmav2 -b:a 128k -f asf"},
  });
  if (HasFatalFailure()) return;
  zm_test::write_file(share_ + "/Wmv/copy.pyv", zm_test::read_file(share_ + "/Wmv/clip.wmv"));
  const std::vector<ItemCase> cases = {
      {__LINE__,
       "Windows Song",
       {{"upnp:artist", "Wm Artist"},
        {"upnp:album", "Wm Album"},
        {"upnp:genre", "Blues"},
        {"upnp:originalTrackNumber", "7"},
        {"upnp:class", "object.item.audioItem.musicTrack"},
        {"res@protocolInfo", "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=11;"}},
       {},
       "Wma/tagged.wma"},
      {__LINE__, "Full Rate", {{"res@protocolInfo", "DLNA.ORG_PN=WMAFULL;"}}, {}, "Wma/full.wma"},
      {__LINE__,
       "clip",
       {{"upnp:class", "object.item.videoItem.movie"},
        {"res@protocolInfo", "DLNA.ORG_PN=WMVMED_BASE;"},
        {"res@resolution", "640x480"}},
       {},
       nullptr},
      {__LINE__,
       "voice",
       {{"upnp:class", "object.item.audioItem.musicTrack"}, {"res@protocolInfo", "DLNA.ORG_PN=WMABASE;"}},
       {},
       nullptr},
  };
  std::string share = share_, db = data_ + "/db/zavrel.db";
  serve({"Wma/tagged.wma", "Wma/full.wma", "Wmv/clip.wmv", "Wmv/voice.asf"}, {"Wmv/clip.wmv", "Wma/tagged.wma"},
        [&](zm_test::Checks &checks) {
          std::map<std::string, Fields> seen;
          check_items(checks, cases, share, &seen);
          std::vector<std::string> stored = zm_test::stored_files(db);
          checks.expect(std::find(stored.begin(), stored.end(), share + "/Wmv/copy.pyv") == stored.end(), __LINE__,
                        ".pyv not catalogued");

          // The byte a seek to second 5 starts at: the packet of the last
          // stored seek point at or before 5000 ms, or for a file without
          // points the packet the packet duration gives.
          auto start_of_second_5 = [&](const std::string &file, bool indexed) -> long long {
            std::string where = " FROM SeekItem WHERE filename = '" + share + "/" + file + "'";
            std::vector<std::string> geometry = zm_test::catalogue_column(
                db, "SELECT headerlength || ' ' || packetlength || ' ' || packetduration || ' ' || isvbr" + where);
            long long header = 0, length = 0, duration = 0, vbr = 0;
            if (geometry.size() != 1 ||
                sscanf(geometry[0].c_str(), "%lld %lld %lld %lld", &header, &length, &duration, &vbr) != 4)
              return -1;
            std::vector<std::string> all = zm_test::catalogue_column(
                db, "SELECT timeoffset || ':' || packet FROM SeekPoint WHERE seekitem_id = (SELECT seekitem_id" +
                        where + ")");
            std::string listed;
            for (const std::string &p : all) listed += " " + p;
            checks.expect(vbr == (indexed ? 1 : 0), __LINE__, file + ": seek points stored: " + geometry[0] + listed);
            long long packet = duration > 0 ? 5000 / duration : -1;
            if (indexed) {
              std::vector<std::string> points = zm_test::catalogue_column(
                  db, "SELECT packet FROM SeekPoint WHERE timeoffset <= 5000 AND seekitem_id = (SELECT seekitem_id" +
                          where + ") ORDER BY timeoffset DESC LIMIT 1");
              packet = points.size() == 1 ? atoll(points[0].c_str()) : -1;
              checks.expect(packet >= 0, __LINE__, file + ": points" + listed);
            }
            return packet < 0 ? -1 : header + packet * length;
          };
          // Where ffprobe sees the packets of a stream: position -> time.
          auto packets = [&](const std::string &file, const char *stream) {
            std::map<long long, double> at;
            std::istringstream lines(zm_test::command_output(
                {"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pos,pts_time",
                 "-of", "csv=p=0", share + "/" + file},
                1 << 22, 30));
            for (std::string line; std::getline(lines, line);) {
              double t = 0;
              long long pos = 0;
              if (sscanf(line.c_str(), "%lf,%lld", &t, &pos) == 2 && at.find(pos) == at.end()) at[pos] = t;
            }
            return at;
          };
          const struct {
            int line;
            const char *title, *file, *stream;
            bool indexed;
          } seeks[] = {
              {__LINE__, "clip", "Wmv/clip.wmv", "v", true},
              {__LINE__, "Windows Song", "Wma/tagged.wma", "a", false},
          };
          for (const auto &s : seeks) {
            std::string path = url_path(value(seen[s.title], "res"));
            checks.expect(path.rfind("/disk/", 0) == 0, s.line, std::string(s.title) + ": res URL " + path);
            std::string answer = get(path, "TimeSeekRange.dlna.org: npt=5-\r\n");
            std::string head = answer.substr(0, answer.find("\r\n\r\n"));
            checks.expect(answer.rfind("HTTP/1.1 200", 0) == 0, s.line, std::string(s.title) + ": " + head);
            checks.expect(head.find("\r\nTimeSeekRange.dlna.org: npt=") != std::string::npos, s.line,
                          std::string(s.title) + ": TimeSeekRange line in " + head);
            long long start = start_of_second_5(s.file, s.indexed);
            std::string bytes = zm_test::read_file(share + "/" + s.file);
            checks.expect(start > 0 && body_of(answer) == bytes.substr(static_cast<size_t>(start)), s.line,
                          std::string(s.title) + ": body from byte " + std::to_string(start) + ", " +
                              std::to_string(body_of(answer).size()) + " bytes of " + std::to_string(bytes.size()));
            // ffprobe finds a packet of the stream starting there, at
            // about second 5.
            std::map<long long, double> at = packets(s.file, s.stream);
            auto found = at.find(start);
            checks.expect(found != at.end() && found->second > 3.9 && found->second <= 5.05, s.line,
                          std::string(s.title) + ": ffprobe's packet at byte " + std::to_string(start) + ": " +
                              (found == at.end() ? "none" : std::to_string(found->second)));
            std::string past = get(path, "TimeSeekRange.dlna.org: npt=100-\r\n");
            checks.expect(past.rfind("HTTP/1.1 416", 0) == 0, s.line,
                          std::string(s.title) + ": a start past the end answers " + past.substr(0, 60));
          }
        });
}

// Converted resources of the running server with the shipped converters: a
// FLAC track is also offered as MP3 and a large JPEG in the thumbnail size
// class; what their converter URLs deliver is what ffprobe and identify
// read. A copy still being made has no length yet: a client offered copies
// without DLNA markings (VLC's profile) that asks "bytes=0-" or "bytes=100-"
// gets the whole copy as it is made, with no length stated or made up and
// no ranges promised, and reads all of it; ffprobe reads all of one from its
// URL. A DLNA copy cut short by the server's stop lacks its last chunk, and
// the HTTP/1.1 client of the device stack tells it from a whole one. The
// copies VLC plays are made while the DLNA client's are, as players in one
// home would. A scaled copy asked larger than its picture (a JPEG_LRG box,
// twice its size, 8000x6000) through any client profile is the picture at
// its own size: one copy, in one cache file named after that size.
TEST_F(MediaThroughBrowseTest, ConvertedResourcesDeliverWhatTheyAnnounce) {
  if (!zm_test::executable("/usr/bin/convert") || !zm_test::executable("/usr/bin/identify") ||
      !zm_test::executable("/usr/bin/curl"))
    GTEST_SKIP() << "ImageMagick or curl is missing (scripts/deps.sh installs them)";
  make({
      {"Music/lossless.flac", k_ff + "-f lavfi -i sine=f=440:d=2:sample_rate=44100 -ac 2 -metadata "
                                     "title='Lossless Song' -c:a flac"},
      {"Music/from0.flac", k_ff + "-f lavfi -i sine=f=440:d=20:sample_rate=44100 -ac 2 -c:a flac"},
  });
  if (HasFatalFailure()) return;
  // Untagged copies of one 20 s track, each listed under its file name.
  const std::string tone = zm_test::read_file(share_ + "/Music/from0.flac");
  for (const char *name : {"from100", "probed", "stopped"})
    zm_test::write_file(share_ + "/Music/" + name + ".flac", tone);
  std::string picture = share_ + "/Photos/big.jpg";
  upnp_file_create_path((share_ + "/Photos").c_str());
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 1600x1200 gradient:red-blue " + picture));
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 640x480 gradient:green-white " + share_ + "/Photos/small.jpg"));
  std::string mp3 = media_.file("converted.mp3"), thumb = media_.file("converted.jpg");
  const std::string vlc = "VLC/3.0.18 LibVLC/3.0.18";
  const std::vector<std::string> files = {"Music/lossless.flac", "Music/from0.flac",   "Music/from100.flac",
                                          "Music/probed.flac",   "Music/stopped.flac", "Photos/big.jpg",
                                          "Photos/small.jpg"};
  serve(files, {}, [&](zm_test::Checks &checks) {
    // The converted resource of an item whose protocolInfo holds info and
    // whose URL runs through a converter.
    auto converted_in = [](const Fields &f, const std::string &info) {
      for (int n = 2; n < 20; ++n) {
        std::string name = "res" + std::to_string(n);
        if (f.find(name) == f.end()) break;
        if (has(f, name + "@protocolInfo", info) && has(f, name, "/cgi-bin/")) return value(f, name);
      }
      return std::string();
    };

    // VLC's side: the MP3 copies it is offered, each asked first (so still
    // being made), all at once: curl with a range, and ffprobe from the URL.
    struct play {
      int line;
      const char *title, *range;  // no range: ffprobe reads the URL itself
      std::string url, head;
      bool read = false;
      double seconds = -1;
    } plays[] = {
        {__LINE__, "from0", "bytes=0-", "", ""},
        {__LINE__, "from100", "bytes=100-", "", ""},
        {__LINE__, "probed", nullptr, "", ""},
    };
    std::map<std::string, Fields> offered;
    std::string offered_raw;
    std::thread vlc_side([&] {
      offered = browse_items({"from0", "from100", "probed"}, &offered_raw, vlc);
      std::vector<std::thread> players;
      for (play &p : plays) {
        p.url = converted_in(offered[p.title], "http-get:*:audio/mpeg:*");
        if (p.url.empty()) continue;
        players.emplace_back([&p, &vlc, this] {
          if (!p.range) {
            p.seconds = played_seconds(p.url, vlc);
            p.read = p.seconds > 0;
            return;
          }
          const std::string head = media_.file(std::string(p.title) + ".head");
          const std::string body = media_.file(std::string(p.title) + ".mp3");
          p.read = zm_test::run_command({"/usr/bin/curl", "-sS", "--max-time", "60", "-A", vlc, "-H",
                                         std::string("Range: ") + p.range, "-D", head, "-o", body, p.url},
                                        70);
          p.head = zm_test::read_file(head);
          p.seconds = played_seconds(body);
        });
      }
      for (std::thread &t : players) t.join();
    });

    std::string raw;
    std::map<std::string, Fields> seen = browse_items({"Lossless Song", "big", "small", "stopped"}, &raw);
    auto converted = [&](const std::string &title, const std::string &info) {
      return converted_in(seen[title], info);
    };

    // A DLNA copy that the server's stop will cut short is asked now, so
    // that it is made while the other checks run. Its client reads nothing
    // until the stop, and the namespace's send buffers hold far less than
    // the copy: the server is still sending it when it stops. The device
    // stack's own HTTP client reads the answer.
    std::string stopped = converted("stopped", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=1;");
    checks.expect(!stopped.empty(), __LINE__, "an MP3 resource of the FLAC track" + describe(seen["stopped"]));
    FILE *buffers = fopen("/proc/sys/net/ipv4/tcp_wmem", "w");
    bool bounded = buffers && fputs("4096 16384 65536\n", buffers) >= 0;
    if (buffers) bounded = fclose(buffers) == 0 && bounded;
    upnp_mem_init();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct timeval limit = {60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request =
        "GET " + url_path(stopped) + " HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUser-Agent: DLNADOC/1.50 check\r\n\r\n";
    const bool asked = bounded && !stopped.empty() &&
                       connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());

    std::string mp3_url = converted("Lossless Song", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=1;");
    checks.expect(!mp3_url.empty(), __LINE__, "an MP3 resource of the FLAC track" + describe(seen["Lossless Song"]));
    if (!mp3_url.empty()) {
      std::string answer = get(url_path(mp3_url), "", k_converter_seconds);
      checks.expect(answer.compare(0, 12, "HTTP/1.1 200") == 0, __LINE__, "MP3 answer: " + answer.substr(0, 200));
      zm_test::write_file(mp3, body_of(answer));
      std::string codec = probe(mp3, "stream=codec_name");
      checks.expect(codec == "mp3", __LINE__, "ffprobe reads " + codec);
    }
    std::string tn_url = converted("big", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1;");
    checks.expect(!tn_url.empty(), __LINE__, "a JPEG_TN resource of the picture" + describe(seen["big"]));
    if (!tn_url.empty()) {
      std::string answer = get(url_path(tn_url), "", k_converter_seconds);
      checks.expect(answer.compare(0, 12, "HTTP/1.1 200") == 0, __LINE__, "JPEG answer: " + answer.substr(0, 200));
      zm_test::write_file(thumb, body_of(answer));
      std::string identified =
          zm_test::command_output({"/usr/bin/identify", "-format", "%m %wx%h", thumb}, 4096, 30);
      checks.expect(identified == "JPEG 160x120", __LINE__, "identify: " + identified);
    }

    // Scaled copies of the 640x480 picture asked by hand.
    std::string small_url = converted("small", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1;");
    size_t photo = small_url.find("/photo/");
    checks.expect(photo != std::string::npos, __LINE__, "a JPEG_TN resource of 640x480" + describe(seen["small"]));
    const std::string tail = photo == std::string::npos ? "" : small_url.substr(photo);
    if (!tail.empty()) {
      auto fetch = [&](const std::string &path, const std::string &agent, std::string *body) {
        std::string answer = get(path, "User-Agent: " + agent + "\r\n", k_converter_seconds);
        size_t split = answer.find("\r\n\r\n");
        *body = split == std::string::npos ? "" : answer.substr(split + 4);
        if (answer.find("Transfer-Encoding: chunked") < split) *body = zm_test::dechunk(*body);
        return answer.compare(0, 12, "HTTP/1.1 200") == 0 || answer.compare(0, 12, "HTTP/1.0 200") == 0;
      };
      auto size_of = [&](const std::string &body) {
        zm_test::write_file(thumb, body);
        return zm_test::command_output({"/usr/bin/identify", "-format", "%m %wx%h", thumb}, 4096, 30);
      };
      const std::string lrg = "/Xjpeg-scale.desc/DLNA-PNJPEG_LRG-OP00-CI1-FLAGS00f00000";
      // Each copy is the picture asked: status 200 and the size identify reads.
      auto made = [&](int line, const std::string &path, const std::string &agent, const std::string &size,
                      std::string *body) {
        const bool ok = fetch(path, agent, body);
        const std::string identified = ok ? size_of(*body) : "no answer";
        checks.expect(identified == "JPEG " + size, line, agent + ": " + path + ": " + identified);
      };
      std::string own, smaller;
      made(__LINE__, "/cgi-bin/W4096/H4096" + lrg + tail, "DLNADOC/1.50", "640x480", &own);
      made(__LINE__, "/cgi-bin/W320/H200/Xjpeg-scale.desc/NON-DLNA" + tail, "Kodi/20", "267x200", &smaller);
      // Every profile gets that one copy at the picture's size, from the
      // cache, whichever of the two larger forms it asks.
      const std::vector<std::string> agents = profile_agents();
      checks.expect(agents.size() > 20, __LINE__, "client profiles: " + std::to_string(agents.size()));
      for (size_t i = 0; i < agents.size(); ++i) {
        const std::string path =
            i % 2 ? "/cgi-bin/W1280/H960/Xjpeg-scale.desc/NON-DLNA" + tail : "/cgi-bin/W8000/H6000" + lrg + tail;
        std::string body;
        const bool ok = fetch(path, agents[i], &body) && body == own;
        checks.expect(ok, __LINE__, agents[i] + ": " + path + " is the copy at 640x480: " + (ok ? "" : size_of(body)));
      }
      // One cache file for every box that holds the small picture.
      std::vector<std::string> cached;
      std::string cache = data_ + "/db/cache";
      for (upnp_find_handle *h = upnp_file_find_first_file(cache.c_str()); h; h = upnp_file_find_next_file(h))
        if (std::string(h->name).find("small.jpg(") != std::string::npos) cached.push_back(h->name);
      std::sort(cached.begin(), cached.end());
      std::string names;
      for (const std::string &n : cached) names += " " + n;
      checks.expect(cached.size() == 2 && cached[0].find("small.jpg(320x200).jpg") != std::string::npos &&
                        cached[1].find("small.jpg(640x480).jpg") != std::string::npos,
                    __LINE__, "cache files of 640x480:" + names);
    }

    vlc_side.join();
    for (const play &p : plays) {
      checks.expect(!p.url.empty(), p.line,
                    std::string(p.title) + ": an MP3 copy without DLNA markings" + describe(offered[p.title]));
      if (p.url.empty()) continue;
      const std::string &h = p.head;
      checks.expect(p.read, p.line, std::string(p.title) + ": read whole\n" + h);
      if (p.range) {
        checks.expect(h.rfind("HTTP/1.1 200", 0) == 0 &&
                          h.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos &&
                          h.find("Content-Length") == std::string::npos &&
                          h.find("Content-Range") == std::string::npos && h.find("Accept-Ranges") == std::string::npos,
                      p.line, std::string(p.title) + ": " + p.range + " answered without a length or ranges\n" + h);
      }
      checks.expect(std::abs(p.seconds - 20) <= 0.3, p.line,
                    std::string(p.title) + ": ffprobe reads " + std::to_string(p.seconds) + " s of 20");
    }

    // The stop cuts the DLNA copy asked before short.
    if (!bounded) {
      close(s);
      checks.skip("the send buffers of the test's network namespace cannot be bounded");
      return;
    }
    char head[1024] = "";
    const bool answered = asked && HTTP_get_header(s, head, sizeof head) > 0;
    checks.expect(answered && strstr(head, "HTTP/1.1 200") == head && HTTP_parse_header_chunked(head), __LINE__,
                  std::string("the copy goes out in chunks: ") + head);
    kill(server_pid_, SIGTERM);
    HTTP_body_status status = HTTP_BODY_OK;
    upnp_string *cut = answered ? HTTP_receive_body_checked(s, head, &status) : nullptr;
    checks.expect(!cut && status == HTTP_BODY_BAD, __LINE__,
                  "the cut copy is seen as cut, status " + std::to_string(status));
    upnp_string_free(cut);
    close(s);
  });
}

// Every resource Browse offers over a library in many formats opens in
// ffprobe and ffmpeg, which send "Range: bytes=0-" on their first request:
// the item's own file and each converted or scaled copy (MP3, WMA, LPCM,
// FLV, MPEG-PS, the JPEG sizes, scaled album art), for a DLNA client and
// for Kodi (whose profile has no DLNA, so its URLs carry no seek digits). A
// copy without byte seek answers the whole for "bytes=0-" and 406 for any
// other range, and never promises byte ranges (cds_res_open_check.py). The
// library holds one source of each kind of copy: every converter runs
// under nice, and on a loaded machine each conversion takes seconds (a first
// play that meets the server's converter time-out is asked again, as a
// player would).
TEST_F(MediaThroughBrowseTest, EveryResourceOpensInFfprobe) {
  if (!zm_test::executable("/usr/bin/convert") || !zm_test::executable("/usr/bin/sox"))
    GTEST_SKIP() << "ImageMagick or sox is missing (scripts/deps.sh installs them)";
  const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:d=1 ";
  std::string cover = media_.file("cover.jpg");
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 300x300 gradient:gold-navy " + zm_test::shell_quote(cover)));
  make({
      {"Audio/a-cover.mp3", k_ff + sine + "-i " + zm_test::shell_quote(cover) +
                                " -map 0 -map 1 -ac 2 -c:a libmp3lame -c:v mjpeg -id3v2_version 3 "
                                "-disposition:v attached_pic -metadata title=ACover"},
      {"Audio/a-ogg.ogg", k_ff + sine + "-ac 2 -c:a libvorbis -metadata title=AOgg"},
      {"Video/v-mp4.mp4", k_ff + "-f lavfi -i testsrc=size=176x144:rate=25:d=1 " + sine +
                              "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -c:a aac"},
      {"Photos/p-large.jpg", "/usr/bin/convert -size 1600x1200 gradient:red-blue"},
      {"Photos/p-png.png", "/usr/bin/convert -size 800x600 gradient:green-white"},
      {"Photos/p-gif.gif", "/usr/bin/convert -size 320x240 gradient:white-black"},
  });
  if (HasFatalFailure()) return;
  // sox writes the effect that follows its output name: a second of tone.
  ASSERT_TRUE(zm_test::make_media("/usr/bin/sox -n -r 44100 -c 2 -b 16 " +
                                  zm_test::shell_quote(share_ + "/Audio/a-wav.wav") + " synth 1 sine 440"));
  const std::vector<std::string> files = {"Audio/a-cover.mp3",  "Audio/a-ogg.ogg",  "Audio/a-wav.wav",
                                          "Video/v-mp4.mp4",    "Photos/p-large.jpg", "Photos/p-png.png",
                                          "Photos/p-gif.gif"};
  const std::vector<std::string> agents = {"DLNADOC/1.50 check",
                                           "Kodi/20.2 (X11; Linux x86_64) App_Bitness/64 Version/20.2"};
  serve(
      files, {},
      [&](zm_test::Checks &checks) {
        // The script's own bound is far beyond what the walk needs on an
        // idle machine (under a minute); it only keeps a hanging server from
        // holding the test.
        std::vector<std::string> command = {
            "python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_res_open_check.py", "9000", "600"};
        command.insert(command.end(), agents.begin(), agents.end());
        std::string report = zm_test::command_output(command, 1 << 20, 660);
        const bool ok = report.size() >= 3 && report.compare(report.size() - 3, 3, "OK\n") == 0;
        checks.expect(ok, __LINE__, "cds_res_open_check.py:\n" + report.substr(0, 6000));
        // Each walk met copies of every kind: the report has one line a
        // resource, "# agent | title protocolInfo URL".
        for (const std::string &agent : agents)
          for (const char *copy :
               {"audio/mpeg", "audio/x-ms-wma", "audio/L16", "video/flv", "video/mpeg", "image/jpeg"}) {
            bool met = false;
            std::istringstream lines(report);
            for (std::string line; std::getline(lines, line) && !met;)
              met = line.rfind("# " + agent + " | ", 0) == 0 && line.find("/cgi-bin/") != std::string::npos &&
                    line.find(std::string(":") + copy) != std::string::npos;
            checks.expect(met, __LINE__, agent + ": a copy as " + copy);
          }
      },
      {}, 720);
}

// The contentFeatures header a resource answers carries the fourth field
// of the protocolInfo Browse offered for it, byte for byte, for every client
// profile of the shipped client table (made known by the header text it is
// matched by) and every res of every kind of item: the own file, each
// converted copy, a picture's thumbnail copy and the album art inside it, a
// video with a subtitle beside it (whose subtitle file, offered without
// DLNA parameters, answers "*"). HEAD asks for every res, GET for the own
// files. An AVI (plain MPEG-4 or DivX) is offered to a plain DLNA client as
// "*", since AVI is no DLNA profile; a URL from before, which still names
// the AVI profile, is served with that header as well.
TEST_F(MediaThroughBrowseTest, ContentFeaturesAgreeWithTheOfferedProtocolInfo) {
  if (!zm_test::executable("/usr/bin/convert") || !zm_test::executable("/usr/bin/exiftool"))
    GTEST_SKIP() << "/usr/bin/convert or exiftool is missing (scripts/deps.sh installs them)";
  const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25 ";
  const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
  const struct {
    int line;
    const char *title, *file;
    std::string command;
    const char *mime;  // of the own file's protocolInfo for a plain DLNA client
    bool avi;
  } rows[] = {
      {__LINE__, "avimp4", "Video/avimp4.avi", k_ff + picture + sine + "-t 1 -c:v mpeg4 -c:a mp3", "video/x-msvideo",
       true},
      {__LINE__, "avidivx", "Video/avidivx.avi", k_ff + picture + sine + "-t 1 -c:v mpeg4 -vtag DX50 -c:a mp3",
       "video/x-msvideo", true},
      {__LINE__, "avcmp4", "Video/avcmp4.mp4",
       k_ff + picture + sine + "-t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -c:a aac", "video/mp4", false},
      {__LINE__, "mpegps", "Video/mpegps.mpg",
       k_ff + "-f lavfi -i testsrc=size=720x576:rate=25 " + sine + "-t 1 -target pal-dvd", "video/mpeg", false},
      {__LINE__, "song", "Audio/song.mp3", k_ff + sine + "-t 1 -c:a libmp3lame", "audio/mpeg", false},
      {__LINE__, "photo", "Photos/photo.jpg", "/usr/bin/convert -size 640x480 gradient:red-blue", "image/jpeg",
       false},
  };
  std::vector<Made> made;
  std::vector<std::string> files, titles;
  for (const auto &r : rows) {
    files.push_back(r.file);
    titles.push_back(r.title);
    made.push_back({r.file, r.command + (strstr(r.file, ".jpg") ? "" : " -metadata title=" + std::string(r.title))});
  }
  make(made);
  if (HasFatalFailure()) return;
  // The photo gets its title from its name and a thumbnail in its Exif
  // data; the MPEG-4 AVI a subtitle beside it.
  std::string thumb = media_.file("thumb.jpg"), photo = share_ + "/Photos/photo.jpg";
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 160x120 xc:green " + thumb));
  ASSERT_TRUE(zm_test::make_media("/usr/bin/exiftool -q -overwrite_original -EXIF:Make=Cam '-ThumbnailImage<=" +
                                  thumb + "' " + zm_test::shell_quote(photo)));
  zm_test::write_file(share_ + "/Video/avimp4.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  const std::vector<std::string> agents = profile_agents();
  ASSERT_GT(agents.size(), 20u) << "client profiles with a header text";
  // The plain DLNA client's walk finds the items: it lists every kind.
  const std::string plain = "DLNADOC/1.50";
  ASSERT_EQ(agents.front(), plain) << "the first header text of the client table";
  serve(files, {}, [&](zm_test::Checks &checks) {
    // The contentFeatures header of an answer to method with a request for
    // it, or "<none>"; the head of the answer goes to *head.
    auto features_of = [&](const std::string &method, const std::string &url, const std::string &agent,
                           std::string *head) {
      std::string answer = zm_test::http_exchange(
          9000,
          method + " " + url_path(url) + " HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUser-Agent: " + agent +
              "\r\ngetcontentFeatures.dlna.org: 1\r\nConnection: close\r\n\r\n",
          k_converter_seconds);
      *head = answer.substr(0, answer.find("\r\n\r\n") + 2);
      const std::string name = "\r\ncontentFeatures.dlna.org: ";
      size_t at = head->find(name);
      if (head->compare(0, 12, "HTTP/1.1 200") != 0 && head->compare(0, 12, "HTTP/1.0 200") != 0)
        return "<status " + head->substr(0, head->find("\r\n")) + ">";
      if (at == std::string::npos) return std::string("<none>");
      at += name.size();
      return head->substr(at, head->find("\r\n", at) - at);
    };
    // What each res is, by its URL.
    auto kind_of = [](const std::string &url) -> std::string {
      if (url.find("/albumart/") != std::string::npos) return "album art";
      if (url.find("/varnel/") != std::string::npos) return "background copy";
      if (url.find("/cgi-bin/") != std::string::npos)
        return url.find("JPEG_TN") != std::string::npos ? "thumbnail" : "converted";
      return "own file";
    };
    std::map<std::string, int> kinds, listed;
    int checked = 0, offered = 0, offered_wrong = 0, profiles_checked = 0;
    std::vector<std::string> disagreements;
    // One walk finds the items; each profile then reads them with
    // BrowseMetadata, its lines led by its header text.
    std::vector<std::string> command = {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_media_dump.py",
                                        "9000"};
    for (const std::string &agent : agents) command.insert(command.end(), {"-A", agent});
    command.insert(command.end(), titles.begin(), titles.end());
    const std::string dump = zm_test::command_output(command, 1 << 22, 300);
    std::map<std::string, std::map<std::string, Fields>> seen_by;
    std::map<std::string, std::string> raws;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1), tab3 = line.find('\t', tab2 + 1);
      if (tab == std::string::npos || tab2 == std::string::npos) continue;
      const std::string agent = line.substr(0, tab);
      if (raws[agent].size() < 2000) raws[agent] += line.substr(tab + 1) + "\n";
      if (tab3 == std::string::npos) continue;
      seen_by[agent][line.substr(tab + 1, tab2 - tab - 1)][line.substr(tab2 + 1, tab3 - tab2 - 1)] =
          line.substr(tab3 + 1);
    }
    for (const std::string &agent : agents) {
      const std::string &raw = raws[agent];
      const std::map<std::string, Fields> &seen = seen_by[agent];
      int before = checked;
      for (const auto &r : rows) {
        // Each item is checked with every profile that reads it by the id
        // the walk found (another view may give that id to another object);
        // the plain DLNA client reads all.
        auto it = seen.find(r.title);
        checks.expect(it != seen.end() || agent != plain, r.line,
                      agent + ": Browse lists " + r.title + "\n" + raw.substr(0, 2000));
        if (it == seen.end()) continue;
        ++listed[r.title];
        const Fields &f = it->second;
        if (agent == plain) {
          checks.expect(value(f, "res@protocolInfo").rfind(std::string("http-get:*:") + r.mime + ":", 0) == 0, r.line,
                        std::string(r.title) + ": own file as " + r.mime + describe(f));
          if (r.avi)
            checks.expect(value(f, "res@protocolInfo") == std::string("http-get:*:") + r.mime + ":*", r.line,
                          std::string(r.title) + ": AVI offered without DLNA parameters" + describe(f));
        }
        for (int n = 1; n <= 16; ++n) {
          const std::string res = n == 1 ? "res" : "res" + std::to_string(n);
          if (f.find(res) == f.end()) break;
          const std::string info = value(f, res + "@protocolInfo"), url = value(f, res);
          size_t third = info.find(':', info.find(':', info.find(':') + 1) + 1);
          const std::string fourth = third == std::string::npos ? "<no fourth field>" : info.substr(third + 1);
          const std::string kind = kind_of(url);
          ++kinds[kind];
          ++offered;
          const size_t wrong_before = disagreements.size();
          for (const char *method : {"HEAD", "GET"}) {
            if (strcmp(method, "GET") == 0 && kind != "own file") continue;
            std::string head;
            const std::string answered = features_of(method, url, agent, &head);
            ++checked;
            if (answered != fourth)
              disagreements.push_back(agent + " | " + r.title + " " + res + " (" + kind + ") " + method +
                                      ": offered " + fourth + ", answered " + answered + "\n    " + url);
          }
          if (disagreements.size() > wrong_before) ++offered_wrong;
          // The subtitle file beside the video (named alike on every res)
          // is offered without DLNA parameters.
          const std::string subtitle = value(f, res + "@subtitleFileUri");
          if (n == 1 && subtitle != "<none>") {
            ++kinds["subtitle"];
            std::string head;
            const std::string answered = features_of("GET", subtitle, agent, &head);
            ++checked;
            if (answered != "*")
              disagreements.push_back(agent + " | " + r.title + " subtitle: answered " + answered + "\n    " +
                                      subtitle + "\n" + head);
          }
        }
        if (!r.avi || agent != plain) continue;
        // A URL handed out before names the profile; it is served, and its
        // header agrees with what Browse offers now.
        std::string url = value(f, "res");
        size_t marker = url.find("/NON-DLNA-");
        checks.expect(marker != std::string::npos, r.line, std::string(r.title) + ": URL " + url);
        if (marker == std::string::npos) continue;
        url.replace(marker, strlen("/NON-DLNA"), "/DLNA-PNAVI");
        std::string head;
        const std::string answered = features_of("GET", url, agent, &head);
        checks.expect(answered == "*", r.line, std::string(r.title) + ": earlier URL " + url + " answered\n" + head);
      }
      if (checked > before) ++profiles_checked;
    }
    std::string met;
    for (const auto &k : kinds) met += " " + k.first + "=" + std::to_string(k.second);
    printf("contentFeatures against Browse: %d profiles, %zu items, %d res offered (%s), %d of them answered "
           "otherwise; %d answers checked, %zu disagree\n",
           profiles_checked, titles.size(), offered, met.c_str() + 1, offered_wrong, checked, disagreements.size());
    fflush(stdout);
    // Every kind of res was met, so that the table cannot shrink unseen.
    for (const char *kind : {"own file", "converted", "thumbnail", "album art", "subtitle"})
      checks.expect(kinds[kind] > 0, __LINE__, std::string("a res of the kind ") + kind + ":" + met);
    for (const auto &r : rows)
      checks.expect(listed[r.title] > 0, r.line, std::string(r.title) + " listed to no profile");
    checks.expect(profiles_checked == static_cast<int>(agents.size()), __LINE__,
                  std::to_string(profiles_checked) + " of " + std::to_string(agents.size()) + " profiles checked");
    std::string list;
    for (size_t i = 0; i < disagreements.size() && i < 40; ++i) list += "\n  " + disagreements[i];
    checks.expect(disagreements.empty(), __LINE__,
                  std::to_string(disagreements.size()) + " of " + std::to_string(checked) +
                      " answers disagree with the offered fourth field:" + list);
  }, {}, 600);
}

// MPEG program and transport streams: the DLNA profile and MIME type each
// is offered with, its resolution and play time as Browse shows them, and
// the Content-Type its resource is delivered with.
TEST_F(MediaThroughBrowseTest, MpegStreamsShowTheirProfilesResolutionsAndDurations) {
  const std::string dvd = k_ff + "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=48000 -t 3 -target pal-dvd -aspect 16:9 ";
  const std::string hd = k_ff + "-f lavfi -i testsrc=size=1920x1080:rate=30000/1001 -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000 -t 2 -c:v mpeg2video -b:v 12M -flags "
                                "+ildct+ilme -aspect 16:9 -c:a ac3 -b:a 384k -f mpegts ";
  // ultrafast alone would make a Baseline stream; 8x8dct keeps it High.
  const std::string avc = k_ff + "-f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=48000 -t 2 -pix_fmt yuv420p -c:v libx264 -preset "
                                 "ultrafast -profile:v high -level 4.0 -c:a ac3 -b:a 384k -f mpegts ";
  make({
      {"Mpeg/dvd448.mpg", dvd},
      {"Mpeg/dvd640.mpg", dvd + "-b:a 640k"},
      {"Mpeg/dvdlpcm.vob", dvd + "-c:a pcm_s16be"},
      {"Mpeg/dvd441.mpg", dvd + "-ar 44100"},
      {"Mpeg/vcd.mpg", k_ff + "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i "
                              "sine=frequency=440:sample_rate=44100 -t 3 -target pal-vcd"},
      {"Mpeg/hdiso.ts", hd},
      {"Mpeg/hdtts.m2ts", hd + "-mpegts_m2ts_mode 1"},
      {"Mpeg/avc.ts", avc + "-x264-params force-cfr=1:8x8dct=1"},
  });
  if (HasFatalFailure()) return;
  const std::string mpeg = "http-get:*:video/mpeg:";
  const std::string movie = "object.item.videoItem.movie";
  const struct {
    int line;
    const char *title, *file;
    std::string info;     // the protocolInfo begins so
    const char *profile;  // DLNA.ORG_PN, or null for none
    const char *mime;
  } rows[] = {
      {__LINE__, "dvd448", "Mpeg/dvd448.mpg", mpeg, "MPEG_PS_PAL", "video/mpeg"},
      {__LINE__, "dvd640", "Mpeg/dvd640.mpg", mpeg, "MPEG_PS_PAL_XAC3", "video/mpeg"},
      {__LINE__, "dvdlpcm", "Mpeg/dvdlpcm.vob", mpeg, "MPEG_PS_PAL", "video/mpeg"},
      {__LINE__, "dvd441", "Mpeg/dvd441.mpg", mpeg, nullptr, "video/mpeg"},
      {__LINE__, "vcd", "Mpeg/vcd.mpg", mpeg, "MPEG1", "video/mpeg"},
      {__LINE__, "hdiso", "Mpeg/hdiso.ts", mpeg, "MPEG_TS_HD_NA_ISO", "video/mpeg"},
      {__LINE__, "hdtts", "Mpeg/hdtts.m2ts", "http-get:*:video/vnd.dlna.mpeg-tts:", "MPEG_TS_HD_NA_T",
       "video/vnd.dlna.mpeg-tts"},
      {__LINE__, "avc", "Mpeg/avc.ts", mpeg, "AVC_TS_HD_50_AC3_ISO", "video/mpeg"},
  };
  std::vector<std::string> files, titles;
  for (const auto &r : rows) {
    files.push_back(r.file);
    titles.push_back(r.title);
  }
  std::string share = share_;
  serve(files, {}, [&](zm_test::Checks &checks) {
    std::string raw;
    std::map<std::string, Fields> seen = browse_items(titles, &raw);
    for (const auto &r : rows) {
      auto it = seen.find(r.title);
      checks.expect(it != seen.end(), r.line, std::string("Browse lists ") + r.title + "\n" + raw.substr(0, 2000));
      if (it == seen.end()) continue;
      const Fields &f = it->second;
      std::string info = value(f, "res@protocolInfo");
      checks.expect(value(f, "upnp:class") == movie, r.line, std::string(r.title) + ": class" + describe(f));
      checks.expect(info.rfind(r.info, 0) == 0, r.line, std::string(r.title) + ": protocolInfo " + info);
      if (r.profile)
        checks.expect(info.find(std::string("DLNA.ORG_PN=") + r.profile + ";") != std::string::npos, r.line,
                      std::string(r.title) + ": protocolInfo " + info + " names " + r.profile);
      else
        checks.expect(info.find("DLNA.ORG_PN=") == std::string::npos, r.line,
                      std::string(r.title) + ": protocolInfo " + info + " names no profile");
      std::string path = share + "/" + r.file;
      // ffprobe repeats the stream once per program of a transport stream.
      int width = 0, height = 0;
      sscanf(zm_test::command_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "default=nw=1:nk=1", path},
                                     4096, 30)
                 .c_str(),
             "%d %d", &width, &height);
      std::string size = std::to_string(width) + "x" + std::to_string(height);
      checks.expect(value(f, "res@resolution") == size, r.line,
                    std::string(r.title) + ": resolution " + value(f, "res@resolution") + ", ffprobe " + size);
      // H:MM:SS.mmm against ffprobe's play time, within half a second.
      std::string shown = value(f, "res@duration");
      int hours = 0, minutes = 0;
      double seconds = -1;
      bool parsed = sscanf(shown.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) == 3;
      double probed = atof(probe(path, "format=duration").c_str());
      checks.expect(parsed && probed > 1 && std::abs(hours * 3600 + minutes * 60 + seconds - probed) <= 0.5, r.line,
                    std::string(r.title) + ": duration " + shown + ", ffprobe " + std::to_string(probed));
      // The resource is delivered as what protocolInfo announces.
      std::string answer = get(url_path(value(f, "res")), "Range: bytes=0-187\r\n");
      std::string head = answer.substr(0, answer.find("\r\n\r\n"));
      checks.expect(answer.rfind("HTTP/1.1 206", 0) == 0 &&
                        head.find(std::string("\r\nContent-Type: ") + r.mime + "\r\n") != std::string::npos,
                    r.line, std::string(r.title) + ": delivered with " + head);
    }
  });
}

// What a client sees of a small library in many formats, field by field
// against ffprobe: play times within half a second or, where no header
// gives one, none at all; titles, artists and dates of the tags; the
// stored bit rate of a constant-rate MP3; time seek where it is announced
// and 406 where not. Search returns each item once with TotalMatches the
// number of items, and every album art and resource URL the DIDL-Lite
// names answers 200. A folder below /library is scanned when the test may
// make one there.
TEST_F(MediaThroughBrowseTest, ClientsSeeWhatFfprobeReads) {
  const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
  const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25 ";
  const std::string year_tags = "-metadata artist='Ada Smith' -metadata date=2005 ";
  make({
      {"Mpeg/rusty.mpg", k_ff + picture + sine + "-t 2 -c:v mpeg2video -c:a mp2 -f mpeg"},
      {"Mpeg/dts.ts", k_ff + "-f lavfi -i testsrc=size=720x576:rate=25 " + sine +
                          "-t 4 -c:v mpeg2video -b:v 4M -minrate 4M -maxrate 4M -bufsize 1835k -c:a dca -strict -2 "
                          "-f mpegts"},
      {"Audio/stream.aac", k_ff + sine + "-t 2 -c:a aac -f adts -write_id3v2 1 -metadata title='Adts Song'"},
      {"Audio/clip.mp2", k_ff + sine + "-t 2 -c:a mp2"},
      {"Video/iron.mov", k_ff + picture + sine + "-t 2 -pix_fmt yuv420p -c:v libx264 -c:a aac -metadata "
                                                 "title='Iron Lantern [0039]' " + year_tags},
      {"Video/year.mp4", k_ff + picture + sine + "-t 2 -pix_fmt yuv420p -c:v libx264 -c:a aac -metadata "
                                                 "title='Year Clip' -metadata date=2005"},
      {"Audio/year.m4a", k_ff + sine + "-t 3 -c:a aac -metadata title='Year Song' " + year_tags},
      {"Audio/cbr192.mp3", k_ff + sine + "-t 4 -ac 2 -c:a libmp3lame -b:a 192k -write_id3v1 1 -metadata "
                                         "title='Cbr Song' " + year_tags},
      {"Audio/info.wav", k_ff + sine + "-t 2 -c:a pcm_s16le -metadata title='Wav Song' -metadata "
                                       "artist='Wav Artist' -metadata album='Wav Album' -metadata genre=Blues"},
      // A control character in a tag, as real tags hold them: XML 1.0
      // cannot carry it in any form, so the title is listed without it.
      {"Audio/ctrl.mp3", k_ff + sine + "-t 2 -c:a libmp3lame -metadata title=\"$(printf 'Ctrl\\037Title')\""},
  });
  if (HasFatalFailure()) return;
  // AMR: the magic number and frames of the 12.2 kbit/s mode.
  std::string amr = "#!AMR\n";
  for (int frame = 0; frame < 100; ++frame) amr += std::string(1, '\x3C') + std::string(31, '\0');
  zm_test::write_file(share_ + "/Audio/voice.amr", amr);
  std::vector<std::string> files = {"Mpeg/rusty.mpg", "Mpeg/dts.ts",    "Audio/stream.aac", "Audio/clip.mp2",
                                    "Video/iron.mov", "Video/year.mp4", "Audio/year.m4a",   "Audio/cbr192.mp3",
                                    "Audio/info.wav", "Audio/voice.amr", "Audio/ctrl.mp3"};
  // A folder whose name merely begins like the system folder /lib.
  std::vector<std::string> more_shares;
  std::string library;
  char library_template[] = "/libraryXXXXXX";
  if (mkdtemp(library_template)) {
    library = library_template;
    std::string song = library + "/music/lib.mp3";
    upnp_file_create_path((library + "/music").c_str());
    if (zm_test::make_media(k_ff + sine + "-t 2 -c:a libmp3lame -metadata title='Library Song' " +
                            zm_test::shell_quote(song))) {
      more_shares.push_back(library + "/music");
      files.push_back(song);
    }
  }

  struct Row {
    int line;
    const char *title, *file;
    bool duration;  // a play time is known: within 0.5 s of ffprobe's; else none
    const char *date;  // or null: not checked
    bool artist;  // the artist of ffprobe's tags
  };
  const Row rows[] = {
      {__LINE__, "rusty", "Mpeg/rusty.mpg", true, nullptr, false},
      {__LINE__, "dts", "Mpeg/dts.ts", true, nullptr, false},
      {__LINE__, "Adts Song", "Audio/stream.aac", false, nullptr, false},
      {__LINE__, "clip", "Audio/clip.mp2", false, nullptr, false},
      {__LINE__, "voice", "Audio/voice.amr", false, nullptr, false},
      {__LINE__, "Iron Lantern [0039]", "Video/iron.mov", true, "2005-01-01", true},
      {__LINE__, "Year Clip", "Video/year.mp4", true, "2005-01-01", false},
      {__LINE__, "Year Song", "Audio/year.m4a", true, "2005-01-01", true},
      {__LINE__, "Cbr Song", "Audio/cbr192.mp3", true, "2005-01-01", true},
      {__LINE__, "Wav Song", "Audio/info.wav", true, nullptr, true},
  };
  std::string share = share_, db = data_ + "/db/zavrel.db";
  serve(
      files, {},
      [&](zm_test::Checks &checks) {
        std::vector<std::string> titles;
        for (const Row &r : rows) titles.push_back(r.title);
        if (!library.empty()) titles.push_back("Library Song");
        titles.push_back("CtrlTitle");
        std::string raw;
        std::map<std::string, Fields> seen = browse_items(titles, &raw);
        for (const Row &r : rows) {
          auto it = seen.find(r.title);
          checks.expect(it != seen.end(), r.line, std::string("Browse lists ") + r.title + "\n" + raw.substr(0, 2000));
          if (it == seen.end()) continue;
          const Fields &f = it->second;
          std::string path = share + "/" + r.file;
          double probed = atof(probe(path, "format=duration").c_str());
          std::string shown = value(f, "res@duration");
          if (r.duration) {
            int hours = 0, minutes = 0;
            double seconds = -1;
            bool parsed = sscanf(shown.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) == 3;
            checks.expect(parsed && std::abs(hours * 3600 + minutes * 60 + seconds - probed) <= 0.5, r.line,
                          std::string(r.title) + ": duration " + shown + ", ffprobe " + std::to_string(probed));
          } else {
            checks.expect(shown == "<none>", r.line, std::string(r.title) + ": no duration, not " + shown);
          }
          std::string tagged_title = probe(path, "format_tags=title");
          if (!tagged_title.empty())
            checks.expect(value(f, "dc:title") == tagged_title, r.line,
                          std::string(r.title) + ": title " + value(f, "dc:title") + ", ffprobe " + tagged_title);
          if (r.artist) {
            std::string artist = probe(path, "format_tags=artist");
            checks.expect(!artist.empty() && value(f, "upnp:artist") == artist, r.line,
                          std::string(r.title) + ": artist " + value(f, "upnp:artist") + ", ffprobe " + artist);
          }
          if (r.date) {
            std::string year = probe(path, "format_tags=date");
            checks.expect(year.substr(0, 4) + "-01-01" == r.date && value(f, "dc:date") == r.date, r.line,
                          std::string(r.title) + ": date " + value(f, "dc:date") + ", ffprobe " + year);
          }
        }
        if (!library.empty())
          checks.expect(seen.count("Library Song") == 1, __LINE__, "the song below " + library + " is listed");
        checks.expect(seen.count("CtrlTitle") == 1, __LINE__,
                      "the title with a control character, left out, parses with Python's XML parser\n" +
                          raw.substr(0, 2000));

        // The stored bit rate of the constant-rate MP3 is ffprobe's: the
        // item's record line of property 63 (two hex digits of the id,
        // three of the length, the value) in its stored metadata.
        std::vector<std::string> metadata = zm_test::catalogue_column(
            db, "SELECT metadata FROM Item WHERE filename = '" + share + "/Audio/cbr192.mp3';");
        std::string rate = "none";
        std::istringstream records(metadata.empty() ? "" : metadata[0]);
        for (std::string line; std::getline(records, line);)
          if (line.size() > 5 && line.compare(0, 2, "3F") == 0) rate = line.substr(5);
        std::string probed_rate = probe(share + "/Audio/cbr192.mp3", "stream=bit_rate");
        checks.expect(rate == std::to_string(atoi(probed_rate.c_str()) / 1000), __LINE__,
                      "MP3 bit rate " + rate + ", ffprobe " + probed_rate);

        // Time seek where protocolInfo announces it (the time-seek digit of
        // DLNA.ORG_OP), 406 where it does not.
        for (const char *title : {"rusty", "Year Clip", "Cbr Song"}) {
          const Fields &f = seen[title];
          std::string info = value(f, "res@protocolInfo");
          size_t op = info.find("DLNA.ORG_OP=");
          bool announced = op != std::string::npos && info.compare(op + 12, 1, "1") == 0;
          std::string answer = get(url_path(value(f, "res")), "TimeSeekRange.dlna.org: npt=1.0-\r\n");
          checks.expect(answer.rfind(announced ? "HTTP/1.1 200" : "HTTP/1.1 406", 0) == 0, __LINE__,
                        std::string(title) + " (" + info + "): time seek answers " + answer.substr(0, 60));
        }

        // Search and every URL, through a client of its own.
        int items = static_cast<int>(files.size());
        std::string report = zm_test::command_output(
            {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_clients_check.py", "9000",
             std::to_string(items), "Ada Smith", "3"},
            1 << 20, 240);
        checks.expect(report.size() >= 3 && report.compare(report.size() - 3, 3, "OK\n") == 0, __LINE__,
                      "cds_clients_check.py:\n" + report.substr(0, 3000));
      },
      more_shares);
  if (!library.empty()) {
    unlink((library + "/music/lib.mp3").c_str());
    rmdir((library + "/music").c_str());
    rmdir(library.c_str());
  }
}

// What strict clients meet over real media (see cds_strict_check.py, mode
// "media"): the initial ConnectionManager event lists what GetProtocolInfo
// lists, which covers every res of MP3, mono WAV and mono FLAC files; LPCM
// resources answer a range or refuse it without announcing ranges. Then a track replaced
// by an older-dated copy with other tags (a restore from a backup) shows
// its new title.
TEST_F(MediaThroughBrowseTest, StrictClientsMeetProtocolListsRangesAndRestoredFiles) {
  make({{"Music/song.mp3", k_ff + "-f lavfi -i sine=d=2 -metadata title=Song"},
        {"Music/mono.wav", k_ff + "-f lavfi -i sine=d=2 -ac 1 -ar 44100 -metadata title=Mono"},
        {"Music/mono8k.flac", k_ff + "-f lavfi -i sine=d=2 -ac 1 -ar 8000 -metadata title=Narrow"},
        {"Music/restored.mp3", k_ff + "-f lavfi -i sine=d=2 -metadata title=Before"}});
  std::string copy = media_.file("backup.mp3");
  ASSERT_TRUE(zm_test::make_media(k_ff + "-f lavfi -i sine=d=3 -metadata title=Restored " + zm_test::shell_quote(copy)));
  // The backup is older than the file it replaces.
  struct timespec old_times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), old_times, 0), 0);
  std::string share = share_;
  serve({"Music/song.mp3", "Music/mono.wav", "Music/mono8k.flac", "Music/restored.mp3"}, {},
        [&](zm_test::Checks &checks) {
          std::string report = zm_test::command_output(
              {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_strict_check.py", "media", "9000", "4"},
              1 << 20, 240);
          checks.expect(report.size() >= 3 && report.compare(report.size() - 3, 3, "OK\n") == 0, __LINE__,
                        "cds_strict_check.py media:\n" + report.substr(0, 3000));
          checks.expect(rename(copy.c_str(), (share + "/Music/restored.mp3").c_str()) == 0, __LINE__, "rename");
          // Within 30 s as a user would expect; the bound leaves room for a
          // loaded machine.
          std::string raw;
          // Each look costs a Python start, so the clock bounds the wait.
          bool shown = false;
          struct timespec from, now;
          clock_gettime(CLOCK_MONOTONIC, &from);
          for (int i = 0; i < 600 && !shown; ++i) {
            shown = browse_items({"Restored"}, &raw).count("Restored") > 0;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - from.tv_sec > 60) break;
            if (!shown) usleep(200000);
          }
          checks.expect(shown, __LINE__, "the restored track shows its own title:\n" + raw.substr(0, 2000));
        });
}

}  // namespace
