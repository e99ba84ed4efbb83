#pragma once
// The page's files compiled into the program (generated at build time from ui/).
#include "platform/shell/assets.h"

namespace nuvela::app {

const shell::AssetTable& page_assets();

}  // namespace nuvela::app
