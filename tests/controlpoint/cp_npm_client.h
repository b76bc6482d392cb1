#pragma once

// The npm upnp-mediarenderer-client, a control point nobody here wrote,
// installed once into a build folder that the tests using it share. The
// install needs the registry, so it runs before a test enters its network
// namespace; a lock file keeps two tests (or two copies of the suite) from
// installing into the folder at once.

#include <string>

#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace cp_test {

// The module's folder under prefix, installed when missing; "" when it
// cannot be had (no npm, no registry).
inline std::string npm_mediarenderer_client(const std::string &prefix) {
  const std::string module = prefix + "/node_modules/upnp-mediarenderer-client";
  if (!zm_test::exists(module) && zm_test::have_program("npm") && zm_test::have_program("flock"))
    zm_test::run_command({"flock", prefix + ".lock", "npm", "install", "--prefix", prefix, "--no-audit", "--no-fund",
                          "--silent", "upnp-mediarenderer-client"},
                         300);
  return zm_test::exists(module + "/index.js") ? module : "";
}

}  // namespace cp_test
