# groupdrop-testpeer: the scripted protocol peer that the transfer tests
# start as a process (tests/e2e/peer/). Built on the project's own
# libraries; left out when the WebRTC library is.
if(TARGET gd_rtc AND TARGET gd_transfer AND TARGET gd_signalling)
  add_executable(groupdrop-testpeer
    ${CMAKE_CURRENT_LIST_DIR}/peer/main.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/options.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/report.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/cue.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/member.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/events.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/webrtc.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/script.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/upload.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer/download.cc
  )
  target_include_directories(groupdrop-testpeer PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(groupdrop-testpeer PRIVATE gd_transfer gd_signalling gd_rtc gd_base
                        nlohmann_json::nlohmann_json Threads::Threads)
  set_target_properties(groupdrop-testpeer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
