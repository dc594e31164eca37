find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld links the large sanitizer test programs several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QUILLVAR_HAVE_LLD)
if(QUILLVAR_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

find_package(Threads REQUIRED)
# Found once here so every subsystem sees the same imported targets.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.74 REQUIRED)

# Every target of the project shares one set of warnings and sanitizer flags.
add_library(qv_build_flags INTERFACE)
target_compile_options(qv_build_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(QUILLVAR_DEV_BUILD)
    target_compile_definitions(qv_build_flags INTERFACE QUILLVAR_DEV_BUILD=1)
endif()
if(QUILLVAR_SANITIZE)
    string(REPLACE "," ";" _qv_sanitizers "${QUILLVAR_SANITIZE}")
    foreach(_s IN LISTS _qv_sanitizers)
        target_compile_options(qv_build_flags INTERFACE -fsanitize=${_s})
        target_link_options(qv_build_flags INTERFACE -fsanitize=${_s})
    endforeach()
    target_compile_options(qv_build_flags INTERFACE -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# One library per subsystem; sources are every .cpp of its folder so that parallel work on a
# subsystem does not fight over a list.
function(quillvar_subsystem name)
    cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
    if(ARG_SOURCES)
        set(_srcs ${ARG_SOURCES})
    else()
        file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC qv_build_flags ${ARG_DEPS})
endfunction()

# One test program per tests/ folder, registered test by test with CTest.
function(quillvar_test_folder name)
    cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT _srcs)
        return()
    endif()
    add_executable(${name} ${_srcs})
    target_link_libraries(${name} PRIVATE qv_build_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
