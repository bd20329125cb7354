// Boost.JSON and Boost.URL compiled into the core library once, header-only
// style, so the build needs no separately built Boost libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
