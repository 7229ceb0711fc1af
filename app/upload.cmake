# FTPS upload: upload address, the causes of a failed talk with the server,
# the runner of the curl and openssl programs, pinned server certificate,
# the upload workers on the shared queue, and the automatic upload of the
# watched folder. libcurl is used for escaping and its exit
# code names only; the transfers run the curl program. Qt Network reads the
# names a server certificate carries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)

add_library(tessaplon_upload STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/UploadAddress.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/UploadAddress.h
  ${CMAKE_CURRENT_SOURCE_DIR}/ServerFailure.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ServerFailure.h
  ${CMAKE_CURRENT_SOURCE_DIR}/ProcessRunner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProcessRunner.h
  ${CMAKE_CURRENT_SOURCE_DIR}/PinStore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/PinStore.h
  ${CMAKE_CURRENT_SOURCE_DIR}/CertificateFetcher.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/CertificateFetcher.h
  ${CMAKE_CURRENT_SOURCE_DIR}/FtpConnection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/FtpConnection.h
  ${CMAKE_CURRENT_SOURCE_DIR}/UploadRun.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/UploadRun.h)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/AutoUploader.cpp)
  target_sources(tessaplon_upload PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/AutoUploader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/AutoUploader.h)
endif()
target_include_directories(tessaplon_upload PUBLIC ${PROJECT_SOURCE_DIR}/app)
target_link_libraries(tessaplon_upload
  PUBLIC tessaplon_base Qt6::Core
  PRIVATE Qt6::Network PkgConfig::LIBCURL)
