# Every third-party library comes from the system (Debian packages, see
# scripts/install-deps.sh). Imported targets are named QV::<lib> where the
# package has no CMake config of its own.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(TBB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(CURL REQUIRED)
find_package(mimalloc REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(roaring REQUIRED)  # target roaring::roaring
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)

find_library(SNAPPY_LIB snappy REQUIRED)
add_library(QV::snappy INTERFACE IMPORTED)
target_link_libraries(QV::snappy INTERFACE ${SNAPPY_LIB})

find_library(STEMMER_LIB stemmer REQUIRED)
add_library(QV::stemmer INTERFACE IMPORTED)
target_link_libraries(QV::stemmer INTERFACE ${STEMMER_LIB})

find_library(UUID_LIB uuid REQUIRED)
add_library(QV::uuid INTERFACE IMPORTED)
target_link_libraries(QV::uuid INTERFACE ${UUID_LIB})

# Header-only libraries: Asio (standalone), cpp-httplib, msgpack-cxx, toml11.
add_library(QV::asio INTERFACE IMPORTED)
# Asio picks aligned_alloc or operator new for its handler memory from a
# library macro that is only defined once some standard header was included;
# translation units that include Asio first would free with the other call.
# One choice for every unit keeps allocation and release matched.
target_compile_definitions(QV::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(QV::asio INTERFACE Threads::Threads)
# Debian builds cpp-httplib as a shared library (the header only declares);
# its compile definitions must match the library's, as pkg-config states them.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(QV::httplib INTERFACE IMPORTED)
target_link_libraries(QV::httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_library(QV::msgpack INTERFACE IMPORTED)
target_compile_definitions(QV::msgpack INTERFACE MSGPACK_NO_BOOST)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
