// The Asio part of Boost compiled once for the whole build (see cmake/QuillmereDependencies.cmake).
#include <boost/asio/impl/src.hpp>
