target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audit_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audit_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plain_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tail_file.cpp
)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audit_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audit_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tail_file_test.cpp
)

add_executable(bench-audit-tail ${CMAKE_CURRENT_LIST_DIR}/../../bench/audit/tail.cpp)
target_link_libraries(bench-audit-tail PRIVATE nbrouter)
