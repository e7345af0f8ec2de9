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
# With QM_BOOST_COMPILED_ONCE, Asio and Beast are compiled once, in qm_boost, instead of in
# every file that includes them; whatever links Boost::headers links it too. Each part is its
# own object, so a program only takes (and needs OpenSSL for) what it calls.
if(QM_BOOST_COMPILED_ONCE)
  add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
  add_library(qm_boost STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_asio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boost_asio_ssl.cpp ${CMAKE_CURRENT_LIST_DIR}/boost_beast.cpp)
  target_include_directories(qm_boost SYSTEM PRIVATE ${Boost_INCLUDE_DIRS})
  target_link_libraries(qm_boost PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_link_libraries(Boost::headers INTERFACE qm_boost)
  # A file can reach Asio's headers through a header of ours without its target naming
  # Boost::headers, and those headers then need the compiled part: every target made after this
  # links it (a static library, so a program takes only what it calls).
  link_libraries(qm_boost)
endif()
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
add_library(qm::icu ALIAS PkgConfig::ICU)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale libswresample)
add_library(qm::ffmpeg ALIAS PkgConfig::FFMPEG)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
add_library(qm::avahi ALIAS PkgConfig::AVAHI)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(qm::zip ALIAS PkgConfig::LIBZIP)
# The relay's note board: SQLite in its state folder, or PostgreSQL for many relays.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_library(qm::sqlite ALIAS PkgConfig::SQLITE3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_library(qm::pq ALIAS PkgConfig::LIBPQ)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Svg)  # Qt6::Core, Qt6::Gui, Qt6::Widgets, Qt6::Svg (host/ only)
if(QM_BUILD_TESTS)
  find_package(GTest REQUIRED)                         # GTest::gtest, GTest::gtest_main, GTest::gmock
  include(GoogleTest)
endif()
if(QM_BUILD_BENCH)
  find_package(benchmark REQUIRED)                     # benchmark::benchmark, benchmark::benchmark_main
endif()
