// Method calls. Arguments are decoded once, on the I/O thread, and then the
// call goes where it can be answered soonest without blocking that thread:
//   - a method that never blocks runs at once;
//   - a method whose whole work is one database write is queued on the
//     group commit (model/database.h), whose writer thread answers it;
//   - a method with a kept answer (the ready answer, e.g. ListPeople) is
//     answered from it at once when it is current, else when its maker has
//     made the next one;
//   - anything else runs on a worker.
#include <spdlog/spdlog.h>

#include "api/args.h"
#include "api/rest_api.h"
#include "api/work.h"
#include "util/address.h"
#include "util/log_throttle.h"
#include "util/metrics.h"

namespace vh::api {
namespace {

// The kept answer, or for one too large to keep (null) the answer streamed,
// or a refusal when as many streams as may be are running.
void ReadyAnswerIs(http::Answer& resp, ReadyAnswer answer, const MethodDef& method,
                   std::string_view client_address) {
  resp.body.clear();
  if (!answer) {
    if (auto stream = method.stream ? method.stream(client_address) : nullptr) {
      resp.stream = std::move(stream);
    } else {
      util::metrics::Add(util::metrics::Get().streams_refused);
      static util::LogThrottle throttle;
      if (uint64_t more; throttle.Allow(more))
        spdlog::warn("{} from {} refused: as many of its answers as may be are being streamed, in all "
                     "or to that address{}",
                     method.name, util::Sample(client_address), util::LeftOut(more));
      return SetError(resp, Refusal{503, "Server busy: too many large answers being sent; try again", 1});
    }
  }
  resp.shared = std::move(answer);
  resp.status = 200;
  resp.content_type = kJsonContentType;
}

}  // namespace

std::optional<Refusal> RestApi::TakeWrite(std::string_view address) {
  const int64_t wait = writes_.Take(util::AddressKey(address), clock_());
  if (!wait) return std::nullopt;
  util::metrics::Add(util::metrics::Get().writes_refused_rate);
  static util::LogThrottle throttle;
  if (uint64_t more; throttle.Allow(more))
    spdlog::warn("Write refused: {} is past its write rate; retry in {} s{}", util::Sample(address),
                 wait, util::LeftOut(more));
  return Refusal{429, "Too many writes from this address; try again in " + std::to_string(wait) + " s",
                 static_cast<int>(wait)};
}

http::Step RestApi::MethodBegin(http::Exchange& ex, Work& w, http::Resume& resume) {
  const http::Request& req = ex.request;
  const Route& route = w.route;
  const MethodDef& method = *route.method;
  http::Answer& resp = ex.answer;
  // A write from an address past its rate is refused before its arguments are read.
  if (method.write)
    if (auto refused = TakeWrite(req.client_address)) {
      SetError(resp, *refused);
      return http::Step::Answered;
    }
  if (auto refused = DecodeArgs(*route.service, method, req.body, route.params, w.args)) {
    SetError(resp, *refused);
    return http::Step::Answered;
  }
  if (!method.blocking) {
    CallMethod(ex, w);
    return http::Step::Answered;
  }
  if (method.write) {
    // The exchange stays where it is, untouched by its connection, until
    // `resume` hands it back: the writer thread may use it till then.
    const size_t bytes = req.body.size() + route.params.size();
    db_.SubmitWrite(
        [&ex, &w](model::Connection& c) {
          const SessionUser& s = *w.session;
          CallContext ctx{s.user.LogonName, ex.request.cookie, s.session_id, ex.request.client_address};
          CallScope scope(&ctx);
          Result result = w.route.method->write(c, w.args);
          ex.answer.body.clear();
          AppendAnswerBody(ex.answer.body, result);
          ex.answer.status = 200;
          ex.answer.content_type = kJsonContentType;
        },
        [&ex, &w, resume](std::exception_ptr error) mutable {
          // A commit that failed after the write ran takes its answer back.
          if (error) MethodFailed(w.route, error, ex.answer);
          resume();
        },
        bytes);
    return http::Step::Queued;
  }
  if (method.ready) {
    try {
      if (auto answer = method.ready(false)) {
        ReadyAnswerIs(resp, std::move(answer), method, req.client_address);
        return http::Step::Answered;
      }
    } catch (const std::exception&) {
      // Not current, and making it failed: the worker's call reports it.
    }
    if (method.when_ready) {
      method.when_ready([&ex, &w, resume](ReadyAnswer answer, std::exception_ptr error) mutable {
        if (error)
          MethodFailed(w.route, error, ex.answer);
        else
          ReadyAnswerIs(ex.answer, std::move(answer), *w.route.method, ex.request.client_address);
        resume();
      });
      return http::Step::Queued;
    }
  }
  return http::Step::Worker;
}

void RestApi::CallMethod(http::Exchange& ex, Work& w) {
  const Route& route = w.route;
  const SessionUser& session = *w.session;
  http::Answer& resp = ex.answer;
  CallContext ctx{session.user.LogonName, ex.request.cookie, session.session_id, ex.request.client_address};
  CallScope scope(&ctx);
  try {
    if (route.method->ready) {
      ReadyAnswerIs(resp, route.method->ready(true), *route.method, ex.request.client_address);
    } else {
      Result result = route.method->call(w.args);
      resp.body.clear();
      AppendAnswerBody(resp.body, result);
      resp.status = 200;
      resp.content_type = kJsonContentType;
    }
  } catch (...) {
    MethodFailed(route, std::current_exception(), resp);
  }
}

void RestApi::MethodFailed(const Route& route, std::exception_ptr error, http::Answer& resp) {
  const std::string where = route.service->name + "." + route.method->name;
  // A signed client can repeat a failing call as fast as it likes (every
  // save into a full database fails alike): one line a second per method and
  // error class, with the count of those left out.
  static util::KeyedLogThrottle throttle;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const std::string cls = ClassNameOf(e);
    if (uint64_t more; throttle.Allow(where + " " + cls, more))
      spdlog::error("{} raised {}: {}{}", where, cls, e.what(), util::LeftOut(more));
    SetError(resp, 500, ExceptionObject(cls, where, ShownMessageOf(e)));
  } catch (...) {
    if (uint64_t more; throttle.Allow(where, more))
      spdlog::error("{} raised an unknown exception{}", where, util::LeftOut(more));
    SetError(resp, 500);
  }
}

}  // namespace vh::api
