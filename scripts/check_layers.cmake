# Fails when a file under src/ includes a library above its own. The layers, lowest first, are those of
# CONTRIBUTING.md; libraries that share a layer (the model's song and tracks, the page's web_bridge and
# requests) may include each other. Run by CTest (LayerOrder) as
#   cmake -DSOURCE_DIR=<repository> -P scripts/check_layers.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
    get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(_layers
    "platform"
    "foundation"
    "warp"
    "plugins"
    "native_fx"
    "plugin_library"
    "media_files"
    "video"
    "song,tracks"
    "midimap"
    "audio"
    "core"
    "persistence"
    "web_bridge,requests"
    "app")

# The upward includes that remain, file by file, until the preference files move below the model and
# the MIDI map below the Song. A new one fails the check; so does one listed here that went away, so
# that the list only shrinks.
set(_known_upward
    "src/song/midi_input_path.cpp midimap"
    "src/song/session_structure.cpp midimap"
    "src/song/song.cpp midimap"
    "src/song/song.cpp persistence"
    "src/song/track_list.cpp midimap"
    "src/song/undo_restore.cpp midimap"
    "src/core/audio_setup_commands.cpp persistence"
    "src/core/master_state_commands.cpp persistence")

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
set(_seen_known "")
foreach(_file IN LISTS _files)
    string(REGEX MATCH "^src/([a-z_0-9]+)/" _ignored "${_file}")
    set(_own "${CMAKE_MATCH_1}")
    if(NOT DEFINED _rank_of_${_own})
        list(APPEND _failures "${_file}: its folder src/${_own} has no layer in scripts/check_layers.cmake")
        continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_0-9]+/")
    set(_above "")
    foreach(_line IN LISTS _includes)
        string(REGEX MATCH "\"([a-z_0-9]+)/" _ignored "${_line}")
        set(_lib "${CMAKE_MATCH_1}")
        if(DEFINED _rank_of_${_lib} AND _rank_of_${_lib} GREATER _rank_of_${_own})
            list(APPEND _above "${_lib}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES _above)
    foreach(_lib IN LISTS _above)
        if("${_file} ${_lib}" IN_LIST _known_upward)
            list(APPEND _seen_known "${_file} ${_lib}")
        else()
            list(APPEND _failures "${_file} (${_own}) includes ${_lib}, a higher library")
        endif()
    endforeach()
endforeach()
foreach(_entry IN LISTS _known_upward)
    if(NOT _entry IN_LIST _seen_known)
        list(APPEND _failures "'${_entry}' is no longer an upward include: take it off the list")
    endif()
endforeach()

if(_failures)
    list(JOIN _failures "\n  " _text)
    message(FATAL_ERROR "Layer order broken:\n  ${_text}")
endif()
list(LENGTH _files _count)
message(STATUS "Layer order kept by ${_count} files")
