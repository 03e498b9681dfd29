# The network manager: bridge, per-application namespaces, naming rule.
target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lowercase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lowercase_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/naming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_manager.cpp
)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/naming_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_netns_test.cpp
)
