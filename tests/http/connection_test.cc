// The connection and the Handler interface against a stub application: no
// database, no REST API. What the stub sees of each exchange, and which
// thread makes each answer, is the contract of http/handler.h.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "wire.h"

namespace vh::http {
namespace {

// Kept from one exchange of a connection to the next, so requests goes on counting, and begun_on
// lets Finish tell whether it runs on another thread than Begin did.
struct StubWork : Work {
  int requests = 0;
  std::thread::id begun_on;
};

class Stub : public Handler {
 public:
  ~Stub() override {
    // A std::thread that is still joinable when destroyed ends the program, so each one is joined
    // here.
    for (auto& t : threads_) t.join();
  }

  // The leading slash is gone by the time a URL gets here: a request for /app/now arrives as
  // app/now.
  bool Serves(std::string_view url) const override { return url.starts_with("app"); }
  size_t MaxBody(std::string_view) const override { return 100; }
  uint64_t StateCounter() const override { return 7; }

  Step Begin(Exchange& ex, Resume resume) override {
    if (!ex.work) {
      ex.work = std::make_unique<StubWork>();
      ++works_made;
    }
    auto& w = static_cast<StubWork&>(*ex.work);
    ++w.requests;
    w.begun_on = std::this_thread::get_id();
    ex.answer.content_type = "text/plain";
    const std::string_view url = ex.request.url;
    if (url == "app/now") {
      ex.answer.body = "now " + std::to_string(w.requests) + " " + std::string(ex.request.body);
      return Step::Answered;
    }
    if (url == "app/worker") return Step::Worker;
    if (url == "app/queued") {
      std::lock_guard lock(mu_);
      // The exchange is taken by reference, so it must stay in place until resume is called, and
      // the thread does not touch it afterwards. The body is filled in first, because resume lets
      // the answer go out.
      threads_.emplace_back([&ex, resume]() mutable {
        ex.answer.body = "queued";
        resume();
      });
      return Step::Queued;
    }
    if (url == "app/early") {  // answered and resumed before Begin returns
      ex.answer.body = "early";
      resume();
      return Step::Queued;
    }
    ex.answer.status = 404;
    return Step::Answered;
  }

  void Finish(Exchange& ex) override {
    auto& w = static_cast<StubWork&>(*ex.work);
    // Of the stub's URLs only app/worker leaves its body to be made here; the thread id shows
    // whether a worker made it.
    ex.answer.body = w.begun_on == std::this_thread::get_id() ? "same thread" : "worker";
  }

  std::atomic<int> works_made{0};

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Steps from answer to answer by Content-Length, so text in a body is not taken for a status line.
// Each entry is the first 12 characters, such as "HTTP/1.1 200", a blank and the body.
std::vector<std::string> Bodies(const std::string& raw) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos;) {
    const size_t blank = raw.find("\r\n\r\n", at);
    const size_t len = std::stoul(testing::RawHeader(raw.substr(at), "Content-Length"));
    out.push_back(raw.substr(at, 12) + " " + raw.substr(blank + 4, len));
    at = blank + 4 + len;
  }
  return out;
}

HttpOptions Options() {
  HttpOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.io_threads = 1;
  o.workers = 2;
  return o;
}

TEST(Connection, EachStepOfTheHandlerAnswersInOrderOnOneConnection) {
  Stub stub;
  HttpServer server(stub, Options());
  // All seven requests are handed over as one string, so an answer made on another thread must not
  // be overtaken by the ones after it.
  const std::string raw = testing::RawExchange(
      server.port(), Get("/app/now") + Get("/app/worker") + Get("/app/queued") + Get("/app/early") +
                         "POST /app/now HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody" +
                         Get("/elsewhere") + Get("/app/now", "Connection: close\r\n"));
  // The counter goes up with each Begin: worker, queued and early take 2 to 4, so the POST is 5.
  // The stub does not serve /elsewhere, which therefore does not count, and the last one is 6.
  const std::vector<std::string> want = {
      "HTTP/1.1 200 now 1 ", "HTTP/1.1 200 worker", "HTTP/1.1 200 queued", "HTTP/1.1 200 early",
      "HTTP/1.1 200 now 5 body", "HTTP/1.1 404 ", "HTTP/1.1 200 now 6 ",
  };
  EXPECT_EQ(Bodies(raw), want) << raw;
  EXPECT_EQ(stub.works_made.load(), 1) << "the handler's work is made once per connection";
  EXPECT_EQ(testing::RawHeader(raw, "Server-InternalState"), "7");
}

TEST(Connection, TheLayersOwnAnswersNeverReachTheHandler) {
  Stub stub;
  HttpServer server(stub, Options());
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a body over the handler's MaxBody, refused unread",
       "POST /app/now HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413"},
      {"no Host", "GET /app/now HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"a preflight", "OPTIONS /app/now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 204"},
  };
  for (const auto& k : cases) {
    const std::string raw = testing::RawExchange(server.port(), k.request);
    EXPECT_TRUE(raw.starts_with(k.status)) << k.what << ": " << raw;
  }
  // Begin makes the work before anything else, so zero shows that it was not called.
  EXPECT_EQ(stub.works_made.load(), 0);
}

}  // namespace
}  // namespace vh::http
