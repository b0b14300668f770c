#pragma once
namespace vokra {
// The program's version number, such as "0.3.14".
const char* build_version();
}  // namespace vokra
