# ggml for llama.cpp's tree (its LLAMA_USE_SYSTEM_GGML: find_package(ggml)):
# the prebuilt libraries in VOKRA_PREBUILT_LIB, with the tree's own headers.
add_library(ggml::ggml-base SHARED IMPORTED)
set_target_properties(ggml::ggml-base PROPERTIES IMPORTED_LOCATION "${VOKRA_PREBUILT_LIB}/libggml-base.so"
  INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/ggml/include")
add_library(ggml::ggml SHARED IMPORTED)
set_target_properties(ggml::ggml PROPERTIES IMPORTED_LOCATION "${VOKRA_PREBUILT_LIB}/libggml.so"
  INTERFACE_LINK_LIBRARIES ggml::ggml-base)
set(ggml_FOUND TRUE)
