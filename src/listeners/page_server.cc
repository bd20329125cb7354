/*
 * Serves the files of one folder to browsers over kept-alive HTTP connections, all on one listener
 * thread. A connection alternates between reading a request and writing its answer, while path
 * resolution decides between a file, a redirect and a refusal, and cache validators decide whether
 * the bytes need sending. Newcomers are counted in total and by address; past a limit an idle
 * connection is closed for them, or else the newcomer is. A connection is kept alive by its
 * pending handlers alone, the server holding only weak pointers.
 */
#include "listeners/page_server.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <limits>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/client_address.h"
#include "http/admission.h"
#include "http/listen.h"
#include "util/address.h"
#include "util/ascii.h"

namespace vh::listeners {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::string_view StaticContentType(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  // Only the last extension counts, in any letter case: app.js.map is served as .map, so as JSON.
  const std::string ext = file.extension().string();
  for (const auto& [e, type] : kTypes)
    if (ascii::IEquals(ext, e)) return type;
  return "application/octet-stream";
}

namespace {
StaticTarget Only(StaticTarget::Kind kind) {
  StaticTarget t;
  t.kind = kind;
  return t;
}
}  // namespace

// Maps a request target to a file, a redirect or a refusal. The root must be canonical already,
// because the last check compares it component by component with a canonical path.
StaticTarget ResolveStatic(const fs::path& root, std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return Only(StaticTarget::kBadRequest);
  const boost::urls::url_view u = *parsed;
  fs::path path = root;
  const auto segments = u.segments();  // percent-decoded
  // Read from the encoded path, so a name ending in %2F does not pass for a folder.
  bool trailing_slash = u.encoded_path().ends_with('/');
  size_t i = 0, n = segments.size();
  for (const std::string seg : segments) {
    ++i;
    if (seg.empty() && i == n) break;  // "/a/": the folder a
    // A decoded segment must be one plain name: no "..", no hidden names (which
    // also keeps out "."), no slash or NUL smuggled in as %2F or %00.
    if (seg.empty() || seg.front() == '.' || seg.find_first_of(std::string_view("/\\\0", 3)) !=
                                                 std::string::npos)
      return Only(StaticTarget::kNotFound);
    // Appending a path that starts with a slash would replace everything before it, another reason
    // why slashes are refused above.
    path /= seg;
  }
  std::error_code ec;
  // With an error code, a missing file is a status that fails the tests below, not an exception.
  fs::file_status st = fs::status(path, ec);
  if (fs::is_directory(st)) {
    // Without the final slash a browser would resolve the page's relative links against the parent
    // folder. /docs?x=1 is sent to /docs/?x=1, built from the encoded parts so that it remains a
    // valid address.
    if (!trailing_slash && n > 0) {
      std::string location(u.encoded_path());
      location += '/';
      if (u.has_query()) location += "?" + std::string(u.encoded_query());
      StaticTarget t = Only(StaticTarget::kRedirect);
      t.location = std::move(location);
      return t;
    }
    // A folder without an index page ends as not found; its contents are not listed.
    path /= "index.html";
    st = fs::status(path, ec);
  } else if (trailing_slash && n > 0) {
    return Only(StaticTarget::kNotFound);
  }
  // Leaves out pipes and devices, which could block the thread when opened.
  if (!fs::is_regular_file(st)) return Only(StaticTarget::kNotFound);
  // A symbolic link may point anywhere: what it leads to must still lie in root.
  fs::path real = fs::canonical(path, ec);
  if (ec) return Only(StaticTarget::kNotFound);
  // Compared by component, not by character: for the root /srv/www, the path /srv/www-old/x
  // differs at the last component, though as text it begins the same.
  auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (end != root.end()) return Only(StaticTarget::kNotFound);
  StaticTarget t = Only(StaticTarget::kFile);
  // The resolved path is handed on, so the caller opens what was checked and not the link.
  t.file = std::move(real);
  return t;
}

namespace {

// Gives the fixed form HTTP uses: 0 becomes Thu, 01 Jan 1970 00:00:00 GMT.
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Parsing must reach the end of the text. Another date form, or anything left over, gives no
  // date, and the caller then sends the file in full.
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

// Whether an If-None-Match list names `etag` (or is "*"); weak comparison.
bool MatchesEtag(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    // Splitting at commas is enough because the tags made in Answer hold none.
    size_t comma = list.find(',');
    std::string_view item = ascii::Trim(list.substr(0, comma));
    // Dropping the weak mark lets W/"12-7.0" match "12-7.0".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

template <class Body>
void SetCommon(http::response<Body>& res, bool keep_alive) {
  res.set(http::field::server, "varnholtsample");
  // Tells browsers to keep to the declared type, including the generic one given for unknown
  // extensions.
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keep_alive);
}

http::message_generator Plain(http::status status, std::string text, bool keep_alive,
                              bool head = false) {
  http::response<http::string_body> res{status, 11};
  SetCommon(res, keep_alive);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.prepare_payload();
  // Cleared only after the payload is prepared, so a HEAD answer states the length of the text it
  // leaves out.
  if (head) res.body().clear();
  return res;
}

// Works through method, path, file and validators in that order, and returns as soon as the answer
// is settled.
http::message_generator Answer(const fs::path& root, const http::request<http::string_body>& req) {
  const bool keep = req.keep_alive();
  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    http::response<http::string_body> res{http::status::method_not_allowed, 11};
    SetCommon(res, keep);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Only GET and HEAD are served here.\n";
    res.prepare_payload();
    return res;
  }
  StaticTarget t = ResolveStatic(root, req.target());
  switch (t.kind) {
    case StaticTarget::kBadRequest:
      // Closes the connection afterwards, unlike the 404, which follows the client's wish.
      return Plain(http::status::bad_request, "The request target is not a path.\n", false, head);
    case StaticTarget::kNotFound:
      return Plain(http::status::not_found, "Not found.\n", keep, head);
    case StaticTarget::kRedirect: {
      http::response<http::string_body> res{http::status::moved_permanently, 11};
      SetCommon(res, keep);
      res.set(http::field::location, t.location);
      res.prepare_payload();
      return res;
    }
    case StaticTarget::kFile:
      break;
  }
  http::file_body::value_type body;
  beast::error_code ec;
  // Opened before its size and time are read, so that the headers describe the very file that is
  // sent even if its name is given to another one meanwhile.
  body.open(t.file.c_str(), beast::file_mode::scan, ec);
  struct stat st {};
  // The file may have gone since it was resolved, which is answered like one that was never there.
  if (ec || ::fstat(body.file().native_handle(), &st) != 0)
    return Plain(http::status::not_found, "Not found.\n", keep, head);
  // Size and modification time stand in for the content: 1200 bytes changed at second 1700000000
  // and 5 ns give "1200-1700000000.5". The quotes are part of the tag and of the comparison.
  const std::string etag = "\"" + std::to_string(st.st_size) + "-" +
                           std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + "\"";
  bool unchanged = false;
  // When If-None-Match is present it decides alone; the date is not consulted even if no tag
  // matches.
  if (auto inm = req[http::field::if_none_match]; !inm.empty()) {
    unchanged = MatchesEtag(inm, etag);
  } else if (auto ims = req[http::field::if_modified_since]; !ims.empty()) {
    auto since = ParseHttpDate(ims);
    // Whole seconds only, because the HTTP date the client got back carries no fraction.
    unchanged = since && *since >= st.st_mtim.tv_sec;
  }
  auto headers = [&](auto& res) {
    SetCommon(res, keep);
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, HttpDate(st.st_mtim.tv_sec));
    // Revalidate each time, so that an edited page shows at the next load.
    res.set(http::field::cache_control, "no-cache");
  };
  // Both cases send headers alone. HEAD still states the type and length a GET would have, while a
  // 304 leaves them out.
  if (unchanged || head) {
    http::response<http::empty_body> res{unchanged ? http::status::not_modified : http::status::ok,
                                         11};
    headers(res);
    if (!unchanged) {
      res.set(http::field::content_type, StaticContentType(t.file));
      res.content_length(static_cast<uint64_t>(st.st_size));
    }
    return res;
  }
  http::response<http::file_body> res{http::status::ok, 11};
  headers(res);
  res.set(http::field::content_type, StaticContentType(t.file));
  // The open file moves into the response and is read piece by piece during the write, so a large
  // file is not held in memory.
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The stream's hook on every write: when the client last took bytes of an
// answer. It limits nothing.
class WriteProgress {
 public:
  std::chrono::steady_clock::time_point last() const { return last_; }
  void Began() { last_ = std::chrono::steady_clock::now(); }

