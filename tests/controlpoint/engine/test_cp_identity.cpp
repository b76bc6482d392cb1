/*
 * Checks the control point's device identities (UDNs) and its access to settings by name. The
 * first test feeds fixed inputs to the formatter and compares whole strings; the second asks the
 * getters that make the identities of this machine; the third goes through the settings layer,
 * which maps a setting to a key of the linked store or to -1. The ini store is global, so the
 * tests that use it call upnp_mem_init and upnp_ini_file_init first and upnp_ini_file_release
 * last.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upnp_cp_identity.h"
#include "upnp_cp_ini_file.h"
#include "upnp_mem.h"
#include "upnp_settings.h"

namespace {

const uint8_t k_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xaa};

// An identity has 41 characters: "uuid:" and the 36 of the UUID. Index 6 carries the kind, index 7
// the instance and the last twelve digits the MAC, so kind '5' with instance 3 starts "uuid:553".
// A null and an empty name both leave the tenth seed byte at 0x69.
TEST(CpIdentity, FormatsForEachKindAndFriendlyName) {
  struct Case {
    int line;
    const char *friendly_name;
    char type_char;
    int32_t instance;
    const char *expected;
  };
  const Case cases[] = {
      {__LINE__, nullptr, '6', 0, "uuid:56017672-656c-4d65-6469-0011223344aa"},
      {__LINE__, "", '6', 0, "uuid:56017672-656c-4d65-6469-0011223344aa"},
      {__LINE__, nullptr, '6', 1, "uuid:56117672-656c-4d65-6469-0011223344aa"},
      // The byte sum of "A" (0x41) replaces the tenth seed byte.
      {__LINE__, "A", '6', 0, "uuid:56017672-656c-4d65-6441-0011223344aa"},
      // 0x41 + 0x42 + 0xff = 0x182: modulo 256.
      {__LINE__, "AB\xff", '6', 0, "uuid:56017672-656c-4d65-6482-0011223344aa"},
      {__LINE__, nullptr, '5', 3, "uuid:55317672-656c-4d65-6469-0011223344aa"},
      {__LINE__, nullptr, '7', 0, "uuid:57017672-656c-4d65-6469-0011223344aa"},
      {__LINE__, nullptr, '8', 0, "uuid:58017672-656c-4d65-6469-0011223344aa"},
      {__LINE__, nullptr, '9', 0, "uuid:59017672-656c-4d65-6469-0011223344aa"},
  };
  for (const Case &c : cases) {
    char out[UPNP_CP_UDN_SIZE];
    int n = upnp_cp_udn_format(out, sizeof out, k_mac, c.friendly_name, c.type_char, c.instance);
    EXPECT_EQ(n, 41) << "line " << c.line;
    EXPECT_STREQ(out, c.expected) << "line " << c.line;
  }
  // Twenty bytes cannot hold 41 characters and the terminator, so the answer must be -1; a null
  // buffer gets the same answer even with a sufficient size.
  char small[20];
  EXPECT_EQ(upnp_cp_udn_format(small, sizeof small, k_mac, nullptr, '6', 0), -1);
  EXPECT_EQ(upnp_cp_udn_format(nullptr, 64, k_mac, nullptr, '6', 0), -1);
}

// The identities of this machine: made once, stable, each of its kind.
TEST(CpIdentity, MadeOnceAndDifferingByKind) {
  upnp_mem_init();
  upnp_ini_file_init();
  // The std::string copies keep the first texts, so the later comparison notices a getter that
  // rewrites its own buffer in place.
  std::string renderer = upnp_get_renderer_udn();
  std::string second = upnp_get_renderer2_udn();
  // The name's byte sum goes into the tenth byte, so an identity formatted anew after this change
  // would differ from the copies.
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_FRIENDLYNAME, "changed later");
  EXPECT_EQ(renderer, upnp_get_renderer_udn());
  EXPECT_EQ(second, upnp_get_renderer2_udn());
  ASSERT_EQ(renderer.size(), 41u);
  ASSERT_EQ(second.size(), 41u);
  for (size_t i = 0; i < renderer.size(); ++i) {
    // Index 7 is the instance digit, the one place where the two renderers may differ.
    if (i == 7) continue;
    EXPECT_EQ(renderer[i], second[i]) << i;
  }
  EXPECT_EQ(renderer[7], '0');
  EXPECT_EQ(second[7], '1');
  // The five pointers are collected before the loop reads them, so getters that shared one buffer
  // would show the same kind in each row.
  const std::pair<const char *, char> kinds[] = {{upnp_get_server_udn(), '5'}, {upnp_get_renderer_udn(), '6'},
                                                 {upnp_get_ruis_udn(), '7'},   {upnp_get_ruic_udn(), '8'},
                                                 {upnp_get_mtp_udn(), '9'}};
  for (const auto &kind : kinds) {
    ASSERT_EQ(strlen(kind.first), 41u);
    EXPECT_EQ(strncmp(kind.first, "uuid:5", 6), 0) << kind.first;
    EXPECT_EQ(kind.first[6], kind.second) << kind.first;
    for (int dash : {13, 18, 23, 28}) EXPECT_EQ(kind.first[dash], '-') << kind.first;
  }
  upnp_ini_file_release();
}

// The device stack reads its settings by name from whichever store is
// linked: here the control point's, which lacks the media server's own.
TEST(CpIdentity, SettingsByNameFromTheControlPointStore) {
  upnp_mem_init();
  upnp_ini_file_init();
  struct Case {
    int line;
    upnp_setting setting;
    int32_t key;
  };
  const Case cases[] = {
      {__LINE__, UPNP_SETTING_FRIENDLYNAME, UPNP_INI_KEY_FRIENDLYNAME},
      {__LINE__, UPNP_SETTING_IP, UPNP_INI_KEY_IP},
      {__LINE__, UPNP_SETTING_NICRESTART, UPNP_INI_KEY_NICRESTART},
      {__LINE__, UPNP_SETTING_HTTPPORT, UPNP_INI_KEY_HTTPPORT},
      {__LINE__, UPNP_SETTING_SSDPTTL, UPNP_INI_KEY_SSDPTTL},
      {__LINE__, UPNP_SETTING_CLEARCLIENTSONRESTART, UPNP_INI_KEY_CLEARCLIENTSONRESTART},
      {__LINE__, UPNP_SETTING_DISABLELOCALSSDP, UPNP_INI_KEY_DISABLELOCALSSDP},
      {__LINE__, UPNP_SETTING_DYNDNS, -1},
      {__LINE__, UPNP_SETTING_HTTPREMOTEPORT, -1},
      {__LINE__, UPNP_SETTING_ACCESSPWD, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(upnp_setting_key(c.setting), c.key) << "line " << c.line;
  EXPECT_EQ(upnp_setting_int(UPNP_SETTING_HTTPPORT), 9000);
  EXPECT_EQ(upnp_setting_int(UPNP_SETTING_SSDPTTL), 4);
  // A setting without a key reads as null text or as 0, and setting it returns 0 instead of 1.
  EXPECT_EQ(upnp_setting_string(UPNP_SETTING_DYNDNS), nullptr);
  EXPECT_EQ(upnp_setting_int(UPNP_SETTING_ENABLEWEB), 0);
  EXPECT_EQ(upnp_setting_set(UPNP_SETTING_DYNDNS, "x"), 0);
  EXPECT_EQ(upnp_setting_set(UPNP_SETTING_HTTPPORT, "9123"), 1);
  EXPECT_EQ(upnp_setting_int(UPNP_SETTING_HTTPPORT), 9123);
  EXPECT_EQ(upnp_setting_key_of_name("no such name"), -1);
  EXPECT_EQ(upnp_setting_key_of_name(nullptr), -1);
  upnp_ini_file_release();
}

}  // namespace
