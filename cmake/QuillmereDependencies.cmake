# Every outside library the build uses, found once and named by one imported target.
# All of them are Debian 12 packages installed by scripts/bootstrap.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)                       # OpenSSL::Crypto, OpenSSL::SSL
find_package(ZLIB REQUIRED)                            # ZLIB::ZLIB
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(qm::sodium ALIAS PkgConfig::SODIUM)
find_package(nlohmann_json 3 REQUIRED)                 # nlohmann_json::nlohmann_json
find_package(Boost 1.81 REQUIRED)                      # Boost::headers (Asio, Beast)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
add_library(qm::icu ALIAS PkgConfig::ICU)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale libswresample)
add_library(qm::ffmpeg ALIAS PkgConfig::FFMPEG)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
add_library(qm::avahi ALIAS PkgConfig::AVAHI)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)  # Qt6::Core, Qt6::Gui, Qt6::Widgets (host/ only)
if(QM_BUILD_TESTS)
  find_package(GTest REQUIRED)                         # GTest::gtest, GTest::gtest_main, GTest::gmock
  include(GoogleTest)
endif()
if(QM_BUILD_BENCH)
  find_package(benchmark REQUIRED)                     # benchmark::benchmark, benchmark::benchmark_main
endif()
