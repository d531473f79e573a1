# What the Windows cross build (preset windows, cmake/toolchain-mingw64.cmake)
# needs beyond the toolchain: statically linked programs, the host's
# header-only and source-only packages made usable for the target, and
# CTest running the programs under Wine.
include_guard(GLOBAL)

# Every Windows file sees <windows.h> without its rarely used parts and
# without the min/max macros that break std::min and std::max.
# libstdc++ already selects mingw-w64's C99 printf (__USE_MINGW_ANSI_STDIO)
# for C++.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# No libstdc++, libgcc or libwinpthread DLLs beside the programs: a user
# copies eoe-gateway.exe and wintun.dll and nothing else. DLLs built here
# (test stand-ins) carry their runtime too.
add_link_options(-static)

# nlohmann_json is header-only, but its Debian config names /usr/include,
# which must not come before mingw-w64's own headers. A config of our own
# points at a folder that holds only the nlohmann headers.
set(gw_cross_dir ${CMAKE_BINARY_DIR}/cross)
file(MAKE_DIRECTORY ${gw_cross_dir}/include ${gw_cross_dir}/nlohmann_json)
file(CREATE_LINK /usr/include/nlohmann ${gw_cross_dir}/include/nlohmann SYMBOLIC)
file(WRITE ${gw_cross_dir}/nlohmann_json/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES \"${gw_cross_dir}/include\"
        INTERFACE_INCLUDE_DIRECTORIES \"${gw_cross_dir}/include\")
endif()
")
# Debian's version file names no path: it serves as it is.
file(COPY /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake
     DESTINATION ${gw_cross_dir}/nlohmann_json)
set(nlohmann_json_DIR ${gw_cross_dir}/nlohmann_json CACHE PATH "nlohmann_json for the cross build" FORCE)

# GoogleTest from Debian's source package, built for the target: the
# installed libraries are the host's. Same target names as FindGTest gives.
function(gw_windows_gtest)
    set(GW_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source (Debian's googletest)")
    if(NOT EXISTS ${GW_GTEST_SOURCE}/googletest/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest source not found in ${GW_GTEST_SOURCE}; run scripts/setup --test")
    endif()
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    add_subdirectory(${GW_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()
endfunction()

# CTest runs the cross-built programs under Wine, in a prefix of this build
# folder's own (never ~/.wine): the fixture gw_wine_prefix makes it fresh at
# the start of a run and removes it at the end (tests/CMakeLists.txt).
set(GW_WINE_ROOT ${CMAKE_BINARY_DIR}/Testing/wine)
set(GW_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/wine-run)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_WINE_RUN} ${GW_WINE_ROOT})
