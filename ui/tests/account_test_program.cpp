// The program with its own page and commands, talking to a test account service instead of the
// build's: NUVELA_TEST_ACCOUNT_BASE is that service's https:// origin and NUVELA_TEST_ACCOUNT_CA
// the PEM file of the authority that signed its certificate (certificates are checked as always).
// Used by the end-to-end account test only; the program itself never reads these variables.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/src/page_assets.h"
#include "app/src/program.h"

int main() {
  const char* base = std::getenv("NUVELA_TEST_ACCOUNT_BASE");
  const char* ca = std::getenv("NUVELA_TEST_ACCOUNT_CA");
  if (!base || !ca || std::string(base).rfind("https://", 0) != 0 || !*ca) {
    std::fprintf(stderr, "NUVELA_TEST_ACCOUNT_BASE (https://HOST:PORT) and NUVELA_TEST_ACCOUNT_CA must be set\n");
    return 2;
  }
  nuvela::app::ProgramOptions options;
  options.assets = &nuvela::app::page_assets();
  options.account_service.base_url = base;
  options.account_service.ca_file = ca;
  return nuvela::app::run_program(options);
}
