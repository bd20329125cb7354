// The service registry: what a published service looks like to the dispatcher.
//
// A service is a name, an interface name and a list of methods; a method is a
// name, its arguments' names and declared types, and a callable. Services are
// built once at start and only read afterwards, so a ServiceDef may be read
// from any number of threads at once. The callables themselves must be safe
// to run concurrently: every service instance is shared by all workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/query.h"
#include "http/handler.h"

namespace vh::model {
class Connection;
}

namespace vh::api {

enum class ArgType { RawUTF8, String, Boolean };

// The declared type name shown in argument errors: "RawUTF8", "string", "Boolean".
const char* TypeName(ArgType t);

struct ArgDef {
  std::string name;
  ArgType type;
};

using ArgValue = std::variant<std::string, bool>;
using Args = std::vector<ArgValue>;

// A method's one result: text is written as a JSON string, a bool as true/false.
using Result = std::variant<std::string, bool>;

// A finished answer body kept for reuse by every request that asks for it
// (http/handler.h): sent without a copy, and revoked by its maker when a
// newer one replaces it.
using ReadyBody = http::SharedBody;
using ReadyAnswer = http::SharedBodyPtr;
// Called with the answer, or with what making it threw, or with neither
// when the answer is too large to keep: it is then streamed (MethodDef::stream).
using ReadyDone = std::function<void(ReadyAnswer, std::exception_ptr)>;
// The body of an answer made as it is sent (http/handler.h).
using BodySource = http::BodySource;

// The body of a method's answer: {"result":[<result>]}.
void AppendAnswerBody(std::string& out, const Result& result);

// The ready body of a method answering the text `result`.
ReadyAnswer MakeReadyAnswer(const std::string& result);

struct MethodDef {
  std::string name;
  std::vector<ArgDef> args;
  std::function<Result(const Args&)> call;
  // False for methods that never block (no database, directory or network
  // work): the I/O thread runs them at once instead of handing them to a worker.
  bool blocking = true;
  // Set for a method whose answer depends on no argument, only on stored
  // data; `call` is then not used. It returns the current answer. With
  // may_block false it returns null instead of waiting for one to be made,
  // so the I/O thread can ask and hand the request to a worker on null.
  // With may_block true, null says the answer is too large to keep (`stream`).
  std::function<ReadyAnswer(bool may_block)> ready = nullptr;
  // Set for a method whose whole work is one database write, done on the
  // connection it is given inside the group commit: the I/O thread queues it
  // there instead of handing the request to a worker. `call` must do the same
  // work for callers that wait.
  std::function<Result(model::Connection&, const Args&)> write = nullptr;
  // With `ready`, the form that never blocks: calls `done` once an answer
  // current for this moment is there: at once on the caller's thread when it
  // is, else later on the service's own thread. `done` must not block.
  std::function<void(ReadyDone done)> when_ready = nullptr;
  // With `ready`, for an answer too large to keep (`ready` or `when_ready`
  // gave neither an answer nor an error): the whole answer body, made piece
  // by piece as it is sent, from one read snapshot taken at its first piece.
  // Never blocks. Null when as many such answers as may be are being sent,
  // in all or to `client_address`: the call is then refused 503.
  std::function<std::unique_ptr<BodySource>(std::string_view client_address)> stream = nullptr;
};

struct ServiceDef {
  std::string name;            // on the wire, e.g. "Calculator"
  std::string interface_name;  // e.g. "ICalculator"
  std::string guid;
  std::vector<MethodDef> methods;
};

// An error raised by a service method, with the class name that the error
// answer reports. Other exceptions are reported under a class name derived
// from their type (see errors.h).
class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string class_name, const std::string& message)
      : std::runtime_error(message), class_name_(std::move(class_name)) {}
  const std::string& class_name() const { return class_name_; }

 private:
  std::string class_name_;
};

// What a service method may know of the request it runs for. The dispatcher
// sets it on the running thread for the duration of the call.
struct CallContext {
  std::string_view logon_name;     // empty for a call without a session
  std::string_view cookie_header;  // the request's Cookie header, raw
  uint32_t session_id = 0;
  std::string_view client_address;  // the peer's, or the one a trusted proxy names
};

// The context of the call running on this thread, or nullptr outside a call.
const CallContext* CurrentCall();

// Sets the current call for the lifetime of the scope.
class CallScope {
 public:
  explicit CallScope(const CallContext* ctx);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const CallContext* previous_;
};

}  // namespace vh::api
