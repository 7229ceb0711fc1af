# Card download benchmark: the library against a bare pcsc-lite client,
# both through the bench's pcscd. Run it inside tools/isolate:
#   tools/isolate build/bench/card_download_bench [RUNS]
add_executable(card_download_bench ${CMAKE_CURRENT_LIST_DIR}/card_download.cpp)
target_link_libraries(card_download_bench PRIVATE qwzcard qwz_card_testsupport PkgConfig::PCSCLITE)
set_target_properties(card_download_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
