# Included by tests/rtc/CMakeLists.txt: the rtc library against headless
# Chromium (skipped when chromium is not installed). Runs inside the
# loopback-only network namespace that CTest runs in. The browser harness
# itself is the gd_chromium library (tests/chromium).
if(TARGET gd_chromium)
  set(GD_BROWSER_DIR ${CMAKE_CURRENT_LIST_DIR}/browser)
  add_executable(rtc_browser_test
    ${GD_BROWSER_DIR}/browser_test.cc
    ${GD_BROWSER_DIR}/harness_test.cc
    ${GD_BROWSER_DIR}/browser_fixture.cc
    ${GD_BROWSER_DIR}/channel_transfer.cc)
  target_compile_definitions(rtc_browser_test PRIVATE GROUPDROP_BROWSER_PAGE="${GD_BROWSER_DIR}/page.html")
  target_include_directories(rtc_browser_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(rtc_browser_test PRIVATE
    gd_rtc gd_chromium GTest::gtest_main Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
  # Alone, like the end-to-end browser tests: a browser starved of CPU by
  # the tests beside it can stall an upload (tests/e2e/browser_peer_test.cmake).
  gtest_discover_tests(rtc_browser_test PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()
