// Reading the settings: the page folder is taken from the home folder, a port
// without a folder is refused at start rather than serving nothing, and a
// name the server does not read is refused with the nearest known one.
#include "host/settings.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vh::host {
namespace {

TEST(WebSettings, FolderIsTakenFromTheHomeFolder) {
  struct Case {
    const char* ini;
    int port;
    const char* root;  // relative to home; "" for none, "/" prefix for absolute
  } cases[] = {
      {"", -1, ""},
      {"[web]\nport=0\nroot=site\n", 0, "site"},  // any free port
      {"[web]\nport=8081\nroot=../web\n", 8081, "../web"},
      {"[web]\nport=8081\nroot=/srv/page\n", 8081, "/srv/page"},
      {"[web]\nroot=site\n", -1, "site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    testing::TempDir home;
    testing::WriteFile(home / kSettingsFileName, c.ini);
    Settings s = LoadSettings(home.path());
    EXPECT_EQ(s.web_port, c.port);
    const std::string root = c.root;
    const std::filesystem::path want =
        root.empty() ? std::filesystem::path() : (home.path() / root).lexically_normal();
    EXPECT_EQ(s.web_root, want);
  }
}

TEST(WebSettings, PortWithoutFolderIsRefused) {
  testing::TempDir home;
  testing::WriteFile(home / kSettingsFileName, "[web]\nport=8081\n");
  try {
    LoadSettings(home.path());
    FAIL() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("[web] port is set but root"), std::string::npos) << e.what();
  }
}

// The large-answer settings: their defaults, a value read, and a value out
// of range refused rather than taken (0 streams would refuse every large list).
TEST(StreamSettings, AreReadAndBounded) {
  struct Case {
    const char* ini;
    uint64_t ready_max;
    int streams, stall;
    const char* error;  // "" when accepted
  } cases[] = {
      {"", 16u << 20, 8, 10, ""},
      {"[settings]\npeople_ready_max=256K\npeople_streams=2\nstream_stall_seconds=3\n", 256u << 10, 2, 3, ""},
      {"[settings]\npeople_streams=0\n", 0, 0, 0, "people_streams"},
      {"[settings]\npeople_ready_max=1K\n", 0, 0, 0, "people_ready_max"},
      {"[settings]\nstream_stall_seconds=0\n", 0, 0, 0, "stream_stall_seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    testing::TempDir home;
    testing::WriteFile(home / kSettingsFileName, c.ini);
    try {
      Settings s = LoadSettings(home.path());
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(s.people_ready_max, c.ready_max);
      EXPECT_EQ(s.people_streams, c.streams);
      EXPECT_EQ(s.stream_stall_seconds, c.stall);
    } catch (const SettingsError& e) {
      ASSERT_STRNE(c.error, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// A name the server does not read is an error, with its line and the
// nearest known name: a typo would otherwise leave a default in force.
TEST(SettingsNames, UnknownNamesAreRefusedWithTheNearestKnown) {
  struct Case {
    const char* ini;
    const char* error;  // "" when accepted
  } cases[] = {
      {"[settings]\nprot=9080\n", ":2: [settings] prot is not a setting; did you mean `port`?"},
      {"[setings]\nport=81\n", ":1: [setings] is not a section; did you mean `[settings]`?"},
      {"[web]\nadmin_port=8082\n", ":2: [web] admin_port is not a setting; it belongs in [settings]"},
      {"port=81\n[settings]\n", ":1: port is outside any section"},
      {"[settings]\nfrobnicate=1\n", ":2: [settings] frobnicate is not a setting\n"},
      {"[Settings]\nPORT = 81\n; prot=1\n# prot=2\n\n", ""},
      {"[ldap]\nuri=ldpa://dc.example.org\n", "[ldap] uri = \"ldpa://dc.example.org\" must begin with ldap:// or ldaps://"},
      {"[directory]\nurl=mysq://u:p@h/\n", "[directory] url = \"mysq://u:p@h/\" must begin with mysql:// or sqlite:"},
      {"[settings]\nmax_new_sessions=4194305\n", "[settings] max_new_sessions = \"4194305\" is not a whole number from 1 to 4194304"},
      {"[settings]\nmax_new_sessions=4194304\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    testing::TempDir home;
    testing::WriteFile(home / kSettingsFileName, c.ini);
    std::string error;
    try {
      LoadSettings(home.path());
    } catch (const SettingsError& e) {
      error = std::string(e.what()) + "\n";
    }
    if (!*c.error) EXPECT_EQ(error, "");
    else EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The event log and the access log are bounded apart: each pair of settings
// sets its own log only, and each is held to the same ranges.
TEST(LogSettings, EachLogHasItsOwnSizeAndFiles) {
  struct Case {
    const char* ini;
    uint64_t size, files, access_size, access_files;
    const char* error;  // "" when accepted
  } cases[] = {
      {"", 16u << 20, 8, 16u << 20, 8, ""},
      {"access_log_max_size=1G\naccess_log_max_files=20\n", 16u << 20, 8, 1u << 30, 20, ""},
      {"log_max_size=64K\nlog_max_files=2\n", 64u << 10, 2, 16u << 20, 8, ""},
      {"log_max_size=1M\nlog_max_files=3\naccess_log_max_size=2M\naccess_log_max_files=4\n", 1u << 20, 3, 2u << 20,
       4, ""},
      {"access_log_max_size=1K\n", 0, 0, 0, 0,
       "[settings] access_log_max_size = \"1K\" is not a size from 65536 to"},
      {"access_log_max_files=0\n", 0, 0, 0, 0,
       "[settings] access_log_max_files = \"0\" is not a whole number from 1 to 10000"},
      {"acess_log_max_files=3\n", 0, 0, 0, 0, "did you mean `access_log_max_files`?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    testing::TempDir home;
    testing::WriteFile(home / kSettingsFileName, std::string("[settings]\n") + c.ini);
    try {
      const Settings s = LoadSettings(home.path());
      EXPECT_EQ(*c.error, '\0') << "accepted";
      EXPECT_EQ(s.log_max_size, c.size);
      EXPECT_EQ(static_cast<uint64_t>(s.log_max_files), c.files);
      EXPECT_EQ(s.access_log_max_size, c.access_size);
      EXPECT_EQ(static_cast<uint64_t>(s.access_log_max_files), c.access_files);
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(*c.error, '\0') << e.what();
    }
  }
}

// The sample settings hold only names the server reads.
TEST(SettingsNames, TheSampleSettingsAreClean) {
  EXPECT_NO_THROW(LoadSettingsFile(VARNHOLT_SOURCE_DIR "/config/varnholtsample.sample.ini"));
}

}  // namespace
}  // namespace vh::host
