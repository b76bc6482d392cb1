#pragma once

// What the tests of answers that offer conversions share: a catalogue over
// the real view trees, the client profiles of the test, and the shipped
// converters (resources/cgi-bin) and targets found as the program finds
// them, beside a program folder of the test's own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "upnp_client_db.h"
#include "upnp_ini_file_server.h"
#include "upnp_run_state.h"
#include "upnp_varnel_common.h"

namespace zm_test {

// Skips the test when Debian's ffmpeg or ImageMagick is missing: the shipped
// converters run them. A test that extends SetUp goes on only when started_
// is set, and its TearDown clears its own settings before calling this one.
class ConverterTest : public CatalogueTest {
 protected:
  // profiles: the client profile text the test loads; profile_count: the
  // number of profiles in it.
  ConverterTest(const char *profiles, size_t length, int32_t profile_count)
      : profiles_(profiles), length_(length), profile_count_(profile_count) {}

  void SetUp() override {
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/convert", X_OK) != 0)
      GTEST_SKIP() << "needs Debian's ffmpeg and ImageMagick for the converters (scripts/deps.sh)";
    upnp_mem_init();
    // The converters are found beside the program: a program folder that
    // holds the shipped resources and cgi-bin folders.
    prog_ = media_.file("prog");
    mkdir(prog_.c_str(), 0755);
    ASSERT_EQ(symlink(ZM_RESOURCE_DIR, (prog_ + "/resources").c_str()), 0);
    ASSERT_EQ(symlink((std::string(ZM_RESOURCE_DIR) + "/cgi-bin").c_str(), (prog_ + "/cgi-bin").c_str()), 0);
    std::vector<std::string> args = {prog_ + "/zavrelmediaserver", "-appdata", media_.file("data")};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
    CatalogueTest::SetUp();
    start_views();
    install_view_hooks();
    ASSERT_EQ(upnp_client_db_load_profiles(profiles_, length_), profile_count_);
    upnp_varnel_init();
    g_server_running.store(1);
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    g_server_running.store(0);
    upnp_varnel_release();
    upnp_client_db_release_profiles();
    stop_views();
    CatalogueTest::TearDown();
    upnp_ini_file_release();
  }

  std::string prog_;
  bool started_ = false;

 private:
  const char *profiles_;
  size_t length_;
  int32_t profile_count_;
};

}  // namespace zm_test
