#include "people/calculator.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "model/records.h"
#include "util/address.h"
#include "util/await.h"
#include "util/gzip.h"
#include "util/json.h"
#include "util/metrics.h"

namespace vh::people {

using model::LocalPeople;

std::string ServiceCalculator::ListPeople(std::string_view) const {
  std::string out = "{\"rows\":[";
  auto c = db_.Acquire();
  bool first = true;
  model::ForEach<LocalPeople>(*c, "ID>0", [&](const LocalPeople& p) {
    if (!first) out += ',';
    first = false;
    model::AppendJson(out, p);
  });
  out += "]}";
  return out;
}

namespace {

// ListPeople's answer body: the rows answer as a JSON string in the result,
// written a row at a time. It is escaped a row at a time straight into the
// answer, so that making it takes about one answer's memory, not three; the
// kept answer and the streamed one are both written by it, so they are the
// same bytes.
class PeopleAnswerText {
 public:
  void Begin(std::string& out) {
    out += "{\"result\":[\"";
    Escaped(out, "{\"rows\":[");
  }
  void Row(std::string& out, const LocalPeople& p) {
    row_.assign(first_ ? "" : ",");
    first_ = false;
    model::AppendJson(row_, p);
    Escaped(out, row_);
  }
  void End(std::string& out) {
    Escaped(out, "]}");
    out += "\"]}";
  }

 private:
  void Escaped(std::string& out, std::string_view text) {
    escaped_.clear();
    AppendJsonString(escaped_, text);
    out.append(escaped_, 1, escaped_.size() - 2);  // without its quotes
  }
  std::string row_, escaped_;
  bool first_ = true;
};

constexpr size_t kStreamPiece = 64 * 1024;
constexpr int kStreamCachePages = 256;  // 1 MiB

}  // namespace

// The streams being sent. A stop ends them (the connections sending them
// may outlive the database), and their number is what limits_.streams bounds.
struct ServiceCalculator::Streams {
  std::mutex mu;
  std::list<Stream*> live;  // guarded by mu
  std::unordered_map<std::string, size_t> by_address;  // live ones per address key; guarded by mu
  bool closed = false;      // guarded by mu: the service is gone, no new stream starts
};

// One streamed answer: a pooled connection holding a read transaction and a
// cursor on the table, from its first piece to its last.
class ServiceCalculator::Stream : public api::BodySource {
 public:
  Stream(model::Database& db, std::shared_ptr<Streams> streams, std::string address_key)
      : address_key_(std::move(address_key)), db_(db), streams_(std::move(streams)) {}
  ~Stream() override {
    {
      std::lock_guard lock(streams_->mu);
      streams_->live.erase(at_);
      if (auto it = streams_->by_address.find(address_key_); it != streams_->by_address.end() && --it->second == 0)
        streams_->by_address.erase(it);
    }
    Release();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool Next(std::string& out) override {
    std::lock_guard lock(mu_);
    const size_t start = out.size();
    if (ended_) throw std::runtime_error("Server is shutting down");
    if (!lease_) {
      // The snapshot: every commit answered before the request is in it, and
      // none made while the answer is sent.
      lease_.emplace(db_.Acquire());
      // A scan of the whole table reads each page once: a large cache would
      // only hold the table in memory, once per stream.
      (*lease_)->SetCachePages(kStreamCachePages);
      (*lease_)->Exec("BEGIN");
      rows_.emplace(**lease_, model::Where("ID>0"));
      text_.Begin(out);
    }
    while (out.size() - start < kStreamPiece) {
      if (!rows_->Next(row_)) {
        text_.End(out);
        ended_ = true;
        Release();  // the read transaction ends with the last row
        return false;
      }
      text_.Row(out, row_);
    }
    return true;
  }

  // The service stops: the database goes, so the stream ends here.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    Release();
  }

  std::list<Stream*>::iterator at_;  // in streams_->live
  const std::string address_key_;    // counted in streams_->by_address

 private:
  void Release() {
    rows_.reset();  // its statement first, then the connection, whose transaction is rolled back
    if (lease_) {
      try {
        (*lease_)->SetCachePages(model::Connection::kCachePages);  // as the pool's others
      } catch (const std::exception&) {
        // It goes back to the pool with a small cache: slower, not wrong.
      }
    }
    lease_.reset();
  }

