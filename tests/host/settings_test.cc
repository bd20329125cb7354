// Reading [web]: the page folder is taken from the home folder, and a port
// without a folder is refused at start rather than serving nothing.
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
      {"", 0, ""},
      {"[web]\nport=8081\nroot=../web\n", 8081, "../web"},
      {"[web]\nport=8081\nroot=/srv/page\n", 8081, "/srv/page"},
      {"[web]\nroot=site\n", 0, "site"},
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

}  // namespace
}  // namespace vh::host
