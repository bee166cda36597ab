# Every external library velkd links, gathered behind one interface target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# The daemon's allocator (settings in src/daemon/app/heap_allocator.cpp).
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
# QUIC for the relay tunnel, with GnuTLS for its TLS 1.3.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)

add_library(velk_deps INTERFACE)
target_link_libraries(velk_deps INTERFACE
  Boost::headers OpenSSL::SSL OpenSSL::Crypto spdlog::spdlog SQLite::SQLite3
  PkgConfig::SODIUM PkgConfig::TOMLPP PkgConfig::UTF8PROC PkgConfig::PCRE2
  PkgConfig::PUGIXML Threads::Threads util)
# libcurl's headers only: the library is loaded at its first use (src/util/curl_library.cpp).
target_include_directories(velk_deps INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
