// Micro-benchmarks of the request path's pieces (Google Benchmark).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "accounts/bridge.h"
#include "auth/jwt.h"
#include "model/records.h"
#include "model/schema.h"
#include "people/calculator.h"
#include "api/args.h"
#include "api/rest_api.h"

namespace {

using namespace vh;

// A REST API over a fresh database in /tmp, with REVeduro logged on.
struct Fixture {
  // Builds the whole signed-on state once: tables before accounts, accounts before the loads that
  // look them up, and the logon last, since its proof needs the user's stored password hash.
  Fixture() {
    spdlog::set_level(spdlog::level::off);
    // The process id in the name keeps two runs at the same time out of each other's database.
    dir = std::filesystem::temp_directory_path() / ("vhbench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    db = model::Database::Open((dir / "b.db3").string());
    model::CreateMissingTables(*db, "qwertyz");
    bridge.initial_password = "qwertyz";
    bridge.CreateSpecialAccounts(*db);
    rest = std::make_unique<api::RestApi>(*db, "root");
    calc = std::make_shared<people::ServiceCalculator>(*db, nullptr);
    rest->AddService(people::DefineCalculator(calc));
    model::AuthUser user;
    model::AuthGroup group;
    {
      auto c = db->Acquire();
      user = model::LoadFirst<model::AuthUser>(*c, "LogonName = ?", {std::string_view("REVeduro")});
      group = model::LoadFirst<model::AuthGroup>(*c, "ID = ?", {user.GroupRights});
    }
    const std::string client(64, 'c');
    // The logon goes straight to the session store, without an HTTP request. Its proof hashes the
    // root, the server's nonce, the client's nonce, the logon name and the stored password hash,
    // joined in that order.
    auto logon = rest->sessions().Logon(
        user, group, client,
        util::Sha256Hex("root" + rest->sessions().Nonce() + client + user.LogonName +
                            user.PasswordHashHexa));
    key = util::SigningKey(logon->key_text, user.PasswordHashHexa);
    session = logon->session->session_id;
  }
  ~Fixture() {
    // The REST API was built on *db, so it goes first; the directory is removed only after the
    // database object is gone.
    rest.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  // Appends 24 hex digits, three groups of eight: session id, the fixed number 1 and the signature
  // of the URL as it was before the parameter. Session 42 gives "0000002a00000001" and then the
  // signature; the text "00000001" that is signed must match the 1u printed.
  std::string Signed(const std::string& url) {
    char sig[25];
    std::snprintf(sig, sizeof sig, "%08x%08x%08x", session, 1u,
                  util::UrlSignature(key, "00000001", url));
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "session_signature=" + sig;
  }

  std::filesystem::path dir;
  std::unique_ptr<model::Database> db;
  accounts::AccountBridge bridge;
  std::unique_ptr<api::RestApi> rest;
  std::shared_ptr<people::ServiceCalculator> calc;
  uint32_t key = 0, session = 0;
};

// One fixture serves all benchmarks and is built at the first call, so rows saved by one benchmark
// are there for the next.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_SignedHelp(benchmark::State& state) {
  // Signed once outside the loop, so neither the signing nor the building of the fixture is timed.
  const std::string url = F().Signed("root/Calculator.help");
  http::Answer resp;
  for (auto _ : state) {
    F().rest->Handle({"GET", url, "", "", "", "127.0.0.1"}, resp);
    benchmark::DoNotOptimize(resp.body);
  }
}
BENCHMARK(BM_SignedHelp);

void BM_DecodeArrayArgs(benchmark::State& state) {
  auto def = people::DefineCalculator(F().calc);
  // Taken by position: a change in the order of DefineCalculator's methods would time another
  // method here.
  const auto& save = def.methods[2];
  api::Args args;
  for (auto _ : state) {
    api::DecodeArgs(def, save, R"(["u1","Some Name","Country","1 Long Street"])", "", args);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_DecodeArrayArgs);

void BM_ListPeople(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // flag keeps the rows from being saved again. It is shared by all arguments, so a second Arg
  // would not add rows.
  static bool filled = false;
  if (!filled) {
    for (int i = 0; i < state.range(0); ++i)
      F().calc->SavePerson("u" + std::to_string(i), "Name", "Country", "Address");
    filled = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(F().calc->ListPeople(""));
}
BENCHMARK(BM_ListPeople)->Arg(100);

// The ready answer's check: is the kept ListPeople answer current?
void BM_ListPeopleReady(benchmark::State& state) {
  F().calc->PeopleAnswer(true);
  for (auto _ : state) benchmark::DoNotOptimize(F().calc->PeopleAnswer(false));
}
BENCHMARK(BM_ListPeopleReady);

void BM_SavePersonUpdate(benchmark::State& state) {
  // The same id each time, so from the second save on the row is already there.
  for (auto _ : state) F().calc->SavePerson("bench", "n", "c", "a");
}
BENCHMARK(BM_SavePersonUpdate);

// The "davudev" token check of WhoAmI.
void BM_VerifyToken(benchmark::State& state) {
  const std::string secret = "kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz";
  // A fixed time 1,000 s after the token's iat and 3,600 s before its exp, so the result does not
  // depend on the machine's clock.
  const int64_t now = 1800000000;
  const std::string token = auth::SignHs256(
      R"({"iss":"someone","iat":1799999000,"exp":1800003600,"jti":"x"})", secret);
  for (auto _ : state) benchmark::DoNotOptimize(auth::VerifyHs256(token, secret, now));
}
BENCHMARK(BM_VerifyToken);

}  // namespace

BENCHMARK_MAIN();
