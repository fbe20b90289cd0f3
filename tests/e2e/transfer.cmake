# The transfer tests (transfer_test.cc) also start the scripted peer
# groupdrop-testpeer (peer.cmake) from the build directory. Include after
# the e2e targets are made.
if(TARGET e2e_transfer_test)
  add_dependencies(e2e_transfer_test groupdrop-testpeer)
endif()
