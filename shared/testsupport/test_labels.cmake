# ferrypad_discover_tests(target [DESKTOP regex] [SOAK regex])
#
# Adds the target's GoogleTest tests to CTest, each with labels:
#   unit     no display of any kind: pure rules, fake tools, the substitute servers
#   desktop  the test starts a real desktop of its own (Xvfb, sway, GNOME, KDE) and drives
#            real tools and windows: its full name matches DESKTOP
#   soak     texts in a row into a real window: the full name matches SOAK (always desktop
#            too); scripts/soak.sh runs these with long rows
# so that `ctest -L unit` answers in about a minute and `ctest -L desktop` can be run apart.
function(ferrypad_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESKTOP;SOAK" "")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_TESTS)
  # The tests are known only once the program has been listed (at test time), so the labels
  # are set by a file that CTest reads after the discovered tests.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}" "foreach(test IN LISTS ${target}_TESTS)
  set(labels unit)
  if(NOT [==[${arg_DESKTOP}]==] STREQUAL \"\" AND test MATCHES [==[${arg_DESKTOP}]==])
    set(labels desktop)
  endif()
  if(NOT [==[${arg_SOAK}]==] STREQUAL \"\" AND test MATCHES [==[${arg_SOAK}]==])
    set(labels desktop soak)
  endif()
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
