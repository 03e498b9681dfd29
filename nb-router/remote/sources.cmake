# Remote packages: URL validation, the guarded download and the app blocklist.
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/address_class.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocklist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/curl_easy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/curl_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_url.cpp
)
# libcurl is opened at first use (curl_loader.cpp); only its headers are needed here.
target_include_directories(nbrouter PUBLIC ${CURL_INCLUDE_DIRS})
target_link_libraries(nbrouter PUBLIC nb_archive ZLIB::ZLIB ${CMAKE_DL_LIBS})

target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/address_class_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocklist_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package_check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_url_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/netns_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/tar_gz.cpp
)

add_executable(bench-checkblocked ${CMAKE_CURRENT_LIST_DIR}/../../bench/remote/checkblocked.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/tar_gz.cpp)
target_link_libraries(bench-checkblocked PRIVATE nbrouter)
