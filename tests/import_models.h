// Real models for the importer's tests: Debian's assimp-testmodels and
// glmark2-data, and gltfpack's quantised and simplified forms of them,
// made once into the build directory. A missing package fails the test
// that needs it, naming the package.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace skarp::test {

inline const std::string kAssimpModels = "/usr/share/assimp/models/glTF2/";
inline const std::string kGlmarkModels = "/usr/share/glmark2/models/";

// The path of a packaged model, or "" (and a failure naming the package).
inline std::string PackagedModel(const std::string& path) {
  if (std::filesystem::exists(path)) return path;
  const char* package = path.rfind(kGlmarkModels, 0) == 0 ? "glmark2-data" : "assimp-testmodels";
  ADD_FAILURE() << path << " is missing: install the Debian package " << package << " (scripts/install-deps.sh)";
  return "";
}

// gltfpack's output for `input` with `flags`, made into the build directory
// the first time a test asks (written under a temporary name and renamed,
// so that tests running at the same time never read half a file). A .glb
// keeps each output one file.
inline std::string Gltfpack(const std::string& input, const std::string& name, const std::string& flags) {
  if (input.empty()) return "";
  const std::filesystem::path directory = std::filesystem::path(SKARP_BINARY_DIR) / "import-models";
  const std::filesystem::path out = directory / (name + ".glb");
  if (std::filesystem::exists(out)) return out.string();
  if (std::system("command -v gltfpack >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "gltfpack is missing: install the Debian package gltfpack (scripts/install-deps.sh)";
    return "";
  }
  std::filesystem::create_directories(directory);
  const std::filesystem::path temporary = directory / (name + ".tmp" + std::to_string(getpid()) + ".glb");
  const std::string command = "gltfpack -i '" + input + "' -o '" + temporary.string() + "' " + flags + " >'" +
                              temporary.string() + ".log' 2>&1";
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(temporary)) {
    ADD_FAILURE() << "gltfpack failed: " << command;
    return "";
  }
  std::filesystem::remove(temporary.string() + ".log");
  std::filesystem::rename(temporary, out);
  return out.string();
}

}  // namespace skarp::test
