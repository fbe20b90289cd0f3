# Included by tests/rtc/CMakeLists.txt.
add_executable(rtc_sdp_test ${CMAKE_CURRENT_LIST_DIR}/sdp_test.cc)
target_include_directories(rtc_sdp_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(rtc_sdp_test PRIVATE gd_rtc GTest::gtest_main)
gtest_discover_tests(rtc_sdp_test)
