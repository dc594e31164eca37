# Fails when a file under src/ includes a library above its own. The layers, lowest first, are those of
# CONTRIBUTING.md; libraries listed in one layer (separated by commas) may include each other. A
# library in a subfolder of another (persistence/settings) is a layer of its own. Run by CTest (LayerOrder) as
#   cmake -DSOURCE_DIR=<repository> -P scripts/check_layers.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
    get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(_layers
    "platform"
    "foundation"
    "persistence/settings"
    "warp"
    "plugins"
    "native_fx"
    "plugin_library"
    "media_files"
    "video"
    "tracks"
    "song"
    "midimap"
    "audio"
    "core"
    "persistence"
    "web_bridge"
    "requests"
    "app")

set(_rank 0)
foreach(_layer IN LISTS _layers)
    string(REPLACE "," ";" _libs "${_layer}")
    foreach(_lib IN LISTS _libs)
        set(_rank_of_${_lib} ${_rank})
    endforeach()
    math(EXPR _rank "${_rank} + 1")
endforeach()

file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
list(SORT _files)
set(_failures "")
foreach(_file IN LISTS _files)
    string(REGEX MATCH "^src/([a-z_0-9]+)/([a-z_0-9]+)/" _ignored "${_file}")
    if(DEFINED "_rank_of_${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
        set(_own "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
    else()
        string(REGEX MATCH "^src/([a-z_0-9]+)/" _ignored "${_file}")
        set(_own "${CMAKE_MATCH_1}")
    endif()
    if(NOT DEFINED _rank_of_${_own})
        list(APPEND _failures "${_file}: its folder src/${_own} has no layer in scripts/check_layers.cmake")
        continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_0-9]+/")
    set(_above "")
    foreach(_line IN LISTS _includes)
        string(REGEX MATCH "\"([a-z_0-9]+)/(([a-z_0-9]+)/)?" _ignored "${_line}")
        if(CMAKE_MATCH_3 AND DEFINED "_rank_of_${CMAKE_MATCH_1}/${CMAKE_MATCH_3}")
            set(_lib "${CMAKE_MATCH_1}/${CMAKE_MATCH_3}")
        else()
            set(_lib "${CMAKE_MATCH_1}")
        endif()
        if(DEFINED _rank_of_${_lib} AND _rank_of_${_lib} GREATER _rank_of_${_own})
            list(APPEND _above "${_lib}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES _above)
    foreach(_lib IN LISTS _above)
        list(APPEND _failures "${_file} (${_own}) includes ${_lib}, a higher library")
    endforeach()
endforeach()

if(_failures)
    list(JOIN _failures "\n  " _text)
    message(FATAL_ERROR "Layer order broken:\n  ${_text}")
endif()
list(LENGTH _files _count)
message(STATUS "Layer order kept by ${_count} files")
