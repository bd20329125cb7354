/*
 * Turns the body or the URL parameters of a service call into typed arguments. DecodeArgs picks
 * the source; its Decoder first gives every argument its default, then overwrites those that the
 * source supplies. Text goes on to Array or Object, while UrlParams reads pairs itself or hands an
 * array to Array. A step that fails writes the shared Refusal and returns false, and DecodeArgs
 * then returns that refusal.
 */
#include "api/args.h"

#include <boost/json.hpp>
#include <boost/url/pct_string_view.hpp>

#include "util/ascii.h"
#include "util/utf8.h"
#include "api/errors.h"
#include "api/query.h"

namespace vh::api {
namespace {

constexpr std::string_view kSignatureParam = "session_signature";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

class Decoder {
 public:
  Decoder(const ServiceDef& s, const MethodDef& m, Args& out, Refusal& fail)
      : service_(s), method_(m), out_(out), fail_(fail) {
    // Fixes both the length of out and the type held in each slot, so a handler can index its
    // declared arguments and std::get them even when they were not sent.
    out_.clear();
    for (const ArgDef& a : m.args) {
      if (a.type == ArgType::Boolean)
        out_.emplace_back(false);
      else
        out_.emplace_back(std::string());
    }
  }

  // "I% failed on %:% [%]" for argument `i`.
  bool FailOn(size_t i) {
    const ArgDef& a = method_.args[i];
    fail_.status = 406;
    fail_.text = "I" + service_.name + "." + method_.name + " failed on " + a.name + ":" +
                 TypeName(a.type) + " [missing or invalid value]";
    return false;
  }

  // "% % for %": the argument text is no JSON array, object or null.
  bool FailBadInput() {
    fail_.status = 406;
    fail_.text = "sicShared execution failed (probably due to bad input parameters) for " +
                 service_.name + "." + method_.name;
    return false;
  }

  // A Boolean also takes a number, where 0 is false and 2 is true, but not the string "true" or
  // null. A String takes nothing but a JSON string, so 5 is refused.
  bool Set(size_t i, const boost::json::value& v) {
    if (method_.args[i].type == ArgType::Boolean) {
      if (v.is_bool()) out_[i] = v.get_bool();
      else if (v.is_int64()) out_[i] = v.get_int64() != 0;
      else if (v.is_uint64()) out_[i] = v.get_uint64() != 0;
      else if (v.is_double()) out_[i] = v.get_double() != 0;
      else return FailOn(i);
      return true;
    }
    if (!v.is_string()) return FailOn(i);
    out_[i] = std::string(v.get_string());
    return true;
  }

  bool Text(std::string_view text) {
    text = TrimLeft(text);
    if (text.empty()) return true;
    if (text.front() == '[') return Array(text);
    if (text.front() == '{') return Object(text);
    if (text.substr(0, 4) == "null") return true;
    return FailBadInput();
  }

  // Values in declaration order. The array may end early (defaults follow)
  // and may hold surplus values (ignored).
  bool Array(std::string_view text) {
    // The text is parsed value by value, so an error can name its argument. With ["a", "b"] and
    // three arguments, pos goes from 1 to the comma at 4, then from 6 to the bracket at 9, and the
    // third argument keeps its default.
    thread_local boost::json::parser parser;
    size_t pos = 1;
    auto skip = [&] {
      while (pos < text.size() && IsSpace(text[pos])) ++pos;
    };
    skip();
    if (pos < text.size() && text[pos] == ']') return true;
    for (size_t i = 0; i < method_.args.size(); ++i) {
      skip();
      parser.reset();
      boost::system::error_code ec;
      size_t used = parser.write_some(text.data() + pos, text.size() - pos, ec);
      if (ec) return FailOn(i);
      pos += used;
      if (!Set(i, parser.release())) return false;
      skip();
      if (pos < text.size() && text[pos] == ']') return true;
      if (pos >= text.size() || text[pos] != ',') {
        // With neither comma nor bracket after a value, the next argument is blamed: in ["a" "b"]
        // that is the second. After the last argument the rest of the text is not examined.
        return i + 1 < method_.args.size() ? FailOn(i + 1) : true;
      }
      ++pos;
    }
    return true;
  }

  bool Object(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return FailBadInput();
    for (const auto& member : v.get_object()) {
      for (size_t i = 0; i < method_.args.size(); ++i) {
        // Names that match no argument are passed over. Keys that differ only in case reach the
        // same argument, and the later one wins.
        if (!ascii::IEquals(member.key(), method_.args[i].name)) continue;
        if (!Set(i, member.value())) return false;
        break;
      }
    }
    return true;
  }

  bool UrlParams(std::string_view params) {
    std::string_view probe = params;
    while (!probe.empty() && probe.front() == '+') probe.remove_prefix(1);
    if (!probe.empty() && (probe.front() == '[' || ascii::IStartsWith(probe, "%5B"))) {
      auto pct = boost::urls::make_pct_string_view(probe);
      if (!pct) return FailBadInput();
      boost::urls::encoding_opts opt;
      opt.space_as_plus = true;
      // The decoded text is a temporary that lives until Array returns, and Array copies the
      // values out of it.
      return Array(pct->decode(opt));
    }
    size_t count = 0;
    bool ok = true;
    const bool valid = ForEachParam(params, [&](std::string_view key, std::string_view value) {
      // The callback has no way to stop the walk, so after a failure ok turns the remaining pairs
      // into no-ops and they cannot replace its text.
      if (!ok || key == kSignatureParam) return;
      // Unknown names count too, the signature does not: 128 pairs pass and the next is refused.
      if (++count > kMaxUrlParameters) {
        fail_.status = 500;
        fail_.text = ExceptionObject(
            "ESecurityException", service_.name + "." + method_.name,
            "Security Policy: Accept up to 128 parameters for " + service_.name + "." +
                method_.name + ".FillInput");
        ok = false;
        return;
      }
      for (size_t i = 0; i < method_.args.size(); ++i) {
        if (!ascii::IEquals(key, method_.args[i].name)) continue;
        // A Boolean is read as JSON, so true and 1 work while yes and an empty value are refused.
        // A string is taken as it stands, without quotes.
        if (method_.args[i].type == ArgType::Boolean) {
          boost::system::error_code ec;
          auto v = boost::json::parse(value, ec);
          ok = ec ? FailOn(i) : Set(i, v);
        } else if (!util::IsUtf8(value)) {
          ok = FailOn(i);  // as a body's JSON parser refuses the same bytes
        } else {
          out_[i] = std::string(value);
        }
        break;
      }
    });
    if (!valid) return FailBadInput();
    if (!ok) return false;
    return true;
  }

 private:
  const ServiceDef& service_;
  const MethodDef& method_;
  Args& out_;
  Refusal& fail_;
};

}  // namespace

std::optional<Refusal> DecodeArgs(const ServiceDef& service, const MethodDef& method,
                                  std::string_view body, std::string_view params, Args& out) {
  Refusal fail;
  Decoder d(service, method, out, fail);
  bool ok = true;
  // A body of white space alone counts as absent. A body of null does not: the URL parameters are
  // then ignored and the defaults stand.
  if (!TrimLeft(body).empty())
    ok = d.Text(body);
  else if (!params.empty())
    ok = d.UrlParams(params);
  if (ok) return std::nullopt;
  return fail;
}

}  // namespace vh::api
