target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audit_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audit_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plain_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tail_file.cpp
)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audit_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audit_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tail_file_test.cpp
)
