// The Calculator service: locally kept people and the staff directory search.
//
// One shared instance serves every call on every worker thread; it holds no
// state between calls. Database and directory failures are raised to the
// dispatcher, which answers them with a 500 error answer.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "model/database.h"
#include "people/directory.h"
#include "api/services.h"

namespace vh::people {

inline constexpr const char* kCalculatorGuid = "{DA3B3FD1-2DEA-4B32-8EA2-C2712B043482}";

// How large a ListPeople answer may be kept, and how many larger ones may
// be streamed at once.
struct PeopleLimits {
  size_t ready_max = 16 << 20;  // bytes of the kept answer; a larger one is streamed
  size_t streams = 8;          // streamed answers being sent at once; past it: 503
  // Of them, to one client address (util::AddressKey): half, at least one,
  // so that one address cannot hold them all.
  size_t StreamsPerAddress() const { return std::max<size_t>(1, streams / 2); }
};

class ServiceCalculator {
 public:
  // `directory` may be null: no directory is configured.
  ServiceCalculator(model::Database& db, std::shared_ptr<Directory> directory, PeopleLimits limits = {});
  // Answers the waiting with an error, stops the builder, and ends the
  // streams still being sent (their connections may outlive the database).
  ~ServiceCalculator();
  ServiceCalculator(const ServiceCalculator&) = delete;
  ServiceCalculator& operator=(const ServiceCalculator&) = delete;

  // Always "hello".
  std::string help() const { return "hello"; }

  // The rows answer {"rows":[...]} with every LocalPeople record in ascending
  // ID order. `clue` is part of the signature and is not used.
  std::string ListPeople(std::string_view clue) const;

  // ListPeople's whole answer body, kept ready: made once per state of the
  // file (Database::State), so it reflects every commit of this process
  // answered before the call, and another process's commits after
  // kOutsideChangeDelay. WhenPeopleReady calls `done` at once when the kept
  // answer is current; otherwise a builder thread of the service's own makes
  // a new one (one at a time, however many ask, and under steady writes
  // busy at most half the time) and calls `done` there. No caller's thread
  // waits for it.
  //
  // Memory: the current answer and older ones still being sent to slow
  // readers, each of at most limits.ready_max bytes, hold at most
  // ready_max together before a build, so at most twice that with the
  // answer being made. The older ones past that, oldest first, are revoked
  // (ReadyBody::revoked), which closes connections still sending them, and
  // the builder waits for them to be gone. Small answers are never revoked
  // under a reader who is still taking one. An answer that grows past
  // ready_max is not kept: `done` gets neither answer nor error, and the
  // caller streams it (StreamPeople).
  void WhenPeopleReady(api::ReadyDone done);
  // With may_block false: the kept answer when current, else null. With
  // may_block true: waits for WhenPeopleReady (tools, tests); null when the
  // answer is too large to keep. Throws DatabaseError.
  api::ReadyAnswer PeopleAnswer(bool may_block);
  // ListPeople's whole answer body, the same bytes as the kept answer would
  // be, made a piece (about 64 KiB) at a time from one read snapshot, which
  // its first piece takes: later commits are not in it. Null when
  // limits.streams are being sent, or StreamsPerAddress() to
  // `client_address`. While it is alive it holds a pooled connection; its
  // snapshot ends with its last piece, or with it.
  std::unique_ptr<api::BodySource> StreamPeople(std::string_view client_address = {});
  // Streamed answers alive now.
  size_t PeopleStreamsAlive();
  // Answers alive now: the current one and any older one still held.
  size_t PeopleAnswersAlive();

  // Updates name, country and address of the first record whose userid equals
  // `userid` without regard to case, or adds a new record. The lookup and the
  // write are one transaction, so concurrent saves of one new userid leave one
  // row. Returns the empty text.
  std::string SavePerson(std::string_view userid, std::string_view name, std::string_view country,
                         std::string_view address) const;
  // SavePerson's work on `c`, the group commit's connection, inside its batch.
  std::string SavePersonOn(model::Connection& c, std::string_view userid, std::string_view name,
                           std::string_view country, std::string_view address) const;

  // The directory's people whose surname is LIKE `namestub` within `faculty`.
  // The flags are accepted and ignored. Throws ServiceError when no directory
  // is configured; directory errors reach the caller.
  std::string SearchPeople(std::string_view namestub, std::string_view faculty) const;

 private:
  model::Database& db_;
  std::shared_ptr<Directory> directory_;

  void BuilderLoop();
  // ListPeople's whole answer, made now; null once it grows past limits_.ready_max.
  api::ReadyAnswer MakePeopleAnswer() const;
  // Revokes the older answers and waits (a bounded time) until they are gone.
  void ReleaseOlder();

  const PeopleLimits limits_;
  class Stream;
  struct Streams;
  const std::shared_ptr<Streams> streams_;  // outlives the service while a stream does

  std::mutex people_mu_;
  bool people_made_ = false;  // people_ and people_state_ say what the state's answer is; guarded
  api::ReadyAnswer people_;   // null when made and too large to keep; guarded by people_mu_
  model::Database::FileState people_state_;  // the state it was made from; guarded
  std::vector<api::ReadyDone> waiting_;  // guarded by people_mu_
  std::vector<std::weak_ptr<const api::ReadyBody>> older_;  // guarded by people_mu_
  bool stopping_ = false;                    // guarded by people_mu_
  std::condition_variable build_cv_;
  std::thread builder_;  // started by the first wait
};

// The service definition published as "Calculator" / "ICalculator".
api::ServiceDef DefineCalculator(std::shared_ptr<ServiceCalculator> svc);

}  // namespace vh::people
