target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multipart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package_name.cpp
)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp
)
