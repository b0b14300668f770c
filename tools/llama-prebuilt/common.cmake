# In the place of llama.cpp's common/ (tools/setup.sh): llama-common is the
# prebuilt library in VOKRA_PREBUILT_LIB, with the tree's headers and what
# common/CMakeLists.txt gives to what links it.
find_package(Threads REQUIRED)
add_library(llama-common INTERFACE)
target_include_directories(llama-common INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/common")
target_link_libraries(llama-common INTERFACE "${VOKRA_PREBUILT_LIB}/libllama-common.so" llama vendor::nlohmann
  vendor::sheredom Threads::Threads)
target_compile_features(llama-common INTERFACE cxx_std_17)
if(LLAMA_SUBPROCESS)
  target_compile_definitions(llama-common INTERFACE LLAMA_SUBPROCESS)
endif()
