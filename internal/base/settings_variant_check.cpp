// Prints the settings this program was linked with: the variant's where it gave one, the build's otherwise.
#include <cstdio>

#include "internal/base/build_settings.h"

int main() {
  std::printf("%s %s %s\n", base::build::kVersion, base::build::kDefaultServer, base::build::kTurnHost);
  return 0;
}
