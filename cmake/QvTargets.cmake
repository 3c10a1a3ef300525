# Build helpers shared by every folder.
#
# The code is split into one static library per component folder
# (src/engine/mem -> qv_engine_mem) so that a folder builds and is tested on
# its own; each top-level area (util, engine, db, raft, ...) is also an
# INTERFACE target qv_<area> that links every library of that area.
#
#   qv_library(<name> [DEPS ...])        sources: *.cc of the calling folder
#   qv_test(<name> [DEPS ...])           sources: *_test.cc of the calling folder
#   qv_bench(<name> SOURCES ... [DEPS ...])
#   qv_add_subdirectories()              every child folder with a CMakeLists.txt

function(qv_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

function(qv_library name)
  cmake_parse_arguments(ARG "" "AREA" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  endif()
  if(NOT ARG_SOURCES)
    # A folder whose first sources are not written yet: keep the tree
    # configurable (the library carries only its include path and deps).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(NOT ARG_AREA)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REGEX REPLACE "/.*" "" ARG_AREA "${rel}")
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_AREA_LIBS_${ARG_AREA} ${name})
  set_property(GLOBAL APPEND PROPERTY QV_AREAS ${ARG_AREA})
endfunction()

# Called once after every library is declared: qv_<area> for each area and qv_all.
function(qv_define_area_targets)
  get_property(areas GLOBAL PROPERTY QV_AREAS)
  list(REMOVE_DUPLICATES areas)
  add_library(qv_all INTERFACE)
  foreach(area IN LISTS areas)
    get_property(libs GLOBAL PROPERTY QV_AREA_LIBS_${area})
    if(NOT TARGET qv_${area})
      add_library(qv_${area} INTERFACE)
      target_link_libraries(qv_${area} INTERFACE ${libs})
    endif()
    target_link_libraries(qv_all INTERFACE qv_${area})
  endforeach()
endfunction()

function(qv_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  endif()
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no test sources yet, skipped")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(qv_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