  model::Database& db_;
  const std::shared_ptr<Streams> streams_;
  std::mutex mu_;  // Next runs on one worker at a time; End comes from the stopping thread
  bool ended_ = false;
  std::optional<model::Database::Lease> lease_;
  std::optional<model::Cursor<LocalPeople>> rows_;
  PeopleAnswerText text_;
  LocalPeople row_;
};

ServiceCalculator::ServiceCalculator(model::Database& db, std::shared_ptr<Directory> directory,
                                     PeopleLimits limits)
    : db_(db), directory_(std::move(directory)), limits_(limits), streams_(std::make_shared<Streams>()) {}

ServiceCalculator::~ServiceCalculator() {
  {
    std::lock_guard lock(people_mu_);
    stopping_ = true;
  }
  build_cv_.notify_all();
  if (builder_.joinable()) builder_.join();
  std::lock_guard lock(streams_->mu);
  streams_->closed = true;
  for (Stream* s : streams_->live) s->End();
}

std::unique_ptr<api::BodySource> ServiceCalculator::StreamPeople(std::string_view client_address) {
  std::string key = util::AddressKey(client_address);
  std::lock_guard lock(streams_->mu);
  if (streams_->closed || streams_->live.size() >= limits_.streams) return nullptr;
  size_t& of_address = streams_->by_address[key];
  if (of_address >= limits_.StreamsPerAddress()) return nullptr;
  ++of_address;
  auto stream = std::make_unique<Stream>(db_, streams_, std::move(key));
  streams_->live.push_front(stream.get());
  stream->at_ = streams_->live.begin();
  util::metrics::Add(util::metrics::Get().answers_streamed);
  return stream;
}

size_t ServiceCalculator::PeopleStreamsAlive() {
  std::lock_guard lock(streams_->mu);
  return streams_->live.size();
}

api::ReadyAnswer ServiceCalculator::MakePeopleAnswer() const {
  auto body = std::make_shared<api::ReadyBody>();
  std::string& out = body->plain;
  PeopleAnswerText text;
  text.Begin(out);
  auto c = db_.Acquire();
  {
    model::Cursor<LocalPeople> rows(*c, "ID>0");
    LocalPeople p;
    while (rows.Next(p)) {
      text.Row(out, p);
      if (out.size() > limits_.ready_max) return nullptr;  // read no further: it is streamed
    }
  }
  text.End(out);
  if (out.size() > limits_.ready_max) return nullptr;
  if (out.size() >= util::kGzipThreshold && !util::Gzip(out, body->gzip)) body->gzip.clear();
  return body;
}

api::ReadyAnswer ServiceCalculator::PeopleAnswer(bool may_block) {
  if (!may_block) {
    const model::Database::FileState state = db_.State();
    std::lock_guard lock(people_mu_);
    return people_made_ && people_state_ == state ? people_ : nullptr;
  }
  api::ReadyAnswer answer;
  util::Await([&](util::Finish finish) {
    WhenPeopleReady([&answer, finish = std::move(finish)](api::ReadyAnswer a, std::exception_ptr e) {
      answer = std::move(a);
      finish(e);
    });
  });
  return answer;
}

void ServiceCalculator::WhenPeopleReady(api::ReadyDone done) {
  // The state is read before the kept answer is looked at: a commit after it
  // only makes the answer look older than it is.
  const model::Database::FileState state = db_.State();
  std::unique_lock lock(people_mu_);
  if (people_made_ && people_state_ == state) {
    api::ReadyAnswer ready = people_;  // null: too large to keep, streamed
    lock.unlock();
    return done(std::move(ready), nullptr);
  }
  if (stopping_) {
    lock.unlock();
    return done(nullptr, std::make_exception_ptr(std::runtime_error("Server is shutting down")));
  }
  waiting_.push_back(std::move(done));
  if (!builder_.joinable()) builder_ = std::thread([this] { BuilderLoop(); });
  build_cv_.notify_one();
}

size_t ServiceCalculator::PeopleAnswersAlive() {
  std::lock_guard lock(people_mu_);
  size_t n = people_ ? 1 : 0;
  for (const auto& w : older_) n += !w.expired();
  return n;
}

void ServiceCalculator::ReleaseOlder() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(people_mu_);
  // Older answers still being sent stay while they fit, with the current
  // one, in ready_max bytes, so that with the answer about to be made at
  // most twice ready_max is alive. Readers of small answers are then never
  // cut off by the saves of others; past the bound the oldest go first.
  std::erase_if(older_, [](const auto& w) { return w.expired(); });
  size_t held = people_ ? people_->plain.size() + people_->gzip.size() : 0;
  for (auto it = older_.rbegin(); it != older_.rend(); ++it) {
    auto body = it->lock();
    if (!body) continue;
    held += body->plain.size() + body->gzip.size();
    if (held > limits_.ready_max) body->revoked.store(true, std::memory_order_relaxed);
  }
  const auto revoked = [](const auto& w) {
    auto body = w.lock();
    return body && body->revoked.load(std::memory_order_relaxed);
  };
  // The HTTP layer's sweep closes their connections within a fraction of a
  // second; a build goes ahead after a while even if one lingers.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (!stopping_ && Clock::now() < give_up && std::any_of(older_.begin(), older_.end(), revoked))
    build_cv_.wait_for(lock, std::chrono::milliseconds(20));
  std::erase_if(older_, [](const auto& w) { return w.expired(); });
}

