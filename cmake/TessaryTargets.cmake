# SPDX-License-Identifier: GPL-3.0-or-later
# Shared settings for every target of the project: strict warnings, and the
# switches the test command turns on: warnings as errors, and the sanitizers
# for its second build. A user's build takes neither: a newer or older
# compiler may warn where this one does not, and that must not stop it.

option(TESSARY_WERROR "Treat compiler warnings as errors" OFF)
option(TESSARY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

function(tessary_configure_target target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual
        -Wformat=2 -Wimplicit-fallthrough)
    if(TESSARY_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

if(TESSARY_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# A unit test program: links only the library it tests (plus GoogleTest) and
# registers its cases with CTest one by one.
function(tessary_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    tessary_configure_target(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${TESSARY_TEST_SUPPORT_DIR})
    # Records of interrupted writes into disk images go to a state folder of
    # the test program's own, never the user's ~/.local/state; nor is the
    # user's own settings file read. Both are set by env(1) in front of the
    # program rather than as a test property: gtest_discover_tests flattens a
    # list-valued property into the property list, so two variables there
    # would push the caller's own PROPERTIES out of place.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env
        "XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.state"
        "XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.config")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit ${ARG_PROPERTIES})
endfunction()

# Every test program may use the header-only helpers in tests/support.
set(TESSARY_TEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/support)
