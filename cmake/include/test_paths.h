// Paths of the build that the tests read. Each test program defines the ones
// it uses in its generated <program>_paths.cpp (vokra_test_paths in
// cmake/VokraHelpers.cmake); this header is included into every test source.
#pragma once

namespace vokra::test_paths {
// The extern matters: a const pointer at namespace scope otherwise has internal linkage in C++,
// and would need an initialiser here. A declaration that a program never uses needs no definition;
// using one that the program does not define fails at link time, not when compiling.
extern const char* const vokra_source_dir;
extern const char* const vokra_silero_onnx;
extern const char* const vokra_setup_resources;
extern const char* const vokra_llama_server;
extern const char* const vokra_exe;
extern const char* const vokra_test_app;
extern const char* const vokra_fake_llama_server;
extern const char* const vokra_hf_hub_module;
extern const char* const vokra_mcp_sdk;
extern const char* const vokra_mcp_sdk_script;
extern const char* const vokra_node;
extern const char* const vokra_text_field_window;
extern const char* const vokra_wayland_text_field;
extern const char* const vokra_atspi_press;
extern const char* const vokra_env_watch;
extern const char* const taleverk_shared_library;
extern const char* const vokra_skip_fixture;
extern const char* const vokra_binary_dir;
extern const char* const vokra_cmake_command;
}  // namespace vokra::test_paths

// The leading :: makes each macro work inside any namespace. It expands to a pointer variable, not
// a string literal, so it cannot be joined to a neighbouring literal: write std::string(VOKRA_EXE)
// + "/x", not VOKRA_EXE "/x". These macros are defined in every source that includes the header,
// so #ifdef cannot tell whether the program has the path.
#define VOKRA_SOURCE_DIR (::vokra::test_paths::vokra_source_dir)
#define VOKRA_SILERO_ONNX (::vokra::test_paths::vokra_silero_onnx)
#define VOKRA_SETUP_RESOURCES (::vokra::test_paths::vokra_setup_resources)
#define VOKRA_LLAMA_SERVER (::vokra::test_paths::vokra_llama_server)
#define VOKRA_EXE (::vokra::test_paths::vokra_exe)
#define VOKRA_TEST_APP (::vokra::test_paths::vokra_test_app)
#define VOKRA_FAKE_LLAMA_SERVER (::vokra::test_paths::vokra_fake_llama_server)
#define VOKRA_HF_HUB_MODULE (::vokra::test_paths::vokra_hf_hub_module)
#define VOKRA_MCP_SDK (::vokra::test_paths::vokra_mcp_sdk)
#define VOKRA_MCP_SDK_SCRIPT (::vokra::test_paths::vokra_mcp_sdk_script)
#define VOKRA_NODE (::vokra::test_paths::vokra_node)
#define VOKRA_TEXT_FIELD_WINDOW (::vokra::test_paths::vokra_text_field_window)
#define VOKRA_WAYLAND_TEXT_FIELD (::vokra::test_paths::vokra_wayland_text_field)
#define VOKRA_ATSPI_PRESS (::vokra::test_paths::vokra_atspi_press)
#define VOKRA_ENV_WATCH (::vokra::test_paths::vokra_env_watch)
// Keeps its own prefix, but the variable behind it lives in vokra::test_paths like the others.
#define TALEVERK_SHARED_LIBRARY (::vokra::test_paths::taleverk_shared_library)
#define VOKRA_SKIP_FIXTURE (::vokra::test_paths::vokra_skip_fixture)
#define VOKRA_BINARY_DIR (::vokra::test_paths::vokra_binary_dir)
#define VOKRA_CMAKE_COMMAND (::vokra::test_paths::vokra_cmake_command)
