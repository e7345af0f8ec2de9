// The Asio SSL part of Boost compiled once for the whole build (see cmake/QuillmereDependencies.cmake).
#include <boost/asio/ssl/impl/src.hpp>
