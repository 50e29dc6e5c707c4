# Third-party libraries, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(EXPAT REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Qml Quick QuickTest)
find_package(CURL REQUIRED)
pkg_check_modules(LIBIDN REQUIRED IMPORTED_TARGET libidn)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(NLROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
# The Signal-protocol library behind both OMEMO versions (it links protobuf-c itself).
pkg_check_modules(OMEMO REQUIRED IMPORTED_TARGET libomemo-c)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# The public suffix list compiled into Debian's libpsl from its publicsuffix package.
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
# The core library and its extensions (strike-through) come in one package.
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
# The voice recorder: the microphone through PulseAudio's simple API, WAV files by libsndfile.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# GNU libunistring (Unicode word breaks, case mapping, character properties) has no pkg-config
# file on Debian.
find_path(UNISTRING_INCLUDE_DIR uniwbrk.h REQUIRED)
find_library(UNISTRING_LIBRARY unistring REQUIRED)
add_library(Unistring::Unistring UNKNOWN IMPORTED)
set_target_properties(Unistring::Unistring PROPERTIES IMPORTED_LOCATION "${UNISTRING_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${UNISTRING_INCLUDE_DIR}")
if(TESSARIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESSARIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
