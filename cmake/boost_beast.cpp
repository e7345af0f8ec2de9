// The Beast part of Boost compiled once for the whole build (see cmake/QuillmereDependencies.cmake).
#include <boost/beast/src.hpp>
