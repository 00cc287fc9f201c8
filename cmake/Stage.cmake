# tv_staged(<target>)
# Counts a target whose output lies in the staged tree among what the demo builds (demo_programs,
# made by tv_demo_programs at the end of the top level).
function(tv_staged target)
  set_property(GLOBAL APPEND PROPERTY TV_STAGED_TARGETS ${target})
endfunction()

# tv_stage(<target> [SUBDIR <dir>])
# Puts the target's output into the staged program folder (build/stage/app[/dir]).
function(tv_stage target)
  tv_staged(${target})
  cmake_parse_arguments(ARG "" "SUBDIR" "" ${ARGN})
  set(dir ${TV_STAGE_APP})
  if(ARG_SUBDIR)
    set(dir ${TV_STAGE_APP}/${ARG_SUBDIR})
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()

# tv_stage_files(<dest subdir relative to stage/app> <files...>)
# Copies data files (INI files, templates, pictures) into the staged tree at build time.
function(tv_stage_files subdir)
  set(dest ${TV_STAGE_APP})
  if(NOT subdir STREQUAL ".")
    set(dest ${TV_STAGE_APP}/${subdir})
  endif()
  foreach(f IN LISTS ARGN)
    get_filename_component(name ${f} NAME)
    configure_file(${f} ${dest}/${name} COPYONLY)
  endforeach()
endfunction()

# tv_stage_sim(<target>)
# Puts a stand-in's program into build/stage/sim, where the demo starts it.
function(tv_stage_sim target)
  tv_staged(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TV_STAGE}/sim)
endfunction()

# tv_demo_programs(<other targets...>)
# The target demo_programs: every staged program and stand-in and the given targets that fill the
# staged tree (pictures, database templates), without the tests. Its list of files goes to
# build/demo_programs.txt, which a test compares with the staged tree.
function(tv_demo_programs)
  get_property(staged GLOBAL PROPERTY TV_STAGED_TARGETS)
  add_custom_target(demo_programs)
  add_dependencies(demo_programs ${staged} ${ARGN})
  set(files "")
  foreach(target IN LISTS staged)
    string(APPEND files "$<TARGET_FILE:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/demo_programs.txt CONTENT "${files}")
endfunction()

# tv_depends_on_stage(<target>)
# A test that runs the staged program, with the companions, stand-ins and pictures it finds beside
# it, is built after all of them.
function(tv_depends_on_stage target)
  foreach(dep Tollvane Quellon Wendle Ombrel Wistrel Korrand_SKPC CRYP_API decodecert Varnock tv_images Upgrade
      Mendpost debugview winmsg)
    if(TARGET ${dep})
      add_dependencies(${target} ${dep})
    endif()
  endforeach()
endfunction()

# tv_add_gtest(<name> SOURCES <files...> LIBS <libs...>)
# One test program per folder or theme; each case becomes a CTest test. Each links the shared
# test helpers (tests/support).
function(tv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  if(TARGET tv_test_support)
    target_link_libraries(${name} PRIVATE tv_test_support)
  endif()
  target_compile_definitions(${name} PRIVATE
    TV_STAGE_APP="${TV_STAGE_APP}" TV_BINARY_DIR="${CMAKE_BINARY_DIR}" TV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${ARG_PROPERTIES})
endfunction()
