// Boost.Beast and Boost.Asio, compiled once for the whole program and its
// tests (every user is built with the SEPARATE_COMPILATION macros, which
// turn the libraries' own functions into declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