void ServiceCalculator::BuilderLoop() {
  using Clock = std::chrono::steady_clock;
  // Building a large answer is background work: the I/O threads and workers
  // that answer logons and small calls go first when the cores are busy.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  // A build may start once as much time has passed since the last one ended
  // as that one took: under steady writes the builder is busy at most half
  // the time, whatever the table's size, and a small table is never kept waiting.
  Clock::time_point next_build = Clock::now();
  std::unique_lock lock(people_mu_);
  for (;;) {
    build_cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) break;
    build_cv_.wait_until(lock, next_build, [&] { return stopping_; });
    if (stopping_) break;
    // These asked before the state is read, so an answer made from it holds
    // every save answered before their requests. Later ones wait for the next round.
    std::vector<api::ReadyDone> answering = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    api::ReadyAnswer made;
    std::exception_ptr error;
    try {
      const model::Database::FileState state = db_.State();
      bool current = false;
      {
        std::lock_guard guard(people_mu_);
        if (people_made_ && people_state_ == state) {
          made = people_;
          current = true;
        }
      }
      if (!current) {
        ReleaseOlder();
        const auto started = Clock::now();
        made = MakePeopleAnswer();
        const auto ended = Clock::now();
        next_build = ended + (ended - started);
        std::lock_guard publish(people_mu_);
        if (people_) older_.push_back(people_);
        people_ = made;
        people_state_ = state;
        people_made_ = true;
      }
    } catch (...) {
      error = std::current_exception();
      made.reset();
    }
    for (auto& done : answering) done(made, error);
    answering.clear();
    lock.lock();
  }
  // Stopping: whoever still waits hears so.
  std::vector<api::ReadyDone> left = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  for (auto& done : left)
    done(nullptr, std::make_exception_ptr(std::runtime_error("Server is shutting down")));
}

std::string ServiceCalculator::SavePerson(std::string_view userid, std::string_view name,
                                          std::string_view country,
                                          std::string_view address) const {
  return model::WriteTransaction(db_, [&](model::Connection& c) {
    return SavePersonOn(c, userid, name, country, address);
  });
}

std::string ServiceCalculator::SavePersonOn(model::Connection& c, std::string_view userid,
                                            std::string_view name, std::string_view country,
                                            std::string_view address) const {
  auto p = model::LoadFirst<LocalPeople>(c, "userid = ?", {userid});
  p.name = name;
  p.country = country;
  p.address = address;
  if (p.ID != 0) {
    model::Update(db_, c, p);
  } else {
    p.userid = userid;
    model::Add(db_, c, p);
  }
  return "";
}

std::string ServiceCalculator::SearchPeople(std::string_view namestub,
                                            std::string_view faculty) const {
  if (!directory_)
    throw api::ServiceError("EDirectoryError",
                                 "No staff directory is configured ([directory] url)");
  auto& m = util::metrics::Get();
  const auto started = std::chrono::steady_clock::now();
  try {
    std::string rows = directory_->Search(namestub, "%ou=" + std::string(faculty) + "%");
    util::metrics::Add(m.directory_searches);
    m.directory_latency.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return rows;
  } catch (...) {
    util::metrics::Add(m.directory_errors);
    throw;
  }
}

api::ServiceDef DefineCalculator(std::shared_ptr<ServiceCalculator> svc) {
  using api::ArgType;
  using api::Args;
  auto text = [](const Args& a, size_t i) -> const std::string& { return std::get<std::string>(a[i]); };
  api::ServiceDef def{"Calculator", "ICalculator", kCalculatorGuid, {}};
  def.methods.push_back({"help", {}, [svc](const Args&) { return svc->help(); }, false});
  def.methods.push_back({"ListPeople",
                         {{"clue", ArgType::RawUTF8}},
                         [svc, text](const Args& a) { return svc->ListPeople(text(a, 0)); },
                         true,
                         [svc](bool may_block) { return svc->PeopleAnswer(may_block); },
                         nullptr,
                         [svc](api::ReadyDone done) { svc->WhenPeopleReady(std::move(done)); },
                         [svc](std::string_view address) { return svc->StreamPeople(address); }});
  def.methods.push_back(
      {"SavePerson",
       {{"userid", ArgType::RawUTF8},
        {"name", ArgType::RawUTF8},
        {"country", ArgType::RawUTF8},
        {"address", ArgType::RawUTF8}},
       [svc, text](const Args& a) {
         return svc->SavePerson(text(a, 0), text(a, 1), text(a, 2), text(a, 3));
       },
       true,
       nullptr,
       [svc, text](model::Connection& c, const Args& a) -> api::Result {
         return svc->SavePersonOn(c, text(a, 0), text(a, 1), text(a, 2), text(a, 3));
       }});
  def.methods.push_back({"SearchPeople",
                         {{"namestub", ArgType::RawUTF8},
                          {"faculty", ArgType::RawUTF8},
                          {"flagstaff", ArgType::Boolean},
                          {"flagfaculty", ArgType::Boolean},
                          {"flagadjunct", ArgType::Boolean},
                          {"flaggrad", ArgType::Boolean},
                          {"flagugrad", ArgType::Boolean},
                          {"flagvisitor", ArgType::Boolean},
                          {"flagactive", ArgType::Boolean}},
                         [svc, text](const Args& a) {
                           return svc->SearchPeople(text(a, 0), text(a, 1));
                         }});
  return def;
}

}  // namespace vh::people
