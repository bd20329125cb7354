#include "people/calculator.h"

#include <chrono>

#include "model/records.h"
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

protocol::ReadyAnswer ServiceCalculator::PeopleAnswer(bool may_block) {
  using State = model::Database::FileState;
  auto current = [&](const State& state) -> protocol::ReadyAnswer {
    std::lock_guard lock(people_mu_);
    return people_ && people_state_ == state ? people_ : nullptr;
  };
  if (auto ready = current(db_.State())) return ready;
  if (!may_block) return nullptr;
  std::lock_guard making(make_mu_);
  // The state is taken before the rows are read: a commit in between makes
  // the next call see a newer state and make the answer again.
  const State state = db_.State();
  if (auto ready = current(state)) return ready;  // made while this one waited
  protocol::ReadyAnswer made = protocol::MakeReadyAnswer(ListPeople(""));
  std::lock_guard lock(people_mu_);
  people_ = made;
  people_state_ = state;
  return made;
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
    throw protocol::ServiceError("EDirectoryError",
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

protocol::ServiceDef DefineCalculator(std::shared_ptr<ServiceCalculator> svc) {
  using protocol::ArgType;
  using protocol::Args;
  auto text = [](const Args& a, size_t i) -> const std::string& { return std::get<std::string>(a[i]); };
  protocol::ServiceDef def{"Calculator", "ICalculator", kCalculatorGuid, {}};
  def.methods.push_back({"help", {}, [svc](const Args&) { return svc->help(); }, false});
  def.methods.push_back({"ListPeople",
                         {{"clue", ArgType::RawUTF8}},
                         [svc, text](const Args& a) { return svc->ListPeople(text(a, 0)); },
                         true,
                         [svc](bool may_block) { return svc->PeopleAnswer(may_block); }});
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
       [svc, text](model::Connection& c, const Args& a) -> protocol::Result {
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
