// The one place where Asio and Beast are compiled; every other source of the module only
// declares what it uses.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
