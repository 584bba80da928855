# The Windows build (see cmake/mingw-w64-x86_64.cmake and scripts/build-windows.sh): the libraries
# come from MIRVANE_WINDOWS_DEPS, built from Debian's sources, and the system's own DLLs. The
# targets carry the Linux build's names, so the modules' CMakeLists stay the same.
if(NOT MIRVANE_WINDOWS_DEPS OR NOT EXISTS ${MIRVANE_WINDOWS_DEPS}/stamp)
  message(FATAL_ERROR "MIRVANE_WINDOWS_DEPS must name the libraries scripts/windows-deps.sh built")
endif()
set(_deps ${MIRVANE_WINDOWS_DEPS})

# Windows 10 is the oldest target; it also makes the SDK headers declare what the backends use.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)

# GCC 12's C++23 headers make std::type_info::operator== inline while MinGW's libstdc++.a still
# defines it out of line (GCC bug 110572): the two definitions are the same function.
add_link_options(-Wl,--allow-multiple-definition)

add_library(mirvane_headers INTERFACE)
target_include_directories(mirvane_headers SYSTEM INTERFACE ${_deps}/include)

# The control API's loopback server, on Winsock.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE mirvane_headers ws2_32)

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE mirvane_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE mirvane_headers)

# The date library reads the IANA text files the build carries (base/zone_data_embedded.cpp).
add_library(date::date-tz STATIC IMPORTED)
set_target_properties(date::date-tz PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libdate-tz.a)
target_link_libraries(date::date-tz INTERFACE mirvane_headers ole32 shell32)
target_compile_definitions(date::date-tz INTERFACE USE_OS_TZDB=0 HAS_REMOTE_API=0 AUTO_DOWNLOAD=0
  ONLY_C_LOCALE=1 HAS_STRING_VIEW=1)

add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libsqlite3.a)
target_link_libraries(SQLite::SQLite3 INTERFACE mirvane_headers)

# Ed25519 for the release signatures (the Linux build uses OpenSSL).
add_library(mirvane_gcrypt STATIC IMPORTED)
set_target_properties(mirvane_gcrypt PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libgcrypt.a)
target_link_libraries(mirvane_gcrypt INTERFACE /usr/x86_64-w64-mingw32/lib/libgpg-error.a ws2_32)
# zlib for the player archive's unpacking (libz-mingw-w64-dev).
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)

# The IANA rules as C++ source, comment lines and blank lines left out.
function(mirvane_embed_tzdata out)
  set(dir ${MIRVANE_WINDOWS_DEPS}/share/tzdata)
  set(files africa antarctica asia australasia backward etcetera europe northamerica southamerica leapseconds
    windowsZones.xml version)
  set(body "// Generated from the tzdata sources by cmake/windows.cmake.\n#include <cstddef>\n\n#include \"base/zone_data.h\"\n\n")
  string(APPEND body "namespace base {\n")
  string(APPEND body "extern const EmbeddedZoneFile kEmbeddedZoneFiles[] = {\n")
  foreach(f IN LISTS files)
    file(READ ${dir}/${f} text)
    string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
    string(REGEX REPLACE "\n\n+" "\n" text "${text}")
    string(REGEX REPLACE "^\n" "" text "${text}")
    string(APPEND body "    {\"${f}\", R\"tzdata(${text})tzdata\"},\n")
  endforeach()
  list(LENGTH files n)
  string(APPEND body "};\nextern const size_t kEmbeddedZoneFileCount = ${n};\n}  // namespace base\n")
  file(WRITE ${out}.new "${body}")
  configure_file(${out}.new ${out} COPYONLY)
  # 160 kB of text: compiled alone, beside the unity batches.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUDE ON SKIP_PRECOMPILE_HEADERS ON)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/version)
endfunction()
