// NUVELA's desktop program.
#include "app/src/page_assets.h"
#include "app/src/program.h"

int main() {
  nuvela::app::ProgramOptions options;
  // The options only borrow the assets; run_program's result becomes the exit code.
  options.assets = &nuvela::app::page_assets();
  return nuvela::app::run_program(options);
}
