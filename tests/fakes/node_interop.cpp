#include "fakes/node_interop.hpp"

#include "fakes/child_process.hpp"

#include <cstdlib>
#include "build_paths.hpp"

namespace zetrona::testing {

namespace {
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
}  // namespace

std::filesystem::path node_dir() { return std::filesystem::path(ZT_TEST_SOURCE_DIR) / "node"; }

::testing::AssertionResult node_package_ready(const std::string& package) {
  if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") != 0)
    return ::testing::AssertionFailure() << "node/npm absent : scripts/install-deps installe nodejs et npm";
  const auto dir = node_dir();
  if (std::filesystem::exists(dir / "node_modules" / package)) return ::testing::AssertionSuccess();
  const std::string cmd = "cd " + shell_quote(dir.string()) + " && npm ci --no-audit --no-fund --loglevel=error >/dev/null";
  if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(dir / "node_modules" / package))
    return ::testing::AssertionFailure() << "npm ci n'a pas installé " << package << " dans " << dir;
  return ::testing::AssertionSuccess();
}

std::string run_node_script(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", (node_dir() / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_output(argv);
}

}  // namespace zetrona::testing
