# Maintenance endpoints: restart-all, clear-logs, clear-apps and the output
# log; and the cross-origin check of the HTTP frame.
target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clear_logs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../http/cross_origin.cpp
)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clear_logs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../http/cross_origin_test.cpp
)
