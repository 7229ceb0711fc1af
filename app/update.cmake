# Software update (manifest, version check, installer download and elevated
# start), the file downloader and the remote-support launcher.

# Where the update manifest lives. Compiled in; tests (and a test run of the
# whole program) may point QWZ_UPDATE_MANIFEST_URL (environment) elsewhere.
set(UPDATE_MANIFEST_URL "https://update.qwz-software.de/Updates/tessaplon_updates.txt"
  CACHE STRING "Address of the update manifest (https)")
# The program that starts the installer with administrator rights.
set(QWZ_PKEXEC "/usr/bin/pkexec" CACHE FILEPATH "Elevated start of the installer")

# Remote-support tool: the vendor's Linux build and its detached OpenPGP
# signature, checked with gpgv against the keyring given here.
set(QWZ_REMOTE_SUPPORT_URL "https://download.anydesk.com/linux/anydesk-x86_64"
  CACHE STRING "Download address of the remote-support tool (https)")
set(QWZ_REMOTE_SUPPORT_SIG_URL "https://download.anydesk.com/linux/anydesk-x86_64.sig"
  CACHE STRING "Download address of the tool's detached OpenPGP signature (https)")
set(QWZ_REMOTE_SUPPORT_KEYRING "/usr/share/tessaplon/remote-support-keyring.gpg"
  CACHE FILEPATH "Binary OpenPGP keyring (gpg --export) holding the vendor's signing key")
set(QWZ_GPGV "/usr/bin/gpgv" CACHE FILEPATH "gpgv program")

add_library(tessaplon_update STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/Update.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Update.h
  ${CMAKE_CURRENT_SOURCE_DIR}/BoundedDownload.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/BoundedDownload.h
  ${CMAKE_CURRENT_SOURCE_DIR}/Downloader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Downloader.h
  ${CMAKE_CURRENT_SOURCE_DIR}/Updater.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Updater.h
  ${CMAKE_CURRENT_SOURCE_DIR}/forms/updater.ui
  ${CMAKE_CURRENT_SOURCE_DIR}/RemoteSupport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/RemoteSupport.h)
target_include_directories(tessaplon_update PUBLIC ${PROJECT_SOURCE_DIR}/app)
target_compile_definitions(tessaplon_update PRIVATE
  QWZ_UPDATE_MANIFEST_URL="${UPDATE_MANIFEST_URL}"
  QWZ_PKEXEC="${QWZ_PKEXEC}"
  QWZ_REMOTE_SUPPORT_URL="${QWZ_REMOTE_SUPPORT_URL}"
  QWZ_REMOTE_SUPPORT_SIG_URL="${QWZ_REMOTE_SUPPORT_SIG_URL}"
  QWZ_REMOTE_SUPPORT_KEYRING="${QWZ_REMOTE_SUPPORT_KEYRING}"
  QWZ_GPGV="${QWZ_GPGV}")
target_link_libraries(tessaplon_update PUBLIC tessaplon_base Qt6::Network Qt6::Widgets)
