// The page listener: what a target resolves to under the folder (escapes
// included), and the answers on the wire (types, 304, HEAD, redirects).
#include "listeners/page_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <memory>
#include <vector>

#include "client/client.h"
#include "test_util.h"

namespace vh::listeners {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// A served folder beside files it must not give away.
class PageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(top / "site" / "lib");
    fs::create_directories(top / "site" / "empty");
    WriteFile(top / "secret.ini", "privatekey=...");
    WriteFile(top / "site" / "index.html", "<p>hi</p>");
    WriteFile(top / "site" / "lib" / "a.mjs", "export const a = 1;");
    WriteFile(top / "site" / "lib" / "index.html", "lib");
    WriteFile(top / "site" / ".env", "hidden");
    fs::create_symlink(top / "secret.ini", top / "site" / "out.ini");
    fs::create_symlink(top / "site" / "lib" / "a.mjs", top / "site" / "in.mjs");
    root = fs::canonical(top / "site");
  }
  TempDir top;
  fs::path root;
};

TEST_F(PageFolder, TargetsResolveInsideTheFolderOnly) {
  struct Case {
    const char* target;
    StaticTarget::Kind kind;
    const char* file;  // relative to root, for kFile; the location for kRedirect
  } cases[] = {
      {"/", StaticTarget::kFile, "index.html"},
      {"/index.html?x=1", StaticTarget::kFile, "index.html"},
      {"/lib/a.mjs", StaticTarget::kFile, "lib/a.mjs"},
      {"/lib/%61.mjs", StaticTarget::kFile, "lib/a.mjs"},
      {"/lib/", StaticTarget::kFile, "lib/index.html"},
      {"/lib?q", StaticTarget::kRedirect, "/lib/?q"},
      {"/in.mjs", StaticTarget::kFile, "lib/a.mjs"},  // a link that stays inside
      {"/empty/", StaticTarget::kNotFound, ""},
      {"/missing.js", StaticTarget::kNotFound, ""},
      {"/index.html/", StaticTarget::kNotFound, ""},
      {"/../secret.ini", StaticTarget::kNotFound, ""},
      {"/lib/../../secret.ini", StaticTarget::kNotFound, ""},
      {"/%2e%2e/secret.ini", StaticTarget::kNotFound, ""},
      {"/..%2fsecret.ini", StaticTarget::kNotFound, ""},
      {"/lib%2f..%2f..%2fsecret.ini", StaticTarget::kNotFound, ""},
      {"/index.html%00.png", StaticTarget::kNotFound, ""},
      {"/out.ini", StaticTarget::kNotFound, ""},  // a link that leads out
      {"/.env", StaticTarget::kNotFound, ""},
      {"//etc/passwd", StaticTarget::kNotFound, ""},
      {"http://x/index.html", StaticTarget::kBadRequest, ""},
      {"*", StaticTarget::kBadRequest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    StaticTarget t = ResolveStatic(root, c.target);
    EXPECT_EQ(t.kind, c.kind);
    if (c.kind == StaticTarget::kFile) {
      EXPECT_EQ(t.file, root / c.file);
    } else if (c.kind == StaticTarget::kRedirect) {
      EXPECT_EQ(t.location, c.file);
    }
  }
}

TEST(StaticContentType, KnownExtensionsAndTheRest) {
  EXPECT_EQ(StaticContentType("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(StaticContentType("m.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(StaticContentType("shot.png"), "image/png");
  EXPECT_EQ(StaticContentType("x.wasm"), "application/wasm");
  EXPECT_EQ(StaticContentType("README"), "application/octet-stream");
}

TEST_F(PageFolder, AnswersOnTheWire) {
  StaticServer server({"127.0.0.1", 0, top / "site"});
  client::Client c("127.0.0.1", server.port());

  auto page = c.Request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>hi</p>");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  const std::string etag = page.Header("ETag");
  const std::string modified = page.Header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());

  // The same connection carries on: unchanged files are not sent again.
  auto again = c.Request("GET", "/index.html", {}, {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(c.Request("GET", "/", {}, {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(c.Request("GET", "/", {}, {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_EQ(c.Request("GET", "/", {}, {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status,
            200);

  // A changed file is a new version.
  WriteFile(top / "site" / "index.html", "<p>changed</p>");
  auto changed = c.Request("GET", "/", {}, {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "<p>changed</p>");

  auto head = c.Request("HEAD", "/lib/a.mjs");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "19");
  EXPECT_EQ(head.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(head.body, "");

  auto moved = c.Request("GET", "/lib");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/lib/");

  EXPECT_EQ(c.Request("GET", "/../secret.ini").status, 404);
  EXPECT_EQ(c.Request("GET", "/out.ini").status, 404);
  auto post = c.Request("POST", "/index.html", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
}

// Idle connections from other addresses never keep a page load out: one
// address holds at most its share, and at the cap an idle connection of the
// address holding most makes room.
TEST_F(PageFolder, IdleConnectionsDoNotKeepOthersOut) {
  StaticServer server({"127.0.0.1", 0, top / "site"});
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  auto open_from = [&](const std::string& from) {
    auto& s = *idle.emplace_back(std::make_unique<boost::asio::ip::tcp::socket>(ioc));
    s.open(boost::asio::ip::tcp::v4());
    s.bind({boost::asio::ip::make_address(from), 0});
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  };
  auto page_loads = [&] {
    for (int i = 0; i < 5; ++i)
      if (client::Client("127.0.0.1", server.port()).Request("GET", "/").status != 200) return false;
    return true;
  };
  for (int i = 0; i < 300; ++i) open_from("127.0.0.2");
  EXPECT_TRUE(page_loads()) << "one address past its share";
  for (int a = 3; a < 7; ++a)
    for (int i = 0; i < 64; ++i) open_from("127.0.0." + std::to_string(a));
  EXPECT_TRUE(page_loads()) << "the listener at its cap";
}

// Readers that ask for pages and take none of them fill the cap with answers
// in progress. An answer its client has taken none of for 2 s holds its
// place for nothing, as an idle connection does: page loads are served
// again after those 2 s, not after the minute an answer may take.
TEST_F(PageFolder, UntakenAnswersDoNotKeepOthersOut) {
  WriteFile(top / "site" / "big.mjs", std::string(8 << 20, 'x'));  // more than the sockets hold
  StaticServer server({"127.0.0.1", 0, top / "site"});
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> readers;
  for (int a = 3; a < 7; ++a)
    for (int i = 0; i < 64; ++i) {
      auto& s = *readers.emplace_back(std::make_unique<boost::asio::ip::tcp::socket>(ioc));
      s.open(boost::asio::ip::tcp::v4());
      s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
      s.bind({boost::asio::ip::make_address("127.0.0." + std::to_string(a)), 0});
      s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
      boost::asio::write(s, boost::asio::buffer(std::string("GET /big.mjs HTTP/1.1\r\nHost: x\r\n\r\n")));
    }
  // Every reader's answer has begun: none of them is waiting for a request.
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (auto& s : readers)
      if (s->available() == 0) return false;
    return true;
  }));
  auto page_load = [&] {
    try {
      return client::Client("127.0.0.1", server.port()).Request("GET", "/").status == 200;
    } catch (const std::exception&) {
      return false;  // closed: the cap had no room
    }
  };
  EXPECT_TRUE(testing::WaitUntil(page_load, std::chrono::seconds(15)));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(page_load()) << i;
}

TEST(StaticServer, RefusesAFolderThatIsNotThere) {
  TempDir top;
  EXPECT_THROW(StaticServer({"127.0.0.1", 0, top / "nope"}), std::runtime_error);
}

}  // namespace
}  // namespace vh::listeners
