// The one translation unit that compiles Boost.JSON; elsewhere include <boost/json.hpp> only.
#include <boost/json/src.hpp>