 private:
  // The stream reaches the private hooks below through this class.
  friend class beast::rate_policy_access;
  static size_t available_read_bytes() { return std::numeric_limits<size_t>::max(); }
  static size_t available_write_bytes() { return std::numeric_limits<size_t>::max(); }
  void transfer_read_bytes(size_t) {}
  void transfer_write_bytes(size_t n) {
    // A transfer of zero bytes is no progress and must not reset the time.
    if (n) Began();
  }
  void on_timer() {}

  std::chrono::steady_clock::time_point last_;
};

// One connection: reads a request, writes its answer, again while kept alive.
class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  // Takes over the place its caller has already counted in open; the destructor gives it back,
  // along with the one counted here for the address.
  PageConnection(tcp::socket socket, const fs::path& root, std::shared_ptr<std::atomic<size_t>> open,
             std::shared_ptr<vh::http::ConnectionCounts> counts)
      : stream_(std::move(socket)), root_(root), open_(std::move(open)), counts_(std::move(counts)) {
    beast::error_code ec;
    // With an error code, a peer that has already left yields a default address and not an
    // exception.
    key_ = util::AddressKey(stream_.socket().remote_endpoint(ec).address().to_string());
    count_ = counts_->Add(key_);
  }
  ~PageConnection() {
    // Must use the same key as Add, which is why the key is stored and not asked of the socket
    // again.
    counts_->Remove(key_);
    open_->fetch_sub(1);
  }

