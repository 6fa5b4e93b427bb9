# Compile flags shared by every target of ours.
add_library(vorlix_flags INTERFACE)
target_compile_options(vorlix_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_include_directories(vorlix_flags INTERFACE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(vorlix_flags INTERFACE Threads::Threads)
# Line tables only: enough for backtraces and sanitizer reports, while full
# debug information makes the Beast-heavy sources compile 40 % longer.
target_compile_options(vorlix_flags INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
# One Asio for every translation unit: objects built with and without this
# would hold different layouts of the same Asio types.
target_compile_definitions(vorlix_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(VORLIX_SANITIZE)
  target_compile_options(vorlix_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vorlix_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VORLIX_TSAN)
  if(VORLIX_SANITIZE)
    message(FATAL_ERROR "VORLIX_TSAN and VORLIX_SANITIZE cannot be combined: pick one")
  endif()
  # -Wno-tsan: Asio's handler fences draw one warning per use; its hand-offs
  # also go through the scheduler's mutex, which ThreadSanitizer does see.
  target_compile_options(vorlix_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(vorlix_flags INTERFACE -fsanitize=thread)
endif()

# vorlix_library(NAME SOURCES... [DEPS targets...]): one static library per folder.
function(vorlix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC vorlix_flags ${ARG_DEPS})
endfunction()

# Test binaries labelled "tsan" (the ones tests/tsan.sh runs under
# ThreadSanitizer), so that script builds those and nothing else.
add_custom_target(tsan_tests)

# vorlix_test(NAME SOURCES... [DEPS targets...] [LABELS labels...]): a GoogleTest
# binary under CTest.
function(vorlix_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vorlix_flags ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(properties TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ${properties})
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()
