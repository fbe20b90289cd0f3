# Headless Chromium as a group member against the real groupdrop process
# (browser_peer_test.cc, page browser/peer.html); skipped at run time when
# chromium is not installed. Included right after the loop makes the target:
# this adds what it needs beyond the other tests (the browser harness, the
# page, OpenSSL for SHA-256).
if(TARGET gd_chromium)
  # Chromium has been seen to stop an upload for good when its own socket
  # layer falls behind (its network process starved of CPU: the upload hits
  # EWOULDBLOCK, drops our acknowledgements and never resumes). The browser
  # tests therefore run alone, not beside the rest of the suite.
  set(e2e_test_properties RUN_SERIAL TRUE)
  target_link_libraries(e2e_browser_peer_test PRIVATE gd_chromium OpenSSL::Crypto)
  target_compile_definitions(e2e_browser_peer_test PRIVATE
    GROUPDROP_PEER_PAGE="${CMAKE_CURRENT_LIST_DIR}/browser/peer.html")
endif()
