// What a request carries in its text: the name=value pairs of a URL query
// or form body, and cookies. Free functions; thread-safe.
#pragma once

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <string>
#include <string_view>

namespace vh::api {

// Calls fn(key, value) for each pair of `query`, both percent-decoded with
// '+' read as a blank. Returns false, calling nothing, when `query` is not a
// valid query text. Boost.URL 1.81 reads the last value up to a NUL, so the
// text is copied into a string of its own first.
template <class F>
bool ForEachParam(std::string_view query, F&& fn) {
  const std::string text(query);
  auto parsed = boost::urls::parse_query(text);
  if (!parsed) return false;
  for (const auto& p :
       boost::urls::params_view(*parsed, boost::urls::encoding_opts(true, false, false)))
    fn(std::string_view(p.key), std::string_view(p.value));
  return true;
}

// The value of the first cookie named exactly `name` in a Cookie header, or
// empty when there is none.
std::string_view CookieValue(std::string_view cookie_header, std::string_view name);

}  // namespace vh::api
