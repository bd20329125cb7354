/*
 * Turns a caught exception into the parts of a 500 answer: a class name and a message fit for the
 * client, then a JSON object that nests both, with the place of the failure, under the class name.
 */
#include "api/errors.h"

#include "model/database.h"
#include "util/json.h"
#include "api/services.h"

namespace vh::api {

std::string ExceptionObject(std::string_view class_name, std::string_view address,
                            std::string_view message) {
  std::string out = "{";
  AppendJsonString(out, class_name);
  out += ":{\"ClassName\":";
  AppendJsonString(out, class_name);
  out += ",\"Address\":";
  AppendJsonString(out, address);
  out += ",\"Message\":";
  AppendJsonString(out, message);
  out += "}}";
  return out;
}

std::string ClassNameOf(const std::exception& e) {
  // ServiceError comes first because it carries its own class name. The casts match derived types
  // too, so a full database file is also reported as EDatabaseError.
  if (auto* s = dynamic_cast<const ServiceError*>(&e)) return s->class_name();
  if (dynamic_cast<const model::DatabaseError*>(&e)) return "EDatabaseError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}

std::string ShownMessageOf(const std::exception& e) {
  // A full file's text names neither (model/database.cc); any other
  // database error's begins with the statement, or the file's path.
  if (dynamic_cast<const model::DatabaseError*>(&e) && !dynamic_cast<const model::DatabaseFull*>(&e))
    return "the database could not do it; the server's event log says why";
  return e.what();
}

}  // namespace vh::api
