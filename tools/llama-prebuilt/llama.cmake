# In the place of llama.cpp's src/ (tools/setup.sh): the llama library is the
# prebuilt one in VOKRA_PREBUILT_LIB, with the tree's public header, as
# src/CMakeLists.txt gives it to what links it.
add_library(llama INTERFACE)
target_include_directories(llama INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
target_link_libraries(llama INTERFACE "${VOKRA_PREBUILT_LIB}/libllama.so" ggml)
target_compile_definitions(llama INTERFACE LLAMA_SHARED)
