// zorv-codesign: the build's signer. Signs an executable with an identifier and a team, or a
// bundle's file list, with the build's private key (generated in the build folder, never in
// the source tree).
//   zorv-codesign sign FILE IDENTIFIER TEAM KEY
//   zorv-codesign sign-bundle BUNDLE KEY
#include <cstdio>
#include <string>

#include "base/fs.h"
#include "platform/codesign.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zorv-codesign sign FILE IDENTIFIER TEAM KEY\n"
               "       zorv-codesign sign-bundle BUNDLE KEY\n");
  return 2;
}

int report(const base::Result<void>& done) {
  if (done) return 0;
  std::fprintf(stderr, "zorv-codesign: %s\n", done.error().message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "sign" && argc == 6) {
    auto key = base::read_file(argv[5]);
    if (!key) return report(base::fail(key.error()));
    return report(platform::codesign::sign_file(argv[2], argv[3], argv[4], *key));
  }
  if (command == "sign-bundle" && argc == 4) {
    auto key = base::read_file(argv[3]);
    if (!key) return report(base::fail(key.error()));
    return report(platform::codesign::sign_bundle(argv[2], *key));
  }
  return usage();
}