  const std::string& key() const { return key_; }
  // Relaxed is enough for a bare number on which no other data depends.
  size_t AddressConnections() const { return count_->load(std::memory_order_relaxed); }
  // Since when it waits for a request, or its client has taken none of its
  // answer (for 2 s at least: an answer not taken holds its place for
  // nothing, as an idle connection does); nullopt while it reads or answers
  // one.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() const {
    if (waiting_) return idle_since_;
    const auto taken = stream_.rate_policy().last();
    // The time alone would not do: it stays at its old value after an answer has ended, so
    // writing_ must say that one is under way.
    if (writing_ && std::chrono::steady_clock::now() - taken >= std::chrono::milliseconds(vh::http::kStalledWriteMs))
      return taken;
    return std::nullopt;
  }
  // Closed, it is idle no more: a newcomer queued behind the one it made
  // room for must not "close" it again and get in past the cap.
  void Close() {
    waiting_ = writing_ = false;
    beast::error_code ignored;
    // Can run more than once: closing cancels the pending read or write, whose handler ends up
    // here again, so errors are ignored.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  void Read() {
    waiting_ = true;
    idle_since_ = std::chrono::steady_clock::now();
    // A parser takes one message only, so each request gets a new one. The buffer stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(16 * 1024);  // GET and HEAD carry none; others get their 405
    stream_.expires_after(StaticServer::kRequestTime);
    // The handler's pointer keeps the connection alive, so Read must not be called before a
    // shared_ptr owns the object.
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnRead(ec);
                     });
  }

 private:
  void OnRead(beast::error_code ec) {
    waiting_ = false;
    // A client that hung up or stayed silent too long gets no answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) return Close();
    if (ec) {
      // A malformed or oversized request: say so once, then close.
      beast::async_write(stream_, Plain(http::status::bad_request, "Bad request.\n", false),
                         [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
      return;
    }
    http::message_generator answer = Answer(root_, parser_->get());
    // Asked before the answer is moved into the write.
    const bool keep = answer.keep_alive();
    stream_.expires_after(StaticServer::kAnswerTime);
    writing_ = true;
    // Starts the stall clock anew; otherwise the time left from the previous answer could make
    // this one look stalled at once.
    stream_.rate_policy().Began();
    beast::async_write(stream_, std::move(answer),
                       [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                         self->writing_ = false;
                         if (ec || !keep) return self->Close();
                         // Not a recursion: the next read only starts here and finishes in a later
                         // handler.
                         self->Read();
                       });
  }

  beast::basic_stream<tcp, asio::any_io_executor, WriteProgress> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Belongs to the server, which must outlive the connection.
  const fs::path& root_;
  // Shared, so the destructor can lower the count whether the server or the connection goes last.
  std::shared_ptr<std::atomic<size_t>> open_;
  std::shared_ptr<vh::http::ConnectionCounts> counts_;
  std::string key_;
  vh::http::ConnectionCounts::Counter count_;
  bool waiting_ = false;
  bool writing_ = false;  // an answer is being written
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace

struct StaticServer::Impl {
  explicit Impl(StaticOptions o) : opt(std::move(o)) {}

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) Admit(std::move(socket));
      Accept();
    });
  }

  // At the cap, or past its address's share, a newcomer takes the place of
  // an idle connection (of its own address first, then of the address
  // holding most); with none idle it is closed: a browser retries, and
  // nothing is held.
  void Admit(tcp::socket socket) {
    // The newcomer is counted before the limits are tested, which is why the tests ask for more
    // than the limit and not for equal.
    open->fetch_add(1);
    auto c = std::make_shared<PageConnection>(std::move(socket), root, open, counts);
    // Ended connections leave empty entries behind; they are dropped here, so the list grows only
    // with those still alive.
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    auto idlest = [&](bool own_only) {
      return vh::http::Idlest(
          connections, [&](const PageConnection& o) { return !own_only || o.key() == c->key(); },
          [](const PageConnection& o) { return o.IdleSince(); });
    };
    // The address's own share comes first, so a crowded address gives up one of its own
    // connections before others are looked at.
    for (bool own : {true, false}) {
      const bool over = own ? c->AddressConnections() > StaticServer::kMaxPerAddress
                            : open->load() > StaticServer::kMaxConnections;
      if (!over) continue;
      if (auto victim = idlest(own)) {
        // The counts do not fall yet: that happens when the cancelled handler has run and the last
        // pointer to the victim goes.
        victim->Close();
      } else {
        // The newcomer's only owner is this function, so returning destroys it and gives both
        // counts back.
        c->Close();
        return;
      }
    }
    // Added only now, so it could not be picked as its own victim above.
    connections.push_back(c);
    // From here the read's handler is what keeps the connection alive once this function returns.
    c->Read();
  }

  StaticOptions opt;
  fs::path root;  // canonical
  std::shared_ptr<std::atomic<size_t>> open = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<vh::http::ConnectionCounts> counts = std::make_shared<vh::http::ConnectionCounts>();
  // Weak, so that the list does not hold a finished connection or its place in the counts.
  std::vector<std::weak_ptr<PageConnection>> connections;  // the listener thread's alone
  vh::http::OneThreadListener listener;
  tcp::acceptor& acceptor = listener.acceptor;
};

StaticServer::StaticServer(StaticOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  std::error_code ec;
  // Resolved once at the start; the link check in ResolveStatic relies on this form.
  s.root = fs::canonical(s.opt.root, ec);
  if (ec || !fs::is_directory(s.root))
    throw std::runtime_error("page folder " + s.opt.root.string() + " is not a folder");
  // Comes after the folder check, so a wrong folder throws before anything listens.
  s.listener.Start(s.opt.address, s.opt.port, "page listener", [&s] { s.Accept(); });
}

StaticServer::~StaticServer() { Stop(); }

uint16_t StaticServer::port() const { return impl_->listener.port(); }
const fs::path& StaticServer::root() const { return impl_->root; }

void StaticServer::Stop() {
  // Connections still open are owned only by handlers of this listener, so there is no list to
  // close here.
  impl_->listener.Stop();
}

}  // namespace vh::listeners
