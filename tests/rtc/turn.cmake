# Included by tests/rtc/CMakeLists.txt: the rtc library through a real TURN
# server (coturn, started by the test on 127.0.0.1).
add_executable(rtc_turn_test
  ${CMAKE_CURRENT_LIST_DIR}/turn/turn_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/turn/turn_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/browser/channel_transfer.cc)
target_include_directories(rtc_turn_test PRIVATE
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR}/browser)
target_link_libraries(rtc_turn_test PRIVATE gd_rtc GTest::gtest_main Threads::Threads)
gtest_discover_tests(rtc_turn_test PROPERTIES TIMEOUT 120)
