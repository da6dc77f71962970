# Helpers the tests and the benchmarks share: real child processes, OpenSSH's
# client as a peer, TCP servers on loopback, X displays and an RDP server, and (header only) serving the GUI
# thread while waiting, scoped environment variables, refusing ports. Included
# from the top level, so that the benchmarks have them without the tests.
add_library(delvano_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/qorTestChild.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorTestOpenSsh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorTestTcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorTestDisplay.cpp
)
target_include_directories(delvano_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(delvano_test_support PUBLIC qorPlatform Qt6::Core Qt6::Gui PRIVATE delvano_options)
