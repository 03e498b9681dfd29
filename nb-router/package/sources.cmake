# Package archives: unpacking, the manifest, the permission tiers and the
# signature check against the app market's key.

target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify.cpp
)
target_link_libraries(nbrouter PUBLIC nb_archive OpenSSL::Crypto)

target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_tar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify_test.cpp
)
