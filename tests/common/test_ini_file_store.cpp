#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "upnp_ini_file_server.h"

namespace {

// A store that answers every entry with a text naming the entry and the
// arguments it got, so a test sees which entry the front called and what
// it passed on.
std::string g_called;

void record(const char *entry, int32_t a = -1, int32_t b = -1, const char *text = nullptr) {
  g_called = std::string(entry) + " " + std::to_string(a) + " " + std::to_string(b) + " " + (text ? text : "-");
}

const upnp_ini_file_store k_fake = {
    [](int32_t key) noexcept -> const char * { return record("getString", key), "fake text"; },
    [](int32_t key) noexcept -> int32_t { return record("getInt", key), 41; },
    [](int32_t key) noexcept -> int { return record("isSet", key), 1; },
    [](int32_t key, int32_t index) noexcept -> const char * { return record("get_next_CSV", key, index), "item"; },
    [](const char *name) noexcept -> int32_t { return record("getPropertyKey", -1, -1, name), 7; },
    [](int32_t key) noexcept -> const char * { return record("getPropParamName", key), "name"; },
    []() noexcept -> int { return record("restartPending"), 1; },
    []() noexcept -> const char * { return record("get_EXE_Name"), "/fake/prog"; },
    []() noexcept -> const char * { return record("get_EXE_Dir"), "/fake"; },
    []() noexcept -> const char * { return record("get_DATA_Dir"), "/fake/data"; },
    [](int32_t key, const char *value) noexcept -> int { return record("setPropertyByKey", key, -1, value), 1; },
    []() noexcept { record("writeProperties"); },
    []() noexcept { record("release"); },
    []() noexcept -> const char * { return record("getIniPath"), "/fake/data/x.ini"; },
};

// Each test leaves the media server's store installed again, as the test
// program installs it before main (tests/support).
class IniFileFront : public ::testing::Test {
 protected:
  void SetUp() override { g_called.clear(); }
  void TearDown() override { upnp_ini_file_set_store(upnp_ini_file_server_store()); }
};

// Every shared name reaches the installed store's own entry with its
// arguments, and hands back that entry's answer.
TEST_F(IniFileFront, EveryNameCallsTheInstalledStore) {
  upnp_ini_file_set_store(&k_fake);
  const auto text = [](const char *t) { return std::string(t ? t : "(null)"); };
  struct route {
    std::function<std::string()> call;
    const char *called;
    const char *answer;
  };
  const route routes[] = {
      {[&] { return text(upnp_ini_file_getString(12)); }, "getString 12 -1 -", "fake text"},
      {[] { return std::to_string(upnp_ini_file_getInt(13)); }, "getInt 13 -1 -", "41"},
      {[] { return std::to_string(upnp_ini_file_isSet(14)); }, "isSet 14 -1 -", "1"},
      {[&] { return text(upnp_ini_file_get_next_CSV(15, 2)); }, "get_next_CSV 15 2 -", "item"},
      {[] { return std::to_string(upnp_ini_file_getPropertyKey("httpport")); }, "getPropertyKey -1 -1 httpport", "7"},
      {[&] { return text(upnp_ini_file_getPropParamName(16)); }, "getPropParamName 16 -1 -", "name"},
      {[] { return std::to_string(upnp_ini_file_restartPending()); }, "restartPending -1 -1 -", "1"},
      {[&] { return text(upnp_ini_file_get_EXE_Name()); }, "get_EXE_Name -1 -1 -", "/fake/prog"},
      {[&] { return text(upnp_ini_file_get_EXE_Dir()); }, "get_EXE_Dir -1 -1 -", "/fake"},
      {[&] { return text(upnp_ini_file_get_DATA_Dir()); }, "get_DATA_Dir -1 -1 -", "/fake/data"},
      {[] { return std::to_string(upnp_ini_file_setPropertyByKey(17, "v")); }, "setPropertyByKey 17 -1 v", "1"},
      {[] { return writeProperties(), std::string(); }, "writeProperties -1 -1 -", ""},
      {[] { return upnp_ini_file_release(), std::string(); }, "release -1 -1 -", ""},
      {[&] { return text(getIniPath()); }, "getIniPath -1 -1 -", "/fake/data/x.ini"},
  };
  for (const route &r : routes) {
    g_called.clear();
    EXPECT_EQ(r.call(), r.answer) << r.called;
    EXPECT_EQ(g_called, r.called);
  }
}

// Installing copies the table: the store stays installed after the caller's
// table is gone, and a later install replaces it.
TEST_F(IniFileFront, InstallCopiesAndReplaces) {
  {
    upnp_ini_file_store local = k_fake;
    upnp_ini_file_set_store(&local);
    std::memset(&local, 0, sizeof local);
  }
  EXPECT_STREQ(upnp_ini_file_getString(3), "fake text");
  upnp_ini_file_set_store(upnp_ini_file_server_store());
  EXPECT_STREQ(upnp_ini_file_getPropParamName(UPNP_INI_HTTPPORT), "httpport");
  EXPECT_TRUE(g_called.find("getPropParamName") == std::string::npos);
}

// Without a store the front is an empty store: nothing is found, nothing
// is stored or written, and the paths are empty texts a caller can join.
TEST_F(IniFileFront, NoStoreAnswersAsAnEmptyStore) {
  upnp_ini_file_set_store(&k_fake);
  upnp_ini_file_set_store(nullptr);
  EXPECT_EQ(upnp_ini_file_getString(UPNP_INI_HTTPPORT), nullptr);
  EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_HTTPPORT), 0);
  EXPECT_EQ(upnp_ini_file_isSet(UPNP_INI_HTTPPORT), 0);
  EXPECT_EQ(upnp_ini_file_get_next_CSV(UPNP_INI_CONTENTDIR, 0), nullptr);
  EXPECT_EQ(upnp_ini_file_getPropertyKey("httpport"), -1);
  EXPECT_EQ(upnp_ini_file_getPropParamName(UPNP_INI_HTTPPORT), nullptr);
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);
  EXPECT_STREQ(upnp_ini_file_get_EXE_Name(), "");
  EXPECT_STREQ(upnp_ini_file_get_EXE_Dir(), "");
  EXPECT_STREQ(upnp_ini_file_get_DATA_Dir(), "");
  EXPECT_STREQ(getIniPath(), "");
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPPORT, "9000"), 0);
  writeProperties();
  upnp_ini_file_release();
  EXPECT_TRUE(g_called.empty()) << g_called;
}

}  // namespace
