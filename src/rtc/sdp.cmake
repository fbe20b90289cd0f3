# Included by src/rtc/CMakeLists.txt: the SDP unit of the rtc library.
target_sources(gd_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sdp.cc)
